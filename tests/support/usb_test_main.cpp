// main() for GoogleTest binaries that use the emulated USB bus. The bus needs
// umockdev's preload library in the process, so a binary started without it
// executes itself again under it. Listing the tests (--gtest_list_tests, as
// ctest's discovery does) needs no bus and runs as is.
#include <gtest/gtest.h>

#include <cstring>

#include "preload.h"
#include "usb_bus.h"

namespace {

bool listing_only(int argc, char **argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  const bool listing = listing_only(argc, argv);  // before gtest eats the flags
  if (!listing && !zelsim::run_under_umockdev(argv, "[zelsim-usb] error")) return 1;
  ::testing::InitGoogleTest(&argc, argv);
  // The testbed must exist before the first libusb_init of the process:
  // libusb's hot-plug monitor only sees uevents of a testbed it started
  // after.
  if (!listing) zelsim::UsbBus::instance().hold_listener();
  const int rc = RUN_ALL_TESTS();
  if (!listing) zelsim::UsbBus::instance().quiesce();
  return rc;
}
