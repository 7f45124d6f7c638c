# The host build for 32-bit x86 on a 64-bit Debian machine: the same stand-in platform,
# compiled -m32, where it has the Windows ABI (stdcall, 32-bit layouts) and can run the
# real DLL. The i386 libraries come from Debian multiarch (scripts/setup.sh installs them).
# This is not a cross build: the programs run here, so the tests run as they are.
# 64-bit file offsets, inode numbers and times, as a 64-bit build has them: without them a
# 32-bit program's readdir and stat fail (EOVERFLOW) on file systems with large inode numbers,
# and hives over 2 GB could not be read.
set(CMAKE_C_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_ASM_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
# Find packages' config files (GoogleTest, Google Benchmark) and libraries in the i386
# multiarch folders rather than the machine's own.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
# pkg-config (libffi, hivex) reads only the i386 .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
