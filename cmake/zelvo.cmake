# The Windows program's icon, version information and manifest.
if(WIN32)
  include(${CMAKE_SOURCE_DIR}/resources/windows_resources.cmake)
endif()

# zelvo_add_program(<name> [SETTINGS <VAR>=<value>...]): the program, built from main.cpp with
# the build settings, each of which a second executable may override.
function(zelvo_add_program name)
  cmake_parse_arguments(P "" "" "SETTINGS" ${ARGN})
  add_executable(${name} ${CMAKE_SOURCE_DIR}/src/main.cpp ${CMAKE_SOURCE_DIR}/src/app/build_settings.cpp)
  set(settings
    ZELVO_UPDATE_BASE_URL=${ZELVO_UPDATE_BASE_URL}
    ZELVO_HTTPS_EXTRA_CA_FILE=${ZELVO_HTTPS_EXTRA_CA_FILE}
    ZELVO_SIGNATURE_ROOT_FILE=${ZELVO_SIGNATURE_ROOT_FILE}
    ZELVO_PUBLISHER=${ZELVO_PUBLISHER}
    ZELVO_RELEASE=${ZELVO_RELEASE})
  foreach(s ${P_SETTINGS})
    string(REGEX MATCH "^[A-Z_]+" key "${s}")
    list(FILTER settings EXCLUDE REGEX "^${key}=")
    list(APPEND settings "${s}")
  endforeach()
  zelvo_settings_definitions(${name} PRIVATE ${settings})
  target_link_libraries(${name} PRIVATE zelvo_core zelvo_platform zelvo_warnings)
  if(WIN32)
    target_link_options(${name} PRIVATE -municode -mwindows)
    list(FILTER settings INCLUDE REGEX "^ZELVO_RELEASE=")
    string(REPLACE "ZELVO_RELEASE=" "" release "${settings}")
    zelvo_add_resource_script(${name} "${release}")
  endif()
endfunction()

# Turns KEY=value pairs into string-literal definitions for build_settings.cpp.
function(zelvo_settings_definitions target scope)
  foreach(s ${ARGN})
    string(REGEX MATCH "^[A-Z_]+" key "${s}")
    string(LENGTH "${key}=" prefix_length)
    string(SUBSTRING "${s}" ${prefix_length} -1 value)
    target_compile_definitions(${target} ${scope} "${key}=\"${value}\"")
  endforeach()
endfunction()
