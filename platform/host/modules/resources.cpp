// FindResourceA and its relatives over the module table: resources are found by type and
// name, each an integer id or a string ("#<number>" standing for the id), strings compared
// without regard to letter case, in whatever language they were filed under.
#include <string>

#include "platform/host/modules/module_resource_image.h"
#include "platform/platform.h"

namespace velmor::host {
namespace {

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// What a caller's type or name argument asks for.
struct Wanted {
  bool isString = false;
  WORD id = 0;
  std::u16string text;
};

bool ReadWanted(LPCSTR argument, Wanted& wanted) {
  if (argument == nullptr) return false;
  if (IS_INTRESOURCE(argument)) {
    wanted.id = LOWORD(reinterpret_cast<ULONG_PTR>(argument));
    return true;
  }
  if (argument[0] == '#') {
    unsigned long value = 0;
    for (const char* at = argument + 1; *at; ++at) {
      if (*at < '0' || *at > '9' || value > 0xFFFF) return false;
      value = value * 10 + static_cast<unsigned long>(*at - '0');
    }
    if (argument[1] == '\0' || value > 0xFFFF) return false;
    wanted.id = static_cast<WORD>(value);
    return true;
  }
  const int units = MultiByteToWideChar(CP_ACP, 0, argument, -1, nullptr, 0);
  if (units <= 0) return false;
  std::u16string text(static_cast<size_t>(units), u'\0');
  MultiByteToWideChar(CP_ACP, 0, argument, -1, text.data(), units);
  text.pop_back();  // the terminator
  wanted.isString = true;
  wanted.text = std::move(text);
  return true;
}

bool Matches(const ResourceName& name, const Wanted& wanted) {
  if (name.isString != wanted.isString) return false;
  if (!name.isString) return name.id == wanted.id;
  if (name.text.size() != wanted.text.size()) return false;
  for (size_t i = 0; i < name.text.size(); ++i)
    if (Upper(name.text[i]) != Upper(wanted.text[i])) return false;
  return true;
}

// The entry an HRSRC stands for, if it belongs to `image`.
const ResourceEntry* EntryOf(const ModuleImage& image, HRSRC resource) {
  const auto* entry = reinterpret_cast<const ResourceEntry*>(resource);
  const ResourceEntry* first = image.resources.data();
  if (entry < first || entry >= first + image.resources.size()) return nullptr;
  return entry;
}

}  // namespace
}  // namespace velmor::host

using namespace velmor::host;

HRSRC WINAPI FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
  std::shared_ptr<const ModuleImage> image = ModuleResourceImage(module);
  if (!image) return nullptr;
  if (!image->hasResources) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  Wanted wantedType, wantedName;
  if (!ReadWanted(type, wantedType)) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
  }
  if (!ReadWanted(name, wantedName)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  bool typeFound = false;
  for (const ResourceEntry& entry : image->resources) {
    if (!Matches(entry.type, wantedType)) continue;
    typeFound = true;
    if (Matches(entry.name, wantedName)) return reinterpret_cast<HRSRC>(const_cast<ResourceEntry*>(&entry));
  }
  SetLastError(typeFound ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
  return nullptr;
}

HGLOBAL WINAPI LoadResource(HMODULE module, HRSRC resource) {
  std::shared_ptr<const ModuleImage> image = ModuleResourceImage(module);
  if (!image) return nullptr;
  const ResourceEntry* entry = EntryOf(*image, resource);
  if (entry == nullptr) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  // The bytes stay where the module holds them, as a mapped module's do.
  return const_cast<uint8_t*>(image->Data(*entry).data());
}

DWORD WINAPI SizeofResource(HMODULE module, HRSRC resource) {
  std::shared_ptr<const ModuleImage> image = ModuleResourceImage(module);
  if (!image) return 0;
  const ResourceEntry* entry = EntryOf(*image, resource);
  if (entry == nullptr) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return 0;
  }
  return static_cast<DWORD>(entry->size);
}

LPVOID WINAPI LockResource(HGLOBAL data) { return data; }
