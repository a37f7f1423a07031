// Ten thousand damaged save files: SDC containers, global data images of both layouts and slot files,
// each made by our writers and then mutated. Every one must answer with a status, stay within the caps,
// and leave the state untouched whenever it is refused.

#include <gtest/gtest.h>

#include <random>

#include "platform/bytes/checked.hpp"
#include "platform/bytes/fnv1a.hpp"
#include "quillmere-vm/src/data/sdc.hpp"
#include "quillmere-vm/src/data/user_data.hpp"
#include "quillmere-vm/tests/data/data_calls.hpp"
#include "quillmere-vm/tests/fixtures/legacy_gdb.hpp"

namespace quillmere::vm {
namespace {

using testing::Bytes;
using testing::DataCalls;
using testing::I;
using testing::S;

// Makes damaged copies from a seeded generator. Within one build the same seed replays the same
// series, so a failure reported for index i can be reproduced by running the test again.
class Mutator {
public:
  explicit Mutator(std::uint32_t seed) : rng_(seed) {}

  // One to four random edits: flipped bytes, a field set to an extreme value, a cut or a longer tail.
  Bytes mutate(Bytes bytes) {
    const int edits = 1 + static_cast<int>(rng_() % 4);
    for (int e = 0; e < edits; ++e) {
      // Drawn anew for every edit because earlier edits may have changed the length. The check for
      // empty avoids a modulo by zero after a cut to nothing.
      const std::size_t at = bytes.empty() ? 0 : rng_() % bytes.size();
      switch (rng_() % 6) {
        case 0:
        case 1:
          if (!bytes.empty()) bytes[at] ^= static_cast<std::uint8_t>(1u << (rng_() % 8));
          break;
        case 2:
          // The position is pulled back so that all four bytes fit: with 10 bytes and at = 8, the
          // store goes to 6 and covers 6 to 9.
          if (bytes.size() >= 4) {
            static constexpr std::uint32_t kExtremes[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000, 1024};
            platform::store_le<std::uint32_t>(bytes.data() + std::min(at, bytes.size() - 4),
                                              kExtremes[rng_() % std::size(kExtremes)]);
          }
          break;
        // Since `at` is below the size, this shortens any nonempty input, possibly to nothing.
        // Later edits must therefore cope with an empty buffer.
        case 3: bytes.resize(at); break;
        case 4: bytes.resize(bytes.size() + 1 + rng_() % 64, static_cast<std::uint8_t>(rng_())); break;
        default:
          // The drawn byte may equal the old one, and two flips can cancel out, so a mutated file
          // may still be good. The tests accept success for that reason.
          if (!bytes.empty()) bytes[at] = static_cast<std::uint8_t>(rng_());
          break;
      }
    }
    return bytes;
  }
  std::uint32_t next() { return static_cast<std::uint32_t>(rng_()); }

private:
  std::mt19937 rng_;
};

// A current-layout image with a small config prefix and data block (the layout stores their lengths).
Bytes compact_gdb_image() {
  // The fixed part is 68 bytes: the total length at 16, the prefix length at 28 with its 16 bytes
  // from 32, and the block length at 48 with its 16 bytes from 52. Names and flag tables are
  // appended after it.
  Bytes image(16 + 4 + 4 + 4 + 4 + 16 + 4 + 16);
  std::ranges::copy(kGlobalDataMagic, image.begin());
  platform::store_le<std::uint32_t>(image.data() + 28, 16);
  image[32] = 0xA1;
  platform::store_le<std::uint32_t>(image.data() + 48, 16);
  image[52] = 0xB2;
  const auto put_u32 = [&](std::uint32_t v) {
    image.resize(image.size() + 4);
    platform::store_le<std::uint32_t>(image.data() + image.size() - 4, v);
  };
  const auto put_string = [&](std::string_view s) {
    image.insert(image.end(), s.begin(), s.end());
    image.push_back(0);
  };
  put_u32(2);
  put_string("bgm");
  put_string("\xEF\xBB\xBFse");
  put_u32(2);
  put_string("a");
  // Twelve bits need two bytes, FF 0F, with the lowest bits used first. The one-bit table "b"
  // still takes a whole byte.
  put_u32(12);
  image.insert(image.end(), {0xFF, 0x0F});
  put_string("b");
  put_u32(1);
  image.push_back(1);
  // Written last, when the size is final: 101 bytes with these names and tables.
  platform::store_le<std::uint32_t>(image.data() + 16, static_cast<std::uint32_t>(image.size()));
  return image;
}

// The state a load may change, reduced to one number.
std::uint64_t state_digest(VmThread& thread) {
  // Hashes the first 2048 config bytes and samples the data block at both ends, 64 bytes each,
  // which keeps thousands of calls cheap. Names and flag tables go in whole, with the bit count,
  // so that equal bytes of different bit lengths differ.
  platform::bytes::Fnv1a64 hash;
  hash.add(global_config_view(thread).first(2048));
  const std::vector<std::uint8_t>& block = global_data_block(thread);
  hash.add(std::span(block).first(64));
  hash.add(std::span(block).last(64));
  for (const std::string& name : resource_names(thread)) hash.add(name);
  for (const auto& [name, table] : thread.read_flag_tables) {
    hash.add(name);
    hash.add_u32_le(table.bit_count);
    hash.add(table.bytes);
  }
  return hash.value();
}

// Resets what an earlier iteration may have loaded. The values differ from those in the images, so
// a load that is applied changes the digest.
void seed_state(DataCalls& c) {
  c.put(0, Bytes(2048, 0x5C));
  global_data_block(c.thread)[0] = 0x42;
  c.thread.read_flag_tables.clear();
  c.thread.read_flag_tables["mine"] = ReadFlagTable{8, {0x0F}};
  set_resource_name_table(c.thread, {"keep"});
}

TEST(SaveDataMutations, ContainersNeverDecodePastTheirCaps) {
  Mutator m(31);
  const Bytes sources[] = {encode_sdc_container(Bytes(3000, 7), 1), encode_sdc_container(compact_gdb_image(), 2),
                           encode_sdc_container({}, 3)};
  for (int i = 0; i < 4000; ++i) {
    const Bytes bytes = m.mutate(sources[i % std::size(sources)]);
    const auto decoded = decode_sdc_container(bytes);
    if (decoded) {
      // The header can be dereferenced because decoding has just succeeded on the same bytes.
      EXPECT_EQ(decoded->size(), read_sdc_header(bytes)->unpacked_length);
    }
    // A file cut shorter than the header gives an empty span here; an offset beyond the end would
    // be undefined behaviour.
    const auto tokens = std::span(bytes).subspan(std::min<std::size_t>(bytes.size(), kSdcHeaderSize));
    // Feeds the tokens to the decompressor directly, so damage that the container's checks would
    // refuse reaches it too. The cap of 4096 must hold whatever the header says.
    const auto out = sdc_lz_decompress(tokens, 4096);
    if (out) {
      EXPECT_LE(out->size(), 4096u);
    }
  }
}

TEST(SaveDataMutations, GlobalDataImagesLoadWholeOrNotAtAll) {
  Mutator m(32);
  DataCalls c;
  const Bytes compact = compact_gdb_image();
  const Bytes legacy = testing::legacy_gdb_image(459784 + 2, 4096, {"bgm", "se"}, {{"A", 10, 0}});
  int loaded = 0;
  for (int i = 0; i < 4000; ++i) {
    seed_state(c);
    const std::uint64_t before = state_digest(c.thread);
    // Mostly mutated images inside good containers; some damaged containers; a few legacy images.
    Bytes file;
    // Of the 4000 rounds, 40 use the legacy image, 960 a damaged container, and 3000 a damaged
    // image in a sound container, which gets the damage past the container to the image parser.
    if (i % 100 == 99) {
      Bytes image = legacy;
      // Changes three bytes at or after offset 263176 and leaves everything before it as built.
      for (int k = 0; k < 3; ++k) image[263176 + m.next() % (image.size() - 263176)] = static_cast<std::uint8_t>(m.next());
      file = encode_sdc_container(i % 200 == 199 ? m.mutate(image) : image, 9);
    } else if (i % 4 == 3) {
      file = m.mutate(encode_sdc_container(compact, 4));
    } else {
      file = encode_sdc_container(m.mutate(compact), 4);
    }
    c.runtime.files["C:/game/MVK.gdb"] = file;
    push_value(c.thread, c.value(0x80));
    const std::vector<std::int32_t> answer = testing::stack_ints(c.thread);
    c.thread.value_stack.clear();
    ASSERT_EQ(answer.size(), 3u);
    ASSERT_TRUE(answer[2] == 0 || answer[2] == 1 || answer[2] == 2) << i;
    const bool applied = state_digest(c.thread) != before;
    if (answer[2] == 0) ++loaded;
    if (answer[2] != 0 && applied) {
      // Only a legacy image of an unexpected length loads with status 2.
      EXPECT_EQ(answer[0], 3) << i;
    }
    EXPECT_LE(c.thread.read_flag_tables.size(), kMaxReadFlagTables);
  }
  // Guards against a test that passes because every file was refused.
  EXPECT_GT(loaded, 0);
}

TEST(SaveDataMutations, SlotFilesLoadWholeOrNotAtAll) {
  Mutator m(33);
  DataCalls c;
  ASSERT_EQ(c.status(0x70, {I(0)}), 1);
  // The slot is saved from memory filled with 0x3C, while each round starts from 0x5C, so loaded
  // bytes stand out.
  c.put(0, Bytes(4096, 0x3C));
  c.value(0x74, {I(1)});
  c.value(0x78, {I(1), S("slot")});
  const Bytes good = c.runtime.files.at("C:/game/MVK0001.cad");
  for (int i = 0; i < 2000; ++i) {
    c.put(0, Bytes(4096, 0x5C));
    c.value(0x74, {I(static_cast<std::int32_t>(m.next() % 2))});
    c.runtime.files["C:/game/MVK0001.cad"] = m.mutate(good);
    const std::int32_t validate = c.status(0x7B, {I(1)});
    const std::int32_t status = c.status(0x79, {I(1)});
    ASSERT_EQ(validate, status) << i;
    ASSERT_TRUE(status >= 0 && status <= 3) << i;
    // A refused load must leave all 4096 bytes alone. After a successful one, the first 1024 must
    // still be 0x5C, as the load does not touch them.
    const Bytes kept = c.get(0, status != 0 ? 4096 : 1024);
    EXPECT_EQ(kept, Bytes(kept.size(), 0x5C)) << i;
    // The header goes to 0x9000, well beyond the 4096 bytes compared above.
    const std::int32_t header = c.status(0x7A, {I(0x9000), I(1)});
    ASSERT_TRUE(header >= 0 && header <= 2) << i;
  }
}

}  // namespace
}  // namespace quillmere::vm
