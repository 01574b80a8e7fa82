// FITS files of the zelcam command, written by the command itself: the
// header of a few kilobytes, then the pixels turned big-endian in blocks
// straight into the file, so a frame never exists twice in memory. The file
// is the one cfitsio writes for a 16-bit unsigned image with the same keys,
// byte for byte. No file name is ever read as cfitsio's extended syntax
// ("!name", "name[1]", "mem://" ...), a file appears whole or not at all, and
// an existing file is never replaced unless asked.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace zelcmd {

struct FitsKey {
  enum Kind { kInt, kDouble, kString, kBool } kind = kString;
  std::string name;  // at most 8 characters
  long long i = 0;
  double d = 0;
  std::string s;
  std::string comment;
  static FitsKey integer(std::string n, long long v, std::string c) {
    return {kInt, std::move(n), v, 0, {}, std::move(c)};
  }
  static FitsKey real(std::string n, double v, std::string c) {
    return {kDouble, std::move(n), 0, v, {}, std::move(c)};
  }
  static FitsKey text(std::string n, std::string v, std::string c) {
    return {kString, std::move(n), 0, 0, std::move(v), std::move(c)};
  }
  static FitsKey flag(std::string n, bool v, std::string c) {
    return {kBool, std::move(n), v ? 1 : 0, 0, {}, std::move(c)};
  }
};

// The header of a width x height 16-bit unsigned image (BITPIX 16, BZERO
// 32768), the keys in order, then DATE (date: "YYYY-MM-DDThh:mm:ss" UTC) and
// END, padded to whole 2880-byte blocks. Fails with *why on a key that FITS
// cannot hold (a number that is not finite, a name longer than 8).
bool fits_header(int width, int height, const std::vector<FitsKey> &keys, const std::string &date,
                 std::string *out, std::string *why);

// The creation time for DATE, UTC now.
std::string fits_date_now();

// Writes a whole FITS file to fd: the header, the pixels (rows in order,
// the first row first) big-endian with the offset of BZERO, and the zero
// padding of the last block. 0 or the errno.
int write_fits(int fd, const std::string &header, std::span<const uint16_t> pixels);

// Creates every missing folder of dir (mode 0777 less the umask).
bool make_dirs(const std::string &dir, std::string *why);

// What a file's content is made of: writes it whole to fd, 0 or the errno.
// It may be called more than once (a fallback writes the file anew).
using FileContent = std::function<int(int fd)>;

// Writes a file through a temporary file in the same folder, flushed to the
// disk before it takes its name; with overwrite false an existing file is
// left alone and the call fails. Where the file system has no hard links
// (FAT, exFAT, some network shares) the file is renamed into place without
// replacing, or at worst created exclusively under its own name and removed
// again if the write fails.
bool write_file(const std::string &path, const FileContent &content, bool overwrite,
                std::string *why);

}  // namespace zelcmd
