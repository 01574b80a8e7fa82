# Install locations beyond the library, header and zelcam.pc: the host's
# camera plug-in folder, the udev rule and the example configuration.
#
# zelcam.pc finds its prefix from where it lies (${pcfiledir}), so a tree
# installed with --prefix or moved elsewhere keeps working. For the system
# prefix /usr the plain paths stay, as pkg-config expects of them: it drops
# -I/usr/include only when written so.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}"
   OR CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(ZELCAM_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _zelcam_pc_up "/x/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/x")
  string(REGEX REPLACE "/$" "" _zelcam_pc_up "${_zelcam_pc_up}")
  set(ZELCAM_PC_PREFIX "\${pcfiledir}/${_zelcam_pc_up}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ZELCAM_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(ZELCAM_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ZELCAM_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(ZELCAM_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/zelcam.pc.in ${PROJECT_BINARY_DIR}/zelcam.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zelcam.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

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

# The udev rule takes effect only in a folder udev reads (/usr/lib/udev/rules.d
# or /etc/udev/rules.d), whatever the prefix: so that is the default.
option(ZELCAM_INSTALL_UDEV_RULE "Install the udev rule that gives the cameras to the user at the seat and to plugdev" ON)
set(ZELCAM_UDEV_RULES_DIR "/usr/lib/udev/rules.d" CACHE STRING
    "Folder for the udev rule (udev reads /usr/lib/udev/rules.d and /etc/udev/rules.d; relative: under CMAKE_INSTALL_PREFIX)")

if(ZELCAM_INSTALL_UDEV_RULE)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/60-zelcam.rules
          DESTINATION ${ZELCAM_UDEV_RULES_DIR})
  if(IS_ABSOLUTE "${ZELCAM_UDEV_RULES_DIR}")
    set(_zelcam_udev_at "${ZELCAM_UDEV_RULES_DIR}")
  else()
    set(_zelcam_udev_at "${CMAKE_INSTALL_PREFIX}/${ZELCAM_UDEV_RULES_DIR}")
  endif()
  if(_zelcam_udev_at MATCHES "^(/usr)?/lib/udev/rules.d/?$|^/etc/udev/rules.d/?$")
    message(STATUS "udev rule: ${_zelcam_udev_at}/60-zelcam.rules (ZELCAM_UDEV_RULES_DIR)")
  else()
    message(STATUS "udev rule: ${_zelcam_udev_at}/60-zelcam.rules, where udev does not read it "
                   "(ZELCAM_UDEV_RULES_DIR; udev reads /usr/lib/udev/rules.d and /etc/udev/rules.d)")
  endif()
else()
  message(STATUS "udev rule: not installed (ZELCAM_INSTALL_UDEV_RULE=OFF)")
endif()
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/zelcam.ini DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The programs' companions, installed beside them: man pages, the bash
# completion, zelcam-install-x2, the indiserver and Alpaca services. Called once every
# program is defined (end of the top CMakeLists.txt).
set(ZELCAM_BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" CACHE STRING
    "Folder for the bash completion of zelcam (relative: under CMAKE_INSTALL_PREFIX)")
set(ZELCAM_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Folder for the service units of indi-zelcam and zelcam-alpaca (relative: under CMAKE_INSTALL_PREFIX)")
set(ZELCAM_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING
    "Folder for the sysusers.d files that make the services' users (relative: under CMAKE_INSTALL_PREFIX)")
# /etc/default for the prefix /usr (GNUInstallDirs' own rule), else under the prefix.
if(CMAKE_INSTALL_FULL_SYSCONFDIR STREQUAL "/etc")
  set(ZELCAM_DEFAULT_DIR "/etc/default")
else()
  set(ZELCAM_DEFAULT_DIR "${CMAKE_INSTALL_SYSCONFDIR}/default")
endif()
set(ZELCAM_MAN_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/../doc/man)

function(zelcam_man_page name section)
  configure_file(${ZELCAM_MAN_SOURCE_DIR}/${name}.${section}.in
                 ${PROJECT_BINARY_DIR}/man/${name}.${section} @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/man/${name}.${section}
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()

function(zelcam_install_companions)
  set(ZELCAM_INI_EXAMPLE "${CMAKE_INSTALL_FULL_DOCDIR}/zelcam.ini")
  if(TARGET zelcam_cmd)
    zelcam_man_page(zelcam 1)
    zelcam_man_page(zelcam.ini 5)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/zelcam.bash-completion
            DESTINATION ${ZELCAM_BASH_COMPLETION_DIR} RENAME zelcam)
  endif()
  if(TARGET zelcam-sim)
    zelcam_man_page(zelcam-sim 1)
  endif()
  if(TARGET x2zelusb AND TARGET x2zeleth)
    # The installed copy of scripts/install-x2 takes the plug-ins from where
    # they are installed.
    if(IS_ABSOLUTE "${ZELCAM_HOST_PLUGIN_DIR}")
      set(ZELCAM_X2_SOURCE "${ZELCAM_HOST_PLUGIN_DIR}")
    else()
      set(ZELCAM_X2_SOURCE "${CMAKE_INSTALL_PREFIX}/${ZELCAM_HOST_PLUGIN_DIR}")
    endif()
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${PROJECT_SOURCE_DIR}/scripts/install-x2)
    file(READ ${PROJECT_SOURCE_DIR}/scripts/install-x2 script)
    string(REPLACE "\ninstalled_from=\"\"\n" "\ninstalled_from=\"${ZELCAM_X2_SOURCE}\"\n" installed "${script}")
    if(installed STREQUAL script)
      message(FATAL_ERROR "scripts/install-x2 has no installed_from=\"\" line")
    endif()
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/zelcam-install-x2 CONTENT "${installed}" @ONLY)
    file(CHMOD ${PROJECT_BINARY_DIR}/zelcam-install-x2 PERMISSIONS
         OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    install(PROGRAMS ${PROJECT_BINARY_DIR}/zelcam-install-x2 DESTINATION ${CMAKE_INSTALL_BINDIR})
    zelcam_man_page(zelcam-install-x2 1)
  endif()
  if(TARGET indi_zelcam_ccd)
    zelcam_man_page(indi_zelcam_ccd 1)
    # indiserver as a service: off until enabled; its port and further
    # drivers in an environment file under SYSCONFDIR/default.
    find_program(ZELCAM_INDISERVER indiserver PATHS /usr/bin NO_CACHE)
    if(NOT ZELCAM_INDISERVER)
      set(ZELCAM_INDISERVER /usr/bin/indiserver)
    endif()
    set(ZELCAM_INDI_DEFAULT_FILE "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/indi-zelcam")
    configure_file(${PROJECT_SOURCE_DIR}/packaging/indi-zelcam.service.in
                   ${PROJECT_BINARY_DIR}/indi-zelcam.service @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/indi-zelcam.service DESTINATION ${ZELCAM_SYSTEMD_UNIT_DIR})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/indi-zelcam.default
            DESTINATION ${ZELCAM_DEFAULT_DIR} RENAME indi-zelcam)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/indi-zelcam.sysusers
            DESTINATION ${ZELCAM_SYSUSERS_DIR} RENAME indi-zelcam.conf)
  endif()

  if(TARGET zelcam-alpaca)
    zelcam_man_page(zelcam-alpaca 1)
    # The Alpaca server as a service: off until enabled; its port, address
    # and options in an environment file under SYSCONFDIR/default.
    set(ZELCAM_ALPACA_DEFAULT_FILE "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/zelcam-alpaca")
    configure_file(${PROJECT_SOURCE_DIR}/packaging/zelcam-alpaca.service.in
                   ${PROJECT_BINARY_DIR}/zelcam-alpaca.service @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/zelcam-alpaca.service DESTINATION ${ZELCAM_SYSTEMD_UNIT_DIR})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/zelcam-alpaca.default
            DESTINATION ${ZELCAM_DEFAULT_DIR} RENAME zelcam-alpaca)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/zelcam-alpaca.sysusers
            DESTINATION ${ZELCAM_SYSUSERS_DIR} RENAME zelcam-alpaca.conf)
  endif()

  # After an install into a prefix the loader does not search, or whose
  # cache does not know the library yet, say what makes programs find it.
  # Staged installs (DESTDIR, packages) are left alone.
  find_program(ZELCAM_LDCONFIG ldconfig PATHS /sbin /usr/sbin NO_CACHE)
  set(libdir "${CMAKE_INSTALL_LIBDIR}")
  install(CODE "set(zelcam_libdir \"${libdir}\")\nset(zelcam_ldconfig \"${ZELCAM_LDCONFIG}\")")
  install(SCRIPT ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/loader-note.cmake)
endfunction()
