// The camera handle: creation, release, the connected guard, error texts and
// the three log channels.
#include "core/handle.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/transport.h"
#include "core/workers.h"

// Creates and tears down camera handles and carries their error texts and log output. Errors tied
// to a handle go into its last_error, which check_connected empties when the camera is connected;
// creation failures and traces go to standard error. An adapter camera is connected during
// creation, while a USB handle is returned with connected still false.
void bounded_copy(char *dst, size_t size, const char *src) {
  if (dst == nullptr || size == 0) return;
  if (src == nullptr) src = "";
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

void set_error(camera_handle *h, const error_text &failure) {
  if (h == nullptr) return;
  scoped_lock<spin_lock> guard(h->error_lock);
  bounded_copy(h->last_error, sizeof h->last_error, failure.text);
  h->last_error_code.store(failure.code, std::memory_order_relaxed);
}

void set_open_failure(open_failure *why, const error_text &failure) {
  if (why == nullptr) return;
  why->code = failure.code;
  bounded_copy(why->text, sizeof why->text, failure.text);
}

void set_open_failure(open_failure *why, const camera_handle *h, const error_text &fallback) {
  if (why == nullptr) return;
  const auto code = static_cast<zelcam_error>(h->last_error_code.load(std::memory_order_relaxed));
  why->code = code != ZELCAM_OK ? code : fallback.code;
  scoped_lock<spin_lock> guard(h->error_lock);
  bounded_copy(why->text, sizeof why->text,
               h->last_error[0] != '\0' ? h->last_error : fallback.text);
}

void set_error_code(camera_handle *h, zelcam_error code) {
  if (h != nullptr) h->last_error_code.store(code, std::memory_order_relaxed);
}

void clear_error(camera_handle *h) {
  if (h == nullptr) return;
  scoped_lock<spin_lock> guard(h->error_lock);
  h->last_error[0] = '\0';
  h->last_error_code.store(ZELCAM_OK, std::memory_order_relaxed);
}

namespace {

// The host process runs with the user's LC_NUMERIC (a comma in many
// locales): error texts and log lines are formatted in the C locale, so they
// read the same everywhere. The thread's own locale is restored after.
class CNumericScope {
 public:
  CNumericScope() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (c != static_cast<locale_t>(nullptr)) previous_ = uselocale(c);
  }
  ~CNumericScope() {
    if (previous_ != static_cast<locale_t>(nullptr)) uselocale(previous_);
  }
  CNumericScope(const CNumericScope &) = delete;
  CNumericScope &operator=(const CNumericScope &) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

}  // namespace

void set_error_fmt(camera_handle *h, zelcam_error code, const char *fmt, ...) {
  if (h == nullptr) return;
  CNumericScope c_numbers;
  char text[sizeof h->last_error];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  scoped_lock<spin_lock> guard(h->error_lock);
  bounded_copy(h->last_error, sizeof h->last_error, text);
  h->last_error_code.store(code, std::memory_order_relaxed);
}

namespace {

// One write per line so that lines of concurrent threads do not interleave.
void log_line(const char *prefix, const char *fmt, va_list ap) {
  char message[1024];
  {
    CNumericScope c_numbers;
    vsnprintf(message, sizeof message, fmt, ap);
  }
  fprintf(stderr, "%s%s\n", prefix, message);
}

bool trace_enabled() {
  // Evaluated once, at the first trace call, so later changes to the environment have no effect;
  // an empty value or "0" means off.
  static const bool enabled = [] {
    const char *v = getenv("ZELCAM_TRACE");
    return v != nullptr && *v != '\0' && strcmp(v, "0") != 0;
  }();
  return enabled;
}

}  // namespace

void log_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_line("[zelcam] error: ", fmt, ap);
  va_end(ap);
}

void log_warning(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_line("[zelcam] warning: ", fmt, ap);
  va_end(ap);
}

void trace(const char *fmt, ...) {
  if (!trace_enabled()) return;
  char message[1024];
  {
    CNumericScope c_numbers;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
  }
  size_t n = strlen(message);
  while (n > 0 && message[n - 1] == '\n') message[--n] = '\0';
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm parts{};
  gmtime_r(&ts.tv_sec, &parts);
  fprintf(stderr, "[zelcam] trace %02d:%02d:%02d.%06ld [%ld] %s\n", parts.tm_hour, parts.tm_min,
          parts.tm_sec, ts.tv_nsec / 1000, static_cast<long>(syscall(SYS_gettid)), message);
}

int check_connected(camera_handle *h) {
  if (h == nullptr) return -1;
  if (h->connected.load()) {
    clear_error(h);
    return 0;
  }
  set_error(h, kNotConnected);
  return -1;
}

camera_handle *new_handle(const camera_config *cfg, const transport_ops *transport) {
  camera_handle *h = new (std::nothrow) camera_handle;
  if (h == nullptr) {
    log_error("initialize(): %s", kOutOfMemory.text);
    return nullptr;
  }
  try {
    if (cfg != nullptr) h->config = *cfg;
  } catch (const std::bad_alloc &) {
    delete h;
    log_error("initialize(): %s", kOutOfMemory.text);
    return nullptr;
  }
  // The conversion threads are the process's: the newest camera's setting
  // applies from its first frame on.
  if (cfg != nullptr) workers::set_thread_limit(cfg->conversion_threads);
  h->transport = transport;
  return h;
}

void destroy_handle(camera_handle *h) {
  if (h == nullptr) return;
  // The connection goes first: its close stops the timers and waits for a
  // callback still running, which must not meet a freed record.
  if (h->transport != nullptr && h->transport->close != nullptr) h->transport->close(h);
  free(h->pixels);
  h->pixels = nullptr;
  free(h->raw_frame);
  h->raw_frame = nullptr;
  delete h;
}
