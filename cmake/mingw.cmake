# What the cross builds of Torvane_VELMOR.DLL share, for the toolchain files that name the
# machine (CMAKE_SYSTEM_PROCESSOR) and Debian's toolchain for it (VELMOR_TRIPLE).
set(CMAKE_SYSTEM_NAME Windows)
# The Win32 thread model: the language runtime uses Windows' own primitives directly,
# so no threading runtime (winpthreads, with its TLS slots and semaphores) is linked in.
set(CMAKE_C_COMPILER ${VELMOR_TRIPLE}-gcc-win32)
set(CMAKE_CXX_COMPILER ${VELMOR_TRIPLE}-g++-win32)
set(CMAKE_RC_COMPILER ${VELMOR_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${VELMOR_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
