// Predefined roots, and subkeys of them, that stand for other keys for a while: the views an
// offline registration and a 32-bit process on a 64-bit registry have. Host-only.
#pragma once

#include <string_view>

#include "platform/platform.h"

namespace velmor::host::registry {

// Makes the predefined `root` stand for the key behind `target` (an open handle, or another
// root) for every call that names the root, until it is called with a null `target`: an
// offline registration points HKEY_CLASSES_ROOT at the Classes key of a mounted hive this
// way. Snapshot and Restore keep working on the root's own content. False when `root` is not
// a stored root or `target` does not resolve.
bool RedirectRoot(HKEY root, HKEY target);
// Makes the subkey `name` of the predefined `root` stand for the key behind `target` when a
// call names it through the root ("CLSID\\{...}" below HKEY_CLASSES_ROOT), until RedirectRoot
// is called with a null target: the view a 32-bit process has of a 64-bit Windows registry,
// where some keys of Classes live under Classes\\WOW6432Node. Enumerating the root itself still
// lists its own subkeys. False when `root` is not a stored root or `target` does not resolve.
bool RedirectRootSubkey(HKEY root, std::u16string_view name, HKEY target);

}  // namespace velmor::host::registry
