# The end-to-end test through a real kernel (label `kernel`): the gadget device
# program and the guest tests are built here and booted under qemu by
# kernel/run_kernel_e2e.sh, which skips (77) without qemu or a kernel.
set(UFDK_KERNEL_DIR ${CMAKE_CURRENT_LIST_DIR}/kernel)

add_executable(ufdk_usb_gadget ${UFDK_KERNEL_DIR}/usb_gadget_device.cpp)
target_include_directories(ufdk_usb_gadget PRIVATE ${UFDK_KERNEL_DIR})
target_link_libraries(ufdk_usb_gadget PRIVATE ufdk_core ufdk_warnings)

add_executable(ufdk_kernel_guest_tests ${UFDK_KERNEL_DIR}/guest_tests.cpp)
target_include_directories(ufdk_kernel_guest_tests PRIVATE ${UFDK_KERNEL_DIR})
target_link_libraries(ufdk_kernel_guest_tests PRIVATE ufdk_test_support GTest::gtest_main ufdk_warnings)

add_test(NAME kernel.usb_storage_e2e
  COMMAND ${UFDK_KERNEL_DIR}/run_kernel_e2e.sh $<TARGET_FILE:ufdk_usb_gadget>
          $<TARGET_FILE:ufdk_kernel_guest_tests> ${CMAKE_CURRENT_BINARY_DIR}/kernel-e2e
          $<$<TARGET_EXISTS:ufdk_tool>:$<TARGET_FILE:ufdk_tool>>)
set_tests_properties(kernel.usb_storage_e2e PROPERTIES
  LABELS kernel SKIP_RETURN_CODE 77 TIMEOUT 280)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/kernel-e2e)
