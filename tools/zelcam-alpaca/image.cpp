/*
 * Lays out a finished frame in two wire forms. For the binary form, image_bytes_header() builds
 * the metadata and Image::column_major() the pixels, which the caller sends one after the other.
 * For the text form, write_image_json() prints the numbers straight from the row-ordered frame and
 * pushes them through a sink piece by piece, so the whole text is not held in memory at once.
 */
#include "image.h"

#include <charconv>
#include <cstring>

namespace zelalpaca {

namespace {

// Stores v lowest byte first whatever the host's byte order, so 44 becomes 2C 00 00 00. The string
// must already hold at + 4 bytes, since nothing is appended.
void put32(std::string &out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

}  // namespace

const std::vector<uint8_t> &Image::column_major() const {
  // Downloads running at once wait here for the first one to finish. Afterwards columns_ is not
  // touched again, so the returned reference holds as long as the Image does.
  std::call_once(once_, [this] {
    const size_t w = static_cast<size_t>(frame_.width), h = static_cast<size_t>(frame_.height);
    columns_.resize(w * h * 2);
    uint8_t *out = columns_.data();
    const uint16_t *in = frame_.pixels.data();
    // Blocks of rows and columns, so that both sides stay in cache.
    constexpr size_t kBlock = 64;
    for (size_t y0 = 0; y0 < h; y0 += kBlock)
      for (size_t x0 = 0; x0 < w; x0 += kBlock) {
        const size_t y1 = std::min(h, y0 + kBlock), x1 = std::min(w, x0 + kBlock);
        for (size_t x = x0; x < x1; ++x)
          for (size_t y = y0; y < y1; ++y) {
            const uint16_t v = in[y * w + x];
            // The output index counts whole columns of h pixels. With w = 3 and h = 2, pixel x =
            // 1, y = 0 is read from in[1] and lands at byte (1 * 2 + 0) * 2 = 4.
            uint8_t *p = out + (x * h + y) * 2;
            p[0] = static_cast<uint8_t>(v);
            p[1] = static_cast<uint8_t>(v >> 8);
          }
      }
  });
  return columns_;
}

std::string image_bytes_header(int32_t error, uint32_t client_transaction,
                               uint32_t server_transaction, int32_t width, int32_t height) {
  std::string h(kImageBytesHeader, '\0');
  put32(h, 0, 1);  // metadata version
  put32(h, 4, static_cast<uint32_t>(error));
  put32(h, 8, client_transaction);
  put32(h, 12, server_transaction);
  put32(h, 16, static_cast<uint32_t>(kImageBytesHeader));
  put32(h, 20, error == 0 ? kElementInt32 : 0);
  put32(h, 24, error == 0 ? kElementUInt16 : 0);
  put32(h, 28, error == 0 ? 2 : 0);  // rank
  put32(h, 32, static_cast<uint32_t>(width));
  put32(h, 36, static_cast<uint32_t>(height));
  put32(h, 40, 0);  // no third dimension
  return h;
}

std::string image_bytes_error(int32_t error, uint32_t client_transaction,
                              uint32_t server_transaction, const std::string &message) {
  return image_bytes_header(error, client_transaction, server_transaction, 0, 0) + message;
}

bool write_image_json(const Image &img, const std::string &prefix, const std::string &suffix,
                      const std::function<bool(const char *, size_t)> &sink) {
  // "Type" and "Rank" first and adjacent: some clients find them by pattern.
  std::string out = "{\"Type\":2,\"Rank\":2,\"Value\":[";
  out.insert(0, prefix);
  const int w = img.width(), h = img.height();
  const uint16_t *px = img.frame().pixels.data();
  constexpr size_t kChunk = 256 * 1024;
  out.reserve(kChunk + 64);
  char num[8];
  for (int x = 0; x < w; ++x) {
    out += x == 0 ? "[" : ",[";
    for (int y = 0; y < h; ++y) {
      if (y != 0) out.push_back(',');
      // A 16-bit value has at most five digits, so num is large enough. to_chars writes no
      // terminator, hence the append up to r.ptr.
      const auto r = std::to_chars(num, num + sizeof num, px[static_cast<size_t>(y) * w + x]);
      out.append(num, r.ptr);
      if (out.size() >= kChunk) {
        if (!sink(out.data(), out.size())) return false;
        out.clear();
      }
    }
    out.push_back(']');
  }
  out += "]," + suffix;
  return sink(out.data(), out.size());
}

}  // namespace zelalpaca
