// The registry-script interpreter: walks the expanded script's root blocks and writes
// (register mode) or removes (unregister mode) the keys and values they name.
//
// Tokens are read into fixed buffers and keys are held one per nesting level, so a walk
// makes no heap allocation whatever the script's size.
#include <cstring>

#include "registration/script_parser.h"

namespace {

// The key most recently opened by an item of one block; closed on every way out of the
// walk. The parent a walk is given is never put in a slot, so predefined roots are never
// closed.
struct KeySlot {
  HKEY key = nullptr;
  KeySlot() = default;
  KeySlot(const KeySlot&) = delete;
  KeySlot& operator=(const KeySlot&) = delete;
  ~KeySlot() {
    if (key) RegCloseKey(key);
  }
  // Closes the key now, for the places where a failing close must be reported.
  LONG Close() {
    HKEY held = key;
    key = nullptr;
    return held ? RegCloseKey(held) : ERROR_SUCCESS;
  }
};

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
  HKEY writable = nullptr;
  if (RegOpenKeyExA(key, "", 0, KEY_SET_VALUE, &writable) != ERROR_SUCCESS) return;
  RegDeleteValueA(writable, valueName);
  RegCloseKey(writable);
}

}  // namespace

// A key item names one key directly below its parent. An empty name would name the parent
// itself, so that a forced removal, or the removal of a child of the key's own name, would
// take the parent's whole tree; a backslash would reach past the key's own level.
bool RegistryScriptParser::IsKeyName(LPCSTR name) const { return name[0] != 0 && !ContainsBackslash(name); }

bool RegistryScriptParser::ContainsBackslash(LPCSTR name) const {
  for (LPCSTR at = name; *at != 0; at += CharBytes(at)) {
    if (*at == '\\') return true;
  }
  return false;
}

HRESULT RegistryScriptParser::RunScript(LPCSTR text, BOOL registerMode) {
  LPSTR expanded = nullptr;
  HRESULT hr = ExpandScript(text, &expanded);
  if (FAILED(hr)) return hr;

  char token[TokenBufferBytes];
  position = expanded;
  while (*position != 0) {
    hr = TakeToken(token);
    if (FAILED(hr)) break;
    HKEY root = LookupRootKey(token);
    if (!root) {
      hr = DISP_E_EXCEPTION;
      break;
    }
    hr = TakeToken(token);
    if (FAILED(hr)) break;
    if (token[0] != '{') {
      hr = DISP_E_EXCEPTION;
      break;
    }
    if (registerMode) {
      LPCSTR blockStart = position;
      hr = WalkKeyBlock(token, root, TRUE, FALSE, 1);
      if (FAILED(hr)) {
        // Take back what this root block wrote: walk it again, removing. Forced removals
        // stay done, and earlier root blocks stay registered.
        position = blockStart;
        WalkKeyBlock(token, root, FALSE, FALSE, 1);
        break;
      }
    } else {
      hr = WalkKeyBlock(token, root, FALSE, FALSE, 1);
      if (FAILED(hr)) break;
    }
    SkipBlanks();
  }
  CoTaskMemFree(expanded);
  position = nullptr;
  return hr;
}

HRESULT RegistryScriptParser::SkipValueClause(LPSTR token) {
  if (token[0] != '=') return S_OK;
  char scratch[TokenBufferBytes];
  HRESULT hr = TakeToken(scratch);  // the type, whatever it says
  if (FAILED(hr)) return hr;
  hr = TakeToken(scratch);
  if (FAILED(hr)) return hr;
  return TakeToken(token);
}

HRESULT RegistryScriptParser::WriteValue(HKEY key, LPCSTR valueName, LPSTR token) {
  char typeToken[TokenBufferBytes];
  HRESULT hr = TakeToken(typeToken);
  if (FAILED(hr)) return hr;
  ValueType type = LookupValueType(typeToken);
  if (type == NoValueType) return DISP_E_EXCEPTION;
  char value[TokenBufferBytes];
  hr = TakeToken(value);
  if (FAILED(hr)) return hr;
  DWORD valueBytes = static_cast<DWORD>(std::strlen(value));

  // A write the registry refuses (a key opened only for reading, say) is not reported:
  // the script's other items still get their chance.
  switch (type) {
    case StringValue:
      RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), valueBytes + 1);
      break;
    case DwordValue: {
      OLECHAR wide[TokenBufferBytes];
      if (MultiByteToWideChar(CP_ACP, 0, value, -1, wide, TokenBufferBytes) == 0) return DISP_E_EXCEPTION;
      ULONG number = 0;
      // Text that is no number must not leave an arbitrary value in the registry.
      if (FAILED(VarUI4FromStr(wide, 0, 0, &number))) return DISP_E_EXCEPTION;
      BYTE data[4] = {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8),
                      static_cast<BYTE>(number >> 16), static_cast<BYTE>(number >> 24)};
      RegSetValueExA(key, valueName, 0, REG_DWORD, data, sizeof data);
      break;
    }
    case BinaryValue: {
      if (valueBytes % 2 != 0) return E_FAIL;
      // Two hexadecimal digits per byte, the first one high; a non-digit counts as 0.
      BYTE data[TokenBufferBytes / 2] = {};
      for (DWORD i = 0; i < valueBytes; ++i) {
        BYTE digit = HexDigitValue(static_cast<BYTE>(value[i]));
        data[i / 2] |= static_cast<BYTE>((i % 2 == 0) ? digit << 4 : digit);
      }
      RegSetValueExA(key, valueName, 0, REG_BINARY, data, valueBytes / 2);
      break;
    }
    case NoValueType:
      break;
  }
  return TakeToken(token);
}

HRESULT RegistryScriptParser::WalkKeyBlock(LPSTR token, HKEY parent, BOOL registerMode, BOOL skip,
                                           int depth) {
  if (depth > MaxBlockDepth) return DISP_E_EXCEPTION;
  KeySlot slot;
  char valueName[NameBufferBytes];
  char rememberedName[NameBufferBytes] = {};
  bool removal = true;
  const BOOL skipAtEntry = skip;

  HRESULT hr = TakeToken(token);
  if (FAILED(hr)) return hr;
  while (token[0] != '}') {
    // Forced removal: "ForceRemove" and "Delete" delete the named tree while registering;
    // while unregistering the item is an ordinary key item.
    bool deleteItem = IsKeyword(token, "Delete");
    if (deleteItem || IsKeyword(token, "ForceRemove")) {
      hr = TakeToken(token);
      if (FAILED(hr)) return hr;
      if (registerMode) {
        if (!IsKeyName(token)) return DISP_E_EXCEPTION;
        if (!IsProtectedKeyName(token)) DeleteKeyTree(parent, token);
        if (deleteItem) {
          hr = TakeToken(token);
          if (FAILED(hr)) return hr;
          hr = SkipValueClause(token);
          if (FAILED(hr)) return hr;
          // A deletion creates nothing, so a block after it would describe nothing; rather
          // than guess where its keys should go, the script is refused.
          if (IsBareOpeningBrace(token)) return DISP_E_EXCEPTION;
          continue;
        }
      }
    }

    if (IsKeyword(token, "NoRemove")) {
      // Belongs to the block: no later key of it is removed either.
      removal = false;
      hr = TakeToken(token);
      if (FAILED(hr)) return hr;
    }

    if (IsKeyword(token, "Val")) {
      hr = TakeToken(token);
      if (FAILED(hr)) return hr;
      size_t nameBytes = std::strlen(token);
      if (nameBytes >= sizeof valueName) return DISP_E_EXCEPTION;
      std::memcpy(valueName, token, nameBytes + 1);
      hr = TakeToken(token);
      if (FAILED(hr)) return hr;
      if (token[0] != '=') return DISP_E_EXCEPTION;
      // A value has no children: a block after it is refused in both modes rather than
      // applied to whichever key the block happens to hold.
      if (registerMode) {
        hr = WriteValue(parent, valueName, token);
        if (FAILED(hr)) return hr;
        if (IsBareOpeningBrace(token)) return DISP_E_EXCEPTION;
      } else {
        // The value goes as soon as its name is known; a clause that then fails to read
        // stops the run with the value already removed.
        if (!skip) DeleteNamedValue(parent, valueName);
        hr = SkipValueClause(token);
        if (FAILED(hr)) return hr;
        if (IsBareOpeningBrace(token)) return DISP_E_EXCEPTION;
      }
      continue;
    }

    // A key item; the token is the key's name.
    if (!IsKeyName(token)) return DISP_E_EXCEPTION;

    if (registerMode) {
      // A key that cannot be opened for writing is still used for reading: its values go
      // unwritten, but the keys under it may be writable.
      LONG opened = OpenKey(&slot.key, parent, token, KEY_ALL_ACCESS);
      if (opened != ERROR_SUCCESS) opened = OpenKey(&slot.key, parent, token, KEY_READ);
      if (opened != ERROR_SUCCESS) {
        HKEY created = nullptr;
        if (RegCreateKeyExA(parent, token, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            &created, nullptr) != ERROR_SUCCESS) {
          return DISP_E_EXCEPTION;
        }
        LONG closed = slot.Close();
        slot.key = created;
        if (closed != ERROR_SUCCESS) return DISP_E_EXCEPTION;
      }
      hr = TakeToken(token);
      if (FAILED(hr)) return hr;
      if (token[0] == '=') {
        hr = WriteValue(slot.key, nullptr, token);
        if (FAILED(hr)) return hr;
      }
      if (IsBareOpeningBrace(token)) {
        hr = WalkKeyBlock(token, slot.key, TRUE, FALSE, depth + 1);
        if (FAILED(hr)) return hr;
        hr = TakeToken(token);
        if (FAILED(hr)) return hr;
      }
      continue;
    }

    // Unregister mode.
    if (!skip && OpenKey(&slot.key, parent, token, KEY_READ) != ERROR_SUCCESS) skip = TRUE;
    size_t nameBytes = std::strlen(token);
    if (nameBytes > sizeof rememberedName - 1) nameBytes = sizeof rememberedName - 1;
    std::memcpy(rememberedName, token, nameBytes);
    rememberedName[nameBytes] = 0;
    hr = TakeToken(token);
    if (FAILED(hr)) return hr;
    hr = SkipValueClause(token);
    if (FAILED(hr)) return hr;
    if (deleteItem && IsBareOpeningBrace(token)) return DISP_E_EXCEPTION;  // as when registering

    if (!skip && !HasChildKeys(slot.key) && !HasNamedValues(slot.key)) {
      // Nothing of anybody else's can be lost: remove the key now and pass over its block.
      if (slot.Close() != ERROR_SUCCESS) return DISP_E_EXCEPTION;
      if (removal) RegDeleteKeyA(parent, rememberedName);
      if (token[0] == '{') {
        hr = WalkKeyBlock(token, nullptr, FALSE, TRUE, depth + 1);
        if (FAILED(hr)) return hr;
        hr = TakeToken(token);
        if (FAILED(hr)) return hr;
      }
      continue;
    }

    if (token[0] == '{') {
      hr = WalkKeyBlock(token, slot.key, FALSE, skip, depth + 1);
      if (FAILED(hr)) return hr;
      hr = TakeToken(token);
      if (FAILED(hr)) return hr;
      if (skip) {
        skip = skipAtEntry;
        continue;
      }
    } else if (skip) {
      // A missing key without a block: the skip lasts until an item with a block passes.
      continue;
    }

    if (HasChildKeys(slot.key)) {
      // Keys of others stay under it; only a child of the key's own name goes.
      if (!IsProtectedKeyName(rememberedName)) DeleteKeyTree(slot.key, rememberedName);
      continue;
    }
    if (slot.Close() != ERROR_SUCCESS) return DISP_E_EXCEPTION;
    if (removal) RegDeleteKeyA(parent, rememberedName);
  }
  // The closing brace stays in the token buffer for the caller.
  slot.Close();
  return S_OK;
}
