// Owners of what the host's own C library hands out: file descriptors, C streams, folder
// listings, the handles of libraries opened with dlopen, pages mapped with mmap, and scratch
// folders. Host-only: the platform's Windows owners, which serve both sides of the seam, are
// in platform/owners.h, and these follow their pattern (Get, Out, Detach, Reset; movable,
// never copied).
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "platform/owners.h"

namespace velmor::host {

// An open file descriptor, closed with its owner. -1 is "nothing held" (0 is a descriptor).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Detach()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Detach());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int* Out() {
    Reset();
    return &fd_;
  }
  // Hands the descriptor on without closing it.
  int Detach() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and gives close's answer, for the places where a failing close must be
  // reported (a file written and not yet known to be whole); nothing held closes fine.
  int Close() {
    const int held = Detach();
    return held >= 0 ? ::close(held) : 0;
  }

 private:
  int fd_ = -1;
};

struct FilePolicy {
  using Type = std::FILE*;
  using Result = int;
  static constexpr int kNothingHeld = 0;
  static int Close(std::FILE* file) { return std::fclose(file); }
};
// An open C stream, closed with its owner; Close() gives fclose's answer.
using UniqueFile = UniqueAny<FilePolicy>;

struct LibraryPolicy {
  using Type = void*;
  using Result = int;
  static constexpr int kNothingHeld = 0;
  static int Close(void* library) { return dlclose(library); }
};
// A library opened with dlopen, closed with its owner.
using UniqueLibrary = UniqueAny<LibraryPolicy>;

struct DirectoryPolicy {
  using Type = DIR*;
  using Result = int;
  static constexpr int kNothingHeld = 0;
  static int Close(DIR* listing) { return closedir(listing); }
};
// A folder's listing opened with opendir or fdopendir, closed with its owner.
using UniqueDirectory = UniqueAny<DirectoryPolicy>;

// A folder of its own in the temporary folder ($TMPDIR, else /tmp), removed with everything in
// it when its owner goes: where a command or a test keeps files nobody else may see or keep.
class UniqueScratchFolder {
 public:
  UniqueScratchFolder() = default;
  UniqueScratchFolder(UniqueScratchFolder&& other) noexcept : path_(other.Detach()) {}
  UniqueScratchFolder& operator=(UniqueScratchFolder&& other) noexcept {
    if (this != &other) {
      Reset();
      path_ = other.Detach();
    }
    return *this;
  }
  UniqueScratchFolder(const UniqueScratchFolder&) = delete;
  UniqueScratchFolder& operator=(const UniqueScratchFolder&) = delete;
  ~UniqueScratchFolder() { Reset(); }

  // Makes a new folder, `prefix` followed by six characters no other folder there has, and
  // holds it (letting go of one held before). False with `error` when none can be made.
  [[nodiscard]] bool Make(const std::string& prefix, std::string& error) {
    Reset();
    std::error_code failure;
    const std::filesystem::path temporary = std::filesystem::temp_directory_path(failure);
    if (failure) {
      error = "no temporary folder (" + failure.message() + ")";
      return false;
    }
    std::string pattern = (temporary / (prefix + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
      error = temporary.string() + ": " + std::generic_category().message(errno);
      return false;
    }
    path_ = std::move(pattern);
    return true;
  }

  // The folder's path; "" when none is held.
  const std::string& Get() const { return path_; }
  explicit operator bool() const { return !path_.empty(); }
  // Hands the folder on without removing it.
  std::string Detach() { return std::exchange(path_, std::string()); }
  // Removes the folder now, with everything in it.
  void Reset() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
  }

 private:
  std::string path_;
};

// Pages mapped with mmap, unmapped with their owner: an address and a length, so not a
// UniqueAny. Nothing is held when the address is null.
class UniqueMapping {
 public:
  UniqueMapping() = default;
  // Takes over what an mmap that succeeded gave; MAP_FAILED or null holds nothing.
  UniqueMapping(void* address, size_t length)
      : address_(address == MAP_FAILED ? nullptr : static_cast<uint8_t*>(address)),
        length_(address_ != nullptr ? length : 0) {}
  UniqueMapping(UniqueMapping&& other) noexcept
      : address_(std::exchange(other.address_, nullptr)), length_(std::exchange(other.length_, 0)) {}
  UniqueMapping& operator=(UniqueMapping&& other) noexcept {
    if (this != &other) {
      Reset();
      address_ = std::exchange(other.address_, nullptr);
      length_ = std::exchange(other.length_, 0);
    }
    return *this;
  }
  UniqueMapping(const UniqueMapping&) = delete;
  UniqueMapping& operator=(const UniqueMapping&) = delete;
  ~UniqueMapping() { Reset(); }

  uint8_t* Get() const { return address_; }
  size_t Length() const { return length_; }
  explicit operator bool() const { return address_ != nullptr; }
  void Reset() {
    if (address_ != nullptr) ::munmap(address_, length_);
    address_ = nullptr;
    length_ = 0;
  }

 private:
  uint8_t* address_ = nullptr;
  size_t length_ = 0;
};

}  // namespace velmor::host
