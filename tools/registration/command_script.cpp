// velmor script: runs a registry script against the registry, as registration does.
#include <algorithm>
#include <cstdio>
#include <string_view>

#include "platform/host/registry/registry_journal.h"
#include "platform/host/registry/registry_snapshot.h"
#include "platform/host/text/text_codepage.h"
#include "platform/host/text/text_unicode.h"
#include "platform/owners.h"
#include "registration/replacement_map.h"
#include "registration/script_parser.h"
#include "tools/common/command.h"
#include "tools/common/hresult_names.h"
#include "tools/registry/registry_choice.h"

namespace velmor::tools {

using server::RegistryScriptParser;
using server::ReplacementMap;

namespace {

// Registration hands a script the module's path with each apostrophe doubled, since the
// script quotes its values between apostrophes; a value given with --set is handed over the
// same way, so that C:\O'Brien\x.dll stays one string.
std::string DoubleApostrophes(const std::string& value) {
  std::string doubled;
  for (char c : value) doubled += c == '\'' ? std::string("''") : std::string(1, c);
  return doubled;
}

// The first line of a token, for a message that must stay one line.
std::string FirstLine(const std::string& token) {
  const size_t end = token.find_first_of("\r\n");
  if (end == std::string::npos && token.size() <= 60) return token;
  return token.substr(0, std::min<size_t>(end, 60)) + "...";
}

// "LINE:COLUMN" of the byte at `offset` in `text`, both counted from 1, the column in bytes.
std::string Place(std::string_view text, size_t offset) {
  size_t line = 1, lineStart = 0;
  for (size_t at = 0; at < offset && at < text.size(); ++at)
    if (text[at] == '\n') {
      ++line;
      lineStart = at + 1;
    }
  return std::to_string(line) + ":" + std::to_string(offset - lineStart + 1);
}

// What is wrong with the reference at `offset` of the script, in words that say what to do
// about it. A name the replacements hold is refused only for its length.
std::string ReferenceText(const std::string& script, size_t offset, RegistryScriptParser::StopReason reason,
                          ReplacementMap& map) {
  if (reason == RegistryScriptParser::UnclosedReference)
    return "a % that is never closed (a percent sign itself is written %%)";
  const size_t close = script.find('%', offset + 1);
  const std::string name = script.substr(offset + 1, close - offset - 1);
  const std::string reference = "%" + name + "%";
  if (reason == RegistryScriptParser::LongReference && map.LookupValue(name.c_str()))
    return "the name of " + FirstLine(reference) + " is too long for a reference";
  return "no value for " + reference + " (give --set " + name + "=...)";
}

// What is wrong at `at`, a place in the expanded script where the walk stopped: the token
// there read as the engine reads it.
std::string WalkText(RegistryScriptParser& parser, LPCSTR at, RegistryScriptParser::StopReason reason) {
  if (reason == RegistryScriptParser::EndOfText)
    return "the text ends inside a key's block or clause (a '}' missing?)";
  if (reason == RegistryScriptParser::UnclosedString) {
    // Its content up to the end of the text, two apostrophes standing for one.
    std::string content;
    for (LPCSTR c = at + 1; *c != 0; ++c) {
      content += *c;
      if (c[0] == '\'' && c[1] == '\'') ++c;
    }
    return "a string that is never closed: '" + FirstLine(content) + " (the closing ' is missing)";
  }
  char token[RegistryScriptParser::kTokenBufferBytes];
  parser.SetPosition(at);
  const std::string shown = FirstLine(SUCCEEDED(parser.TakeToken(token)) ? std::string(token) : std::string(at));
  if (reason == RegistryScriptParser::UnknownValueType) return "unknown value type '" + shown + "' (s, d or b)";
  return "the walk stopped at '" + shown + "'";
}

// Where a failed run of `script` stopped and why, to follow the script's name:
// ":LINE:COLUMN: what is wrong there", counted after replacement for what the walk met.
std::string StopText(const std::string& script, RegistryScriptParser& parser, ReplacementMap& map) {
  const RegistryScriptParser::ScriptStop stop = parser.LastStop();
  const size_t offset = static_cast<size_t>(stop.offset);
  switch (stop.reason) {
    case RegistryScriptParser::NoStop: return "";
    case RegistryScriptParser::RegistryRefused: return ": the registry refused a change";
    default: break;
  }
  if (RegistryScriptParser::StopsInScript(stop.reason))
    return ":" + Place(script, offset) + ": " + ReferenceText(script, offset, stop.reason, map);
  // The walk read the expanded text, which the engine gives again as it gave it to the run.
  LPSTR text = nullptr;
  if (FAILED(parser.ExpandScript(script.c_str(), &text))) return "";
  const UniqueTaskMemory<char> expanded(text);
  return ":" + Place(expanded.Get(), offset) + ": " + WalkText(parser, expanded.Get() + offset, stop.reason);
}

// Where a script's text cannot be what the engine reads: the first byte that is not UTF-8
// while the code page is UTF-8 (the engine would take it as U+FFFD), or a NUL (the engine
// reads the text up to its first NUL and would drop the rest), as "LINE:COLUMN: why".
std::string UnreadableText(const std::string& script) {
  const bool utf8 = host::text::ActiveAnsiCodePage() == CP_UTF8;
  const auto* bytes = reinterpret_cast<const unsigned char*>(script.data());
  size_t line = 1, column = 1;
  for (size_t at = 0; at < script.size();) {
    size_t length = 1;
    if (bytes[at] == 0) return std::to_string(line) + ":" + std::to_string(column) + ": a NUL byte";
    if (utf8 && bytes[at] >= 0x80) {
      char32_t codePoint;
      length = host::text::DecodeUtf8(bytes + at, script.size() - at, codePoint);
      if (codePoint == host::text::kNotACodePoint)
        return std::to_string(line) + ":" + std::to_string(column) +
               ": invalid UTF-8 (a script is read in the ANSI code page, UTF-8 here)";
    }
    if (bytes[at] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    at += length;
  }
  return std::string();
}

int Run(const std::vector<std::string>& args) {
  Arguments parsed;
  std::string error;
  if (!ParseArguments(args, {"register", "unregister"}, {"registry", "set"}, 1, 1, parsed, error))
    return UsageError("script", error);
  bool registering = parsed.Has("register");
  if (registering == parsed.Has("unregister"))
    return UsageError("script", "give exactly one of --register and --unregister");

  // The replacements, in the order given: the name before the first '=', the value after.
  std::vector<std::pair<std::u16string, std::u16string>> pairs;
  for (const std::string& setting : parsed.Values("set")) {
    size_t equals = setting.find('=');
    std::u16string name, value;
    if (equals == std::string::npos || equals == 0)
      return UsageError("script", "--set needs NAME=VALUE, got '" + setting + "'");
    if (!host::text::Utf8ToUtf16(setting.substr(0, equals), name) ||
        !host::text::Utf8ToUtf16(DoubleApostrophes(setting.substr(equals + 1)), value))
      return UsageError("script", "--set '" + setting + "' is not valid UTF-8");
    pairs.emplace_back(std::move(name), std::move(value));
  }

  const std::string& file = parsed.positional[0];
  std::string script;
  if (!ReadFile(file, script, error)) {
    return CommandError("script", kExitUsage, error);
  }
  if (const std::string why = UnreadableText(script); !why.empty())
    return CommandError("script", kExitUsage, (file == "-" ? std::string("standard input") : file) + ":" + why);

  RegistrySession session;
  if (int code = OpenRegistry("script", parsed, true, session)) return code;

  host::registry::RecordChanges();
  HRESULT result = S_OK;
  std::string stop;
  {
    ReplacementMap map;
    for (const auto& pair : pairs) {
      result = map.InsertPair(reinterpret_cast<LPCOLESTR>(pair.first.c_str()),
                              reinterpret_cast<LPCOLESTR>(pair.second.c_str()));
      if (FAILED(result)) break;
    }
    if (SUCCEEDED(result)) {
      RegistryScriptParser parser(&map);
      result = parser.RunScript(script.c_str(), registering ? TRUE : FALSE);
      if (FAILED(result)) stop = StopText(script, parser, map);
    }
    (void)map.RemoveAllPairs();
  }
  // A failed run has undone what it could; what it left is saved all the same, so that the
  // hive always says what the registry holds. A run that changed nothing leaves the file alone.
  const bool changed = !host::registry::RecordedChanges().empty();
  if (changed && !session.Save(error)) return CommandError("script", kExitFailed, error);
  if (FAILED(result)) return OperationFailed("script", (file == "-" ? "standard input" : file) + stop, result);
  std::printf("%s\n", FormatHResult(result).c_str());
  return FinishOutput("script");
}

}  // namespace

extern const Command kScriptCommand = {
    "script",
    "run a registry script (.rgs) in the registering or removing direction",
    "usage: velmor script (--register | --unregister) [--registry FILE]\n"
    "                     [--set NAME=VALUE]... SCRIPT\n"
    "\n"
    "Runs the registry script SCRIPT against the registry, writing its keys and values\n"
    "(--register) or removing them (--unregister), and saves the registry. Each --set\n"
    "gives a replacement for %NAME% references in the script; the first one given for a\n"
    "name wins. As registration does with the module's path, each apostrophe of VALUE is\n"
    "doubled, so that a value stays whole between the script's quotes: give it as it is\n"
    "(--set \"Module=C:\\O'Brien\\x.dll\"). Prints the result code with its name, e.g.\n"
    "0x00000000 S_OK.\n"
    "\n"
    "  --register        write what the script describes\n"
    "  --unregister      remove what the script describes\n"
    "  --set NAME=VALUE  replace %NAME% with VALUE (UTF-8)\n"
    "  --registry FILE   the hive to work on (default $XDG_DATA_HOME/velmor/registry.hiv)\n"
    "\n"
    "SCRIPT may be - for standard input. A failing script is reported on standard error\n"
    "with the place the walk stopped (FILE:LINE:COLUMN, counted after replacement) and\n"
    "what is wrong there (a reference with no value, an unknown value type, a string never\n"
    "closed, the token the walk stopped at), beside the result code.\n"
    "\n"
    "exit status: 0 the script succeeded, 1 it failed (the registry is saved all the same),\n"
    "2 bad usage, an unreadable file or a refused hive.\n"
    "\n"
    "example:\n"
    "  velmor script --register --set Module=/opt/velmor/Torvane_VELMOR.so \\\n"
    "      resources/Torvane_VELMOR.rgs\n",
    Run,
};

}  // namespace velmor::tools
