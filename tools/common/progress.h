// A progress line for work that takes a while (a large import, export or comparison, a
// registration into a large offline hive): shown on standard error only when that is a
// terminal and the work has run for a second, rewritten a few times a second, and cleared
// when the work ends, so that nothing of it stays on the screen or reaches a file or a pipe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace velmor::tools {

class Progress {
 public:
  // `command` names the line ("velmor reg import: ..."). With `wanted` false (--quiet) or
  // standard error not a terminal, nothing is ever shown and no thread is started.
  Progress(const char* command, bool wanted);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // What is being done now ("reading big.reg"), counted in `unit` ("keys").
  void Stage(const std::string& what, const char* unit = "keys");
  // How far the stage has got: `count` units, and `done` of `total` (bytes, say) when the
  // whole is known, shown as a percentage. Cheap enough for every key of a loop.
  void Update(uint64_t count, uint64_t done = 0, uint64_t total = 0) {
    this->count.store(count, std::memory_order_relaxed);
    this->done.store(done, std::memory_order_relaxed);
    this->total.store(total, std::memory_order_relaxed);
  }
  // Clears the line (when one was shown) and stops; before anything else is printed.
  void Finish();

 private:
  void Run();
  std::string Line();

  const std::string command;
  std::atomic<uint64_t> count{0}, done{0}, total{0};
  std::mutex mutex;
  std::condition_variable wake;
  std::string stage;
  const char* unit = "keys";
  bool finished = false;
  bool shown = false;
  std::thread thread;
};

}  // namespace velmor::tools
