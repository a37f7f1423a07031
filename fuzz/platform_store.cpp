// The input is the platform store file of a user folder, loaded as the runtime loads it at start.

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "fuzz/fuzz_target.hpp"
#include "quillmere-app/files/src/platform_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  // The loader reads a file by its path; one file, rewritten for each input, in memory where possible.
  static const std::string path = [] {
    const char* folder = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(folder) + "/quillmere-fuzz-store-" + std::to_string(::getpid());
  }();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  const bool written = size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size);
  ::close(fd);
  if (written) (void)quillmere::app::load_platform_store(path);
  return 0;
}
