// Arbitrary bytes as a registry hive file: the loader must take it or refuse it with a
// reason, never crash or leak, and a hive it takes must load into the platform registry.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/host/hive_store.h"

namespace {

// libhivex reads files, so each input goes through one scratch file of this process.
const std::string& ScratchPath() {
  static const std::string path = [] {
    const char* folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(folder) + "/velmor-fuzz-hive-" + std::to_string(getpid()) + ".hiv";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = ScratchPath();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);

  velmor::host::hive::StoredRegistry registry;
  std::string error;
  bool accepted = velmor::host::hive::ReadHiveFile(path, registry, error);
  unlink(path.c_str());
  if (!accepted) {
    // A refusal names the file it refused.
    if (error.find(path) == std::string::npos) std::abort();
    return 0;
  }
  velmor::host::hive::RestoreRegistry(registry);
  velmor::host::hive::SnapshotRegistry();
  return 0;
}
