# The WebView2 SDK from its NuGet package, restored into this build folder at configure time
# (dotnet restore of cmake/webview2/restore.csproj with --packages <build>/nuget); nothing of
# it enters the source tree. Sets:
#   TARVEL_WEBVIEW2_INCLUDE      build/native/include (WebView2.h)
#   TARVEL_WEBVIEW2_LOADER_DLL   the x64 WebView2Loader.dll, shipped beside tarvel.exe
#   TARVEL_WEBVIEW2_TARGET       the runtime version the SDK was made for (L"..." text)
set(_wv2_project ${CMAKE_CURRENT_LIST_DIR}/webview2/restore.csproj)
file(STRINGS ${_wv2_project} _wv2_ref REGEX "Microsoft.Web.WebView2")
string(REGEX REPLACE ".*Version=\"([^\"]+)\".*" "\\1" TARVEL_WEBVIEW2_VERSION "${_wv2_ref}")
set(_wv2_packages ${CMAKE_BINARY_DIR}/nuget)
set(_wv2_native ${_wv2_packages}/microsoft.web.webview2/${TARVEL_WEBVIEW2_VERSION}/build/native)

if(NOT EXISTS ${_wv2_native}/include/WebView2.h OR NOT EXISTS ${_wv2_native}/x64/WebView2Loader.dll)
  find_program(TARVEL_DOTNET dotnet)
  if(NOT TARVEL_DOTNET)
    message(FATAL_ERROR "The Windows desktop build needs the dotnet client to restore the WebView2 SDK (NuGet)")
  endif()
  # Restored from a copy in the build folder, so its obj/ stays out of the source tree.
  configure_file(${_wv2_project} ${CMAKE_BINARY_DIR}/webview2/restore.csproj COPYONLY)
  message(STATUS "Restoring Microsoft.Web.WebView2 ${TARVEL_WEBVIEW2_VERSION} into ${_wv2_packages}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
            ${TARVEL_DOTNET} restore ${CMAKE_BINARY_DIR}/webview2/restore.csproj --packages ${_wv2_packages}
    RESULT_VARIABLE _wv2_rc OUTPUT_VARIABLE _wv2_out ERROR_VARIABLE _wv2_out)
  if(NOT _wv2_rc EQUAL 0 OR NOT EXISTS ${_wv2_native}/include/WebView2.h)
    message(FATAL_ERROR "dotnet restore of Microsoft.Web.WebView2 ${TARVEL_WEBVIEW2_VERSION} failed:\n${_wv2_out}")
  endif()
endif()

set(TARVEL_WEBVIEW2_INCLUDE ${_wv2_native}/include)
set(TARVEL_WEBVIEW2_LOADER_DLL ${_wv2_native}/x64/WebView2Loader.dll)
file(STRINGS ${_wv2_native}/include/WebView2EnvironmentOptions.h _wv2_target
     REGEX "#define CORE_WEBVIEW_TARGET_PRODUCT_VERSION")
string(REGEX REPLACE ".*(L\"[0-9.]+\").*" "\\1" TARVEL_WEBVIEW2_TARGET "${_wv2_target}")
