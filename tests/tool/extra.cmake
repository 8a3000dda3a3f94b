# The tests run the real ufdk binary and read its --json output with a JSON
# parser nobody here wrote.
find_package(nlohmann_json 3 REQUIRED)
target_link_libraries(ufdk_${name}_tests PRIVATE nlohmann_json::nlohmann_json)
target_compile_definitions(ufdk_${name}_tests PRIVATE UFDK_TOOL_PATH="$<TARGET_FILE:ufdk_tool>")
add_dependencies(ufdk_${name}_tests ufdk_tool)
# The manual page and completions the build writes from the command definitions.
if(TARGET ufdk_docs)
  target_compile_definitions(ufdk_${name}_tests PRIVATE UFDK_GENERATED_DOCS="${UFDK_GENERATED_DOCS}")
  add_dependencies(ufdk_${name}_tests ufdk_docs)
endif()
target_compile_definitions(ufdk_${name}_tests PRIVATE UFDK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
