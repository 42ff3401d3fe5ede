# A Windows build before the third-party libraries are cross-built (scripts/cross_deps.sh):
# the OS layer, the plain parts of support and of the platform library, and the tests that
# need nothing more. Everything else waits for the libraries.

# tarvel_plain_sources(out files...): the files that include no header of curl, OpenSSL,
# ICU, libspng or Brotli.
function(tarvel_plain_sources out)
  set(plain "")
  foreach(f ${ARGN})
    get_filename_component(abs ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(STRINGS ${abs} third REGEX "^[ \t]*#[ \t]*include[ \t]*<(curl|openssl|unicode|spng|brotli)[/.]")
    if(NOT third)
      list(APPEND plain ${f})
    endif()
  endforeach()
  set(${out} ${plain} PARENT_SCOPE)
endfunction()

file(GLOB support_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/support/*.cpp)
tarvel_plain_sources(support_srcs ${support_srcs})
add_library(tarvel_support STATIC ${support_srcs})
target_include_directories(tarvel_support PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated ${TL_EXPECTED_INCLUDE})
target_link_libraries(tarvel_support PUBLIC tarvel_os Threads::Threads)
