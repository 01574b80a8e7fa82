// zelcam config: which configuration file applies and what every key ends
// up as, with a warning for every line the library reads otherwise.
#include <cstdio>
#include <cstring>

#include "commands.h"

namespace zelcmd {

namespace {

struct ConfigReport {
  std::vector<zelcam_config_note> raw;  // pointers valid during the callback only
  struct Item {
    std::string file, section, key, value, problem, used;
    int line;
    bool setting;
  };
  std::vector<Item> items;
};

// What the loader did instead, as the end of a sentence. The library says
// either what it did ("ignored", "its lines are ignored", "line ignored; ...")
// or the value it took ("0", "black (0x000000)", "abc (connections to the
// adapter will fail)").
std::string instead(const std::string &used) {
  if (used.empty()) return "";
  if (used == "ignored") return "; the line is ignored";
  if (used.rfind("line ignored; ", 0) == 0) {
    std::string rest = used.substr(14);
    if (const size_t at = rest.find("in section []"); at != std::string::npos)
      rest.replace(at, 13, "outside any section");
    return "; the line is ignored and " + rest;
  }
  if (used.find("ignored") != std::string::npos) return "; " + used;
  // A remark in brackets after the value goes after the sentence.
  const size_t open = used.find(" (");
  if (open != std::string::npos && used.back() == ')' &&
      used.find(' ', open + 2) != std::string::npos)
    return "; " + used.substr(0, open) + " is used instead" + used.substr(open);
  return "; " + used + " is used instead";
}

// "FILE:LINE: [section] KEY = VALUE: problem; X is used instead"; a line that
// is a section of its own stands alone.
std::string config_warning(const ConfigReport::Item &n) {
  const bool section_line = n.key.empty() && !n.value.empty() && n.value.front() == '[';
  std::string text = n.file + ":" + std::to_string(n.line) + ": ";
  if (!section_line && !n.section.empty()) text += "[" + n.section + "] ";
  text += n.key.empty() ? n.value : n.key + " = " + n.value;
  return text + ": " + n.problem + instead(n.used);
}

void collect_note(const zelcam_config_note *n, void *user) {
  static_cast<ConfigReport *>(user)->items.push_back(
      {n->file, n->section, n->key, n->value, n->problem ? n->problem : "", n->used ? n->used : "",
       n->line, n->setting != 0});
}

}  // namespace

int cmd_config(const Context &ctx, const Args &a) {
  std::string why;
  int id = 0;
  if (ctx.camera) {
    std::string number = *ctx.camera;
    if (number.rfind("usb:", 0) == 0 || number.rfind("eth:", 0) == 0) number = number.substr(4);
    const std::optional<long> n = to_int(number, 0, 2147483647L);
    if (!n) return usage_error("config", "--camera: a camera id");
    id = static_cast<int>(*n);
  }
  ConfigReport report;
  char path[4096];
  const int rc = zelcam_check_config(id, path, sizeof path, collect_note, &report);
  int warnings = 0;
  for (const auto &n : report.items) {
    if (n.setting) continue;
    ++warnings;
    warning(config_warning(n));
  }
  if (!ctx.config.empty() && rc != 0 && std::string(path) != ctx.config)
    warning("--config " + ctx.config +
            " was refused (not readable); the file below applies instead");
  if (a.has("--json")) {
    Json j;
    j.begin_object().key("camera").integer(id).key("file");
    if (rc != 0)
      j.str(path);
    else
      j.null();
    j.key("opened").boolean(rc == 1).key("settings").begin_array();
    for (const auto &n : report.items)
      if (n.setting)
        j.begin_object()
            .key("section")
            .str(n.section)
            .key("key")
            .str(n.key)
            .key("value")
            .str(n.value)
            .key("line")
            .integer(n.line)
            .end_object();
    j.end_array().key("warnings").begin_array();
    for (const auto &n : report.items)
      if (!n.setting)
        j.begin_object()
            .key("file")
            .str(n.file)
            .key("line")
            .integer(n.line)
            .key("section")
            .str(n.section)
            .key("key")
            .str(n.key)
            .key("value")
            .str(n.value)
            .key("problem")
            .str(n.problem)
            .key("used")
            .str(n.used)
            .end_object();
    j.end_array().end_object();
    std::fputs(j.text().c_str(), stdout);
  } else if (rc == 0) {
    std::printf(
        "no configuration file applies to %s: every setting has its default\n",
        id == 0 ? "cameras without a file of their own" : ("camera " + std::to_string(id)).c_str());
    std::printf(
        "(looked for %s in ~/.config/ and next to the program)\n",
        id == 0 ? "zelcam.ini" : ("zelcam." + std::to_string(id) + ".ini and zelcam.ini").c_str());
  } else if (rc < 0) {
    std::printf("configuration file: %s (cannot be opened: every setting has its default)\n", path);
  } else {
    std::printf("configuration file: %s\n", path);
    std::vector<std::vector<std::string>> rows;
    for (const auto &n : report.items)
      if (n.setting)
        rows.push_back({n.section == "filters" ? "filter " + n.key : n.key, n.value,
                        n.line > 0 ? "line " + std::to_string(n.line)
                                   : (n.section == "filters" ? "" : "default")});
    print_table(rows);
    if (id == 0) std::printf("(a camera with its own zelcam.<id>.ini uses that file instead)\n");
  }
  return warnings > 0 ? kConfigWarnings : kOk;
}

}  // namespace zelcmd
