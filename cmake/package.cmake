# The Linux release package: `cpack --config CPackConfig.cmake` in a build folder makes
# pelorin_VERSION_ARCH.deb (scripts/package.sh linux does that). The Windows archive is made by
# scripts/package.sh windows from the executable alone.
if(PL_WINDOWS)
  return()
endif()

set(PL_PACKAGE_MAINTAINER "Pelorin maintainers <maintainers@users.noreply.c-seed-9bfec4b9.example>"
  CACHE STRING "Maintainer field of the Debian package")
set(PL_PACKAGE_HOMEPAGE "${PL_SITE_URL}" CACHE STRING "Homepage field of the Debian package (empty: none)")

# `cpack` installs what is already built: it does not build every target (tests, benchmarks) first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

install(TARGETS pelorin pelorin-detect RUNTIME DESTINATION bin)
# A configuration trailer for the packaged program (scripts/package.sh linux --site), appended
# after the binary is installed and stripped: #PLCONFIG#{"site":…}#END#, already JSON-encoded.
install(CODE [[
  if(NOT "$ENV{PL_PACKAGE_TRAILER}" STREQUAL "")
    file(APPEND "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/pelorin" "$ENV{PL_PACKAGE_TRAILER}")
  endif()
]])

set(pl_pkg ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_SOURCE_DIR}/packaging/pelorin.1.in ${pl_pkg}/pelorin.1 @ONLY)
execute_process(COMMAND gzip -9 -n -c ${pl_pkg}/pelorin.1 OUTPUT_FILE ${pl_pkg}/pelorin.1.gz
  RESULT_VARIABLE pl_gzip)
if(NOT pl_gzip EQUAL 0)
  message(FATAL_ERROR "gzip of the manual page failed: ${pl_gzip}")
endif()
install(FILES ${pl_pkg}/pelorin.1.gz DESTINATION share/man/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION share/doc/pelorin)
# The desktop's menu entry, with the page's icon.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/pelorin.desktop DESTINATION share/applications)
install(FILES ${CMAKE_SOURCE_DIR}/src/core/assets/icon.png DESTINATION share/icons/hicolor/64x64/apps RENAME pelorin.png)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelorin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Pelorin")
set(CPACK_PACKAGE_CONTACT "${PL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "records online TEKKEN 8 matches and uploads them to Google Drive")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Pelorin runs in the background beside TEKKEN 8 under Proton (or a capture\n"
  "card carrying a console), keeps a rolling recording of the game,\n"
  "recognises each online match from the picture, cuts it into its own MP4\n"
  "clip with a thumbnail and uploads both to Google Drive. It is used through\n"
  "a local web page at http://127.0.0.1:47321/.")
string(JOIN "" CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(PL_PACKAGE_HOMEPAGE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PL_PACKAGE_HOMEPAGE}")
endif()
# The shared libraries come from dpkg-shlibdeps; ffmpeg and ffprobe run as child processes.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg")
# xdg-open opens the page; the game's sound comes from a PulseAudio (or PipeWire) server.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, pipewire-pulse | pulseaudio")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
include(CPack)
