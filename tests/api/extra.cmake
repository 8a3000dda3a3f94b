target_compile_definitions(ufdk_api_tests PRIVATE UFDK_SYMBOL_MAP="${PROJECT_SOURCE_DIR}/src/api/libufdk.map")
