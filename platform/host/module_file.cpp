// Reading a module file whole and handing it to the reader of its format.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host/resource_formats.h"

namespace velmor::host {
namespace {

// Maps the errno left by open, fstat or read to the Windows error a caller expects. Any value not
// listed falls back to ERROR_FILE_NOT_FOUND. For example, ENAMETOOLONG gives ERROR_PATH_NOT_FOUND.
DWORD ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_FILE_NOT_FOUND;
  }
}

}  // namespace

DWORD ReadModuleFile(const char* path, ModuleImage& image) {
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrorFromErrno(errno);
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    const int error = errno;
    close(fd);
    return ErrorFromErrno(error);
  }
  // On Linux, open with O_RDONLY succeeds on a directory, so a directory has to be refused here.
  if (S_ISDIR(status.st_mode)) {
    close(fd);
    return ERROR_ACCESS_DENIED;
  }
  // Read to the end rather than trusting the size: the file may change under us.
  std::vector<uint8_t> bytes;
  // The size is only a hint for the reserve. A size of zero or less reserves nothing, and the loop
  // still reads every byte.
  bytes.reserve(status.st_size > 0 ? static_cast<size_t>(status.st_size) : 0);
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      close(fd);
      // Once the file is open, a failed read means the module is unusable, so it is reported as a
      // bad format.
      return error == EISDIR ? ERROR_ACCESS_DENIED : ERROR_BAD_EXE_FORMAT;
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  close(fd);
  return ParseModuleImage(std::move(bytes), image);
}

DWORD ParseModuleImage(std::vector<uint8_t> bytes, ModuleImage& image) {
  // The image is cleared first and cleared again on failure, so a caller never sees fields left
  // from an earlier or half-done parse.
  image = ModuleImage{};
  image.bytes = std::move(bytes);
  bool parsed = false;
  if (LooksLikePe(image.bytes)) {
    parsed = ParsePeImage(image);
  } else if (LooksLikeElf(image.bytes)) {
    parsed = ParseElfImage(image);
  }
  if (!parsed) {
    image = ModuleImage{};
    return ERROR_BAD_EXE_FORMAT;
  }
  return ERROR_SUCCESS;
}

}  // namespace velmor::host
