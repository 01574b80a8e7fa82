// The command's FITS writer against cfitsio: the file it writes for a 16-bit
// frame is the one cfitsio writes with the same keys (the writer the command
// used before), byte for byte, whatever the keys hold and whatever the size.
#include <fcntl.h>
#include <fitsio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fits_file.h"

namespace zelcmd {
namespace {

// What the command wrote before: cfitsio in memory, then the bytes.
std::string with_cfitsio(int w, int h, const std::vector<FitsKey> &keys,
                         const std::vector<uint16_t> &pixels) {
  void *memory = nullptr;
  size_t size = 0;
  fitsfile *f = nullptr;
  // cfitsio calls return at once when status is already nonzero, so the first error survives the
  // whole chain and the single check after the close covers every step.
  int status = 0;
  // cfitsio grows this buffer with realloc, in steps of one 2880-byte FITS block, and may move it.
  // It therefore takes the addresses of memory and size, and the pointer is read only once the
  // file is closed.
  fits_create_memfile(&f, &memory, &size, 2880, std::realloc, &status);
  long axes[2] = {w, h};
  // FITS has no unsigned 16-bit type. USHORT_IMG makes cfitsio store signed values with BZERO =
  // 32768, so pixel 0 goes to disk as -32768 and 65535 as 32767.
  fits_create_img(f, USHORT_IMG, 2, axes, &status);
  for (const FitsKey &k : keys) {
    char *comment = const_cast<char *>(k.comment.c_str());
    switch (k.kind) {
      case FitsKey::kInt: {
        // fits_write_key reads the value through an untyped pointer, so the variable's type has to
        // match the type code beside it: LONGLONG for TLONGLONG, double for TDOUBLE, int for
        // TLOGICAL.
        LONGLONG v = k.i;
        fits_write_key(f, TLONGLONG, k.name.c_str(), &v, comment, &status);
        break;
      }
      case FitsKey::kDouble: {
        double v = k.d;
        fits_write_key(f, TDOUBLE, k.name.c_str(), &v, comment, &status);
        break;
      }
      case FitsKey::kBool: {
        int v = k.i != 0;
        fits_write_key(f, TLOGICAL, k.name.c_str(), &v, comment, &status);
        break;
      }
      case FitsKey::kString:
        fits_write_key(f, TSTRING, k.name.c_str(), const_cast<char *>(k.s.c_str()), comment,
                       &status);
        break;
    }
  }
  // Writes DATE from the current clock, after the caller's keys. The card's place counts too,
  // since the files are compared byte for byte.
  fits_write_date(f, &status);
  // cfitsio numbers elements from 1, so this writes the whole image from its first pixel.
  fits_write_img(f, TUSHORT, 1, static_cast<LONGLONG>(pixels.size()),
                 const_cast<uint16_t *>(pixels.data()), &status);
  fits_flush_file(f, &status);
  LONGLONG head = 0, data = 0, end = 0;
  fits_get_hduaddrll(f, &head, &data, &end, &status);
  // A status of its own lets the close run after an earlier error and leaves that error in status
  // for the check.
  int close_status = 0;
  fits_close_file(f, &close_status);
  EXPECT_EQ(status, 0);
  // The length comes from the end of the HDU, because size is the allocated buffer and can be
  // larger. The end is rounded up to whole blocks: 8640 stays 8640, while 5761 becomes 8640.
  std::string out(static_cast<char *>(memory), static_cast<size_t>((end + 2879) / 2880 * 2880));
  // Closing a memory file leaves its buffer to the caller.
  std::free(memory);
  return out;
}

// The DATE value cfitsio wrote, so that both files carry the same one.
std::string date_of(const std::string &file) {
  // Walks the file in 80-byte cards. The name is padded to eight characters, so DATE-OBS does not
  // match. Offset 10 holds the opening quote; the 19 characters from offset 11 are the time as
  // YYYY-MM-DDThh:mm:ss.
  for (size_t at = 0; at + 80 <= file.size(); at += 80)
    if (file.compare(at, 10, "DATE    = ") == 0) return file.substr(at + 11, 19);
  return "";
}

// Runs the writer under test on a real descriptor and reads the result back. The date is a
// parameter so that the caller can pass the one cfitsio used.
std::string with_ours(int w, int h, const std::vector<FitsKey> &keys,
                      const std::vector<uint16_t> &pixels, const std::string &date) {
  std::string header, why;
  EXPECT_TRUE(fits_header(w, h, keys, date, &header, &why)) << why;
  char name[] = "/tmp/zelcam-fits-XXXXXX";
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  // The open descriptor keeps the file alive without its name, so nothing stays in /tmp even when
  // a later check fails.
  unlink(name);
  EXPECT_EQ(write_fits(fd, header, pixels), 0);
  std::string out(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
  // pread takes its own offset, so the position that lseek left at the end does not matter.
  EXPECT_EQ(pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  close(fd);
  return out;
}

// The first card that differs, for a readable failure.
std::string first_difference(const std::string &a, const std::string &b) {
  for (size_t at = 0; at < std::min(a.size(), b.size()); at += 80)
    if (a.compare(at, 80, b, at, 80) != 0)
      return "at byte " + std::to_string(at) + ":\n cfitsio: " + a.substr(at, 80) +
             "\n ours:    " + b.substr(at, 80);
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
}

// The fixed seed gives the same pixels on every run. The first four are set to the limits around
// the 32768 offset: 0, 32767, 32768 and 65535 are stored as -32768, -1, 0 and 32767. Images of
// fewer than four pixels keep the random values.
std::vector<uint16_t> pattern(size_t n) {
  std::vector<uint16_t> p(n);
  std::mt19937 rng(7);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint16_t>(rng());
  if (n >= 4) {
    p[0] = 0;
    p[1] = 32767;
    p[2] = 32768;
    p[3] = 65535;
  }
  return p;
}

void expect_same(int w, int h, const std::vector<FitsKey> &keys) {
  const std::vector<uint16_t> pixels = pattern(static_cast<size_t>(w) * static_cast<size_t>(h));
  const std::string theirs = with_cfitsio(w, h, keys, pixels);
  // cfitsio has to run first: its DATE is taken from the finished file and handed to our writer,
  // so a clock tick between the two cannot make them differ.
  const std::string ours = with_ours(w, h, keys, pixels, date_of(theirs));
  ASSERT_EQ(theirs.size(), ours.size()) << first_difference(theirs, ours);
  EXPECT_TRUE(theirs == ours) << first_difference(theirs, ours);
}

const std::string kLongComment =
    "a comment long enough to run past the end of every card it is put on";

TEST(FitsWriter, EveryKindOfKeyAsCfitsioWritesIt) {
  std::vector<FitsKey> keys = {
      FitsKey::text("DATE-OBS", "2026-12-18T21:07:13.250000", "UTC start of exposure"),
      FitsKey::real("EXPTIME", 0.4, "exposure time in seconds"),
      FitsKey::text("IMAGETYP", "Light Frame", "type of image"),
      FitsKey::integer("XBINNING", 2, "horizontal binning"),
      FitsKey::flag("GPSFIX", true, "fix"),
      FitsKey::flag("NOFIX", false, ""),
      FitsKey::text("EMPTY", "", "an empty text"),
      FitsKey::text("QUOTE", "It's", "quotes doubled"),
      FitsKey::text("TRAIL", "trailing   ", ""),
      FitsKey::text("LEAD", "  lead", "c"),
      FitsKey::text("NONASCII", "H\xce\xb1 \x7f tab\t", "Gr\xfcn"),
      FitsKey::integer("BIG", std::numeric_limits<long long>::max(), "largest"),
      FitsKey::integer("SMALL", std::numeric_limits<long long>::min(), "smallest"),
  };
  // Zero with both signs, the smallest and largest doubles, and values such as 0.1 + 0.2 that need
  // 17 digits to be exact. 1e14, 1e15 and 1e16 lie on both sides of the point where 15 digits no
  // longer hold the whole number.
  const double reals[] = {0,
                          -0.0,
                          1.5,
                          -5,
                          1e20,
                          1e-7,
                          0.1 + 0.2,
                          1e15,
                          1e14,
                          1e16,
                          48.1375,
                          519.5,
                          1e-300,
                          5e-324,
                          1.7976931348623157e308,
                          9.000000000000001,
                          123456.7890123456,
                          -273.15,
                          3.8};
  int n = 0;
  for (const double r : reals) keys.push_back(FitsKey::real("R" + std::to_string(n++), r, "real"));
  // Texts and comments at every length around the end of the card, with and
  // without a quote where the cut falls.
  for (int length = 50; length <= 70; ++length) {
    keys.push_back(
        FitsKey::text("L" + std::to_string(length), std::string(length, 'b'), kLongComment));
    // Name and "= " take 10 of the 80 columns and the enclosing quotes 2, which leaves 68 for the
    // text. A quote inside is written twice, so a text of 68 characters ending in one needs 69 and
    // no longer fits.
    std::string q(static_cast<size_t>(length), 'b');
    q.back() = '\'';
    keys.push_back(FitsKey::text("Q" + std::to_string(length), q, "cmt"));
  }
  // Doubled, 41 quotes need 82 characters where 68 fit, so the cut falls among pairs of quotes.
  keys.push_back(FitsKey::text("QUOTES", std::string(41, '\''), "c"));
  // A number ends at column 30 and " / " follows, which leaves 47 columns for a comment of 75
  // characters.
  keys.push_back(FitsKey::real("LC", 1, std::string(75, 'c')));
  expect_same(7, 5, keys);
}

TEST(FitsWriter, PixelsAndPaddingAtEverySize) {
  const std::vector<FitsKey> keys = {FitsKey::text("INSTRUME", "Zel", "camera model")};
  // One pixel; a data part that ends exactly on a block; one past; rows
  // that cross the writer's own blocks of pixels; a header over two blocks.
  const std::pair<int, int> sizes[] = {{1, 1},   {1440, 1},  {1441, 1},
                                       {720, 2}, {640, 480}, {1031, 517}};
  // At two bytes a pixel, 1440 pixels fill one 2880-byte block exactly, and 1441 need a second
  // block with 2878 bytes of padding.
  for (const auto &[w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    expect_same(w, h, keys);
  }
  std::vector<FitsKey> many;
  // A block holds 36 cards, so 40 keys push the header into a second one.
  for (int i = 0; i < 40; ++i) many.push_back(FitsKey::integer("K" + std::to_string(i), i, "k"));
  expect_same(33, 3, many);
}

TEST(FitsWriter, RefusesWhatFitsCannotHold) {
  std::string header, why;
  // A FITS card has no notation for NaN or infinity. The header must be refused, and the reason
  // must name the key at fault.
  for (const double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(fits_header(2, 2, {FitsKey::real("SET-TEMP", bad, "c")}, "2026-01-01T00:00:00",
                             &header, &why));
    EXPECT_NE(why.find("SET-TEMP"), std::string::npos) << why;
  }
  // A standard FITS keyword has at most 8 characters; this one has 11.
  EXPECT_FALSE(fits_header(2, 2, {FitsKey::text("TOOLONGNAME", "x", "")}, "2026-01-01T00:00:00",
                           &header, &why));
  EXPECT_FALSE(fits_header(0, 2, {}, "2026-01-01T00:00:00", &header, &why));
}

TEST(FitsWriter, AFullDiskIsAFailure) {
  // /dev/full: every write fails with ENOSPC.
  const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  std::string header, why;
  ASSERT_TRUE(fits_header(4, 4, {}, "2026-01-01T00:00:00", &header, &why));
  const std::vector<uint16_t> pixels(16, 1);
  // write_fits reports failure by returning the errno value itself, and 0 means success.
  EXPECT_EQ(write_fits(fd, header, pixels), ENOSPC);
  close(fd);
}

}  // namespace
}  // namespace zelcmd
