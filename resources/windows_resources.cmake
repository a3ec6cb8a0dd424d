# The Windows program's resource script (icon, version information, manifest), made per program
# from its own release number, so a test build of another release carries that version.
enable_language(RC)
set(ZELVO_RESOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})

# zelvo_add_resource_script(<target> <release>): compiles the resources into <target>.
function(zelvo_add_resource_script target release)
  set(ZELVO_VERSION "${release}")
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)" _ "${ZELVO_VERSION}")
  set(ZELVO_VERSION_MAJOR ${CMAKE_MATCH_1})
  set(ZELVO_VERSION_MINOR ${CMAKE_MATCH_2})
  set(ZELVO_VERSION_PATCH ${CMAKE_MATCH_3})
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${ZELVO_RESOURCE_DIR}/zelvo-murek.rc.in ${script} @ONLY)
  set_property(SOURCE ${script} APPEND PROPERTY OBJECT_DEPENDS
    ${ZELVO_RESOURCE_DIR}/tray_icon.ico ${ZELVO_RESOURCE_DIR}/zelvo-murek.exe.manifest)
  target_sources(${target} PRIVATE ${script})
endfunction()
