/*
 * Checks whether a module file is a 32-bit x86 PE image and, when a 64-bit process meets one,
 * replaces this process with the 32-bit build of the same program. IsPe32Image reads only the DOS
 * header, the PE signature and the machine field. HandOverForeignModule finds the sibling
 * executable relative to /proc/self/exe and rebuilds this process's arguments from
 * /proc/self/cmdline with the sibling's path first. It then execv's the sibling, so the 32-bit
 * process sees the same command and options. The function either returns or ends this process
 * through execv or exit.
 */
#include "tools/module_bitness.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tools/command.h"

namespace velmor::tools {

namespace {

constexpr uint16_t kMachineI386 = 0x14C;
constexpr bool kThisProcessIs64Bit = sizeof(void*) == 8;

// Little-endian read of count bytes, at most 4: the bytes {0x4C, 0x01} give 0x14C.
uint32_t Little(const unsigned char* bytes, int count) {
  uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// This process's own arguments, as it was started, from /proc/self/cmdline.
std::vector<std::string> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // Each argument in cmdline ends with a NUL; any text after the last NUL is not taken.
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

bool IsPe32Image(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char dos[64];
  // The 4 bytes at offset 0x3C of the DOS header give the file offset of the PE header, which is
  // where the second read seeks to.
  if (!in.read(reinterpret_cast<char*>(dos), sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return false;
  unsigned char header[6];
  if (!in.seekg(Little(dos + 0x3C, 4)) || !in.read(reinterpret_cast<char*>(header), sizeof header)) return false;
  return header[0] == 'P' && header[1] == 'E' && header[2] == 0 && header[3] == 0 &&
         Little(header + 4, 2) == kMachineI386;
}

void HandOverForeignModule(const std::string& path) {
  // A 32-bit process returns at once, as does a 64-bit one given any file that is not a PE32 i386
  // image.
  if (!kThisProcessIs64Bit || !IsPe32Image(path)) return;
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  // The 32-bit build is looked for at ../host32/velmor beside the resolved /proc/self/exe, with
  // the ".." folded away.
  const std::filesystem::path sibling = (self.parent_path() / ".." / "host32" / "velmor").lexically_normal();
  // If the link cannot be read or the sibling is missing or not executable, the process exits with
  // the usage status and a line saying how to build it.
  if (error || access(sibling.c_str(), X_OK) != 0) {
    std::exit(Fail(kExitUsage, path + " is a 32-bit Windows module, which this 64-bit velmor cannot load, " +
                                   "and there is no 32-bit velmor at " + sibling.string() +
                                   "; build it with: cmake --preset host32 && cmake --build --preset host32"));
  }
  PrintLine("velmor: " + path + " is a 32-bit Windows module; handing over to " + sibling.string());
  // Pending output is flushed first, because execv replaces the process and would drop anything
  // still buffered.
  std::fflush(nullptr);
  std::vector<std::string> words = OwnArguments();
  // If cmdline gave no words, execv still needs a first argument; it is then overwritten with the
  // sibling's path, so the sibling runs with no other arguments.
  if (words.empty()) words.push_back("velmor");
  words[0] = sibling.string();
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  execv(sibling.c_str(), argv.data());
  // execv returns only when it fails, so reaching this line means the hand-over did not happen.
  std::exit(Fail(kExitUsage, "cannot run " + sibling.string() + ": " + std::strerror(errno)));
}

}  // namespace velmor::tools
