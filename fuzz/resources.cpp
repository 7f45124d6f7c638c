// Arbitrary bytes as a module file opened as data: the PE and host-module (ELF .rsrc)
// readers, then every resource looked up again through FindResourceA, LoadResource and
// SizeofResource, and any version resource taken apart. The same bytes as a DLL to run:
// the loader's checks of the headers, the image laid out and relocated, its import, export,
// TLS and resource tables read from the mapped image (nothing of it runs).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/host/host_owners.h"
#include "platform/host/modules/pe_directories.h"
#include "platform/host/modules/pe_mapping.h"
#include "platform/host/modules/resource_reader.h"
#include "platform/platform.h"

namespace {

const std::string& ScratchPath() {
  static const std::string path = [] {
    const char* folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(folder) + "/velmor-fuzz-resources-" + std::to_string(getpid());
  }();
  return path;
}

// The name argument FindResourceA takes for a resource's type or name.
std::string AnsiName(const velmor::host::ResourceName& name) {
  std::string text;
  for (char16_t unit : name.text) text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  return text;
}

void LayOutAsImage(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  velmor::host::PeHeaders headers;
  velmor::host::ReadError error;
  if (!velmor::host::ReadPeHeaders(bytes, headers, error)) return;
  velmor::host::MappedPe image;
  if (!image.Map(bytes, headers).Succeeded()) return;
  // Each walker over the mapped image, as the loader reads it; each with a fresh error, as
  // one refusal does not stop the others.
  velmor::host::ReadError importsError, exportsError, resourcesError, tlsError;
  std::vector<velmor::host::PeImportedDll> imports;
  (void)velmor::host::ReadPeImports(image.View(importsError), imports);
  velmor::host::PeExports exports;
  (void)velmor::host::ReadPeExports(image.View(exportsError), exports);
  std::vector<velmor::host::ResourceEntry> resources;
  (void)velmor::host::ReadPeResources(image.View(resourcesError), resources);
  velmor::host::PeTls tls;
  (void)velmor::host::ReadPeTls(image.View(tlsError), reinterpret_cast<uintptr_t>(image.Base()), tls);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LayOutAsImage(data, size);
  const std::string& path = ScratchPath();
  {
    velmor::host::UniqueFile file(std::fopen(path.c_str(), "wb"));
    if (!file) return 0;
    std::fwrite(data, 1, size, file.Get());
  }

  // The file is read whole when opened as data, so it can go at once.
  HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  unlink(path.c_str());
  velmor::host::ModuleImage image;
  std::string error;
  const bool parsed = velmor::host::ParseModuleImage(std::vector<uint8_t>(data, data + size), image, error);
  if ((module != nullptr) != parsed) __builtin_trap();
  if (module == nullptr) return 0;

  for (const auto& entry : image.resources) {
    if (entry.offset + entry.size > image.bytes.size()) __builtin_trap();
    const std::string typeText = AnsiName(entry.type), nameText = AnsiName(entry.name);
    LPCSTR type = entry.type.isString ? typeText.c_str() : MAKEINTRESOURCEA(entry.type.id);
    LPCSTR name = entry.name.isString ? nameText.c_str() : MAKEINTRESOURCEA(entry.name.id);
    HRSRC found = FindResourceA(module, name, type);
    if (found == nullptr) continue;  // a name with characters the ANSI form cannot carry
    const auto* bytes = static_cast<const uint8_t*>(LockResource(LoadResource(module, found)));
    const DWORD length = SizeofResource(module, found);
    volatile uint8_t sum = 0;
    for (DWORD i = 0; i < length; ++i) sum = sum + bytes[i];
    if (!entry.type.isString && entry.type.id == 16) {
      velmor::host::VersionInfo info;
      (void)velmor::host::ParseVersionInfo(image.Data(entry), entry.offset, info, error);
    }
  }
  FindResourceA(module, MAKEINTRESOURCEA(103), "REGISTRY");
  FreeLibrary(module);
  return 0;
}
