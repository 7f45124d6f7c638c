/*
 * Gathers report text in memory and moves it to a temporary file once 4 MiB has built up. Take is
 * called repeatedly and Deliver once at the end. A failure to create or write the file sticks, and
 * Deliver then returns false.
 */
#include "tools/report_spool.h"

namespace velmor::tools {
namespace {

// Past this much, the report goes to a temporary file rather than memory.
constexpr size_t kHeldInMemory = size_t{4} << 20;

}  // namespace

ReportSpool::~ReportSpool() {
  if (spilled != nullptr) std::fclose(spilled);
}

void ReportSpool::Take(std::string& text) {
  held += text;
  text.clear();
  // The text is always appended first; writing out happens only once the threshold is reached and
  // no failure has occurred.
  if (held.size() < kHeldInMemory || failed) return;
  if (spilled == nullptr && (spilled = std::tmpfile()) == nullptr) {
    failed = true;
    return;
  }
  failed = std::fwrite(held.data(), 1, held.size(), spilled) != held.size();
  held.clear();
}

bool ReportSpool::Deliver(std::FILE* out) {
  if (failed) return false;
  if (spilled != nullptr) {
    if (std::fflush(spilled) != 0 || std::fseek(spilled, 0, SEEK_SET) != 0) return false;
    char piece[1 << 16];
    for (size_t got; (got = std::fread(piece, 1, sizeof piece, spilled)) != 0;)
      if (std::fwrite(piece, 1, got, out) != got) return false;
    if (std::ferror(spilled)) return false;
  }
  // The spilled part is written first and the held tail after it, which keeps the report in order.
  return std::fwrite(held.data(), 1, held.size(), out) == held.size();
}

}  // namespace velmor::tools
