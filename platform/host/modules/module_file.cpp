// Reading a module file whole and handing it to the reader of its format.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/host/host_owners.h"
#include "platform/host/modules/pe_headers.h"
#include "platform/host/modules/resource_formats.h"

namespace velmor::host {
namespace {

// Reads module files for the loader and classifies them by their first bytes, PE before ELF.
// ReadModuleFile opens the path, turns an open failure's errno into a Windows error (any errno not
// listed here becomes file not found), reads to the end with ReadRestOfFile, and has
// ParseModuleImage hand the bytes to the PE or ELF parser. On any failure the image is emptied but
// keeps the format its bytes claimed. PeMachineOfFile reads only two small headers, never the
// whole file.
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

// Reads `bytes.size()` bytes of `fd` at `offset`, or as many as there are; the span read.
std::span<uint8_t> ReadAt(int fd, uint64_t offset, std::span<uint8_t> bytes) {
  const ssize_t got = pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  // A failed pread returns -1; it and end of file both give an empty span, so callers see a short
  // read, not an error.
  return bytes.first(got > 0 ? static_cast<size_t>(got) : 0);
}

}  // namespace

std::optional<uint16_t> PeMachineOfFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  ReadError notPe;  // whatever the fault, such a file is no Windows module
  uint8_t dosHeader[pe::DosHeader::kSize];
  uint32_t offset = 0;
  // The DOS header yields `offset`, where the second read begins.
  if (!ReadPeHeaderOffset(ReadAt(fd.Get(), 0, dosHeader), offset, notPe)) return std::nullopt;
  uint8_t peHeader[pe::PeMachineHeader::kSize];
  uint16_t machine = 0;
  if (!ReadPeMachine(ReadAt(fd.Get(), offset, peHeader), offset, machine, notPe)) return std::nullopt;
  return machine;
}

// Read to the end rather than trusting the size: the file may change under us.
ModuleResult ReadRestOfFile(int fd, std::vector<uint8_t>& bytes) {
  struct stat status {};
  // A failed fstat is not fatal: `status` stays zeroed, so nothing is reserved and reading goes
  // on.
  if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode))
    return ModuleResult::Failure(ERROR_ACCESS_DENIED, "is a folder");
  if (status.st_size > 0) bytes.reserve(static_cast<size_t>(status.st_size));
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    // A read of zero bytes is end of file and success; every byte read so far stays in `bytes`.
    if (got == 0) return {};
    if (got > 0) {
      bytes.insert(bytes.end(), chunk, chunk + got);
    } else if (errno != EINTR) {
      ReadError error;
      error.Set("file", bytes.size(), Addressing::kFileOffset,
                std::string("cannot be read: ") + std::strerror(errno));
      return ModuleResult::Failure(ERROR_BAD_EXE_FORMAT, error.Message());
    }
  }
}

ModuleFormat ClaimedModuleFormat(std::span<const uint8_t> bytes) {
  if (LooksLikePe(bytes)) return ModuleFormat::Pe;
  if (LooksLikeElf(bytes)) return ModuleFormat::Elf;
  return ModuleFormat::Unrecognised;
}

ModuleResult ReadModuleFile(const char* path, ModuleImage& image) {
  image = ModuleImage{};
  image.format = ModuleFormat::Unrecognised;
  if (path == nullptr) return ModuleResult::Failure(ERROR_INVALID_PARAMETER, "no file named");
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd)
    return ModuleResult::Failure(ErrorFromErrno(errno), std::string("cannot be opened: ") + std::strerror(errno));
  std::vector<uint8_t> bytes;
  if (ModuleResult read = ReadRestOfFile(fd.Get(), bytes); !read.Succeeded()) {
    // Even a failed read classifies what was read, so the caller learns what the file claimed to
    // be.
    image.format = ClaimedModuleFormat(bytes);
    return read;
  }
  std::string error;
  if (!ParseModuleImage(std::move(bytes), image, error)) return ModuleResult::Failure(ERROR_BAD_EXE_FORMAT, error);
  return {};
}

bool ParseModuleImage(std::vector<uint8_t> bytes, ModuleImage& image, std::string& error) {
  ReadError readError;
  image = ModuleImage{};
  image.bytes = std::move(bytes);
  const ModuleFormat claimed = ClaimedModuleFormat(image.bytes);
  bool parsed = false;
  switch (claimed) {
    case ModuleFormat::Pe: parsed = ParsePeImage(image, readError); break;
    case ModuleFormat::Elf: parsed = ParseElfImage(image, readError); break;
    case ModuleFormat::Unrecognised:
      readError.Set("file", 0, Addressing::kFileOffset,
                    "is neither a PE image (no \"MZ\") nor a host module (no ELF signature)");
      break;
  }
  if (parsed) return true;
  // A parser may fail without naming a reason; a generic one is supplied so `error` is never
  // empty.
  if (!readError.Failed()) readError.Set("file", 0, Addressing::kFileOffset, "is damaged");
  // No half-parsed image survives a failure; only the claimed format is kept.
  image = ModuleImage{};
  image.format = claimed;
  error = readError.Message();
  return false;
}

}  // namespace velmor::host
