# Libraries for the Windows cross build (included from the top-level
# CMakeLists.txt when WIN32).
#
# yaml-cpp, fmt, libcurl, libdeflate and GoogleTest come from the prefix that
# scripts/build-windows.sh builds (CMAKE_PREFIX_PATH); zlib from the MinGW
# sysroot. nlohmann-json and CLI11 are header-only, taken from Debian's
# headers through a folder of symlinks: their Debian CMake files add
# -isystem /usr/include, which would mix the host's C headers into the build.

add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00)

set(ORVANE_HOST_INCLUDE /usr/include CACHE PATH "Where the header-only libraries' headers are")
set(ORVANE_WIN_INCLUDE ${CMAKE_BINARY_DIR}/win-include)
file(MAKE_DIRECTORY ${ORVANE_WIN_INCLUDE})
foreach(dir nlohmann CLI)
  if(NOT EXISTS ${ORVANE_HOST_INCLUDE}/${dir})
    message(FATAL_ERROR "${ORVANE_HOST_INCLUDE}/${dir} not found (install-deps.sh installs it)")
  endif()
  file(CREATE_LINK ${ORVANE_HOST_INCLUDE}/${dir} ${ORVANE_WIN_INCLUDE}/${dir} SYMBOLIC)
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${ORVANE_WIN_INCLUDE})
find_package(fmt REQUIRED)
# CLI11 is used by the entry points through the same folder.
include_directories(SYSTEM ${ORVANE_WIN_INCLUDE})

set(ZLIB_USE_STATIC_LIBS ON)

# BCrypt for hashes, signatures and random bytes; crypt32 to decode PEM keys;
# advapi32 for tokens, SIDs and the registry; shell32 for the UTF-16 command
# line; ws2_32 for sockets; ole32 for COM (shadow copies).
set(ORVANE_PLATFORM_LIBS bcrypt crypt32 advapi32 shell32 ws2_32 ole32)
