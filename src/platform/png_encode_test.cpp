// PNG encoding of RGBA pixels and the base64 text of data URLs.
#include "platform/png_encode.hpp"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(PngEncode, Base64KnownVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out);
}

TEST(PngEncode, RgbaImageHasTheSignatureAndAnRgbaHeader) {
  const std::vector<std::uint8_t> px = {1, 2, 3, 4, 5, 6, 7, 8};
  auto png = png_encode_rgba(2, 1, px);
  ASSERT_TRUE(png) << png.error().message;
  ASSERT_GT(png->size(), 33u);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  EXPECT_EQ(png->substr(16, 8), std::string("\0\0\0\x02\0\0\0\x01", 8));  // width 2, height 1
  EXPECT_EQ((*png)[24], 8);   // bit depth
  EXPECT_EQ((*png)[25], 6);   // truecolour with alpha
  EXPECT_EQ((*png)[28], 0);   // no interlacing
  EXPECT_EQ(png->substr(png->size() - 8, 4), "IEND");
  EXPECT_FALSE(png_encode_rgba(2, 2, px));
  EXPECT_FALSE(png_encode_rgba(0, 0, {}));
}

}  // namespace
}  // namespace orv
