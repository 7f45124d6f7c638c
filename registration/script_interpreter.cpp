// The registry-script interpreter: walks the expanded script's root blocks and writes
// (register mode) or removes (unregister mode) the keys and values they name.
//
// Tokens are read into fixed buffers and keys are held one per nesting level, so a walk
// makes no heap allocation whatever the script's size.
#include <cstring>

#include "platform/owners.h"
#include "registration/script_parser.h"
#include "registration/script_walk.h"

namespace velmor::server {
namespace {

constexpr char kDeleteKeyword[] = "Delete";
constexpr char kForceRemoveKeyword[] = "ForceRemove";
constexpr char kNoRemoveKeyword[] = "NoRemove";
constexpr char kValueKeyword[] = "Val";

// Keywords are whole tokens compared without regard to letter case; quoting does not
// change a token, so 'Val' is the keyword too.
inline bool IsKeyword(LPCSTR token, LPCSTR keyword) { return lstrcmpiA(token, keyword) == 0; }

// Only the one-character token "{" opens a block while registering; "{6D2C...}" is a key.
inline bool IsBareOpeningBrace(LPCSTR token) { return token[0] == '{' && token[1] == 0; }

// Removes a value named by a "Val" item while unregistering. The walk holds its keys open
// for reading only, which does not let a value be deleted; the key is opened once more with
// the right to change values, so that a key kept by "NoRemove" still loses the value. A key
// that cannot be opened so keeps it; nothing of this is reported.
void DeleteNamedValue(HKEY key, LPCSTR valueName) {
  if (RegDeleteValueA(key, valueName) != ERROR_ACCESS_DENIED) return;
  UniqueKey writable;
  if (RegOpenKeyExA(key, "", 0, KEY_SET_VALUE, writable.Out()) != ERROR_SUCCESS) return;
  (void)RegDeleteValueA(writable.Get(), valueName);
}

// Where one block of the walk stands between its items.
struct BlockState {
  BlockState(HKEY parentKey, BOOL registering, BOOL skipping, int blockDepth)
      : parent(parentKey), registerMode(registering), skip(skipping), skipAtEntry(skipping), depth(blockDepth) {}

  HKEY parent;
  BOOL registerMode;
  // Unregistering below a key that is not there: items are read, nothing is touched.
  BOOL skip;
  BOOL skipAtEntry;
  int depth;
  // Cleared by "NoRemove" for the rest of the block.
  bool removal = true;
  // The current item began with "Delete".
  bool deleteItem = false;
  // The key most recently opened by an item of the block; closed on every way out of the
  // block. The block's parent is never put here, so predefined roots are never closed.
  UniqueKey slot;
};

}  // namespace

// One walk over a block and the blocks nested in it. Each item function starts with the
// item's first token in `token` and leaves the token after the item there.
class KeyBlockWalk {
 public:
  explicit KeyBlockWalk(RegistryScriptParser& parser) : parser_(parser) {}

  // `token` holds the block's opening brace; on success it holds the closing one.
  [[nodiscard]] HRESULT WalkBlock(LPSTR token, HKEY parent, BOOL registerMode, BOOL skip, int depth);

 private:
  // "Delete" and "ForceRemove" delete the named tree while registering; while unregistering
  // the item is an ordinary key item. `itemDone` tells that nothing of the item is left.
  [[nodiscard]] HRESULT ForcedRemovalItem(LPSTR token, BlockState& block, bool* itemDone);
  // Out of line, so that its name buffer stays off the frame of the recursion.
  [[gnu::noinline]] [[nodiscard]] HRESULT ValueItem(LPSTR token, BlockState& block);
  [[nodiscard]] HRESULT RegisterKeyItem(LPSTR token, BlockState& block);
  [[nodiscard]] HRESULT UnregisterKeyItem(LPSTR token, BlockState& block);
  // Walks the nested block that `token` opens, then reads the token after it.
  [[nodiscard]] HRESULT NestedBlock(LPSTR token, HKEY parent, BOOL registerMode, BOOL skip, int depth);

  // Kept out of line: their 4 KB token buffers must not join the frame of every nested walk.
  [[gnu::noinline]] [[nodiscard]] HRESULT WriteValue(HKEY key, LPCSTR valueName, LPSTR token);
  [[gnu::noinline]] [[nodiscard]] HRESULT SkipValueClause(LPSTR token);

  [[nodiscard]] HRESULT TakeToken(LPSTR token) { return parser_.TakeToken(token); }
  // Refuses the token read last: the run stops there with `hr`.
  [[nodiscard]] HRESULT Refuse(RegistryScriptParser::StopReason reason = RegistryScriptParser::UnexpectedToken,
                               HRESULT hr = DISP_E_EXCEPTION) {
    return parser_.StopAtToken(reason, hr);
  }
  bool ContainsBackslash(LPCSTR name) const;
  bool IsKeyName(LPCSTR name) const;

  RegistryScriptParser& parser_;
};

// A key item names one key directly below its parent. An empty name would name the parent
// itself, so that a forced removal, or the removal of a child of the key's own name, would
// take the parent's whole tree; a backslash would reach past the key's own level.
bool KeyBlockWalk::IsKeyName(LPCSTR name) const { return name[0] != 0 && !ContainsBackslash(name); }

bool KeyBlockWalk::ContainsBackslash(LPCSTR name) const {
  for (LPCSTR at = name; *at != 0; at += parser_.CharBytes(at)) {
    if (*at == '\\') return true;
  }
  return false;
}

HRESULT RegistryScriptParser::RunScript(LPCSTR text, BOOL registerMode) {
  LPSTR expandedText = nullptr;
  RETURN_IF_FAILED(ExpandScript(text, &expandedText));
  UniqueTaskMemory<char> expanded(expandedText);

  KeyBlockWalk walk(*this);
  char token[kTokenBufferBytes];
  HRESULT hr = S_OK;
  SetPosition(expanded.Get());
  while (*position != 0) {
    hr = TakeToken(token);
    if (FAILED(hr)) break;
    HKEY root = LookupRootKey(token);
    if (!root) {
      hr = StopAtToken(UnexpectedToken);
      break;
    }
    hr = TakeToken(token);
    if (FAILED(hr)) break;
    if (token[0] != '{') {
      hr = StopAtToken(UnexpectedToken);
      break;
    }
    LPCSTR blockStart = position;
    hr = walk.WalkBlock(token, root, registerMode, FALSE, 1);
    if (FAILED(hr)) {
      if (registerMode) {
        // Take back what this root block wrote: walk it again, removing. Forced removals
        // stay done, and earlier root blocks stay registered.
        position = blockStart;
        (void)walk.WalkBlock(token, root, FALSE, FALSE, 1);
      }
      break;
    }
    SkipBlanks();
  }
  position = nullptr;
  return hr;
}

HRESULT KeyBlockWalk::SkipValueClause(LPSTR token) {
  if (token[0] != '=') return S_OK;
  char scratch[RegistryScriptParser::kTokenBufferBytes];
  RETURN_IF_FAILED(TakeToken(scratch));  // the type, whatever it says
  RETURN_IF_FAILED(TakeToken(scratch));
  return TakeToken(token);
}

HRESULT KeyBlockWalk::WriteValue(HKEY key, LPCSTR valueName, LPSTR token) {
  constexpr int kTokenBytes = RegistryScriptParser::kTokenBufferBytes;
  char typeToken[kTokenBytes];
  RETURN_IF_FAILED(TakeToken(typeToken));
  RegistryScriptParser::ValueType type = RegistryScriptParser::LookupValueType(typeToken);
  if (type == RegistryScriptParser::NoValueType) return Refuse(RegistryScriptParser::UnknownValueType);
  char value[kTokenBytes];
  RETURN_IF_FAILED(TakeToken(value));
  DWORD valueBytes = static_cast<DWORD>(std::strlen(value));

  // A write the registry refuses (a key opened only for reading, say) is not reported:
  // the script's other items still get their chance.
  switch (type) {
    case RegistryScriptParser::StringValue:
      (void)RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), valueBytes + 1);
      break;
    case RegistryScriptParser::DwordValue: {
      OLECHAR wide[kTokenBytes];
      if (MultiByteToWideChar(CP_ACP, 0, value, -1, wide, kTokenBytes) == 0) return Refuse();
      ULONG number = 0;
      // Text that is no number must not leave an arbitrary value in the registry.
      if (FAILED(VarUI4FromStr(wide, 0, 0, &number))) return Refuse();
      BYTE data[4] = {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8), static_cast<BYTE>(number >> 16),
                      static_cast<BYTE>(number >> 24)};
      (void)RegSetValueExA(key, valueName, 0, REG_DWORD, data, sizeof data);
      break;
    }
    case RegistryScriptParser::BinaryValue: {
      if (valueBytes % 2 != 0) return Refuse(RegistryScriptParser::UnexpectedToken, E_FAIL);
      // Two hexadecimal digits per byte, the first one high; a non-digit counts as 0.
      BYTE data[kTokenBytes / 2] = {};
      for (DWORD i = 0; i < valueBytes; ++i) {
        BYTE digit = HexDigitValue(static_cast<BYTE>(value[i]));
        data[i / 2] |= static_cast<BYTE>((i % 2 == 0) ? digit << 4 : digit);
      }
      (void)RegSetValueExA(key, valueName, 0, REG_BINARY, data, valueBytes / 2);
      break;
    }
    case RegistryScriptParser::NoValueType: break;
  }
  return TakeToken(token);
}

HRESULT KeyBlockWalk::WalkBlock(LPSTR token, HKEY parent, BOOL registerMode, BOOL skip, int depth) {
  if (depth > RegistryScriptParser::kMaxBlockDepth) return Refuse();
  BlockState block(parent, registerMode, skip, depth);

  RETURN_IF_FAILED(TakeToken(token));
  while (token[0] != '}') {
    bool itemDone = false;
    RETURN_IF_FAILED(ForcedRemovalItem(token, block, &itemDone));
    if (itemDone) continue;

    if (IsKeyword(token, kNoRemoveKeyword)) {
      // Belongs to the block: no later key of it is removed either.
      block.removal = false;
      RETURN_IF_FAILED(TakeToken(token));
    }

    if (IsKeyword(token, kValueKeyword)) {
      RETURN_IF_FAILED(ValueItem(token, block));
      continue;
    }

    // A key item; the token is the key's name.
    if (!IsKeyName(token)) return Refuse();
    RETURN_IF_FAILED(registerMode ? RegisterKeyItem(token, block) : UnregisterKeyItem(token, block));
  }
  // The closing brace stays in the token buffer for the caller.
  (void)block.slot.Close();
  return S_OK;
}

HRESULT KeyBlockWalk::NestedBlock(LPSTR token, HKEY parent, BOOL registerMode, BOOL skip, int depth) {
  RETURN_IF_FAILED(WalkBlock(token, parent, registerMode, skip, depth + 1));
  return TakeToken(token);
}

HRESULT KeyBlockWalk::ForcedRemovalItem(LPSTR token, BlockState& block, bool* itemDone) {
  block.deleteItem = IsKeyword(token, kDeleteKeyword);
  if (!block.deleteItem && !IsKeyword(token, kForceRemoveKeyword)) return S_OK;
  RETURN_IF_FAILED(TakeToken(token));
  if (!block.registerMode) return S_OK;

  if (!IsKeyName(token)) return Refuse();
  if (!IsProtectedKeyName(token)) (void)DeleteKeyTree(block.parent, token);
  if (!block.deleteItem) return S_OK;  // "ForceRemove": the key is made afresh
  RETURN_IF_FAILED(TakeToken(token));
  RETURN_IF_FAILED(SkipValueClause(token));
  // A deletion creates nothing, so a block after it would describe nothing; rather than
  // guess where its keys should go, the script is refused.
  if (IsBareOpeningBrace(token)) return Refuse();
  *itemDone = true;
  return S_OK;
}

HRESULT KeyBlockWalk::ValueItem(LPSTR token, BlockState& block) {
  char valueName[RegistryScriptParser::kNameBufferBytes];
  RETURN_IF_FAILED(TakeToken(token));
  size_t nameBytes = std::strlen(token);
  if (nameBytes >= sizeof valueName) return Refuse();
  std::memcpy(valueName, token, nameBytes + 1);
  RETURN_IF_FAILED(TakeToken(token));
  if (token[0] != '=') return Refuse();
  if (block.registerMode) {
    RETURN_IF_FAILED(WriteValue(block.parent, valueName, token));
  } else {
    // The value goes as soon as its name is known; a clause that then fails to read stops
    // the run with the value already removed.
    if (!block.skip) DeleteNamedValue(block.parent, valueName);
    RETURN_IF_FAILED(SkipValueClause(token));
  }
  // A value has no children: a block after it is refused in both modes rather than
  // applied to whichever key the block happens to hold.
  if (IsBareOpeningBrace(token)) return Refuse();
  return S_OK;
}

HRESULT KeyBlockWalk::RegisterKeyItem(LPSTR token, BlockState& block) {
  // A key that cannot be opened for writing is still used for reading: its values go
  // unwritten, but the keys under it may be writable.
  LONG opened = OpenKey(block.slot, block.parent, token, KEY_ALL_ACCESS);
  if (opened != ERROR_SUCCESS) opened = OpenKey(block.slot, block.parent, token, KEY_READ);
  if (opened != ERROR_SUCCESS) {
    HKEY created = nullptr;
    if (RegCreateKeyExA(block.parent, token, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        &created, nullptr) != ERROR_SUCCESS) {
      return Refuse(RegistryScriptParser::RegistryRefused);
    }
    LONG closed = block.slot.Close();
    block.slot.Reset(created);
    if (closed != ERROR_SUCCESS) return Refuse(RegistryScriptParser::RegistryRefused);
  }
  RETURN_IF_FAILED(TakeToken(token));
  if (token[0] == '=') RETURN_IF_FAILED(WriteValue(block.slot.Get(), nullptr, token));
  if (IsBareOpeningBrace(token)) RETURN_IF_FAILED(NestedBlock(token, block.slot.Get(), TRUE, FALSE, block.depth));
  return S_OK;
}

HRESULT KeyBlockWalk::UnregisterKeyItem(LPSTR token, BlockState& block) {
  if (!block.skip && OpenKey(block.slot, block.parent, token, KEY_READ) != ERROR_SUCCESS) block.skip = TRUE;
  // The name outlives the token buffer, which the item's clause and block reuse.
  char keyName[RegistryScriptParser::kNameBufferBytes];
  size_t nameBytes = std::strlen(token);
  if (nameBytes > sizeof keyName - 1) nameBytes = sizeof keyName - 1;
  std::memcpy(keyName, token, nameBytes);
  keyName[nameBytes] = 0;
  RETURN_IF_FAILED(TakeToken(token));
  RETURN_IF_FAILED(SkipValueClause(token));
  if (block.deleteItem && IsBareOpeningBrace(token)) return Refuse();  // as when registering

  if (!block.skip && !HasChildKeys(block.slot.Get()) && !HasNamedValues(block.slot.Get())) {
    // Nothing of anybody else's can be lost: remove the key now and pass over its block.
    if (block.slot.Close() != ERROR_SUCCESS) return Refuse(RegistryScriptParser::RegistryRefused);
    if (block.removal) (void)RegDeleteKeyA(block.parent, keyName);
    if (token[0] == '{') RETURN_IF_FAILED(NestedBlock(token, nullptr, FALSE, TRUE, block.depth));
    return S_OK;
  }

  if (token[0] == '{') {
    RETURN_IF_FAILED(NestedBlock(token, block.slot.Get(), FALSE, block.skip, block.depth));
    if (block.skip) {
      block.skip = block.skipAtEntry;
      return S_OK;
    }
  } else if (block.skip) {
    // A missing key without a block: the skip lasts until an item with a block passes.
    return S_OK;
  }

  if (HasChildKeys(block.slot.Get())) {
    // Keys of others stay under it; only a child of the key's own name goes.
    if (!IsProtectedKeyName(keyName)) (void)DeleteKeyTree(block.slot.Get(), keyName);
    return S_OK;
  }
  if (block.slot.Close() != ERROR_SUCCESS) return Refuse(RegistryScriptParser::RegistryRefused);
  if (block.removal) (void)RegDeleteKeyA(block.parent, keyName);
  return S_OK;
}

}  // namespace velmor::server
