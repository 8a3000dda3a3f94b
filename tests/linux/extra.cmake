# The Linux backend's tests: libsgutils2 (when installed) is the reference for
# sense decoding; tests/linux/kernel.cmake adds the end-to-end test through a
# real kernel under qemu.
find_library(UFDK_SGUTILS2_LIBRARY sgutils2)
find_path(UFDK_SGUTILS2_INCLUDE scsi/sg_lib.h)
if(UFDK_SGUTILS2_LIBRARY AND UFDK_SGUTILS2_INCLUDE)
  target_link_libraries(ufdk_${name}_tests PRIVATE ${UFDK_SGUTILS2_LIBRARY})
  target_compile_definitions(ufdk_${name}_tests PRIVATE UFDK_HAVE_SGUTILS2)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/kernel.cmake OPTIONAL)
