// The records that the platform shares with a Windows DLL, checked against the sizes and
// offsets Windows gives them on 32-bit x86. A 32-bit host build runs the real DLL, which was
// compiled against Windows' own declarations, so a record that differs here by one field
// would be read wrongly at that field without any other sign.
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
#endif
