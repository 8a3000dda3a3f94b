# Under ThreadSanitizer the long calls asked to end from another thread run
# here too, so the tsan preset's one concurrency program covers them.
if(UFDK_TSAN)
  target_sources(ufdk_${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/integration/long_call_cancel_test.cpp)
endif()
