// The settings dialog's own paths through the host's form services: no
// facade, form requests that fail, a missing form file, no exchange, the
// form's run result, and the Ethernet address button's form reset.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "plugin_fixture.h"

using namespace x2test;

// Drives the settings dialog with scripted user actions and compares its result code with what the
// host's form services recorded. The tests run once for the USB and once for the Ethernet
// deliverable. For Ethernet, the setup first points the plug-in at a port without a listener, and
// this must happen before a test calls make. Each test then builds a driver, plays a script
// through run and reads counters and widget states from services.forms.
class PluginDialogTest : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    if (GetParam().ethernet) {
      // An adapter address where nothing listens: listing finds no camera
      // at once.
      const int s = socket(AF_INET, SOCK_STREAM, 0);
      // The port stays 0 here, so bind lets the system pick a free one. getsockname reads the
      // choice back into the same structure, and closing the socket leaves the port without a
      // listener.
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
      close(s);
      services.settings->set("zeleth", "last_ip", "127.0.0.1");
      auto configure = reinterpret_cast<void (*)(const char *, uint16_t)>(
          plugin->symbol("zelcam_configure_eth"));
      configure("127.0.0.1", ntohs(a.sin_port));
    }
  }
  // Replaces the previous script, so a test may call this several times. Each string must be one
  // that parseUserAction understands, because its result is dereferenced directly. Returns the
  // dialog's own result code.
  int run(std::vector<const char *> script) {
    services.forms->script.clear();
    for (const char *a : script) services.forms->script.push_back(*x2host::parseUserAction(a));
    return driver->dialog()->execModalSettingsDialog();
  }
};

TEST_P(PluginDialogTest, RunsTheFormAndDisposesOfIt) {
  make();
  EXPECT_EQ(driver->dialog()->initModalSettingsDialog(), 0);
  EXPECT_EQ(run({"accept"}), 0);
  EXPECT_EQ(services.forms->loadedFile, GetParam().form);
  EXPECT_EQ(services.forms->loadedDeviceType, 3);
  EXPECT_EQ(services.forms->loadedInstance, 7);
  EXPECT_EQ(services.forms->created, 1);
  EXPECT_EQ(services.forms->disposed, 1);
  EXPECT_TRUE(services.forms->lastWidgets.at("comboBox").items.empty());
  // No camera listed: accepting chooses none.
  driver.reset();
  EXPECT_FALSE(services.settings->get(section(), "last_id"));
}

TEST_P(PluginDialogTest, FormFailures) {
  struct Case {
    const char *what;
    std::function<void(x2host::HostServices &)> setup;
    int result;
    int created, disposed;
  };
  // One failed or empty form request is made good by a second one; two in a row end in 211. A form
  // that was created is disposed of in every row, also when the dialog then fails. The code of a
  // failed form run, 42 here, is handed through unchanged.
  const Case cases[] = {
      {"first request fails", [](auto &s) { s.forms->createFailures = 1; }, 0, 1, 1},
      {"first request gives none", [](auto &s) { s.forms->createNulls = 1; }, 0, 1, 1},
      {"both requests fail", [](auto &s) { s.forms->createFailures = 2; }, 211, 0, 0},
      {"no form at all", [](auto &s) { s.forms->createNulls = 2; }, 211, 0, 0},
      {"no exchange", [](auto &s) { s.forms->noExchange = true; }, 211, 1, 1},
      {"form file missing", [](auto &s) { s.forms->formsDir = "/nonexistent"; }, 1, 1, 1},
      {"form run fails", [](auto &s) { s.forms->execResult = 42; }, 42, 1, 1},
  };
  for (const Case &c : cases) {
    // Fresh services reset the counters and the failure budgets of the previous row. The default
    // form directory has to be set before the row's setup, because one row replaces it.
    services = x2host::HostServices{};
    services.forms->formsDir = X2_FORMS_DIR;
    c.setup(services);
    make();
    EXPECT_EQ(run({"accept"}), c.result) << c.what;
    EXPECT_EQ(services.forms->created, c.created) << c.what;
    EXPECT_EQ(services.forms->disposed, c.disposed) << c.what;
    services.forms->errors.clear();  // the missing file is reported there
  }
  services = x2host::HostServices{};
  services.nullFacade = true;
  make();
  EXPECT_EQ(driver->dialog()->execModalSettingsDialog(), 211);
}

TEST_P(PluginDialogTest, AddressButtonResetsTheForm) {
  if (!GetParam().ethernet) GTEST_SKIP() << "the Ethernet form's button";
  make();
  ASSERT_EQ(run({"click:pushButton", "cancel"}), 0);
  const auto &w = services.forms->lastWidgets;
  EXPECT_EQ(w.at("lineEdit").text, "0");
  EXPECT_EQ(w.at("lineEdit_2").text, "0");
  EXPECT_EQ(w.at("lineEdit_3").text, "0.0");
  for (const char *name : {"lineEdit", "label_3", "lineEdit_2", "label_4", "lineEdit_3", "label_5",
                           "spinBox", "label_6", "spinBox_2", "label_7", "spinBox_3", "label_8"})
    EXPECT_TRUE(w.at(name).enabled) << name;
  for (const char *name : {"spinBox", "spinBox_2", "spinBox_3"})
    EXPECT_EQ(w.at(name).maximum, 0) << name;
  EXPECT_TRUE(w.at("comboBox_2").items.empty());
}

INSTANTIATE_TEST_SUITE_P(Deliverables, PluginDialogTest, ::testing::Values(kUsb, kEth),
                         deliverableName);
