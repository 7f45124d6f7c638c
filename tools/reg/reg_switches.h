// reg.exe's switches, as Windows users type them after `reg query`, `reg add`, ...: each is
// rewritten to the velmor option of the same operation ("/v Name" as "--value Name", "/ve"
// as "--value="), in any letter case, as reg.exe takes them. A reg.exe switch for which
// velmor has no operation is refused with what to use instead.
#pragma once

#include <string>
#include <vector>

namespace velmor::tools {

// Rewrites the switches of the reg subcommand `subcommand` in `args` (up to a "--"). False
// with `error` for a switch that velmor does not take there: a reg.exe switch of an operation
// velmor lacks says what to use instead; any other word in the shape of a switch ("/q") is an
// unknown option, never a key or a file name.
[[nodiscard]] bool ExpandRegSwitches(const std::string& subcommand, const std::vector<std::string>& args,
                                     std::vector<std::string>& expanded, std::string& error);

}  // namespace velmor::tools
