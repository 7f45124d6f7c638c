# Torvane_VELMOR.DLL: the server core, the entry points, the resources and the export table.
target_compile_definitions(velmor_core PUBLIC WIN32_LEAN_AND_MEAN)

add_library(Torvane_VELMOR SHARED
  ${CMAKE_SOURCE_DIR}/resources/Torvane_VELMOR.def
  ${VELMOR_RES_OBJECT})
add_dependencies(Torvane_VELMOR velmor_resources)
target_link_libraries(Torvane_VELMOR PRIVATE
  -Wl,--whole-archive velmor_core -Wl,--no-whole-archive
  ole32 oleaut32 advapi32 user32 kernel32 uuid)
set_target_properties(Torvane_VELMOR PROPERTIES PREFIX "" OUTPUT_NAME "Torvane_VELMOR" SUFFIX ".DLL")
# The language runtime is linked in, so the DLL imports only system DLLs (msvcrt.dll, the
# C runtime the toolchain's startup code is built on, among them). The exports are
# stdcall; the .def names them undecorated, and --kill-at strips the @n from the export
# table, so the fixup that matches the two is expected and need not warn.
target_link_options(Torvane_VELMOR PRIVATE -static -static-libgcc -static-libstdc++
  -Wl,--kill-at -Wl,--enable-stdcall-fixup -s)

enable_testing()
add_subdirectory(tests/pe)
