# The build settings every executable compiles into build_settings.cpp, from the cache unless an
# executable overrides them; the second list holds the ones that are switches.
set(ZELVO_BUILD_SETTINGS ZELVO_UPDATE_BASE_URL ZELVO_HTTPS_EXTRA_CA_FILE ZELVO_SIGNATURE_ROOT_FILE ZELVO_PUBLISHER
    ZELVO_UPDATE_CHECKS)
set(ZELVO_SWITCH_SETTINGS ZELVO_UPDATE_CHECKS)

# zelvo_add_program(<name> [SETTINGS <VAR>=<value>...]): the program, built from main.cpp with
# the build settings, each of which a second executable may override.
function(zelvo_add_program name)
  cmake_parse_arguments(P "" "" "SETTINGS" ${ARGN})
  add_executable(${name} ${CMAKE_SOURCE_DIR}/src/main.cpp ${CMAKE_SOURCE_DIR}/src/app/build_settings.cpp)
  zelvo_settings_definitions(${name} PRIVATE ${P_SETTINGS})
  target_link_libraries(${name} PRIVATE zelvo_core zelvo_platform zelvo_warnings)
  if(WIN32)
    target_link_options(${name} PRIVATE -municode -mwindows)
  endif()
endfunction()

# Turns KEY=value pairs into definitions for build_settings.cpp: string literals, or true/false for
# the switches. A setting not given takes its cache value.
function(zelvo_settings_definitions target scope)
  set(settings "")
  foreach(key ${ZELVO_BUILD_SETTINGS})
    list(APPEND settings "${key}=${${key}}")
  endforeach()
  foreach(s ${ARGN})
    string(REGEX MATCH "^[A-Z_]+" key "${s}")
    list(FILTER settings EXCLUDE REGEX "^${key}=")
    list(APPEND settings "${s}")
  endforeach()
  foreach(s ${settings})
    string(REGEX MATCH "^[A-Z_]+" key "${s}")
    string(LENGTH "${key}=" prefix_length)
    string(SUBSTRING "${s}" ${prefix_length} -1 value)
    if(key IN_LIST ZELVO_SWITCH_SETTINGS)
      if(value)
        target_compile_definitions(${target} ${scope} "${key}=true")
      else()
        target_compile_definitions(${target} ${scope} "${key}=false")
      endif()
    else()
      target_compile_definitions(${target} ${scope} "${key}=\"${value}\"")
    endif()
  endforeach()
endfunction()
