# Builds the Windows Installer package, run as a script at every build:
#   cmake -DVELMOR=... -DWIXL=... -DWIN32_DLL=... [-DWIN64_DLL=...] -DOUTPUT=.../Torvane_VELMOR.msi
#         -P packaging/package.cmake
#
# Each DLL's component is harvested from the DLL itself (velmor harvest --wix) every time, so
# the package can never carry a registration the DLL does not write. The x64 DLL goes in when
# WIN64_DLL names a file that exists; the package is then one for 64-bit Windows. The
# product's name, version and maker come from the DLL's version information. wixl runs only
# when something it reads changed: the fragments, the product's source, the DLLs, the facts.
cmake_minimum_required(VERSION 3.25)

# The product's identity for good: every version of every build shares it, so that a newer
# version replaces an older one.
set(upgrade_code "DBE43AB7-9CD3-4276-86EE-0124D61DF99A")

foreach(input VELMOR WIXL WIN32_DLL OUTPUT)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "package.cmake: -D${input}=... is needed")
  endif()
endforeach()
if(NOT EXISTS "${WIN32_DLL}")
  message(FATAL_ERROR "${WIN32_DLL} does not exist; build it first: "
                      "cmake --preset win32 && cmake --build --preset win32")
endif()
get_filename_component(out_dir "${OUTPUT}" DIRECTORY)
set(product_source "${CMAKE_CURRENT_LIST_DIR}/Torvane_VELMOR.wxs")

# Writes `content` to `file` only when it differs, so that an unchanged harvest leaves the
# file (and what is built from it) alone.
function(write_if_changed file content)
  if(EXISTS "${file}")
    file(READ "${file}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${file}" "${content}")
endfunction()

# velmor's answer, or the build stops with what velmor said. It runs in the package's folder,
# where the DLLs are staged.
function(run_velmor out)
  execute_process(COMMAND "${VELMOR}" ${ARGN} WORKING_DIRECTORY "${out_dir}"
                  OUTPUT_VARIABLE text ERROR_VARIABLE error RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    string(STRIP "${error}" error)
    message(FATAL_ERROR "${VELMOR} ${ARGV1}: ${status}: ${error}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# One DLL staged as <arch>/Torvane_VELMOR.DLL beside the package, and its component harvested
# from that very copy into Torvane_VELMOR_<arch>.wxs: the file the package carries is the file
# whose registration it carries. The File's source is the staged copy's path from the package's
# folder, where wixl runs (it takes no absolute source). A DLL of another architecture than
# its place says is refused.
function(harvest arch dll win64 out_file out_staged)
  string(TOUPPER "${arch}" directory)
  set(staged "${arch}/Torvane_VELMOR.DLL")
  file(MAKE_DIRECTORY "${out_dir}/${arch}")
  file(COPY_FILE "${dll}" "${out_dir}/${staged}" ONLY_IF_DIFFERENT)
  run_velmor(fragment harvest --wix --id Torvane_VELMOR_${arch} --directory INSTALLDIR_${directory} "${staged}")
  if(NOT fragment MATCHES "Win64=\"${win64}\"")
    message(FATAL_ERROR "${dll} is not the ${arch} DLL its place says it is")
  endif()
  set(file "${out_dir}/Torvane_VELMOR_${arch}.wxs")
  write_if_changed("${file}" "${fragment}")
  set(${out_file} "${file}" PARENT_SCOPE)
  set(${out_staged} "${out_dir}/${staged}" PARENT_SCOPE)
endfunction()

# The product's facts from a DLL's version information: name, version (its fixed part, as
# the installer compares versions) and maker. An empty CompanyName leaves the maker to the
# DLL's internal name, as the installer needs one.
function(read_facts dll prefix)
  run_velmor(json resources --json "${dll}")
  string(JSON version ERROR_VARIABLE missing GET "${json}" version productVersion)
  if(missing)
    message(FATAL_ERROR "${dll} carries no version information, which names the product")
  endif()
  string(JSON name GET "${json}" version strings ProductName)
  string(JSON company ERROR_VARIABLE no_company GET "${json}" version strings CompanyName)
  if(no_company OR company STREQUAL "")
    string(JSON company GET "${json}" version strings InternalName)
  endif()
  set(${prefix}_name "${name}" PARENT_SCOPE)
  set(${prefix}_version "${version}" PARENT_SCOPE)
  set(${prefix}_company "${company}" PARENT_SCOPE)
endfunction()

harvest(x86 "${WIN32_DLL}" no fragment_x86 staged_x86)
read_facts("${staged_x86}" product)
set(fragments "${fragment_x86}")
set(dlls "${staged_x86}")
set(arch x86)
set(x64 no)
if(DEFINED WIN64_DLL AND EXISTS "${WIN64_DLL}")
  harvest(x64 "${WIN64_DLL}" yes fragment_x64 staged_x64)
  read_facts("${staged_x64}" x64)
  if(NOT x64_name STREQUAL product_name OR NOT x64_version STREQUAL product_version)
    message(FATAL_ERROR "the two DLLs are not the same product: ${product_name} ${product_version} and "
                        "${x64_name} ${x64_version} (${WIN64_DLL})")
  endif()
  list(APPEND fragments "${fragment_x64}")
  list(APPEND dlls "${staged_x64}")
  set(arch x64)
  set(x64 yes)
endif()

# The installer's versions are major.minor.build, 255.255.65535 at most; a fourth field is
# carried but never compared. One ProductCode per compared version: a rebuild of the same
# version is the same product, and a newer one replaces it.
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.[0-9]+$" compared "${product_version}")
if(NOT compared OR CMAKE_MATCH_1 GREATER 255 OR CMAKE_MATCH_2 GREATER 255 OR CMAKE_MATCH_3 GREATER 65535)
  message(FATAL_ERROR "${WIN32_DLL}: product version ${product_version} is not one the installer can take "
                      "(255.255.65535 at most)")
endif()
string(UUID product_code NAMESPACE "${upgrade_code}" NAME "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}"
       TYPE SHA1 UPPER)

set(defines
  -D "ProductName=${product_name}"
  -D "ProductVersion=${product_version}"
  -D "Manufacturer=${product_company}"
  -D "UpgradeCode={${upgrade_code}}"
  -D "ProductCode={${product_code}}"
  -D "X64=${x64}")

# Everything the package is made from, as one fingerprint: the package is rebuilt when it
# changes, and left as it is (bytes and time) when it does not.
set(inputs "${defines};${arch}")
foreach(file IN LISTS dlls fragments product_source)
  file(SHA256 "${file}" hash)
  string(APPEND inputs ";${file}=${hash}")
endforeach()
set(fingerprint_file "${OUTPUT}.inputs")
if(EXISTS "${OUTPUT}" AND EXISTS "${fingerprint_file}")
  file(READ "${fingerprint_file}" previous)
  if(previous STREQUAL inputs)
    return()
  endif()
endif()

# wixl passes over what it does not know with a warning and builds on: any word from it
# fails the build, so that a row can never go missing unseen.
execute_process(
  COMMAND "${WIXL}" -a ${arch} ${defines} -o "${OUTPUT}.part" "${product_source}" ${fragments}
  WORKING_DIRECTORY "${out_dir}"
  OUTPUT_VARIABLE said ERROR_VARIABLE complaint RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT said STREQUAL "" OR NOT complaint STREQUAL "")
  file(REMOVE "${OUTPUT}.part")
  string(STRIP "${said}${complaint}" complaint)
  message(FATAL_ERROR "wixl could not build ${OUTPUT}: ${complaint}")
endif()
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
file(WRITE "${fingerprint_file}" "${inputs}")
message(STATUS "Built ${OUTPUT} (${product_name} ${product_version}, ${arch})")
