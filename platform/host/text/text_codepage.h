// Inner workings of the host text services shared by the conversions, the lstr* family and
// the registry: which ANSI code page is active, its lead bytes, its tables and its case
// folding. Host-internal; not part of the seam.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

// Result codes the text services report that the shared declarations do not carry.
#ifndef ERROR_INVALID_FLAGS
#define ERROR_INVALID_FLAGS 1004L
#endif
#ifndef ERROR_NO_UNICODE_TRANSLATION
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#endif

namespace velmor::host::text {

// A code page that the host can convert, as a pair of lookup tables built once from glibc's
// iconv. Single-byte pages use only the first 256 entries of toWide; double-byte pages
// index toWide by (lead << 8 | trail) for lead bytes.
struct CodePageTables {
  UINT codePage = 0;
  bool doubleByte = false;
  bool leadByte[256] = {};
  // UTF-16 unit of a byte (single) or byte pair (double); 0xFFFF where nothing is mapped.
  char16_t toWide[65536];
  // The byte (< 0x100) or byte pair (lead << 8 | trail) of a UTF-16 unit; 0 where the unit
  // has no mapping (U+0000 itself maps to byte 0 and is handled before the lookup).
  uint16_t fromWide[65536];
  // The upper case of each single-byte character, as the registry upper-cases its UTF-16
  // unit, where the page has that upper case as one byte too; the byte itself elsewhere.
  unsigned char upperByte[256];
};

constexpr char16_t kUnmapped = 0xFFFF;

// The code page CP_ACP stands for right now (UTF-8, 65001, unless a test switched it).
UINT ActiveAnsiCodePage();
// The code page CP_ACP and CP_OEMCP stand for right now; any other is itself.
UINT ResolveCodePage(UINT codePage);
// The tables of a code page, resolving CP_ACP and CP_OEMCP; null for UTF-8 and for code
// pages the host does not know.
const CodePageTables* TablesFor(UINT codePage);

// Whether a byte starts a two-byte character in the active ANSI code page.
bool IsLeadByte(unsigned char byte);

// <0, 0 or >0 as two NUL-terminated strings compare without regard to letter case, as
// lstrcmpiA compares them: whole characters at a time, so that the second byte of a
// double-byte character is never mistaken for a letter. Every page folds what the registry
// folds of the characters it can spell (UTF-8 every script, 1252 the accented Latin letters).
int CompareFolded(const char* a, const char* b);

// Length in bytes of the character that starts at `position` (1 or 2), never stepping over
// a NUL: a lead byte followed by NUL counts as one byte.
inline size_t CharacterBytes(const char* position) {
  if (*position == '\0') return 0;
  if (IsLeadByte(static_cast<unsigned char>(*position)) && position[1] != '\0') return 2;
  return 1;
}

}  // namespace velmor::host::text
