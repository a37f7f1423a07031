// quillmere evb: Enigma Virtual Box packages.
//   quillmere evb list FILE          the files of the package's default folder, with their sizes
//   quillmere evb cat FILE PATH      one file's unpacked bytes to standard output
// quillmere game: what a game folder's programs tell.
//   quillmere game id DIR            the game identifier and where it came from
//   quillmere game profile DIR       the native runtime profile (engine variant, channels, VM sizes)
//   quillmere game boot --game DIR --user DIR [--font F] [--silent] [--lookup TEXT]
//                                    boots a session's engine under the file sandbox and prints the
//                                    engine variant, the VM text encoding and the start-up notices;
//                                    with --lookup, the face and glyph of the session's text font that
//                                    draw each character of TEXT
//   quillmere game mount DIR [--encoding-sample]
//                                    mounts the folder without a session and prints what the host learns
//                                    of it; with --encoding-sample, also how the text encoding was decided

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/fs/descriptor.hpp"
#include "quillmere-app/runtime/src/engine_boot.hpp"
#include "quillmere-app/files/src/evb.hpp"
#include "quillmere-app/runtime/src/game_folder_mount.hpp"
#include "quillmere-app/text/src/font_store.hpp"
#include "quillmere-app/files/src/game_identity.hpp"
#include "quillmere-app/files/src/native_runtime_profile.hpp"
#include "quillmere-archive/src/archive_set.hpp"
#include "tools/quillmere/commands.hpp"

namespace quillmere::tools {
namespace {

// Indexed by the engine variant's number, so the order is fixed: 0 is "Brenwick", 3 is "Legacy"
// and 8 is "Mvk100". Both users compare the number with the array's size first and print "unknown"
// for 9 and up.
constexpr std::string_view kVariantNames[] = {"Brenwick", "Solvanne", "Modern", "Legacy", "Legacy151",
                                              "Early",    "Pre140",   "Pre122", "Mvk100"};

// The family is "evb" or "game", because both commands live here and the message should name the
// one that was run.
int fail(std::string_view family, std::string_view what) {
  fmt::print(stderr, "quillmere {}: {}\n", family, what);
  return kExitFailure;
}

// Gives a null pointer when the file cannot be opened, and the callers treat that the same as a
// file that is not a package. The descriptor is moved into open_evb_package, so nothing is left to
// close here.
std::shared_ptr<const app::EvbPackage> open_package(std::string_view path) {
  // The open call needs a zero-terminated string, which a string_view does not promise, hence the
  // copy.
  const std::string file(path);
  auto fd = platform::fs::open_at(AT_FDCWD, file.c_str(), O_RDONLY);
  if (!fd) return nullptr;
  return app::open_evb_package(std::move(*fd), file);
}

int evb_list(std::string_view path) {
  const auto package = open_package(path);
  if (!package) return fail("evb", fmt::format("{} is not an Enigma Virtual Box package", path));
  // The entries are copied into a vector so that they can be sorted by name. The listing then does
  // not depend on the order in which the package holds them.
  std::vector<std::pair<std::string, app::EvbFileEntry>> files(package->files().begin(), package->files().end());
  std::ranges::sort(files, {}, &std::pair<std::string, app::EvbFileEntry>::first);
  // An entry counts as packed when its two sizes differ: 400 bytes stored for 1000 unpacked is
  // marked, 1000 for 1000 is not.
  for (const auto& [name, entry] : files)
    fmt::print("{}\t{} bytes\t{} stored{}\n", name, entry.unpacked_size, entry.stored_size,
               entry.stored_size == entry.unpacked_size ? "" : " (packed)");
  return kExitOk;
}

int evb_cat(std::string_view path, std::string_view name) {
  const auto package = open_package(path);
  if (!package) return fail("evb", fmt::format("{} is not an Enigma Virtual Box package", path));
  auto bytes = app::read_evb_file(*package, name);
  // The result has two layers. The outer one fails when reading goes wrong; the inner one is empty
  // when the package has no file of that name, which the next check reports separately.
  if (!bytes) return fail("evb", bytes.error().display());
  if (!*bytes) return fail("evb", fmt::format("{} is not in the package", name));
  // The raw bytes go to standard output with nothing added, and error messages go to standard
  // error, so the output can be redirected into a file.
  std::fwrite((*bytes)->data(), 1, (*bytes)->size(), stdout);
  return kExitOk;
}

// Anything other than "id" is handled as "profile". That holds only because run_game lets just
// these two words through.
int game_command(std::string_view what, std::string_view dir) {
  auto archives = archive::open_archive_folder(std::string(dir), archive::kDefaultArchiveLimits);
  if (!archives) return fail("game", archives.error().display());
  if (what == "id") {
    const app::GameId id = app::detect_game_id(archives->get());
    fmt::print("{} ({})\n", id.id, id.source);
    return kExitOk;
  }
  // The identifier is answered from the archives alone, but the profile also examines the boot
  // program. A folder without one can therefore still answer "id" while "profile" fails here.
  auto boot = app::read_program_file(nullptr, archives->get(), "system.arc", "ipl._tp");
  if (!boot) return fail("game", fmt::format("no boot program: {}", boot.error().display()));
  const vm::RuntimeProfile profile = app::detect_native_runtime_profile(archives->get(), *boot);
  fmt::print("engine variant: {} ({})\nsound-effect channels: {}\ncode area: {:#x} bytes\ndata area: {:#x} bytes\n",
             profile.abi, profile.abi < std::size(kVariantNames) ? kVariantNames[profile.abi] : "unknown",
             profile.se_channel_count, profile.code_area_size, profile.data_area_size);
  return kExitOk;
}

// An unset encoding is named Shift_JIS, the same as an explicit one. The switch has no default, so
// a compiler that warns about unhandled enumerators can point here when one is added; the last
// return covers values outside the enumeration.
std::string_view encoding_name(std::optional<script::TextEncoding> encoding) {
  switch (encoding.value_or(script::TextEncoding::ShiftJis)) {
    case script::TextEncoding::ShiftJis: return "Shift_JIS";
    case script::TextEncoding::Gbk: return "GBK";
    case script::TextEncoding::EucKr: return "EUC-KR";
    case script::TextEncoding::Windows1251: return "windows-1251";
    case script::TextEncoding::Utf8: return "UTF-8";
  }
  return "unknown";
}

// Collects the options into a boot request, boots the engine and reports on the result. Every
// value option is accepted only if an argument follows it, so a trailing "--font" is reported as
// an unexpected argument.
int game_boot(Args args) {
  app::BootRequest request;
  std::optional<std::string> lookup;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--game" && has_value) request.config_resource_root = std::string(args[++i]);
    else if (arg == "--user" && has_value) request.config_user_root = std::string(args[++i]);
    else if (arg == "--font" && has_value) request.primary_font_path = std::string(args[++i]);
    else if (arg == "--silent") request.silent_audio = true;
    else if (arg == "--lookup" && has_value) lookup = std::string(args[++i]);
    else return fail("game", fmt::format("unexpected argument {}", arg));
  }
  // Both folders are required, and this is checked before any font service is set up or the engine
  // is started.
  if (request.config_resource_root.empty() || request.config_user_root.empty())
    return fail("game", "boot needs --game DIR and --user DIR");
  // The boot services are built from a reference to these fonts. Locals are destroyed in reverse
  // order, so declaring the fonts first keeps them alive until the runtime and the services are
  // gone.
  const std::unique_ptr<app::FontServices> fonts = app::system_font_services();
  app::BootServices services = app::engine_boot_services(*fonts);
  auto runtime = app::boot_engine_from_create(request, services);
  if (!runtime) return fail("game", runtime.error().display());
  // This refers into the running engine, so it is valid only while runtime is held.
  const vm::VmThread& root = *(*runtime)->vm_host().root;
  fmt::print("engine variant: {} ({})\ntext encoding: {}\n", root.engine_variant,
             root.engine_variant < std::size(kVariantNames) ? kVariantNames[root.engine_variant] : "unknown",
             encoding_name(root.game_text_encoding));
  for (const app::HostEvent& event : (*runtime)->state().host_requests.events) fmt::print("notice: {}\n", event.text);
  if (lookup) {
    // The runtime holds its font store through a more general type, and the lookup needs the
    // session's concrete one. The cast gives null both for a missing store and for another kind,
    // and both end in the same message.
    auto* fonts_of_session = dynamic_cast<app::SessionFonts*>((*runtime)->font_store.get());
    if (!fonts_of_session) return fail("game", "the session has no font store");
    // Pushes out the boot's lines before the per-character output begins.
    std::fflush(stdout);
    // The last argument is a label in place of a path, printed as the file for characters drawn by
    // the primary face.
    print_glyph_lookup(fonts_of_session->store(), *fonts_of_session->text_font(), *lookup, "(the boot's text font)");
  }
  return kExitOk;
}

// Takes one folder and the optional flag, in either order. A second plain argument or an unknown
// option is refused by name.
int game_mount(Args args) {
  std::optional<std::string> dir;
  bool encoding_sample = false;
  for (const std::string_view arg : args) {
    if (arg == "--encoding-sample") encoding_sample = true;
    else if (!dir && !arg.starts_with("--")) dir = std::string(arg);
    else return fail("game", fmt::format("unexpected argument {}", arg));
  }
  if (!dir) return fail("game", "mount needs DIR");
  // The mount gets the font services and the detector by reference, so both owners stay in this
  // scope until the report has been printed.
  const std::unique_ptr<app::FontServices> fonts = app::system_font_services();
  const std::unique_ptr<platform::text::EncodingDetector> detector = platform::text::uchardet_detector();
  const auto report = app::mount_game_folder_with(*dir, {*fonts, *detector});
  if (!report) return fail("game", report.error().display());
  const app::GameFolderMount& mount = report->mount;
  fmt::print("game id: {} ({})\narchives: {}\nresources: {}\ntext encoding: {}\n", mount.game_id, mount.game_id_source,
             mount.archives, mount.resources, mount.text_encoding);
  // The font is optional: a folder whose programs name none still mounts, and the report says
  // "none".
  if (mount.text_font)
    fmt::print("text font: {} face {} ({}) named by {}\n", mount.text_font->file, mount.text_font->face,
               mount.text_font->family, mount.text_font->named_by);
  else
    fmt::print("text font: none\n");
  fmt::print("packed files: {}\n", mount.packed_files_source.value_or("none"));
  for (const std::string& hook : mount.text_hooks) fmt::print("text hook: {}\n", hook);
  // The report carries the probe in either case; the flag only decides whether it is printed and
  // does not change how the folder is mounted.
  if (encoding_sample) {
    const app::TextEncodingProbe& probe = report->probe;
    const app::TextSampleCounts& counts = probe.decision.counts;
    fmt::print("probes: {}\nsample bytes: {}\nbytes read: {}\n", probe.probes, probe.sample_bytes, probe.byte_total);
    fmt::print("high bytes: {} (UTF-8 lines {}, other lines {})\n", counts.high, counts.utf8_high, counts.other_high);
    fmt::print("Korean: {}\nCyrillic: {}\nkana: {}\nGBK-only: {}\n", counts.korean, counts.cyrillic, counts.kana,
               counts.gbk_only);
    // Shows which step settled the encoding: the detector if the decision had to ask it, otherwise
    // the counts printed above.
    fmt::print("decided by: {}\n", probe.decision.asked_detector ? "the encoding detector" : "counting");
  }
  return kExitOk;
}

}  // namespace

int run_evb(Args args) {
  // Each form needs its exact number of arguments; everything else falls through to the usage
  // line.
  if (args.size() == 2 && args[0] == "list") return evb_list(args[1]);
  if (args.size() == 3 && args[0] == "cat") return evb_cat(args[1], args[2]);
  std::fprintf(stderr, "usage: quillmere evb list FILE | quillmere evb cat FILE PATH\n");
  return kExitUsage;
}

int run_game(Args args) {
  if (args.size() == 2 && (args[0] == "id" || args[0] == "profile")) return game_command(args[0], args[1]);
  // "boot" and "mount" parse the remaining arguments themselves and report mistakes through fail,
  // which gives kExitFailure. The usage text and kExitUsage below are for an unknown subcommand,
  // or for "id" and "profile" with a wrong number of arguments.
  if (!args.empty() && args[0] == "boot") return game_boot(args.subspan(1));
  if (!args.empty() && args[0] == "mount") return game_mount(args.subspan(1));
  std::fprintf(stderr, "usage: quillmere game id|profile DIR | quillmere game boot --game DIR --user DIR "
                       "[--font F] [--silent] [--lookup TEXT] | quillmere game mount DIR [--encoding-sample]\n");
  return kExitUsage;
}

}  // namespace quillmere::tools
