// The emulated USB bus: a umockdev testbed with one sysfs entry, one device
// node and one usbdevfs ioctl handler per device appearance ("node").
//
// Threading. umockdev runs every ioctl handler on its single worker thread.
// All state of a device (its nodes, clients, URBs, counters) is guarded by
// the device's mutex, which the worker takes for each callback and the
// caller threads take to read counters or to take the device off the bus.
// Changes of the testbed itself (sysfs entries, uevents, handlers) are made
// only by caller threads and the bus thread, serialized by testbed_mu; the
// worker never touches the testbed, so a model's request to re-enumerate or
// leave the bus is carried out by the bus thread.
//
// Waking libusb. libusb waits for completions by polling the node for
// POLLOUT. The node is a FIFO shrunk to one page: kept full while nothing is
// reapable (no POLLOUT, libusb sleeps) and drained while something is.
//
// Client memory. complete() writes umockdev's copies back asynchronously, so
// a URB's status, length and (in copy mode) IN data are written only while
// handling the REAPURBNDELAY that hands the URB back. In direct mode the
// handler uses the client's own pointers (client and bus share the process);
// the client is blocked in its ioctl or waiting for the URB while we write.
//
// list_order_note: libusb 1.0.26 puts each device it discovers at the head
// of its list, and its first scan (libudev) meets the sysfs entries sorted by
// name. The entry names therefore count down as devices are attached (fixed
// width, so that the text order is the numeric one), and a context created
// after the devices lists them in attach order. Arrivals through hot-plug go
// to the head of libusb's list, whatever their names.
#include "usb_bus.h"

#include <fcntl.h>
#include <libusb.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zelsim {

struct Device;

namespace {

// One URB carries one whole transfer (no 16 KiB split), and URBs of a
// disconnected device can still be reaped, as with a current kernel.
constexpr uint32_t kCapabilities =
    USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
    USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// ThreadSanitizer cannot see the hand-over through umockdev's socket (its
// preload calls libc past the interceptors), so in direct mode every write of
// the worker into a client buffer looks like a race. Copy mode moves the data
// in the client's own thread.
#if defined(__SANITIZE_THREAD__)
constexpr bool kDirectByDefault = false;
#else
constexpr bool kDirectByDefault = true;
#endif

constexpr int kPipeSize = 4096;
// Sysfs names count down from here (list_order_note): "1-9998", "1-9997", ...
constexpr int kFirstPort = 9999;
constexpr int kLastPort = 1000;
constexpr guint kRetryMs = 1;  // how soon a busy (kPending) model is asked again
// How long a re-enumerating device stays off the bus.
constexpr auto kReenumerationGap = std::chrono::milliseconds(20);
constexpr uint16_t kMaxPacket = 512;
constexpr const char *kDriverName = "zelsim";
// deferred_claim: umockdev learns of a closed file descriptor a little
// after the close, while the kernel releases its claim at once. A claim that
// meets an interface held by another client waits this long for that
// client's close to show before it is answered with EBUSY, so that "close,
// open, claim" works as on real hardware.
constexpr gint64 kClaimGraceUs = 100 * 1000;
// How often the clients of a node are checked for a close while nobody
// calls (so that claims are released and counted as the kernel would).
constexpr guint kSweepMs = 10;
// dispatch's answer for an ioctl that is completed later.
constexpr int kDeferred = -1;

// The bulk endpoints of interface 0 and the index of their URB queue (0 is
// the control endpoint).
constexpr std::array<uint8_t, 3> kBulkEndpoints = {0x01, 0x81, 0x82};

int queue_index(uint8_t endpoint) {
  for (size_t i = 0; i < kBulkEndpoints.size(); ++i)
    if (kBulkEndpoints[i] == endpoint) return static_cast<int>(i) + 1;
  return -1;
}

bool tracing() {
  static const bool on = std::getenv("ZELSIM_USB_TRACE") != nullptr;
  return on;
}

void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void trace(const char *fmt, ...) {
  if (!tracing()) return;
  va_list ap;
  va_start(ap, fmt);
  std::fprintf(stderr, "[zelsim-usb %.3f] ",
               static_cast<double>(g_get_monotonic_time() % 100000000) / 1e6);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  va_end(ap);
}

void put16(std::vector<uint8_t> &v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x & 0xFF));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

std::vector<uint8_t> device_descriptor(const UsbIdentity &id) {
  std::vector<uint8_t> d = {18, 0x01};
  put16(d, 0x0200);                           // bcdUSB
  d.insert(d.end(), {0xFF, 0xFF, 0xFF, 64});  // vendor class, ep0 max packet
  put16(d, id.vendor_id);
  put16(d, id.product_id);
  put16(d, 0x0001);  // bcdDevice
  d.insert(d.end(), {id.manufacturer_index, 0, 0, 1});
  return d;
}

std::vector<uint8_t> configuration_descriptor() {
  constexpr uint16_t total = 9 + 9 + 7 * kBulkEndpoints.size();
  std::vector<uint8_t> d = {9, 0x02};
  put16(d, total);
  d.insert(d.end(), {1, 1, 0, 0x80, 50});  // 1 interface, value 1, bus powered
  d.insert(d.end(), {9, 0x04, 0, 0, static_cast<uint8_t>(kBulkEndpoints.size()), 0xFF, 0, 0, 0});
  for (uint8_t ep : kBulkEndpoints) {
    d.insert(d.end(), {7, 0x05, ep, 0x02});
    put16(d, kMaxPacket);
    d.push_back(0);
  }
  return d;
}

// String descriptor `index`, or nothing when the device has no such string.
std::optional<std::vector<uint8_t>> string_descriptor(uint8_t index, const UsbIdentity &id) {
  if (id.manufacturer_index == 0) return std::nullopt;
  if (index == 0) return std::vector<uint8_t>{4, 0x03, 0x09, 0x04};
  if (index != id.manufacturer_index) return std::nullopt;
  // ASCII to UTF-16LE; a descriptor holds at most 126 characters.
  size_t n = std::min<size_t>(id.manufacturer.size(), 126);
  std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * n), 0x03};
  for (size_t i = 0; i < n; ++i) put16(d, static_cast<uint8_t>(id.manufacturer[i]));
  return d;
}

struct Urb {
  UMockdevIoctlClient *client = nullptr;  // borrowed; its ClientState holds a ref
  uintptr_t address = 0;                  // the client's URB: libusb's key
  usbdevfs_urb *view = nullptr;           // client memory, or umockdev's copy
  UMockdevIoctlData *urb_data = nullptr;  // copy mode: owned
  UMockdevIoctlData *buf_data = nullptr;  // copy mode: owned
  uint8_t *buffer = nullptr;
  size_t length = 0;
  uint8_t type = 0;
  uint8_t endpoint = 0;
  bool pending = false;  // the model said kPending last time
  bool never = false;    // the model said kNever: waits for DISCARDURB
  int status = 0;
  size_t actual = 0;

  Urb() = default;
  Urb(const Urb &) = delete;
  Urb &operator=(const Urb &) = delete;
  ~Urb() {
    if (buf_data) g_object_unref(buf_data);
    if (urb_data) g_object_unref(urb_data);
  }
};

using UrbPtr = std::unique_ptr<Urb>;

// One open file descriptor on a node, as the kernel keeps it.
struct ClientState {
  UMockdevIoctlClient *client = nullptr;  // ref held
  bool claimed = false;
  std::deque<UrbPtr> reapable;
  // umockdev objects that a completed ioctl may still be writing back from;
  // freed at the client's next ioctl, when that write-back is over.
  std::vector<UMockdevIoctlData *> retired;
  std::vector<UrbPtr> retired_urbs;

  void free_retired() {
    for (auto *d : retired) g_object_unref(d);
    retired.clear();
    retired_urbs.clear();
  }
};

// One appearance of a device on the bus.
struct Node {
  Device *device = nullptr;
  int busnum = 0;
  int devnum = 0;
  std::string name;
  std::string syspath;
  std::string devnode;    // "/dev/bus/usb/BBB/DDD" as clients see it
  std::string fifo_path;  // the same under the testbed root
  UMockdevIoctlBase *handler = nullptr;
  int fifo = -1;
  bool fifo_full = false;
  bool gone = false;
  std::map<UMockdevIoctlClient *, ClientState> clients;
  std::array<std::deque<UrbPtr>, 1 + kBulkEndpoints.size()> queues;
  GSource *retry = nullptr;
  GSource *sweep = nullptr;
  size_t reapable = 0;
  // Claims that wait for the holder's close to be noticed (deferred_claim).
  struct DeferredClaim {
    UMockdevIoctlClient *client;
    unsigned int ifno;
    gint64 deadline;  // g_get_monotonic_time()
  };
  std::deque<DeferredClaim> deferred_claims;
};

}  // namespace

struct Device {
  int id = 0;
  std::shared_ptr<UsbDeviceModel> model;
  UsbDeviceOptions options;
  int port = 0;

  std::mutex mu;  // guards everything below and the state of its nodes
  UsbDeviceCounters counters;
  bool driver_bound = false;
  int claim_failures_left = 0;
  int claim_failure_errno = 0;
  Node *node = nullptr;  // the current appearance; null while off the bus
  bool detached = false;
};

struct UsbBus::Impl {
  enum class JobKind { kReenumerate, kRemove };
  struct Job {
    JobKind kind;
    int id;
  };

  std::mutex testbed_mu;  // serializes every change of the testbed
  UMockdevTestbed *testbed = nullptr;
  std::string root;
  std::string sys_dir;

  mutable std::mutex mu;  // guards the maps and numbering below
  std::map<int, std::unique_ptr<Device>> devices;
  std::vector<std::unique_ptr<Node>> nodes;  // all appearances, until exit
  int next_id = 1;
  int next_address = 0;  // running count of device addresses handed out

  std::atomic<bool> direct{kDirectByDefault};
  // umockdev's worker context, known from the first ioctl on (before that no
  // callback or source of ours exists).
  std::atomic<GMainContext *> worker{nullptr};

  std::mutex job_mu;
  std::condition_variable job_cv;
  std::deque<Job> jobs;
  bool job_running = false;
  bool stopping = false;
  // Set once the process is ending: libusb's hot-plug monitor may be closed
  // already, and umockdev aborts on a uevent nobody can receive.
  std::atomic<bool> quiet{false};
  std::thread bus_thread;
  libusb_context *listener = nullptr;  // see hold_listener(); under testbed_mu
  // With a listener held, libusb takes each uevent in on its own thread. A
  // context made while an arrival is still pending there would take the
  // device in twice, from its own scan and from the event, and list it out
  // of order; so a change of the bus ends only once the listener has seen
  // it (listing the devices makes libusb take pending events in at once).
  void await_listener(const Node &n, bool present) {
    if (!listener || quiet.load()) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    do {
      libusb_device **list = nullptr;
      const ssize_t count = libusb_get_device_list(listener, &list);
      bool found = false;
      for (ssize_t i = 0; i < count; ++i)
        found = found || (libusb_get_bus_number(list[i]) == n.busnum &&
                          libusb_get_device_address(list[i]) == n.devnum);
      if (count >= 0) libusb_free_device_list(list, 1);
      if (found == present) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < until);
  }
  void drop_listener() {
    std::lock_guard tb(testbed_mu);
    if (listener) libusb_exit(listener);
    listener = nullptr;
  }

  Impl();
  ~Impl();

  Device *find(int id) const {
    std::lock_guard lock(mu);
    auto it = devices.find(id);
    return it == devices.end() ? nullptr : it->second.get();
  }
  void post(Job job);
  void run_jobs();
  void run_in_worker(const std::function<void()> &fn);
  bool put_on_bus(Device &d);
  void take_off_bus(Device &d);
};

namespace {

UsbBus::Impl *g_impl = nullptr;  // for the C callbacks; set for the bus's life

void fill_fifo(Node &n) {
  static const std::array<char, kPipeSize> zeros{};
  while (write(n.fifo, zeros.data(), zeros.size()) > 0) {
  }
  n.fifo_full = true;
}

void drain_fifo(Node &n) {
  std::array<char, kPipeSize> sink;
  while (read(n.fifo, sink.data(), sink.size()) > 0) {
  }
  n.fifo_full = false;
}

// POLLOUT on the node exactly while some URB is waiting to be reaped.
void update_fifo(Node &n) {
  if (n.fifo < 0) return;
  if (n.reapable > 0 && n.fifo_full) drain_fifo(n);
  if (n.reapable == 0 && !n.fifo_full) fill_fifo(n);
}

void finish(Node &n, UrbPtr urb, int status, size_t actual) {
  urb->status = status;
  urb->actual = actual;
  urb->pending = false;
  urb->never = false;
  auto it = n.clients.find(urb->client);
  if (it == n.clients.end()) return;  // client gone: the URB just goes
  it->second.reapable.push_back(std::move(urb));
  ++n.reapable;
}

void mark_gone(Node &n) {
  n.gone = true;
  for (auto &c : n.deferred_claims) umockdev_ioctl_client_complete(c.client, -1, ENODEV);
  n.deferred_claims.clear();
  for (auto &q : n.queues) {
    while (!q.empty()) {
      UrbPtr urb = std::move(q.front());
      q.pop_front();
      finish(n, std::move(urb), -ENODEV, 0);
    }
  }
  update_fifo(n);
}

int outcome_status(UrbOutcome o) {
  switch (o) {
    case UrbOutcome::kStall:
      return -EPIPE;
    case UrbOutcome::kIoError:
      return -EPROTO;
    case UrbOutcome::kGone:
      return -ENODEV;
    default:
      return 0;
  }
}

// Standard requests on endpoint 0 are the bus's own business.
UrbResult standard_control(Device &d, std::span<const uint8_t, 8> setup, std::span<uint8_t> data) {
  const uint8_t request_type = setup[0];
  const uint8_t request = setup[1];
  const uint16_t value = static_cast<uint16_t>(setup[2] | (setup[3] << 8));
  if (!(request_type & 0x80)) return {UrbOutcome::kDone, 0};  // SET_* accepted
  std::optional<std::vector<uint8_t>> reply;
  if (request == 0x06) {  // GET_DESCRIPTOR
    const uint8_t type = static_cast<uint8_t>(value >> 8);
    const uint8_t index = static_cast<uint8_t>(value & 0xFF);
    const UsbIdentity id = d.model->identity();
    if (type == 0x01) reply = device_descriptor(id);
    if (type == 0x02 && index == 0) reply = configuration_descriptor();
    if (type == 0x03) reply = string_descriptor(index, id);
  } else if (request == 0x00) {  // GET_STATUS
    reply = std::vector<uint8_t>{0, 0};
  } else if (request == 0x08) {  // GET_CONFIGURATION
    reply = std::vector<uint8_t>{1};
  }
  if (!reply) return {UrbOutcome::kStall, 0};
  size_t n = std::min(reply->size(), data.size());
  std::memcpy(data.data(), reply->data(), n);
  return {UrbOutcome::kDone, n};
}

// Asks the model (or the bus) to carry out one URB.
UrbResult run_urb(Device &d, Urb &urb) {
  if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
    std::span<const uint8_t, 8> setup(urb.buffer, 8);
    const uint16_t w_length = static_cast<uint16_t>(urb.buffer[6] | (urb.buffer[7] << 8));
    std::span<uint8_t> data(urb.buffer + 8, std::min<size_t>(w_length, urb.length - 8));
    if ((setup[0] & 0x60) == 0) return standard_control(d, setup, data);
    if (setup[0] & 0x80) return {UrbOutcome::kStall, 0};  // no vendor IN requests
    return d.model->control_out(setup, data);
  }
  if (urb.endpoint & 0x80)
    return d.model->bulk_in(urb.endpoint, std::span<uint8_t>(urb.buffer, urb.length));
  return d.model->bulk_out(urb.endpoint, std::span<const uint8_t>(urb.buffer, urb.length));
}

gboolean on_retry(gpointer data);
void run_deferred_claims(Node &n);

void ensure_retry(Node &n) {
  if (n.retry) return;
  n.retry = g_timeout_source_new(kRetryMs);
  g_source_set_callback(n.retry, on_retry, &n, nullptr);
  g_source_attach(n.retry, g_main_context_get_thread_default());
}

void stop_retry(Node &n) {
  if (!n.retry) return;
  g_source_destroy(n.retry);
  g_source_unref(n.retry);
  n.retry = nullptr;
}

// Runs the URBs of one endpoint in order until one has to wait.
void run_queue(Node &n, std::deque<UrbPtr> &q) {
  Device &d = *n.device;
  while (!q.empty() && !n.gone) {
    Urb &urb = *q.front();
    if (urb.never) return;
    const UrbResult r = run_urb(d, urb);
    switch (r.outcome) {
      case UrbOutcome::kPending:
        urb.pending = true;
        ensure_retry(n);
        return;
      case UrbOutcome::kNever:
        urb.pending = false;
        urb.never = true;
        return;
      case UrbOutcome::kGone: {
        UrbPtr done = std::move(q.front());
        q.pop_front();
        finish(n, std::move(done), -ENODEV, 0);
        mark_gone(n);
        if (g_impl) g_impl->post({UsbBus::Impl::JobKind::kRemove, d.id});
        return;
      }
      default: {
        const size_t limit = urb.type == USBDEVFS_URB_TYPE_CONTROL ? urb.length - 8 : urb.length;
        const size_t actual = r.outcome == UrbOutcome::kDone ? std::min(r.length, limit) : 0;
        UrbPtr done = std::move(q.front());
        q.pop_front();
        finish(n, std::move(done), outcome_status(r.outcome), actual);
      }
    }
  }
}

bool any_pending(const Node &n) {
  for (const auto &q : n.queues)
    if (!q.empty() && q.front()->pending) return true;
  return false;
}

// What the kernel does when a file descriptor is closed: its URBs are
// killed and its claim released.
void drop_client(Node &n, std::map<UMockdevIoctlClient *, ClientState>::iterator it) {
  ClientState &cs = it->second;
  for (auto &q : n.queues) {
    for (auto u = q.begin(); u != q.end();) {
      if ((*u)->client == cs.client)
        u = q.erase(u);
      else
        ++u;
    }
  }
  n.reapable -= cs.reapable.size();
  cs.reapable.clear();
  if (cs.claimed) ++n.device->counters.releases;
  cs.free_retired();
  g_object_unref(cs.client);
  n.clients.erase(it);
  update_fifo(n);
  for (auto &q : n.queues) run_queue(n, q);  // a URB behind a dropped one may go now
}

void sweep_clients(Node &n, UMockdevIoctlClient *keep) {
  for (auto it = n.clients.begin(); it != n.clients.end();) {
    auto next = std::next(it);
    if (it->first != keep && !umockdev_ioctl_client_get_connected(it->first)) {
      trace("%s: client disconnected", n.devnode.c_str());
      drop_client(n, it);
    }
    it = next;
  }
}

gboolean on_retry(gpointer data) {
  Node &n = *static_cast<Node *>(data);
  std::lock_guard lock(n.device->mu);
  if (g_main_current_source() != n.retry) return G_SOURCE_REMOVE;  // stopped
  sweep_clients(n, nullptr);
  for (auto &q : n.queues)
    if (!q.empty() && q.front()->pending) run_queue(n, q);
  run_deferred_claims(n);
  update_fifo(n);
  if (any_pending(n) || !n.deferred_claims.empty()) return G_SOURCE_CONTINUE;
  g_source_unref(n.retry);  // the main loop keeps its own ref during dispatch
  n.retry = nullptr;
  return G_SOURCE_REMOVE;
}

gboolean on_sweep(gpointer data) {
  Node &n = *static_cast<Node *>(data);
  std::lock_guard lock(n.device->mu);
  if (g_main_current_source() != n.sweep) return G_SOURCE_REMOVE;  // stopped
  sweep_clients(n, nullptr);
  if (!n.clients.empty()) return G_SOURCE_CONTINUE;
  g_source_unref(n.sweep);
  n.sweep = nullptr;
  return G_SOURCE_REMOVE;
}

void ensure_sweep(Node &n) {
  if (n.sweep) return;
  n.sweep = g_timeout_source_new(kSweepMs);
  g_source_set_callback(n.sweep, on_sweep, &n, nullptr);
  g_source_attach(n.sweep, g_main_context_get_thread_default());
}

void stop_sources(Node &n) {
  stop_retry(n);
  if (!n.sweep) return;
  g_source_destroy(n.sweep);
  g_source_unref(n.sweep);
  n.sweep = nullptr;
}

// The memory an ioctl argument points to: the client's own in direct mode,
// umockdev's copy (written back at completion) otherwise.
void *arg_memory(ClientState &cs, UMockdevIoctlData *arg, size_t size, bool direct) {
  if (!arg || arg->data_len < static_cast<int>(sizeof(void *))) return nullptr;
  void *client_ptr;
  std::memcpy(&client_ptr, arg->data, sizeof client_ptr);
  if (!client_ptr) return nullptr;
  if (direct) return client_ptr;
  GError *err = nullptr;
  UMockdevIoctlData *local = umockdev_ioctl_data_resolve(arg, 0, size, &err);
  if (!local) {
    trace("resolve failed: %s", err ? err->message : "?");
    g_clear_error(&err);
    return nullptr;
  }
  cs.retired.push_back(local);
  return local->data;
}

constexpr int kHeldElsewhere = -2;

// Claims interface 0 for `cs`: 0, an errno, or kHeldElsewhere while another
// client holds it.
int claim(Node &n, ClientState &cs, unsigned int ifno) {
  Device &d = *n.device;
  if (ifno != 0) return ENOENT;
  if (d.claim_failures_left > 0) {
    --d.claim_failures_left;
    ++d.counters.claim_failures;
    return d.claim_failure_errno;
  }
  if (d.driver_bound) {
    ++d.counters.claim_failures;
    return EBUSY;
  }
  for (auto &[c, other] : n.clients)
    if (&other != &cs && other.claimed) return kHeldElsewhere;
  if (!cs.claimed) {
    cs.claimed = true;
    ++d.counters.claims;
  }
  return 0;
}

bool claimed_by_other(const Node &n, const ClientState &cs) {
  for (auto &[c, other] : n.clients)
    if (&other != &cs && other.claimed) return true;
  return false;
}

int submit(Node &n, ClientState &cs, UMockdevIoctlData *arg, bool direct) {
  Device &d = *n.device;
  if (!arg || arg->data_len < static_cast<int>(sizeof(void *))) return EFAULT;
  auto urb = std::make_unique<Urb>();
  urb->client = cs.client;
  void *client_urb;
  std::memcpy(&client_urb, arg->data, sizeof client_urb);  // before resolve rewrites it
  if (!client_urb) return EFAULT;
  urb->address = reinterpret_cast<uintptr_t>(client_urb);
  void *client_buffer = nullptr;
  if (direct) {
    urb->view = static_cast<usbdevfs_urb *>(client_urb);
  } else {
    GError *err = nullptr;
    urb->urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &err);
    if (!urb->urb_data) {
      g_clear_error(&err);
      return EFAULT;
    }
    urb->view = reinterpret_cast<usbdevfs_urb *>(urb->urb_data->data);
  }
  client_buffer = urb->view->buffer;
  urb->type = urb->view->type;
  urb->endpoint = urb->view->endpoint;
  if (urb->view->buffer_length < 0 || (urb->view->buffer_length > 0 && !client_buffer))
    return EINVAL;
  urb->length = static_cast<size_t>(urb->view->buffer_length);

  int index;
  if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
    if ((urb->endpoint & 0x7F) != 0 || urb->length < 8) return EINVAL;
    index = 0;
  } else if (urb->type == USBDEVFS_URB_TYPE_BULK) {
    index = queue_index(urb->endpoint);
    if (index < 0) return ENOENT;
  } else {
    return EINVAL;
  }
  if (n.gone) return ENODEV;

  if (direct) {
    urb->buffer = static_cast<uint8_t *>(client_buffer);
  } else if (urb->length > 0) {
    GError *err = nullptr;
    urb->buf_data = umockdev_ioctl_data_resolve(urb->urb_data, offsetof(usbdevfs_urb, buffer),
                                                urb->length, &err);
    if (!urb->buf_data) {
      g_clear_error(&err);
      return EFAULT;
    }
    urb->buffer = urb->buf_data->data;
  }

  if (index == 0) {
    const uint16_t w_length = static_cast<uint16_t>(urb->buffer[6] | (urb->buffer[7] << 8));
    if (w_length > urb->length - 8) return EINVAL;
    ++d.counters.control_urbs;
  } else {
    // The kernel claims an unclaimed interface on first use.
    if (claimed_by_other(n, cs)) return EBUSY;
    cs.claimed = true;
    if (urb->endpoint & 0x80)
      ++d.counters.bulk_in_urbs;
    else
      ++d.counters.bulk_out_urbs;
  }
  auto &q = n.queues[static_cast<size_t>(index)];
  q.push_back(std::move(urb));
  if (q.size() == 1) run_queue(n, q);
  return 0;
}

int reap(Node &n, ClientState &cs, UMockdevIoctlData *arg, bool direct) {
  if (cs.reapable.empty()) return n.gone ? ENODEV : EAGAIN;
  if (!arg || arg->data_len < static_cast<int>(sizeof(void *))) return EFAULT;
  UrbPtr urb = std::move(cs.reapable.front());
  cs.reapable.pop_front();
  --n.reapable;
  urb->view->status = urb->status;
  urb->view->actual_length = static_cast<int>(urb->actual);
  if (direct) {
    void **slot = static_cast<void **>(arg_memory(cs, arg, sizeof(void *), true));
    if (slot) *slot = reinterpret_cast<void *>(urb->address);
  } else {
    GError *err = nullptr;
    UMockdevIoctlData *slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), &err);
    if (!slot) {
      g_clear_error(&err);
    } else {
      umockdev_ioctl_data_set_ptr(slot, 0, urb->urb_data);
      cs.retired.push_back(slot);
    }
  }
  cs.retired_urbs.push_back(std::move(urb));  // copies referenced by the write-back
  update_fifo(n);
  return 0;
}

int discard(Node &n, ClientState &cs, UMockdevIoctlData *arg) {
  if (!arg || arg->data_len < static_cast<int>(sizeof(void *))) return EINVAL;
  uintptr_t address;
  std::memcpy(&address, arg->data, sizeof address);
  for (auto &q : n.queues) {
    for (auto it = q.begin(); it != q.end(); ++it) {
      if ((*it)->client != cs.client || (*it)->address != address) continue;
      const bool was_head = it == q.begin();
      UrbPtr urb = std::move(*it);
      q.erase(it);
      ++n.device->counters.discarded_urbs;
      finish(n, std::move(urb), -ENOENT, 0);
      if (was_head) run_queue(n, q);
      update_fifo(n);
      return 0;
    }
  }
  return EINVAL;  // already completed: libusb takes that as a normal race
}

int claim_or_defer(Node &n, ClientState &cs, unsigned int ifno) {
  const int r = claim(n, cs, ifno);
  if (r != kHeldElsewhere) return r;
  n.deferred_claims.push_back({cs.client, ifno, g_get_monotonic_time() + kClaimGraceUs});
  ensure_retry(n);
  return kDeferred;
}

// Answers the deferred claims whose holder has gone or whose grace is over.
void run_deferred_claims(Node &n) {
  for (auto it = n.deferred_claims.begin(); it != n.deferred_claims.end();) {
    auto cs = n.clients.find(it->client);
    if (cs == n.clients.end()) {  // the claimer itself went away
      it = n.deferred_claims.erase(it);
      continue;
    }
    int r = n.gone ? ENODEV : claim(n, cs->second, it->ifno);
    if (r == kHeldElsewhere && g_get_monotonic_time() < it->deadline) {
      ++it;
      continue;
    }
    if (r == kHeldElsewhere) {
      ++n.device->counters.claim_failures;
      r = EBUSY;
    }
    trace("%s: deferred claim -> %d", n.devnode.c_str(), r);
    umockdev_ioctl_client_complete(it->client, r ? -1 : 0, r);
    it = n.deferred_claims.erase(it);
  }
}

int usb_ioctl(Node &n, ClientState &cs, UMockdevIoctlData *arg, bool direct) {
  Device &d = *n.device;
  auto *io = static_cast<usbdevfs_ioctl *>(arg_memory(cs, arg, sizeof(usbdevfs_ioctl), direct));
  if (!io) return EFAULT;
  if (io->ifno != 0) return EINVAL;
  switch (static_cast<unsigned long>(io->ioctl_code)) {
    case USBDEVFS_DISCONNECT:
      if (!d.driver_bound) return ENODATA;
      d.driver_bound = false;
      ++d.counters.driver_detaches;
      return 0;
    case USBDEVFS_CONNECT:
      for (auto &[c, s] : n.clients)
        if (s.claimed) return EBUSY;
      if (d.options.kernel_driver_bound) d.driver_bound = true;
      return 0;
    default:
      return ENOTTY;
  }
}

int dispatch(Node &n, ClientState &cs, unsigned long request, UMockdevIoctlData *arg) {
  Device &d = *n.device;
  const bool direct = g_impl ? g_impl->direct.load(std::memory_order_relaxed) : true;
  if (request == USBDEVFS_REAPURBNDELAY) return reap(n, cs, arg, direct);
  if (n.gone) return ENODEV;
  switch (request) {
    case USBDEVFS_SUBMITURB:
      return submit(n, cs, arg, direct);
    case USBDEVFS_DISCARDURB:
      return discard(n, cs, arg);
    case USBDEVFS_GET_CAPABILITIES: {
      auto *caps = static_cast<uint32_t *>(arg_memory(cs, arg, sizeof(uint32_t), direct));
      if (!caps) return EFAULT;
      *caps = kCapabilities;
      return 0;
    }
    case USBDEVFS_GETDRIVER: {
      auto *gd = static_cast<usbdevfs_getdriver *>(
          arg_memory(cs, arg, sizeof(usbdevfs_getdriver), direct));
      if (!gd) return EFAULT;
      if (gd->interface != 0 || !d.driver_bound) return ENODATA;
      std::snprintf(gd->driver, sizeof gd->driver, "%s", kDriverName);
      return 0;
    }
    case USBDEVFS_IOCTL:
      return usb_ioctl(n, cs, arg, direct);
    case USBDEVFS_DISCONNECT_CLAIM: {
      auto *dc = static_cast<usbdevfs_disconnect_claim *>(
          arg_memory(cs, arg, sizeof(usbdevfs_disconnect_claim), direct));
      if (!dc) return EFAULT;
      if (dc->interface != 0) return ENOENT;
      if (d.driver_bound) {
        dc->driver[sizeof dc->driver - 1] = '\0';
        const bool same = std::strcmp(dc->driver, kDriverName) == 0;
        bool detach = true;
        if (dc->flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) detach = same;
        if (dc->flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) detach = !same;
        if (detach) {
          d.driver_bound = false;
          ++d.counters.driver_detaches;
        }
      }
      return claim_or_defer(n, cs, dc->interface);
    }
    case USBDEVFS_CLAIMINTERFACE: {
      auto *ifno = static_cast<unsigned int *>(arg_memory(cs, arg, sizeof(unsigned int), direct));
      if (!ifno) return EFAULT;
      return claim_or_defer(n, cs, *ifno);
    }
    case USBDEVFS_RELEASEINTERFACE: {
      auto *ifno = static_cast<unsigned int *>(arg_memory(cs, arg, sizeof(unsigned int), direct));
      if (!ifno) return EFAULT;
      if (*ifno != 0 || !cs.claimed) return EINVAL;
      cs.claimed = false;
      ++d.counters.releases;
      return 0;
    }
    case USBDEVFS_SETCONFIGURATION: {
      auto *value = static_cast<int *>(arg_memory(cs, arg, sizeof(int), direct));
      if (!value) return EFAULT;
      if (*value != 1 && *value != 0 && *value != -1) return EINVAL;
      for (auto &[c, s] : n.clients)
        if (s.claimed) return EBUSY;
      return 0;
    }
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP: {
      auto *ep = static_cast<unsigned int *>(arg_memory(cs, arg, sizeof(unsigned int), direct));
      if (!ep) return EFAULT;
      return queue_index(static_cast<uint8_t>(*ep)) > 0 ? 0 : ENOENT;
    }
    case USBDEVFS_RESET:
      return 0;
    default:
      trace("%s: unhandled ioctl 0x%lx", n.devnode.c_str(), request);
      return ENOTTY;
  }
}

gboolean on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data) {
  Node &n = *static_cast<Node *>(data);
  if (g_impl && !g_impl->worker.load()) {
    g_impl->worker.store(g_main_context_ref(g_main_context_get_thread_default()));
  }
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
  int err;
  {
    std::lock_guard lock(n.device->mu);
    auto it = n.clients.find(client);
    if (it == n.clients.end()) {
      it = n.clients.emplace(client, ClientState{}).first;
      it->second.client = static_cast<UMockdevIoctlClient *>(g_object_ref(client));
      ++n.device->counters.opens;
      ensure_sweep(n);
    }
    ClientState &cs = it->second;
    cs.free_retired();
    sweep_clients(n, client);
    err = dispatch(n, cs, request, arg);
    update_fifo(n);
  }
  if (request != USBDEVFS_REAPURBNDELAY || err != EAGAIN)
    trace("%s: ioctl 0x%lx -> %d", n.devnode.c_str(), request, err);
  if (err != kDeferred) umockdev_ioctl_client_complete(client, err ? -1 : 0, err);
  return TRUE;
}

void on_vanished(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data) {
  Node &n = *static_cast<Node *>(data);
  std::lock_guard lock(n.device->mu);
  auto it = n.clients.find(client);
  trace("%s: client vanished (%s)", n.devnode.c_str(), it != n.clients.end() ? "known" : "unknown");
  if (it != n.clients.end()) drop_client(n, it);
}

bool write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

}  // namespace

UsbBus::Impl::Impl() {
  g_impl = this;
  // umockdev_in_mock_environment() answers false before a testbed exists.
  const char *preload = std::getenv("LD_PRELOAD");
  if (!preload || !std::strstr(preload, "libumockdev-preload")) {
    std::fprintf(stderr,
                 "[zelsim-usb] error: not running under umockdev's preload "
                 "(start the program through umockdev-wrapper)\n");
    return;
  }
  // Every emulated ioctl wakes umockdev's worker and the client from poll;
  // the default 50 us timer slack would add itself to each. The worker is
  // created with the testbed and inherits the setting.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  testbed = umockdev_testbed_new();
  gchar *r = umockdev_testbed_get_root_dir(testbed);
  root = r;
  g_free(r);
  gchar *s = umockdev_testbed_get_sys_dir(testbed);
  sys_dir = s;
  g_free(s);
  bus_thread = std::thread([this] { run_jobs(); });
}

UsbBus::Impl::~Impl() {
  quiet = true;
  {
    std::lock_guard lock(job_mu);
    stopping = true;
  }
  job_cv.notify_all();
  if (bus_thread.joinable()) bus_thread.join();
  drop_listener();  // libusb goes before the devices do
  std::vector<Device *> all;
  {
    std::lock_guard lock(mu);
    for (auto &[id, d] : devices) all.push_back(d.get());
  }
  for (auto it = all.rbegin(); it != all.rend(); ++it) take_off_bus(**it);

  // Our sources, signal handlers and client state go inside the worker's
  // context, so that no callback of ours runs meanwhile or afterwards.
  run_in_worker([this] {
    for (auto &n : nodes) {
      std::lock_guard lock(n->device->mu);
      stop_sources(*n);
      if (n->handler) g_signal_handlers_disconnect_by_data(n->handler, n.get());
      for (auto &c : n->deferred_claims) umockdev_ioctl_client_complete(c.client, -1, ENODEV);
      n->deferred_claims.clear();
      for (auto &q : n->queues) q.clear();
      for (auto &[client, cs] : n->clients) {
        cs.free_retired();
        cs.reapable.clear();
        g_object_unref(cs.client);
      }
      n->clients.clear();
    }
  });
  std::lock_guard tb(testbed_mu);
  for (auto &n : nodes) {
    if (n->handler) {
      umockdev_testbed_detach_ioctl(testbed, n->devnode.c_str(), nullptr);
      g_object_unref(n->handler);
      n->handler = nullptr;
    }
    if (n->fifo >= 0) close(n->fifo);
    n->fifo = -1;
  }
  if (testbed) g_object_unref(testbed);
  if (GMainContext *w = worker.exchange(nullptr)) g_main_context_unref(w);
  g_impl = nullptr;
}

void UsbBus::Impl::run_in_worker(const std::function<void()> &fn) {
  GMainContext *w = worker.load();
  if (!w) {  // no ioctl ever arrived: nothing of ours runs in the worker
    fn();
    return;
  }
  struct Task {
    const std::function<void()> *fn;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } task;
  task.fn = &fn;
  g_main_context_invoke(
      w,
      [](gpointer data) -> gboolean {
        auto *t = static_cast<Task *>(data);
        (*t->fn)();
        std::lock_guard lock(t->mu);
        t->done = true;
        t->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &task);
  std::unique_lock lock(task.mu);
  task.cv.wait(lock, [&] { return task.done; });
}

void UsbBus::Impl::post(Job job) {
  {
    std::lock_guard lock(job_mu);
    jobs.push_back(job);
  }
  job_cv.notify_all();
}

void UsbBus::Impl::run_jobs() {
  std::unique_lock lock(job_mu);
  for (;;) {
    job_cv.wait(lock, [this] { return stopping || !jobs.empty(); });
    if (stopping) return;
    Job job = jobs.front();
    jobs.pop_front();
    job_running = true;
    lock.unlock();
    if (Device *d = find(job.id)) {
      take_off_bus(*d);
      if (job.kind == JobKind::kReenumerate) {
        std::this_thread::sleep_for(kReenumerationGap);
        bool back;
        {
          std::lock_guard dl(d->mu);
          back = !d->detached;
        }
        if (back && put_on_bus(*d)) {
          std::lock_guard dl(d->mu);
          ++d->counters.reenumerations;
        }
      }
    }
    lock.lock();
    job_running = false;
    job_cv.notify_all();
  }
}

bool UsbBus::Impl::put_on_bus(Device &d) {
  auto node = std::make_unique<Node>();
  Node &n = *node;
  n.device = &d;
  {
    std::lock_guard lock(mu);
    // Addresses 2..127 on each bus (1 is the root hub's), then the next bus.
    const int a = next_address++;
    n.busnum = 1 + a / 126;
    n.devnum = 2 + a % 126;
    nodes.push_back(std::move(node));
  }
  n.name = format("%d-%d", n.busnum, d.port);
  n.devnode = format("/dev/bus/usb/%03d/%03d", n.busnum, n.devnum);
  n.fifo_path = root + n.devnode;
  n.syspath = sys_dir + "/devices/" + n.name;
  const UsbIdentity id = d.model->identity();

  std::lock_guard tb(testbed_mu);
  const std::string dir = root + format("/dev/bus/usb/%03d", n.busnum);
  if (g_mkdir_with_parents(dir.c_str(), 0755) != 0 || mkfifo(n.fifo_path.c_str(), 0666) != 0) {
    std::fprintf(stderr, "[zelsim-usb] error: cannot create %s: %s\n", n.fifo_path.c_str(),
                 std::strerror(errno));
    return false;
  }
  n.fifo = open(n.fifo_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (n.fifo < 0 || fcntl(n.fifo, F_SETPIPE_SZ, kPipeSize) < 0) {
    std::fprintf(stderr, "[zelsim-usb] error: cannot set up %s: %s\n", n.fifo_path.c_str(),
                 std::strerror(errno));
    return false;
  }
  fill_fifo(n);

  n.handler = umockdev_ioctl_base_new();
  g_signal_connect(n.handler, "handle-ioctl", G_CALLBACK(on_ioctl), &n);
  g_signal_connect(n.handler, "client-vanished", G_CALLBACK(on_vanished), &n);
  GError *err = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed, n.devnode.c_str(), n.handler, &err)) {
    std::fprintf(stderr, "[zelsim-usb] error: attach_ioctl %s: %s\n", n.devnode.c_str(),
                 err ? err->message : "?");
    g_clear_error(&err);
    return false;
  }

  // The descriptors must be in place before the "add" uevent that
  // add_device sends: a hot-plug client reads them at once.
  std::vector<uint8_t> descriptors = device_descriptor(id);
  const std::vector<uint8_t> config = configuration_descriptor();
  descriptors.insert(descriptors.end(), config.begin(), config.end());
  g_mkdir_with_parents(n.syspath.c_str(), 0755);
  write_file(n.syspath + "/descriptors", descriptors);

  {
    std::lock_guard lock(d.mu);
    if (d.detached) return false;  // detached while re-enumerating
    d.node = &n;
  }
  const std::string vid = format("%04x", id.vendor_id);
  const std::string pid = format("%04x", id.product_id);
  const std::string bus = format("%d", n.busnum);
  const std::string dev = format("%d", n.devnum);
  const std::string major_minor = format("189:%d", (n.busnum - 1) * 128 + n.devnum - 1);
  const std::string product = format("%x/%x/1", id.vendor_id, id.product_id);
  std::vector<std::string> attributes = {"idVendor",
                                         vid,
                                         "idProduct",
                                         pid,
                                         "busnum",
                                         bus,
                                         "devnum",
                                         dev,
                                         "speed",
                                         "480",
                                         "bConfigurationValue",
                                         "1",
                                         "bNumConfigurations",
                                         "1",
                                         "maxchild",
                                         "0",
                                         "dev",
                                         major_minor};
  if (id.manufacturer_index) {
    attributes.push_back("manufacturer");
    attributes.push_back(id.manufacturer);
  }
  const std::vector<std::string> properties = {"DEVTYPE",      "usb_device",
                                               "DEVNAME",      n.devnode,
                                               "BUSNUM",       format("%03d", n.busnum),
                                               "DEVNUM",       format("%03d", n.devnum),
                                               "PRODUCT",      product,
                                               "ID_VENDOR_ID", vid,
                                               "ID_MODEL_ID",  pid};
  auto c_array = [](const std::vector<std::string> &v) {
    std::vector<gchar *> out;
    for (const auto &x : v) out.push_back(const_cast<gchar *>(x.c_str()));
    out.push_back(nullptr);
    return out;
  };
  std::vector<gchar *> attr_array = c_array(attributes);
  std::vector<gchar *> prop_array = c_array(properties);
  gchar *path = umockdev_testbed_add_devicev(testbed, "usb", n.name.c_str(), nullptr,
                                             attr_array.data(), prop_array.data());
  if (path) {
    n.syspath = path;
    g_free(path);
  }
  await_listener(n, true);
  trace("attached device %d as %s (%s, %04x:%04x, iManufacturer %u)", d.id, n.devnode.c_str(),
        n.syspath.c_str(), id.vendor_id, id.product_id, id.manufacturer_index);
  return true;
}

void UsbBus::Impl::take_off_bus(Device &d) {
  Node *n;
  {
    std::lock_guard lock(d.mu);
    n = d.node;
    if (!n) return;
    d.node = nullptr;
    if (!n->gone) mark_gone(*n);
  }
  std::lock_guard tb(testbed_mu);
  // libusb's hot-plug sees the removal only through the uevent.
  if (!quiet.load()) umockdev_testbed_uevent(testbed, n->syspath.c_str(), "remove");
  umockdev_testbed_remove_device(testbed, n->syspath.c_str());
  await_listener(*n, false);
  trace("device %d left the bus (%s)", d.id, n->devnode.c_str());
}

UsbBus &UsbBus::instance() {
  static UsbBus bus;
  return bus;
}

UsbBus::UsbBus() : impl_(std::make_unique<Impl>()) {}
UsbBus::~UsbBus() = default;

int UsbBus::attach(std::shared_ptr<UsbDeviceModel> model, UsbDeviceOptions options) {
  if (!impl_->testbed || !model) return -1;
  auto dev = std::make_unique<Device>();
  Device &d = *dev;
  d.model = std::move(model);
  d.options = options;
  d.driver_bound = options.kernel_driver_bound;
  {
    std::lock_guard lock(impl_->mu);
    if (kFirstPort - impl_->next_id < kLastPort) return -1;  // 8999 attachments per process
    d.id = impl_->next_id++;
    d.port = kFirstPort - d.id;
    impl_->devices.emplace(d.id, std::move(dev));
  }
  Impl *impl = impl_.get();
  const int id = d.id;
  d.model->request_reenumeration = [impl, id] { impl->post({Impl::JobKind::kReenumerate, id}); };
  d.model->request_removal = [impl, id] { impl->post({Impl::JobKind::kRemove, id}); };
  if (!impl_->put_on_bus(d)) {
    std::lock_guard lock(d.mu);
    d.detached = true;
    return -1;
  }
  return id;
}

void UsbBus::detach(int id) {
  Device *d = impl_->find(id);
  if (!d) return;
  {
    std::lock_guard lock(d->mu);
    if (d->detached) return;
    d->detached = true;  // a re-enumeration in flight does not bring it back
  }
  // The model's hooks stay: a late request for a detached device is ignored.
  impl_->take_off_bus(*d);
}

void UsbBus::hold_listener() {
  std::lock_guard tb(impl_->testbed_mu);
  if (!impl_->testbed || impl_->listener || impl_->quiet.load()) return;
  if (libusb_init(&impl_->listener) != 0) impl_->listener = nullptr;
}

void UsbBus::quiesce() {
  impl_->quiet = true;
  {
    std::lock_guard lock(impl_->job_mu);
    impl_->stopping = true;
  }
  impl_->job_cv.notify_all();
  if (impl_->bus_thread.joinable()) impl_->bus_thread.join();
  impl_->drop_listener();
}

void UsbBus::detach_all() {
  std::vector<int> ids;
  {
    std::lock_guard lock(impl_->mu);
    for (auto &[id, d] : impl_->devices) ids.push_back(id);
  }
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) detach(*it);
}

bool UsbBus::present(int id) const {
  Device *d = impl_->find(id);
  if (!d) return false;
  std::lock_guard lock(d->mu);
  return d->node != nullptr;
}

bool UsbBus::settle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->job_mu);
  return impl_->job_cv.wait_for(lock, timeout,
                                [this] { return impl_->jobs.empty() && !impl_->job_running; });
}

UsbDeviceCounters UsbBus::counters(int id) const {
  Device *d = impl_->find(id);
  if (!d) return {};
  std::lock_guard lock(d->mu);
  return d->counters;
}

bool UsbBus::interface_claimed(int id) const {
  Device *d = impl_->find(id);
  if (!d) return false;
  std::lock_guard lock(d->mu);
  if (!d->node) return false;
  for (auto &[c, s] : d->node->clients)
    if (s.claimed && umockdev_ioctl_client_get_connected(c)) return true;
  return false;
}

int UsbBus::open_handles(int id) const {
  Device *d = impl_->find(id);
  if (!d) return 0;
  std::lock_guard lock(d->mu);
  if (!d->node) return 0;
  int count = 0;
  for (auto &[c, s] : d->node->clients)
    if (umockdev_ioctl_client_get_connected(c)) ++count;
  return count;
}

uint8_t UsbBus::busnum(int id) const {
  Device *d = impl_->find(id);
  if (!d) return 0;
  std::lock_guard lock(d->mu);
  return d->node ? static_cast<uint8_t>(d->node->busnum) : 0;
}

uint8_t UsbBus::devnum(int id) const {
  Device *d = impl_->find(id);
  if (!d) return 0;
  std::lock_guard lock(d->mu);
  return d->node ? static_cast<uint8_t>(d->node->devnum) : 0;
}

std::string UsbBus::devnode(int id) const {
  Device *d = impl_->find(id);
  if (!d) return {};
  std::lock_guard lock(d->mu);
  return d->node ? d->node->devnode : std::string();
}

std::string UsbBus::syspath(int id) const {
  Device *d = impl_->find(id);
  if (!d) return {};
  std::lock_guard lock(d->mu);
  return d->node ? d->node->syspath : std::string();
}

void UsbBus::fail_next_claims(int id, int count, int error) {
  Device *d = impl_->find(id);
  if (!d) return;
  std::lock_guard lock(d->mu);
  d->claim_failures_left = count;
  d->claim_failure_errno = error;
}

void UsbBus::set_direct_mode(bool direct) {
  impl_->direct = direct;
}
bool UsbBus::direct_mode() const {
  return impl_->direct;
}
std::string UsbBus::root_dir() const {
  return impl_->root;
}

}  // namespace zelsim
