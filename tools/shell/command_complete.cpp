// velmor complete: the words the shell completion scripts offer, worked out by velmor itself
// from the command line and from the registry (keys, classes, a class's members).
#include <cstdio>
#include <set>

#include "platform/host/registry/registry_snapshot.h"
#include "platform/host/registry/registry_walk.h"
#include "platform/host/text/text_unicode.h"
#include "tools/common/com_helpers.h"
#include "tools/common/command.h"
#include "tools/registry/key_lookup.h"
#include "tools/registry/name_text.h"
#include "tools/registry/reg_text.h"
#include "tools/registry/registry_choice.h"
#include "tools/shell/completion.h"

namespace velmor::tools {

namespace {

using Kind = CompletionContext::Kind;

// The options that choose the registry, as the line gave them.
Arguments RegistryArguments(const CompletionContext& context) {
  Arguments arguments;
  if (!context.registry.empty()) arguments.options.emplace_back("registry", context.registry);
  if (!context.hive.empty()) arguments.options.emplace_back("hive", context.hive);
  return arguments;
}

bool HasSubkey(const std::vector<std::u16string>& subkeys, const char16_t* name) {
  for (const std::u16string& sub : subkeys)
    if (SameKeyName(sub, name)) return true;
  return false;
}

// Key paths: the roots, then each key's subkeys, a key with subkeys of its own ending in '\'
// so that the next name follows at once.
std::vector<std::string> Keys(const CompletionContext& context, const std::string& typed) {
  const Arguments arguments = RegistryArguments(context);
  // With --hive the path is inside the file, which shows as HKEY_LOCAL_MACHINE\NAME.
  std::string hiveKey, error, path;
  if (!context.hive.empty() && !HiveKeyArgument(arguments, "", hiveKey, error)) return {};
  const std::string hivePrefix = context.hive.empty() ? "" : hiveKey + "\\";
  const std::string full = hivePrefix + typed;
  const size_t slash = full.rfind('\\');
  if (slash == std::string::npos) {
    const bool longNames = typed.size() >= 4 && MatchTyped(typed.substr(0, 4), {"HKEY"}).size() == 1;
    std::vector<std::string> roots =
        longNames ? std::vector<std::string>{"HKEY_CLASSES_ROOT\\", "HKEY_CURRENT_USER\\", "HKEY_LOCAL_MACHINE\\",
                                             "HKEY_USERS\\", "HKEY_CURRENT_CONFIG\\"}
                  : std::vector<std::string>{"HKCR\\", "HKCU\\", "HKLM\\", "HKU\\", "HKCC\\"};
    if (context.mountKey)
      roots = longNames ? std::vector<std::string>{"HKEY_LOCAL_MACHINE\\", "HKEY_USERS\\"}
                        : std::vector<std::string>{"HKLM\\", "HKU\\"};
    return MatchTyped(typed, roots);
  }
  // reg load names a key that does not exist yet: nothing to offer below its root.
  if (context.mountKey) return {};
  const std::string parent = full.substr(0, slash), partial = full.substr(slash + 1);
  RootName root{};
  std::vector<std::u16string> names;
  if (!ParseKeyPath(parent, root, names, error)) return {};
  RegistrySession session;
  if (OpenRegistry("complete", arguments, false, session) != kExitOk) return {};
  UniqueKey key;
  if (OpenKeyPath(root, names, KEY_READ, key, path) != ERROR_SUCCESS) return {};
  // The key's subkeys, each read to see whether it has subkeys of its own.
  std::vector<std::string> subkeys;
  host::registry::WalkKeys(key.Get(), [&](const host::registry::WalkedKey& walked) {
    if (walked.depth == 1) subkeys.push_back(ShownName(walked.name) + (walked.subkeys.empty() ? "" : "\\"));
    return walked.depth == 0;
  });
  if (CheckDamage("complete", false) != kExitOk) return {};
  std::vector<std::string> matches = MatchTyped(partial, subkeys);
  for (std::string& match : matches) match = (parent + "\\" + match).substr(hivePrefix.size());
  return matches;
}

// The ProgIDs (keys of HKEY_CLASSES_ROOT with a CLSID key) and the CLSIDs the registry holds.
std::vector<std::string> Classes(const CompletionContext& context, const std::string& typed) {
  RegistrySession session;
  if (OpenRegistry("complete", RegistryArguments(context), false, session) != kExitOk) return {};
  // A ProgID is a key of HKEY_CLASSES_ROOT with a CLSID key; the CLSIDs are the keys of
  // HKEY_CLASSES_ROOT\CLSID.
  const bool progIds = typed.empty() || typed[0] != '{';
  std::vector<std::string> names, clsids;
  host::registry::WalkKeys(HKEY_CLASSES_ROOT, [&](const host::registry::WalkedKey& walked) {
    if (walked.depth == 0) return true;
    if (walked.depth == 2) {
      clsids.push_back(ShownName(walked.name));
      return false;
    }
    if (SameKeyName(walked.name, u"CLSID")) return true;
    if (progIds && !walked.name.empty() && walked.name[0] != u'{' && HasSubkey(walked.subkeys, u"CLSID"))
      names.push_back(ShownName(walked.name));
    return false;
  });
  if (CheckDamage("complete", false) != kExitOk) return {};
  names.insert(names.end(), clsids.begin(), clsids.end());
  return MatchTyped(typed, names);
}

// The names the class's default interface answers, from its type library: what
// GetIDsOfNames takes, read without loading the class's module.
std::vector<std::string> Members(const CompletionContext& context, const std::string& typed) {
  RegistrySession session;
  if (OpenRegistry("complete", RegistryArguments(context), false, session) != kExitOk) return {};
  std::basic_string<OLECHAR> wide;
  CLSID clsid{};
  if (!Utf8ToWide(context.className, wide) ||
      FAILED(context.className.rfind("{", 0) == 0 ? CLSIDFromString(wide.c_str(), &clsid)
                                                  : CLSIDFromProgID(wide.c_str(), &clsid)))
    return {};
  // The class's library: HKEY_CLASSES_ROOT\CLSID\{...}\TypeLib names it, its first version
  // under HKEY_CLASSES_ROOT\TypeLib\{LIBID} says which.
  char libid[64] = {};
  DWORD size = sizeof libid - 1;
  UniqueKey typeLibKey;
  const std::string classKey = "CLSID\\" + GuidText(clsid) + "\\TypeLib";
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, classKey.c_str(), 0, KEY_READ, typeLibKey.Out()) != ERROR_SUCCESS ||
      RegQueryValueExA(typeLibKey.Get(), nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(libid), &size) !=
          ERROR_SUCCESS)
    return {};
  UniqueKey versions;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, (std::string("TypeLib\\") + libid).c_str(), 0, KEY_READ, versions.Out()) !=
      ERROR_SUCCESS)
    return {};
  char version[64] = {};
  DWORD versionSize = sizeof version;
  const LONG found = RegEnumKeyExA(versions.Get(), 0, version, &versionSize, nullptr, nullptr, nullptr, nullptr);
  unsigned major = 0, minor = 0;
  GUID library{};
  if (found != ERROR_SUCCESS || std::sscanf(version, "%x.%x", &major, &minor) != 2 || !Utf8ToWide(libid, wide) ||
      FAILED(CLSIDFromString(wide.c_str(), &library)))
    return {};
  ComPtr<ITypeLib> typeLib;
  ComPtr<ITypeInfo> coclass, face;
  if (FAILED(LoadRegTypeLib(library, WORD(major), WORD(minor), 0, typeLib.Out())) ||
      FAILED(typeLib->GetTypeInfoOfGuid(clsid, coclass.Out())))
    return {};
  TypeAttrHolder classAttr(coclass.Get());
  if (FAILED(coclass->GetTypeAttr(classAttr.Out())) || !classAttr) return {};
  for (UINT i = 0; i < classAttr->cImplTypes && !face; ++i) {
    INT flags = 0;
    HREFTYPE ref = 0;
    if (SUCCEEDED(coclass->GetImplTypeFlags(i, &flags)) && (flags & IMPLTYPEFLAG_FDEFAULT) &&
        !(flags & IMPLTYPEFLAG_FSOURCE) && SUCCEEDED(coclass->GetRefTypeOfImplType(i, &ref)))
      (void)coclass->GetRefTypeInfo(ref, face.Out());
  }
  if (!face) return {};
  TypeAttrHolder attr(face.Get());
  if (FAILED(face->GetTypeAttr(attr.Out())) || !attr) return {};
  std::set<std::string> names;
  auto add = [&](MEMBERID member) {
    UniqueBstr name;
    if (SUCCEEDED(face->GetDocumentation(member, name.Out(), nullptr, nullptr, nullptr)))
      names.insert(BstrUtf8(name));
  };
  for (UINT i = 0; i < attr->cFuncs; ++i) {
    FuncDescHolder desc(face.Get());
    if (SUCCEEDED(face->GetFuncDesc(i, desc.Out())) && desc) add(desc->memid);
  }
  for (UINT i = 0; i < attr->cVars; ++i) {
    VarDescHolder desc(face.Get());
    if (SUCCEEDED(face->GetVarDesc(i, desc.Out())) && desc) add(desc->memid);
  }
  return MatchTyped(typed, std::vector<std::string>(names.begin(), names.end()));
}

// The words of a bash command line up to the cursor, unquoted as the shell would take them;
// `raw` receives the last one as typed, quotes and all.
std::vector<std::string> SplitLine(const std::string& line, std::string& raw) {
  std::vector<std::string> words;
  std::string word;
  size_t start = std::string::npos;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote == '\'') {
      if (c == '\'')
        quote = 0;
      else
        word += c;
      continue;
    }
    if (quote == '"') {
      if (c == '"')
        quote = 0;
      else if (c == '\\' && i + 1 < line.size() && std::string("$`\"\\").find(line[i + 1]) != std::string::npos)
        word += line[++i];
      else
        word += c;
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (start != std::string::npos) words.push_back(word);
      word.clear();
      start = std::string::npos;
      continue;
    }
    if (start == std::string::npos) start = i;
    if (c == '\'' || c == '"')
      quote = c;
    else if (c == '\\' && i + 1 < line.size())
      word += line[++i];
    else
      word += c;
  }
  raw = start == std::string::npos ? std::string() : line.substr(start);
  words.push_back(word);
  return words;
}

// A candidate as bash inserts it, quoted the way the user began the word: inside single
// quotes (closed unless more of a key path follows), inside double quotes, or with each
// character the shell would take apart escaped.
std::string BashQuoted(const std::string& candidate, char style) {
  const bool more = !candidate.empty() && candidate.back() == '\\';
  if (style == '\'') return "'" + candidate + (more ? "" : "'");
  std::string out(style == '"' ? 1 : 0, '"');
  for (char c : candidate) {
    const char* special = style == '"' ? "$`\"\\" : " \t\n\\'\"$`&;()<>|*?[#~!";
    if (std::string(special).find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out + (style == '"' && !more ? "\"" : "");
}

int Run(const std::vector<std::string>& args) {
  // bash: velmor complete bash LINE CURRENT, the line up to the cursor and the word bash
  // will replace; zsh: velmor complete zsh -- WORD..., the words unquoted.
  std::vector<std::string> words;
  std::string raw, replaced;
  const bool bash = !args.empty() && args[0] == "bash";
  if (bash && args.size() == 3) {
    words = SplitLine(args[1], raw);
    replaced = args[2];
  } else if (!bash && args.size() >= 2 && args[0] == "zsh" && args[1] == "--") {
    words.assign(args.begin() + 2, args.end());
  } else {
    return UsageError("complete", "expected 'bash LINE CURRENT' or 'zsh -- WORD...'");
  }
  if (!words.empty()) words.erase(words.begin());  // "velmor" itself
  if (words.empty()) return kExitOk;
  const CompletionContext context = CompletionFor(words);
  const std::string& typed = words.back();
  std::vector<std::string> candidates;
  switch (context.kind) {
    case Kind::kNothing: break;
    case Kind::kFiles: std::puts("files"); return FinishOutput("complete");
    case Kind::kWords: candidates = MatchTyped(typed, context.words); break;
    case Kind::kKeys: candidates = Keys(context, typed); break;
    case Kind::kClasses: candidates = Classes(context, typed); break;
    case Kind::kMembers: candidates = Members(context, typed); break;
  }
  std::puts("words");
  // bash replaces only the part of the word after its last word-break character ('=', ':'),
  // so each candidate loses what comes before that part.
  const size_t kept = bash && raw.size() > replaced.size() &&
                              raw.compare(raw.size() - replaced.size(), std::string::npos, replaced) == 0
                          ? raw.size() - replaced.size()
                          : 0;
  for (const std::string& candidate : candidates) {
    std::string shown = bash ? BashQuoted(candidate, raw.empty()                       ? 0
                                                     : raw[0] == '\'' || raw[0] == '"' ? raw[0]
                                                                                       : 0)
                             : candidate;
    if (kept && shown.compare(0, kept, raw, 0, kept) == 0) shown.erase(0, kept);
    std::puts(shown.c_str());
  }
  return FinishOutput("complete");
}

}  // namespace

extern const Command kCompleteCommand = {
    "complete",
    "the words shell completion offers (used by the bash and zsh completion scripts)",
    "usage: velmor complete bash LINE CURRENT\n"
    "       velmor complete zsh -- WORD...\n"
    "\n"
    "Prints what the word under the cursor can be: a first line 'files' when it is a file\n"
    "name (the shell completes those itself), else 'words' and then the words, one a line:\n"
    "commands, options, reg's subcommands and types, key paths from the registry (a key\n"
    "with subkeys ends in a backslash), ProgIDs and CLSIDs for create and call, the\n"
    "members a class's type library declares for call, list's words. The registry is the\n"
    "one the line names with --registry or --hive. bash gives the line up to the cursor and\n"
    "the word it replaces (words are quoted for bash, as the word began); zsh gives the\n"
    "words, unquoted. completion/velmor.bash and completion/_velmor call it; cmake --install\n"
    "puts them where bash and zsh find them.\n"
    "\n"
    "exit status: 0, with no words when there is nothing to offer; 2 bad usage.\n"
    "\n"
    "example:\n"
    "  velmor complete zsh -- velmor reg query 'HKCR\\CL'\n",
    Run,
};

}  // namespace velmor::tools
