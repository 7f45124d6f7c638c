# Host build: the platform stand-in as one shared library, the server as a loadable module
# carrying the same compiled resources, the velmor command, tests, benchmarks and fuzzers.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFI REQUIRED IMPORTED_TARGET libffi)
find_package(Threads REQUIRED)

# One process, one platform: the module and the command link this library dynamically.
add_library(velmor_platform SHARED
  platform/host/com/com_runtime.cpp
  platform/host/com/guids.cpp
  platform/host/com/loaded_servers.cpp
  platform/host/kernel/kernel.cpp
  platform/host/kernel/kernel_threads.cpp
  platform/host/kernel/memory.cpp
  platform/host/kernel/msvcrt.cpp
  platform/host/kernel/msvcrt_format.cpp
  platform/host/kernel/thread_block.cpp
  platform/host/modules/elf_image.cpp
  platform/host/modules/library_functions.cpp
  platform/host/modules/module_attach.cpp
  platform/host/modules/module_file.cpp
  platform/host/modules/module_loader.cpp
  platform/host/modules/module_paths.cpp
  platform/host/modules/module_resource_image.cpp
  platform/host/modules/module_table.cpp
  platform/host/modules/pe_api_table.cpp
  platform/host/modules/pe_exports.cpp
  platform/host/modules/pe_headers.cpp
  platform/host/modules/pe_image.cpp
  platform/host/modules/pe_imports.cpp
  platform/host/modules/pe_mapping.cpp
  platform/host/modules/pe_module.cpp
  platform/host/modules/pe_resources.cpp
  platform/host/modules/pe_thunks.cpp
  platform/host/modules/pe_tls.cpp
  platform/host/modules/pe_view.cpp
  platform/host/modules/resource_image.cpp
  platform/host/modules/resource_version.cpp
  platform/host/modules/resources.cpp
  platform/host/oleaut/bstr.cpp
  platform/host/oleaut/error_info.cpp
  platform/host/oleaut/number_parsing.cpp
  platform/host/oleaut/type_info.cpp
  platform/host/oleaut/type_info_dispatch.cpp
  platform/host/oleaut/type_lib.cpp
  platform/host/oleaut/typed_call.cpp
  platform/host/oleaut/typelib_loading.cpp
  platform/host/oleaut/typelib_reader.cpp
  platform/host/oleaut/typelib_registration.cpp
  platform/host/oleaut/variant.cpp
  platform/host/registry/fresh_registry.cpp
  platform/host/registry/hive_commit.cpp
  platform/host/registry/hive_edit.cpp
  platform/host/registry/hive_file.cpp
  platform/host/registry/hive_image.cpp
  platform/host/registry/hive_live_tree.cpp
  platform/host/registry/hive_location.cpp
  platform/host/registry/hive_log.cpp
  platform/host/registry/hive_mount.cpp
  platform/host/registry/hive_names.cpp
  platform/host/registry/hive_persistence.cpp
  platform/host/registry/hive_reader.cpp
  platform/host/registry/hive_records.cpp
  platform/host/registry/hive_source.cpp
  platform/host/registry/hive_writer.cpp
  platform/host/registry/registry.cpp
  platform/host/registry/registry_handles.cpp
  platform/host/registry/registry_journal.cpp
  platform/host/registry/registry_redirects.cpp
  platform/host/registry/registry_snapshot.cpp
  platform/host/registry/registry_state.cpp
  platform/host/registry/registry_testing.cpp
  platform/host/registry/registry_tree.cpp
  platform/host/registry/registry_walk.cpp
  platform/host/text/one_line.cpp
  platform/host/text/text_codepage.cpp
  platform/host/text/text_conversion.cpp
  platform/host/text/text_strings.cpp
  platform/host/text/text_unicode.cpp
  platform/host/windows_layouts.cpp
)
target_include_directories(velmor_platform PUBLIC ${PROJECT_SOURCE_DIR})
add_dependencies(velmor_platform velmor_typelibs)
target_compile_definitions(velmor_platform PRIVATE
  VELMOR_STDOLE2_TLB_FILE="${VELMOR_STDOLE2_TLB}")
target_link_libraries(velmor_platform
  PUBLIC Threads::Threads ${CMAKE_DL_LIBS}
  PRIVATE PkgConfig::FFI)
set_target_properties(velmor_platform PROPERTIES OUTPUT_NAME velmorplatform)
# On x86-64 the platform's Windows functions are ms_abi, and the compilers get the registers
# wrong when such a function reaches its thread-local data through __tls_get_addr: the call
# clobbers rdi, rsi and SSE registers that the Windows convention has the function keep.
# Every program that uses the platform loads it at start, so its thread-local data can sit
# in the initial block and be reached without a call.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  target_compile_options(velmor_platform PRIVATE -ftls-model=initial-exec)
endif()
target_link_libraries(velmor_core PUBLIC velmor_platform)

# Where the DLLs are, for the host tests and benchmarks that load, run or read them (each
# host build runs the DLL of its own bitness through our own PE loader); they skip when it
# is not there.
set(VELMOR_WIN32_DLL ${PROJECT_SOURCE_DIR}/build/win32/Torvane_VELMOR.DLL CACHE FILEPATH
  "Torvane_VELMOR.DLL from the win32 build, for the tests and benchmarks that run it")
set(VELMOR_WIN64_DLL ${PROJECT_SOURCE_DIR}/build/win64/Torvane_VELMOR.DLL CACHE FILEPATH
  "Torvane_VELMOR.DLL from the win64 build, for the tests, benchmarks and the package that take it when it is there")

# The host module: the server core, its four exports and DllMain, and the .res image in a
# section of its own (".rsrc") where the host resource reader finds it.
set_source_files_properties(${CMAKE_SOURCE_DIR}/resources/host_image.S PROPERTIES
  COMPILE_DEFINITIONS VELMOR_RES_FILE="${VELMOR_RES}"
  OBJECT_DEPENDS ${VELMOR_RES})
add_library(Torvane_VELMOR MODULE ${CMAKE_SOURCE_DIR}/resources/host_image.S)
add_dependencies(Torvane_VELMOR velmor_resources)
target_link_libraries(Torvane_VELMOR PRIVATE velmor_core velmor_platform)
set_target_properties(Torvane_VELMOR PROPERTIES PREFIX "" OUTPUT_NAME "Torvane_VELMOR"
  BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
target_link_options(Torvane_VELMOR PRIVATE
  -Wl,--version-script=${CMAKE_SOURCE_DIR}/resources/host_exports.map)
set_property(TARGET Torvane_VELMOR APPEND PROPERTY LINK_DEPENDS
  ${CMAKE_SOURCE_DIR}/resources/host_exports.map)

enable_testing()
if(VELMOR_FUZZ)
  add_subdirectory(fuzz)
  return()
endif()

add_executable(velmor
  tools/main.cpp

  tools/client/class_report.cpp
  tools/client/command_call.cpp
  tools/client/command_create.cpp
  tools/client/command_demo.cpp
  tools/client/command_list.cpp

  tools/common/com_helpers.cpp
  tools/common/command.cpp
  tools/common/hresult_names.cpp
  tools/common/json_text.cpp
  tools/common/out_of_memory.cpp
  tools/common/progress.cpp
  tools/common/report_spool.cpp

  tools/modules/command_resources.cpp
  tools/modules/module_bitness.cpp
  tools/modules/module_calls.cpp
  tools/modules/module_crash.cpp

  tools/reg/command_reg.cpp
  tools/reg/command_reg_compare.cpp
  tools/reg/command_reg_edit.cpp
  tools/reg/command_reg_save.cpp
  tools/reg/reg_import.cpp
  tools/reg/reg_search.cpp
  tools/reg/reg_switches.cpp

  tools/registration/command_harvest.cpp
  tools/registration/command_register.cpp
  tools/registration/command_script.cpp
  tools/registration/harvest_registration.cpp
  tools/registration/harvest_wix.cpp
  tools/registration/offline_registration.cpp
  tools/registration/registration_report.cpp

  tools/registry/diff_colour.cpp
  tools/registry/hive_mounts.cpp
  tools/registry/key_lookup.cpp
  tools/registry/name_text.cpp
  tools/registry/reg_text.cpp
  tools/registry/reg_value_text.cpp
  tools/registry/registry_choice.cpp
  tools/registry/registry_diff.cpp
  tools/registry/registry_session.cpp

  tools/shell/command_complete.cpp
  tools/shell/completion.cpp
  tools/shell/man_page.cpp
  tools/shell/version_line.cpp

  tools/typelib/command_typelib.cpp
  tools/typelib/idl_writer.cpp
  tools/typelib/typelib_json.cpp
  tools/typelib/typelib_model.cpp
  tools/typelib/typelib_order.cpp
)
target_link_libraries(velmor PRIVATE velmor_core velmor_platform)
set_target_properties(velmor PROPERTIES BUILD_RPATH "$ORIGIN")
add_dependencies(velmor Torvane_VELMOR)
include(cmake/install.cmake)

if(VELMOR_PACKAGE)
  set(VELMOR_PACKAGE_FILE ${CMAKE_BINARY_DIR}/Torvane_VELMOR.msi)
  add_subdirectory(packaging)
endif()

find_package(GTest REQUIRED)
add_subdirectory(tests)
find_package(benchmark QUIET)
if(benchmark_FOUND AND NOT VELMOR_PACKAGE)
  add_subdirectory(bench)
endif()
