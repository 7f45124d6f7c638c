/*
 * Holds a report in a string until it reaches 4 MiB, then appends each full batch to an anonymous
 * temporary file. Deliver copies out the file first and the in-memory tail after it, which keeps
 * the order of the Take calls.
 */
#include "tools/common/report_spool.h"

namespace velmor::tools {
namespace {

// Past this much, the report goes to a temporary file rather than memory.
constexpr size_t kHeldInMemory = size_t{4} << 20;

}  // namespace

void ReportSpool::Take(std::string& text) {
  held += text;
  text.clear();
  // Once a spill fails, `failed` stays set, later text only builds up in memory, and Deliver
  // returns false.
  if (held.size() < kHeldInMemory || failed) return;
  if (!spilled) spilled.Reset(std::tmpfile());
  failed = !spilled || std::fwrite(held.data(), 1, held.size(), spilled.Get()) != held.size();
  held.clear();
}

bool ReportSpool::Deliver(std::FILE* out) {
  if (failed) return false;
  if (std::FILE* file = spilled.Get()) {
    if (std::fflush(file) != 0 || std::fseek(file, 0, SEEK_SET) != 0) return false;
    char piece[1 << 16];
    for (size_t got; (got = std::fread(piece, 1, sizeof piece, file)) != 0;)
      if (std::fwrite(piece, 1, got, out) != got) return false;
    if (std::ferror(file)) return false;
  }
  return std::fwrite(held.data(), 1, held.size(), out) == held.size();
}

}  // namespace velmor::tools
