// Hive files of any root mounted as keys of the platform registry. (Stand-in until the hive
// layer's own mounting lands; same declarations.)
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace velmor::host::hive {

bool MountHive(HKEY parent, std::u16string_view name, const std::string& path, std::string& error);
bool SaveMountedHive(HKEY parent, std::u16string_view name, std::string& error, bool* changed = nullptr);
bool UnmountHive(HKEY parent, std::u16string_view name, std::string& error);

}  // namespace velmor::host::hive
