# The CMake package beside zelcam.pc: find_package(zelcam) gives
# zelcam::zelcam (static) and zelcam::zelcam_shared (libzelcam.so).
include(CMakePackageConfigHelpers)
set(ZELCAM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zelcam)
install(EXPORT zelcamTargets NAMESPACE zelcam:: DESTINATION ${ZELCAM_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zelcamConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/zelcamConfig.cmake
  INSTALL_DESTINATION ${ZELCAM_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zelcamConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zelcamConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/zelcamConfigVersion.cmake
        DESTINATION ${ZELCAM_CMAKE_DIR})
