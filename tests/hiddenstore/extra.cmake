# The store's concurrency tests also run under the `concurrency` label.
add_test(NAME hiddenstore.concurrency
         COMMAND ufdk_hiddenstore_tests --gtest_filter=StoreConcurrency.*
         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(hiddenstore.concurrency PROPERTIES LABELS "concurrency")
