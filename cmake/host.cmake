# Host build: the platform stand-in as one shared library, the server as a loadable module
# carrying the same compiled resources, the velmor command, tests, benchmarks and fuzzers.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFI REQUIRED IMPORTED_TARGET libffi)
find_package(Threads REQUIRED)

# One process, one platform: the module and the command link this library dynamically.
file(GLOB_RECURSE VELMOR_PLATFORM_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/platform/host/*.cpp
  ${CMAKE_SOURCE_DIR}/platform/host/*.S)
add_library(velmor_platform SHARED ${VELMOR_PLATFORM_SOURCES})
add_dependencies(velmor_platform velmor_typelibs)
target_compile_definitions(velmor_platform PRIVATE
  VELMOR_STDOLE2_TLB_FILE="${VELMOR_STDOLE2_TLB}")
target_link_libraries(velmor_platform
  PUBLIC Threads::Threads ${CMAKE_DL_LIBS}
  PRIVATE PkgConfig::FFI)
set_target_properties(velmor_platform PROPERTIES OUTPUT_NAME velmorplatform)
target_link_libraries(velmor_core PUBLIC velmor_platform)

# The host module: the server core, its four exports and DllMain, and the .res image in a
# section of its own (".rsrc") where the host resource reader finds it.
set_source_files_properties(${CMAKE_SOURCE_DIR}/resources/host_image.S PROPERTIES
  COMPILE_DEFINITIONS VELMOR_RES_FILE="${VELMOR_RES}"
  OBJECT_DEPENDS ${VELMOR_RES})
add_library(Torvane_VELMOR MODULE ${CMAKE_SOURCE_DIR}/resources/host_image.S)
add_dependencies(Torvane_VELMOR velmor_resources)
target_link_libraries(Torvane_VELMOR PRIVATE
  -Wl,--whole-archive velmor_core -Wl,--no-whole-archive velmor_platform)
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

file(GLOB VELMOR_TOOL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/*.cpp)
if(VELMOR_TOOL_SOURCES)
  add_executable(velmor ${VELMOR_TOOL_SOURCES})
  target_link_libraries(velmor PRIVATE velmor_core velmor_platform)
  set_target_properties(velmor PROPERTIES BUILD_RPATH "$ORIGIN")
  add_dependencies(velmor Torvane_VELMOR)
endif()

find_package(GTest REQUIRED)
add_subdirectory(tests)
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_subdirectory(bench)
endif()
