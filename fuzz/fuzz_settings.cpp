// What the plug-in reads from the host's settings store: "last_id",
// "last_ip" and the per-camera keys. The store answers every read from the
// input (present or absent, any integer, any double bit pattern, any text
// up to the reader's buffer); the Ethernet plug-in is then constructed,
// links to a loopback adapter, applies the stored settings of the camera,
// loads them into the settings form and is deleted, as the host does.
//
// Input: consumed read by read: one byte "present" (odd) or "absent", then
// 4 bytes (int), 8 bytes (double) or a length byte and that many bytes (text).
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "adapter_peer.h"
#include "api/api.h"
#include "camera_settings.h"
#include "core/core.h"
#include "eth/eth.h"
#include "x2camera.h"

namespace {

class Input {
 public:
  Input(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
  bool present() { return left() > 0 && (*p_++ & 1) != 0; }
  bool take(void *out, size_t n) {
    if (left() < n) return false;
    if (n == 0) return true;
    memcpy(out, p_, n);
    p_ += n;
    return true;
  }
  size_t left() const { return static_cast<size_t>(end_ - p_); }

 private:
  const uint8_t *p_, *end_;
};

class FuzzStore : public BasicIniUtilInterface {
 public:
  explicit FuzzStore(Input *in) : in_(in) {}
  int readInt(const char *, const char *, const int &def) override {
    int v;
    return in_->present() && in_->take(&v, sizeof v) ? v : def;
  }
  int writeInt(const char *, const char *, const int &) override { return 0; }
  double readDouble(const char *, const char *, const double &def) override {
    double v;
    return in_->present() && in_->take(&v, sizeof v) ? v : def;
  }
  int writeDouble(const char *, const char *, const double &) override { return 0; }
  void readString(const char *, const char *, const char *def, char *out, int size) override {
    if (size <= 0) return;
    uint8_t n = 0;
    std::vector<char> text;
    if (in_->present() && in_->take(&n, 1)) {
      text.resize(n);
      if (!in_->take(text.data(), n)) text.clear();
      text.push_back('\0');
    } else {
      text.assign(def, def + strlen(def) + 1);
    }
    // As a host fills the buffer: cut to it, terminated.
    const size_t len = std::min(strnlen(text.data(), text.size()), static_cast<size_t>(size - 1));
    memcpy(out, text.data(), len);
    out[len] = '\0';
  }
  int writeString(const char *, const char *, const char *) override { return 0; }

 private:
  Input *in_;
};

class NoMutex : public MutexInterface {
 public:
  void lock() override {}
  void unlock() override {}
};

// A settings form that keeps nothing but checks what it is handed.
class Form : public X2GUIExchangeInterface {
 public:
  void setText(const char *o, const char *t) override { check(o), check(t); }
  void text(const char *o, char *out, const int &size) override { check(o), clear(out, size); }
  void setEnabled(const char *o, const bool &) override { check(o); }
  bool isEnabled(const char *o) override { return check(o), true; }
  void setCurrentIndex(const char *o, const int &) override { check(o); }
  int currentIndex(const char *o) override { return check(o), 0; }
  void setChecked(const char *o, const int &) override { check(o); }
  int isChecked(const char *o) override { return check(o), 0; }
  void comboBoxAppendString(const char *o, const char *t) override { check(o), check(t); }
  void tableWidgetSetItem(const char *o, const int &, const int &, const char *t) override {
    check(o), check(t);
  }
  void tableWidgetGetItem(const char *o, const int &, const int &, char *out,
                          const int &size) override {
    check(o), clear(out, size);
  }
  void tableWidgetCurrentRow(const char *o, int &row) override { check(o), row = 0; }
  void tableWidgetCurrentCol(const char *o, int &column) override { check(o), column = 0; }
  void tableWidgetRemoveRow(const char *o, const int &) override { check(o); }
  void tableWidgetRemoveCol(const char *o, const int &) override { check(o); }
  void messageBox(const char *t, const char *m) override { check(t), check(m); }
  bool invokeMethod(const char *o, const char *m, char *out, const int &size,
                    const char *) override {
    check(o), check(m);
    if (out != nullptr) clear(out, size);
    return true;
  }
  void setPropertyString(const char *o, const char *p, const char *v) override {
    check(o), check(p), check(v);
  }
  void propertyString(const char *o, const char *p, char *out, const int &size) override {
    check(o), check(p), clear(out, size);
  }
  void setPropertyInt(const char *o, const char *p, const int &) override { check(o), check(p); }
  void propertyInt(const char *o, const char *p, int &v) override { check(o), check(p), v = 0; }
  void setPropertyDouble(const char *o, const char *p, const double &) override {
    check(o), check(p);
  }
  void propertyDouble(const char *o, const char *p, double &v) override {
    check(o), check(p), v = 0;
  }

 private:
  static void check(const char *s) {
    if (s == nullptr || strnlen(s, 4096) == 4096) abort();
  }
  static void clear(char *out, int size) {
    if (size > 0) out[0] = '\0';
  }
};

// An adapter with one camera of whatever id is asked for.
fuzzpeer::Answer adapter(uint32_t op, const std::vector<uint8_t> &frame) {
  uint32_t arg = 0;
  if (frame.size() >= 20) memcpy(&arg, frame.data() + 16, 4);
  std::vector<uint8_t> payload(static_cast<size_t>(fuzzpeer::reply_payload_size(op)), 0);
  if (op == 1) payload = {1, 0, 0, 0};
  if (op == 2) payload = fuzzpeer::camera_record(arg, 3225, 64, 48);
  if (op == 21) payload = {59, 0, 0, 0, 0};
  fuzzpeer::Answer a;
  a.bytes = fuzzpeer::reply(0, payload);
  if (op == 1) {
    const std::vector<uint8_t> record = fuzzpeer::camera_record(7, 3225, 64, 48);
    a.bytes.insert(a.bytes.end(), record.begin(), record.end());
  }
  return a;
}

// No configuration file of the user's takes part (it could name another
// adapter address).
void use_empty_configuration() {
  static bool done = [] {
    char path[] = "/tmp/zelcam-fuzz-settings-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) abort();
    close(fd);
    zelcam_configure(path);
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  use_empty_configuration();
  fuzzpeer::Peer peer(
      [](uint32_t op, const std::vector<uint8_t> &frame, int) { return adapter(op, frame); });
  Input in(data, size);
  auto *camera = new X2Camera("", 0, nullptr, new FuzzStore(&in), new NoMutex);
  // "last_ip" went to the library as the adapter address: a bounded text.
  if (strnlen(g_adapter_address, sizeof g_adapter_address) == sizeof g_adapter_address) abort();
  // The link itself goes to the loopback adapter, whatever was stored.
  zelcam_configure_eth("127.0.0.1", 0);  // the port is the peer's already

  enumCameraIndex out = CI_NONE;
  int flags = 0;
  camera->CCEstablishLink(zDEV_ETH, CCD_IMAGER, CI_PLUGIN, out, 0, flags);
  Form form;
  int id = 0;
  if (in.take(&id, sizeof id)) camera->uiLoadCamId(id, &form);
  camera->releaseActiveCamera();
  camera->CCDisconnect(false);
  delete camera;
  // The process-wide tables of the plug-in would grow with every id seen.
  zelx2::cameraSettings().clear();
  zelx2::cameraIds().clear();
  return 0;
}
