// The host calls the driver from several threads at once: an imaging thread
// takes frames while another polls the temperature and the filter wheel and
// a third asks for the FITS key. The host mutex serializes them; nothing
// locks twice and every frame arrives whole.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "adapter_emulator.h"
#include "imaging.h"
#include "plugin_fixture.h"

using namespace x2test;

// Runs three threads against one linked driver and adds up mismatches in an atomic counter. The
// imaging thread takes six frames and then sets done, which ends the loops of the two polling
// threads. All three are joined before the counter is read and the driver disconnected. The mutex
// counters are checked after the driver's scope has closed, so the locking done while it is
// destroyed counts as well, and the adapter is stopped last.
TEST(PluginConcurrency, HostThreadsShareOneDriver) {
  std::string error;
  auto plugin = x2host::Plugin::open(X2_ETH_PLUGIN, error);
  ASSERT_TRUE(plugin) << error;
  zelsim::AdapterCameraSpec spec = zelsim::adapter_camera(3216, 11, 64, 48);
  spec.filter_count = 5;
  zelsim::AdapterEmulator adapter({spec});
  ASSERT_TRUE(adapter.start(&error)) << error;
  adapter.set_value(11, 11, 0.5f);
  // This is the gain the keys thread expects back from the FITS key. 1.5 has an exact float and
  // double form, so a plain comparison is enough.
  adapter.set_value(11, 20, 1.5f);
  reinterpret_cast<void (*)(const char *, uint16_t)>(plugin->symbol("zelcam_configure_eth"))(
      "127.0.0.1", adapter.port());
  x2host::HostServices services;
  services.settings->set("zeleth", "last_ip", "127.0.0.1");
  services.settings->set("zeleth", "last_id", "11");
  {
    x2host::Driver driver(*plugin, services);
    ASSERT_EQ(driver.link(), 0);
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread imaging([&] {
      for (int i = 0; i < 6; ++i) {
        x2host::FrameRequest r;
        r.seconds = 0.02;
        r.binX = r.binY = 1 + i % 2;
        x2host::Frame frame;
        std::string why;
        // The binning alternates between 1 and 2, so a whole frame has 64 * 48 = 3072 or 32 * 24 =
        // 768 pixels. A bad frame is counted and the loop goes on, so done is still set and the
        // pollers can end.
        if (x2host::takeFrame(driver, r, frame, why) != 0 ||
            frame.pixels.size() != static_cast<size_t>(64 / r.binX * (48 / r.binY)))
          ++failures;
      }
      done = true;
    });
    std::thread cooling([&] {
      while (!done) {
        double t = 0, power = 0, setpoint = 0;
        bool regulating = false;
        char text[64];
        if (driver->CCQueryTemperature(t, power, text, sizeof text, regulating, setpoint) != 0)
          ++failures;
        int count = 0;
        if (driver.filterWheel()->filterCount(count) != 0 || count != 5) ++failures;
        driver->CCRegulateTemp(true, -10.0);
      }
    });
    std::thread keys([&] {
      while (!done) {
        x2host::HostString key, comment;
        double gain = 0;
        driver.fitsKeys()->valueForDoubleField(0, key, comment, gain);
        if (gain != 1.5) ++failures;
        int modes = 0;
        driver->CCGetNumBins(kIndex, CCD_IMAGER, modes);
      }
    });
    imaging.join();
    cooling.join();
    keys.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(driver.disconnect(), 0);
  }
  EXPECT_EQ(services.mutex->recursiveLocks.load(), 0);
  EXPECT_EQ(services.mutex->foreignUnlocks.load(), 0);
  adapter.stop();
}
