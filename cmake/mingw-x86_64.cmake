# Cross build of the x64 Torvane_VELMOR.DLL with Debian's x86_64-w64-mingw32 toolchain.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VELMOR_TRIPLE x86_64-w64-mingw32)
# The Win32 thread model: the language runtime uses Windows' own primitives directly,
# so no threading runtime (winpthreads, with its TLS slots and semaphores) is linked in.
set(CMAKE_C_COMPILER ${VELMOR_TRIPLE}-gcc-win32)
set(CMAKE_CXX_COMPILER ${VELMOR_TRIPLE}-g++-win32)
set(CMAKE_RC_COMPILER ${VELMOR_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${VELMOR_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
