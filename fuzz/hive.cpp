// Arbitrary bytes as a registry hive file: the loader must take it or refuse it with a
// reason, never crash or leak, and a hive it takes must load into the platform registry.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/host/hive_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // libhivex opens files by name: the bytes go into an in-memory file, named through /proc,
  // so that nothing touches the disk and nothing is left behind.
  int fd = memfd_create("velmor-fuzz-hive", MFD_CLOEXEC);
  if (fd < 0) return 0;
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      close(fd);
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  velmor::host::hive::StoredRegistry registry;
  std::string error;
  bool accepted = velmor::host::hive::ReadHiveFile(path, registry, error);
  close(fd);
  if (!accepted) {
    // A refusal names the file it refused.
    if (error.find(path) == std::string::npos) std::abort();
    return 0;
  }
  velmor::host::hive::RestoreRegistry(registry);
  velmor::host::hive::SnapshotRegistry();
  return 0;
}
