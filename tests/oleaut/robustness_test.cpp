// Damaged and foreign input to the type-library reader, and the BSTR and VARIANT services
// the reader's users rely on.
#include "tests/oleaut/typelib_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/host/byte_reader.h"
#include "platform/host/oleaut/typelib_data.h"
#include "platform/host/oleaut/typelib_paths.h"

namespace velmor::test {
namespace {

std::vector<unsigned char> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DamagedLibraries, EveryTruncationIsRefused) {
  std::vector<unsigned char> bytes = ReadFile(VELMOR_TLB_FILE);
  ASSERT_GT(bytes.size(), 1000u);
  for (size_t size = 0; size < bytes.size(); ++size) {
    std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + size);  // its own block, for ASan
    ITypeLib* library = nullptr;
    HRESULT hr = host::oleaut::LoadTypeLibFromMemory(cut.data(), cut.size(), &library);
    ASSERT_TRUE(hr == TYPE_E_INVDATAREAD || hr == TYPE_E_UNSUPFORMAT) << size << ": " << std::hex << hr;
    ASSERT_EQ(library, nullptr);
  }
}

TEST(DamagedLibraries, CorruptedFieldsNeverReadOutsideTheFile) {
  std::vector<unsigned char> bytes = ReadFile(VELMOR_TEST_TLB_FILE);
  // Every 32-bit field in turn set to values that make offsets and counts go wrong; what
  // loads is walked through completely.
  const DWORD poison[] = {0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0x00000FFF, 0x0000FFFF};
  for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    for (DWORD value : poison) {
      std::vector<unsigned char> damaged = bytes;
      std::memcpy(&damaged[at], &value, 4);
      ITypeLib* library = nullptr;
      if (FAILED(host::oleaut::LoadTypeLibFromMemory(damaged.data(), damaged.size(), &library))) continue;
      for (UINT i = 0; i < library->GetTypeInfoCount(); ++i) {
        ITypeInfo* info = nullptr;
        if (FAILED(library->GetTypeInfo(i, &info))) continue;
        TYPEATTR* attr = nullptr;
        if (SUCCEEDED(info->GetTypeAttr(&attr))) {
          for (UINT f = 0; f < attr->cFuncs; ++f) {
            FUNCDESC* func = nullptr;
            if (FAILED(info->GetFuncDesc(f, &func))) continue;
            BSTR names[8] = {};
            UINT count = 0;
            if (SUCCEEDED(info->GetNames(func->memid, names, 8, &count)))
              for (UINT n = 0; n < count; ++n) SysFreeString(names[n]);
            info->ReleaseFuncDesc(func);
          }
          info->ReleaseTypeAttr(attr);
        }
        info->Release();
      }
      library->Release();
    }
  }
}

DWORD FieldAt(const std::vector<unsigned char>& bytes, size_t at) {
  DWORD value = 0;
  std::memcpy(&value, &bytes[at], 4);
  return value;
}
void PutField(std::vector<unsigned char>& bytes, size_t at, DWORD value) { std::memcpy(&bytes[at], &value, 4); }
std::string Hex(size_t value) { return host::ByteReader::Hex(value); }

// A damaged library is refused with a reason that names the structure at fault and its
// offset in the file. Positions come from the test library's own header: the segment
// directory follows the header and the per-type offsets; the type-info table (segment 0)
// and the name table (segment 7) are where its entries point.
TEST(DamagedLibraries, RefusalsNameTheStructureAndItsOffset) {
  const std::vector<unsigned char> bytes = ReadFile(VELMOR_TEST_TLB_FILE);
  const size_t directory = 0x54 + ((FieldAt(bytes, 0x14) & 0x100) ? 4 : 0) + 4 * size_t{FieldAt(bytes, 0x20)};
  auto segment = [&](int s) { return size_t{FieldAt(bytes, directory + 16 * s)}; };
  auto segmentLength = [&](int s) { return size_t{FieldAt(bytes, directory + 16 * s + 4)}; };
  const size_t typeInfo = segment(0), names = segment(7);
  // The first type with members of its own, and where its entry lies.
  size_t withMembers = 0;
  while (FieldAt(bytes, typeInfo + 100 * withMembers + 0x18) == 0) ++withMembers;
  const size_t entry = typeInfo + 100 * withMembers;

  struct Case {
    const char* what;
    size_t at;
    DWORD value;
    HRESULT result;
    std::string message;
  } cases[] = {
      {"foreign signature", 0, 0x46534D58, TYPE_E_UNSUPFORMAT, "type library header at 0x0: no MSFT signature"},
      {"absurd type count", 0x20, 0x10000, TYPE_E_INVDATAREAD, "type library header at 0x0: absurd type count 65536"},
      {"name table beyond the end", directory + 16 * 7, 0x7FFFFFF0, TYPE_E_INVDATAREAD,
       "segment directory entry at " + Hex(directory + 16 * 7) +
           ": the name table at 0x7FFFFFF0 runs past the end of the file"},
      {"library name past its table", 0x38, DWORD(segmentLength(7)), TYPE_E_INVDATAREAD,
       "name entry at " + Hex(names + segmentLength(7)) + ": runs past the end of the name table"},
      {"type of an unknown kind", typeInfo, 0xF, TYPE_E_INVDATAREAD, "type entry at " + Hex(typeInfo) + ": unknown kind 15"},
      {"members beyond the end", entry + 4, 0x7FFFFFF0, TYPE_E_INVDATAREAD,
       "member block at 0x7FFFFFF0: runs past the end of the file"},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> damaged = bytes;
    PutField(damaged, c.at, c.value);
    host::oleaut::LibraryData library;
    host::ReadError why;
    EXPECT_EQ(host::oleaut::ReadTypeLibrary(damaged.data(), damaged.size(), library, why), c.result) << c.what;
    EXPECT_EQ(why.Message(), c.message) << c.what;
  }
}

// The function with the given member id, found in the type's functions.
FUNCDESC* FuncOfMember(ITypeInfo* info, MEMBERID member) {
  TYPEATTR* attr = nullptr;
  if (FAILED(info->GetTypeAttr(&attr))) return nullptr;
  FUNCDESC* found = nullptr;
  for (UINT f = 0; f < attr->cFuncs && !found; ++f) {
    FUNCDESC* func = nullptr;
    if (FAILED(info->GetFuncDesc(f, &func))) continue;
    if (func->memid == member)
      found = func;
    else
      info->ReleaseFuncDesc(func);
  }
  info->ReleaseTypeAttr(attr);
  return found;
}

DWORD Inline(VARTYPE vt, DWORD value) { return 0x80000000u | DWORD(vt) << 26 | value; }

// Defaults and constants stored inline in a member record: a type in five bits and the
// value in 26. Only types whose value fits there may appear; a nonzero interface, a string
// or a double would turn bits of the file into a pointer inside the VARIANT handed out.
TEST(DamagedLibraries, InlineValuesOnlyOfTypesThatFit) {
  const std::vector<unsigned char> bytes = ReadFile(VELMOR_TEST_TLB_FILE);
  const DWORD scaleDefault = Inline(VT_I4, 2);  // Scale's [defaultvalue(2)] LONG times
  const DWORD roundDown = Inline(VT_I4, 1);     // the constant RoundDown = 1
  struct Case {
    const char* what;
    DWORD original, replacement;
    HRESULT expected;
    VARTYPE vt = VT_EMPTY;  // what a library that loads shows
    LONGLONG value = 0;
  };
  const Case cases[] = {
      {"nonzero IUnknown default", scaleDefault, Inline(VT_UNKNOWN, 0x1234), TYPE_E_INVDATAREAD},
      {"nonzero IDispatch default", scaleDefault, Inline(VT_DISPATCH, 0x1234), TYPE_E_INVDATAREAD},
      {"inline string default", scaleDefault, Inline(VT_BSTR, 5), TYPE_E_INVDATAREAD},
      {"inline double default", scaleDefault, Inline(VT_R8, 5), TYPE_E_INVDATAREAD},
      {"inline VARIANT default", scaleDefault, Inline(VT_VARIANT, 0), TYPE_E_INVDATAREAD},
      {"nonzero IDispatch constant", roundDown, Inline(VT_DISPATCH, 0x1234), TYPE_E_INVDATAREAD},
      {"null IUnknown default", scaleDefault, Inline(VT_UNKNOWN, 0), S_OK, VT_UNKNOWN, 0},
      {"negative short default", scaleDefault, Inline(VT_I2, 0xFFFE), S_OK, VT_I2, -2},
      {"true constant", roundDown, Inline(VT_BOOL, 0xFFFF), S_OK, VT_BOOL, VARIANT_TRUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> damaged = bytes;
    size_t found = 0, at = 0;
    for (size_t i = 0; i + 4 <= damaged.size(); ++i)
      if (std::memcmp(&damaged[i], &c.original, 4) == 0) ++found, at = i;
    ASSERT_EQ(found, 1u) << "the value to replace must be unique in the file";
    std::memcpy(&damaged[at], &c.replacement, 4);

    Ref<ITypeLib> library;
    ASSERT_EQ(host::oleaut::LoadTypeLibFromMemory(damaged.data(), damaged.size(), library.Out()), c.expected);
    if (FAILED(c.expected)) {
      // The refusal points at the field that holds the value.
      host::oleaut::LibraryData data;
      host::ReadError why;
      EXPECT_EQ(host::oleaut::ReadTypeLibrary(damaged.data(), damaged.size(), data, why), c.expected);
      EXPECT_EQ(why.Message().rfind("inline value at " + Hex(at) + ": ", 0), 0u) << why.Message();
      continue;
    }
    VARIANT shown;
    VariantInit(&shown);
    if (c.original == scaleDefault) {
      Ref<ITypeInfo> calculator;
      ASSERT_EQ(library->GetTypeInfoOfGuid(kCalculatorId, calculator.Out()), S_OK);
      FUNCDESC* scale = FuncOfMember(calculator.get(), 6);
      ASSERT_NE(scale, nullptr);
      const PARAMDESC& times = scale->lprgelemdescParam[1].paramdesc;
      ASSERT_NE(times.pparamdescex, nullptr);
      ASSERT_EQ(VariantCopy(&shown, &times.pparamdescex->varDefaultValue), S_OK);
      calculator->ReleaseFuncDesc(scale);
    } else {
      for (UINT i = 0; i < library->GetTypeInfoCount(); ++i) {
        TYPEKIND kind;
        if (FAILED(library->GetTypeInfoType(i, &kind)) || kind != TKIND_ENUM) continue;
        Ref<ITypeInfo> rounding;
        ASSERT_EQ(library->GetTypeInfo(i, rounding.Out()), S_OK);
        VARDESC* var = nullptr;
        ASSERT_EQ(rounding->GetVarDesc(0, &var), S_OK);
        ASSERT_EQ(var->varkind, VAR_CONST);
        ASSERT_EQ(VariantCopy(&shown, var->lpvarValue), S_OK);
        rounding->ReleaseVarDesc(var);
      }
    }
    EXPECT_EQ(shown.vt, c.vt);
    if (c.vt == VT_UNKNOWN) {
      EXPECT_EQ(shown.punkVal, nullptr);
    } else {
      VARIANT wide;
      VariantInit(&wide);
      ASSERT_EQ(VariantChangeType(&wide, &shown, 0, VT_I8), S_OK);
      EXPECT_EQ(wide.llVal, c.value);
    }
    VariantClear(&shown);
  }
}

// An hreftype with the top bit set is no offset into the file: it is where this host numbers
// references into other libraries, so it would resolve to an unrelated type.
TEST(DamagedLibraries, HrefTypesOutsideTheFileAreRefused) {
  std::vector<unsigned char> bytes = ReadFile(VELMOR_TEST_TLB_FILE);
  HREFTYPE implemented = 0;
  {
    Ref<ITypeLib> library;
    ASSERT_EQ(host::oleaut::LoadTypeLibFromMemory(bytes.data(), bytes.size(), library.Out()), S_OK);
    const GUID classId = {0x5B0E2C12, 0x7D3A, 0x4C6E, {0x9A, 0x21, 0x3F, 0x4D, 0x5E, 0x6A, 0x7B, 0x80}};
    Ref<ITypeInfo> coclass;
    ASSERT_EQ(library->GetTypeInfoOfGuid(classId, coclass.Out()), S_OK);
    ASSERT_EQ(coclass->GetRefTypeOfImplType(0, &implemented), S_OK);
  }
  // The coclass's reference record: hreftype, flags, no custom data, no next record.
  const LONG record[] = {LONG(implemented), IMPLTYPEFLAG_FDEFAULT, -1, -1};
  size_t found = 0, at = 0;
  for (size_t i = 0; i + sizeof record <= bytes.size(); i += 4)
    if (std::memcmp(&bytes[i], record, sizeof record) == 0) ++found, at = i;
  ASSERT_EQ(found, 1u);
  for (DWORD value : {0x80000000u, 0x80000000u | implemented, 0xFFFFFF9Cu}) {
    std::vector<unsigned char> damaged = bytes;
    std::memcpy(&damaged[at], &value, 4);
    ITypeLib* library = nullptr;
    EXPECT_EQ(host::oleaut::LoadTypeLibFromMemory(damaged.data(), damaged.size(), &library), TYPE_E_INVDATAREAD)
        << std::hex << value;
    EXPECT_EQ(library, nullptr);
  }
}

// A coclass claiming more implemented interfaces than the reference table has records
// (its chain running in a circle) is refused, rather than read round and round.
TEST(DamagedLibraries, ImplementedInterfacesBeyondTheReferenceTableAreRefused) {
  std::vector<unsigned char> bytes = ReadFile(VELMOR_TEST_TLB_FILE);
  auto u32 = [&](size_t at) {
    DWORD value;
    std::memcpy(&value, &bytes[at], 4);
    return value;
  };
  UINT coclass = 0;
  {
    Ref<ITypeLib> library;
    ASSERT_EQ(host::oleaut::LoadTypeLibFromMemory(bytes.data(), bytes.size(), library.Out()), S_OK);
    const GUID classId = {0x5B0E2C12, 0x7D3A, 0x4C6E, {0x9A, 0x21, 0x3F, 0x4D, 0x5E, 0x6A, 0x7B, 0x80}};
    Ref<ITypeInfo> info;
    ASSERT_EQ(library->GetTypeInfoOfGuid(classId, info.Out()), S_OK);
    ASSERT_EQ(info->GetContainingTypeLib(nullptr, &coclass), S_OK);
  }
  // The segment directory follows the header, the help-DLL field when flagged, and one
  // offset per type; its first entry is the type table, its fourth the reference table.
  const size_t directory = 0x54 + ((u32(0x14) & 0x100) ? 4 : 0) + 4 * size_t(u32(0x20));
  const size_t entry = u32(directory) + 100 * coclass;
  const size_t record = u32(directory + 3 * 16) + u32(entry + 0x54);
  const WORD claimed = 0xFFFF;
  std::memcpy(&bytes[entry + 0x4C], &claimed, 2);
  const DWORD itself = u32(entry + 0x54);
  std::memcpy(&bytes[record + 12], &itself, 4);  // the record's next is itself
  ITypeLib* library = nullptr;
  EXPECT_EQ(host::oleaut::LoadTypeLibFromMemory(bytes.data(), bytes.size(), &library), TYPE_E_INVDATAREAD);
  EXPECT_EQ(library, nullptr);
  if (library) library->Release();
}

// An imported library that is not registered is looked for by its file name in the system
// folder only: a folder in the name the file gives is not followed, so a library file
// cannot send the loader to any file (or a device that never ends).
TEST(DamagedLibraries, ImportsAreFoundByNameInTheSystemFolderOnly) {
  host::test_hooks::ResetRegistry();
  ASSERT_EQ(UnRegisterTypeLib(kStdoleId, 2, 0, 0, SYS_WIN32), S_OK);
  const std::vector<unsigned char> bytes = ReadFile(VELMOR_TLB_FILE);
  const std::string stdole = "stdole2.tlb";
  const auto name = std::search(bytes.begin(), bytes.end(), stdole.begin(), stdole.end());
  ASSERT_NE(name, bytes.end());
  const size_t at = size_t(name - bytes.begin());
  // Elsewhere, a copy of the imported library under a name of the same room (the name's
  // eleven bytes and three of padding).
  char elsewhere[] = "/tmp/vlmXXXXXX";
  const int descriptor = mkstemp(elsewhere);
  ASSERT_GE(descriptor, 0);
  close(descriptor);
  {
    const std::vector<unsigned char> library = ReadFile(VELMOR_STDOLE2_TLB_FILE);
    std::ofstream out(elsewhere, std::ios::binary);
    out.write(reinterpret_cast<const char*>(library.data()), std::streamsize(library.size()));
  }
  struct Case {
    const char* what;
    std::string fileName;
    HRESULT expected;
  };
  const Case cases[] = {
      {"a bare name, found in the system folder", stdole, S_OK},
      {"a path elsewhere, not followed", elsewhere, TYPE_E_CANTLOADLIBRARY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LE(c.fileName.size(), 14u);
    std::vector<unsigned char> patched = bytes;
    std::memcpy(&patched[at], c.fileName.data(), c.fileName.size());
    WORD field;
    std::memcpy(&field, &patched[at - 2], 2);
    field = WORD((c.fileName.size() << 2) | (field & 3));
    std::memcpy(&patched[at - 2], &field, 2);

    Ref<ITypeLib> library;
    ASSERT_EQ(host::oleaut::LoadTypeLibFromMemory(patched.data(), patched.size(), library.Out()), S_OK);
    Ref<ITypeInfo> dispatch;
    ASSERT_EQ(library->GetTypeInfoOfGuid(kInterfaceId, dispatch.Out()), S_OK);
    HREFTYPE base;
    ASSERT_EQ(dispatch->GetRefTypeOfImplType(0, &base), S_OK);
    Ref<ITypeInfo> dispatchBase;
    EXPECT_EQ(dispatch->GetRefTypeInfo(base, dispatchBase.Out()), c.expected);
  }
  std::remove(elsewhere);
  host::test_hooks::ResetRegistry();
}

TEST(DamagedLibraries, ForeignFilesAreRefused) {
  struct Case {
    const char* content;
    HRESULT expected;
  };
  const Case cases[] = {
      {"MSFT", TYPE_E_UNSUPFORMAT},  // no version field
      {"SLTG and more bytes", TYPE_E_UNSUPFORMAT},
      {"neither a library nor a module", TYPE_E_CANTLOADLIBRARY},
  };
  std::string path = std::string(VELMOR_BINARY_DIR) + "/typelib_foreign.bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs(c.content, file);
    std::fclose(file);
    Ref<ITypeLib> library;
    EXPECT_EQ(Load(path.c_str(), library.Out()), c.expected);
    EXPECT_FALSE(library);
  }
  std::remove(path.c_str());
  Ref<ITypeLib> library;
  EXPECT_EQ(Load("/nonexistent/x.tlb", library.Out()), TYPE_E_CANTLOADLIBRARY);
}

TEST(Bstr, LengthPrefixedWithTerminator) {
  const OLECHAR text[] = {'a', 0, 'b'};
  BSTR s = SysAllocStringLen(text, 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(SysStringByteLen(s), 6u);
  EXPECT_EQ(reinterpret_cast<DWORD*>(s)[-1], 6u);
  EXPECT_EQ(s[3], 0);
  SysFreeString(s);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);

  host::test_hooks::FailAllocationAt(1);
  EXPECT_EQ(SysAllocString(OLESTR("x")), nullptr);
  host::test_hooks::FailAllocationAt(0);
}

TEST(Variant, ConversionsInvokeRelies) {
  struct Case {
    VARIANT in;
    VARTYPE to;
    HRESULT expected;
    LONGLONG value;  // integer result, when the target is numeric
  };
  auto i4 = [](LONG v) { VARIANT x{}; x.vt = VT_I4; x.lVal = v; return x; };
  auto r8 = [](double v) { VARIANT x{}; x.vt = VT_R8; x.dblVal = v; return x; };
  const Case cases[] = {
      {i4(70000), VT_I2, DISP_E_OVERFLOW, 0},
      {i4(-1), VT_UI4, DISP_E_OVERFLOW, 0},
      {i4(300), VT_I2, S_OK, 300},
      {r8(2.5), VT_I4, S_OK, 2},  // halves round to even
      {r8(3.5), VT_I4, S_OK, 4},
      {i4(5), VT_BOOL, S_OK, VARIANT_TRUE},
  };
  for (const Case& c : cases) {
    VARIANT out;
    VariantInit(&out);
    EXPECT_EQ(VariantChangeType(&out, &c.in, 0, c.to), c.expected);
    if (c.expected == S_OK) {
      VARIANT wide;
      VariantInit(&wide);
      ASSERT_EQ(VariantChangeType(&wide, &out, 0, VT_I8), S_OK);
      EXPECT_EQ(wide.llVal, c.value);
    }
  }
  VARIANT text;
  VariantInit(&text);
  ASSERT_EQ(VariantChangeType(&text, &cases[2].in, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Narrow(text.bstrVal), "300");
  ASSERT_EQ(VariantChangeType(&text, &text, 0, VT_I4), S_OK);  // in place, frees the string
  EXPECT_EQ(text.lVal, 300);
  VARIANT copy;
  VariantInit(&copy);
  VARIANT source;
  VariantInit(&source);
  source.vt = VT_BSTR;
  source.bstrVal = SysAllocString(OLESTR("copied"));
  ASSERT_EQ(VariantCopy(&copy, &source), S_OK);
  EXPECT_NE(copy.bstrVal, source.bstrVal);
  EXPECT_EQ(Narrow(copy.bstrVal), "copied");
  VariantClear(&copy);
  VariantClear(&source);
}

}  // namespace
}  // namespace velmor::test
