/* Preloaded into a program to give it a file system without hard links, as
 * FAT and exFAT drives and some network shares are: link() and linkat() fail
 * with EPERM. With ZELCAM_SHIM_NO_RENAMEAT2 set, renameat2() refuses its
 * flags with EINVAL too, as NFS does. Every call is logged, one name a line,
 * to the file ZELCAM_SHIM_LOG names (when set), so that a test sees the
 * fallbacks were taken. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The build hides symbols by default; these must replace the C library's. */
#define SHIM __attribute__((visibility("default")))

static void log_call(const char *name) {
  const char *path = getenv("ZELCAM_SHIM_LOG");
  if (path == NULL || path[0] == '\0') return;
  const int saved = errno;
  FILE *f = fopen(path, "a");
  if (f != NULL) {
    fprintf(f, "%s\n", name);
    fclose(f);
  }
  errno = saved;
}

SHIM int link(const char *from, const char *to) {
  (void)from;
  (void)to;
  log_call("link");
  errno = EPERM;
  return -1;
}

SHIM int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) {
  (void)from_dir;
  (void)from;
  (void)to_dir;
  (void)to;
  (void)flags;
  log_call("linkat");
  errno = EPERM;
  return -1;
}

SHIM int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags) {
  log_call("renameat2");
  if (getenv("ZELCAM_SHIM_NO_RENAMEAT2") != NULL && flags != 0) {
    errno = EINVAL;
    return -1;
  }
  return (int)syscall(SYS_renameat2, from_dir, from, to_dir, to, flags);
}
