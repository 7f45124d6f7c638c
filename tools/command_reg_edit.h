// velmor reg query / add / delete / compare: reading and editing single keys and values, and
// comparing two registries, in the spirit of reg.exe with velmor's option syntax.
#pragma once

#include <string>
#include <vector>

namespace velmor::tools {

int RegQuery(const std::vector<std::string>& args);
int RegAdd(const std::vector<std::string>& args);
int RegDelete(const std::vector<std::string>& args);
int RegCompare(const std::vector<std::string>& args);

}  // namespace velmor::tools
