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
