# Built-in data of the application context and the window opener: the placeholder page
# (stored Brotli-compressed), the configuration, the window icon and the page script.
configure_file(${CMAKE_SOURCE_DIR}/dist/index.html.in ${CMAKE_BINARY_DIR}/generated/dist/index.html @ONLY)
if(CMAKE_CROSSCOMPILING)
  # A packer built for the target would need Wine at build time: the host's brotli tool instead.
  find_program(BROTLI_TOOL brotli REQUIRED)
  set(pack_command ${BROTLI_TOOL} --best --force -o ${CMAKE_BINARY_DIR}/generated/dist/index.html.br
    ${CMAKE_BINARY_DIR}/generated/dist/index.html)
  set(pack_depends "")
else()
  add_executable(brotli_pack ${CMAKE_SOURCE_DIR}/dist/brotli_pack.cpp)
  target_link_libraries(brotli_pack PRIVATE PkgConfig::BROTLI)
  set(pack_command brotli_pack ${CMAKE_BINARY_DIR}/generated/dist/index.html
    ${CMAKE_BINARY_DIR}/generated/dist/index.html.br)
  set(pack_depends brotli_pack)
endif()
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/generated/dist/index.html.br
  COMMAND ${pack_command}
  DEPENDS ${pack_depends} ${CMAKE_BINARY_DIR}/generated/dist/index.html
  COMMENT "Compressing the placeholder page")
tarvel_embed(tarvel_lib dist_index_html_br ${CMAKE_BINARY_DIR}/generated/dist/index.html.br)
tarvel_embed(tarvel_lib acl_config_json ${CMAKE_SOURCE_DIR}/acl/config.json)
tarvel_embed(tarvel_lib icon_png ${CMAKE_SOURCE_DIR}/icons/128x128.png)
tarvel_embed(tarvel_lib page_init_script ${CMAKE_SOURCE_DIR}/page/init_script.js)
