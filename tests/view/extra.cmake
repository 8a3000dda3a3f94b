# The web view's server in process, asked by cpp-httplib's client.
target_link_libraries(ufdk_view_tests PRIVATE ufdk_view)
