#pragma once
// Running scipy as the reference of the spline tests: finding a Python that has it and reading what a
// command prints.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace quillmere::app::testing {

// The Python that can import scipy.interpolate: scripts/setup installs python3-scipy for the system's
// Python, and a python3 earlier on PATH may lack it. Empty when none can.
inline std::string python_with_scipy() {
  for (const char* candidate : {"python3", "/usr/bin/python3"}) {
    const std::string probe = std::string(candidate) + " -c 'import scipy.interpolate' >/dev/null 2>&1";
    if (std::system(probe.c_str()) == 0) return candidate;
  }
  return {};
}

// What the shell command prints on its standard output; none when it cannot run or fails.
inline std::optional<std::string> command_output(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string answer;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) answer.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return answer;
}

}  // namespace quillmere::app::testing
