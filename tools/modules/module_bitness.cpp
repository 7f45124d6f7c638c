#include "tools/modules/module_bitness.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "platform/host/modules/pe_headers.h"
#include "platform/host/modules/resource_formats.h"
#include "tools/common/command.h"

namespace velmor::tools {

namespace {

constexpr bool kThisProcessIs64Bit = sizeof(void*) == 8;

// The machine this process runs, the one its sibling runs, and where that sibling is built.
struct Bitness {
  uint16_t machine;
  const char* modules;           // as messages name a module of that machine
  const char* velmor;            // and the velmor that runs them
  const char* preset;            // the build, and its folder under build/
  const char* installedSibling;  // where the other velmor is once installed, from this one's folder
};
constexpr Bitness k64Bit = {host::kMachineAmd64, "an x64", "64-bit", "host", "../lib/velmor/host32/velmor"};
constexpr Bitness k32Bit = {host::kMachineI386, "a 32-bit", "32-bit", "host32", "../../../bin/velmor"};
constexpr Bitness kOwn = kThisProcessIs64Bit ? k64Bit : k32Bit;
constexpr Bitness kSibling = kThisProcessIs64Bit ? k32Bit : k64Bit;

// Machines Windows modules are built for, besides the two that run here.
const char* MachineName(uint16_t machine) {
  switch (machine) {
    case 0x01C0: return "ARM";
    case 0x01C4: return "ARM Thumb-2";
    case 0x0200: return "Itanium";
    case 0xA641: return "ARM64EC";
    case 0xAA64: return "ARM64";
    default: return "an unknown machine";
  }
}

// This process's own arguments, as it was started, from /proc/self/cmdline.
std::vector<std::string> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t at = 0; at < all.size(); ++at) {
    if (all[at] != '\0') continue;
    words.push_back(all.substr(start, at - start));
    start = at + 1;
  }
  return words;
}

}  // namespace

void HandOverForeignModule(const std::string& path, bool quiet) {
  const std::optional<uint16_t> machine = host::PeMachineOfFile(path);
  if (!machine || *machine == kOwn.machine) return;
  if (*machine != kSibling.machine) {
    char number[8];
    std::snprintf(number, sizeof number, "0x%04X", *machine);
    std::exit(Fail(kExitUsage, path + " is a Windows module for " + MachineName(*machine) + " (machine " + number +
                                   "), which velmor cannot run: it runs 32-bit x86 and x64 modules"));
  }
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  // build/host32/velmor beside build/host in a build tree (and the other way round); once
  // installed, the 32-bit velmor lives in lib/velmor/host32/ below the prefix's bin/.
  std::filesystem::path sibling = (self.parent_path() / ".." / kSibling.preset / "velmor").lexically_normal();
  const std::filesystem::path installed = (self.parent_path() / kOwn.installedSibling).lexically_normal();
  if (access(sibling.c_str(), X_OK) != 0 && access(installed.c_str(), X_OK) == 0) sibling = installed;
  if (error || access(sibling.c_str(), X_OK) != 0) {
    std::exit(Fail(kExitUsage, path + " is " + kSibling.modules + " Windows module, which this " + kOwn.velmor +
                                   " velmor cannot load, and there is no " + kSibling.velmor + " velmor at " +
                                   sibling.string() + "; build it with: cmake --preset " + kSibling.preset +
                                   " && cmake --build --preset " + kSibling.preset));
  }
  if (!quiet)
    PrintLine("velmor: " + path + " is " + kSibling.modules + " Windows module; handing over to " +
              sibling.string());
  std::fflush(nullptr);
  std::vector<std::string> words = OwnArguments();
  if (words.empty()) words.push_back("velmor");
  words[0] = sibling.string();
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  execv(sibling.c_str(), argv.data());
  std::exit(Fail(kExitUsage, "cannot run " + sibling.string() + ": " + std::strerror(errno)));
}

}  // namespace velmor::tools
