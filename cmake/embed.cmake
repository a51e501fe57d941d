# embed_files(<target> <namespace> <output-basename> <files...>)
# Turns files into a generated C++ source: an array of {name, contents} in the order given.
function(embed_files target ns base)
  set(out_cpp "${CMAKE_CURRENT_BINARY_DIR}/${base}.cpp")
  add_custom_command(
    OUTPUT "${out_cpp}"
    COMMAND ${CMAKE_COMMAND} -DNS=${ns} -DOUT=${out_cpp} "-DFILES=${ARGN}"
            -P "${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake"
    DEPENDS ${ARGN} "${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake"
    VERBATIM)
  target_sources(${target} PRIVATE "${out_cpp}")
endfunction()

# embed_binary_files(<target> <namespace> <output-basename> <files...>)
# The same table for large binary files (fonts, pictures): the generated source pulls the bytes in
# with the assembler's .incbin, so its size and compile time do not grow with the files'.
function(embed_binary_files target ns base)
  set(out_cpp "${CMAKE_CURRENT_BINARY_DIR}/${base}.cpp")
  add_custom_command(
    OUTPUT "${out_cpp}"
    COMMAND ${CMAKE_COMMAND} -DNS=${ns} -DOUT=${out_cpp} "-DFILES=${ARGN}"
            -P "${PROJECT_SOURCE_DIR}/cmake/embed_binary_run.cmake"
    DEPENDS ${ARGN} "${PROJECT_SOURCE_DIR}/cmake/embed_binary_run.cmake"
    VERBATIM)
  target_sources(${target} PRIVATE "${out_cpp}")
endfunction()
