# The API description as the service serves it, built from docs/openapi.yaml:
# openapi.json (the same document as JSON) and api.html (the reference page,
# made by the generator in docs/node_modules; without it, a page that says
# how to build it). Both are embedded into <target> as app::api_docs::files().
# quorvel_api_docs(<target>)
function(quorvel_api_docs target)
  set(source ${PROJECT_SOURCE_DIR}/docs/openapi.yaml)
  set(dir ${CMAKE_BINARY_DIR}/api-docs)
  file(MAKE_DIRECTORY ${dir})
  add_custom_command(
    OUTPUT ${dir}/openapi.json
    COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/openapi-json.py ${source} ${dir}/openapi.json
    DEPENDS ${source} ${PROJECT_SOURCE_DIR}/scripts/openapi-json.py
    COMMENT "Converting docs/openapi.yaml to JSON")
  set(generator ${PROJECT_SOURCE_DIR}/docs/node_modules/.bin/redocly)
  if(EXISTS ${generator})
    # Everything inlined: the page loads nothing from elsewhere.
    add_custom_command(
      OUTPUT ${dir}/api.html
      COMMAND ${CMAKE_COMMAND} -E env REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
              ${generator} build-docs ${source} --config ${PROJECT_SOURCE_DIR}/docs/redocly.yaml
              --template ${PROJECT_SOURCE_DIR}/docs/reference-page.hbs
              --inlineBundle --title "quorvel API reference" -o ${dir}/api.html
      DEPENDS ${source} ${PROJECT_SOURCE_DIR}/docs/redocly.yaml ${PROJECT_SOURCE_DIR}/docs/reference-page.hbs
      COMMENT "Rendering the API reference page")
  else()
    message(STATUS "docs/node_modules is missing: /docs/api will say how to build the reference page")
    add_custom_command(
      OUTPUT ${dir}/api.html
      COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/docs/reference-unbuilt.html ${dir}/api.html
      DEPENDS ${PROJECT_SOURCE_DIR}/docs/reference-unbuilt.html)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/app_api_docs_files.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${dir} -DNAMESPACE=app::api_docs -DOUT=${out}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${dir}/openapi.json ${dir}/api.html ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding the API description")
  target_sources(${target} PRIVATE ${out})
endfunction()
