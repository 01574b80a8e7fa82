/*
 * Provides the host side that an X2 plug-in talks to: an INI-style settings file, a mutex that
 * counts misuse, a Qt form played without a screen, and a facade for time, version and form
 * creation. A form's life starts in HostFacade::doCommand, then loadUserInterface parses the .ui
 * file into a map of widgets, exec plays the scripted user actions, and a second command deletes
 * it. Plug-in calls and user actions change the same widget map, and changes that raise signals go
 * back to the plug-in through deliver. The shared host object supplies the script and the planned
 * failures, and collects errors, events, refusals and messages for later inspection.
 */
#include "host_services.h"

#include <expat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace x2host {

// ---- Settings file ---------------------------------------------------------

SettingsFile::SettingsFile(std::string path) : path_(std::move(path)) {
  load();
}

// Fills data_ from the file; a missing file simply yields no lines, so the store starts empty.
// Lines before any header land in the section named "", which save writes as "[]" and this reads
// back as "". Comment lines are skipped and not kept, so the next save drops them. A repeated key
// keeps its last value.
void SettingsFile::load() {
  if (path_.empty()) return;
  std::ifstream in(path_);
  std::string line, section;
  while (std::getline(in, line)) {
    // getline strips only the newline. A leftover carriage return would stay in the value, and
    // "5\r" would then fail the end check in readInt and give the default.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c". A line without '=' is
    // ignored.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) data_[section][line.substr(0, eq)] = line.substr(eq + 1);
  }
}

// Writes the whole store to a temporary file and renames it over the real one. It takes no lock
// itself because set calls it with lock_ held, and locking a std::mutex twice in one thread is not
// allowed. With an empty path the store lives in memory only.
void SettingsFile::save() const {
  if (path_.empty()) return;
  const std::string tmp = path_ + ".tmp";
  {
    // The enclosing block ends the stream's life before the rename, so the buffered tail is
    // flushed into the temporary file first.
    std::ofstream out(tmp, std::ios::trunc);
    for (const auto &[name, keys] : data_) {
      out << '[' << name << "]\n";
      for (const auto &[key, value] : keys) out << key << '=' << value << '\n';
      out << '\n';
    }
  }
  std::rename(tmp.c_str(), path_.c_str());  // a crash never leaves half a file
}

// Returns nullopt for an absent section or key, which callers can tell apart from a key stored
// with an empty value. The value is copied out, so it stays valid after the lock is released.
std::optional<std::string> SettingsFile::get(const std::string &section,
                                             const std::string &key) const {
  std::lock_guard<std::mutex> g(lock_);
  const auto s = data_.find(section);
  if (s == data_.end()) return std::nullopt;
  const auto k = s->second.find(key);
  if (k == s->second.end()) return std::nullopt;
  return k->second;
}

// Each call rewrites the file, even when the value is unchanged, and writes_ counts calls, also
// for a store without a path.
void SettingsFile::set(const std::string &section, const std::string &key,
                       const std::string &value) {
  std::lock_guard<std::mutex> g(lock_);
  // Keys and values are single lines of the file.
  auto clean = [](std::string s) {
    // A newline inside a value would become a line of its own on the next load, so "a\nb" is
    // stored as "a b".
    std::replace(s.begin(), s.end(), '\n', ' ');
    std::replace(s.begin(), s.end(), '\r', ' ');
    return s;
  };
  data_[clean(section)][clean(key)] = clean(value);
  ++writes_;
  save();
}

// Hands back a copy, so the caller can walk it without the lock while other threads go on writing.
// An unknown section gives an empty map.
std::map<std::string, std::string> SettingsFile::section(const std::string &name) const {
  std::lock_guard<std::mutex> g(lock_);
  const auto s = data_.find(name);
  return s == data_.end() ? std::map<std::string, std::string>{} : s->second;
}

std::vector<std::string> SettingsFile::sectionNames() const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<std::string> names;
  for (const auto &[name, keys] : data_) names.push_back(name);
  return names;
}

int SettingsFile::writeCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return writes_;
}

// ---- Settings store view -----------------------------------------------------

namespace {
// Constructing a std::string from a null pointer is undefined, so null C strings from callers
// become "".
std::string str(const char *s) {
  return s != nullptr ? s : "";
}
}  // namespace

// Accepts a value only if the whole text is one decimal number within int range. "12" gives 12,
// while "12abc", an empty value and "3000000000" give the default.
int HostIniStore::readInt(const char *section, const char *key, const int &defaultValue) {
  const auto v = file_->get(str(section), str(key));
  if (!v || v->empty()) return defaultValue;
  char *end = nullptr;
  // strtol reports overflow through errno but does not reset it on success, so an old error must
  // be cleared first.
  errno = 0;
  const long n = std::strtol(v->c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || n < INT32_MIN || n > INT32_MAX) return defaultValue;
  return static_cast<int>(n);
}

// Returns 0 without checking the file write; set reports no result.
int HostIniStore::writeInt(const char *section, const char *key, const int &value) {
  file_->set(str(section), str(key), std::to_string(value));
  return 0;
}

double HostIniStore::readDouble(const char *section, const char *key, const double &defaultValue) {
  const auto v = file_->get(str(section), str(key));
  if (!v || v->empty()) return defaultValue;
  // The host's store reads and writes numbers the same in every locale.
  double d = 0.0;
  const char *end = v->data() + v->size();
  // from_chars may stop early, so the end pointer is compared too: "1.5x" parses 1.5 but leaves
  // the x and gives the default.
  const auto [ptr, ec] = std::from_chars(v->data(), end, d);
  return ec == std::errc() && ptr == end ? d : defaultValue;
}

// to_chars without a format writes the shortest text that reads back to the same double, so
// readDouble returns exactly what was stored.
int HostIniStore::writeDouble(const char *section, const char *key, const double &value) {
  char text[64];
  const auto [ptr, ec] = std::to_chars(text, text + sizeof text, value);
  if (ec != std::errc()) return 1;
  file_->set(str(section), str(key), std::string(text, ptr));
  return 0;
}

// Cuts the text to size - 1 characters and always terminates it. Unlike the number readers, a key
// stored empty yields "" and not the default.
void HostIniStore::readString(const char *section, const char *key, const char *defaultValue,
                              char *out, int size) {
  if (out == nullptr || size <= 0) return;
  const auto v = file_->get(str(section), str(key));
  // The text is copied before out is written, so the default may lie in the same buffer as out.
  const std::string text = v ? *v : str(defaultValue);
  std::snprintf(out, static_cast<size_t>(size), "%s", text.c_str());
}

int HostIniStore::writeString(const char *section, const char *key, const char *value) {
  file_->set(str(section), str(key), str(value));
  return 0;
}

// ---- Mutex ---------------------------------------------------------------------

void HostMutex::lock() {
  // This test needs no lock: a thread finds its own id here only if it stored it itself, and no
  // other thread can store that id.
  if (owner_.load() == std::this_thread::get_id()) {
    ++monitor_->recursiveLocks;
    std::fprintf(stderr, "x2host: host mutex locked twice by one thread\n");
    if (monitor_->abortOnMisuse) std::abort();
    // The misuse is tolerated by counting depth. Two locks bring depth_ to 2, so the first unlock
    // lowers it to 1 and keeps the mutex, and the second releases it.
    ++depth_;
    return;
  }
  mutex_.lock();
  owner_.store(std::this_thread::get_id());
  depth_ = 1;
  ++monitor_->locks;
  monitor_->held = true;
}

// Only the owning thread may release. A foreign unlock is counted and otherwise ignored, leaving
// the holder's state untouched.
void HostMutex::unlock() {
  if (owner_.load() != std::this_thread::get_id()) {
    ++monitor_->foreignUnlocks;
    std::fprintf(stderr, "x2host: host mutex unlocked by a thread that does not hold it\n");
    if (monitor_->abortOnMisuse) std::abort();
    return;
  }
  if (--depth_ > 0) return;
  // The flag and the owner are cleared while the mutex is still held. After the release another
  // thread may already have set them, and clearing then would wipe out its ownership.
  monitor_->held = false;
  owner_.store(std::thread::id{});
  mutex_.unlock();
}

// ---- Form file -------------------------------------------------------------------

namespace {
struct CustomWidget {
  std::string cls, extends, header;
};

// State carried between the expat callbacks for one document. The pointers in open point into the
// widgets map; std::map keeps its nodes in place on insertion, so they stay valid as more widgets
// are added.
struct UiParser {
  std::map<std::string, Widget> *widgets;
  std::vector<std::string> elements;  // element stack
  std::vector<Widget *> open;         // widget stack (null for layouts)
  std::string property;               // property being read, under a widget
  bool inItem = false;                // inside a combo box <item>
  std::string chars;
  std::string error;
  std::string topLevel;              // name of the outermost widget
  std::vector<CustomWidget> custom;  // <customwidgets> declarations
};

const char *attribute(const char **attrs, const char *name) {
  for (int i = 0; attrs[i] != nullptr; i += 2)
    if (std::strcmp(attrs[i], name) == 0) return attrs[i + 1];
  return nullptr;
}

// Pushes the element and opens the context that endElement needs: the current widget, combo box
// item or property. Nothing is stored from text here, since the text arrives only afterwards.
void XMLCALL startElement(void *data, const char *name, const char **attrs) {
  auto *p = static_cast<UiParser *>(data);
  const std::string parent = p->elements.empty() ? "" : p->elements.back();
  p->elements.push_back(name);
  // Text collected so far belongs to the surrounding element, mostly indentation, and must not
  // leak into this one's value.
  p->chars.clear();
  if (std::strcmp(name, "widget") == 0) {
    const char *cls = attribute(attrs, "class");
    const char *wname = attribute(attrs, "name");
    if (cls == nullptr || wname == nullptr) {
      p->error = "widget without class or name";
      // endElement pops one entry for each closing widget, so a rejected widget still needs an
      // entry to keep the stack balanced.
      p->open.push_back(nullptr);
      return;
    }
    if (p->widgets->count(wname) != 0) p->error = std::string("two widgets named ") + wname;
    Widget w;
    w.cls = cls;
    w.name = wname;
    // The nearest open widget becomes the parent. Layouts are not on this stack, so a button in a
    // layout inside X2Form gets X2Form as its parent.
    for (auto it = p->open.rbegin(); it != p->open.rend(); ++it)
      if (*it != nullptr) {
        w.parent = (*it)->name;
        break;
      }
    if (p->topLevel.empty() && p->open.empty()) p->topLevel = wname;
    // An empty combo box has nothing selected. The first item raises this to 0 in endElement,
    // unless a currentIndex property has already set another index.
    if (w.cls == "QComboBox") w.currentIndex = -1;
    p->open.push_back(&((*p->widgets)[wname] = w));
  } else if (std::strcmp(name, "customwidget") == 0) {
    p->custom.emplace_back();
  } else if (std::strcmp(name, "item") == 0 && parent == "widget") {
    // Until the matching end tag, a text property is an entry of the combo box and not the text of
    // the widget itself.
    p->inItem = true;
  } else if (std::strcmp(name, "property") == 0 && (parent == "widget" || parent == "item")) {
    const char *pname = attribute(attrs, "name");
    p->property = pname != nullptr ? pname : "";
  }
}

// Applies the collected text to the current widget or custom widget declaration, once the closing
// tag shows that the text is complete.
void XMLCALL endElement(void *data, const char *name) {
  auto *p = static_cast<UiParser *>(data);
  // After this pop, back() is the parent of the closing element, which the customwidget test
  // relies on.
  p->elements.pop_back();
  if (!p->elements.empty() && p->elements.back() == "customwidget" && !p->custom.empty()) {
    CustomWidget &c = p->custom.back();
    if (std::strcmp(name, "class") == 0) c.cls = p->chars;
    if (std::strcmp(name, "extends") == 0) c.extends = p->chars;
    if (std::strcmp(name, "header") == 0) c.header = p->chars;
    return;
  }
  Widget *w = p->open.empty() ? nullptr : p->open.back();
  if (std::strcmp(name, "widget") == 0) {
    if (!p->open.empty()) p->open.pop_back();
    return;
  }
  if (std::strcmp(name, "item") == 0) {
    p->inItem = false;
    return;
  }
  if (std::strcmp(name, "property") == 0) {
    p->property.clear();
    return;
  }
  // Past this point the closing element is a value such as <string> or <number>, which has meaning
  // only inside a property of an open widget.
  if (w == nullptr || p->property.empty()) return;
  const std::string &prop = p->property;
  const std::string value = p->chars;
  if (std::strcmp(name, "string") == 0 && prop == "text") {
    if (p->inItem) {
      w->items.push_back(value);
      if (w->currentIndex < 0) w->currentIndex = 0;
    } else {
      w->text = value;
    }
  } else if (std::strcmp(name, "number") == 0) {
    const int n = std::atoi(value.c_str());
    if (prop == "value") w->value = n;
    if (prop == "minimum") w->minimum = n;
    if (prop == "maximum") w->maximum = n;
    if (prop == "maxLength") w->maxLength = n;
    if (prop == "currentIndex") w->currentIndex = n;
  } else if (std::strcmp(name, "bool") == 0 && prop == "enabled") {
    w->enabled = value == "true";
  }
}

// Expat may deliver one run of text in several pieces, so the pieces are appended and read only at
// the end tag.
void XMLCALL characters(void *data, const char *s, int len) {
  static_cast<UiParser *>(data)->chars.append(s, static_cast<size_t>(len));
}
}  // namespace

namespace {
constexpr const char *kFormFrame = "X2Form";

// Why the form breaks the host's rule, or "" when it keeps it.
std::string formRuleViolation(const UiParser &p, const std::map<std::string, Widget> &widgets) {
  const auto top = widgets.find(p.topLevel);
  if (top == widgets.end()) return "the form has no widget";
  if (top->second.cls != "QDialog")
    return "the top-level widget \"" + p.topLevel + "\" is a " + top->second.cls +
           ", not a QDialog";
  const auto frame = widgets.find(kFormFrame);
  if (frame == widgets.end() || frame->second.cls != kFormFrame)
    return "no widget \"X2Form\" of the promoted class X2Form";
  if (frame->second.parent != p.topLevel) return "\"X2Form\" does not sit in the top-level dialog";
  const bool declared = std::any_of(p.custom.begin(), p.custom.end(), [](const CustomWidget &c) {
    return c.cls == kFormFrame && c.extends == "QFrame" && c.header == "x2form.h";
  });
  if (!declared) return "X2Form is not declared as a QFrame promoted with header x2form.h";
  // Climbs the parent names from each widget until it meets the frame. A button in "groupBox"
  // inside X2Form goes groupBox, then X2Form, and passes; one beside the frame climbs to the
  // dialog, then to "", and is refused. The limit of 64 steps bounds the walk.
  for (const auto &[name, w] : widgets) {
    if (name == p.topLevel || name == kFormFrame) continue;
    std::string up = w.parent;
    int depth = 0;
    while (!up.empty() && up != kFormFrame && ++depth < 64) {
      const auto it = widgets.find(up);
      up = it == widgets.end() ? "" : it->second.parent;
    }
    if (up != kFormFrame) return "control \"" + name + "\" is outside the X2Form frame";
  }
  for (const char *button : {"pushButtonOK", "pushButtonCancel"}) {
    const auto it = widgets.find(button);
    if (it == widgets.end() || it->second.cls != "QPushButton")
      return std::string("no push button \"") + button + "\"";
    if (it->second.parent != kFormFrame)
      return std::string("\"") + button + "\" is not directly inside the X2Form frame";
  }
  return "";
}
}  // namespace

// Parses the file into widgets and then checks the form rules. The map must be empty on entry,
// since leftover names would count as duplicates, and it may be partly filled when this returns
// false. On failure error holds the path and the reason.
bool loadUiFile(const std::string &path, std::map<std::string, Widget> &widgets,
                std::string &error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  std::stringstream content;
  content << in.rdbuf();
  const std::string xml = content.str();
  UiParser p;
  p.widgets = &widgets;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &p);
  XML_SetElementHandler(parser, startElement, endElement);
  XML_SetCharacterDataHandler(parser, characters);
  const bool ok =
      XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) != XML_STATUS_ERROR;
  if (!ok) error = path + ": " + XML_ErrorString(XML_GetErrorCode(parser));
  XML_ParserFree(parser);
  // The rules run only on a complete parse without earlier errors, so a duplicate name is reported
  // as such and not hidden by a later complaint.
  if (ok && p.error.empty()) p.error = formRuleViolation(p, widgets);
  if (ok && !p.error.empty()) error = path + ": " + p.error;
  // Done after the parse because a value may precede its limits in the file. std::clamp needs
  // ordered bounds, hence the inner max: minimum 10 and maximum 5 give 10 for both bounds.
  for (auto &[name, w] : widgets)
    w.value = std::clamp(w.value, w.minimum, std::max(w.minimum, w.maximum));
  return ok && p.error.empty();
}

// ---- User actions --------------------------------------------------------------------

std::optional<UserAction> parseUserAction(const std::string &text) {
  if (text == "accept") return UserAction{UserAction::kAccept, {}, {}, 0};
  if (text == "cancel") return UserAction{UserAction::kCancel, {}, {}, 0};
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string verb = text.substr(0, colon);
  std::string rest = text.substr(colon + 1);
  const size_t eq = rest.find('=');
  const std::string widget = rest.substr(0, eq);
  const std::string value = eq == std::string::npos ? "" : rest.substr(eq + 1);
  if (widget.empty()) return std::nullopt;
  if (verb == "click") return UserAction{UserAction::kClick, widget, {}, 0};
  if (eq == std::string::npos) return std::nullopt;
  if (verb == "type") return UserAction{UserAction::kType, widget, value, 0};
  char *end = nullptr;
  const long n = std::strtol(value.c_str(), &end, 10);
  // For an empty text strtol leaves end at the terminator, which would pass as 0, so "select:box="
  // has to be refused by the separate test.
  if (value.empty() || *end != '\0') return std::nullopt;
  if (verb == "select") return UserAction{UserAction::kSelect, widget, {}, static_cast<int>(n)};
  if (verb == "value") return UserAction{UserAction::kSetValue, widget, {}, static_cast<int>(n)};
  return std::nullopt;
}

// ---- Form ----------------------------------------------------------------------------

HostForm::~HostForm() {
  // The plug-in may still change widgets between exec and deletion, so the final state is copied
  // again here. A form that never loaded leaves the earlier copy alone.
  if (loaded_) host_->lastWidgets = widgets_;
}

void HostForm::error(const std::string &text) {
  host_->errors.push_back(text);
  std::fprintf(stderr, "x2host: form: %s\n", text.c_str());
}

// Returns 0 on success and 1 on failure. The request is recorded before any check, so a refused
// file name can be seen as well.
int HostForm::loadUserInterface(const char *fileName, const int &deviceType,
                                const int &instanceIndex) {
  host_->loadedFile = fileName != nullptr ? fileName : "";
  host_->loadedDeviceType = deviceType;
  host_->loadedInstance = instanceIndex;
  // The plug-in names a file, never a path: keep it inside the forms folder.
  if (host_->loadedFile.empty() || host_->loadedFile.find('/') != std::string::npos) return 1;
  std::string why;
  widgets_.clear();
  if (!loadUiFile(host_->formsDir + "/" + host_->loadedFile, widgets_, why)) {
    error(why);
    return 1;
  }
  loaded_ = true;
  return 0;
}

X2GUIExchangeInterface *HostForm::X2DX() {
  // The host can be told to offer no exchange interface, which lets a plug-in's null handling be
  // exercised.
  return host_->noExchange ? nullptr : static_cast<X2GUIExchangeInterface *>(this);
}

// Plays the script in place of a user. The accept or cancel action ends the dialog and drops
// whatever follows it; a script that runs out without accept leaves accepted false.
int HostForm::exec(bool &accepted) {
  accepted = false;
  if (!loaded_) {
    error("exec before a form was loaded");
    return 1;
  }
  // Runs before the planned result is looked at, so the callback sees the form even when exec is
  // set to fail. In that case the script is kept and lastWidgets is not updated.
  if (host_->onShow) host_->onShow(*this);
  if (host_->execResult != 0) return host_->execResult;
  for (const UserAction &a : host_->script) {
    if (a.kind == UserAction::kAccept) {
      accepted = true;
      break;
    }
    if (a.kind == UserAction::kCancel) break;
    perform(a);
  }
  host_->script.clear();  // one script per dialog
  host_->lastWidgets = widgets_;
  return 0;
}

const Widget *HostForm::widget(const std::string &name) const {
  const auto it = widgets_.find(name);
  return it == widgets_.end() ? nullptr : &it->second;
}

// Carries out one user action. Things a user could not do, such as using a disabled widget or
// picking a missing entry, go to refused; a widget name unknown to the form is an error.
bool HostForm::perform(const UserAction &a) {
  const auto it = widgets_.find(a.widget);
  if (it == widgets_.end()) {
    error("user action on a widget the form does not have: " + a.widget);
    return false;
  }
  Widget &w = it->second;
  if (!w.enabled) {
    host_->refused.push_back(a.widget);
    return false;
  }
  switch (a.kind) {
    case UserAction::kSelect:
      if (w.cls != "QComboBox" || a.number < 0 || a.number >= static_cast<int>(w.items.size())) {
        host_->refused.push_back(a.widget);
        return false;
      }
      changeIndex(w, a.number);
      return true;
    case UserAction::kType:
      if (w.cls != "QLineEdit") {
        host_->refused.push_back(a.widget);
        return false;
      }
      // The limit counts bytes: with maxLength 4, "12345" becomes "1234". A negative limit is
      // raised to 0, since it would otherwise turn into a huge size_t and cut nothing.
      w.text = a.text.substr(0, static_cast<size_t>(std::max(0, w.maxLength)));
      deliver("on_" + w.name + "_textChanged");
      return true;
    case UserAction::kSetValue:
      if (w.cls != "QSpinBox") {
        host_->refused.push_back(a.widget);
        return false;
      }
      // The event follows even if the clamped value equals the old one, unlike a combo box, where
      // changeIndex stays silent when nothing changes.
      w.value = std::clamp(a.number, w.minimum, w.maximum);
      deliver("on_" + w.name + "_valueChanged");
      return true;
    case UserAction::kClick:
      deliver("on_" + w.name + "_clicked");
      return true;
    default:
      return true;
  }
}

// Common lookup for plug-in calls. It records the error itself, so callers just return on null.
// Without wantedClass, the caller must check the class where it matters.
Widget *HostForm::find(const char *name, const char *operation, const char *wantedClass) {
  const std::string n = name != nullptr ? name : "";
  const auto it = widgets_.find(n);
  if (it == widgets_.end()) {
    error(std::string(operation) + " on a widget the form does not have: \"" + n + "\"");
    return nullptr;
  }
  if (wantedClass != nullptr && it->second.cls != wantedClass) {
    error(std::string(operation) + " on \"" + n + "\", a " + it->second.cls + ", not a " +
          wantedClass);
    return nullptr;
  }
  return &it->second;
}

void HostForm::deliver(const std::string &event) {
  // Recorded first, so the list also holds events that had no receiver or were stopped by the
  // depth limit.
  host_->events.push_back(event);
  if (events_ == nullptr) return;
  // Qt delivers signals raised inside a slot at once; a plug-in that keeps
  // raising them would recurse without end.
  if (eventDepth_ > 8) {
    error("events nested too deep: " + event);
    return;
  }
  ++eventDepth_;
  events_->uiEvent(this, event.c_str());
  --eventDepth_;
}

// Stores the index before raising the event, so a handler that calls currentIndex reads the new
// one. The early return ends the recursion when a handler sets the same index again.
void HostForm::changeIndex(Widget &w, int index) {
  if (w.currentIndex == index) return;
  w.currentIndex = index;
  deliver("on_" + w.name + "_currentIndexChanged");
}

void HostForm::setEnabled(const char *widget, const bool &enabled) {
  if (Widget *w = find(widget, "setEnabled")) w->enabled = enabled;
}

// Raises the change event although the plug-in itself made the change. By contrast,
// setPropertyInt, setPropertyString and setChecked are silent.
void HostForm::setCurrentIndex(const char *widget, const int &index) {
  Widget *w = find(widget, "setCurrentIndex", "QComboBox");
  if (w == nullptr) return;
  // As a combo box does: an index without an entry selects nothing.
  changeIndex(*w, index >= 0 && index < static_cast<int>(w->items.size()) ? index : -1);
}

int HostForm::currentIndex(const char *widget) {
  Widget *w = find(widget, "currentIndex", "QComboBox");
  return w != nullptr ? w->currentIndex : -1;
}

void HostForm::comboBoxAppendString(const char *widget, const char *text) {
  Widget *w = find(widget, "comboBoxAppendString", "QComboBox");
  if (w == nullptr) return;
  w->items.push_back(text != nullptr ? text : "");
  // After a clear, appending "A" and "B" raises one event, for "A", which moves the index from -1
  // to 0; "B" leaves it as it is.
  if (w->items.size() == 1) changeIndex(*w, 0);  // the first entry becomes current
}

// The one supported method is "clear", without an argument, on combo boxes and line edits.
// Anything else is logged and returns false.
bool HostForm::invokeMethod(const char *widget, const char *method, char *returnOut,
                            const int &returnSize, const char *argument) {
  Widget *w = find(widget, "invokeMethod");
  if (w == nullptr) return false;
  if (method == nullptr || std::strcmp(method, "clear") != 0 || argument != nullptr) {
    error(std::string("invokeMethod of an unknown method on ") + w->name);
    return false;
  }
  if (returnOut != nullptr && returnSize > 0) returnOut[0] = '\0';  // clear returns nothing
  if (w->cls == "QComboBox") {
    // The entries go first, so a handler of the index change already sees an empty box.
    w->items.clear();
    changeIndex(*w, -1);
  } else if (w->cls == "QLineEdit") {
    w->text.clear();
  } else {
    error("clear on " + w->name + ", a " + w->cls);
    return false;
  }
  return true;
}

void HostForm::setText(const char *widget, const char *text) {
  setPropertyString(widget, "text", text);
}

// On an error out is left unwritten, so the caller's earlier contents remain.
void HostForm::text(const char *widget, char *out, const int &size) {
  propertyString(widget, "text", out, size);
}

bool HostForm::isEnabled(const char *widget) {
  Widget *w = find(widget, "isEnabled");
  return w != nullptr && w->enabled;
}

void HostForm::setChecked(const char *widget, const int &checked) {
  Widget *w = find(widget, "setChecked");
  if (w == nullptr) return;
  if (w->cls != "QCheckBox" && w->cls != "QRadioButton") {
    error("setChecked on " + w->name + ", a " + w->cls);
    return;
  }
  // Sets this one widget only; checking a radio button does not uncheck its neighbours.
  w->checked = checked != 0;
}

int HostForm::isChecked(const char *widget) {
  Widget *w = find(widget, "isChecked");
  return w != nullptr && w->checked ? 1 : 0;
}

void HostForm::tableWidgetSetItem(const char *widget, const int &, const int &, const char *) {
  error(std::string("tableWidgetSetItem on ") + str(widget) + ": the form has no table");
}
void HostForm::tableWidgetGetItem(const char *widget, const int &, const int &, char *out,
                                  const int &size) {
  // The output gets a defined value before the error is logged, so the caller does not read an
  // uninitialised buffer.
  if (out != nullptr && size > 0) out[0] = '\0';
  error(std::string("tableWidgetGetItem on ") + str(widget) + ": the form has no table");
}
void HostForm::tableWidgetCurrentRow(const char *widget, int &row) {
  row = -1;
  error(std::string("tableWidgetCurrentRow on ") + str(widget) + ": the form has no table");
}
void HostForm::tableWidgetCurrentCol(const char *widget, int &column) {
  column = -1;
  error(std::string("tableWidgetCurrentCol on ") + str(widget) + ": the form has no table");
}
void HostForm::tableWidgetRemoveRow(const char *widget, const int &) {
  error(std::string("tableWidgetRemoveRow on ") + str(widget) + ": the form has no table");
}
void HostForm::tableWidgetRemoveCol(const char *widget, const int &) {
  error(std::string("tableWidgetRemoveCol on ") + str(widget) + ": the form has no table");
}

// Nothing is shown and nothing waits; the text is kept as "title: message".
void HostForm::messageBox(const char *title, const char *message) {
  host_->messages.push_back(str(title) + ": " + str(message));
}

// No widget here holds a double, so a call on an existing widget is an error. For an unknown name
// find has already logged one, which keeps it to one error per call.
void HostForm::setPropertyDouble(const char *widget, const char *property, const double &) {
  if (Widget *w = find(widget, "setPropertyDouble"))
    error(std::string("setPropertyDouble of ") + str(property) + " on " + w->name + ", a " +
          w->cls);
}

void HostForm::propertyDouble(const char *widget, const char *property, double &value) {
  value = 0.0;
  if (Widget *w = find(widget, "propertyDouble"))
    error(std::string("propertyDouble of ") + str(property) + " on " + w->name + ", a " + w->cls);
}

void HostForm::setPropertyString(const char *widget, const char *property, const char *value) {
  Widget *w = find(widget, "setPropertyString");
  if (w == nullptr) return;
  if (property == nullptr || std::strcmp(property, "text") != 0 ||
      (w->cls != "QLineEdit" && w->cls != "QLabel" && w->cls != "QPushButton")) {
    error("setPropertyString of an unknown property on " + w->name);
    return;
  }
  w->text = value != nullptr ? value : "";
  if (w->cls == "QLineEdit")
    w->text.resize(std::min(w->text.size(), static_cast<size_t>(std::max(0, w->maxLength))));
}

// Copies as much as fits and terminates it. A null or empty buffer is skipped without an error.
void HostForm::propertyString(const char *widget, const char *property, char *value,
                              const int &size) {
  Widget *w = find(widget, "propertyString");
  if (w == nullptr || value == nullptr || size <= 0) return;
  if (property == nullptr || std::strcmp(property, "text") != 0) {
    error("propertyString of an unknown property on " + w->name);
    return;
  }
  std::snprintf(value, static_cast<size_t>(size), "%s", w->text.c_str());
}

// Keeps the range ordered, as std::clamp requires: the limit being set wins and pushes the other
// one along. With a range of 0 to 50 and value 20, setting minimum to 60 gives 60 to 60 and value
// 60.
void HostForm::setPropertyInt(const char *widget, const char *property, const int &value) {
  Widget *w = find(widget, "setPropertyInt", "QSpinBox");
  if (w == nullptr) return;
  const std::string p = property != nullptr ? property : "";
  if (p == "value") {
    w->value = std::clamp(value, w->minimum, w->maximum);
  } else if (p == "maximum") {
    w->maximum = value;
    w->minimum = std::min(w->minimum, value);
    w->value = std::clamp(w->value, w->minimum, w->maximum);
  } else if (p == "minimum") {
    w->minimum = value;
    w->maximum = std::max(w->maximum, value);
    w->value = std::clamp(w->value, w->minimum, w->maximum);
  } else {
    error("setPropertyInt of an unknown property on " + w->name);
  }
}

// On an error value keeps what the caller put there, whereas propertyDouble sets it to 0 first.
void HostForm::propertyInt(const char *widget, const char *property, int &value) {
  Widget *w = find(widget, "propertyInt", "QSpinBox");
  if (w == nullptr) return;
  const std::string p = property != nullptr ? property : "";
  if (p == "value")
    value = w->value;
  else if (p == "maximum")
    value = w->maximum;
  else if (p == "minimum")
    value = w->minimum;
  else
    error("propertyInt of an unknown property on " + w->name);
}

// ---- Facade ----------------------------------------------------------------------------

namespace {
double julianNow() {
  const double unix =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A day has 86400 seconds, and 2440587.5 is the Julian date of the Unix epoch, since Julian days
  // begin at noon. Unix time 43200 therefore gives 2440588.0.
  return unix / 86400.0 + 2440587.5;
}
}  // namespace

void HostFacade::version(char *out, const int &size) const {
  if (out != nullptr && size > 0) std::snprintf(out, static_cast<size_t>(size), "x2host 1.0");
}

int HostFacade::build() const {
  return 13000;
}

double HostFacade::julianDate() const {
  return julianNow();
}

double HostFacade::lst() const {
  // Mean sidereal time at longitude 0, in hours.
  const double hours =
      std::fmod(18.697374558 + 24.06570982441908 * (julianNow() - 2451545.0), 24.0);
  // fmod keeps the sign of its first operand, so a clock set before the reference date can give a
  // negative result; -1 becomes 23.
  return hours < 0 ? hours + 24.0 : hours;
}

// Plain difference in hours, not folded: sidereal time 2 and right ascension 5 give -3.
double HostFacade::hourAngle(const double &rightAscension) const {
  return lst() - rightAscension;
}

int HostFacade::localDateTime(int &year, int &month, int &day, int &hour, int &minute,
                              double &second, int &daylightSaving) const {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);  // the harness's time zone is UTC
  // tm counts years from 1900 and months from 0, so both need an offset.
  year = tm.tm_year + 1900;
  month = tm.tm_mon + 1;
  day = tm.tm_mday;
  hour = tm.tm_hour;
  minute = tm.tm_min;
  second = tm.tm_sec;
  daylightSaving = 0;
  return 0;
}

// The text takes 19 characters and a terminator, so the caller's buffer needs at least 20 bytes.
int HostFacade::utInISO8601(char *out, const int &size) const {
  if (out == nullptr || size <= 0) return 211;
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(out, static_cast<size_t>(size), "%Y-%m-%dT%H:%M:%S", &tm);
  return 0;
}

int HostFacade::localDateTime(char *out, const int &size) const {
  return utInISO8601(out, size);
}

// No sky model in the harness.
int HostFacade::EqToHz(const double &, const double &, double &, double &) const {
  return 11000;
}
int HostFacade::HzToEq(const double &, const double &, double &, double &) const {
  return 11000;
}

void HostFacade::pathToWriteConfigFilesTo(char *out, const int &size) const {
  if (out != nullptr && size > 0)
    std::snprintf(out, static_cast<size_t>(size), "%s", host_->formsDir.c_str());
}

// Creates and deletes forms for the plug-in. The void pointers carry no type, so in must have been
// passed as an X2GUIEventInterface pointer and out as the address of an X2GUIInterface pointer.
// Other commands return 1.
int HostFacade::doCommand(const int &command, void *in, void *out) const {
  auto **slot = static_cast<X2GUIInterface **>(out);
  if (command == GET_X2UI) {
    ++host_->createRequests;
    if (slot == nullptr) return 1;
    // Planned failures are used up one per request and come before planned nulls. With
    // createFailures 1 and createNulls 1, the first request returns 1, the second returns 0 with a
    // null form, and the third gets a real one.
    if (host_->createFailures > 0) {
      --host_->createFailures;
      return 1;
    }
    if (host_->createNulls > 0) {
      --host_->createNulls;
      *slot = nullptr;
      return 0;
    }
    *slot = new HostForm(static_cast<X2GUIEventInterface *>(in), host_);
    ++host_->created;
    return 0;
  }
  if (command == UNGET_X2UI) {
    // The slot is nulled after the delete, so releasing it again ends here with 1 instead of
    // deleting twice.
    if (slot == nullptr || *slot == nullptr) return 1;
    delete *slot;
    *slot = nullptr;
    ++host_->disposed;
    return 0;
  }
  return 1;
}

}  // namespace x2host
