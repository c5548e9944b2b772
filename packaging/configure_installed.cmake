# Writes the files that name installed paths (the pkg-config file, the
# systemd unit and the README's links) at install time, so that they name the prefix given to
# cmake --install, not the one of the configuration. Included by the
# install script with PLC_SOURCE_DIR, PLC_INSTALL_LIBDIR, PROJECT_VERSION,
# PLC_DOCDIR, PLC_INCLUDEDIR and PLC_BINDIR set; the prefix comes from
# CMAKE_INSTALL_PREFIX (and DESTDIR when given).
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(PLC_CONFIG_DIR "/etc/plc-host")
else()
  set(PLC_CONFIG_DIR "${prefix}/etc/plc-host")
endif()
set(CMAKE_INSTALL_PREFIX "${prefix}")
set(CMAKE_INSTALL_INCLUDEDIR "${PLC_INCLUDEDIR}")
set(PLC_BIN_DIR "${prefix}/${PLC_BINDIR}")
set(PLC_DOC_DIR "${prefix}/${PLC_DOCDIR}")
set(root "$ENV{DESTDIR}${prefix}")
configure_file("${PLC_SOURCE_DIR}/packaging/plc-module.pc.in" "${root}/${PLC_INSTALL_LIBDIR}/pkgconfig/plc-module.pc" @ONLY)
configure_file("${PLC_SOURCE_DIR}/packaging/plc-host@.service.in" "${root}/lib/systemd/system/plc-host@.service" @ONLY)
# The README beside the docs' pages: its links into docs/ lead to them.
file(READ "${PLC_SOURCE_DIR}/README.md" readme)
string(REPLACE "](docs/" "](" readme "${readme}")
file(WRITE "${root}/${PLC_DOCDIR}/README.md" "${readme}")
message(STATUS "Installing: ${root}/${PLC_DOCDIR}/README.md")
message(STATUS "Installing: ${root}/${PLC_INSTALL_LIBDIR}/pkgconfig/plc-module.pc")
message(STATUS "Installing: ${root}/lib/systemd/system/plc-host@.service")
