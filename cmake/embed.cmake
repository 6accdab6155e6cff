# Embeds every file under a folder into a generated C++ source that defines
# `<namespace>::files()` (`embedded::files()` unless NAMESPACE says otherwise):
# a sorted table of {relative path, bytes} as `embedded::File`.
# quorvel_embed(<target> <folder> [NAMESPACE <namespace>])
function(quorvel_embed target folder)
  cmake_parse_arguments(ARG "" "NAMESPACE" "" ${ARGN})
  if(NOT ARG_NAMESPACE)
    set(ARG_NAMESPACE embedded)
  endif()
  string(REPLACE "::" "_" stem "${ARG_NAMESPACE}")
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS "${folder}/*")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${stem}_files.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DNAMESPACE=${ARG_NAMESPACE} -DOUT=${out}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${inputs} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding ${folder}")
  target_sources(${target} PRIVATE "${out}")
endfunction()
