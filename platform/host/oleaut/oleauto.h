// Host declarations of OLE Automation: BSTR, VARIANT, IDispatch, the type-library
// interfaces and records, and the library functions the server and the host use.
#pragma once

#include "platform/host/com/com.h"
#include "platform/host/windows_types.h"

// Declared with C linkage so every translation unit shares one definition; QueryInterface
// implementations compare the requested riid against these, as ErrorObject does for IErrorInfo and
// ICreateErrorInfo and TypeInfo does for ITypeInfo and ITypeInfo2.
EXTERN_C const IID IID_IDispatch;          // {00020400-0000-0000-C000-000000000046}
EXTERN_C const IID IID_ITypeInfo;          // {00020401-0000-0000-C000-000000000046}
EXTERN_C const IID IID_ITypeLib;           // {00020402-0000-0000-C000-000000000046}
EXTERN_C const IID IID_ITypeComp;          // {00020403-0000-0000-C000-000000000046}
EXTERN_C const IID IID_ITypeInfo2;         // {00020412-0000-0000-C000-000000000046}
EXTERN_C const IID IID_ITypeLib2;          // {00020411-0000-0000-C000-000000000046}
EXTERN_C const IID IID_IErrorInfo;         // {1CF2B120-547D-101B-8E65-08002B2BD119}
EXTERN_C const IID IID_ICreateErrorInfo;   // {22F03340-547D-101B-8E65-08002B2BD119}
EXTERN_C const IID IID_ISupportErrorInfo;  // {DF0B3D60-548F-101B-8E65-08002B2BD119}

// A BSTR points at the text itself, not the block start: the byte-length prefix sits in the four
// bytes before it, so SysStringLen and SysFreeString step back from the pointer, and only pointers
// from SysAllocString or SysAllocStringLen may be passed to them; a plain OLECHAR array would make
// them read and free memory before it.
typedef OLECHAR* BSTR;
typedef BSTR* LPBSTR;
typedef LONG DISPID;
typedef DISPID MEMBERID;
typedef DWORD HREFTYPE;
typedef unsigned short VARTYPE;
// True is -1 with every bit set, not 1, as VARIANT_TRUE shows; a value of 1 is nonzero yet differs
// from VARIANT_TRUE, so comparing against VARIANT_FALSE is the test that treats both as true.
typedef short VARIANT_BOOL;
typedef double DATE;
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

// Windows aligns 64-bit members at 8 bytes on 32-bit x86 too (the System V i386 ABI aligns
// them at 4), so the records that hold them say so, and a VARIANT inside another record
// sits where a Windows DLL expects it.
union alignas(8) CY {
  // Lo and Hi are two 32-bit views of the same eight bytes as int64, Hi signed and Lo unsigned, so
  // the sign lives only in the high half.
  struct {
    ULONG Lo;
    LONG Hi;
  };
  LONGLONG int64;
};

// Members pack with no gaps: 2 + 1 + 1 bytes, Hi32 at offset 4, Lo64 at offset 8, sixteen bytes in
// all; the alignas gives the whole record 8-byte alignment on 32-bit x86 too.
struct alignas(8) DECIMAL {
  USHORT wReserved;
  BYTE scale;
  BYTE sign;
  ULONG Hi32;
  ULONGLONG Lo64;
};

// Packed as Windows declares them: one line holds several members.
// clang-format off
enum VARENUM {
  // The low twelve bits (VT_TYPEMASK) name the base type; VT_VECTOR, VT_ARRAY and VT_BYREF are
  // flags ORed on top, e.g. VT_BYREF | VT_I4 is 0x4003, a pointer to a LONG read through plVal,
  // and masking with VT_TYPEMASK gives back 3.
  VT_EMPTY = 0, VT_NULL = 1, VT_I2 = 2, VT_I4 = 3, VT_R4 = 4, VT_R8 = 5, VT_CY = 6, VT_DATE = 7,
  VT_BSTR = 8, VT_DISPATCH = 9, VT_ERROR = 10, VT_BOOL = 11, VT_VARIANT = 12, VT_UNKNOWN = 13,
  VT_DECIMAL = 14, VT_I1 = 16, VT_UI1 = 17, VT_UI2 = 18, VT_UI4 = 19, VT_I8 = 20, VT_UI8 = 21,
  VT_INT = 22, VT_UINT = 23, VT_VOID = 24, VT_HRESULT = 25, VT_PTR = 26, VT_SAFEARRAY = 27,
  VT_CARRAY = 28, VT_USERDEFINED = 29, VT_LPSTR = 30, VT_LPWSTR = 31, VT_RECORD = 36,
  VT_INT_PTR = 37, VT_UINT_PTR = 38, VT_FILETIME = 64, VT_BLOB = 65, VT_STREAM = 66,
  VT_STORAGE = 67, VT_STREAMED_OBJECT = 68, VT_STORED_OBJECT = 69, VT_BLOB_OBJECT = 70,
  VT_CF = 71, VT_CLSID = 72, VT_VECTOR = 0x1000, VT_ARRAY = 0x2000, VT_BYREF = 0x4000,
  // VT_ILLEGALMASKED and VT_TYPEMASK share 0xfff; DescStorage::Fill in type_info.cpp masks vt with
  // VT_TYPEMASK before its switch, so a flag bit does not hide VT_PTR or VT_CARRAY.
  VT_RESERVED = 0x8000, VT_ILLEGAL = 0xffff, VT_ILLEGALMASKED = 0xfff, VT_TYPEMASK = 0xfff
};
// clang-format on

struct IDispatch;
// Forward declarations let VARIANT and the type-library records hold pointers before the full
// types; SAFEARRAY and IRecordInfo get no body in this header, so code including only it can pass
// their pointers but not look inside.
struct ITypeInfo;
struct ITypeLib;
struct ITypeComp;
struct SAFEARRAY;
struct IRecordInfo;

// An 8-byte header, vt and three reserved WORDs, puts the value union at offset 8; vt says which
// union member holds the value, e.g. VT_BSTR means bstrVal and VT_BYREF | VT_BSTR means pbstrVal,
// and reading any other member gives meaningless bits.
struct alignas(8) VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    CY cyVal;
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    BYTE* pbVal;
    SHORT* piVal;
    LONG* plVal;
    LONGLONG* pllVal;
    FLOAT* pfltVal;
    DOUBLE* pdblVal;
    VARIANT_BOOL* pboolVal;
    SCODE* pscode;
    CY* pcyVal;
    DATE* pdate;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    IDispatch** ppdispVal;
    SAFEARRAY** pparray;
    VARIANT* pvarVal;
    PVOID byref;
    CHAR cVal;
    USHORT uiVal;
    ULONG ulVal;
    ULONGLONG ullVal;
    INT intVal;
    UINT uintVal;
    DECIMAL* pdecVal;
    CHAR* pcVal;
    USHORT* puiVal;
    ULONG* pulVal;
    ULONGLONG* pullVal;
    INT* pintVal;
    UINT* puintVal;
    // VT_RECORD needs two pointers at once, so this is the widest member on a 64-bit build: 16
    // bytes, making VARIANT 24 bytes there, while on 32-bit x86 the union stays 8 bytes and
    // VARIANT 16.
    struct {
      PVOID pvRecord;
      IRecordInfo* pRecInfo;
    };
  };
};
typedef VARIANT VARIANTARG;
typedef VARIANT* LPVARIANT;
typedef VARIANT* LPVARIANTARG;

// These accessors name a union member and nothing more: they do not look at vt, so V_I4 on a
// VT_BSTR value reads pointer bits, and V_VT has to be checked first.
#define V_VT(v) ((v)->vt)
// Yields 0x4000, not 1, when the flag is set, so comparing it with true gives false; test it
// against zero.
#define V_ISBYREF(v) (V_VT(v) & VT_BYREF)
#define V_UI1(v) ((v)->bVal)
#define V_I2(v) ((v)->iVal)
#define V_I4(v) ((v)->lVal)
#define V_UI4(v) ((v)->ulVal)
#define V_INT(v) ((v)->intVal)
#define V_UINT(v) ((v)->uintVal)
#define V_BOOL(v) ((v)->boolVal)
#define V_BSTR(v) ((v)->bstrVal)
#define V_UNKNOWN(v) ((v)->punkVal)
#define V_DISPATCH(v) ((v)->pdispVal)
#define V_BYREF(v) ((v)->byref)
#define V_ERROR(v) ((v)->scode)

// rgvarg holds cArgs values, of which the cNamedArgs named ones have their DISPIDs in
// rgdispidNamedArgs, one per named value; a property put passes DISPID_PROPERTYPUT there for its
// new value.
struct DISPPARAMS {
  VARIANTARG* rgvarg;
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
};

// The three BSTRs carry source, description and help file, the same texts an error object holds;
// being BSTRs, each is freed with SysFreeString by whoever receives the record.
struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  PVOID pvReserved;
  HRESULT(STDMETHODCALLTYPE* pfnDeferredFillIn)(EXCEPINFO*);
  SCODE scode;
};
typedef EXCEPINFO* LPEXCEPINFO;

// Reserved negative member ids; DISPID_UNKNOWN, -1, doubles as MEMBERID_NIL, which
// GetDocumentation and GetDocumentation2 in type_info.cpp read as a question about the type itself
// rather than a member.
#define DISPID_UNKNOWN (-1)
#define DISPID_VALUE 0
#define DISPID_PROPERTYPUT (-3)
#define DISPID_NEWENUM (-4)
#define DISPID_EVALUATE (-5)
#define MEMBERID_NIL DISPID_UNKNOWN

// Bit flags a caller may combine in Invoke's flags; they equal INVOKE_FUNC through
// INVOKE_PROPERTYPUTREF, 1, 2, 4 and 8, so TypeInfo::GetFuncIndexOfMemId can test a function's
// invokeKind against a kind with a bitwise and.
#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8

// clang-format off
enum TYPEKIND {
  // TKIND_MAX follows the last real kind; TypeInfo::ResolveUserType reports it when a chain of
  // aliases ends on a type that is not user-defined.
  TKIND_ENUM = 0, TKIND_RECORD, TKIND_MODULE, TKIND_INTERFACE, TKIND_DISPATCH, TKIND_COCLASS,
  TKIND_ALIAS, TKIND_UNION, TKIND_MAX
};
enum SYSKIND { SYS_WIN16 = 0, SYS_WIN32, SYS_MAC, SYS_WIN64 };
enum CALLCONV {
  // CC_MSCPASCAL and CC_PASCAL share the value 2, so a switch on CALLCONV can list only one of
  // them.
  CC_FASTCALL = 0, CC_CDECL = 1, CC_MSCPASCAL = 2, CC_PASCAL = 2, CC_MACPASCAL = 3,
  CC_STDCALL = 4, CC_FPFASTCALL = 5, CC_SYSCALL = 6, CC_MPWCDECL = 7, CC_MPWPASCAL = 8, CC_MAX = 9
};
// TypeInfo::GetFuncDesc reports FUNC_DISPATCH for every function of a dispatch type or shown in
// dispatch form, whatever kind the library stored.
enum FUNCKIND { FUNC_VIRTUAL = 0, FUNC_PUREVIRTUAL, FUNC_NONVIRTUAL, FUNC_STATIC, FUNC_DISPATCH };
enum INVOKEKIND {
  INVOKE_FUNC = 1, INVOKE_PROPERTYGET = 2, INVOKE_PROPERTYPUT = 4, INVOKE_PROPERTYPUTREF = 8
};
// VAR_CONST selects lpvarValue in VARDESC's union and every other kind oInst, which is how
// TypeInfo::GetVarDesc fills them.
enum VARKIND { VAR_PERINSTANCE = 0, VAR_STATIC, VAR_CONST, VAR_DISPATCH };
// Returned only by ITypeComp::Bind; TypeInfo::GetTypeComp answers E_NOTIMPL, so no TypeInfo
// produces these.
enum DESCKIND {
  DESCKIND_NONE = 0, DESCKIND_FUNCDESC, DESCKIND_VARDESC, DESCKIND_TYPECOMP,
  DESCKIND_IMPLICITAPPOBJ, DESCKIND_MAX
};

// TYPEFLAG_FDUAL on a TKIND_DISPATCH entry is what makes TypeInfo offer a second, interface view
// of the same entry, reached through GetRefTypeOfImplType with index -1.
enum TYPEFLAGS {
  TYPEFLAG_FAPPOBJECT = 0x1, TYPEFLAG_FCANCREATE = 0x2, TYPEFLAG_FLICENSED = 0x4,
  TYPEFLAG_FPREDECLID = 0x8, TYPEFLAG_FHIDDEN = 0x10, TYPEFLAG_FCONTROL = 0x20,
  TYPEFLAG_FDUAL = 0x40, TYPEFLAG_FNONEXTENSIBLE = 0x80, TYPEFLAG_FOLEAUTOMATION = 0x100,
  TYPEFLAG_FRESTRICTED = 0x200, TYPEFLAG_FAGGREGATABLE = 0x400, TYPEFLAG_FREPLACEABLE = 0x800,
  TYPEFLAG_FDISPATCHABLE = 0x1000, TYPEFLAG_FREVERSEBIND = 0x2000, TYPEFLAG_FPROXY = 0x4000
};
enum FUNCFLAGS {
  FUNCFLAG_FRESTRICTED = 0x1, FUNCFLAG_FSOURCE = 0x2, FUNCFLAG_FBINDABLE = 0x4,
  FUNCFLAG_FREQUESTEDIT = 0x8, FUNCFLAG_FDISPLAYBIND = 0x10, FUNCFLAG_FDEFAULTBIND = 0x20,
  FUNCFLAG_FHIDDEN = 0x40, FUNCFLAG_FUSESGETLASTERROR = 0x80, FUNCFLAG_FDEFAULTCOLLELEM = 0x100,
  FUNCFLAG_FUIDEFAULT = 0x200, FUNCFLAG_FNONBROWSABLE = 0x400, FUNCFLAG_FREPLACEABLE = 0x800,
  FUNCFLAG_FIMMEDIATEBIND = 0x1000
};
enum VARFLAGS {
  VARFLAG_FREADONLY = 0x1, VARFLAG_FSOURCE = 0x2, VARFLAG_FBINDABLE = 0x4, VARFLAG_FREQUESTEDIT = 0x8,
  VARFLAG_FDISPLAYBIND = 0x10, VARFLAG_FDEFAULTBIND = 0x20, VARFLAG_FHIDDEN = 0x40,
  VARFLAG_FRESTRICTED = 0x80, VARFLAG_FDEFAULTCOLLELEM = 0x100, VARFLAG_FUIDEFAULT = 0x200,
  VARFLAG_FNONBROWSABLE = 0x400, VARFLAG_FREPLACEABLE = 0x800, VARFLAG_FIMMEDIATEBIND = 0x1000
};
enum LIBFLAGS {
  LIBFLAG_FRESTRICTED = 0x1, LIBFLAG_FCONTROL = 0x2, LIBFLAG_FHIDDEN = 0x4,
  LIBFLAG_FHASDISKIMAGE = 0x8
};
// clang-format on
#define IMPLTYPEFLAG_FDEFAULT 0x1
#define IMPLTYPEFLAG_FSOURCE 0x2
#define IMPLTYPEFLAG_FRESTRICTED 0x4
#define IMPLTYPEFLAG_FDEFAULTVTABLE 0x8

// PARAMFLAG_FRETVAL on a final VT_PTR parameter lets the dispatch form of an HRESULT function show
// the pointee as its result; PARAMFLAG_FHASDEFAULT goes with a PARAMDESCEX holding the default
// value.
#define PARAMFLAG_NONE 0x00
#define PARAMFLAG_FIN 0x01
#define PARAMFLAG_FOUT 0x02
#define PARAMFLAG_FLCID 0x04
#define PARAMFLAG_FRETVAL 0x08
#define PARAMFLAG_FOPT 0x10
#define PARAMFLAG_FHASDEFAULT 0x20
#define PARAMFLAG_FHASCUSTDATA 0x40

struct ARRAYDESC;
// vt decides which union member is meant: lptdesc for VT_PTR and VT_SAFEARRAY, lpadesc for
// VT_CARRAY, hreftype for VT_USERDEFINED; other types leave it unused, and DescStorage::Fill sets
// it null for them.
struct TYPEDESC {
  union {
    TYPEDESC* lptdesc;
    ARRAYDESC* lpadesc;
    HREFTYPE hreftype;
  };
  VARTYPE vt;
};
struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};
// rgbounds is declared with one element but holds cDims of them, so the record is allocated with
// cDims - 1 extra SAFEARRAYBOUNDs after it, e.g. three dimensions add two 8-byte bounds;
// sizeof(ARRAYDESC) alone fits only one.
struct ARRAYDESC {
  TYPEDESC tdescElem;
  USHORT cDims;
  SAFEARRAYBOUND rgbounds[1];
};
// cBytes holds the record's own size; varDefaultValue owns its value, so whoever built the record
// clears it, as DescStorage's destructor does.
struct PARAMDESCEX {
  ULONG cBytes;
  VARIANTARG varDefaultValue;
};
typedef PARAMDESCEX* LPPARAMDESCEX;
struct PARAMDESC {
  LPPARAMDESCEX pparamdescex;
  USHORT wParamFlags;
};
struct IDLDESC {
  ULONG_PTR dwReserved;
  USHORT wIDLFlags;
};
// The union holds idldesc for a return type or variable and paramdesc for a parameter;
// DescStorage::FillElem zeroes the whole record and then writes only paramdesc, and only when
// given a parameter.
struct ELEMDESC {
  TYPEDESC tdesc;
  union {
    IDLDESC idldesc;
    PARAMDESC paramdesc;
  };
};
typedef ELEMDESC* LPELEMDESC;

// A caller gets this from GetTypeAttr inside a larger block and gives it back through
// ReleaseTypeAttr on the same ITypeInfo, never freeing it any other way.
struct TYPEATTR {
  GUID guid;
  LCID lcid;
  DWORD dwReserved;
  MEMBERID memidConstructor;
  MEMBERID memidDestructor;
  LPOLESTR lpstrSchema;
  ULONG cbSizeInstance;
  TYPEKIND typekind;
  WORD cFuncs;
  WORD cVars;
  WORD cImplTypes;
  WORD cbSizeVft;
  WORD cbAlignment;
  WORD wTypeFlags;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  TYPEDESC tdescAlias;
  IDLDESC idldescType;
};
typedef TYPEATTR* LPTYPEATTR;

// cParams counts the lprgelemdescParam entries and oVft is the function's byte offset in the
// table; in the dispatch form of a dual interface cParams can be one less than the stored
// parameters, the retval one being shown as the result.
struct FUNCDESC {
  MEMBERID memid;
  SCODE* lprgscode;
  ELEMDESC* lprgelemdescParam;
  FUNCKIND funckind;
  INVOKEKIND invkind;
  CALLCONV callconv;
  SHORT cParams;
  SHORT cParamsOpt;
  SHORT oVft;
  SHORT cScodes;
  ELEMDESC elemdescFunc;
  WORD wFuncFlags;
};
typedef FUNCDESC* LPFUNCDESC;

// Handed out and released like FUNCDESC; lpvarValue points into the same block, so it is gone
// after ReleaseVarDesc.
struct VARDESC {
  MEMBERID memid;
  LPOLESTR lpstrSchema;
  union {
    ULONG oInst;
    VARIANT* lpvarValue;
  };
  ELEMDESC elemdescVar;
  WORD wVarFlags;
  VARKIND varkind;
};
typedef VARDESC* LPVARDESC;

struct TLIBATTR {
  GUID guid;
  LCID lcid;
  SYSKIND syskind;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  WORD wLibFlags;
};
typedef TLIBATTR* LPTLIBATTR;

struct CUSTDATAITEM {
  GUID guid;
  VARIANTARG varValue;
};
struct CUSTDATA {
  DWORD cCustData;
  CUSTDATAITEM* prgCustData;
};

// With IUnknown's three methods this gives seven slots, the count behind kDispatchVtableSize in
// type_info.cpp.
struct IDispatch : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID locale, ITypeInfo** typeInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID locale,
                                                  DISPID* ids) = 0;
  virtual HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID riid, LCID locale, WORD flags, DISPPARAMS* params,
                                           VARIANT* result, EXCEPINFO* exception, UINT* argumentError) = 0;
};
typedef IDispatch* LPDISPATCH;

struct ITypeComp : IUnknown {
  // Binding by name is not used by the system; the slots exist for the vtable's shape.
  virtual HRESULT STDMETHODCALLTYPE Bind(LPOLESTR name, ULONG hash, WORD flags, ITypeInfo** typeInfo,
                                         DESCKIND* kind, void* bindPtr) = 0;
  virtual HRESULT STDMETHODCALLTYPE BindType(LPOLESTR name, ULONG hash, ITypeInfo** typeInfo,
                                             ITypeComp** typeComp) = 0;
};

// The method order is the binary table callers index into; adding, removing or reordering a method
// here shifts every later slot and breaks callers built against the Windows layout.
struct ITypeInfo : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** attr) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** typeComp) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT index, FUNCDESC** desc) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetVarDesc(UINT index, VARDESC** desc) = 0;
  // Fills names[0] with the member's name and the following entries with its parameters' names, up
  // to maxNames, and sets *count to how many were filled.
  virtual HRESULT STDMETHODCALLTYPE GetNames(MEMBERID member, BSTR* names, UINT maxNames, UINT* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT index, HREFTYPE* refType) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT index, INT* flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) = 0;
  virtual HRESULT STDMETHODCALLTYPE Invoke(PVOID instance, MEMBERID member, WORD flags, DISPPARAMS* params,
                                           VARIANT* result, EXCEPINFO* exception, UINT* argumentError) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID member, BSTR* name, BSTR* docString,
                                                     DWORD* helpContext, BSTR* helpFile) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDllEntry(MEMBERID member, INVOKEKIND kind, BSTR* dllName, BSTR* name,
                                                WORD* ordinal) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRefTypeInfo(HREFTYPE refType, ITypeInfo** typeInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddressOfMember(MEMBERID member, INVOKEKIND kind, PVOID* address) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, PVOID* object) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMops(MEMBERID member, BSTR* mops) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetContainingTypeLib(ITypeLib** library, UINT* index) = 0;
  // Each description from GetTypeAttr, GetFuncDesc or GetVarDesc goes back through the matching
  // call here on the same ITypeInfo, since the pointer starts a larger block.
  virtual void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* attr) = 0;
  virtual void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC* desc) = 0;
  virtual void STDMETHODCALLTYPE ReleaseVarDesc(VARDESC* desc) = 0;
};
typedef ITypeInfo* LPTYPEINFO;

// Its methods follow ITypeInfo's in the table, so an ITypeInfo2 pointer also works wherever an
// ITypeInfo is expected.
struct ITypeInfo2 : ITypeInfo {
  virtual HRESULT STDMETHODCALLTYPE GetTypeKind(TYPEKIND* kind) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeFlags(ULONG* flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFuncIndexOfMemId(MEMBERID member, INVOKEKIND kind, UINT* index) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetVarIndexOfMemId(MEMBERID member, UINT* index) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCustData(REFGUID guid, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFuncCustData(UINT index, REFGUID guid, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetParamCustData(UINT funcIndex, UINT paramIndex, REFGUID guid,
                                                     VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetVarCustData(UINT index, REFGUID guid, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetImplTypeCustData(UINT index, REFGUID guid, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDocumentation2(MEMBERID member, LCID locale, BSTR* helpString,
                                                      DWORD* helpStringContext, BSTR* helpStringDll) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAllCustData(CUSTDATA* data) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAllFuncCustData(UINT index, CUSTDATA* data) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAllParamCustData(UINT funcIndex, UINT paramIndex, CUSTDATA* data) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAllVarCustData(UINT index, CUSTDATA* data) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAllImplTypeCustData(UINT index, CUSTDATA* data) = 0;
};

struct ITypeLib : IUnknown {
  // Returns the count directly, not an HRESULT, unlike the other methods.
  virtual UINT STDMETHODCALLTYPE GetTypeInfoCount() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, ITypeInfo** typeInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoType(UINT index, TYPEKIND* kind) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** typeInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** attr) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** typeComp) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* name, BSTR* docString, DWORD* helpContext,
                                                     BSTR* helpFile) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsName(LPOLESTR name, ULONG hash, BOOL* found) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindName(LPOLESTR name, ULONG hash, ITypeInfo** typeInfos, MEMBERID* members,
                                             USHORT* found) = 0;
  virtual void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* attr) = 0;
};
typedef ITypeLib* LPTYPELIB;

struct ITypeLib2 : ITypeLib {
  virtual HRESULT STDMETHODCALLTYPE GetCustData(REFGUID guid, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetLibStatistics(ULONG* uniqueNames, ULONG* uniqueNameChars) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDocumentation2(INT index, LCID locale, BSTR* helpString,
                                                      DWORD* helpStringContext, BSTR* helpStringDll) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAllCustData(CUSTDATA* data) = 0;
};

// Rich error information: what an object sets on its thread when a method fails, and a
// caller takes after asking the object (ISupportErrorInfo) whether it speaks for that
// interface.
struct IErrorInfo : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetGUID(GUID* guid) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSource(BSTR* source) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDescription(BSTR* description) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* helpFile) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* helpContext) = 0;
};

struct ICreateErrorInfo : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetGUID(REFGUID guid) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR source) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR description) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR helpFile) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD helpContext) = 0;
};

struct ISupportErrorInfo : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) = 0;
};

// The new object starts with one reference, owned through *errorInfo; on E_OUTOFMEMORY *errorInfo
// is null.
EXTERN_C HRESULT WINAPI CreateErrorInfo(ICreateErrorInfo** errorInfo);
// The calling thread's error object: Set replaces it (null clears it); Get hands it over
// and clears it, S_FALSE when there is none.
EXTERN_C HRESULT WINAPI SetErrorInfo(ULONG reserved, IErrorInfo* errorInfo);
// The reference the thread held passes to the caller, who releases it; a second call right after
// returns S_FALSE.
EXTERN_C HRESULT WINAPI GetErrorInfo(ULONG reserved, IErrorInfo** errorInfo);

// Strings: length-prefixed, zero-terminated UTF-16; freeing null is allowed.
EXTERN_C BSTR WINAPI SysAllocString(const OLECHAR* text);
// Copies length characters, or zero-fills when text is null; zeros inside the text are kept, since
// the length comes from the prefix and not a scan, and a length over 0x7FFFFFF0 bytes' worth
// returns null.
EXTERN_C BSTR WINAPI SysAllocStringLen(const OLECHAR* text, UINT length);
EXTERN_C void WINAPI SysFreeString(BSTR text);
// The prefix's byte count divided by sizeof(OLECHAR); a null string gives 0.
EXTERN_C UINT WINAPI SysStringLen(BSTR text);
EXTERN_C UINT WINAPI SysStringByteLen(BSTR text);

EXTERN_C void WINAPI VariantInit(VARIANTARG* value);
EXTERN_C HRESULT WINAPI VariantClear(VARIANTARG* value);
// Gives back what GetAllCustData and its kin filled in: each value cleared, the array freed.
EXTERN_C void WINAPI ClearCustData(CUSTDATA* data);
EXTERN_C HRESULT WINAPI VariantCopy(VARIANTARG* target, const VARIANTARG* source);
EXTERN_C HRESULT WINAPI VariantChangeType(VARIANTARG* target, const VARIANTARG* source, USHORT flags,
                                          VARTYPE type);
// Ignores locale and flags. Decimal text rounds half to even: "2.5" gives 2, "3.5" gives 4, "-0.4"
// gives 0, and "-0.6" rounds to 1 with a minus sign, which is DISP_E_OVERFLOW; "&H" and "&O" text
// must fit in 32 bits.
EXTERN_C HRESULT WINAPI VarUI4FromStr(LPCOLESTR text, LCID locale, ULONG flags, ULONG* result);

// Type libraries.
EXTERN_C HRESULT WINAPI LoadTypeLib(LPCOLESTR file, ITypeLib** library);
EXTERN_C HRESULT WINAPI LoadRegTypeLib(REFGUID libraryId, WORD major, WORD minor, LCID locale, ITypeLib** library);
EXTERN_C HRESULT WINAPI QueryPathOfRegTypeLib(REFGUID libraryId, USHORT major, USHORT minor, LCID locale,
                                              BSTR* path);
EXTERN_C HRESULT WINAPI RegisterTypeLib(ITypeLib* library, LPCOLESTR fullPath, LPCOLESTR helpDir);
EXTERN_C HRESULT WINAPI UnRegisterTypeLib(REFGUID libraryId, WORD major, WORD minor, LCID locale, SYSKIND kind);
