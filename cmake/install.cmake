# `make install` and `make deb`: the program, its systemd unit and its
# desktop entry. The unit is written at install time, for the prefix the
# install is for; the program writes the same text itself when the user
# installs the service (-install-service), so the two never differ. A
# package enables and starts nothing by itself.
include(GNUInstallDirs)

install(TARGETS veltrano RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/assets/veltrano.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(CODE [[
  set(exe "${CMAKE_INSTALL_PREFIX}/bin/veltrano")
  if(CMAKE_INSTALL_PREFIX MATCHES "^/usr(/|$)")
    # An installed program's folder is not for writing.
    set(state "StateDirectory=veltrano\nWorkingDirectory=/var/lib/veltrano\n")
  else()
    set(state "WorkingDirectory=${CMAKE_INSTALL_PREFIX}/bin\n")
  endif()
  set(unit "[Unit]
Description=Veltrano connection bonding: virtual adapter, link manager, split downloader and torrents.
Wants=network-online.target
After=network-online.target

[Service]
Type=notify
NotifyAccess=main
ExecStart=\"${exe}\" -service
Restart=on-failure
RestartSec=5
TimeoutStopSec=30
${state}
[Install]
WantedBy=multi-user.target
")
  set(dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  file(MAKE_DIRECTORY "${dir}")
  message(STATUS "Installing: ${dir}/veltrano.service")
  file(WRITE "${dir}/veltrano.service" "${unit}")
]])

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veltrano)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Veltrano developers <veltrano@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Bonds a PC's internet links: virtual adapter, link manager, split downloader and torrents")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "policykit-1, iptables, iproute2")
set(CPACK_PACKAGE_FILE_NAME veltrano_${PROJECT_VERSION}_amd64)
include(CPack)
