// The input is a game folder's font file, read for its faces and names and each name's search keys,
// and the same bytes as an executable whose sections are gathered for the name search.

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "fuzz/fuzz_target.hpp"
#include "quillmere-app/text/src/game_fonts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  const auto bytes = quillmere::fuzz::input(data, size);
  for (const quillmere::app::FaceNames& face : quillmere::app::font_faces_and_names(bytes))
    for (const std::string& name : face.names) (void)quillmere::app::face_name_keys(name);

  const int fd = memfd_create("fuzz.exe", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (bytes.empty() || write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()))
    (void)quillmere::app::executable_search_data(fd);
  close(fd);
  return 0;
}
