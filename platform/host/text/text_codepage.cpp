// The ANSI code pages the host knows and their tables. Each table is built once, on first
// use, by asking glibc's iconv for every byte and byte pair; after that every conversion is
// a table lookup, which keeps large scripts fast and needs no per-thread iconv state.
#include <iconv.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/host/testing.h"
#include "platform/host/text/text_codepage.h"
#include "platform/host/text/text_unicode.h"

namespace velmor::host::text {
namespace {

// UTF-8, as the host's own file names and text are: every path and name round-trips.
std::atomic<UINT> ansiCodePage{CP_UTF8};

// One UTF-16 unit for a byte sequence, or kUnmapped when iconv refuses it or yields more
// than one unit.
char16_t ConvertOne(iconv_t converter, const unsigned char* bytes, size_t count) {
  iconv(converter, nullptr, nullptr, nullptr, nullptr);
  char input[2] = {static_cast<char>(bytes[0]), count > 1 ? static_cast<char>(bytes[1]) : '\0'};
  char16_t output[4] = {};
  char* in = input;
  size_t inLeft = count;
  char* out = reinterpret_cast<char*>(output);
  size_t outLeft = sizeof output;
  if (iconv(converter, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1) || inLeft != 0) return kUnmapped;
  if (sizeof output - outLeft != sizeof(char16_t)) return kUnmapped;
  return output[0];
}

void MapPair(CodePageTables& tables, unsigned code, char16_t wide) {
  tables.toWide[code] = wide;
  // The first byte sequence that yields a unit is the one written back for it.
  if (tables.fromWide[wide] == 0 && wide != 0) tables.fromWide[wide] = static_cast<uint16_t>(code);
}

std::unique_ptr<CodePageTables> BuildTables(UINT codePage, const char* iconvName) {
  auto tables = std::make_unique<CodePageTables>();
  tables->codePage = codePage;
  for (char16_t& unit : tables->toWide) unit = kUnmapped;
  for (uint16_t& code : tables->fromWide) code = 0;

  iconv_t converter = iconv_open("UTF-16LE", iconvName);
  if (converter == reinterpret_cast<iconv_t>(-1)) return nullptr;

  if (codePage == 932) {
    tables->doubleByte = true;
    for (unsigned byte = 0x81; byte <= 0x9F; ++byte) tables->leadByte[byte] = true;
    for (unsigned byte = 0xE0; byte <= 0xFC; ++byte) tables->leadByte[byte] = true;
  }

  for (unsigned byte = 0; byte < 256; ++byte) {
    if (tables->leadByte[byte]) continue;
    unsigned char bytes[1] = {static_cast<unsigned char>(byte)};
    char16_t wide = ConvertOne(converter, bytes, 1);
    if (wide == kUnmapped) {
      // Bytes the code page leaves undefined still convert on Windows: to the same code
      // point in 1252 (0x81 -> U+0081) and to private-use points in 932.
      wide = static_cast<char16_t>(byte);
      if (codePage == 932 && byte == 0xA0) wide = 0xF8F0;
      if (codePage == 932 && byte >= 0xFD) wide = static_cast<char16_t>(0xF8F1 + (byte - 0xFD));
    }
    MapPair(*tables, byte, wide);
  }

  if (tables->doubleByte) {
    for (unsigned lead = 0; lead < 256; ++lead) {
      if (!tables->leadByte[lead]) continue;
      for (unsigned trail = 0x40; trail <= 0xFC; ++trail) {
        if (trail == 0x7F) continue;
        unsigned char bytes[2] = {static_cast<unsigned char>(lead), static_cast<unsigned char>(trail)};
        char16_t wide = ConvertOne(converter, bytes, 2);
        if (wide != kUnmapped) MapPair(*tables, lead << 8 | trail, wide);
      }
    }
  }
  iconv_close(converter);

  // Case from the same place as the registry's: through the character's UTF-16 unit, so a
  // page folds exactly the letters it shares with the registry's names.
  for (unsigned byte = 0; byte < 256; ++byte) {
    tables->upperByte[byte] = static_cast<unsigned char>(byte);
    if (tables->leadByte[byte]) continue;
    char16_t upper = UpperUnit(tables->toWide[byte]);
    uint16_t code = tables->fromWide[upper];
    if (upper != tables->toWide[byte] && code != 0 && code < 0x100)
      tables->upperByte[byte] = static_cast<unsigned char>(code);
  }
  return tables;
}

struct KnownCodePage {
  UINT codePage;
  const char* iconvName;
  std::once_flag built;
  std::unique_ptr<CodePageTables> tables;
};

KnownCodePage knownCodePages[] = {
    {1252, "CP1252", {}, nullptr},
    {932, "CP932", {}, nullptr},
    {437, "CP437", {}, nullptr},
};

// The lead bytes of the active code page, so that the test on the hot path is one load and
// one index. UTF-8, the default, has none: it is not a double-byte code page.
const bool kNoLeadBytes[256] = {};
std::atomic<const bool*> activeLeadBytes{kNoLeadBytes};

}  // namespace

UINT ActiveAnsiCodePage() { return ansiCodePage.load(std::memory_order_relaxed); }

UINT ResolveCodePage(UINT codePage) {
  if (codePage == CP_ACP) return ActiveAnsiCodePage();
  // The OEM code page that goes with the ANSI one on Windows: 437 beside 1252, 932 beside
  // 932, UTF-8 beside UTF-8.
  if (codePage == CP_OEMCP) {
    UINT ansi = ActiveAnsiCodePage();
    return ansi == 932 || ansi == CP_UTF8 ? ansi : 437;
  }
  return codePage;
}

const CodePageTables* TablesFor(UINT codePage) {
  codePage = ResolveCodePage(codePage);
  for (KnownCodePage& known : knownCodePages) {
    if (known.codePage != codePage) continue;
    std::call_once(known.built, [&known] { known.tables = BuildTables(known.codePage, known.iconvName); });
    return known.tables.get();
  }
  return nullptr;
}

bool IsLeadByte(unsigned char byte) { return activeLeadBytes.load(std::memory_order_acquire)[byte]; }

namespace {

unsigned char FoldAscii(unsigned char byte) {
  return byte >= 'a' && byte <= 'z' ? static_cast<unsigned char>(byte - 0x20) : byte;
}

}  // namespace

int CompareFolded(const char* a, const char* b) {
  if (ActiveAnsiCodePage() == CP_UTF8) {
    // Whole characters of any script, upper-cased as the registry does it.
    std::u16string left = UpperName(AnsiToUtf16(a)), right = UpperName(AnsiToUtf16(b));
    return left == right ? 0 : left < right ? -1 : 1;
  }
  const CodePageTables* tables = TablesFor(CP_ACP);
  auto fold = [tables](unsigned char byte) {
    return tables != nullptr ? tables->upperByte[byte] : FoldAscii(byte);
  };
  const unsigned char* left = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* right = reinterpret_cast<const unsigned char*>(b);
  for (;;) {
    // Both sides step by whole characters; where one has a lead byte and the other not, the
    // bytes differ already and the comparison ends there.
    bool leftLead = IsLeadByte(*left) && left[1] != 0;
    bool rightLead = IsLeadByte(*right) && right[1] != 0;
    unsigned char l = leftLead ? *left : fold(*left);
    unsigned char r = rightLead ? *right : fold(*right);
    if (l != r) return l < r ? -1 : 1;
    if (l == 0) return 0;
    if (leftLead && rightLead) {
      if (left[1] != right[1]) return left[1] < right[1] ? -1 : 1;
      left += 2;
      right += 2;
    } else {
      ++left;
      ++right;
    }
  }
}

}  // namespace velmor::host::text

namespace velmor::host::test_hooks {

void SetAnsiCodePage(UINT codePage) {
  text::ansiCodePage.store(codePage, std::memory_order_relaxed);
  const text::CodePageTables* tables = text::TablesFor(CP_ACP);
  text::activeLeadBytes.store(tables != nullptr ? tables->leadByte : text::kNoLeadBytes,
                              std::memory_order_release);
}

}  // namespace velmor::host::test_hooks

extern "C" UINT WINAPI GetACP(void) { return velmor::host::text::ActiveAnsiCodePage(); }
