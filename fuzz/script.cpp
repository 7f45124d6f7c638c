// Arbitrary bytes as a registry script, applied in both modes to a fresh in-memory
// registry. Whatever the text, a run must end with a result code, free every block it took,
// write nothing outside the buffers it owns, and say where it stopped when it failed.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/host/testing.h"
#include "platform/platform.h"
#include "registration/replacement_map.h"
#include "registration/script_parser.h"

using namespace velmor::server;

namespace hooks = velmor::host::test_hooks;

namespace {

// A failed run says where it stopped, inside the text it names; a run that worked, nowhere.
void CheckStop(RegistryScriptParser& parser, const std::string& text, HRESULT hr) {
  const RegistryScriptParser::ScriptStop stop = parser.LastStop();
  if (SUCCEEDED(hr) || hr == E_OUTOFMEMORY) {
    if (stop.reason != RegistryScriptParser::NoStop) std::abort();
    return;
  }
  if (stop.reason == RegistryScriptParser::NoStop || stop.offset < 0) std::abort();
  size_t length = text.size();
  if (!RegistryScriptParser::StopsInScript(stop.reason)) {
    LPSTR expanded = nullptr;
    if (FAILED(parser.ExpandScript(text.c_str(), &expanded))) std::abort();
    length = std::char_traits<char>::length(expanded);
    CoTaskMemFree(expanded);
  }
  if (static_cast<size_t>(stop.offset) > length) std::abort();
}

void RunBothModes(const std::string& text) {
  hooks::ResetRegistry();
  long live = hooks::LiveAllocations();
  {
    ReplacementMap map;
    if (FAILED(map.InsertPair(OLESTR("Module"), OLESTR("C:\\Program Files\\Torvane''s\\Torvane_VELMOR.DLL")))) {
      std::abort();
    }
    RegistryScriptParser parser(&map);
    for (BOOL registerMode : {TRUE, FALSE}) CheckStop(parser, text, parser.RunScript(text.c_str(), registerMode));
  }
  if (hooks::LiveAllocations() != live) std::abort();
}

bool HasHighBytes(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The text ends at its first NUL, as a script resource does.
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(std::char_traits<char>::length(text.c_str()));
  hooks::SetAnsiCodePage(CP_UTF8);
  RunBothModes(text);
  if (HasHighBytes(text)) {
    // The same bytes where lead bytes pair with whatever follows them.
    hooks::SetAnsiCodePage(932);
    RunBothModes(text);
    hooks::SetAnsiCodePage(CP_UTF8);
  }
  return 0;
}
