# 64-bit Windows with MinGW-w64.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(UFDK_MINGW_TRIPLE x86_64-w64-mingw32)
set(UFDK_WINE_ARCH win64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
