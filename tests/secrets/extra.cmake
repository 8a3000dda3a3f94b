# The tool's memory is scanned at its exit by a library preloaded into it;
# the tool is run by the tool tests' session, which reads --json with a
# parser nobody here wrote.
add_library(ufdk_exit_scan SHARED ${CMAKE_CURRENT_SOURCE_DIR}/secrets/exit_scan.cpp)
target_include_directories(ufdk_exit_scan PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                                                  ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(ufdk_exit_scan PRIVATE ufdk_warnings)
find_package(nlohmann_json 3 REQUIRED)
target_link_libraries(ufdk_${name}_tests PRIVATE nlohmann_json::nlohmann_json)
target_compile_definitions(ufdk_${name}_tests PRIVATE UFDK_TOOL_PATH="$<TARGET_FILE:ufdk_tool>"
                           UFDK_EXIT_SCAN_PATH="$<TARGET_FILE:ufdk_exit_scan>")
add_dependencies(ufdk_${name}_tests ufdk_tool ufdk_exit_scan)
