# Torvane_VELMOR.DLL, 32-bit (win32) or x64 (win64): the server core, the entry points, the
# resources and the export table.
target_compile_definitions(velmor_core PUBLIC WIN32_LEAN_AND_MEAN)
# Lean: the server throws nothing and asks no object its type, so it carries no exception
# tables or type descriptors; each function and datum in a section of its own lets the
# linker drop whatever nothing reaches.
target_compile_options(velmor_core PUBLIC -Os -fno-exceptions -fno-rtti -ffunction-sections -fdata-sections)
# Unwind information: on 32-bit x86 nothing needs it. On x64 Windows walks a thread's stack
# by the function table (.pdata, .xdata) of every module on it, for debuggers, crash dumps,
# profilers and exceptions passing by, and takes a function missing from the table for a
# leaf: the x64 calling convention requires the table of every function that calls others.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  target_compile_options(velmor_core PUBLIC -fno-asynchronous-unwind-tables -fno-unwind-tables)
endif()

add_library(Torvane_VELMOR SHARED
  ${CMAKE_SOURCE_DIR}/platform/win32/dll_entry.cpp
  ${CMAKE_SOURCE_DIR}/resources/Torvane_VELMOR.def
  ${VELMOR_RES_OBJECT})
add_dependencies(Torvane_VELMOR velmor_resources)
target_link_libraries(Torvane_VELMOR PRIVATE velmor_core
  ole32 oleaut32 advapi32 user32 kernel32 uuid)
set_target_properties(Torvane_VELMOR PROPERTIES PREFIX "" OUTPUT_NAME "Torvane_VELMOR" SUFFIX ".DLL")
# The language runtime is linked in, so the DLL imports only system DLLs (msvcrt.dll among
# them, for the few string routines the compiler calls). The exports are
# stdcall; the .def names them undecorated, and --kill-at strips the @n from the export
# table, so the fixup that matches the two is expected and need not warn.
#
# The entry point is our own (platform/win32/dll_entry.cpp), not the C runtime's startup;
# its symbol carries the stdcall decoration on 32-bit x86 only, where C names also take a
# leading underscore. Data is never imported implicitly: that would need the startup's
# run-time relocation, so the link fails instead.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(VELMOR_DLL_ENTRY DllEntry)
else()
  set(VELMOR_DLL_ENTRY _DllEntry@12)
endif()
target_link_options(Torvane_VELMOR PRIVATE -static -static-libgcc -static-libstdc++
  -nostartfiles -Wl,-e,${VELMOR_DLL_ENTRY} -Wl,--disable-auto-import -Wl,--disable-runtime-pseudo-reloc
  -Wl,--kill-at -Wl,--enable-stdcall-fixup -Wl,--gc-sections -s)

# Reproducible: the same sources give the same bytes. The linker stamps the file header and
# the export directory from SOURCE_DATE_EPOCH; pe_finish.py stamps the resource directories
# the same, marks the resource section read-only and computes the checksum again.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(VELMOR_SOURCE_DATE_EPOCH_DEFAULT $ENV{SOURCE_DATE_EPOCH})
else()
  set(VELMOR_SOURCE_DATE_EPOCH_DEFAULT 1767225600)  # 2026-01-01 00:00:00 UTC, widl's clock too
endif()
set(VELMOR_SOURCE_DATE_EPOCH ${VELMOR_SOURCE_DATE_EPOCH_DEFAULT} CACHE STRING
  "Time stamp written into the DLL (seconds since 1970)")
set_property(TARGET Torvane_VELMOR PROPERTY RULE_LAUNCH_LINK
  "${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${VELMOR_SOURCE_DATE_EPOCH}")
add_custom_command(TARGET Torvane_VELMOR POST_BUILD
  COMMAND ${VELMOR_PYTHON} ${CMAKE_SOURCE_DIR}/cmake/pe_finish.py $<TARGET_FILE:Torvane_VELMOR>
    ${VELMOR_SOURCE_DATE_EPOCH}
  VERBATIM)
set_property(TARGET Torvane_VELMOR APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/pe_finish.py)

enable_testing()
add_subdirectory(tests/dll)
