# The record store's cases on SQLite; tests/postgres runs the same cases on a
# real PostgreSQL cluster.
target_link_libraries(ufdk_records_tests PRIVATE ufdk_records)
target_compile_definitions(ufdk_records_tests PRIVATE UFDK_RECORDS_BACKEND="sqlite")
