// A finished frame as Alpaca hands it out: ImageArray as JSON (Value[x][y])
// or ImageBytes (44-byte metadata, then the pixels column after column).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "camera_link.h"

namespace zelalpaca {

constexpr size_t kImageBytesHeader = 44;

// ImageBytes element types.
enum ImageElement : int32_t { kElementInt32 = 2, kElementUInt16 = 8 };

class Image {
 public:
  explicit Image(Frame f) : frame_(std::move(f)) {}
  int width() const { return frame_.width; }
  int height() const { return frame_.height; }
  const Frame &frame() const { return frame_; }

  // The pixels in ImageBytes order as 16-bit little-endian words (built
  // once, on first use; shared by every download of this frame).
  const std::vector<uint8_t> &column_major() const;

 private:
  Frame frame_;
  mutable std::once_flag once_;
  mutable std::vector<uint8_t> columns_;
};

// The 44-byte metadata block (version 1).
std::string image_bytes_header(int32_t error, uint32_t client_transaction,
                               uint32_t server_transaction, int32_t width, int32_t height);

// ImageBytes error answer: metadata with the error number, then the text.
std::string image_bytes_error(int32_t error, uint32_t client_transaction,
                              uint32_t server_transaction, const std::string &message);

// Writes the JSON answer in pieces through sink (false from sink: the peer
// went away, stop). prefix/suffix: the envelope around "Value".
bool write_image_json(const Image &img, const std::string &prefix, const std::string &suffix,
                      const std::function<bool(const char *, size_t)> &sink);

}  // namespace zelalpaca
