// The argument validators of the graph, sound and effect calls: their ranges read unsigned, and their
// messages byte for byte.
#include "quillmere-app/graph/src/calls/graph_validators.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace quillmere::app {
namespace {

// Runs one table of validator calls through a single loop. Each row holds a validator, a value and
// the exact refusal expected, with an empty text standing for acceptance. The validators share one
// signature, so a plain function pointer in the row selects the one to call. Rows sit at the edges
// of the accepted ranges, so a limit that shifts by one fails under its own name and value. Rows
// share no state and their order does not matter.
TEST(GraphValidators, RangesAndMessages) {
  using Validator = GraphCheck (*)(std::int32_t);
  // A validator must match this signature exactly to fit the table: a function taking an unsigned
  // value would not convert to this pointer type.
  struct Case {
    std::string_view name;
    Validator validate;
    // Signed, so that a negative argument can be written as it is. The refusals print it signed as
    // well: -1 reads 4294967295 in an unsigned comparison, yet the text says [ -1 ].
    std::int32_t value;
    std::string_view refusal;  // empty: accepted
  };
  // The effect modes form a set with gaps: 9 passes and 10 fails, 65 passes and 66 fails, and 128
  // passes between the refused 127 and 129. For the addition level -1 is accepted, so its refusals
  // start at -2. Values written in hex are still printed in decimal: 0x4000 expects 16384.
  const Case cases[] = {
      {"effect mode", validate_effect_mode, 0, ""},
      {"effect mode", validate_effect_mode, 9, ""},
      {"effect mode", validate_effect_mode, 32, ""},
      {"effect mode", validate_effect_mode, 39, ""},
      {"effect mode", validate_effect_mode, 64, ""},
      {"effect mode", validate_effect_mode, 65, ""},
      {"effect mode", validate_effect_mode, 128, ""},
      {"effect mode", validate_effect_mode, 192, ""},
      {"effect mode", validate_effect_mode, 193, ""},
      {"effect mode", validate_effect_mode, 240, ""},
      {"effect mode", validate_effect_mode, 255, ""},
      {"effect mode", validate_effect_mode, 10, "無効なエフェクトモード [ 10 ] が指定されました"},
      {"effect mode", validate_effect_mode, 31, "無効なエフェクトモード [ 31 ] が指定されました"},
      {"effect mode", validate_effect_mode, 40, "無効なエフェクトモード [ 40 ] が指定されました"},
      {"effect mode", validate_effect_mode, 66, "無効なエフェクトモード [ 66 ] が指定されました"},
      {"effect mode", validate_effect_mode, 127, "無効なエフェクトモード [ 127 ] が指定されました"},
      {"effect mode", validate_effect_mode, 129, "無効なエフェクトモード [ 129 ] が指定されました"},
      {"effect mode", validate_effect_mode, 191, "無効なエフェクトモード [ 191 ] が指定されました"},
      {"effect mode", validate_effect_mode, 194, "無効なエフェクトモード [ 194 ] が指定されました"},
      {"effect mode", validate_effect_mode, 239, "無効なエフェクトモード [ 239 ] が指定されました"},
      {"effect mode", validate_effect_mode, 256, "無効なエフェクトモード [ 256 ] が指定されました"},
      {"effect mode", validate_effect_mode, -1, "無効なエフェクトモード [ -1 ] が指定されました"},
      {"effect level", validate_effect_level, 256, ""},
      {"effect level", validate_effect_level, 257,
       "無効なエフェクトレベル／トランスペアレンシィ／オパシティ／アディションレベル [ 257 ] が指定されました"},
      {"effect level", validate_effect_level, -1,
       "無効なエフェクトレベル／トランスペアレンシィ／オパシティ／アディションレベル [ -1 ] が指定されました"},
      {"addition level", validate_addition_level, -1, ""},
      {"addition level", validate_addition_level, 256, ""},
      {"addition level", validate_addition_level, -2, "無効なアディションレベル [ -2 ] が指定されました"},
      {"addition level", validate_addition_level, 257, "無効なアディションレベル [ 257 ] が指定されました"},
      {"division count", validate_division_count, 1, ""},
      {"division count", validate_division_count, 256, ""},
      {"division count", validate_division_count, 0, "無効な分割回数 [ 0 ] が指定されました"},
      {"division count", validate_division_count, 257, "無効な分割回数 [ 257 ] が指定されました"},
      {"pan", validate_pan, 128, ""},
      {"pan", validate_pan, 129, "無効なパンポット（定位） [ 129 ] が指定されました"},
      {"bitmap number", validate_bitmap_number, 0, ""},
      {"bitmap number", validate_bitmap_number, 0x3FFF, ""},
      {"bitmap number", validate_bitmap_number, -1, "無効なビットマップ番号 [ -1 ] が指定されました"},
      {"bitmap number", validate_bitmap_number, 0x4000, "無効なビットマップ番号 [ 16384 ] が指定されました"},
      {"volume", validate_volume, 0, ""},
      {"volume", validate_volume, -5, "無効なボリューム（音量） [ -5 ] が指定されました"},
      {"priority", validate_priority, 0xFFFF, ""},
      {"priority", validate_priority, 0x10000, "無効なプライオリティ [ 65536 ] が指定されました"},
      {"priority", validate_priority, -1, "無効なプライオリティ [ -1 ] が指定されました"},
      {"mixing ratio", validate_mixing_ratio, 256, ""},
      {"mixing ratio", validate_mixing_ratio, 257, "無効な混合比 [ 257 ] が指定されました"},
      {"mixing ratio", validate_mixing_ratio, -1, "無効な混合比 [ -1 ] が指定されました"},
      {"transparency", validate_transparency, 0, ""},
      {"transparency", validate_transparency, 256, ""},
      {"transparency", validate_transparency, -1, "無効な透明度 [ -1 ] が指定されました"},
  };
  for (const Case& c : cases) {
    const GraphCheck check = c.validate(c.value);
    // The empty text is a marker, not an expected message, so it must be tested before any
    // comparison with the error.
    if (c.refusal.empty()) {
      EXPECT_TRUE(check.has_value()) << c.name << " " << c.value;
    } else {
      // Guards the next line, which may read the error only when there is one. A value accepted by
      // mistake ends the whole test here, while a wrong text is recorded and the loop goes on.
      ASSERT_FALSE(check.has_value()) << c.name << " " << c.value;
      EXPECT_EQ(check.error(), c.refusal) << c.name << " " << c.value;
    }
  }
}

}  // namespace
}  // namespace quillmere::app
