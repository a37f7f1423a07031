/*
 * Runs the folder listing functions against scratch folders on the real file system that mix
 * subfolders, plain files, symbolic links and a name that is not UTF-8. Each test lays out its
 * tree first and then checks the whole result, so an entry too many fails just like a lost one.
 * Missing folders and a path that is a file are tried as well.
 */
#include "quillmere-app/files/src/folder_listing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "quillmere-app/files/tests/files_test_support.hpp"

namespace quillmere::app {
namespace {

namespace stdfs = std::filesystem;

TEST(FolderListing, SubfoldersSortedByBytesWithoutLinksOrFiles) {
  testing::ScratchDir scratch("subfolders");
  const stdfs::path folder = scratch / "top";
  for (const char* name : {"b", "A", "c"}) stdfs::create_directories(folder / name);
  testing::write_text(folder / "file.txt", "x");
  testing::write_text(folder / "B.txt", "x");
  stdfs::create_directory_symlink(folder / "c", folder / "link");

  // The vector starts with an entry because the call must append to it, not replace what is there.
  std::vector<stdfs::path> out{"/kept"};
  list_subfolder_paths(out, folder);
  EXPECT_EQ(out, (std::vector<stdfs::path>{"/kept", folder / "A", folder / "b", folder / "c"}));

  // A missing folder adds nothing and clears nothing: /kept and the three subfolders remain.
  list_subfolder_paths(out, scratch / "missing");
  EXPECT_EQ(out.size(), 4u);
}

TEST(FolderListing, FilesAndFoldersByTypeWithUtf8NamesOnly) {
  testing::ScratchDir scratch("by-type");
  const stdfs::path folder = scratch.path();
  stdfs::create_directories(folder / "dir");
  testing::write_text(folder / "a.txt", "x");
  testing::write_text(folder / "\xff.txt", "x");  // not UTF-8
  stdfs::create_symlink(folder / "a.txt", folder / "link.txt");
  std::vector<std::string> files = collect_file_names(folder);
  // Sorting first keeps the check independent of the order in which the names come back.
  std::ranges::sort(files);
  EXPECT_EQ(files, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(collect_subdirectory_names(folder), std::vector<std::string>{"dir"});
  EXPECT_TRUE(collect_file_names(folder / "missing").empty());
  // A missing folder gives the collector an empty list, but listing a path that is a file is
  // reported as a failure.
  EXPECT_FALSE(list_folder_entries(folder / "a.txt"));
}

}  // namespace
}  // namespace quillmere::app
