# What both MinGW-w64 toolchains share; the including file sets
# CMAKE_SYSTEM_PROCESSOR, UFDK_MINGW_TRIPLE and UFDK_WINE_ARCH (win32 or win64).
# Posix thread model, so std::thread and std::mutex work. Everything is linked
# statically: UFDK.dll imports only system DLLs, and the programs those and
# UFDK.dll. Programs run under Wine on the build host.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${UFDK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${UFDK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${UFDK_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${UFDK_MINGW_TRIPLE}-objdump CACHE FILEPATH "objdump for PE files")

set(CMAKE_FIND_ROOT_PATH /usr/${UFDK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Without -static the posix thread model pulls in libwinpthread-1.dll.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs (and gtest discovery) run in a project-local prefix of the
# toolchain's width under the build tree; the wrapper prepares it and keeps a
# server up.
set(CMAKE_CROSSCOMPILING_EMULATOR env UFDK_WINEARCH=${UFDK_WINE_ARCH}
    ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wine-prefix)
