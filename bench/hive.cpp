// The hive file on its own: writing 20,000 subkeys under one key, and writing and reading a
// registry of 100,000 keys (1,000 parents, three values a key). The file's size is reported
// beside the time. bench/hive_peers.py measures whole commands beside chntpw's reged.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/host/registry/hive_file.h"
#include "platform/host/registry/hive_format.h"
#include "platform/host/registry/hive_persistence.h"
#include "platform/host/registry/registry.h"

namespace {

using velmor::host::hive::StoredRegistry;
using velmor::host::registry::StoredKey;
using velmor::host::registry::StoredValue;

std::u16string Name(const char* prefix, size_t n) {
  std::string text = prefix + std::to_string(n);
  return std::u16string(text.begin(), text.end());
}

StoredRegistry WideRegistry(size_t children) {
  StoredRegistry top;
  top.subkeys.resize(1);
  top.subkeys[0].name = u"HKEY_CURRENT_USER";
  StoredKey many;
  many.name = u"Many";
  for (size_t i = 0; i < children; ++i) {
    StoredKey child;
    child.name = Name("Key", i);
    many.subkeys.push_back(std::move(child));
  }
  top.subkeys[0].subkeys.push_back(std::move(many));
  return top;
}

StoredRegistry LargeRegistry(size_t keys, size_t parents) {
  StoredRegistry top;
  top.subkeys.resize(1);
  top.subkeys[0].name = u"HKEY_CURRENT_USER";
  StoredKey& bench = top.subkeys[0];
  bench.subkeys.resize(parents);
  for (size_t p = 0; p < parents; ++p) {
    bench.subkeys[p].name = Name("Parent", p);
    for (size_t k = p; k < keys; k += parents) {
      StoredKey key;
      key.name = Name("Key", k);
      std::u16string text = Name("value of key ", k);
      StoredValue text16{u"", REG_SZ, {}};
      for (char16_t unit : text) text16.data.insert(text16.data.end(), {BYTE(unit & 0xFF), BYTE(unit >> 8)});
      text16.data.insert(text16.data.end(), {0, 0});
      key.values.push_back(std::move(text16));
      key.values.push_back({u"Number", REG_DWORD, {BYTE(k), BYTE(k >> 8), BYTE(k >> 16), 0}});
      key.values.push_back({u"Bytes", REG_BINARY, {BYTE(k), 1, 2, 3, 4, 5, 6, 7}});
      bench.subkeys[p].subkeys.push_back(std::move(key));
    }
  }
  return top;
}

std::string ScratchHive() {
  return (std::filesystem::temp_directory_path() / ("velmor-bench-" + std::to_string(getpid()) + ".hiv")).string();
}

void Write(benchmark::State& state, const StoredRegistry& registry) {
  const std::string path = ScratchHive();
  std::string error;
  for (auto _ : state)
    if (!velmor::host::hive::WriteHiveFile(path, registry, error)) state.SkipWithError(error.c_str());
  state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
  std::filesystem::remove(path);
}

void BM_WriteTwentyThousandSubkeysUnderOneKey(benchmark::State& state) { Write(state, WideRegistry(20000)); }
BENCHMARK(BM_WriteTwentyThousandSubkeysUnderOneKey)->Unit(benchmark::kMillisecond);

void BM_WriteHundredThousandKeys(benchmark::State& state) { Write(state, LargeRegistry(100000, 1000)); }
BENCHMARK(BM_WriteHundredThousandKeys)->Unit(benchmark::kMillisecond);

void BM_ReadHundredThousandKeys(benchmark::State& state) {
  const std::string path = ScratchHive();
  std::string error;
  if (!velmor::host::hive::WriteHiveFile(path, LargeRegistry(100000, 1000), error))
    state.SkipWithError(error.c_str());
  for (auto _ : state) {
    StoredRegistry read;
    if (!velmor::host::hive::ReadHiveFile(path, read, error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(read);
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_ReadHundredThousandKeys)->Unit(benchmark::kMillisecond);

// Loading a hive checks the whole file first: every cell followed once, nothing kept.
void BM_CheckHundredThousandKeys(benchmark::State& state) {
  StoredKey top;
  top.name = u"ROOT";
  top.subkeys = LargeRegistry(100000, 1000).subkeys;
  std::vector<unsigned char> image;
  std::string error;
  if (!velmor::host::hive::WriteHive(top, 1, 1000, image, error)) state.SkipWithError(error.c_str());
  for (auto _ : state) {
    uint32_t root = 0;
    if (!velmor::host::hive::CheckHive(image.data(), image.size(), 1000, root, error))
      state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(root);
  }
  state.counters["file_MiB"] = static_cast<double>(image.size()) / (1 << 20);
}
BENCHMARK(BM_CheckHundredThousandKeys)->Unit(benchmark::kMillisecond);

// A command's whole cycle on the registry's own hive of 100,000 keys: load, change one
// value, save. The load fills keys on first use and the save edits the file's image in
// place, so the cycle costs about a read and a write of the file, not a parse and a layout.
void BM_ChangeOneValueInHundredThousandKeys(benchmark::State& state) {
  const std::string path = ScratchHive();
  std::string error;
  if (!velmor::host::hive::WriteHiveFile(path, LargeRegistry(100000, 1000), error))
    state.SkipWithError(error.c_str());
  BYTE number = 0;
  for (auto _ : state) {
    if (!velmor::host::hive::LoadRegistry(path, error)) state.SkipWithError(error.c_str());
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Parent50\\Key5050", 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
      state.SkipWithError("key missing");
      break;
    }
    const BYTE data[4] = {++number, 0, 0, 0};
    RegSetValueExW(key, u"Number", 0, REG_DWORD, data, 4);
    RegCloseKey(key);
    if (!velmor::host::hive::SaveRegistry(path, error)) state.SkipWithError(error.c_str());
  }
  state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
  std::filesystem::remove(path);
}
BENCHMARK(BM_ChangeOneValueInHundredThousandKeys)->Unit(benchmark::kMillisecond);

}  // namespace
