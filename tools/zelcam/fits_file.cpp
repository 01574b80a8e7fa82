#include "fits_file.h"

#include <fcntl.h>
#include <fitsio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zelcmd {

namespace {

std::string fits_error(int status) {
  char text[FLEN_STATUS] = "";
  fits_get_errstatus(status, text);
  return std::string("FITS: ") + text;
}

// Writes every byte and flushes it to the disk; 0 or the errno.
int write_all(int fd, const std::vector<uint8_t> &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    done += static_cast<size_t>(n);
  }
  return fsync(fd) != 0 ? errno : 0;
}

// File systems without hard links (FAT and exFAT drives, some network
// shares) refuse link() with one of these.
bool no_hard_links(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS;
}

// Writes bytes to a file that must not exist yet, whole or not at all: the
// exclusive create is the one step that refuses an existing file, and a
// failed write removes what it made.
int write_new(const std::string &path, const std::vector<uint8_t> &bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int error = write_all(fd, bytes);
  if (close(fd) != 0 && error == 0) error = errno;
  if (error != 0) unlink(path.c_str());
  return error;
}

// Gives the written temporary file the name path, never replacing a file
// there: link() where the file system has hard links, else a rename that
// refuses an existing name, else an exclusive create of path itself.
// *moved tells whether tmp is now path. Returns 0 or the errno.
int put_in_place(const std::string &tmp, const std::string &path, const std::vector<uint8_t> &bytes,
                 bool *moved) {
  *moved = false;
  if (link(tmp.c_str(), path.c_str()) == 0) return 0;
  if (!no_hard_links(errno)) return errno;
  if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    *moved = true;
    return 0;
  }
  if (errno != EINVAL && !no_hard_links(errno)) return errno;
  return write_new(path, bytes);
}

}  // namespace

bool render_fits(const FitsImage &image, std::vector<uint8_t> *out, std::string *why) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height)) {
    *why = "FITS: the frame has no pixels";
    return false;
  }
  void *memory = nullptr;
  size_t size = 0;
  fitsfile *f = nullptr;
  int status = 0;
  fits_create_memfile(&f, &memory, &size, 2880 * 16, std::realloc, &status);
  long axes[2] = {image.width, image.height};
  fits_create_img(f, USHORT_IMG, 2, axes, &status);
  for (const FitsKey &k : image.keys) {
    char *comment = const_cast<char *>(k.comment.c_str());
    switch (k.kind) {
      case FitsKey::kInt: {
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
  fits_write_date(f, &status);
  fits_write_img(f, TUSHORT, 1, static_cast<LONGLONG>(image.pixels.size()),
                 const_cast<uint16_t *>(image.pixels.data()), &status);
  fits_flush_file(f, &status);
  LONGLONG head = 0, data = 0, end = 0;
  fits_get_hduaddrll(f, &head, &data, &end, &status);
  int close_status = 0;
  if (f != nullptr) fits_close_file(f, &close_status);
  if (status == 0) status = close_status;
  const size_t length = static_cast<size_t>((end + 2879) / 2880 * 2880);
  if (status == 0 && (memory == nullptr || length > size)) status = MEMORY_ALLOCATION;
  if (status == 0)
    out->assign(static_cast<uint8_t *>(memory), static_cast<uint8_t *>(memory) + length);
  std::free(memory);
  if (status != 0) *why = fits_error(status);
  return status == 0;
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

bool write_file(const std::string &path, const std::vector<uint8_t> &bytes, bool overwrite,
                std::string *why) {
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string tmp = dir + "/.zelcam-XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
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
  int error = write_all(fd, bytes);
  if (close(fd) != 0 && error == 0) error = errno;
  bool moved = false;  // the temporary file became path (no unlink of it then)
  if (error == 0) {
    if (overwrite) {
      if (rename(tmp.c_str(), path.c_str()) != 0) error = errno;
      moved = error == 0;
    } else {
      error = put_in_place(tmp, path, bytes, &moved);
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
