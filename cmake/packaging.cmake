# The Debian package (cpack -G DEB in a Linux build folder): the program, its menu and autostart
# entries, the icon, and the dependencies dpkg-shlibdeps finds. Self-update does not fit a Debian
# package: configure that build with -DZELVO_UPDATE_CHECKS=OFF. apt updates it instead, from the
# repository whose public key ZELVO_APT_KEYRING names (scripts/release makes it from the signing key).
set(packaging_dir ${CMAKE_SOURCE_DIR}/packaging/linux)
set(ZELVO_APT_KEYRING "" CACHE FILEPATH
    "The apt repository's public key (binary OpenPGP keyring): the package then brings its apt source")

install(TARGETS zelvo-murek RUNTIME DESTINATION bin)
install(FILES ${packaging_dir}/zelvo-murek.desktop DESTINATION share/applications)
install(FILES ${packaging_dir}/zelvo-murek-autostart.desktop DESTINATION /etc/xdg/autostart
        RENAME zelvo-murek.desktop)

# The hicolor icon: the tray icon's image as a PNG. Made when the build is configured, as the
# changelog below, so that cpack needs nothing built but the program.
set(icon_png ${CMAKE_BINARY_DIR}/packaging/zelvo-murek.png)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
execute_process(COMMAND ${packaging_dir}/ico-to-png ${CMAKE_SOURCE_DIR}/resources/tray_icon.ico ${icon_png}
  COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${packaging_dir}/ico-to-png ${CMAKE_SOURCE_DIR}/resources/tray_icon.ico)
install(FILES ${icon_png} DESTINATION share/icons/hicolor/16x16/apps)

# What Debian asks of every package: the copyright and a compressed changelog (a native package's,
# since the version carries no Debian revision).
set(changelog ${CMAKE_BINARY_DIR}/packaging/changelog)
string(TIMESTAMP release_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${changelog} "zelvo-murek (${ZELVO_RELEASE}) stable; urgency=medium\n\n"
  "  * Release ${ZELVO_RELEASE}.\n\n -- Zelvo <support@zelvo.app>  ${release_date}\n")
execute_process(COMMAND gzip -9nkf ${changelog} COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${changelog}.gz ${packaging_dir}/copyright DESTINATION share/doc/zelvo-murek)

# The autostart entry lives in /etc: a configuration file the user may change.
set(conffiles ${CMAKE_BINARY_DIR}/packaging/conffiles)
file(WRITE ${conffiles} "/etc/xdg/autostart/zelvo-murek.desktop\n")

# The apt source and the key it names, both conffiles so that apt remove keeps the pair (a source
# whose key is gone fails every apt update) and apt purge removes it.
set(apt_keyring /usr/share/keyrings/zelvo-murek-archive-keyring.gpg)
if(ZELVO_APT_KEYRING)
  if(NOT EXISTS ${ZELVO_APT_KEYRING})
    message(FATAL_ERROR "ZELVO_APT_KEYRING names ${ZELVO_APT_KEYRING}, which does not exist")
  endif()
  install(FILES ${packaging_dir}/zelvo-murek.sources DESTINATION /etc/apt/sources.list.d)
  install(FILES ${ZELVO_APT_KEYRING} DESTINATION share/keyrings RENAME zelvo-murek-archive-keyring.gpg)
  install(FILES ${packaging_dir}/lintian-overrides DESTINATION share/lintian/overrides RENAME zelvo-murek)
  file(APPEND ${conffiles} "/etc/apt/sources.list.d/zelvo-murek.sources\n${apt_keyring}\n")
  set(apt_description "\nInstalling it adds Zelvo's apt repository, from which apt keeps it current.")
else()
  message(STATUS "Debian package: ZELVO_APT_KEYRING is empty, so the package carries no apt source and "
    "no key: apt will not update it (scripts/release makes packages that it does update)")
  set(apt_description "")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelvo-murek)
set(CPACK_PACKAGE_VERSION ${ZELVO_RELEASE})
set(CPACK_PACKAGE_VENDOR Zelvo)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "lets an allowed web page receive the sound the computer plays")
set(CPACK_PACKAGE_DESCRIPTION "A tray companion: an allowed web page in the browser opens a WebSocket
to 127.0.0.1:8505 and receives the system sound as mono 16-bit PCM. It starts
at sign-in and sits in the notification area.${apt_description}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Zelvo <support@zelvo.app>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://zelvo.app)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${conffiles})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
