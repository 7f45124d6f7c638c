# Cross build of the 32-bit Torvane_VELMOR.DLL with Debian's i686-w64-mingw32 toolchain.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VELMOR_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
