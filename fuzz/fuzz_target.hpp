#pragma once
// What the fuzz targets share: the libFuzzer entry and a log that drops everything (inputs fail on
// purpose by the million, and formatting their messages would only slow the search).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/log/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace quillmere::fuzz {

struct DropAllEvents : platform::log::Subscriber {
  platform::log::Level min_level() const override { return platform::log::Level::Error; }
  void on_event(const platform::log::Event&) override {}
};

// Installs the silent log on the first call; every target calls it first.
inline void quiet_log() {
  static const bool installed = [] {
    platform::log::set_subscriber(std::make_shared<DropAllEvents>());
    return true;
  }();
  (void)installed;
}

inline std::span<const std::uint8_t> input(const std::uint8_t* data, std::size_t size) {
  return size == 0 ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(data, size);
}

}  // namespace quillmere::fuzz
