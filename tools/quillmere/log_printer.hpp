#pragma once
// Prints the log events a command causes to standard output as they come, one line each: the level, the
// message and the fields as name=value.

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log/log.hpp"

namespace quillmere::tools {

class LogPrinter final : public platform::log::Subscriber {
public:
  explicit LogPrinter(platform::log::Level min) : min_(min) {}
  platform::log::Level min_level() const override { return min_; }
  void on_event(const platform::log::Event& event) override {
    std::vector<std::string> fields;
    for (const platform::log::Field& field : event.fields) fields.push_back(fmt::format("{}={}", field.name, field.value));
    const std::lock_guard lock(lock_);
    fmt::print("{}: {}{}{}\n", platform::log::level_name(event.level), event.message, fields.empty() ? "" : " ",
               fmt::join(fields, " "));
  }

private:
  platform::log::Level min_;
  std::mutex lock_;
};

}  // namespace quillmere::tools
