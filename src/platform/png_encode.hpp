// PNG files from 8-bit RGBA pixels (libpng: colour type 6, bit depth 8, no
// interlacing, the library's default compression and filters), and the
// standard base64 text that data URLs carry.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace orv {

// Takes width*height*4 bytes, rows top to bottom. Returns the PNG file bytes;
// refuses a size that does not match or is zero ("png_encode_failed", with
// the library's text).
Result<std::string> png_encode_rgba(int width, int height, std::span<const std::uint8_t> rgba);

// Standard base64 (A-Z a-z 0-9 + /, "=" padding, no line breaks).
std::string base64_encode(std::string_view bytes);

}  // namespace orv
