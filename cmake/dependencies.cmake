# Everything comes from Debian's packages. On Windows (mingw-w64) the header-only libraries are
# reached through a folder of symlinks, so the rest of /usr/include stays out of sight.
#
# fmt and spdlog are compiled into the program from their headers (src/logging_units/), once each:
# their shared libraries' package names change with every Debian and Ubuntu release, so a package
# that depended on them would install on one release only.

find_program(CCACHE ccache)
if(CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE})
endif()

add_library(zelvo_deps INTERFACE)
target_compile_definitions(zelvo_deps INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED
  BOOST_JSON_NO_LIB BOOST_URL_NO_LIB BOOST_ALL_NO_LIB
  SPDLOG_COMPILED_LIB SPDLOG_FMT_EXTERNAL)

if(WIN32)
  set(ZELVO_SYSINCLUDE ${CMAKE_BINARY_DIR}/sysinclude)
  file(MAKE_DIRECTORY ${ZELVO_SYSINCLUDE})
  foreach(lib boost fmt spdlog)
    file(CREATE_LINK /usr/include/${lib} ${ZELVO_SYSINCLUDE}/${lib} SYMBOLIC)
  endforeach()
  target_include_directories(zelvo_deps SYSTEM INTERFACE ${ZELVO_SYSINCLUDE})
  target_compile_definitions(zelvo_deps INTERFACE
    _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_libraries(zelvo_deps INTERFACE ws2_32 mswsock bcrypt)
  target_link_options(zelvo_deps INTERFACE -static)
else()
  find_package(Threads REQUIRED)
  find_package(PkgConfig REQUIRED)
  target_link_libraries(zelvo_deps INTERFACE Threads::Threads)
  pkg_check_modules(ZELVO_PLATFORM REQUIRED IMPORTED_TARGET
    glib-2.0 gio-2.0 gio-unix-2.0 libpulse libgsf-1 openssl libcurl)
endif()

add_library(zelvo_warnings INTERFACE)
target_compile_options(zelvo_warnings INTERFACE -Wall -Wextra -Wpedantic
  # g++ 12 reports this falsely inside Asio's coroutine frames.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
if(ZELVO_WERROR)
  target_compile_options(zelvo_warnings INTERFACE -Werror)
endif()

# Source paths in log lines are recorded relative to the project.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)

if(ZELVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer build of the threaded tests (scripts/ci-tsan); not combined with ZELVO_SANITIZE.
option(ZELVO_TSAN "Build with ThreadSanitizer" OFF)
if(ZELVO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
