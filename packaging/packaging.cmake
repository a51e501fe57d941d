# The service wrapper, its unit template and the install and remove scripts are shipped beside
# the programs: they are copied next to kovra-server and kovra-server-console in the build output
# (the service code looks for them in the running program's folder) and installed beside them.
function(kovra_packaging_attach)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  set(programs ${dir}/KovraServerService ${dir}/kovra-server-install.sh ${dir}/kovra-server-remove.sh)
  set(files ${dir}/KovraServer.service)
  foreach(program kovra-server kovra-server-console)
    if(TARGET ${program} AND NOT TARGET ${program}_packaging)
      add_custom_target(${program}_packaging ALL
        COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:${program}>
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${programs} ${files} $<TARGET_FILE_DIR:${program}>
        DEPENDS ${programs} ${files}
        COMMENT "Shipping the service files beside ${program}"
        VERBATIM)
      add_dependencies(${program} ${program}_packaging)
    endif()
  endforeach()
  # `cmake --install BUILD --prefix PREFIX` puts the programs and the service files in PREFIX/bin;
  # `--component server` or `console` installs one program (the service files go with the server).
  if(TARGET kovra-server)
    install(TARGETS kovra-server RUNTIME DESTINATION bin COMPONENT server)
  endif()
  if(TARGET kovra-server-console)
    install(TARGETS kovra-server-console RUNTIME DESTINATION bin COMPONENT console)
  endif()
  install(PROGRAMS ${programs} DESTINATION bin COMPONENT server)
  install(FILES ${files} DESTINATION bin COMPONENT server)
endfunction()

# The programs are defined after this file is read: attach once the whole project is known.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kovra_packaging_attach)
