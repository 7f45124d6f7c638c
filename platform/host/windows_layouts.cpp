// The records that the platform shares with a Windows DLL, checked against the sizes and
// offsets Windows gives them on 32-bit x86 and on x64. Each host build runs the real DLL of
// its bitness, which was compiled against Windows' own declarations, so a record that
// differs here by one field would be read wrongly at that field without any other sign.
#include <cstddef>

#include "platform/platform.h"

#if defined(__i386__)
static_assert(sizeof(GUID) == 16);
static_assert(sizeof(CRITICAL_SECTION) == 24);
static_assert(offsetof(CRITICAL_SECTION, SpinCount) == 20);
static_assert(sizeof(VARIANT) == 16 && alignof(VARIANT) == 8);
static_assert(offsetof(VARIANT, lVal) == 8);
static_assert(sizeof(CY) == 8 && sizeof(DECIMAL) == 16);
static_assert(sizeof(DISPPARAMS) == 16);
static_assert(sizeof(EXCEPINFO) == 32);
static_assert(offsetof(EXCEPINFO, pfnDeferredFillIn) == 24 && offsetof(EXCEPINFO, scode) == 28);
static_assert(sizeof(TYPEDESC) == 8 && sizeof(IDLDESC) == 8 && sizeof(PARAMDESC) == 8);
static_assert(sizeof(ELEMDESC) == 16);
static_assert(sizeof(PARAMDESCEX) == 24 && offsetof(PARAMDESCEX, varDefaultValue) == 8);
static_assert(sizeof(TYPEATTR) == 76);
static_assert(offsetof(TYPEATTR, typekind) == 40 && offsetof(TYPEATTR, cFuncs) == 44);
static_assert(offsetof(TYPEATTR, tdescAlias) == 60);
static_assert(sizeof(FUNCDESC) == 52);
static_assert(offsetof(FUNCDESC, callconv) == 20 && offsetof(FUNCDESC, oVft) == 28);
static_assert(offsetof(FUNCDESC, elemdescFunc) == 32 && offsetof(FUNCDESC, wFuncFlags) == 48);
static_assert(sizeof(VARDESC) == 36);
static_assert(sizeof(TLIBATTR) == 32);
static_assert(sizeof(CUSTDATAITEM) == 32 && sizeof(CUSTDATA) == 8);
#elif defined(__x86_64__)
// LLP64: LONG and ULONG stay 32 bits, pointers and ULONG_PTR take 64.
static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4 && sizeof(ULONG_PTR) == 8);
static_assert(sizeof(GUID) == 16);
static_assert(sizeof(CRITICAL_SECTION) == 40);
static_assert(offsetof(CRITICAL_SECTION, OwningThread) == 16 && offsetof(CRITICAL_SECTION, SpinCount) == 32);
static_assert(sizeof(VARIANT) == 24 && alignof(VARIANT) == 8);
static_assert(offsetof(VARIANT, lVal) == 8 && offsetof(VARIANT, pRecInfo) == 16);
static_assert(sizeof(CY) == 8 && sizeof(DECIMAL) == 16);
static_assert(sizeof(DISPPARAMS) == 24 && offsetof(DISPPARAMS, cArgs) == 16);
static_assert(sizeof(EXCEPINFO) == 64);
static_assert(offsetof(EXCEPINFO, bstrSource) == 8 && offsetof(EXCEPINFO, dwHelpContext) == 32);
static_assert(offsetof(EXCEPINFO, pfnDeferredFillIn) == 48 && offsetof(EXCEPINFO, scode) == 56);
static_assert(sizeof(TYPEDESC) == 16 && sizeof(IDLDESC) == 16 && sizeof(PARAMDESC) == 16);
static_assert(sizeof(ELEMDESC) == 32);
static_assert(sizeof(PARAMDESCEX) == 32 && offsetof(PARAMDESCEX, varDefaultValue) == 8);
static_assert(sizeof(TYPEATTR) == 96);
static_assert(offsetof(TYPEATTR, lpstrSchema) == 32 && offsetof(TYPEATTR, cbSizeInstance) == 40);
static_assert(offsetof(TYPEATTR, typekind) == 44 && offsetof(TYPEATTR, cFuncs) == 48);
static_assert(offsetof(TYPEATTR, tdescAlias) == 64 && offsetof(TYPEATTR, idldescType) == 80);
static_assert(sizeof(FUNCDESC) == 88);
static_assert(offsetof(FUNCDESC, lprgscode) == 8 && offsetof(FUNCDESC, funckind) == 24);
static_assert(offsetof(FUNCDESC, callconv) == 32 && offsetof(FUNCDESC, oVft) == 40);
static_assert(offsetof(FUNCDESC, elemdescFunc) == 48 && offsetof(FUNCDESC, wFuncFlags) == 80);
static_assert(sizeof(VARDESC) == 64 && offsetof(VARDESC, elemdescVar) == 24 && offsetof(VARDESC, varkind) == 60);
static_assert(sizeof(TLIBATTR) == 32);
static_assert(sizeof(CUSTDATAITEM) == 40 && sizeof(CUSTDATA) == 16);
#endif
