# The tests run the real ufdk binary, read its JSON with a parser nobody here
# wrote, and judge the drives with fsck.fat, fatlabel and xorriso. The serial
# counter is also tested on its own, the library's provisioning through its calls.
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_sources(ufdk_${name}_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/tools/ufdk/provision/serial_state.cpp)
target_include_directories(ufdk_${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tools/ufdk)
target_link_libraries(ufdk_${name}_tests PRIVATE nlohmann_json::nlohmann_json OpenSSL::Crypto)
target_compile_definitions(ufdk_${name}_tests PRIVATE UFDK_TOOL_PATH="$<TARGET_FILE:ufdk_tool>")
add_dependencies(ufdk_${name}_tests ufdk_tool)
