#pragma once
// Shell commands for the tests that run `quillmere play` and measure what it wrote with sox: a command's
// output and status, path quoting, and one value of `sox ... stats`.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace quillmere::play::testing {

// The standard output and error of a shell command, and whether it exited with 0.
struct Ran {
  bool ok = false;
  std::string out;
};
inline Ran run_shell(const std::string& command) {
  Ran ran;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return ran;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) ran.out += buffer;
  ran.ok = ::pclose(pipe) == 0;
  return ran;
}

inline std::string shell_quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// The first number of a line of `sox ... stats` that starts with `label` (its "Overall" column).
inline std::optional<double> stats_value(const std::string& stats, std::string_view label) {
  for (std::size_t at = 0; at < stats.size();) {
    const std::size_t nl = std::min(stats.find('\n', at), stats.size());
    const std::string line = stats.substr(at, nl - at);
    if (line.starts_with(label)) return std::strtod(line.c_str() + label.size(), nullptr);
    at = nl + 1;
  }
  return std::nullopt;
}

// `sox FILE -n EFFECTS stats [-w WINDOW]`: the value of the line `label`, in dB (NaN, and a failure of the
// test, when sox failed or printed no such line).
inline double sox_db(const std::filesystem::path& wav, const std::string& effects, std::string_view label,
                     const std::string& stats = "stats") {
  const Ran ran = run_shell("sox " + shell_quoted(wav) + " -n " + effects + " " + stats);
  EXPECT_TRUE(ran.ok) << effects << ": " << ran.out;
  const auto value = stats_value(ran.out, label);
  EXPECT_TRUE(value) << effects << ": no '" << label << "' in\n" << ran.out;
  return value.value_or(NAN);
}

}  // namespace quillmere::play::testing
