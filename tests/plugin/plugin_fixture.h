// Shared pieces of the plug-in tests: both deliverables loaded through the
// host harness, as the host loads them, with the harness's host services.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "plugin_host.h"

namespace x2test {

struct Deliverable {
  const char *path;
  bool ethernet;
  const char *section;  // settings section word
  const char *form;     // form file
};

inline const Deliverable kUsb{X2_USB_PLUGIN, false, "zelusb", "x2zelusb.ui"};
inline const Deliverable kEth{X2_ETH_PLUGIN, true, "zeleth", "x2zeleth.ui"};

// Keeps the listed test names short and stable.
inline void PrintTo(const Deliverable &d, std::ostream *os) {
  *os << (d.ethernet ? "eth" : "usb");
}

inline std::string deliverableName(const ::testing::TestParamInfo<Deliverable> &info) {
  return info.param.ethernet ? "eth" : "usb";
}

// One loaded plug-in and the services its driver objects get. TearDown
// fails the test on any misuse the harness saw: a recursive or foreign
// lock of the host mutex, or a form call on a widget the form lacks.
class PluginTest : public ::testing::TestWithParam<Deliverable> {
 protected:
  void SetUp() override {
    std::string error;
    plugin = x2host::Plugin::open(GetParam().path, error);
    ASSERT_TRUE(plugin) << error;
    services.forms->formsDir = X2_FORMS_DIR;
  }
  void TearDown() override {
    driver.reset();
    EXPECT_EQ(services.mutex->recursiveLocks.load(), 0) << "a locked operation locked again";
    EXPECT_EQ(services.mutex->foreignUnlocks.load(), 0);
    EXPECT_TRUE(services.forms->errors.empty()) << services.forms->errors.front();
  }
  x2host::Driver &make() {
    driver = std::make_unique<x2host::Driver>(*plugin, services, 7);
    EXPECT_TRUE(driver->valid());
    return *driver;
  }
  CameraDriverInterface &cam() { return *driver->camera(); }
  std::string section() const { return GetParam().section; }

  std::unique_ptr<x2host::Plugin> plugin;
  x2host::HostServices services;
  std::unique_ptr<x2host::Driver> driver;
};

constexpr enumCameraIndex kIndex = CI_PLUGIN;

}  // namespace x2test
