# Included by tests/CMakeLists.txt for unit_desktop_windows (Windows only).
# An icon group 32512 of its own for the default-icon tests.
enable_language(RC)
target_sources(unit_${area} PRIVATE ${dir}/test_icon.rc)
if(TARVEL_WINDOWS_TEST_START)
  target_compile_definitions(unit_${area} PRIVATE TARVEL_WINDOWS_TEST_START=1)
endif()
if(TARGET tarvel)
  add_dependencies(unit_${area} tarvel)
endif()
# Its program tests start tarvel.exe, which takes the session's one named mutex and window, as
# the command-line and window tests of tests/windows do: all of them hold the Wine profile's
# lock, one name (a list does not pass through test discovery's properties).
set(unit_properties RESOURCE_LOCK wine_profile)
