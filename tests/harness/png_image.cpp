/*
 * Turns the bytes of a PNG into plain rows of samples and looks up single pixels in them. Decoding
 * walks the chunks once, taking the size and channel count from IHDR and joining the IDAT bodies,
 * then inflates the joined stream and undoes the row filters from top to bottom. The inflated
 * length must match the one worked out from IHDR exactly.
 */
#include "harness/png_image.h"

#include <zlib.h>

#include <cstdlib>
#include <stdexcept>

namespace harness {

namespace {

// The cast through unsigned char keeps bytes from 0x80 up from being sign-extended into the higher
// bits.
std::uint32_t be32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// Picks the neighbour closest to a + b - c; ties go to a, then b. With a = 50, b = 60, c = 55 the
// estimate is 55, so c wins.
std::uint8_t paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

}  // namespace

png_image png_image::decode(std::string_view bytes) {
  static constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
  if (bytes.substr(0, 8) != signature) throw std::runtime_error("not a PNG file");
  png_image img;
  std::string idat;
  // Each chunk costs 12 bytes besides its body: length, type and checksum, 4 each. A 13-byte IHDR
  // at offset 8 puts the next chunk at 33.
  for (size_t at = 8; at + 12 <= bytes.size();) {
    std::uint32_t len = be32(bytes, at);
    std::string_view type = bytes.substr(at + 4, 4);
    if (at + 12 + len > bytes.size()) throw std::runtime_error("PNG chunk runs past the end");
    std::string_view body = bytes.substr(at + 8, len);
    if (type == "IHDR") {
      img.width_ = static_cast<int>(be32(body, 0));
      img.height_ = static_cast<int>(be32(body, 4));
      int depth = body[8], colour = body[9], interlace = body[12];
      if (depth != 8 || (colour != 6 && colour != 2) || interlace != 0)
        throw std::runtime_error("PNG layout not read here");
      img.channels_ = colour == 6 ? 4 : 3;
    } else if (type == "IDAT") {
      idat.append(body);
    }
    at += 12 + len;
  }
  const size_t stride = static_cast<size_t>(img.width_) * img.channels_;
  // Every row is preceded by its filter byte: 2 x 2 RGB pixels have a stride of 6 and inflate to
  // 14 bytes.
  std::vector<std::uint8_t> raw((stride + 1) * img.height_);
  uLongf raw_len = raw.size();
  if (uncompress(raw.data(), &raw_len, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      raw_len != raw.size())
    throw std::runtime_error("PNG data does not inflate to its size");
  img.data_.assign(stride * img.height_, 0);
  const int bpp = img.channels_;
  for (int y = 0; y < img.height_; ++y) {
    const std::uint8_t filter = raw[y * (stride + 1)];
    const std::uint8_t* in = &raw[y * (stride + 1) + 1];
    std::uint8_t* row = &img.data_[y * stride];
    const std::uint8_t* up = y > 0 ? &img.data_[(y - 1) * stride] : nullptr;
    for (size_t i = 0; i < stride; ++i) {
      // Neighbours are the already restored bytes one pixel left, above, and above left; outside
      // the image they count as 0.
      int a = i >= static_cast<size_t>(bpp) ? row[i - bpp] : 0;
      int b = up ? up[i] : 0;
      int c = up && i >= static_cast<size_t>(bpp) ? up[i - bpp] : 0;
      int pred = 0;
      switch (filter) {
        case 0:
          pred = 0;
          break;
        case 1:
          pred = a;
          break;
        case 2:
          pred = b;
          break;
        case 3:
          pred = (a + b) / 2;
          break;
        case 4:
          pred = paeth(a, b, c);
          break;
        default:
          throw std::runtime_error("PNG row filter unknown");
      }
      // The sum wraps modulo 256, as the filters require: 200 + 100 gives 44.
      row[i] = static_cast<std::uint8_t>(in[i] + pred);
    }
  }
  return img;
}

pixel png_image::at(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) throw std::out_of_range("pixel outside the image");
  const std::uint8_t* p = &data_[(static_cast<size_t>(y) * width_ + x) * channels_];
  return {p[0], p[1], p[2], channels_ == 4 ? p[3] : std::uint8_t{255}};
}

}  // namespace harness
