#include "fits_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace zelcmd {

namespace {

constexpr size_t kCard = 80;
constexpr size_t kBlock = 2880;

// Header text holds printable ASCII only; anything else becomes a space.
std::string printable(const std::string &s) {
  std::string o = s;
  for (char &c : o)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = ' ';
  return o;
}

// "NAME    = " and the value, then " / comment" as far as the card allows.
std::string card(const std::string &name, const std::string &value, const std::string &comment) {
  std::string c = name;
  c.resize(8, ' ');
  c += "= " + value;
  if (!comment.empty() && c.size() + 3 < kCard) c += " / " + printable(comment);
  c.resize(kCard, ' ');
  return c;
}

// A number right-aligned in the 20 columns of a fixed-format value.
std::string right(const std::string &v) {
  return v.size() >= 20 ? v : std::string(20 - v.size(), ' ') + v;
}

// A real as 15 significant digits, always with a decimal point.
std::string real_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15G", v);
  std::string s = buf;
  if (s.find('.') == std::string::npos) {
    const size_t e = s.find('E');
    if (e == std::string::npos)
      s += '.';
    else
      s.insert(e, ".0");
  }
  return s;
}

// A quoted string: quotes doubled, at most 68 characters between the outer
// quotes (a doubled quote is never split), at least 8, the field 20 wide.
std::string string_text(const std::string &raw) {
  std::string body;
  for (const char c : printable(raw)) {
    const size_t need = c == '\'' ? 2 : 1;
    if (body.size() + need > 68) break;
    body += c;
    if (c == '\'') body += c;
  }
  if (body.size() < 8) body.resize(8, ' ');
  std::string v = "'" + body + "'";
  if (v.size() < 20) v.resize(20, ' ');
  return v;
}

}  // namespace

std::string fits_date_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

bool fits_header(int width, int height, const std::vector<FitsKey> &keys, const std::string &date,
                 std::string *out, std::string *why) {
  if (width <= 0 || height <= 0) {
    *why = "FITS: the frame has no pixels";
    return false;
  }
  std::string h;
  h += card("SIMPLE", right("T"), "file does conform to FITS standard");
  h += card("BITPIX", right("16"), "number of bits per data pixel");
  h += card("NAXIS", right("2"), "number of data axes");
  h += card("NAXIS1", right(std::to_string(width)), "length of data axis 1");
  h += card("NAXIS2", right(std::to_string(height)), "length of data axis 2");
  h += card("EXTEND", right("T"), "FITS dataset may contain extensions");
  auto comment = [&h](const char *text) {
    std::string c = std::string("COMMENT   ") + text;
    c.resize(kCard, ' ');
    h += c;
  };
  comment("FITS (Flexible Image Transport System) format is defined in 'Astronomy");
  comment("and Astrophysics', volume 376, page 359; bibcode: 2001A&A...376..359H");
  h += card("BZERO", right("32768"), "offset data range to that of unsigned short");
  h += card("BSCALE", right("1"), "default scaling factor");
  for (const FitsKey &k : keys) {
    if (k.name.empty() || k.name.size() > 8) {
      *why = "FITS: key name \"" + k.name + "\" is not 1 to 8 characters";
      return false;
    }
    switch (k.kind) {
      case FitsKey::kInt:
        h += card(k.name, right(std::to_string(k.i)), k.comment);
        break;
      case FitsKey::kDouble:
        if (!std::isfinite(k.d)) {
          *why = "FITS: " + k.name + " is not a finite number";
          return false;
        }
        h += card(k.name, right(real_text(k.d)), k.comment);
        break;
      case FitsKey::kBool:
        h += card(k.name, right(k.i != 0 ? "T" : "F"), k.comment);
        break;
      case FitsKey::kString:
        h += card(k.name, string_text(k.s), k.comment);
        break;
    }
  }
  h += card("DATE", string_text(date), "file creation date (YYYY-MM-DDThh:mm:ss UT)");
  std::string end = "END";
  end.resize(kCard, ' ');
  h += end;
  h.resize((h.size() + kBlock - 1) / kBlock * kBlock, ' ');
  *out = std::move(h);
  return true;
}

namespace {

// Writes every byte; 0 or the errno.
int write_bytes(int fd, const void *data, size_t size) {
  const auto *p = static_cast<const uint8_t *>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Stored value = pixel - 32768 as a big-endian 16-bit integer; flipping the
// top bit is that subtraction. A plain loop the compiler vectorizes.
void to_fits_order(const uint16_t *in, uint16_t *out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = __builtin_bswap16(static_cast<uint16_t>(in[i] ^ 0x8000u));
}

}  // namespace

int write_fits(int fd, const std::string &header, std::span<const uint16_t> pixels) {
  if (int e = write_bytes(fd, header.data(), header.size()); e != 0) return e;
  // Blocks of 512 KiB: large writes, and the block stays in the cache.
  constexpr size_t kPixels = 256 * 1024;
  const std::unique_ptr<uint16_t[]> block(new uint16_t[kPixels]);  // filled before each write
  for (size_t at = 0; at < pixels.size(); at += kPixels) {
    const size_t n = std::min(kPixels, pixels.size() - at);
    to_fits_order(pixels.data() + at, block.get(), n);
    if (int e = write_bytes(fd, block.get(), n * 2); e != 0) return e;
  }
  const size_t tail = pixels.size() * 2 % kBlock;
  if (tail != 0) {
    const char zeros[kBlock] = {};
    if (int e = write_bytes(fd, zeros, kBlock - tail); e != 0) return e;
  }
  return 0;
}

bool make_dirs(const std::string &dir, std::string *why) {
  if (dir.empty()) return true;
  for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    const std::string part = at == std::string::npos ? dir : dir.substr(0, at);
    if (!part.empty() && mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      *why = "cannot create folder " + part + ": " + std::strerror(errno);
      return false;
    }
    if (at == std::string::npos) break;
  }
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = dir + " is not a folder";
    return false;
  }
  return true;
}

namespace {

// File systems without hard links (FAT and exFAT drives, some network
// shares) refuse link() with one of these.
bool no_hard_links(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS;
}

// Writes the content and flushes it to the disk; 0 or the errno.
int write_synced(int fd, const FileContent &content) {
  const int error = content(fd);
  if (error != 0) return error;
  return fsync(fd) != 0 ? errno : 0;
}

// Writes a file that must not exist yet, whole or not at all: the exclusive
// create is the one step that refuses an existing file, and a failed write
// removes what it made.
int write_new(const std::string &path, const FileContent &content) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int error = write_synced(fd, content);
  if (close(fd) != 0 && error == 0) error = errno;
  if (error != 0) unlink(path.c_str());
  return error;
}

// Gives the written temporary file the name path, never replacing a file
// there: link() where the file system has hard links, else a rename that
// refuses an existing name, else an exclusive create of path itself.
// *moved tells whether tmp is now path. Returns 0 or the errno.
int put_in_place(const std::string &tmp, const std::string &path, const FileContent &content,
                 bool *moved) {
  *moved = false;
  if (link(tmp.c_str(), path.c_str()) == 0) return 0;
  if (!no_hard_links(errno)) return errno;
  if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    *moved = true;
    return 0;
  }
  if (errno != EINVAL && !no_hard_links(errno)) return errno;
  return write_new(path, content);
}

}  // namespace

bool write_file(const std::string &path, const FileContent &content, bool overwrite,
                std::string *why) {
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string tmp = dir + "/.zelcam-XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot write in " + dir + ": " + std::strerror(errno);
    return false;
  }
  tmp = name.data();
  fchmod(
      fd, 0666 & ~[] {
        const mode_t m = umask(0);
        umask(m);
        return m;
      }());
  int error = write_synced(fd, content);
  if (close(fd) != 0 && error == 0) error = errno;
  bool moved = false;  // the temporary file became path (no unlink of it then)
  if (error == 0) {
    if (overwrite) {
      if (rename(tmp.c_str(), path.c_str()) != 0) error = errno;
      moved = error == 0;
    } else {
      error = put_in_place(tmp, path, content, &moved);
    }
  }
  if (!moved) unlink(tmp.c_str());
  if (error != 0) {
    *why = error == EEXIST ? path + " exists (use --overwrite to replace it)"
                           : "cannot write " + path + ": " + std::strerror(error);
    return false;
  }
  return true;
}

}  // namespace zelcmd
