// The DLL's entry point, in place of the C runtime's startup code.
//
// The toolchain's startup brings in a great deal the server has no use for: run-time
// pseudo-relocation (with VirtualProtect), TLS callbacks, an exit-routine table, error
// reporting through stdio, exception-frame registration. The server's globals are all
// constant-initialised, it has no thread_local data and imports no data, so all that is
// left to do before DllMain is to run static constructors, if a future change adds any.
// (A static object with a destructor would need an exit-routine table: it fails to link,
// for want of atexit, rather than be destroyed at the wrong time.)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

// The linker's list of static constructors: -1, the constructors, 0.
extern "C" void (*__CTOR_LIST__[])();

extern "C" BOOL WINAPI DllEntry(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    // Run in reverse order of the list, as the runtime's own startup does.
    size_t count = 0;
    while (__CTOR_LIST__[count + 1]) ++count;
    for (size_t i = count; i > 0; --i) __CTOR_LIST__[i]();
  }
  return DllMain(instance, reason, reserved);
}
