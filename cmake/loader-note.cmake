# Run at the end of "cmake --install" (and by the install test with -P):
# after an install into a prefix the loader does not search, or whose cache
# does not know the library yet, says what makes programs find it. Staged
# installs (DESTDIR, packages) are left alone.
#   zelcam_libdir      LIBDIR (relative: under CMAKE_INSTALL_PREFIX)
#   zelcam_ldconfig    the ldconfig program
if("$ENV{DESTDIR}" STREQUAL "" AND zelcam_ldconfig)
  if(IS_ABSOLUTE "${zelcam_libdir}")
    set(dir "${zelcam_libdir}")
  else()
    set(dir "${CMAKE_INSTALL_PREFIX}/${zelcam_libdir}")
  endif()
  file(REAL_PATH "${dir}" dir)
  execute_process(COMMAND "${zelcam_ldconfig}" -p OUTPUT_VARIABLE cache ERROR_QUIET)
  # -N -X: list the folders it would scan, change nothing (works without root).
  execute_process(COMMAND "${zelcam_ldconfig}" -v -N -X OUTPUT_VARIABLE scanned ERROR_QUIET)
  set(cached OFF)
  set(searched OFF)
  string(REGEX MATCHALL "=> [^\n]*/libzelcam\\.so\\.[0-9]+" entries "${cache}")
  foreach(e IN LISTS entries)
    string(REGEX REPLACE "^=> (.*)/[^/]*$" "\\1" d "${e}")
    file(REAL_PATH "${d}" d)
    if(d STREQUAL dir)
      set(cached ON)
    endif()
  endforeach()
  string(REGEX MATCHALL "(^|\n)/[^:\n]*:" folders "${scanned}")
  foreach(f IN LISTS folders)
    string(REGEX REPLACE "^\n?(.*):$" "\\1" f "${f}")
    if(EXISTS "${f}")
      file(REAL_PATH "${f}" f)
      if(f STREQUAL dir)
        set(searched ON)
      endif()
    endif()
  endforeach()
  if(NOT cached AND searched)
    message(NOTICE "note: the loader's cache does not know ${dir}/libzelcam.so yet: "
                   "run 'sudo ldconfig' once so that programs find it")
  elseif(NOT cached)
    message(NOTICE "note: ${dir} is not in the loader's search path: programs other than "
                   "zelcam's own find libzelcam.so there with LD_LIBRARY_PATH=${dir}, or add "
                   "the folder to a file in /etc/ld.so.conf.d/ and run 'sudo ldconfig'")
  endif()
endif()
