// Character stepping, the lead-byte test and the lstr* family over ANSI text. Every scan
// steps over whole characters of the active code page, so a second byte is never taken for
// a NUL, a backslash or a letter on its own.
#include "platform/host/text/text_codepage.h"

using velmor::host::text::CharacterBytes;
using velmor::host::text::CompareFolded;
using velmor::host::text::IsLeadByte;

extern "C" {

BOOL WINAPI IsDBCSLeadByte(BYTE byte) { return IsLeadByte(byte) ? TRUE : FALSE; }

// Stays at the terminating NUL, and a lead byte whose second byte is the NUL steps onto it,
// never past it.
LPSTR WINAPI CharNextA(LPCSTR position) {
  if (position == nullptr) return nullptr;
  return const_cast<LPSTR>(position + CharacterBytes(position));
}

int WINAPI lstrlenA(LPCSTR text) {
  if (text == nullptr) return 0;
  int length = 0;
  while (text[length] != '\0') ++length;
  return length;
}

int WINAPI lstrlenW(LPCWSTR text) {
  if (text == nullptr) return 0;
  int length = 0;
  while (text[length] != 0) ++length;
  return length;
}

// A missing string compares as the empty one.
int WINAPI lstrcmpiA(LPCSTR a, LPCSTR b) { return CompareFolded(a ? a : "", b ? b : ""); }

// Copies whole characters while they and the NUL fit into `size` bytes, so a double-byte
// character is never cut in half at the end of the buffer.
LPSTR WINAPI lstrcpynA(LPSTR target, LPCSTR source, int size) {
  if (target == nullptr || source == nullptr) return nullptr;
  if (size <= 0) return target;
  int used = 0;
  while (source[used] != '\0') {
    int step = static_cast<int>(CharacterBytes(source + used));
    if (used + step > size - 1) break;
    for (int i = 0; i < step; ++i) target[used + i] = source[used + i];
    used += step;
  }
  target[used] = '\0';
  return target;
}

LPSTR WINAPI lstrcpyA(LPSTR target, LPCSTR source) {
  if (target == nullptr || source == nullptr) return nullptr;
  LPSTR out = target;
  while ((*out++ = *source++) != '\0') {
  }
  return target;
}

LPSTR WINAPI lstrcatA(LPSTR target, LPCSTR source) {
  if (target == nullptr || source == nullptr) return nullptr;
  lstrcpyA(target + lstrlenA(target), source);
  return target;
}

}  // extern "C"
