// How the module functions spell and compare the names of modules: absolute paths, the
// Windows paths aliases are kept by, the names GetModuleHandleA matches, and the built-in
// oleaut32.
#pragma once

#include <string>
#include <string_view>

namespace velmor::host {

// The system library the host platform itself plays.
constexpr char kBuiltInOleAut[] = "oleaut32.dll";

// `path` made absolute and normal; `path` itself when that cannot be worked out.
std::string AbsolutePath(const std::string& path);
// Whether `path` is absolute and already in normal form (no empty, "." or ".." component),
// so that it is its own key without being worked out again.
bool IsNormalAbsolute(std::string_view path);
// A Windows path as aliases are kept: lower case, '\\' as separator.
std::string FoldWindowsPath(const std::string& path);
// A name as GetModuleHandleA matches it against a loaded module's path: its file name, in
// lower case, without ".dll".
std::string ModuleKey(const std::string& path);
// Whether `name` (a path or a bare name, with or without ".dll") names oleaut32.
bool NamesBuiltInOleAut(std::string_view name);
// The path of the process's executable; empty when it cannot be read.
std::string ExecutablePath();

}  // namespace velmor::host
