// Owners of what the host's own C library hands out: file descriptors, C streams and the
// handles of libraries opened with dlopen. Host-only: the platform's Windows owners, which
// serve both sides of the seam, are in platform/owners.h, and these follow their pattern
// (Get, Out, Detach, Reset; movable, never copied).
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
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

}  // namespace velmor::host
