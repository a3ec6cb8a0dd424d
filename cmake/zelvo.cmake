# The Windows program's icon, version information and manifest.
if(WIN32)
  include(${CMAKE_SOURCE_DIR}/resources/windows_resources.cmake)
endif()

# The build settings with this build's values: every unit that compiles build_settings.cpp takes them.
set(ZELVO_BUILD_SETTINGS
  ZELVO_UPDATE_BASE_URL=${ZELVO_UPDATE_BASE_URL}
  ZELVO_HTTPS_EXTRA_CA_FILE=${ZELVO_HTTPS_EXTRA_CA_FILE}
  ZELVO_SIGNATURE_ROOT_FILE=${ZELVO_SIGNATURE_ROOT_FILE}
  ZELVO_PUBLISHER=${ZELVO_PUBLISHER}
  ZELVO_RELEASE=${ZELVO_RELEASE}
  ZELVO_UPDATE_CHECKS=${ZELVO_UPDATE_CHECKS}
  ZELVO_FIRST_CHECK_DELAY_MS=${ZELVO_FIRST_CHECK_DELAY_MS})

# zelvo_add_program(<name> [SETTINGS <VAR>=<value>...]): the program, built from shell/main.cpp with
# the build settings, each of which a second executable may override.
function(zelvo_add_program name)
  cmake_parse_arguments(P "" "" "SETTINGS" ${ARGN})
  add_executable(${name} ${CMAKE_SOURCE_DIR}/src/shell/main.cpp ${CMAKE_SOURCE_DIR}/src/base/build_settings.cpp)
  set(settings ${ZELVO_BUILD_SETTINGS})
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

# zelvo_sources(<target> PIECE <piece> <file>... [PIECE <piece> <file>...]...): a folder's sources, each
# named once, under the piece of the program it belongs to. They go into <target> where it exists;
# the global property ZELVO_SOURCES_<piece> keeps their full paths either way, so the fuzz build
# (which defines no such target) compiles only the pieces its targets exercise.
function(zelvo_sources target)
  set(piece "")
  set(naming FALSE)
  foreach(arg ${ARGN})
    if(arg STREQUAL "PIECE")
      set(naming TRUE)
    elseif(naming)
      set(piece ${arg})
      set(naming FALSE)
    else()
      set_property(GLOBAL APPEND PROPERTY ZELVO_SOURCES_${piece} ${CMAKE_CURRENT_SOURCE_DIR}/${arg})
      if(TARGET ${target})
        target_sources(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${arg})
      endif()
    endif()
  endforeach()
endfunction()

# Switches among the build settings: compiled as true or false; numbers: compiled as they stand.
set(ZELVO_SWITCH_SETTINGS ZELVO_UPDATE_CHECKS)
set(ZELVO_NUMBER_SETTINGS ZELVO_FIRST_CHECK_DELAY_MS)

# Turns KEY=value pairs into definitions for build_settings.cpp: string literals, true/false for
# the switches, numbers as they stand. A switch or number not given takes its cache value.
function(zelvo_settings_definitions target scope)
  set(settings ${ARGN})
  foreach(key ${ZELVO_SWITCH_SETTINGS} ${ZELVO_NUMBER_SETTINGS})
    if(NOT "${settings}" MATCHES "(^|;)${key}=")
      list(APPEND settings "${key}=${${key}}")
    endif()
  endforeach()
  foreach(s ${settings})
    string(REGEX MATCH "^[A-Z_]+" key "${s}")
    string(LENGTH "${key}=" prefix_length)
    string(SUBSTRING "${s}" ${prefix_length} -1 value)
    if(key IN_LIST ZELVO_NUMBER_SETTINGS)
      set(definition "${key}=${value}")
    elseif(NOT key IN_LIST ZELVO_SWITCH_SETTINGS)
      set(definition "${key}=\"${value}\"")
    elseif(value)
      set(definition "${key}=true")
    else()
      set(definition "${key}=false")
    endif()
    target_compile_definitions(${target} ${scope} "${definition}")
  endforeach()
endfunction()
