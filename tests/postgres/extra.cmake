# The record store's cases (tests/records) and the line's own on a real
# PostgreSQL cluster, which the fixture below starts for the test run and
# stops after it.
target_sources(ufdk_postgres_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../records/record_store_test.cpp)
target_link_libraries(ufdk_postgres_tests PRIVATE ufdk_records)
set(pg_info ${CMAKE_CURRENT_BINARY_DIR}/postgres-cluster.url)
set(pg_script ${CMAKE_CURRENT_LIST_DIR}/postgres_cluster.sh)
target_compile_definitions(ufdk_postgres_tests PRIVATE UFDK_RECORDS_BACKEND="postgres"
                           UFDK_TEST_POSTGRES_INFO="${pg_info}" UFDK_TEST_POSTGRES_SCRIPT="${pg_script}")
add_test(NAME postgres.cluster_start COMMAND ${pg_script} start ${pg_info})
add_test(NAME postgres.cluster_stop COMMAND ${pg_script} stop ${pg_info})
set_tests_properties(postgres.cluster_start PROPERTIES FIXTURES_SETUP postgres_cluster LABELS postgres)
set_tests_properties(postgres.cluster_stop PROPERTIES FIXTURES_CLEANUP postgres_cluster LABELS postgres)
set(extra_test_properties FIXTURES_REQUIRED postgres_cluster)
# The line's stations: the real tool against the cluster.
find_package(nlohmann_json 3 REQUIRED)
target_link_libraries(ufdk_postgres_tests PRIVATE nlohmann_json::nlohmann_json)
target_compile_definitions(ufdk_postgres_tests PRIVATE UFDK_TOOL_PATH="$<TARGET_FILE:ufdk_tool>")
add_dependencies(ufdk_postgres_tests ufdk_tool)
