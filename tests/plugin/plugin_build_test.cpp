// What the deliverables carry: their exported symbols, their own copy of the
// library, no thread-local storage, and settings forms that Qt's uic accepts with the widgets the
// dialog addresses, and whose uic output compiles against Qt's headers.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "host_services.h"
#include "plugin_fixture.h"
#include "plugin_host.h"

using namespace x2test;

namespace {
std::string run(const std::string &command, int &status) {
  std::string output;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) {
    status = -1;
    return output;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) output.append(buffer, n);
  status = pclose(p);
  return output;
}

// Widget name -> class the dialog relies on, and whether only the Ethernet
// form has it.
struct FormWidget {
  const char *name;
  const char *cls;
  bool ethernetOnly;
};
constexpr FormWidget kDialogWidgets[] = {
    {"comboBox", "QComboBox", false},       {"comboBox_2", "QComboBox", false},
    {"lineEdit", "QLineEdit", false},       {"label_3", "QLabel", false},
    {"lineEdit_2", "QLineEdit", false},     {"label_4", "QLabel", false},
    {"lineEdit_3", "QLineEdit", false},     {"label_5", "QLabel", false},
    {"spinBox", "QSpinBox", false},         {"label_6", "QLabel", false},
    {"spinBox_2", "QSpinBox", false},       {"label_7", "QLabel", false},
    {"spinBox_3", "QSpinBox", false},       {"label_8", "QLabel", false},
    {"lineEdit_4", "QLineEdit", true},      {"pushButton", "QPushButton", true},
    {"pushButtonOK", "QPushButton", false}, {"pushButtonCancel", "QPushButton", false},
};

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// s with its first `from` replaced; the case fails when `from` is missing.
std::string edited(std::string s, const std::string &from, const std::string &to) {
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}
}  // namespace

class PluginBuildTest : public ::testing::TestWithParam<Deliverable> {};

TEST_P(PluginBuildTest, ExportsOnlyTheEntryPointsAndTheLibrary) {
  int status = 0;
  const std::string symbols =
      run(std::string("nm -D --defined-only ") + GetParam().path + " 2>&1", status);
  ASSERT_EQ(status, 0) << symbols;
  std::set<std::string> names;
  std::istringstream lines(symbols);
  for (std::string l; std::getline(lines, l);) {
    // "<address> <type> <name>"
    std::istringstream fields(l);
    std::string address, type, name;
    if (!(fields >> address >> type >> name)) continue;
    names.insert(name);
    const bool allowed = name == "sbPlugInName2" || name == "sbPlugInFactory2" ||
                         name == "read_eeprom" || name.rfind("zelcam_", 0) == 0 ||
                         name.rfind("zelusb_", 0) == 0;
    EXPECT_TRUE(allowed) << "exported: " << name;
  }
  for (const char *needed : {"sbPlugInName2", "sbPlugInFactory2", "zelcam_initialize_usb",
                             "zelcam_initialize_eth", "zelcam_release", "read_eeprom"})
    EXPECT_EQ(names.count(needed), 1u) << needed;
}

// Every host interface is pure or inline: binding to the host needs no
// symbol of the host's at load time.
TEST_P(PluginBuildTest, NeedsNoSymbolOfTheHost) {
  int status = 0;
  const std::string undefined =
      run(std::string("nm -D --undefined-only ") + GetParam().path + " 2>&1", status);
  ASSERT_EQ(status, 0) << undefined;
  std::istringstream lines(undefined);
  for (std::string l; std::getline(lines, l);) {
    for (const char *host : {"Interface", "X2", "TheSkyX"})
      EXPECT_EQ(l.find(host), std::string::npos) << "needs from the host: " << l;
  }
}

namespace {
// Whether a 64-bit ELF file has a PT_TLS program header: 1 yes, 0 no, -1 not
// such a file (the reason in why).
int hasTlsSegment(const std::string &path, std::string &why) {
  const std::string elf = readFile(path);
  Elf64_Ehdr eh{};
  if (elf.size() < sizeof eh) {
    why = "shorter than an ELF header";
    return -1;
  }
  memcpy(&eh, elf.data(), sizeof eh);
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_phentsize != sizeof(Elf64_Phdr)) {
    why = "not a 64-bit ELF file";
    return -1;
  }
  if (eh.e_phoff > elf.size() || eh.e_phnum > (elf.size() - eh.e_phoff) / sizeof(Elf64_Phdr)) {
    why = "program headers past the end of the file";
    return -1;
  }
  for (size_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    memcpy(&ph, elf.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type == PT_TLS) return 1;
  }
  return 0;
}
}  // namespace

// A plug-in is unloaded while the host's threads live on, so it keeps no
// thread-local storage: each thread's block of a loaded-later module is
// allocated on first use, and AddressSanitizer's leak check misreads such a
// block when the heap puts it 16 bytes past a page boundary, crashing at
// exit depending on where the build lies (the paths it stores shift the heap).
TEST_P(PluginBuildTest, CarriesNoThreadLocalStorage) {
  std::string why;
  EXPECT_EQ(hasTlsSegment(GetParam().path, why), 0) << GetParam().path << " " << why;
  // The reader sees the segment where there is one: the C library has it.
  Dl_info libc{};
  ASSERT_NE(dladdr(reinterpret_cast<void *>(&printf), &libc), 0);
  EXPECT_EQ(hasTlsSegment(libc.dli_fname, why), 1) << libc.dli_fname << " " << why;
}

TEST(PluginBuild, EachDeliverableCarriesItsOwnLibrary) {
  void *usb = dlopen(X2_USB_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  void *eth = dlopen(X2_ETH_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(usb, nullptr) << dlerror();
  ASSERT_NE(eth, nullptr) << dlerror();
  EXPECT_NE(dlsym(usb, "zelcam_configure_eth"), dlsym(eth, "zelcam_configure_eth"));
  EXPECT_NE(dlsym(usb, "sbPlugInFactory2"), dlsym(eth, "sbPlugInFactory2"));
  dlclose(eth);
  dlclose(usb);
}

TEST_P(PluginBuildTest, FormPassesUicWithTheDialogWidgets) {
  const std::string form = std::string(X2_FORMS_DIR) + "/" + GetParam().form;
  int status = 0;
  const std::string header = run(std::string(X2_UIC) + " " + form + " 2>&1", status);
  ASSERT_EQ(status, 0) << header;
  // uic declares one member per widget: "QComboBox *comboBox;".
  std::map<std::string, std::string> declared;
  std::istringstream lines(header);
  for (std::string l; std::getline(lines, l);) {
    std::istringstream fields(l);
    std::string cls, member, rest;
    if (!(fields >> cls >> member) || (fields >> rest)) continue;
    if (cls.size() < 2 || cls[0] != 'Q' || member.size() < 3 || member.front() != '*' ||
        member.back() != ';')
      continue;
    declared[member.substr(1, member.size() - 2)] = cls;
  }
  std::map<std::string, x2host::Widget> parsed;
  std::string error;
  ASSERT_TRUE(x2host::loadUiFile(form, parsed, error)) << error;
  for (const FormWidget &w : kDialogWidgets) {
    if (w.ethernetOnly && !GetParam().ethernet) {
      EXPECT_EQ(declared.count(w.name), 0u) << w.name << " belongs to the Ethernet form only";
      continue;
    }
    ASSERT_EQ(declared.count(w.name), 1u) << w.name;
    EXPECT_EQ(declared[w.name], w.cls) << w.name;
    EXPECT_EQ(parsed[w.name].cls, w.cls) << w.name;  // the harness reads the file alike
  }
  // The host's rule: a dialog holding the promoted frame, every control in it.
  EXPECT_NE(header.find("#include \"x2form.h\""), std::string::npos);
  EXPECT_NE(header.find("X2Form *X2Form;"), std::string::npos);
  EXPECT_NE(header.find("setupUi(QDialog *X2Camera)"), std::string::npos);
  EXPECT_EQ(parsed["X2Form"].cls, "X2Form");
  EXPECT_EQ(parsed["X2Form"].parent, "X2Camera");
  for (const char *button : {"pushButtonOK", "pushButtonCancel"})
    EXPECT_EQ(parsed[button].parent, "X2Form") << button;
  EXPECT_EQ(parsed["pushButtonOK"].text, "OK");
  EXPECT_EQ(parsed["pushButtonCancel"].text, "Cancel");
  // The fields start as the dialog expects them before a camera is shown.
  EXPECT_EQ(parsed["lineEdit"].text, "0");
  EXPECT_EQ(parsed["lineEdit_3"].text, "0.0");
  EXPECT_EQ(parsed["spinBox"].minimum, 0);
}

namespace {
// A scratch folder of this process.
std::string scratch(const std::string &name) {
  return ::testing::TempDir() + "x2" + name + "_" + std::to_string(getpid());
}

// Compiles a form's uic output against Qt's headers and the stub x2form.h,
// as a program using the form would; false with the complaint in output when
// uic or the compiler refuses it. The host's rule gives the frame its class's
// own name, so uic declares a member "X2Form *X2Form;" that hides the class:
// the host loads the file at run time and never meets it, a compiler refuses
// it. The copy compiled here names the frame's object otherwise, nothing else.
bool formCompiles(const std::string &formText, const std::string &dir, std::string &output) {
  std::filesystem::create_directories(dir);
  const std::string ui = dir + "/form.ui", header = dir + "/ui_form.h", use = dir + "/use.cpp";
  std::ofstream(ui, std::ios::binary | std::ios::trunc)
      << edited(formText, "name=\"X2Form\"", "name=\"x2FormFrame\"");
  std::ofstream(use, std::ios::trunc)
      << "#include \"ui_form.h\"\n"
         "void build(QDialog *dialog) { Ui_X2Camera ui; ui.setupUi(dialog); }\n";
  int status = 0;
  output = run(std::string(X2_UIC) + " '" + ui + "' -o '" + header + "' 2>&1", status);
  if (status != 0) {
    std::filesystem::remove_all(dir);
    return false;
  }
  output = run(std::string(X2_CXX) + " -std=c++17 -fPIC -fsyntax-only -I'" + X2_FORM_STUB_DIR +
                   "' " + X2_QT_CFLAGS + " '" + use + "' 2>&1",
               status);
  std::filesystem::remove_all(dir);
  return status == 0;
}
}  // namespace

TEST_P(PluginBuildTest, FormsUicOutputCompilesWithTheStubX2Form) {
  ASSERT_TRUE(X2_QT_FOUND) << "Qt's development headers (Qt5Widgets) were not found when the "
                              "build was configured: scripts/install-deps installs qtbase5-dev";
  const std::string form = readFile(std::string(X2_FORMS_DIR) + "/" + GetParam().form);
  std::string output;
  EXPECT_TRUE(formCompiles(form, scratch(std::string("uic_") + GetParam().section), output))
      << output;
}

// The compile catches what uic lets through: a widget class Qt does not
// have, a promoted frame whose header is not there, a property the widget's
// class lacks.
TEST(PluginBuild, FormCompileRefusesWhatQtWouldNotBuild) {
  ASSERT_TRUE(X2_QT_FOUND) << "Qt's development headers (Qt5Widgets) were not found when the "
                              "build was configured: scripts/install-deps installs qtbase5-dev";
  const std::string good = readFile(std::string(X2_FORMS_DIR) + "/" + kUsb.form);
  const struct {
    const char *what;
    std::string text;
    const char *complaint;
  } cases[] = {
      {"unknown widget class",
       edited(good, "<widget class=\"QLabel\" name=\"label\">",
              "<widget class=\"QLabl\" name=\"label\">"),
       "qlabl.h"},
      {"frame header missing",
       edited(good, "<header>x2form.h</header>", "<header>x2frame.h</header>"), "x2frame.h"},
      {"property the class lacks",
       edited(good, "<widget class=\"QLabel\" name=\"label\">",
              "<widget class=\"QLabel\" name=\"label\"><property name=\"maximum\">"
              "<number>3</number></property>"),
       "setMaximum"},
  };
  int n = 0;
  for (const auto &c : cases) {
    std::string output;
    EXPECT_FALSE(formCompiles(c.text, scratch("uic_bad" + std::to_string(n++)), output)) << c.what;
    EXPECT_NE(output.find(c.complaint), std::string::npos) << c.what << ": " << output;
  }
}

// A form that breaks the host's rule is refused with the reason, and the
// dialog then reports the failed load instead of running a form the host
// would not show.
TEST_P(PluginBuildTest, HarnessRefusesFormsThatBreakTheHostsRule) {
  const std::string good = readFile(std::string(X2_FORMS_DIR) + "/" + GetParam().form);
  const std::string frameStart = "    <widget class=\"X2Form\" name=\"X2Form\">";
  const struct {
    const char *what;
    std::string text;
    const char *reason;
  } cases[] = {
      {"top level not a dialog",
       edited(good, "<widget class=\"QDialog\" name=\"X2Camera\">",
              "<widget class=\"QWidget\" name=\"X2Camera\">"),
       "not a QDialog"},
      {"plain frame, not promoted",
       edited(good, frameStart, "    <widget class=\"QFrame\" name=\"X2Form\">"),
       "promoted class X2Form"},
      {"wrong header", edited(good, "<header>x2form.h</header>", "<header>frame.h</header>"),
       "header x2form.h"},
      {"control outside the frame",
       edited(good, "   <item>\n" + frameStart,
              "   <item>\n    <widget class=\"QLabel\" name=\"stray\"/>\n   </item>\n   <item>\n" +
                  frameStart),
       "control \"stray\" is outside"},
      {"no OK button", edited(good, "name=\"pushButtonOK\"", "name=\"pushButtonAccept\""),
       "no push button \"pushButtonOK\""},
      {"Cancel inside a group box",
       edited(good, "<widget class=\"QPushButton\" name=\"pushButtonCancel\">",
              "<widget class=\"QGroupBox\" name=\"box\"><widget class=\"QPushButton\" "
              "name=\"pushButtonCancel\"/></widget><widget class=\"QPushButton\" "
              "name=\"pushButtonCancel_old\">"),
       "\"pushButtonCancel\" is not directly inside"},
  };
  const std::string dir = ::testing::TempDir() + "x2forms_" + GetParam().section;
  std::filesystem::create_directories(dir);
  for (const auto &c : cases) {
    const std::string path = dir + "/" + GetParam().form;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    std::map<std::string, x2host::Widget> widgets;
    std::string error;
    EXPECT_FALSE(x2host::loadUiFile(path, widgets, error)) << c.what;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;

    std::string why;
    auto plugin = x2host::Plugin::open(GetParam().path, why);
    ASSERT_TRUE(plugin) << why;
    if (GetParam().ethernet) {
      // Nothing listens on port 1 of loopback: no camera to list.
      reinterpret_cast<void (*)(const char *, uint16_t)>(plugin->symbol("zelcam_configure_eth"))(
          "127.0.0.1", 1);
    }
    x2host::HostServices services;
    services.forms->formsDir = dir;
    services.settings->set("zeleth", "last_ip", "127.0.0.1");
    services.forms->script = {*x2host::parseUserAction("accept")};
    x2host::Driver driver(*plugin, services);
    EXPECT_NE(driver.dialog()->execModalSettingsDialog(), 0) << c.what;
    EXPECT_EQ(services.forms->disposed, 1) << c.what;
    ASSERT_FALSE(services.forms->errors.empty()) << c.what;
    EXPECT_NE(services.forms->errors.front().find(c.reason), std::string::npos) << c.what;
  }
  std::filesystem::remove_all(dir);
}

// Runs each TEST_P of this file once per deliverable; the plain TEST opens both libraries itself
// and runs once.
INSTANTIATE_TEST_SUITE_P(Deliverables, PluginBuildTest, ::testing::Values(kUsb, kEth),
                         deliverableName);
