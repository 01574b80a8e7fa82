// zelcam list and zelcam info: what cameras there are, and all one camera
// tells about itself.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <thread>
#include <utility>

#include "commands.h"
#include "report.h"

namespace zelcmd {

namespace {

// What list shows of one camera: what the listing found, and for a free
// camera what it tells while it is open.
struct Listed {
  ListedCamera found;
  CameraRef ref;
  bool opened = false;
  Failure failure;
  std::string model, serial, sensor, firmware;
  int width = 0, height = 0;
  double pixel_w = 0, pixel_h = 0;
  std::vector<std::string> caps;
};

void describe(const Context &ctx, Listed *l) {
  std::unique_ptr<Camera> cam = open_ref(ctx, l->ref, &l->failure);
  if (!cam) return;
  l->opened = true;
  l->model = cam->model();
  l->serial = cam->text(ZELCAM_STRING_TEXT2).value_or("");
  l->sensor = cam->text(ZELCAM_STRING_TEXT3).value_or("");
  l->firmware = cam->firmware();
  l->width = cam->integer(ZELCAM_INT_CHIP_WIDTH).value_or(0);
  l->height = cam->integer(ZELCAM_INT_CHIP_HEIGHT).value_or(0);
  l->pixel_w = cam->integer(ZELCAM_INT_PIXEL_WIDTH).value_or(0) / 1000.0;
  l->pixel_h = cam->integer(ZELCAM_INT_PIXEL_HEIGHT).value_or(0) / 1000.0;
  l->caps = capabilities(*cam);
}

// Opens the free cameras side by side for what the listing does not give
// (serial, sensor, pixel size, capabilities, firmware): each opening spends
// most of its time timing the shutter, which the library lets cameras do in
// parallel. The adapter's cameras share one connection's worth of patience:
// one after another on a thread of their own.
void describe_free(const Context &ctx, std::vector<Listed> *listed) {
  std::vector<std::thread> threads;
  std::vector<Listed *> eth;
  for (Listed &l : *listed) {
    if (l.found.state != ZELCAM_CAMERA_FREE || l.ref.id < 0) continue;
    if (l.ref.transport == Transport::eth)
      eth.push_back(&l);
    else
      threads.emplace_back([&ctx, p = &l] { describe(ctx, p); });
  }
  if (!eth.empty())
    threads.emplace_back([&ctx, &eth] {
      for (Listed *p : eth) describe(ctx, p);
    });
  for (std::thread &t : threads) t.join();
}

// The row's state where the camera could not be described: JSON's word and
// the table's.
struct Unopened {
  const char *key;
  const char *shown;
};

Unopened unopened(const Listed &l) {
  if (l.failure.status == kInUse || l.found.state == ZELCAM_CAMERA_IN_USE)
    return {"in_use", "(in use by another program)"};
  if (l.found.state == ZELCAM_CAMERA_NO_ACCESS) return {"no_access", "(no access)"};
  if (l.found.state == ZELCAM_CAMERA_NEEDS_FIRMWARE)
    return {"needs_firmware", "(needs firmware upload)"};
  return {"failed", "(could not be opened)"};
}

// Why a listed camera that is not free cannot be used, for standard error.
std::string listing_failure(const Context &ctx, const Listed &l) {
  std::string where;
  if (l.ref.id >= 0)
    where = l.ref.transport == Transport::usb
                ? "USB camera " + std::to_string(l.ref.id)
                : "camera " + std::to_string(l.ref.id) + " behind " + ctx.adapter->text();
  else
    where = "the USB camera at bus " + std::to_string(l.found.bus) + " address " +
            std::to_string(l.found.address);
  switch (l.found.state) {
    case ZELCAM_CAMERA_NO_ACCESS:
      return where + ": no access (may this user open it? see the udev rule)";
    case ZELCAM_CAMERA_NEEDS_FIRMWARE:
      return where + ": still waits for its firmware after the upload";
    default:
      return where + ": could not be asked what it is (" +
             zelcam::client::state_text(l.found.state) + ")";
  }
}

// A held camera tells nothing itself: its model is what the product id
// names (the library's model code), its description only when it was asked.
std::string listed_model(const ListedCamera &f) {
  if (!f.model.empty()) return f.model;
  if (f.camera_type > 0)
    return "type " + std::to_string(f.camera_type) + " (product " + std::to_string(f.product_id) +
           ")";
  return "-";
}

const char *transport_key(const CameraRef &r) {
  return r.transport == Transport::usb ? "usb" : "eth";
}

}  // namespace

int cmd_list(const Context &ctx, const Args &a) {
  std::vector<std::string> notes;
  std::vector<Listed> listed;
  for (ListedCamera &c : list_cameras(ctx, &notes)) {
    Listed l;
    l.ref = {c.transport, c.id.value_or(-1)};
    l.found = std::move(c);
    listed.push_back(std::move(l));
  }
  describe_free(ctx, &listed);
  // Camera-id order, USB first; the cameras without an id last of their
  // transport, in the listing's order (by bus position).
  auto order = [](const CameraRef &r) {
    return std::pair(r.transport == Transport::usb ? 0 : 1,
                     r.id < 0 ? std::numeric_limits<long>::max() : long{r.id});
  };
  std::stable_sort(listed.begin(), listed.end(),
                   [&](const Listed &x, const Listed &y) { return order(x.ref) < order(y.ref); });
  Json j;
  j.begin_array();
  std::vector<std::vector<std::string>> rows = {
      {"ID", "WHERE", "MODEL", "SERIAL", "SENSOR", "CHIP", "PIXEL", "CAPABILITIES"}};
  int status = kOk;
  bool any_opened = false, any_in_use = false;
  for (const Listed &l : listed) {
    const std::string where =
        l.ref.transport == Transport::usb ? "usb" : "eth " + ctx.adapter->text();
    if (!l.opened) {
      // What the listing knows: the model from the product id, the chip
      // where the camera was asked; the state says why there is no more.
      const Unopened u = unopened(l);
      if (std::string(u.key) == "in_use") {
        any_in_use = true;  // another program's: no failure of ours
      } else {
        const bool tried = l.found.state == ZELCAM_CAMERA_FREE;
        error(tried ? l.failure.text : listing_failure(ctx, l));
        status = tried ? l.failure.status : kCameraFailed;
      }
      const ListedCamera &f = l.found;
      const bool chip = f.chip_width > 0 && f.chip_height > 0;
      rows.push_back(
          {l.ref.id < 0 ? "-" : std::to_string(l.ref.id), where, listed_model(f), "-", "-",
           chip ? std::to_string(f.chip_width) + "x" + std::to_string(f.chip_height) : "-", "-",
           u.shown});
      j.begin_object().key("transport").str(transport_key(l.ref)).key("id");
      if (l.ref.id < 0)
        j.null();
      else
        j.integer(l.ref.id);
      j.key("state").str(u.key);
      if (!f.model.empty()) j.key("model").str(f.model);
      if (f.camera_type > 0)
        j.key("camera_type")
            .integer(f.camera_type)
            .key("camera_class")
            .integer(f.camera_class)
            .key("product_id")
            .integer(f.product_id);
      if (chip) j.key("chip_width").integer(f.chip_width).key("chip_height").integer(f.chip_height);
      if (l.ref.transport == Transport::eth) j.key("adapter").str(ctx.adapter->text());
      j.end_object();
      continue;
    }
    any_opened = true;
    rows.push_back({std::to_string(l.ref.id), where, l.model, l.serial, l.sensor,
                    std::to_string(l.width) + "x" + std::to_string(l.height),
                    fixed(l.pixel_w, 2) + "x" + fixed(l.pixel_h, 2) + " µm", join(l.caps, ", ")});
    j.begin_object()
        .key("transport")
        .str(transport_key(l.ref))
        .key("id")
        .integer(l.ref.id)
        .key("state")
        .str("free")
        .key("model")
        .str(l.model)
        .key("serial")
        .str(l.serial)
        .key("sensor")
        .str(l.sensor)
        .key("chip_width")
        .integer(l.width)
        .key("chip_height")
        .integer(l.height)
        .key("pixel_width_um")
        .num(l.pixel_w)
        .key("pixel_height_um")
        .num(l.pixel_h)
        .key("firmware")
        .str(l.firmware);
    if (l.ref.transport == Transport::eth) j.key("adapter").str(ctx.adapter->text());
    j.key("capabilities").begin_array();
    for (const std::string &c : l.caps) j.str(c);
    j.end_array().end_object();
  }
  j.end_array();
  for (const std::string &n : notes) warning(n);
  if (a.has("--json")) {
    std::fputs(j.text().c_str(), stdout);
  } else if (listed.empty()) {
    std::printf(
        "no cameras found%s\n",
        ctx.adapter ? "" : " on USB (cameras behind the adapter need --eth ADDRESS[:PORT])");
  } else {
    print_table(rows, 0);
  }
  if (status != kOk || any_opened) return status;
  if (any_in_use) return kInUse;
  for (const std::string &n : notes)
    if (n.find("cannot be reached") != std::string::npos) return kAdapterUnreachable;
  return kNoCamera;
}

namespace {

// A text of the camera: "" in JSON where it gives none, "-" in the text.
Item camera_text(const char *key, std::optional<std::string> v) {
  return Item::text(key, key, v.value_or("")).shows(v.value_or("-"));
}

// The library's meaning of an index, as the text report's label.
std::string meaning(zelcam_index_kind kind, int index) {
  const char *text = nullptr;
  if (zelcam_describe(kind, index, &text) == nullptr || text == nullptr)
    return "index " + std::to_string(index);
  return text;
}

// What info shows, by the library's names; the keys are the command's JSON
// (kept as they were for scripts that read them).
struct Shown {
  int index;
  const char *key;
};

const Shown kBooleans[] = {
    {ZELCAM_BOOL_SUBFRAME, "subframe"},
    {ZELCAM_BOOL_READ_MODES, "read_modes"},
    {ZELCAM_BOOL_SHUTTER, "shutter"},
    {ZELCAM_BOOL_COOLER, "cooler"},
    {ZELCAM_BOOL_FAN, "fan"},
    {ZELCAM_BOOL_FILTERS, "filter_wheel"},
    {ZELCAM_BOOL_GUIDE_PORT, "guide_port"},
    {ZELCAM_BOOL_WINDOW_HEATING, "window_heating"},
    {ZELCAM_BOOL_PREFLASH, "preflash"},
    {ZELCAM_BOOL_ASYMMETRIC_BINNING, "asymmetric_binning"},
    {ZELCAM_BOOL_MICROMETER_OFFSETS, "micrometer_filter_offsets"},
    {ZELCAM_BOOL_COOLER_POWER, "cooler_power_reading"},
    {ZELCAM_BOOL_GAIN_VALUE, "gain_reading"},
    {ZELCAM_BOOL_READ_DURING_EXPOSURE, "read_while_exposing"},
    {ZELCAM_BOOL_EXTERNAL_TRIGGER, "external_trigger"},
    {ZELCAM_BOOL_COLOUR, "colour"},
};

const Shown kIntegers[] = {
    {ZELCAM_INT_CHIP_WIDTH, "chip_width"},
    {ZELCAM_INT_CHIP_HEIGHT, "chip_height"},
    {ZELCAM_INT_PIXEL_WIDTH, "pixel_width_nm"},
    {ZELCAM_INT_PIXEL_HEIGHT, "pixel_height_nm"},
    {ZELCAM_INT_MAX_BIN_X, "max_bin_x"},
    {ZELCAM_INT_MAX_BIN_Y, "max_bin_y"},
    {ZELCAM_INT_READ_MODE_COUNT, "read_mode_count"},
    {ZELCAM_INT_FILTER_COUNT, "filter_positions"},
    {ZELCAM_INT_MIN_EXPOSURE_US, "shortest_exposure_us"},
    {ZELCAM_INT_MAX_EXPOSURE_MS, "longest_exposure_ms"},
    {ZELCAM_INT_MAX_GUIDE_MOVE, "longest_guide_ms"},
    {ZELCAM_INT_DEFAULT_READ_MODE, "default_read_mode"},
    {ZELCAM_INT_PREVIEW_READ_MODE, "preview_read_mode"},
    {ZELCAM_INT_MAX_WINDOW_HEATING, "max_window_heating"},
    {ZELCAM_INT_MAX_FAN_SPEED, "max_fan_speed"},
    {ZELCAM_INT_MAX_GAIN, "max_gain"},
    {ZELCAM_INT_MAX_PIXEL_VALUE, "max_pixel_value"},
    {ZELCAM_INT_FIRMWARE_MAJOR, "firmware_major"},
    {ZELCAM_INT_FIRMWARE_MINOR, "firmware_minor"},
    {ZELCAM_INT_VERSION2_HIGH, "version2_high"},
    {ZELCAM_INT_VERSION3, "version3"},
    {ZELCAM_INT_FIRMWARE_BUILD, "firmware_build"},
};

const Shown kValues[] = {
    {ZELCAM_VALUE_CHIP_TEMPERATURE, "chip_temperature_c"},
    {ZELCAM_VALUE_AMBIENT_TEMPERATURE, "ambient_temperature_c"},
    {ZELCAM_VALUE_SUPPLY_VOLTAGE, "supply_voltage_v"},
    {ZELCAM_VALUE_COOLER_POWER, "cooler_power"},
    {ZELCAM_VALUE_GAIN, "gain_e_per_adu"},
};

}  // namespace

namespace {

// A camera another program holds cannot tell its id; the listing names the
// held cameras' models, so the user can tell which program to close.
int in_use(const Failure &f) {
  error(f.text);
  zelcam::client::Error why;
  const auto found = zelcam::client::list_cameras(Transport::usb, false, &why);
  for (const ListedCamera &c : found.value_or(std::vector<ListedCamera>{}))
    if (c.state == ZELCAM_CAMERA_IN_USE)
      error("held by another program: " + listed_model(c) + " at USB bus " + std::to_string(c.bus) +
            " address " + std::to_string(c.address));
  return f.status;
}

}  // namespace

int cmd_info(const Context &ctx, const Args &a) {
  Failure f;
  std::unique_ptr<Camera> cam = open_camera(ctx, &f);
  if (!cam) return f.status == kInUse ? in_use(f) : fail(f);
  const std::vector<Camera::Filter> filters = cam->filters();
  GpsData gps;
  std::string gps_why;
  const bool gps_ok = gps_data(*cam, &gps, &gps_why);
  const bool gps_receiver = gps_ok || cam->caps().gps;

  Report r(cam->where());
  r.add(Item::text("transport", "", cam->ref().transport == Transport::usb ? "usb" : "eth"))
      .add(Item::integer("id", "", cam->id()))
      .add(Item::text("model", "model", cam->model()))
      .add(camera_text("manufacturer", cam->text(ZELCAM_STRING_MANUFACTURER)))
      .add(camera_text("serial", cam->text(ZELCAM_STRING_TEXT2)))
      .add(camera_text("sensor", cam->text(ZELCAM_STRING_TEXT3)))
      .add(Item::text("firmware", "firmware", cam->firmware()));

  std::vector<Item> caps;
  for (const Shown &b : kBooleans)
    caps.push_back(Item::boolean(b.key, meaning(ZELCAM_KIND_BOOL, b.index),
                                 cam->boolean(static_cast<zelcam_bool_param>(b.index))));
  caps.push_back(Item::note("GPS receiver", gps_receiver ? "yes" : "no"));
  r.add(Item::section("capabilities", "capabilities", std::move(caps)));

  std::vector<Item> params;
  for (const Shown &i : kIntegers) {
    const std::optional<int> v = cam->integer(static_cast<zelcam_int_param>(i.index));
    params.push_back(Item::integer(i.key, meaning(ZELCAM_KIND_INT, i.index),
                                   v ? std::optional<long long>(*v) : std::nullopt));
  }
  r.add(Item::section("parameters", "parameters", std::move(params)));

  std::vector<Item> values;
  for (const Shown &v : kValues) {
    const std::optional<float> x = cam->value(static_cast<zelcam_value>(v.index));
    Item item = Item::real(v.key, meaning(ZELCAM_KIND_VALUE, v.index),
                           x ? std::optional<double>(*x) : std::nullopt);
    if (x && v.index == ZELCAM_VALUE_COOLER_POWER)
      item.shows(*x < 0 ? "unknown" : fixed(*x * 100.0, 0) + " %");
    values.push_back(std::move(item));
  }
  values.push_back(Item::note("set-point", setpoint_text(*cam)));
  r.add(Item::section("values", "measured", std::move(values)));

  // The modes zelcam expose can set; "default" is the one it takes
  // without --read-mode (the camera's best full-depth mode).
  std::vector<Item> mode_items;
  const zelcam::client::Capabilities &has = cam->caps();
  for (const zelcam::client::ReadMode &m : has.read_modes) {
    std::string note = m.index == has.default_read_mode ? "default" : "";
    if (m.preview) note += note.empty() ? "preview" : ", preview";
    note += (note.empty() ? "" : ", ") + std::to_string(m.bits) + "-bit";
    mode_items.push_back(Item::element(m.name, {std::to_string(m.index), m.name, note}));
  }
  r.add(Item::list("read_modes", "read modes", std::move(mode_items),
                   "(none: the camera has one way of reading)"));
  r.add(Item::integer(
      "expose_read_mode", "",
      has.default_read_mode ? std::optional<long long>(*has.default_read_mode) : std::nullopt));

  std::vector<Item> filter_items;
  for (size_t i = 0; i < filters.size(); ++i) {
    const Camera::Filter &flt = filters[i];
    filter_items.push_back(
        Item::element({Item::text("name", "", flt.name), Item::integer("colour", "", flt.colour),
                       Item::integer("offset", "", flt.offset)},
                      {std::to_string(i + 1), flt.name, colour_text(flt.colour),
                       "offset " + std::to_string(flt.offset)}));
  }
  r.add(Item::list("filters", "filters", std::move(filter_items), "(no filter wheel)"));

  if (gps_ok)
    r.add(Item::section(
        "gps", "GPS",
        {Item::boolean("fix", "fix", gps.fix),
         Item::integer("satellites", "satellites", gps.satellites),
         Item::real("latitude", "", gps.latitude), Item::real("longitude", "", gps.longitude),
         Item::real("altitude", "", gps.altitude),
         Item::note("position", fixed(gps.latitude, 6) + ", " + fixed(gps.longitude, 6) + ", " +
                                    fixed(gps.altitude, 1) + " m")}));
  else
    r.add(Item::none("gps"));
  r.print(a.has("--json"));
  return kOk;
}

}  // namespace zelcmd
