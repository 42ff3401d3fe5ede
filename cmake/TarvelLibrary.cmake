# tarvel_folder_library(name [deps...]): a static library of every .cpp in the calling folder
# (not its sub-folders listed in EXCLUDE_DIRS nor the files in EXCLUDE_FILES, both relative
# to the folder), with src/ and the generated headers on its path.
function(tarvel_folder_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE_DIRS;EXCLUDE_FILES" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex ${ARG_EXCLUDE_DIRS})
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${ex}/")
  endforeach()
  foreach(ex ${ARG_EXCLUDE_FILES})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(NOT srcs)
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated ${TL_EXPECTED_INCLUDE})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()
