# What `cmake --install` (make install) and the .deb (make package) put where
# Debian puts them: the programs in bin, their man pages in share/man/man1,
# the firmware image in share/adcstream, and the README, the copyright and
# the starter project in share/doc/adcstream.
include(GNUInstallDirs)

# The man pages come from each program's --help and --version, so they
# cannot fall behind the options. Part of `all`, not of make run's targets:
# without help2man only a full build fails, and says why.
find_program(ADCSTREAM_HELP2MAN help2man)
set(adcstream_man_pages)
foreach(entry "vboard|run TM4C123GH6PM firmware images on a virtual board"
              "adcmon|watch the readings of the adcstream firmware on a serial port")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 program)
  list(GET entry 1 summary)
  set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
  if(ADCSTREAM_HELP2MAN)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${ADCSTREAM_HELP2MAN} --no-info --section=1 --name=${summary} --output=${page} $<TARGET_FILE:${program}>
      COMMAND gzip -n -9 -f ${page}
      DEPENDS ${program}
      COMMENT "Man page of ${program} (help2man)"
      VERBATIM)
  else()
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E echo "help2man not found: it writes the man pages (scripts/install-deps installs it)"
      COMMAND ${CMAKE_COMMAND} -E false
      VERBATIM)
  endif()
  list(APPEND adcstream_man_pages ${page}.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${adcstream_man_pages})

install(TARGETS vboard adcmon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${adcstream_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The image the board runs: `vboard /usr/share/adcstream/adcstream.elf`.
install(FILES ${ADCSTREAM_FIRMWARE_DIR}/adcstream.elf DESTINATION ${CMAKE_INSTALL_DATADIR}/adcstream)
install(FILES README.md docs/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES docs/adcmon-web.png docs/adcmon-web-noise.png docs/adcmon-web-phone.png
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)  # the README's pictures
install(DIRECTORY examples/starter DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples USE_SOURCE_PERMISSIONS
        PATTERN build EXCLUDE)  # a build tree left from trying it in place

# The .deb: `cpack --config build/host/CPackConfig.cmake` (make package).
# Its Depends come from the programs' shared libraries (dpkg-shlibdeps).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME adcstream)
set(CPACK_PACKAGE_VENDOR "adcstream developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "virtual TM4C123GH6PM board and serial monitor for the adcstream firmware")
set(CPACK_PACKAGE_DESCRIPTION
    "vboard runs an unmodified TM4C123GH6PM (Cortex-M4F) firmware image on a\n"
    "register-level model of the chip and its peripherals, with its UARTs on\n"
    "files or pseudo-terminals, checks and scenarios for CI, GDB and coverage.\n"
    "adcmon watches the adcstream firmware's decimal readings on a serial port:\n"
    "a live status, CSV, a plot and a live web page.\n"
    "The package carries the firmware image in /usr/share/adcstream.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(ADCSTREAM_MAINTAINER "adcstream developers <adcstream@invalid>" CACHE STRING "The .deb's Maintainer field")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ADCSTREAM_MAINTAINER}")
include(CPack)
