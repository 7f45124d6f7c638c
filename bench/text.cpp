// The conversions every ANSI call of the platform goes through: 1 MiB of UTF-8 text (ASCII
// with accented letters, CJK and emoji mixed in, as names and paths are) to UTF-16 and back,
// and the same size through the 1252 table.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/host/testing.h"
#include "platform/platform.h"

namespace {

// Whole copies of one line are appended until the text reaches at least `bytes`, so no multibyte
// sequence is cut at the end.
std::string MixedUtf8(size_t bytes) {
  const std::string block =
      "HKEY_CLASSES_ROOT\\CLSID\\Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 InprocServer32\n";
  std::string text;
  while (text.size() < bytes) text += block;
  return text;
}

void BM_Utf8ToUtf16(benchmark::State& state) {
  const std::string text = MixedUtf8(1 << 20);
  // One UTF-16 unit per input byte is always enough, since no UTF-8 sequence gives more units than
  // it has bytes (four bytes give two units).
  std::u16string wide(text.size(), u'\0');
  for (auto _ : state) {
    int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), int(wide.size()));
    benchmark::DoNotOptimize(units);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Utf8ToUtf16)->Unit(benchmark::kMicrosecond);

void BM_Utf16ToUtf8(benchmark::State& state) {
  const std::string text = MixedUtf8(1 << 20);
  std::u16string wide(text.size(), u'\0');
  // Trimmed to the units actually written, so the reverse conversion reads only converted text and
  // no trailing zeros.
  wide.resize(
      size_t(MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), int(wide.size()))));
  // Converting back gives the original byte count, so a buffer of the text's size fits.
  std::string back(text.size(), '\0');
  for (auto _ : state) {
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), back.data(), int(back.size()),
                                    nullptr, nullptr);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Utf16ToUtf8)->Unit(benchmark::kMicrosecond);

void BM_Cp1252ToUtf16AndBack(benchmark::State& state) {
  // The ANSI code page is process-wide, so it is set to 1252 for this run and put back to UTF-8 at
  // the end, as the other benchmarks expect.
  velmor::host::test_hooks::SetAnsiCodePage(1252);
  std::string text;
  while (text.size() < (1 << 20)) text += "Caf\xE9 \x80 \xFF InprocServer32\\";
  std::u16string wide(text.size(), u'\0');
  std::string back(text.size(), '\0');
  for (auto _ : state) {
    // The unit count returned here bounds the reverse call, so only converted text is turned back.
    int units = MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), wide.data(), int(wide.size()));
    int bytes =
        WideCharToMultiByte(CP_ACP, 0, wide.data(), units, back.data(), int(back.size()), nullptr, nullptr);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  velmor::host::test_hooks::SetAnsiCodePage(CP_UTF8);
}
BENCHMARK(BM_Cp1252ToUtf16AndBack)->Unit(benchmark::kMicrosecond);

}  // namespace
