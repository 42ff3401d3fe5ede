# tarvel.exe on Windows: a windowed program (no console of its own) carrying its icon group,
# version information and manifest. Included by the top-level CMakeLists after the tarvel target.
enable_language(RC)
set(TARVEL_MAKER "The Tarvel makers")
set(TARVEL_ICON_FILE ${CMAKE_SOURCE_DIR}/icons/icon.ico)
set(TARVEL_MANIFEST_FILE ${CMAKE_CURRENT_LIST_DIR}/tarvel.manifest)
string(REPLACE "." "," TARVEL_VERSION_COMMAS "${TARVEL_VERSION}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarvel.rc.in ${CMAKE_BINARY_DIR}/generated/tarvel.rc @ONLY)
target_sources(tarvel PRIVATE ${CMAKE_BINARY_DIR}/generated/tarvel.rc)
# windres does not see the files an .rc names: rebuild when they change.
set_source_files_properties(${CMAKE_BINARY_DIR}/generated/tarvel.rc PROPERTIES
  OBJECT_DEPENDS "${TARVEL_ICON_FILE};${TARVEL_MANIFEST_FILE}")
# -mwindows: the GUI subsystem. Its lines still reach the pipes or files a starter hands over
# (the C runtime takes its standard streams from the process's standard handles); they go out
# in binary mode, "\n" alone (platform::binary_standard_streams, first thing in main).
set_target_properties(tarvel PROPERTIES WIN32_EXECUTABLE ON)
