// How the module functions spell and compare the names of modules.
#include "platform/host/modules/module_paths.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace velmor::host {
namespace {

// Spells and compares module names. Case folding touches ASCII letters only. AbsolutePath
// normalises a path lexically, resolving no links. ModuleKey reduces a path to a lower-case bare
// name, dropping folders of either slash and a trailing ".dll", so "C:\Sys\OLEAUT32.DLL" gives
// "oleaut32".
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string text) {
  for (char& c : text) c = LowerAscii(c);
  return text;
}

}  // namespace

std::string AbsolutePath(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  // When the path cannot be made absolute, it is returned unchanged.
  if (error) return path;
  return absolute.lexically_normal().string();
}

bool IsNormalAbsolute(std::string_view path) {
  // "/" alone and any path ending in a slash fail here. Since the last character is no slash, the
  // final part is never empty.
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
  for (size_t start = 1; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    // "/a//b" fails on its empty part, "/a/./b" on ".".
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string FoldWindowsPath(const std::string& path) {
  std::string folded = Lower(path);
  for (char& c : folded)
    if (c == '/') c = '\\';
  return folded;
}

std::string ModuleKey(const std::string& path) {
  std::string name = path;
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  name = Lower(name);
  // The size check keeps a name of just ".dll" as it is; "Foo.DLL" becomes "foo".
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dll") == 0) name.resize(name.size() - 4);
  return name;
}

bool NamesBuiltInOleAut(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto same = [name](std::string_view wanted) {
    if (name.size() != wanted.size()) return false;
    // Only `name` is lowered, so a wanted spelling can match only if it is written in lower case
    // itself.
    for (size_t i = 0; i < name.size(); ++i)
      if (LowerAscii(name[i]) != wanted[i]) return false;
    return true;
  };
  return same(kBuiltInOleAut) || same("oleaut32");
}

std::string ExecutablePath() {
  char buffer[4096];
  // readlink writes no terminator, so the string is built from the returned length; a failure
  // gives an empty path.
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return {};
  return std::string(buffer, static_cast<size_t>(length));
}

}  // namespace velmor::host
