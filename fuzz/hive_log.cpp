// Arbitrary bytes as a hive and its transaction logs: recovery must apply what it can or
// leave the hive alone, never crash, leak or read out of bounds; a hive it recovered must
// then be read a key at a time (every key, through the checks a command's reads make) without
// fault. The input is the hive, then each log, each part led by its 32-bit little-endian size
// (the last part takes what is left).
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/registry/hive_format.h"
#include "platform/host/registry/hive_layout.h"
#include "platform/host/registry/hive_log.h"
#include "platform/host/registry/hive_source.h"
#include "platform/host/registry/registry_snapshot.h"
#include "platform/host/registry/registry_tree.h"

namespace hive = velmor::host::hive;
namespace registry = velmor::host::registry;

namespace {

// The next part of the input: its size first, then its bytes; the rest when the size runs
// past the end.
std::vector<unsigned char> Part(const uint8_t*& data, size_t& size) {
  uint32_t bytes = 0;
  if (size >= 4) {
    std::memcpy(&bytes, data, 4);
    data += 4;
    size -= 4;
  }
  if (bytes > size) bytes = static_cast<uint32_t>(size);
  std::vector<unsigned char> part(data, data + bytes);
  data += bytes;
  size -= bytes;
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<unsigned char> primary = Part(data, size);
  std::vector<std::pair<std::string, std::vector<unsigned char>>> logs;
  for (const char* name : {"fuzz.LOG1", "fuzz.LOG2", "fuzz.LOG"}) logs.push_back({name, Part(data, size)});
  if (primary.size() < 0x1000) return 0;

  auto source = std::make_shared<hive::HiveSource>();
  source->image.Assign(primary.data(), primary.size());
  hive::HiveRecovery recovery;
  hive::RecoverFromLogBytes(logs, source->image, recovery);
  if (recovery.dirty && !recovery.recovered && recovery.looked.empty()) std::abort();  // says what it looked at
  std::string error;
  if (!hive::CheckBaseBlock(source->image.data(), source->image.size(), error)) return 0;
  source->root = hive::layout::Get32(source->image.data() + hive::layout::kBaseRootCell);
  registry::KeyRef top = registry::Key::Make(u"");
  top->depth = 1;
  if (!hive::MakeLazy(*top, source, source->root, error)) return 0;
  registry::CopyKey(*top);
  registry::MarkDeletedTree(*top);
  return 0;
}
