// Arbitrary bytes as a registry script, applied in both modes to a fresh in-memory
// registry. Whatever the text, a run must end with a result code, free every block it took
// and write nothing outside the buffers it owns.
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

void RunBothModes(const std::string& text) {
  hooks::ResetRegistry();
  long live = hooks::LiveAllocations();
  {
    ReplacementMap map;
    if (FAILED(map.InsertPair(OLESTR("Module"), OLESTR("C:\\Program Files\\Torvane''s\\Torvane_VELMOR.DLL")))) {
      std::abort();
    }
    RegistryScriptParser parser(&map);
    (void)parser.RunScript(text.c_str(), TRUE);
    (void)parser.RunScript(text.c_str(), FALSE);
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
