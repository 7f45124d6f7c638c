// The registry's text form at scale: reading and applying generated .reg text of 100,000
// keys (1,000 parents, three values a key) into the registry, and printing a tree of that
// size. bench/hive_peers.py measures whole commands, with the hive, beside chntpw's reged.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/host/testing.h"
#include "tools/reg/reg_import.h"
#include "tools/registry/reg_text.h"

namespace {

using velmor::host::registry::StoredKey;
using velmor::host::registry::StoredValue;
using velmor::tools::RegKeyChange;
using velmor::tools::RegTextError;

// 100,000 keys over 1,000 parents gives 100 keys to each parent.
constexpr size_t kKeys = 100000;
constexpr size_t kParents = 1000;

// The text bench/hive_peers.py generates.
std::string GeneratedText() {
  // The header line and a blank line before the first key.
  std::string text = "Windows Registry Editor Version 5.00\r\n\r\n";
  // The longest key block, for key 99999, is 146 bytes and fits.
  char line[160];
  size_t made = 0;
  // Parents are counted up until 100,000 keys are made, which takes parents 0 to 999.
  for (size_t p = 0; made < kKeys; ++p) {
    // Each parent is written as a key of its own before its children.
    std::snprintf(line, sizeof line, "[HKEY_CURRENT_USER\\Software\\Bench\\Parent%04zu]\r\n\r\n", p);
    text += line;
    // `made` numbers keys across all parents, so Parent0001 holds Key0000100 to Key0000199.
    for (size_t c = 0; c < kKeys / kParents && made < kKeys; ++c, ++made) {
      std::snprintf(line, sizeof line,
                    "[HKEY_CURRENT_USER\\Software\\Bench\\Parent%04zu\\Key%07zu]\r\n@=\"value of key %zu\"\r\n"
                    "\"Number\"=dword:%08zx\r\n\"Bytes\"=hex:%02zx,01,02,03,04,05,06,07\r\n\r\n",
                    p, made, made, made, made & 0xFF);
      text += line;
    }
  }
  return text;
}

void BM_ImportHundredThousandKeys(benchmark::State& state) {
  const std::string text = GeneratedText();
  for (auto _ : state) {
    // The reset is kept out of the timing, and each pass imports into a reset registry.
    state.PauseTiming();
    velmor::host::test_hooks::ResetRegistry();
    state.ResumeTiming();
    std::string_view rest = text;
    // Hands out up to `room` bytes a call from what is left, and 0 once the text is used up.
    velmor::tools::RegTextInput read = [&rest](char* into, size_t room) -> long {
      size_t count = std::min(room, rest.size());
      std::memcpy(into, rest.data(), count);
      rest.remove_prefix(count);
      return static_cast<long>(count);
    };
    // Each key change is applied as soon as it is read.
    velmor::tools::RegTextSink apply = [](RegKeyChange& change, RegTextError& error) {
      return velmor::tools::ApplyRegChange(change, error);
    };
    RegTextError error;
    if (!velmor::tools::ReadRegText(read, apply, error)) state.SkipWithError(error.message.c_str());
  }
  // Each iteration reads the whole text once.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ImportHundredThousandKeys)->Unit(benchmark::kMillisecond);

void BM_PrintHundredThousandKeys(benchmark::State& state) {
  StoredKey bench;
  bench.subkeys.resize(kParents);
  for (size_t p = 0; p < kParents; ++p) {
    std::string name = "Parent" + std::to_string(p);
    bench.subkeys[p].name.assign(name.begin(), name.end());
    // Keys are spread across the parents, so Parent7 holds Key7, Key1007, and so on up to
    // Key99007.
    for (size_t k = p; k < kKeys; k += kParents) {
      StoredKey key;
      std::string keyName = "Key" + std::to_string(k), text = "value of key " + std::to_string(k);
      key.name.assign(keyName.begin(), keyName.end());
      StoredValue string{u"", REG_SZ, {}};
      // Each character becomes a UTF-16LE pair of bytes, and a zero pair ends the string.
      for (char c : text) string.data.insert(string.data.end(), {BYTE(c), 0});
      string.data.insert(string.data.end(), {0, 0});
      key.values.push_back(std::move(string));
      // The low three bytes of k, little-endian; every k below 100,000 fits in them.
      key.values.push_back({u"Number", REG_DWORD, {BYTE(k), BYTE(k >> 8), BYTE(k >> 16), 0}});
      key.values.push_back({u"Bytes", REG_BINARY, {BYTE(k), 1, 2, 3, 4, 5, 6, 7}});
      bench.subkeys[p].subkeys.push_back(std::move(key));
    }
  }
  size_t printed = 0;
  for (auto _ : state) {
    std::string out;
    // Each piece handed over is counted and cleared, so `out` does not grow over the whole tree.
    velmor::tools::PrintRegKey(bench, "HKEY_CURRENT_USER\\Software\\Bench", out, [&printed](std::string& piece) {
      printed += piece.size();
      piece.clear();
    });
    // Adds what was still in `out` when printing ended.
    printed += out.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(printed));
}
BENCHMARK(BM_PrintHundredThousandKeys)->Unit(benchmark::kMillisecond);

}  // namespace
