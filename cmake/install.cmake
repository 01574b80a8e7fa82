# Install locations beyond the library, header and zelcam.pc: the host's
# camera plug-in folder, the udev rule and the example configuration.
#
# ZELCAM_HOST_PLUGIN_DIR is where the host looks for camera plug-ins; the two
# plug-ins and their settings forms go there. A relative path is taken under
# CMAKE_INSTALL_PREFIX. The host's documentation names
# Resources/Common/PlugIns/CameraPlugIns inside its folder (PlugIns64 on 64-bit
# Windows) and does not say where a Linux installation keeps that folder, so
# a user install names it:
#   cmake -S . -B build -DZELCAM_HOST_PLUGIN_DIR="<TheSkyX folder>/Resources/Common/PlugIns/CameraPlugIns"
# The default keeps them with the library, for packagers and for copying by hand.
# STRING, not PATH: CMake would turn a relative folder given with -D into one
# under the current directory instead of under the prefix.
set(ZELCAM_HOST_PLUGIN_DIR "${CMAKE_INSTALL_LIBDIR}/zelcam" CACHE STRING
    "Folder where the host looks for camera plug-ins (the plug-ins and their .ui forms go there)")

# ZELCAM_HOST_LIST_DIR is where the camera list file goes ("cameralist
# Brelland Instruments.txt", the lines that make the host list the plug-ins):
# the folder of the host's own cameralist.txt, which the host's documentation
# does not name. The default keeps it with the plug-ins, for copying by hand;
# scripts/install-x2 finds the host's cameralist.txt and puts it beside it.
set(ZELCAM_HOST_LIST_DIR "${ZELCAM_HOST_PLUGIN_DIR}" CACHE STRING
    "Folder for the host's camera list file (next to the host's cameralist.txt)")

# The udev rule only takes effect in a folder udev reads (/usr/lib/udev/rules.d
# for a package, /etc/udev/rules.d for a local install); the default keeps it
# under the prefix so an install without root never fails.
option(ZELCAM_INSTALL_UDEV_RULE "Install the udev rule that gives the logged-in user the cameras" ON)
set(ZELCAM_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Folder for the udev rule (relative: under CMAKE_INSTALL_PREFIX)")

if(ZELCAM_INSTALL_UDEV_RULE)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/60-zelcam.rules
          DESTINATION ${ZELCAM_UDEV_RULES_DIR})
endif()
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/zelcam.ini DESTINATION ${CMAKE_INSTALL_DOCDIR})
