# The Windows program's resource script (icon, version information, manifest), made from the
# project's one version number.
enable_language(RC)
set(ZELVO_VERSION "${PROJECT_VERSION}")
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)" _ "${ZELVO_VERSION}")
set(ZELVO_VERSION_MAJOR ${CMAKE_MATCH_1})
set(ZELVO_VERSION_MINOR ${CMAKE_MATCH_2})
set(ZELVO_VERSION_PATCH ${CMAKE_MATCH_3})
set(ZELVO_RESOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(ZELVO_RESOURCE_SCRIPT ${CMAKE_BINARY_DIR}/zelvo-murek.rc)
configure_file(${CMAKE_CURRENT_LIST_DIR}/zelvo-murek.rc.in ${ZELVO_RESOURCE_SCRIPT} @ONLY)
set_property(SOURCE ${ZELVO_RESOURCE_SCRIPT} APPEND PROPERTY OBJECT_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/tray_icon.ico ${CMAKE_CURRENT_LIST_DIR}/zelvo-murek.exe.manifest)
