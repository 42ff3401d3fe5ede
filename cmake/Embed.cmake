# tarvel_embed(target symbol file): adds to target a function
#   std::string_view tarvel::embedded::<symbol>();
# holding the file's bytes, regenerated when the file changes. Declare it where it is used.
function(tarvel_embed target symbol file)
  set(out ${CMAKE_BINARY_DIR}/generated/embed_${symbol}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND python3 ${CMAKE_SOURCE_DIR}/cmake/embed.py ${file} ${out} ${symbol}
    DEPENDS ${file} ${CMAKE_SOURCE_DIR}/cmake/embed.py
    COMMENT "Embedding ${file}")
  target_sources(${target} PRIVATE ${out})
endfunction()
