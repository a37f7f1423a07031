// The image budget: what a charge holds through copies, moves and its end, what `admit` lets in, and a
// decoder held to what is left of the budget before it allocates.

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "quillmere-image/src/image.hpp"
#include "quillmere-image/src/image_budget.hpp"
#include "quillmere-image/src/png.hpp"

namespace quillmere::image {
namespace {

TEST(ImageBudget, ChargesFollowTheirOwnersToTheirEnd) {
  const ImageBudget budget(1000);
  {
    ImageCharge first = budget.charge(300);
    EXPECT_EQ(budget.held(), 300u);
    ImageCharge copy = first;  // a copy of pixels is more memory
    EXPECT_EQ(budget.held(), 600u);
    ImageCharge moved = std::move(first);
    EXPECT_EQ(budget.held(), 600u);
    EXPECT_EQ(first.bytes(), 0u);
    moved.set(100);
    EXPECT_EQ(budget.held(), 400u);
    copy = moved;  // the old 300 go, the copied 100 come
    EXPECT_EQ(budget.held(), 200u);
    std::optional<ImageCharge> later = budget.empty_charge();
    later->set(50);
    EXPECT_EQ(budget.held(), 250u);
    later.reset();
    EXPECT_EQ(budget.held(), 200u);
  }
  EXPECT_EQ(budget.held(), 0u);
  // A charge bound to no budget holds nothing; a charge outlives the budget object it came from.
  ImageCharge unbound;
  unbound.set(5);
  EXPECT_EQ(unbound.bytes(), 0u);
  std::optional<ImageBudget> short_lived(ImageBudget(10));
  ImageCharge outliving = short_lived->charge(7);
  short_lived.reset();
  outliving.release();
}

TEST(ImageBudget, AdmitsWhatFitsOnceTheReplacedPictureIsGivenBack) {
  const ImageBudget budget(1000);
  const ImageCharge held = budget.charge(600);
  struct Case {
    std::uint64_t bytes, released;
    bool fits;
  };
  for (const Case& c : {Case{400, 0, true}, Case{401, 0, false}, Case{1000, 600, true}, Case{1001, 600, false},
                        Case{500, 200, true}, Case{UINT64_MAX, 0, false}, Case{0, UINT64_MAX, true}}) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes, " << c.released << " released");
    const auto admitted = budget.admit(c.bytes, "picture", c.released);
    EXPECT_EQ(admitted.has_value(), c.fits);
    if (!admitted) {
      EXPECT_EQ(admitted.error().message, "picture of " + std::to_string(c.bytes) +
                                              " bytes does not fit the image memory budget of 1000 bytes (600 held)");
    }
  }
  EXPECT_EQ(budget.held(), 600u) << "asking holds nothing";
  EXPECT_EQ(ImageBudget(0).limit(), kDefaultImageBudgetBytes);
}

TEST(ImageBudget, ADecoderIsHeldToWhatIsLeftBeforeItAllocates) {
  // A 256 x 256 PNG: small on disk, 256 KiB decoded.
  const auto png = encode_rgba_png(make_rgba_image(256, 256));
  ASSERT_TRUE(png);
  const ImageBudget budget(300 * 1024);
  const ImageCharge held = budget.charge(100 * 1024);
  ImageLimits limits;
  limits.budget = &budget;
  const auto refused = decode_image(*png, limits);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("does not fit the image memory budget of 307200 bytes"), std::string::npos)
      << refused.error().message;
  limits.budget_released = 64 * 1024;  // it replaces a picture of 64 KiB
  const auto decoded = decode_image(*png, limits);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->width, 256u);
  EXPECT_EQ(budget.held(), 100u * 1024) << "the decoder charges nothing itself: its caller keeps the picture";
}

}  // namespace
}  // namespace quillmere::image
