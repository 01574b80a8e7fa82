/*
 * Builds the setup page as one HTML string and applies the form it posts back. setup_page() lists
 * the devices and fills the form from the registry and the settings; apply_setup() takes the
 * posted fields, checks them, saves them and hands the adapter and thread count to the running
 * process. The two are tied by field names: read_mode_N and ramp_N carry the camera's index in the
 * registry, so a name changed in one must change in the other.
 */
#include "setup_page.h"

#include <cstdio>
#include <vector>

namespace zelalpaca {

namespace {

// Makes text fit for both element content and quoted attributes. Each input character is handled
// once, so the & of an added entity is not escaped again: a<b&c becomes a&lt;b&amp;c. Control
// characters other than tab are dropped; the unsigned cast keeps bytes from 0x80 up, which UTF-8
// names need.
std::string esc(const std::string &s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') out.push_back(c);
    }
  }
  return out;
}

// A connection through either face, camera or wheel, counts for the whole unit, so both of its
// table rows show the same state.
std::string state_of(Unit &u) {
  if (u.connected(Unit::Face::camera) || u.connected(Unit::Face::wheel)) return "connected";
  return u.present() ? "present" : "away";
}

std::string number_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

}  // namespace

// Text from the registry, the settings or the caller passes through esc() before it joins the
// page; only literals and formatted numbers go in as they are. New fields should keep to that.
std::string setup_page(Registry &registry, Settings &settings, bool adapter_fixed,
                       const std::string &device, const std::string &note) {
  std::string h =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<title>zelcam-alpaca setup</title><style>"
      "body{font-family:sans-serif;margin:1.5em;max-width:60em}"
      "table{border-collapse:collapse;margin:1em 0}"
      "td,th{border:1px solid #999;padding:.3em .6em;text-align:left}"
      "th{background:#eee}.note{background:#ffd;padding:.5em;border:1px solid #cc9}"
      "label{display:block;margin:.6em 0}</style></head><body>\n"
      "<h1>zelcam-alpaca</h1>\n<p>The Alpaca server of the zelcam drivers for Zel cameras.</p>\n";
  if (!device.empty()) h += "<p>Device: <b>" + esc(device) + "</b></p>\n";
  if (!note.empty()) h += "<p class=\"note\" id=\"note\">" + esc(note) + "</p>\n";

  h += "<h2>Devices</h2>\n<table id=\"devices\"><tr><th>Type</th><th>Number</th><th>Name</th>"
       "<th>UniqueID</th><th>State</th></tr>\n";
  for (size_t i = 0; i < registry.camera_count(); ++i) {
    Unit *u = registry.camera(static_cast<int>(i));
    h += "<tr><td>camera</td><td>" + std::to_string(i) + "</td><td>" + esc(u->name()) +
         "</td><td>" + esc(u->unique_id()) + "</td><td>" + state_of(*u) + "</td></tr>\n";
  }
  for (size_t i = 0; i < registry.wheel_count(); ++i) {
    Unit *u = registry.wheel(static_cast<int>(i));
    // Joined as name and offset, for example "L (0), R (-12)".
    std::string filters;
    for (const Filter &f : u->caps().filters)
      filters += (filters.empty() ? "" : ", ") + f.name + " (" + std::to_string(f.offset) + ")";
    h += "<tr><td>filterwheel</td><td>" + std::to_string(i) + "</td><td>" +
         esc(u->name() + " filter wheel: " + filters) + "</td><td>" + esc(u->wheel_unique_id()) +
         "</td><td>" + state_of(*u) + "</td></tr>\n";
  }
  h += "</table>\n";

  h += "<h2>Settings</h2>\n<form method=\"post\" action=\"/setup\" id=\"settings\">\n";
  // The value from adapter() goes before the saved one, which fills the field only when there is
  // none.
  const std::optional<Adapter> a = adapter();
  h += "<label>Ethernet adapter address (a.b.c.d[:port], empty for none): <input name=\"adapter\" "
       "id=\"adapter\" value=\"" +
       esc(a ? a->text() : settings.adapter()) + "\"></label>\n";
  // Only a notice: the field stays editable, and apply_setup() saves and applies a new address all
  // the same.
  if (adapter_fixed)
    h += "<p>The adapter was named when the server started (--eth or ZELCAM_ETH); that name "
         "wins again at the next start.</p>\n";
  h += "<label>Conversion threads (0: the library's choice, at most " +
       std::to_string(Settings::kMaxConversionThreads) +
       "; used for cameras connected from now on): <input name=\"conversion_threads\" "
       "id=\"conversion_threads\" type=\"number\" min=\"0\" max=\"" +
       std::to_string(Settings::kMaxConversionThreads) + "\" value=\"" +
       std::to_string(settings.conversion_threads()) + "\"></label>\n";
  for (size_t i = 0; i < registry.camera_count(); ++i) {
    Unit *u = registry.camera(static_cast<int>(i));
    const std::string n = std::to_string(i);
    h += "<fieldset><legend>camera " + n + ": " + esc(u->name()) + "</legend>\n";
    // A camera without read modes gets no select, so its form sends no read_mode_N and
    // apply_setup() leaves that setting alone.
    if (!u->caps().read_modes.empty()) {
      h += "<label>Default read mode (used from the next connection): <select name=\"read_mode_" +
           n + "\" id=\"read_mode_" + n + "\">";
      const int def = u->default_read_mode();
      for (size_t m = 0; m < u->caps().read_modes.size(); ++m)
        h += "<option value=\"" + esc(u->caps().read_modes[m]) + "\"" +
             (static_cast<int>(m) == def ? " selected" : "") + ">" + esc(u->caps().read_modes[m]) +
             "</option>";
      h += "</select></label>\n";
    }
    if (u->caps().cooler)
      h += "<label>Cooling ramp (degrees per minute, 0 for none): <input name=\"ramp_" + n +
           "\" id=\"ramp_" + n + "\" value=\"" + number_text(settings.ramp(u->unique_id())) +
           "\"></label>\n";
    h += "</fieldset>\n";
  }
  h += "<p><button type=\"submit\" id=\"save\">Save</button></p>\n</form>\n<p>Settings file: " +
       esc(settings.path()) + "</p>\n</body></html>\n";
  return h;
}

// Works in two passes: the first parses the fields into locals, the second saves them. Bad input
// throws BadRequest in the first pass, so a wrong ramp for the last camera also keeps a new
// adapter from being saved. A field absent from the form leaves its setting unchanged.
std::string apply_setup(Registry &registry, Settings &settings, const Params &form) {
  // Every value is checked before anything is saved.
  std::optional<std::optional<Adapter>> adapter_value;
  // The outer optional tells whether the field was sent, the inner one whether it names an
  // adapter.
  if (const std::string *v = form.find("adapter")) {
    std::string t = *v;
    while (!t.empty() && t.back() == ' ') t.pop_back();
    while (!t.empty() && t.front() == ' ') t.erase(0, 1);
    if (t.empty()) {
      // The inner type is spelled out because a plain nullopt would empty the outer optional, and
      // clearing the field would then change nothing.
      adapter_value = std::optional<Adapter>();
    } else {
      std::string why;
      std::optional<Adapter> a = parse_adapter(t, &why);
      if (!a) throw BadRequest("adapter: " + why);
      adapter_value = a;
    }
  }
  std::optional<int> threads;
  if (const std::string *v = form.find("conversion_threads")) {
    std::optional<int64_t> n = parse_int(*v);
    if (!n || *n < 0 || *n > Settings::kMaxConversionThreads)
      throw BadRequest("conversion threads: 0 to " +
                       std::to_string(Settings::kMaxConversionThreads));
    threads = static_cast<int>(*n);
  }
  // An empty member means that field was not posted for this camera.
  struct CameraChange {
    Unit *unit;
    std::optional<std::string> mode;
    std::optional<double> ramp;
  };
  std::vector<CameraChange> changes;
  for (size_t i = 0; i < registry.camera_count(); ++i) {
    Unit *u = registry.camera(static_cast<int>(i));
    CameraChange c{u, {}, {}};
    if (const std::string *v = form.find("read_mode_" + std::to_string(i))) {
      bool known = false;
      // The name must match one of the camera's modes exactly, since the name and not its index is
      // what gets stored.
      for (const std::string &m : u->caps().read_modes) known = known || m == *v;
      if (!known) throw BadRequest("camera " + std::to_string(i) + ": no such read mode");
      c.mode = *v;
    }
    if (const std::string *v = form.find("ramp_" + std::to_string(i))) {
      std::optional<double> r = parse_real(*v);
      if (!r || *r < 0 || *r > 60)
        throw BadRequest("camera " + std::to_string(i) +
                         ": the ramp is 0 to 60 degrees per minute");
      c.ramp = *r;
    }
    changes.push_back(c);
  }
  std::string why;
  // The setter runs as the argument, before this body, so why already holds its message when the
  // exception is built.
  auto saved = [&why](bool ok) {
    if (!ok) throw BadRequest("cannot save: " + why);
  };
  if (adapter_value) {
    // Saved first, applied second: if the write fails, the exception leaves the running adapter as
    // it was. The thread count below follows the same order.
    saved(settings.set_adapter(*adapter_value ? (*adapter_value)->text() : "", &why));
    set_adapter(*adapter_value);
  }
  if (threads) {
    saved(settings.set_conversion_threads(*threads, &why));
    const std::string &p = settings.path();
    // The second argument is the settings file's folder: /x/zelcam/alpaca.conf gives /x/zelcam.
    set_conversion_threads(*threads, p.substr(0, p.rfind('/')));
  }
  for (const CameraChange &c : changes) {
    // Stored under the camera's unique id, not its index, so the setting follows the camera when
    // the numbering changes.
    if (c.mode) saved(settings.set_read_mode(c.unit->unique_id(), *c.mode, &why));
    if (c.ramp) saved(settings.set_ramp(c.unit->unique_id(), *c.ramp, &why));
  }
  return "Saved.";
}

}  // namespace zelalpaca
