# Third-party libraries of the Windows build: static mingw-w64 builds of the Linux build's own
# libraries, made from Debian's source packages by scripts/cross_deps.sh, offered under the
# target names the Linux build gets from find_package/pkg_check_modules:
#   OpenSSL::Crypto OpenSSL::SSL CURL::libcurl PkgConfig::ICU PkgConfig::SPNG PkgConfig::BROTLI
# each with its whole static link line (Windows system libraries included), and sets
# OpenSSL_FOUND CURL_FOUND ICU_FOUND SPNG_FOUND BROTLI_FOUND. Include it before any
# find_package/pkg_check_modules of these: those then keep the targets made here.
#
# TARVEL_CROSS_PREFIX is <folder>/deps/prefix of `scripts/cross_deps.sh <folder>`. With
# TARVEL_CROSS_DEPS on, the script runs at configure time (a no-op once every library is built).
if(NOT TARVEL_CROSS_PREFIX)
  set(TARVEL_CROSS_PREFIX ${CMAKE_BINARY_DIR}/deps/prefix)
endif()
option(TARVEL_CROSS_DEPS "Build missing third-party libraries (scripts/cross_deps.sh) at configure time" ON)
get_filename_component(_tarvel_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
get_filename_component(_tarvel_deps_folder "${TARVEL_CROSS_PREFIX}/../.." ABSOLUTE)

if(TARVEL_CROSS_DEPS)
  execute_process(COMMAND bash "${_tarvel_root}/scripts/cross_deps.sh" "${_tarvel_deps_folder}"
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "scripts/cross_deps.sh ${_tarvel_deps_folder} failed")
  endif()
endif()
if(NOT EXISTS "${TARVEL_CROSS_PREFIX}/lib/pkgconfig/libcurl.pc")
  message(STATUS "No cross-built libraries in ${TARVEL_CROSS_PREFIX} (scripts/cross_deps.sh ${_tarvel_deps_folder})")
  return()
endif()

# Only the cross-built .pc files: the machine's own (Linux) ones must never be picked up.
set(ENV{PKG_CONFIG_LIBDIR} "${TARVEL_CROSS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_USE_CMAKE_PREFIX_PATH OFF)
find_package(PkgConfig REQUIRED)

# An imported target carrying a module's static link line (pkg-config --static) in its order:
# our own archives by full path, Windows system libraries (ws2_32, crypt32, ...) by name.
function(tarvel_static_target target var)
  pkg_check_modules(${var} REQUIRED QUIET ${ARGN})
  set(libs "")
  foreach(name IN LISTS ${var}_STATIC_LIBRARIES)
    if(EXISTS "${TARVEL_CROSS_PREFIX}/lib/lib${name}.a")
      list(APPEND libs "${TARVEL_CROSS_PREFIX}/lib/lib${name}.a")
    else()
      list(APPEND libs "${name}")
    endif()
  endforeach()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${var}_STATIC_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "${${var}_STATIC_CFLAGS_OTHER}"
    INTERFACE_LINK_LIBRARIES "${libs}")
endfunction()

tarvel_static_target(OpenSSL::Crypto TARVEL_WIN_CRYPTO libcrypto)
tarvel_static_target(OpenSSL::SSL TARVEL_WIN_SSL libssl)
tarvel_static_target(CURL::libcurl TARVEL_WIN_CURL libcurl)
tarvel_static_target(PkgConfig::ICU TARVEL_WIN_ICU icu-uc)
tarvel_static_target(PkgConfig::SPNG TARVEL_WIN_SPNG spng)
tarvel_static_target(PkgConfig::BROTLI TARVEL_WIN_BROTLI libbrotlienc libbrotlidec)
set(OpenSSL_FOUND TRUE)
set(OPENSSL_FOUND TRUE)
set(CURL_FOUND TRUE)
set(ICU_FOUND TRUE)
set(SPNG_FOUND TRUE)
set(BROTLI_FOUND TRUE)
