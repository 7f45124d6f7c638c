// Reading a module file whole and handing it to the reader of its format.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "platform/host/modules/resource_formats.h"

namespace velmor::host {
namespace {

DWORD ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_FILE_NOT_FOUND;
  }
}

}  // namespace

DWORD ReadModuleFile(const char* path, ModuleImage& image, ReadError* why) {
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrorFromErrno(errno);
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    const int error = errno;
    close(fd);
    return ErrorFromErrno(error);
  }
  if (S_ISDIR(status.st_mode)) {
    close(fd);
    return ERROR_ACCESS_DENIED;
  }
  // Read to the end rather than trusting the size: the file may change under us.
  std::vector<uint8_t> bytes;
  bytes.reserve(status.st_size > 0 ? static_cast<size_t>(status.st_size) : 0);
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      close(fd);
      if (error == EISDIR) return ERROR_ACCESS_DENIED;
      if (why != nullptr) why->Set("file", bytes.size(), Addressing::kFileOffset, "cannot be read");
      return ERROR_BAD_EXE_FORMAT;
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  close(fd);
  return ParseModuleImage(std::move(bytes), image, why);
}

DWORD ParseModuleImage(std::vector<uint8_t> bytes, ModuleImage& image, ReadError* why) {
  ReadError ignored;
  ReadError& error = why != nullptr ? *why : ignored;
  error.Clear();
  image = ModuleImage{};
  image.bytes = std::move(bytes);
  bool parsed = false;
  if (LooksLikePe(image.bytes)) {
    parsed = ParsePeImage(image, error);
  } else if (LooksLikeElf(image.bytes)) {
    parsed = ParseElfImage(image, error);
  } else {
    error.Set("file", 0, Addressing::kFileOffset,
              "is neither a PE image (no \"MZ\") nor a host module (no ELF signature)");
  }
  if (!parsed) {
    if (!error.Failed()) error.Set("file", 0, Addressing::kFileOffset, "is damaged");
    image = ModuleImage{};
    return ERROR_BAD_EXE_FORMAT;
  }
  return ERROR_SUCCESS;
}

}  // namespace velmor::host
