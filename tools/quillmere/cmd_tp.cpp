// quillmere tp dump FILE: the decoded listing of a system program in assembler syntax.
// quillmere tp asm IN.asm OUT._tp: assembles a listing or hand-written assembly into a program file.
// Assembling the output of `dump` gives back the original file byte for byte.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/assembler/src/assembler.hpp"
#include "tools/quillmere/commands.hpp"

namespace quillmere::tools {
namespace {

// Returns the status as well as printing, so that callers can end with a single return usage().
int usage() {
  std::fprintf(stderr,
               "usage: quillmere tp dump FILE          print the decoded listing of a ._tp program\n"
               "       quillmere tp asm IN.asm OUT._tp assemble a listing into a ._tp program\n");
  return kExitUsage;
}

// Reads through stream buffer iterators, which keep whitespace bytes that formatted input would
// skip. An empty file succeeds with an empty vector; false means the file did not open or a read
// error occurred.
bool read_file(std::string_view path, std::vector<std::uint8_t>& out) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Gives the part after the last slash: a/b/x._tp becomes x._tp, and a path without a slash is
// returned whole.
std::string_view file_name(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

int dump(std::string_view path) {
  std::vector<std::uint8_t> bytes;
  if (!read_file(path, bytes)) {
    std::fprintf(stderr, "quillmere tp: cannot read %.*s\n", static_cast<int>(path.size()), path.data());
    return kExitFailure;
  }
  bool written = true;
  // The listing arrives in pieces through the callback. Once one write comes up short, written
  // stays false and the short-circuit skips the later writes.
  assembler::write_tp_listing(bytes, file_name(path), [&written](std::string_view text) {
    written = written && std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  });
  // The flush is part of the check: stdout is buffered, so an error such as a full disk may show
  // up only when the last bytes leave the buffer.
  if (!written || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "quillmere tp: cannot write the listing\n");
    return kExitFailure;
  }
  return kExitOk;
}

int assemble(std::string_view in_path, std::string_view out_path) {
  std::vector<std::uint8_t> source;
  if (!read_file(in_path, source)) {
    std::fprintf(stderr, "quillmere tp: cannot read %.*s\n", static_cast<int>(in_path.size()), in_path.data());
    return kExitFailure;
  }
  auto bytes = assembler::assemble(std::string_view(reinterpret_cast<const char*>(source.data()), source.size()));
  if (!bytes) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(in_path.size()), in_path.data(), bytes.error().text().c_str());
    return kExitFailure;
  }
  // The output is opened, and so truncated, only after assembly has succeeded; a source with
  // errors leaves an existing output file as it was.
  std::ofstream out{std::string(out_path), std::ios::binary | std::ios::trunc};
  out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  // One test covers opening, writing and flushing, because a stream that failed earlier stays
  // failed and flush() then reports false.
  if (!out.flush()) {
    std::fprintf(stderr, "quillmere tp: cannot write %.*s\n", static_cast<int>(out_path.size()), out_path.data());
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace

// The argument count must match exactly, so extra arguments give the usage text rather than being
// ignored.
int run_tp(Args args) {
  if (args.size() == 2 && args[0] == "dump") return dump(args[1]);
  if (args.size() == 3 && args[0] == "asm") return assemble(args[1], args[2]);
  return usage();
}

}  // namespace quillmere::tools
