// Name mapping and late-bound calls through a type description: ITypeInfo::GetIDsOfNames
// and ITypeInfo::Invoke. Invoke turns the DISPPARAMS of a dispatch call into the argument
// list of the described method and calls it in the object's virtual table through libffi.
#include <ffi.h>

#include <vector>

#include "platform/host/oleaut/type_lib.h"

namespace velmor::host::oleaut {

HRESULT TypeInfo::GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) {
  if (!names || !ids) return E_INVALIDARG;
  // A null name is refused before any id is written.
  for (UINT i = 0; i < count; ++i)
    if (!names[i]) return E_POINTER;
  if (count == 0) return S_OK;
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  // The first name is a member; the others are parameters of that member.
  const auto& funcs = Funcs();
  for (const MemberFunc& member : funcs) {
    const FuncInfo& f = *member.info;
    if (!NamesEqualIgnoringCase(names[0], f.name)) continue;
    ids[0] = f.memberId;
    size_t shown = f.params.size();
    if (member.dispatchForm && f.returnType.vt == VT_HRESULT && !f.params.empty() &&
        (f.params.back().flags & PARAMFLAG_FRETVAL))
      --shown;
    HRESULT hr = S_OK;
    for (UINT i = 1; i < count; ++i) {
      size_t p = 0;
      while (p < shown && !(f.params[p].hasName && NamesEqualIgnoringCase(names[i], f.params[p].name))) ++p;
      if (p < shown)
        ids[i] = MEMBERID(p);
      else
        hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
  }
  if (!interfaceView_) {
    for (const VarInfo& v : Entry().vars) {
      if (!NamesEqualIgnoringCase(names[0], v.name)) continue;
      ids[0] = v.memberId;
      return count > 1 ? DISP_E_UNKNOWNNAME : S_OK;
    }
  }
  return DISP_E_UNKNOWNNAME;
}

namespace {

// VARIANT passed by value: 24 bytes on x86-64, 16 on 32-bit x86, in memory as the C++
// compiler passes it.
ffi_type* VariantFfiType() {
  static_assert(sizeof(VARIANT) == 24 || sizeof(VARIANT) == 16, "VARIANT layout");
  static ffi_type* elements[] = {&ffi_type_uint64, &ffi_type_uint64,
                                 sizeof(VARIANT) == 24 ? &ffi_type_uint64 : nullptr, nullptr};
  static ffi_type type = {0, 0, FFI_TYPE_STRUCT, elements};
  return &type;
}

// The machine calling convention of a method described with `callConv`. COM methods are
// stdcall; on 32-bit x86 that is a convention of its own (the callee pops its arguments),
// while x86-64 has only one.
ffi_abi AbiOf(CALLCONV callConv) {
#if defined(__i386__)
  if (callConv == CC_STDCALL) return FFI_STDCALL;
#endif
  return FFI_DEFAULT_ABI;
}

// The machine type of a value of automation type `vt` (after aliases and enums).
ffi_type* FfiTypeOf(VARTYPE vt) {
  switch (vt) {
    case VT_I1: return &ffi_type_sint8;
    case VT_UI1: return &ffi_type_uint8;
    case VT_I2: case VT_BOOL: return &ffi_type_sint16;
    case VT_UI2: return &ffi_type_uint16;
    case VT_I4: case VT_INT: case VT_ERROR: case VT_HRESULT: return &ffi_type_sint32;
    case VT_UI4: case VT_UINT: return &ffi_type_uint32;
    case VT_I8: case VT_CY: return &ffi_type_sint64;
    case VT_UI8: return &ffi_type_uint64;
    case VT_R4: return &ffi_type_float;
    case VT_R8: case VT_DATE: return &ffi_type_double;
    case VT_VOID: return &ffi_type_void;
    case VT_VARIANT: return VariantFfiType();
    case VT_BSTR: case VT_UNKNOWN: case VT_DISPATCH: case VT_PTR: case VT_SAFEARRAY: case VT_LPSTR:
    case VT_LPWSTR: case VT_INT_PTR: case VT_UINT_PTR: case VT_CARRAY:
      return &ffi_type_pointer;
    default: return nullptr;
  }
}

}  // namespace

// One Invoke in progress: the arguments converted for the call, and what must be given back.
struct InvokeCall {
  TypeInfo& view;
  const FuncInfo& func;
  DISPPARAMS& params;
  UINT* argumentError;

  struct Slot {
    VARIANT temp;         // converted value, owned (cleared after the call)
    void* pointer = nullptr;  // for pointer parameters: the pointer passed
    ffi_type* type = nullptr;
    void* value = nullptr;    // what ffi reads
    bool isRetval = false;
    VARTYPE retvalType = VT_EMPTY;
  };
  std::vector<Slot> slots;
  std::vector<IUnknown*> queried;  // interface pointers asked for the parameter's interface

  ~InvokeCall() {
    for (Slot& s : slots) VariantClear(&s.temp);
    for (IUnknown* unknown : queried) unknown->Release();
  }

  // A type with USERDEFINED resolved: aliases followed, enums as 32-bit integers, interfaces
  // and coclasses as their kind.
  HRESULT Resolve(const TypeDescNode& type, TypeDescNode& resolved, TYPEKIND& kind, GUID& guid) {
    kind = TKIND_MAX;
    if (type.vt != VT_USERDEFINED) {
      resolved = type;
      return S_OK;
    }
    TypeInfo* declaring = &view;
    HRESULT hr = declaring->ResolveUserType(type, resolved, kind, guid);
    if (FAILED(hr)) return DISP_E_BADVARTYPE;
    if (kind == TKIND_ENUM) resolved.vt = VT_I4, kind = TKIND_MAX;
    return S_OK;
  }

  HRESULT Mismatch(UINT argIndex, HRESULT hr) {
    if (argumentError) *argumentError = argIndex;
    return hr == DISP_E_OVERFLOW ? hr : DISP_E_TYPEMISMATCH;
  }

  HRESULT Prepare(Slot& slot, const ParamInfo& param, VARIANT* arg, UINT argIndex);
  HRESULT PrepareMissing(Slot& slot, const ParamInfo& param);
};

HRESULT InvokeCall::Prepare(Slot& slot, const ParamInfo& param, VARIANT* arg, UINT argIndex) {
  TypeDescNode type;
  TYPEKIND kind;
  GUID guid{};
  HRESULT hr = Resolve(param.type, type, kind, guid);
  if (FAILED(hr)) return hr;
  VariantInit(&slot.temp);

  if (type.vt == VT_PTR && type.inner) {
    slot.type = &ffi_type_pointer;
    slot.value = &slot.pointer;
    TypeDescNode target;
    TYPEKIND targetKind;
    GUID targetGuid{};
    hr = Resolve(*type.inner, target, targetKind, targetGuid);
    if (FAILED(hr)) return hr;
    if (targetKind == TKIND_INTERFACE || targetKind == TKIND_DISPATCH || targetKind == TKIND_COCLASS) {
      // An interface pointer: the caller's object, asked for the parameter's interface.
      VARIANT value = *arg;
      if (arg->vt == (VT_BYREF | VT_UNKNOWN) || arg->vt == (VT_BYREF | VT_DISPATCH)) {
        value.vt = arg->vt & ~VT_BYREF;
        value.punkVal = *arg->ppunkVal;
      }
      if (value.vt != VT_UNKNOWN && value.vt != VT_DISPATCH) return Mismatch(argIndex, DISP_E_TYPEMISMATCH);
      if (!value.punkVal) return S_OK;
      void* object = nullptr;
      const IID& wanted = targetKind == TKIND_COCLASS ? IID_IUnknown : targetGuid;
      if (FAILED(value.punkVal->QueryInterface(wanted, &object))) return Mismatch(argIndex, DISP_E_TYPEMISMATCH);
      queried.push_back(static_cast<IUnknown*>(object));
      slot.pointer = object;
      return S_OK;
    }
    if (target.vt == VT_VARIANT) {
      slot.pointer = arg->vt == (VT_BYREF | VT_VARIANT) ? arg->pvarVal : arg;
      return S_OK;
    }
    VARTYPE wanted = target.vt;
    if (target.vt == VT_PTR && target.inner) {
      // A pointer to an interface pointer: an object coming back by reference.
      TypeDescNode object;
      TYPEKIND objectKind;
      GUID objectGuid{};
      if (SUCCEEDED(Resolve(*target.inner, object, objectKind, objectGuid)) &&
          (objectKind == TKIND_INTERFACE || objectKind == TKIND_COCLASS))
        wanted = VT_UNKNOWN;
      else if (objectKind == TKIND_DISPATCH)
        wanted = VT_DISPATCH;
    }
    if (arg->vt == (VT_BYREF | wanted) ||
        (wanted == VT_UNKNOWN && arg->vt == (VT_BYREF | VT_DISPATCH))) {
      slot.pointer = arg->byref;
      return S_OK;
    }
    if ((arg->vt & VT_BYREF) || (param.flags & PARAMFLAG_FOUT)) return Mismatch(argIndex, DISP_E_TYPEMISMATCH);
    // An [in] pointer given a plain value: pass the address of a converted copy.
    hr = VariantChangeType(&slot.temp, arg, 0, wanted);
    if (FAILED(hr)) return Mismatch(argIndex, hr);
    slot.pointer = &slot.temp.llVal;
    return S_OK;
  }

  if (kind == TKIND_INTERFACE || kind == TKIND_DISPATCH || kind == TKIND_RECORD || kind == TKIND_UNION ||
      kind == TKIND_COCLASS)
    return DISP_E_BADVARTYPE;  // aggregates by value are not passed through automation

  if (type.vt == VT_VARIANT) {
    slot.type = VariantFfiType();
    slot.value = arg->vt == (VT_BYREF | VT_VARIANT) ? arg->pvarVal : arg;
    return S_OK;
  }
  slot.type = FfiTypeOf(type.vt);
  if (!slot.type || slot.type == &ffi_type_void || type.vt == VT_PTR) return DISP_E_BADVARTYPE;
  hr = VariantChangeType(&slot.temp, arg, 0, type.vt);
  if (FAILED(hr)) return Mismatch(argIndex, hr);
  slot.value = &slot.temp.llVal;
  return S_OK;
}

HRESULT InvokeCall::PrepareMissing(Slot& slot, const ParamInfo& param) {
  VariantInit(&slot.temp);
  TypeDescNode type;
  TYPEKIND kind;
  GUID guid{};
  HRESULT hr = Resolve(param.type, type, kind, guid);
  if (FAILED(hr)) return hr;
  if (param.hasDefault) {
    VARIANT stored;
    StoredToVariant(param.defaultValue, stored);
    VARIANT source = stored;
    hr = Prepare(slot, param, &source, 0);
    VariantClear(&stored);
    return FAILED(hr) ? DISP_E_BADPARAMCOUNT : hr;
  }
  if ((param.flags & PARAMFLAG_FOPT) && type.vt == VT_VARIANT) {
    // An omitted optional VARIANT arrives as the "parameter not found" error value.
    slot.temp.vt = VT_ERROR;
    slot.temp.scode = DISP_E_PARAMNOTFOUND;
    slot.type = VariantFfiType();
    slot.value = &slot.temp;
    return S_OK;
  }
  return DISP_E_BADPARAMCOUNT;
}

HRESULT TypeInfo::Invoke(PVOID instance, MEMBERID member, WORD flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* exception, UINT* argumentError) {
  if (!instance) return E_INVALIDARG;
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  if (!params) params = &none;
  if (params->cNamedArgs > params->cArgs || (params->cArgs && !params->rgvarg) ||
      (params->cNamedArgs && !params->rgdispidNamedArgs))
    return E_INVALIDARG;

  if (Kind() == TKIND_DISPATCH && !IsDualDispatchView()) {
    // A pure dispatch interface has no table of its own: the object's IDispatch answers.
    return static_cast<IDispatch*>(instance)->Invoke(member, IID_NULL, 0, flags, params, result, exception,
                                                     argumentError);
  }

  const MemberFunc* found = nullptr;
  for (const MemberFunc& f : Funcs())
    if (f.info->memberId == member && (f.info->invokeKind & flags)) {
      found = &f;
      break;
    }
  if (!found) return DISP_E_MEMBERNOTFOUND;
  const FuncInfo& func = *found->info;
  InvokeCall call{*found->declaringView, func, *params, argumentError, {}, {}};

  // Formal parameters that take arguments: all but a trailing retval.
  size_t formalCount = func.params.size();
  bool hasRetval = formalCount > 0 && (func.params.back().flags & PARAMFLAG_FRETVAL);
  if (hasRetval) --formalCount;
  UINT named = params->cNamedArgs;
  UINT positional = params->cArgs - named;
  if (positional > formalCount) return DISP_E_BADPARAMCOUNT;

  // Which rgvarg entry feeds each formal: positional ones in reverse order, named ones by
  // their parameter id (DISPID_PROPERTYPUT names the value of a property put).
  std::vector<long> source(formalCount, -1);
  for (UINT j = 0; j < positional; ++j) source[j] = long(params->cArgs - 1 - j);
  for (UINT k = 0; k < named; ++k) {
    DISPID id = params->rgdispidNamedArgs[k];
    size_t p = id == DISPID_PROPERTYPUT ? formalCount - 1 : size_t(id);
    if (id == DISPID_PROPERTYPUT && formalCount == 0) return DISP_E_BADPARAMCOUNT;
    if (id < 0 && id != DISPID_PROPERTYPUT) {
      if (argumentError) *argumentError = k;
      return DISP_E_PARAMNOTFOUND;
    }
    if (p >= formalCount || source[p] != -1) {
      if (argumentError) *argumentError = k;
      return DISP_E_PARAMNOTFOUND;
    }
    source[p] = long(k);
  }

  call.slots.resize(func.params.size() + 1);
  for (auto& slot : call.slots) VariantInit(&slot.temp);
  void* thisPointer = instance;
  call.slots[0].type = &ffi_type_pointer;
  call.slots[0].value = &thisPointer;
  for (size_t p = 0; p < func.params.size(); ++p) {
    InvokeCall::Slot& slot = call.slots[p + 1];
    const ParamInfo& param = func.params[p];
    HRESULT hr;
    if (p == formalCount) {
      // The retval: the method writes into our storage, which becomes the result.
      TypeDescNode type, target;
      TYPEKIND kind, targetKind;
      GUID guid{};
      hr = call.Resolve(param.type, type, kind, guid);
      if (FAILED(hr)) return hr;
      if (type.vt != VT_PTR || !type.inner) return DISP_E_BADVARTYPE;
      hr = call.Resolve(*type.inner, target, targetKind, guid);
      if (FAILED(hr)) return hr;
      VARTYPE vt = target.vt;
      if (vt == VT_PTR && target.inner) {
        TypeDescNode object;
        TYPEKIND objectKind;
        if (FAILED(call.Resolve(*target.inner, object, objectKind, guid))) return DISP_E_BADVARTYPE;
        vt = objectKind == TKIND_DISPATCH ? VT_DISPATCH : VT_UNKNOWN;
      }
      if (vt != VT_VARIANT && (!FfiTypeOf(vt) || vt == VT_VOID || vt == VT_PTR)) return DISP_E_BADVARTYPE;
      slot.isRetval = true;
      slot.retvalType = vt;
      slot.pointer = vt == VT_VARIANT ? static_cast<void*>(&slot.temp) : static_cast<void*>(&slot.temp.llVal);
      slot.type = &ffi_type_pointer;
      slot.value = &slot.pointer;
      continue;
    }
    if (source[p] >= 0) {
      hr = call.Prepare(slot, param, &params->rgvarg[source[p]], UINT(source[p]));
    } else {
      hr = call.PrepareMissing(slot, param);
    }
    if (FAILED(hr)) return hr;
  }

  // The method's slot: the description counts 32-bit table entries; the host's table has
  // one pointer per entry.
  TypeDescNode returnType;
  TYPEKIND returnKind;
  GUID returnGuid{};
  if (FAILED(call.Resolve(func.returnType, returnType, returnKind, returnGuid))) return DISP_E_BADVARTYPE;
  if (returnType.vt == VT_USERDEFINED) returnType.vt = VT_UNKNOWN;
  ffi_type* returnFfi = returnType.vt == VT_VARIANT ? nullptr : FfiTypeOf(returnType.vt);
  if (!returnFfi || func.vtableOffset < 0 || func.vtableOffset % 4 != 0) return DISP_E_BADVARTYPE;
  void** table = *static_cast<void***>(instance);
  void* method = table[func.vtableOffset / 4];

  std::vector<ffi_type*> types;
  std::vector<void*> values;
  for (auto& slot : call.slots) {
    types.push_back(slot.type);
    values.push_back(slot.value);
  }
  ffi_cif cif;
  if (ffi_prep_cif(&cif, AbiOf(func.callConv), unsigned(types.size()), returnFfi, types.data()) != FFI_OK)
    return DISP_E_BADVARTYPE;
  union {
    ffi_arg integer;
    ffi_sarg signedInteger;
    double real;
    float single;
    void* pointer;
    LONGLONG wide;
  } returned{};
  ffi_call(&cif, FFI_FN(method), &returned, values.data());

  if (returnType.vt == VT_HRESULT) {
    HRESULT hr = HRESULT(returned.signedInteger);
    if (FAILED(hr)) {
      // A failing method is reported as an exception that carries its result.
      if (exception) {
        std::memset(exception, 0, sizeof *exception);
        exception->scode = hr;
      }
      return DISP_E_EXCEPTION;
    }
  }

  VARIANT value;
  VariantInit(&value);
  if (hasRetval) {
    InvokeCall::Slot& slot = call.slots[func.params.size()];
    if (slot.retvalType == VT_VARIANT) {
      value = slot.temp;
    } else {
      value = slot.temp;
      value.vt = slot.retvalType;
    }
    VariantInit(&slot.temp);  // ownership moves to the result
  } else if (returnType.vt != VT_HRESULT && returnType.vt != VT_VOID) {
    value.vt = returnType.vt == VT_INT_PTR || returnType.vt == VT_UINT_PTR ? VARTYPE(VT_I8) : returnType.vt;
    switch (returnType.vt) {
      case VT_R4: value.fltVal = returned.single; break;
      case VT_R8: case VT_DATE: value.dblVal = returned.real; break;
      case VT_I1: value.cVal = CHAR(returned.signedInteger); break;
      case VT_UI1: value.bVal = BYTE(returned.integer); break;
      case VT_I2: case VT_BOOL: value.iVal = SHORT(returned.signedInteger); break;
      case VT_UI2: value.uiVal = USHORT(returned.integer); break;
      case VT_I4: case VT_INT: case VT_ERROR: value.lVal = LONG(returned.signedInteger); break;
      case VT_UI4: case VT_UINT: value.ulVal = ULONG(returned.integer); break;
      default: value.llVal = returned.wide; break;
    }
  }
  if (result) {
    VariantClear(result);
    *result = value;
  } else {
    VariantClear(&value);
  }
  return S_OK;
}

}  // namespace velmor::host::oleaut
