// The one place where the two deliverables differ: which transport the
// plug-in drives and the names that go with it. ZELCAM_X2_ETH selects the
// Ethernet adapter; without it the plug-in drives USB cameras.
#pragma once

#include "zelcam.h"

namespace zelx2 {

struct Transport {
  const char *section;     // settings section word, also the per-camera prefix
  const char *formFile;    // settings form the host loads
  const char *deviceName;  // deviceInfoNameShort / deviceInfoNameLong
  const char *driverInfo;  // driverInfoDetailedInfo
  camera_handle *(*initialize)(int cameraId);
  void (*enumerate)(zelcam_enumerate_callback callback);
};

#if defined(ZELCAM_X2_ETH)
inline constexpr bool kEthernet = true;
inline constexpr Transport kTransport = {"zeleth",
                                         "x2zeleth.ui",
                                         "Zel ETH camera",
                                         "Zel ETH camera driver for TheSkyX",
                                         zelcam_initialize_eth,
                                         zelcam_enumerate_eth};
#else
inline constexpr bool kEthernet = false;
inline constexpr Transport kTransport = {"zelusb",
                                         "x2zelusb.ui",
                                         "Zel USB camera",
                                         "Zel USB camera driver for TheSkyX",
                                         zelcam_initialize_usb,
                                         zelcam_enumerate_usb};
#endif

// Adapter address used until the user stores one (the library's own default).
inline constexpr const char *kDefaultAdapterAddress = "192.168.0.100";

}  // namespace zelx2
