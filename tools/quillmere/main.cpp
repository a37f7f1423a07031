// quillmere: the developer CLI. Inspects game data from a shell (text, archives, images, programs) and,
// as the engine grows, plays a game folder headless.

#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "tools/quillmere/commands.hpp"

namespace quillmere::tools {
namespace {

// One row per command family; the families live in their own files.
constexpr Command kCommands[] = {
    {"version", "print the engine build description", nullptr},
    {"image", "decode pictures to PNG, encode CBG files", run_image},
    {"natives", "list the native-call catalogue and ABI [GROUP]", run_natives},
    {"text", "decode and encode game text (Shift_JIS, GBK, EUC-KR, Big5, windows-1251, UTF-8/16); shape, "
             "parse the markup of, or wrap a line of text (decode|encode|shape|markup|wrap)", run_text},
    {"font",
     "which face of a session's font store draws each character of a text (lookup); the game font a folder's "
     "executables name (discover GAME_DIR)",
     run_font},
    {"scenario", "list a compiled scenario script: namespaces, subs, functions, instructions", run_scenario},
    {"archive", "list a game folder's archives, or print one resource (list|cat)", run_archive},
    {"files",
     "read, stat or list a virtual path under the file sandbox (read|stat|ls --game DIR --user DIR PATH); "
     "script file queries (get|size|exists|enum --game DIR [--user DIR] [--archive A] PATH)",
     run_files},
    {"evb", "list or print the files of an Enigma Virtual Box package (list FILE | cat FILE PATH)", run_evb},
    {"game",
     "show a game folder's identifier or native runtime profile (id|profile DIR); boot a session's engine "
     "(boot --game DIR --user DIR [--font F] [--silent] [--lookup TEXT]); mount one without a session (mount DIR "
     "[--encoding-sample])",
     run_game},
    {"runtime", "show the runtime a game folder starts with (info GAME_DIR)", run_runtime},
    {"graph", "run one graph call on the runtime a game folder boots with and print its answer and warnings, "
              "or play frames and print the resolved draw list "
              "(call GAME_DIR GROUP ID [ARGS...] | draw-list GAME_DIR [--frames N])", run_graph},
    {"system", "the system calls' file back ends: an archive lookup, a scenario's text index "
               "(lookup|text-index GAME_DIR ARCHIVE FILE), a named mutex held until Enter (mutex NAME)", run_system},
    {"data", "read a file as the scripts' ranged load does, and the VM's save data: SDC containers, "
             "MVK.gdb, MVK####.cad, sentence tables, record arrays (read GAME_DIR FILE [--archive A] "
             "[--offset N --length N] | sdc encode|decode IN OUT | gdb FILE | cad FILE | sentences FILE | "
             "dcfs FILE)", run_data},
    {"tp", "dump a ._tp program as assembly, or assemble one (dump FILE | asm IN OUT)", run_tp},
    {"run", "play a game folder headless on a virtual clock, printing events, the engine information and the "
            "diagnostics line (GAME_DIR [--frames N] [--hz H] [--user DIR] [--frame-png OUT])",
     run_run},
    {"play", "play a game folder headless through libengine_quillmere.so, as the Android host does: events, "
             "frames, audio and the engine-state document (GAME_DIR [--user DIR] [--frames N] [--frame-ms MS] "
             "[--png OUT.png] [--png-every K DIR] [--png-from F] [--state OUT.json] [--input SCRIPT] [--wav OUT.wav] [--font F])",
     run_play},
    {"vm", "run a ._tp program on a console runtime and show the VM's state "
           "(run FILE._tp [--passes N] [--variant V])", run_vm},
    {"mpeg", "decode an MPEG-1/2 video elementary stream to raw planes or PNG pictures "
             "(decode FILE.m2v --planes OUT.yuv | --png DIR)", run_mpeg},
    {"render", "draw a JSON list of frame items on the GPU into a PNG (ITEMS.json OUT.png)", run_render},
    {"render-cpu", "draw the same JSON list of frame items on the CPU raster into a PNG (ITEMS.json OUT.png)",
     run_render_cpu},
    {"capture", "the diagnostics capture sanitiser: redact standard input line by line, or bound a capture "
                "document (redact | bound FILE.json)", run_capture},
    {"plugin", "the plugin's session-free slots: a game folder's document, the save report of one "
               "user-folder file (inspect GAME_DIR | saves FILE [--name N] [--game DIR] [--font F])", run_plugin},
};

// The stream also decides the status: on stdout the list was asked for and the result is success,
// on stderr it follows a wrong call and the result is kExitUsage.
int usage(std::FILE* out) {
  std::fprintf(out, "usage: quillmere <command> [arguments]\n\ncommands:\n");
  // Names are padded to ten columns, which render-cpu fills exactly; a longer name would push its
  // summary out of line. The lengths are passed as precision because string_view data need not end
  // in a NUL.
  for (const Command& c : kCommands) std::fprintf(out, "  %-10.*s %.*s\n", static_cast<int>(c.name.size()),
                                                  c.name.data(), static_cast<int>(c.summary.size()), c.summary.data());
  return out == stdout ? kExitOk : kExitUsage;
}

// Looks only at the first argument after the command's name. In tp --help it matches, while in tp
// dump --help the word goes to the command as an ordinary argument.
bool asks_for_help(Args args) { return !args.empty() && (args[0] == "--help" || args[0] == "-h"); }

// A command's usage asked for: every family prints it where it prints a usage error, so that stream
// becomes standard output for the call, and asking is no error.
int command_help(const Command& command) {
  // Both streams are flushed before the descriptors change, so text already buffered still goes
  // where it was meant to go.
  std::fflush(stdout);
  std::fflush(stderr);
  // Descriptor 2 now refers to the same output as descriptor 1, so whatever the command prints to
  // stderr lands on standard output. It is not switched back: main returns this function's status
  // straight away, and nothing else is printed after it.
  if (::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) return kExitFailure;
  // The command is called with --help as its only argument and is expected to treat that as a
  // wrong call. The tp family, for example, finds neither two nor three arguments and prints its
  // usage.
  constexpr std::string_view kHelp[] = {"--help"};
  const int status = command.run(Args(kHelp));
  std::fflush(stderr);
  // Only the usage status is turned into success; another status is passed on, so a real failure
  // stays visible.
  return status == kExitUsage ? kExitOk : status;
}

}  // namespace
}  // namespace quillmere::tools

// Handles the general help and version itself, then looks up the first argument in kCommands and
// hands the remaining ones to that family, whose status becomes the exit status of the process.
int main(int argc, char** argv) {
  using namespace quillmere::tools;
  // Skips the program name. The views point into argv, which lasts as long as the process, so no
  // text is copied.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  // This test must come first, since the lines below read args[0].
  if (args.empty()) return usage(stderr);
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") return usage(stdout);
  // Answered here because the version row has no run function; it is in the table only to appear
  // in the command list.
  if (args[0] == "version") {
    std::printf("quillmere %s\n", QUILLMERE_VERSION_STRING);
    return kExitOk;
  }
  for (const Command& c : kCommands) {
    // The null check keeps a row without a function from being called.
    if (c.name != args[0] || !c.run) continue;
    // Drops the command's own name. With nothing after it the span is empty, which subspan(1)
    // allows because args holds at least one element here. The span refers to args, which outlives
    // the call.
    const Args rest = Args(args).subspan(1);
    return asks_for_help(rest) ? command_help(c) : c.run(rest);
  }
  // Reached only when no row with a function matched. The word is named first, then the full list
  // follows on stderr.
  std::fprintf(stderr, "quillmere: unknown command '%.*s'\n\n", static_cast<int>(args[0].size()), args[0].data());
  return usage(stderr);
}
