/*
 * Checks script numbers against fixed ranges and turns a bad one into a refusal text instead of
 * clamping it. Each check returns an empty success or passes its own message to one shared
 * formatter, and most ranges go through a single unsigned comparison. Nothing is stored between
 * calls, so the checks may run in any order.
 */
#include "quillmere-app/graph/src/calls/graph_validators.hpp"

#include <fmt/format.h>

namespace quillmere::app {

namespace {

// The message is a run-time format string, so the compiler does not check it: each must hold a
// placeholder that fits one integer.
GraphCheck refuse(std::string_view message, std::int32_t value) {
  return std::unexpected(fmt::format(fmt::runtime(message), value));
}

// value in 0..last, read unsigned.
bool at_most(std::int32_t value, std::uint32_t last) { return static_cast<std::uint32_t>(value) <= last; }

}  // namespace

GraphCheck validate_effect_mode(std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  // The whole word is compared, so -1 (0xFFFFFFFF) is not taken for 255, and 40 falls in the gap
  // after 39.
  const bool accepted = v <= 9 || (v >= 32 && v <= 39) || v == 64 || v == 65 || v == 128 || v == 192 || v == 193 ||
                        v == 240 || v == 255;
  if (accepted) return {};
  return refuse("無効なエフェクトモード [ {} ] が指定されました", value);
}

GraphCheck validate_effect_level(std::int32_t value) {
  if (at_most(value, 256)) return {};
  return refuse("無効なエフェクトレベル／トランスペアレンシィ／オパシティ／アディションレベル [ {} ] が指定されました", value);
}

GraphCheck validate_addition_level(std::int32_t value) {
  // -1 is tested first because, read unsigned, it would fail the bound.
  if (value == -1 || at_most(value, 256)) return {};
  return refuse("無効なアディションレベル [ {} ] が指定されました", value);
}

GraphCheck validate_division_count(std::int32_t value) {
  if (value != 0 && at_most(value, 256)) return {};
  return refuse("無効な分割回数 [ {} ] が指定されました", value);
}

GraphCheck validate_pan(std::int32_t value) {
  if (at_most(value, 128)) return {};
  return refuse("無効なパンポット（定位） [ {} ] が指定されました", value);
}

GraphCheck validate_bitmap_number(std::int32_t value) {
  if (at_most(value, 0x3FFF)) return {};
  return refuse("無効なビットマップ番号 [ {} ] が指定されました", value);
}

GraphCheck validate_volume(std::int32_t value) {
  if (at_most(value, 128)) return {};
  return refuse("無効なボリューム（音量） [ {} ] が指定されました", value);
}

GraphCheck validate_priority(std::int32_t value) {
  if (at_most(value, 0xFFFF)) return {};
  return refuse("無効なプライオリティ [ {} ] が指定されました", value);
}

GraphCheck validate_mixing_ratio(std::int32_t value) {
  if (at_most(value, 256)) return {};
  return refuse("無効な混合比 [ {} ] が指定されました", value);
}

GraphCheck validate_transparency(std::int32_t value) {
  if (at_most(value, 256)) return {};
  return refuse("無効な透明度 [ {} ] が指定されました", value);
}

}  // namespace quillmere::app
