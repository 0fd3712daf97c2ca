# The Debian package (cpack -G DEB): the program and its pictures under
# /usr/lib/thistlecove, started as the user by /usr/bin/thistlecove, and the
# tunnel service the window calls on the system bus for what needs root.
set(_lib lib/thistlecove)
set(_linux ${CMAKE_CURRENT_LIST_DIR}/linux)
set(_stage ${CMAKE_BINARY_DIR}/packaging)

install(TARGETS thistlecove RUNTIME DESTINATION ${_lib})
install(FILES ${CMAKE_SOURCE_DIR}/assets/logo.png ${CMAKE_SOURCE_DIR}/assets/carrot.png
        DESTINATION ${_lib})
# The system bundle, kept current by ca-certificates, rather than a copy.
file(MAKE_DIRECTORY ${_stage})
file(CREATE_LINK /etc/ssl/certs/ca-certificates.crt ${_stage}/cacert.pem SYMBOLIC)
install(FILES ${_stage}/cacert.pem DESTINATION ${_lib})
install(PROGRAMS ${_linux}/thistlecove DESTINATION bin)
install(FILES ${_linux}/thistlecove.desktop DESTINATION share/applications)
# The service: started by the bus (through systemd) when the window calls it.
install(TARGETS thistlecove-tunnel RUNTIME DESTINATION libexec/thistlecove)
install(FILES ${_linux}/org.thistlecove.Tunnel1.conf DESTINATION share/dbus-1/system.d)
install(FILES ${_linux}/org.thistlecove.Tunnel1.service DESTINATION share/dbus-1/system-services)
# /usr/lib rather than /lib: bookworm's lintian counts /lib as unmerged.
install(FILES ${_linux}/thistlecove-tunnel.service DESTINATION lib/systemd/system)
install(FILES ${_linux}/org.thistlecove.tunnel.policy DESTINATION share/polkit-1/actions)

# Icons for the hicolor theme, taken from the Windows icon so both match.
find_program(THISTLECOVE_ICOTOOL icotool)
set(_icons ${_stage}/icons)
add_custom_command(OUTPUT ${_icons}/stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_icons}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_icons}
  COMMAND ${THISTLECOVE_ICOTOOL} -x -o ${_icons} ${CMAKE_SOURCE_DIR}/vpn_gui/win/thistlecove.ico
  COMMAND ${CMAKE_COMMAND} -E touch ${_icons}/stamp
  DEPENDS ${CMAKE_SOURCE_DIR}/vpn_gui/win/thistlecove.ico VERBATIM)
# Debian wants its changelog and copyright in the package's doc directory.
set(_doc share/doc/thistlecove)
foreach(_doc_file changelog thistlecove.1)
  add_custom_command(OUTPUT ${_stage}/${_doc_file}.gz
    COMMAND gzip -9n -c ${_linux}/${_doc_file} > ${_stage}/${_doc_file}.gz
    DEPENDS ${_linux}/${_doc_file})
endforeach()
add_custom_target(package_files ALL
  DEPENDS ${_icons}/stamp ${_stage}/changelog.gz ${_stage}/thistlecove.1.gz)
install(FILES ${_stage}/thistlecove.1.gz DESTINATION share/man/man1)
# icotool names the images by their place in the icon: 1 is 16x16 ... 5 is 256x256.
set(_index 0)
foreach(_size 16 32 48 64 256)
  math(EXPR _index "${_index} + 1")
  install(FILES ${_icons}/thistlecove_${_index}_${_size}x${_size}x32.png
          DESTINATION share/icons/hicolor/${_size}x${_size}/apps RENAME thistlecove.png)
endforeach()
install(FILES ${_linux}/copyright ${_stage}/changelog.gz DESTINATION ${_doc})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME thistlecove)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Thistlecove <support@thistlecove.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client for the Thistlecove VPN service")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The transfers name their protocols as text (CURLOPT_PROTOCOLS_STR and
# CURLOPT_REDIR_PROTOCOLS_STR), which libcurl has since 7.85; the symbols the
# program links against would only ask for an older one. wg-quick hands the
# tunnel's DNS line to a resolvconf program; without one the tunnel does not
# start (systemd-resolved provides one, as do openresolv and resolvconf).
# The window reaches its service only over the system bus, and the service
# lets nobody change the tunnel without polkit's answer: without either the
# client cannot connect, so both are needed, not recommended. dbus is the
# usual bus; another (dbus-broker) provides dbus-system-bus.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libcurl4 (>= 7.85.0), wireguard-tools, systemd, systemd-resolved | resolvconf, ca-certificates, dbus | dbus-system-bus, polkitd")
set(CPACK_PACKAGE_DESCRIPTION "Asks the Thistlecove service for a WireGuard tunnel with your login ID,
writes its configuration to /etc/wireguard and brings it up with systemd's
wg-quick unit. The window runs as the user; a small service, started on
demand over the system bus, does the work that needs root, and polkit
decides who may connect and disconnect.")
# Installation reloads the bus's and systemd's configuration; removal takes
# the tunnel down and disables its unit, an upgrade leaves it running; purge
# removes its file.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_linux}/postinst ${_linux}/prerm ${_linux}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
