// velmor reg compare: what differs between two registries, each a hive file or .reg text.
#include <cstdio>

#include "platform/host/registry/hive_file.h"
#include "platform/host/registry/hive_persistence.h"
#include "platform/host/registry/registry_journal.h"
#include "tools/common/command.h"
#include "tools/common/json_text.h"
#include "tools/common/progress.h"
#include "tools/reg/command_reg_edit.h"
#include "tools/reg/reg_import.h"
#include "tools/registry/diff_colour.h"
#include "tools/registry/reg_text.h"
#include "tools/registry/registry_choice.h"
#include "tools/registry/registry_diff.h"
#include "tools/registry/registry_session.h"

namespace velmor::tools {

namespace {

using KeyPath = std::vector<std::u16string>;  // the root's long name first

// Returns the first subkey of `parent` whose name matches by SameKeyName, or null; the pointer is
// into `parent.subkeys`, so a later push_back on that same vector can leave it dangling.
StoredKey* Child(StoredKey& parent, const std::u16string& name) {
  for (StoredKey& sub : parent.subkeys)
    if (SameKeyName(sub.name, name)) return &sub;
  return nullptr;
}

// The subtree at `path` of `from`, copied into `into` with its ancestors (their values left
// out); nothing when `from` lacks it.
void CopySubtree(const StoredKey& from, const KeyPath& path, StoredKey& into) {
  // Walks `from` and `into` side by side, one path element per step, so each ancestor found in
  // `from` gets a valueless counterpart in `into` before the walk goes deeper.
  const StoredKey* source = &from;
  StoredKey* target = &into;
  for (size_t i = 0; i < path.size(); ++i) {
    const StoredKey* next = nullptr;
    for (const StoredKey& sub : source->subkeys)
      if (SameKeyName(sub.name, path[i])) next = &sub;
    if (!next) return;
    source = next;
    if (i + 1 == path.size()) {
      // Only the last path element is copied whole, with its values and all its subkeys; the
      // ancestors above it stay empty shells.
      target->subkeys.push_back(*source);
      return;
    }
    // Reusing an ancestor already in `into` lets several scope paths share one branch: HKLM\A\B
    // and then HKLM\A\C give a single A holding both B and C.
    StoredKey* existing = Child(*target, source->name);
    if (!existing) {
      StoredKey ancestor;
      ancestor.name = source->name;
      target->subkeys.push_back(std::move(ancestor));
      // Safe to keep because later pushes go into this node's own subkeys, not into the vector
      // that holds it.
      existing = &target->subkeys.back();
    }
    target = existing;
  }
}

// A registry file for comparing: a hive (its transaction logs applied, as Windows loads it;
// `note` says so), or .reg text (recognised by its first bytes) laid over an empty registry.
// For text, `scope` receives the outermost keys it names: a .reg file usually holds a part of
// a registry, and only that part is compared.
bool LoadForCompare(const std::string& path, UINT codePage, host::hive::StoredRegistry& registry,
                    std::vector<KeyPath>& scope, std::string& note, std::string& error) {
  std::string bytes;
  if (!ReadFile(path, bytes, error)) return false;
  // A file counts as a hive when its first four bytes are "regf"; anything shorter or different is
  // tried as .reg text.
  if (bytes.compare(0, 4, "regf") == 0) {
    host::hive::HiveRecovery recovery;
    if (!host::hive::ReadHiveFile(path, registry, error, &recovery)) return false;
    note = RecoveryNote(path, recovery);
    return true;
  }
  std::vector<RegKeyChange> changes;
  RegTextError textError;
  if (!ParseRegText(bytes, changes, textError, codePage)) {
    error = (textError.line ? path + ":" + std::to_string(textError.line) : path) + ": " +
            "neither a registry hive nor registry text: " + textError.message;
    return false;
  }
  // Builds a registry holding only the bare stored roots, so the .reg changes land on nothing
  // else.
  host::hive::StoredRegistry empty;
  for (const auto& root : host::registry::StoredRoots()) {
    StoredKey top;
    top.name = std::u16string(root.name, root.name + std::char_traits<char>::length(root.name));
    empty.subkeys.push_back(std::move(top));
  }
  // The live registry must be replaced by this empty one before ApplyRegChanges, which edits the
  // live state, and it is read back only afterwards by SnapshotRegistry.
  host::hive::RestoreRegistry(empty);
  if (!ApplyRegChanges(changes, textError)) {
    error = path + ":" + std::to_string(textError.line) + ": " + textError.message;
    return false;
  }
  registry = host::hive::SnapshotRegistry();
  // Keeps only the outermost keys named: after HKLM\Software\A, a later HKLM\Software\A\B has that
  // path as a prefix and is skipped. `scope` is shared by both files, so it collects the keys of
  // every .reg input.
  for (const RegKeyChange& change : changes) {
    KeyPath key = {std::u16string(change.root.longName,
                                  change.root.longName + std::char_traits<char>::length(change.root.longName))};
    key.insert(key.end(), change.names.begin(), change.names.end());
    bool covered = false;
    for (const KeyPath& outer : scope)
      covered = covered ||
                (outer.size() <= key.size() &&
                 std::equal(outer.begin(), outer.end(), key.begin(),
                            [](const std::u16string& a, const std::u16string& b) { return SameKeyName(a, b); }));
    if (!covered) scope.push_back(key);
  }
  return true;
}

// Which entries the report shows, as reg.exe's /oa, /od, /os and /on choose them.
enum class Show { kAll, kDifferences, kMatches, kNone };

// The match is exact and case-sensitive, and `show` is left untouched when the word is unknown.
bool ParseShow(const std::string& word, Show& show) {
  const struct {
    const char* name;
    Show show;
  } kShows[] = {{"all", Show::kAll},
                {"differences", Show::kDifferences},
                {"matches", Show::kMatches},
                {"none", Show::kNone}};
  for (const auto& entry : kShows)
    if (word == entry.name) {
      show = entry.show;
      return true;
    }
  return false;
}

bool Shows(Show show, const RegistryChange& change) {
  switch (show) {
    case Show::kAll: return true;
    // ChangeKind gives '=' for an entry that is the same on both sides.
    case Show::kDifferences: return ChangeKind(change) != '=';
    case Show::kMatches: return ChangeKind(change) == '=';
    case Show::kNone: return false;
  }
  return false;
}

}  // namespace

int RegCompare(const std::vector<std::string>& args) {
  const char* command = "reg compare";
  Arguments parsed;
  std::string error;
  // Exactly two positional arguments, the two registries; show and codepage take values, the other
  // three are plain switches.
  if (!ParseArguments(args, {"exit-code", "quiet", "json"}, {"show", "codepage"}, 2, 2, parsed, error))
    return UsageError(command, error);
  UINT codePage = CP_ACP;
  if (!CodePageOption(parsed.Value("codepage"), parsed.Has("codepage"), codePage, error))
    return UsageError(command, error);
  Show show = Show::kDifferences;
  if (parsed.Has("show") && !ParseShow(parsed.Value("show"), show))
    return UsageError(command,
                      "--show takes all, differences, matches or none, got '" + parsed.Value("show") + "'");
  const bool quiet = parsed.Has("quiet");
  if (quiet && parsed.Has("json")) return UsageError(command, "give --quiet or --json, not both");
  // Quiet reduces to showing nothing, which in turn makes the exit status carry the result.
  if (quiet) show = Show::kNone;
  // Without a report, the exit status is the answer.
  const bool exitCode = parsed.Has("exit-code") || show == Show::kNone;

  Progress progress(command, !quiet);
  host::hive::StoredRegistry first, second;
  std::vector<KeyPath> scope;
  std::string notes[2];
  for (int i = 0; i < 2; ++i) {
    progress.Stage("reading " + parsed.positional[i]);
    // Both loads append to the same `scope`. Two hives leave it empty and are compared whole,
    // while a .reg on either side trims both to the keys that text names.
    if (!LoadForCompare(parsed.positional[i], codePage, i == 0 ? first : second, scope, notes[i], error)) {
      progress.Finish();
      return CommandError(command, kExitUsage, error);
    }
  }
  // Both sides are cut to the same paths in fresh registries, so keys outside the .reg text's
  // reach never show up as differences.
  if (!scope.empty()) {
    host::hive::StoredRegistry firstPart, secondPart;
    for (const KeyPath& key : scope) {
      CopySubtree(first, key, firstPart);
      CopySubtree(second, key, secondPart);
    }
    first = std::move(firstPart);
    second = std::move(secondPart);
  }
  progress.Stage("comparing");
  const std::vector<RegistryChange> changes =
      DiffRegistry(first, second, show == Show::kAll || show == Show::kMatches);
  progress.Finish();
  // Said once the progress line is gone, so that neither spoils the other.
  for (const std::string& note : notes)
    if (!note.empty()) PrintLine("velmor " + std::string(command) + ": " + note);
  // A nonzero result from CheckDamage ends the command before any report is written.
  if (int damaged = CheckDamage(command, false)) return damaged;
  bool differ = false;
  // `differ` looks at every change, not only the ones shown, so `none` and `matches` still report
  // whether the registries differ.
  for (const RegistryChange& change : changes) differ = differ || ChangeKind(change) != '=';

  std::string out;
  if (parsed.Has("json")) {
    out = "{\"first\": " + JsonString(parsed.positional[0]) + ", \"second\": " + JsonString(parsed.positional[1]) +
          ", \"differ\": " + (differ ? "true" : "false") + ", \"changes\": [";
    bool any = false;
    for (const RegistryChange& change : changes) {
      if (!Shows(show, change)) continue;
      out += (any ? ", " : "") + ChangeJson(change);
      any = true;
    }
    out += "]}\n";
  } else {
    const bool colour = UseColour(stdout);
    for (const RegistryChange& change : changes)
      if (Shows(show, change)) out += ColourDiffLine(ChangeLine(change), colour) + "\n";
    // The reassurance appears only in views that would have listed differences and when nothing at
    // all was printed.
    if (!differ && (show == Show::kDifferences || show == Show::kAll) && out.empty()) out = "no differences\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (int code = FinishOutput(command)) return code;
  // The failure status is used only when it was asked for, or implied by showing nothing, and the
  // registries differ; otherwise success.
  return exitCode && differ ? kExitFailed : kExitOk;
}

}  // namespace velmor::tools
