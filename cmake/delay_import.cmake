# ufdk_delay_import(NAME DLL_TARGET DEF_FILE): an interface target NAME that
# links a program against DLL_TARGET through a MinGW-w64 delay-load import
# library made with dlltool from DEF_FILE (the names the DLL exports). Such a
# program loads the DLL at its first call into it, not before its own first
# instruction; until then it may set up what the DLL reads when it attaches.
# The delay-load helper itself comes from the toolchain's libmingwex.
function(ufdk_delay_import name dll_target def_file)
  if(NOT CMAKE_DLLTOOL)
    message(FATAL_ERROR "ufdk_delay_import: no dlltool for this toolchain (CMAKE_DLLTOOL)")
  endif()
  set(library ${CMAKE_CURRENT_BINARY_DIR}/lib${name}.a)
  # Run where it writes: dlltool names the library's symbols after the path
  # it is given.
  add_custom_command(OUTPUT ${library}
    COMMAND ${CMAKE_DLLTOOL} --input-def ${def_file} --dllname $<TARGET_FILE_NAME:${dll_target}>
            --output-delaylib lib${name}.a
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DEPENDS ${def_file}
    COMMENT "Delay-load import library for ${dll_target}" VERBATIM)
  add_custom_target(${name}_library DEPENDS ${library})
  add_library(${name} INTERFACE)
  # The DLL's public headers, without what building the DLL defines.
  target_include_directories(${name} INTERFACE $<TARGET_PROPERTY:${dll_target},INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(${name} INTERFACE ${library})
  add_dependencies(${name} ${name}_library ${dll_target})
endfunction()
