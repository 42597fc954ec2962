// The pixels of a PNG file as a renderer writes it: 8-bit RGB or RGBA, not interlaced. Enough
// to check the colour a picture shows at a point; no other PNG is read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

struct pixel {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

class png_image {
 public:
  // Decodes the bytes of a PNG file; throws std::runtime_error for anything else (another
  // depth or colour type, interlacing, a damaged stream).
  static png_image decode(std::string_view bytes);

  int width() const { return width_; }
  int height() const { return height_; }
  // The pixel at column x, row y (both from 0, top left).
  pixel at(int x, int y) const;

 private:
  int width_ = 0, height_ = 0, channels_ = 4;
  std::vector<std::uint8_t> data_;  // rows of width * channels bytes, unfiltered
};

}  // namespace harness
