// The icon file of the Windows build's resources (resources/app_icon.ico) is
// the icon the Qt dialog paints: same sizes, same layout, the same pixels up
// to rounding of the painter's smoothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/test_support.h"
#include "platform/le.h"
#include "resources/app_icon.h"

namespace {

TEST(AppIconFileTest, CommittedIconFileIsThePaintedIcon) {
  const std::string committed = app_test::ReadFile(DB2_SOURCE_DIR "/resources/app_icon.ico");
  const std::vector<std::uint8_t> painted = ApplicationIconFile();
  ASSERT_EQ(committed.size(), painted.size())
      << "run app_icon_ico resources/app_icon.ico after changing the icon";
  const auto* file = reinterpret_cast<const std::uint8_t*>(committed.data());

  // The header and the directory, exactly: four 32-bit images.
  EXPECT_EQ(le::Load16(file), 0);
  EXPECT_EQ(le::Load16(file + 2), 1);
  ASSERT_EQ(le::Load16(file + 4), 4);
  std::size_t offset = 6 + 4 * 16;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint8_t* entry = file + 6 + i * 16;
    const int size = kApplicationIconSizes[i];
    EXPECT_EQ(entry[0], size);
    EXPECT_EQ(entry[1], size);
    EXPECT_EQ(le::Load16(entry + 4), 1);
    EXPECT_EQ(le::Load16(entry + 6), 32);
    const std::size_t side = static_cast<std::size_t>(size);
    const std::size_t bytes = 40 + side * side * 4 + (side + 31) / 32 * 4 * side;
    EXPECT_EQ(le::Load32(entry + 8), bytes);
    EXPECT_EQ(le::Load32(entry + 12), offset);
    EXPECT_EQ(le::Load32(file + offset), 40u);
    EXPECT_EQ(le::Load32(file + offset + 8), 2 * side);
    offset += bytes;
  }
  EXPECT_EQ(offset, painted.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < painted.size(); ++i) {
    if (std::abs(int{file[i]} - int{painted[i]}) > 8) ++differing;
  }
  EXPECT_EQ(differing, 0u) << "run app_icon_ico resources/app_icon.ico after changing the icon";
}

}  // namespace
