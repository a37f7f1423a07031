#pragma once
// What the save tests share: byte and file helpers, and the writer's system calls with a recorder in
// front: each call is logged by name ("fsync" of the
// temporary file and of the folder alike) and passed to the real call, unless a planned fault says
// that the n-th call of a name fails with an error number (or, for "write", accepts nothing, or only
// a few bytes).

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-app/files/src/atomic_save.hpp"
#include "quillmere-app/files/tests/files_test_support.hpp"

namespace quillmere::app::testing {

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

struct PlannedFault {
  std::string call;        // "openat", "write", "fsync", ...
  int occurrence = 1;      // the n-th call of that name, counted from 1
  int error = 0;           // errno to fail with; 0 with "write": the write accepts nothing
  bool repeat = false;     // fail every later call of the name too
};

class RecordingSyscalls final : public SaveSyscalls {
public:
  std::vector<std::string> log;
  std::vector<std::string> opened_names;  // names given to openat
  std::vector<PlannedFault> faults;
  std::size_t max_write = 0;  // when not 0, a write takes at most this many bytes

  int fstatat(int dir, const char* name, struct stat* out, int flags) override {
    if (int e = fault("fstatat")) return fail(e);
    return real().fstatat(dir, name, out, flags);
  }
  int openat(int dir, const char* name, int flags, mode_t mode) override {
    opened_names.emplace_back(name);
    if (int e = fault("openat")) return fail(e);
    return real().openat(dir, name, flags, mode);
  }
  int fchmod(int fd, mode_t mode) override {
    if (int e = fault("fchmod")) return fail(e);
    return real().fchmod(fd, mode);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    const int e = fault("write");
    if (e > 0) return fail(e);
    if (e < 0) return 0;
    return real().write(fd, data, max_write != 0 && size > max_write ? max_write : size);
  }
  ssize_t read(int fd, void* out, std::size_t size) override {
    if (int e = fault("read")) return fail(e);
    return real().read(fd, out, size);
  }
  int fsync(int fd) override {
    if (int e = fault("fsync")) return fail(e);
    return real().fsync(fd);
  }
  int renameat(int from_dir, const char* from, int to_dir, const char* to) override {
    if (int e = fault("renameat")) return fail(e);
    return real().renameat(from_dir, from, to_dir, to);
  }
  int unlinkat(int dir, const char* name, int flags) override {
    if (int e = fault("unlinkat")) return fail(e);
    return real().unlinkat(dir, name, flags);
  }
  int close(int fd) override {
    log.emplace_back("close");
    return real().close(fd);
  }

private:
  static SaveSyscalls& real() { return system_save_syscalls(); }
  static int fail(int error) {
    errno = error;
    return -1;
  }
  // Logs the call; the errno it must fail with, -1 for a write that accepts nothing, or 0.
  int fault(const char* name) {
    log.emplace_back(name);
    int seen = 0;
    for (const std::string& entry : log) seen += entry == name;
    for (const PlannedFault& planned : faults)
      if (planned.call == name && (seen == planned.occurrence || (planned.repeat && seen > planned.occurrence)))
        return planned.error == 0 ? -1 : planned.error;
    return 0;
  }
};

}  // namespace quillmere::app::testing
