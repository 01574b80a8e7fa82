// FITS files of the zelcam command: rendered in memory with cfitsio, then
// written by the command itself, so that no file name is ever read as
// cfitsio's extended syntax ("!name", "name[1]", "mem://" ...), a file
// appears whole or not at all, and an existing file is never replaced unless
// asked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelcmd {

struct FitsKey {
  enum Kind { kInt, kDouble, kString, kBool } kind = kString;
  std::string name;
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

struct FitsImage {
  int width = 0, height = 0;
  std::vector<uint16_t> pixels;  // rows in order, the first row first
  std::vector<FitsKey> keys;
};

// The whole FITS file (16-bit unsigned: BITPIX 16, BZERO 32768) in memory.
bool render_fits(const FitsImage &image, std::vector<uint8_t> *out, std::string *why);

// Creates every missing folder of dir (mode 0777 less the umask).
bool make_dirs(const std::string &dir, std::string *why);

// Writes bytes to path through a temporary file in the same folder; with
// overwrite false an existing file is left alone and the call fails. Where
// the file system has no hard links (FAT, exFAT, some network shares) the
// file is renamed into place without replacing, or at worst created
// exclusively under its own name and removed again if the write fails.
bool write_file(const std::string &path, const std::vector<uint8_t> &bytes, bool overwrite,
                std::string *why);

}  // namespace zelcmd
