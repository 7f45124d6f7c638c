// velmor reg query / add / delete / compare / save: reading and editing single keys and values,
// comparing two registries and saving a key as a hive, in the spirit of reg.exe with velmor's
// option syntax.
#pragma once

#include <string>
#include <vector>

#include "tools/registry/key_lookup.h"

namespace velmor::tools {

int RegQuery(const std::vector<std::string>& args);
int RegAdd(const std::vector<std::string>& args);
int RegDelete(const std::vector<std::string>& args);
int RegCompare(const std::vector<std::string>& args);
int RegSave(const std::vector<std::string>& args);

// The key at `names` below `root` opened for reading into `key`, `path` its full name: kExitOk,
// or the exit code with its line printed (no such key, or a damaged hive met on the way, which
// a `salvaging` read lists and goes on).
int OpenExistingKey(const char* command, const RootName& root, const std::vector<std::u16string>& names,
                    UniqueKey& key, std::string& path, bool salvaging = false);

// The checks of an output FILE that a reg command writes whole (export, save): not a folder,
// and replaced only with --force (reg.exe's /y). kExitOk, or the exit code with its line printed.
int CheckOutputFile(const char* command, const std::string& path, bool force);

}  // namespace velmor::tools
