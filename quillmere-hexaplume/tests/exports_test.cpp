/*
 * Checks the built shared library from outside, by listing its dynamic symbols with nm and by
 * loading it and calling two version functions.
 */
#include "quillmere-hexaplume/include/quillmere_engine.h"

#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<std::string> exported_symbols(const std::string& library) {
  // The POSIX format puts the symbol name first on each line, so the text before the first space
  // is the name.
  const std::string command = "nm -D --defined-only --format=posix '" + library + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::vector<std::string> names;
  if (!pipe) return names;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe.get())) {
    std::string s(line);
    names.push_back(s.substr(0, s.find(' ')));
  }
  return names;
}

}  // namespace

TEST(Exports, OnlyTheHostInterfaceIsExported) {
  const auto names = exported_symbols(QUILLMERE_ENGINE_SO);
  // A failed pipe or nm gives an empty list, which would pass the loop below without checking
  // anything.
  ASSERT_FALSE(names.empty()) << "nm printed nothing for " << QUILLMERE_ENGINE_SO;
  bool saw_abi = false;
  for (const std::string& n : names) {
    EXPECT_TRUE(n.starts_with("hxmvk_") || n.starts_with("hx_android_")) << "unexpected export " << n;
    saw_abi |= n == "hxmvk_abi_version";
  }
  EXPECT_TRUE(saw_abi);
}

TEST(Exports, VersionFunctionsThroughDlopen) {
  // The library stays open until the end of the test, because the function pointers and the
  // version text lie inside it.
  std::unique_ptr<void, int (*)(void*)> lib(dlopen(QUILLMERE_ENGINE_SO, RTLD_NOW | RTLD_LOCAL), dlclose);
  ASSERT_TRUE(lib) << dlerror();
  auto abi = reinterpret_cast<int32_t (*)()>(dlsym(lib.get(), "hxmvk_abi_version"));
  auto version = reinterpret_cast<const char* (*)()>(dlsym(lib.get(), "hxmvk_version"));
  ASSERT_TRUE(abi && version);
  EXPECT_EQ(abi(), 1);
  const char* v = version();
  ASSERT_NE(v, nullptr);
  // EXPECT_EQ on two char pointers compares addresses, not characters.
  EXPECT_EQ(v, version()) << "the same static text on every call";
  EXPECT_NE(std::string(v).find("(host interface 1)"), std::string::npos) << v;
}
