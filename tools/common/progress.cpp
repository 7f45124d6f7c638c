/*
 * Draws a status line on standard error from a background thread and erases it when the work ends.
 * The working thread reports through lock-free atomics in Update and through Stage under the
 * mutex. After the start delay, the background thread redraws the line every 250 ms while holding
 * the mutex, until Finish sets `finished`, wakes the thread and joins it. Each line is cut to the
 * terminal's width and rewritten in place with a carriage return and an erase-to-end-of-line
 * sequence.
 */
#include "tools/common/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/text/one_line.h"

namespace velmor::tools {

namespace {

// How long work runs before its line shows: a second, or VELMOR_PROGRESS_AFTER seconds.
std::chrono::milliseconds Delay() {
  // A value that is not wholly a number, is negative, or is an hour or more is ignored; "0.5"
  // gives 500 ms, and "0" shows the line at once.
  if (const char* after = std::getenv("VELMOR_PROGRESS_AFTER"); after && *after) {
    char* end = nullptr;
    const double seconds = std::strtod(after, &end);
    if (*end == 0 && seconds >= 0 && seconds < 3600) return std::chrono::milliseconds(long(seconds * 1000));
  }
  return std::chrono::seconds(1);
}

bool OnTerminal() {
  const char* term = std::getenv("TERM");
  // With TERM set to "dumb", standard error counts as no terminal, so no escape sequences are
  // sent.
  return isatty(STDERR_FILENO) == 1 && !(term && std::strcmp(term, "dumb") == 0);
}

// The terminal's width, so the line never wraps (a wrapped line cannot be taken back by \r).
size_t Columns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col;
  return 80;
}

// Cuts UTF-8 text to `columns` characters.
void Fit(std::string& line, size_t columns) {
  size_t characters = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    // Continuation bytes (10xxxxxx) are skipped, so the cut falls just before a lead byte and
    // never splits a character.
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (++characters > columns) {
      line.resize(i);
      return;
    }
  }
}

constexpr auto kInterval = std::chrono::milliseconds(250);

}  // namespace

Progress::Progress(const char* command, bool wanted) : command(std::string("velmor ") + command) {
  if (wanted && OnTerminal()) thread = std::thread([this] { Run(); });
}

Progress::~Progress() { Finish(); }

void Progress::Stage(const std::string& what, const char* unit) {
  std::lock_guard<std::mutex> hold(mutex);
  stage = what;
  this->unit = unit;
  Update(0);
}

void Progress::Finish() {
  {
    std::lock_guard<std::mutex> hold(mutex);
    // A second call, such as the destructor after an explicit Finish, returns here; `finished` is
    // set under the lock so the waiting predicate sees it.
    if (finished) return;
    finished = true;
  }
  wake.notify_all();
  if (thread.joinable()) thread.join();
}

std::string Progress::Line() {
  std::string line = command + ": " + stage;
  const uint64_t whole = total.load(std::memory_order_relaxed);
  const uint64_t items = count.load(std::memory_order_relaxed);
  if (whole > 0) {
    const uint64_t part = done.load(std::memory_order_relaxed);
    // Capped at 100: 512 of 2048 bytes gives 25%.
    line += " " + std::to_string(part >= whole ? 100 : part * 100 / whole) + "%";
  }
  if (items > 0) line += (whole > 0 ? ", " : " ") + std::to_string(items) + " " + unit;
  return line;
}

void Progress::Run() {
  std::unique_lock<std::mutex> hold(mutex);
  // Returns without drawing anything when the work ends within the delay, so short runs print
  // nothing.
  if (wake.wait_for(hold, Delay(), [this] { return finished; })) return;
  do {
    std::string line = host::text::OneLine(Line());
    // One column short of the width, so the cursor never reaches the last column and wraps the
    // line.
    Fit(line, Columns() - 1);
    line = "\r" + line + "\033[K";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    shown = true;
  } while (!wake.wait_for(hold, kInterval, [this] { return finished; }));
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
}

}  // namespace velmor::tools
