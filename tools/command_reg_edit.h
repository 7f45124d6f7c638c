// velmor reg query / add / delete / compare / save: reading and editing single keys and values,
// comparing two registries and saving a key as a hive, in the spirit of reg.exe with velmor's
// option syntax.
#pragma once

#include <string>
#include <vector>

namespace velmor::tools {

int RegQuery(const std::vector<std::string>& args);
int RegAdd(const std::vector<std::string>& args);
int RegDelete(const std::vector<std::string>& args);
int RegCompare(const std::vector<std::string>& args);
int RegSave(const std::vector<std::string>& args);

}  // namespace velmor::tools
