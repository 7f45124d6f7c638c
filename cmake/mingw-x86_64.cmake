# Cross build of the x64 Torvane_VELMOR.DLL with Debian's x86_64-w64-mingw32 toolchain.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VELMOR_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
