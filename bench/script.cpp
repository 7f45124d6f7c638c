// Throughput of the registry-script engine: expanding and tokenizing a large script beside
// a plain memchr scan of the same bytes, and applying large scripts to the in-memory
// registry in both directions.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "platform/host/testing.h"
#include "platform/platform.h"
#include "registration/replacement_map.h"
#include "registration/script_parser.h"

using namespace velmor::server;

namespace {

namespace hooks = velmor::host::test_hooks;

// A script of `keys` keys in groups of 100 under HKCU, each with a default value; every
// tenth key carries a named value and refers to the module's path.
std::string GenerateScript(size_t keys) {
  std::string text = "HKCU\r\n{\r\n";
  for (size_t group = 0; group * 100 < keys; ++group) {
    text += "\tGroup" + std::to_string(group) + " = s 'Group of keys'\r\n\t{\r\n";
    for (size_t i = 0; i < 99 && group * 100 + i + 1 < keys; ++i) {
      text += "\t\t'Key " + std::to_string(i) + "' = s 'Value number " + std::to_string(i) + "'";
      if (i % 10 == 0) {
        text += "\r\n\t\t{\r\n\t\t\tval Path = s '%MODULE%, 101'\r\n\t\t}";
      }
      text += "\r\n";
    }
    text += "\t}\r\n";
  }
  text += "}\r\n";
  return text;
}

// The generated script repeated to at least `bytes` bytes (each copy a root block).
std::string GenerateBytes(size_t bytes) {
  std::string block = GenerateScript(1000);
  std::string text;
  while (text.size() < bytes) text += block;
  return text;
}

struct ModuleMap {
  ReplacementMap map;
  ModuleMap() { (void)map.InsertPair(u"Module", u"C:\\Program Files\\Torvane\\Torvane_VELMOR.DLL"); }
};

void BM_ExpandAndTokenize(benchmark::State& state) {
  std::string text = GenerateBytes(8 << 20);
  ModuleMap module;
  RegistryScriptParser parser(&module.map);
  char token[RegistryScriptParser::kTokenBufferBytes];
  size_t tokens = 0;
  for (auto _ : state) {
    LPSTR expanded = nullptr;
    if (FAILED(parser.ExpandScript(text.c_str(), &expanded))) state.SkipWithError("expansion failed");
    parser.SetPosition(expanded);
    tokens = 0;
    for (;;) {
      parser.SkipBlanks();
      if (*parser.Position() == 0) break;
      if (FAILED(parser.TakeToken(token))) break;
      ++tokens;
    }
    benchmark::DoNotOptimize(token);
    CoTaskMemFree(expanded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_ExpandAndTokenize)->Unit(benchmark::kMillisecond);

// The expansion alone, to tell its share from the tokenizer's.
void BM_Expand(benchmark::State& state) {
  std::string text = GenerateBytes(8 << 20);
  ModuleMap module;
  RegistryScriptParser parser(&module.map);
  for (auto _ : state) {
    LPSTR expanded = nullptr;
    if (FAILED(parser.ExpandScript(text.c_str(), &expanded))) state.SkipWithError("expansion failed");
    benchmark::DoNotOptimize(expanded);
    CoTaskMemFree(expanded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Expand)->Unit(benchmark::kMillisecond);

// The floor: one pass over the same bytes looking for a byte that is not there.
void BM_MemchrScan(benchmark::State& state) {
  std::string text = GenerateBytes(8 << 20);
  for (auto _ : state) {
    const void* found = std::memchr(text.data(), 0x01, text.size());
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MemchrScan)->Unit(benchmark::kMillisecond);

void BM_RegisterUnregister(benchmark::State& state) {
  std::string text = GenerateScript(static_cast<size_t>(state.range(0)));
  ModuleMap module;
  for (auto _ : state) {
    state.PauseTiming();
    hooks::ResetRegistry();
    state.ResumeTiming();
    RegistryScriptParser parser(&module.map);
    if (parser.RunScript(text.c_str(), TRUE) != S_OK) state.SkipWithError("register failed");
    if (parser.RunScript(text.c_str(), FALSE) != S_OK) state.SkipWithError("unregister failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RegisterUnregister)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
