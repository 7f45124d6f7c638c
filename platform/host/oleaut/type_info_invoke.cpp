// Name mapping and late-bound calls through a type description: ITypeInfo::GetIDsOfNames
// and ITypeInfo::Invoke. Invoke turns the DISPPARAMS of a dispatch call into the argument
// list of the described method and calls it in the object's virtual table through libffi.
//
// What a function needs for the call (the parameters' types resolved, the libffi call
// interface) is worked out once per function and kept with the view, so that a call does
// no more than convert its arguments and make the call.
#include <ffi.h>

#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "platform/host/oleaut/type_lib.h"
#include "platform/hresult.h"
#include "platform/owners.h"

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
// compiler passes it. Its size and alignment are worked out once, here, so that calls
// prepared on several threads only read the description.
ffi_type* VariantFfiType() {
  static_assert(sizeof(VARIANT) == 24 || sizeof(VARIANT) == 16, "VARIANT layout");
  static ffi_type* elements[] = {&ffi_type_uint64, &ffi_type_uint64,
                                 sizeof(VARIANT) == 24 ? &ffi_type_uint64 : nullptr, nullptr};
  static ffi_type type = [] {
    ffi_type made = {0, 0, FFI_TYPE_STRUCT, elements};
    ffi_cif probe;
    ffi_type* argument = &made;
    ffi_prep_cif(&probe, FFI_DEFAULT_ABI, 1, &ffi_type_void, &argument);
    return made;
  }();
  return &type;
}

// The machine calling convention of a method described with `callConv`. COM methods are
// stdcall; on 32-bit x86 that is a convention of its own (the callee pops its arguments).
// x64 Windows has one convention for every function, which is not x86-64 Linux's.
ffi_abi AbiOf(CALLCONV callConv) {
#if defined(__i386__)
  if (callConv == CC_STDCALL) return FFI_STDCALL;
  return FFI_DEFAULT_ABI;
#else
  (void)callConv;
  return FFI_WIN64;
#endif
}

// The machine type of a value of automation type `vt` (after aliases and enums).
ffi_type* FfiTypeOf(VARTYPE vt) {
  switch (vt) {
    case VT_I1: return &ffi_type_sint8;
    case VT_UI1: return &ffi_type_uint8;
    case VT_I2:
    case VT_BOOL: return &ffi_type_sint16;
    case VT_UI2: return &ffi_type_uint16;
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
    case VT_HRESULT: return &ffi_type_sint32;
    case VT_UI4:
    case VT_UINT: return &ffi_type_uint32;
    case VT_I8:
    case VT_CY: return &ffi_type_sint64;
    case VT_UI8: return &ffi_type_uint64;
    case VT_R4: return &ffi_type_float;
    case VT_R8:
    case VT_DATE: return &ffi_type_double;
    case VT_VOID: return &ffi_type_void;
    case VT_VARIANT: return VariantFfiType();
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
    case VT_PTR:
    case VT_SAFEARRAY:
    case VT_LPSTR:
    case VT_LPWSTR:
    case VT_INT_PTR:
    case VT_UINT_PTR:
    case VT_CARRAY: return &ffi_type_pointer;
    default: return nullptr;
  }
}

// Types whose value a VARIANT holds directly, so that a pointer to the VARIANT's value is a
// pointer to a value of the type.
bool HeldInVariant(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
    case VT_I8:
    case VT_UI8:
    case VT_CY:
    case VT_R4:
    case VT_R8:
    case VT_DATE:
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH: return true;
    default: return false;
  }
}

}  // namespace

// How one formal parameter of a function is passed.
struct ParamPlan {
  enum class Kind {
    Value,           // a value of `vt`, converted from the argument
    Variant,         // a VARIANT by value
    Interface,       // an interface pointer, asked of the argument's object for `iid`
    Pointer,         // a pointer to a value of `vt`: the caller's by reference, or a copy
    VariantPointer,  // a pointer to a VARIANT
    Retval,          // a pointer to storage of `vt` that becomes the result
  };
  Kind kind = Kind::Value;
  VARTYPE vt = VT_EMPTY;
  IID iid{};
  const ParamInfo* info = nullptr;
};

// A function's call worked out from its description. `refused` is set for a function that
// cannot be called through automation (a type without an automation form).
struct CallPlan {
  HRESULT refused = S_OK;
  size_t formalCount = 0;  // parameters that take arguments: all but a trailing retval
  bool hasRetval = false;
  std::vector<ParamPlan> params;
  VARTYPE returnVt = VT_EMPTY;
  std::vector<ffi_type*> types;  // `this`, then the parameters
  ffi_cif cif{};
};

struct CallPlans {
  const std::vector<MemberFunc>* funcs = nullptr;
  std::vector<std::atomic<CallPlan*>> plans;
  bool forwardsToObject = false;  // a pure dispatch interface: the object's IDispatch answers
  IID interfaceId{};              // what the object is asked about error information for
  CallPlans() = default;
  CallPlans(const CallPlans&) = delete;
  CallPlans& operator=(const CallPlans&) = delete;
  ~CallPlans() {
    for (auto& plan : plans) delete plan.load();
  }
};

CallPlans& TypeInfo::Plans() {
  // Read on every call, so the made table is published through one atomic pointer.
  if (CallPlans* ready = callPlansReady_.load(std::memory_order_acquire)) return *ready;
  std::lock_guard<std::mutex> lock(callPlansMutex_);
  if (!callPlans_) {
    auto plans = std::make_shared<CallPlans>();
    plans->funcs = &Funcs();
    plans->plans = std::vector<std::atomic<CallPlan*>>(plans->funcs->size());
    plans->forwardsToObject = Kind() == TKIND_DISPATCH && !IsDualDispatchView();
    plans->interfaceId = Entry().guid;
    callPlans_ = std::move(plans);
    callPlansReady_.store(callPlans_.get(), std::memory_order_release);
  }
  return *callPlans_;
}

namespace {

// A type with USERDEFINED resolved through `view`: aliases followed, enums as 32-bit
// integers; `kind` is the kind of a type it names (TKIND_MAX for a base type).
HRESULT Resolve(TypeInfo& view, const TypeDescNode& type, TypeDescNode& resolved, TYPEKIND& kind, GUID& guid) {
  kind = TKIND_MAX;
  if (type.vt != VT_USERDEFINED) {
    resolved = type;
    return S_OK;
  }
  if (FAILED(view.ResolveUserType(type, resolved, kind, guid))) return DISP_E_BADVARTYPE;
  if (kind == TKIND_ENUM) {
    resolved.vt = VT_I4;
    kind = TKIND_MAX;
  }
  return S_OK;
}

bool IsObjectKind(TYPEKIND kind) {
  return kind == TKIND_INTERFACE || kind == TKIND_DISPATCH || kind == TKIND_COCLASS;
}

// The VARIANT type of what a pointer points at: a base type, or an interface pointer
// (`T**`) as VT_UNKNOWN / VT_DISPATCH. VT_EMPTY when it has no automation form.
VARTYPE PointedType(TypeInfo& view, const TypeDescNode& target) {
  TypeDescNode resolved;
  TYPEKIND kind;
  GUID guid{};
  if (FAILED(Resolve(view, target, resolved, kind, guid))) return VT_EMPTY;
  if (kind != TKIND_MAX) return VT_EMPTY;  // records and the like
  if (resolved.vt == VT_PTR && resolved.inner) {
    TypeDescNode object;
    if (FAILED(Resolve(view, *resolved.inner, object, kind, guid)) || !IsObjectKind(kind)) return VT_EMPTY;
    return kind == TKIND_DISPATCH ? VARTYPE(VT_DISPATCH) : VARTYPE(VT_UNKNOWN);
  }
  if (resolved.vt == VT_VARIANT || HeldInVariant(resolved.vt)) return resolved.vt;
  return VT_EMPTY;
}

HRESULT PlanParam(TypeInfo& view, const ParamInfo& param, bool isRetval, ParamPlan& plan, ffi_type*& type) {
  plan.info = &param;
  TypeDescNode resolved;
  TYPEKIND kind;
  GUID guid{};
  RETURN_IF_FAILED(Resolve(view, param.type, resolved, kind, guid));
  if (isRetval) {
    if (resolved.vt != VT_PTR || !resolved.inner) return DISP_E_BADVARTYPE;
    plan.kind = ParamPlan::Kind::Retval;
    plan.vt = PointedType(view, *resolved.inner);
    type = &ffi_type_pointer;
    return plan.vt == VT_EMPTY ? DISP_E_BADVARTYPE : S_OK;
  }
  if (resolved.vt == VT_PTR && resolved.inner) {
    type = &ffi_type_pointer;
    TypeDescNode target;
    TYPEKIND targetKind;
    GUID targetGuid{};
    RETURN_IF_FAILED(Resolve(view, *resolved.inner, target, targetKind, targetGuid));
    if (IsObjectKind(targetKind)) {
      plan.kind = ParamPlan::Kind::Interface;
      plan.iid = targetKind == TKIND_COCLASS ? IID_IUnknown : targetGuid;
      return S_OK;
    }
    plan.vt = PointedType(view, *resolved.inner);
    if (plan.vt == VT_EMPTY) return DISP_E_BADVARTYPE;
    plan.kind = plan.vt == VT_VARIANT ? ParamPlan::Kind::VariantPointer : ParamPlan::Kind::Pointer;
    return S_OK;
  }
  if (kind != TKIND_MAX) return DISP_E_BADVARTYPE;  // aggregates by value are not passed through automation
  if (resolved.vt == VT_VARIANT) {
    plan.kind = ParamPlan::Kind::Variant;
    type = VariantFfiType();
    return S_OK;
  }
  plan.kind = ParamPlan::Kind::Value;
  plan.vt = resolved.vt;
  type = FfiTypeOf(resolved.vt);
  return type && HeldInVariant(resolved.vt) ? S_OK : DISP_E_BADVARTYPE;
}

CallPlan* MakePlan(const MemberFunc& member) {
  auto* plan = new CallPlan;
  TypeInfo& view = *member.declaringView;
  const FuncInfo& func = *member.info;
  plan->formalCount = func.params.size();
  plan->hasRetval = plan->formalCount > 0 && (func.params.back().flags & PARAMFLAG_FRETVAL);
  if (plan->hasRetval) --plan->formalCount;
  plan->params.resize(func.params.size());
  plan->types.push_back(&ffi_type_pointer);
  for (size_t p = 0; p < func.params.size(); ++p) {
    ffi_type* type = nullptr;
    HRESULT hr = PlanParam(view, func.params[p], p == plan->formalCount, plan->params[p], type);
    if (FAILED(hr)) {
      plan->refused = hr;
      return plan;
    }
    plan->types.push_back(type);
  }

  TypeDescNode returnType;
  TYPEKIND returnKind;
  GUID returnGuid{};
  ffi_type* returnFfi = nullptr;
  if (SUCCEEDED(Resolve(view, func.returnType, returnType, returnKind, returnGuid)) && returnKind == TKIND_MAX &&
      returnType.vt != VT_VARIANT && returnType.vt != VT_PTR) {
    plan->returnVt = returnType.vt;
    returnFfi = FfiTypeOf(returnType.vt);
  }
  if (!returnFfi || func.vtableOffset < 0 || func.vtableOffset % sizeof(void*) != 0 ||
      ffi_prep_cif(&plan->cif, AbiOf(func.callConv), unsigned(plan->types.size()), returnFfi,
                   plan->types.data()) != FFI_OK)
    plan->refused = DISP_E_BADVARTYPE;
  return plan;
}

// The plan of function `index` of the view, made by the first caller that needs it.
const CallPlan& PlanOf(CallPlans& plans, size_t index) {
  CallPlan* plan = plans.plans[index].load(std::memory_order_acquire);
  if (plan) return *plan;
  CallPlan* made = MakePlan((*plans.funcs)[index]);
  if (plans.plans[index].compare_exchange_strong(plan, made, std::memory_order_acq_rel)) return *made;
  delete made;  // another thread was first
  return *plan;
}

// One argument on its way into the call: what libffi reads, and what must be let go after.
struct Slot {
  VARIANT temp;              // a converted value or the retval's storage, owned
  VARIANT fallback;          // a parameter's default value, owned
  void* pointer = nullptr;   // pointer parameters: the pointer passed
  ComPtr<IUnknown> queried;  // the interface asked of an object argument
};

// A VARIANT that holds nothing to let go of needs no VariantClear.
inline void ClearOwned(VARIANT& value) {
  if (value.vt != VT_EMPTY) VariantClear(&value);
}

// Storage for the slots of one call: on the stack for the usual number of parameters, and
// only as many made as the function has.
class Slots {
 public:
  explicit Slots(size_t count) : count_(count) {
    if (count > kInline) heap_.resize(count);
    slots_ = count > kInline ? heap_.data() : reinterpret_cast<Slot*>(inline_);
    for (size_t i = 0; i < count; ++i) {
      if (count <= kInline) new (&slots_[i]) Slot;
      std::memset(&slots_[i].temp, 0, sizeof(VARIANT));
      std::memset(&slots_[i].fallback, 0, sizeof(VARIANT));
    }
  }
  ~Slots() {
    for (size_t i = 0; i < count_; ++i) {
      Slot& slot = slots_[i];
      ClearOwned(slot.temp);
      ClearOwned(slot.fallback);
      slot.queried.Reset();
    }
  }
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;
  Slot& operator[](size_t i) { return slots_[i]; }

 private:
  static constexpr size_t kInline = 8;
  size_t count_;
  Slot* slots_;
  alignas(Slot) unsigned char inline_[kInline * sizeof(Slot)];
  std::vector<Slot> heap_;
};

// The argument itself when it is a VARIANT passed by reference (a script's variable).
VARIANT* Referenced(VARIANT* arg) {
  return arg->vt == (VT_BYREF | VT_VARIANT) && arg->pvarVal ? arg->pvarVal : arg;
}

HRESULT Mismatch(UINT* argumentError, UINT argIndex, HRESULT hr) {
  if (argumentError) *argumentError = argIndex;
  return hr == DISP_E_OVERFLOW ? hr : DISP_E_TYPEMISMATCH;
}

// A parameter passed by value: the argument's own value when it already has the type,
// else a converted copy.
HRESULT PrepareValue(const ParamPlan& param, VARIANT* arg, UINT argIndex, UINT* argumentError, Slot& slot,
                     void*& value) {
  if (arg->vt == param.vt) {
    value = &arg->llVal;
    return S_OK;
  }
  if (arg->vt == (VT_BYREF | param.vt) && arg->byref) {
    value = arg->byref;
    return S_OK;
  }
  if (VARIANT* variable = Referenced(arg); variable->vt == param.vt) {
    value = &variable->llVal;
    return S_OK;
  }
  HRESULT hr = VariantChangeType(&slot.temp, arg, 0, param.vt);
  if (FAILED(hr)) return Mismatch(argumentError, argIndex, hr);
  value = &slot.temp.llVal;
  return S_OK;
}

// An interface parameter: the caller's object, asked for the parameter's interface.
HRESULT PrepareInterface(const ParamPlan& param, VARIANT* arg, UINT argIndex, UINT* argumentError, Slot& slot,
                         void*& value) {
  value = &slot.pointer;
  VARIANT* given = Referenced(arg);
  IUnknown* object = nullptr;
  if (given->vt == VT_UNKNOWN || given->vt == VT_DISPATCH)
    object = given->punkVal;
  else if ((given->vt == (VT_BYREF | VT_UNKNOWN) || given->vt == (VT_BYREF | VT_DISPATCH)) && given->ppunkVal)
    object = *given->ppunkVal;
  else
    return Mismatch(argumentError, argIndex, DISP_E_TYPEMISMATCH);
  if (!object) return S_OK;
  void* asked = nullptr;
  if (FAILED(object->QueryInterface(param.iid, &asked)) || !asked)
    return Mismatch(argumentError, argIndex, DISP_E_TYPEMISMATCH);
  slot.queried.Reset(static_cast<IUnknown*>(asked));
  slot.pointer = asked;
  return S_OK;
}

// A pointer to a value of the parameter's type.
HRESULT PreparePointer(const ParamPlan& param, VARIANT* arg, UINT argIndex, UINT* argumentError, Slot& slot,
                       void*& value) {
  value = &slot.pointer;
  const bool writes = param.info->flags & PARAMFLAG_FOUT;
  const VARTYPE wanted = param.vt;
  // The caller's storage of the very type.
  if ((arg->vt == (VT_BYREF | wanted) || (wanted == VT_UNKNOWN && arg->vt == (VT_BYREF | VT_DISPATCH))) &&
      arg->byref) {
    slot.pointer = arg->byref;
    return S_OK;
  }
  VARIANT* variable = Referenced(arg);
  if (writes && variable != arg && !(variable->vt & VT_BYREF)) {
    // A script's variable: it takes the parameter's type, keeping its value when the
    // method reads it, and the method writes into it.
    if (param.info->flags & PARAMFLAG_FIN) {
      HRESULT hr = VariantChangeType(variable, variable, 0, wanted);
      if (FAILED(hr)) return Mismatch(argumentError, argIndex, hr);
    } else {
      VariantClear(variable);
      variable->vt = wanted;
    }
    slot.pointer = &variable->llVal;
    return S_OK;
  }
  // A value given for a pointer the method only reads: the address of a converted copy.
  // Something the method writes needs the caller's storage.
  if (writes || (variable->vt & VT_BYREF && variable->vt != (VT_BYREF | wanted)))
    return Mismatch(argumentError, argIndex, DISP_E_TYPEMISMATCH);
  HRESULT hr = VariantChangeType(&slot.temp, variable, 0, wanted);
  if (FAILED(hr)) return Mismatch(argumentError, argIndex, hr);
  slot.pointer = &slot.temp.llVal;
  return S_OK;
}

// Converts `arg` for `param`; `value` receives what libffi reads.
HRESULT PrepareArgument(const ParamPlan& param, VARIANT* arg, UINT argIndex, UINT* argumentError, Slot& slot,
                        void*& value) {
  switch (param.kind) {
    case ParamPlan::Kind::Variant: value = Referenced(arg); return S_OK;
    case ParamPlan::Kind::Value: return PrepareValue(param, arg, argIndex, argumentError, slot, value);
    case ParamPlan::Kind::Interface: return PrepareInterface(param, arg, argIndex, argumentError, slot, value);
    case ParamPlan::Kind::VariantPointer:
      slot.pointer = Referenced(arg);
      value = &slot.pointer;
      return S_OK;
    case ParamPlan::Kind::Pointer: return PreparePointer(param, arg, argIndex, argumentError, slot, value);
    case ParamPlan::Kind::Retval: break;
  }
  return DISP_E_BADVARTYPE;
}

// An omitted argument: the parameter's default, the "missing" marker for an optional
// VARIANT, or a wrong count.
HRESULT PrepareMissing(const ParamPlan& param, Slot& slot, void*& value) {
  const ParamInfo& info = *param.info;
  if (info.hasDefault) {
    StoredToVariant(info.defaultValue, slot.fallback);
    HRESULT hr = PrepareArgument(param, &slot.fallback, 0, nullptr, slot, value);
    return FAILED(hr) ? DISP_E_BADPARAMCOUNT : hr;
  }
  if ((info.flags & PARAMFLAG_FOPT) &&
      (param.kind == ParamPlan::Kind::Variant || param.kind == ParamPlan::Kind::VariantPointer)) {
    slot.fallback.vt = VT_ERROR;
    slot.fallback.scode = DISP_E_PARAMNOTFOUND;
    return PrepareArgument(param, &slot.fallback, 0, nullptr, slot, value);
  }
  return DISP_E_BADPARAMCOUNT;
}

// A failed method reported as an exception: its result code, and what it said about the
// failure when the object answers for error information on this interface.
void FillException(EXCEPINFO* exception, HRESULT failure, PVOID instance, REFIID interfaceId) {
  ComPtr<IErrorInfo> error;
  if (GetErrorInfo(0, error.Out()) != S_OK) error.Reset();  // taken either way, so none is left stale
  if (!exception) return;
  std::memset(exception, 0, sizeof *exception);
  exception->scode = failure;
  if (!error) return;
  ComPtr<ISupportErrorInfo> support;
  IUnknown* object = static_cast<IUnknown*>(instance);
  if (FAILED(object->QueryInterface(IID_ISupportErrorInfo, support.OutVoid())) || !support) return;
  if (support->InterfaceSupportsErrorInfo(interfaceId) != S_OK) return;
  (void)error->GetSource(&exception->bstrSource);
  (void)error->GetDescription(&exception->bstrDescription);
  (void)error->GetHelpFile(&exception->bstrHelpFile);
  (void)error->GetHelpContext(&exception->dwHelpContext);
}

// The value a method returned directly (not through a retval), as a VARIANT.
void ReturnedValue(VARTYPE vt, const void* returned, VARIANT& value) {
  union Returned {
    ffi_arg integer;
    ffi_sarg signedInteger;
    double real;
    float single;
    void* pointer;
    LONGLONG wide;
  };
  const Returned& r = *static_cast<const Returned*>(returned);
  value.vt = vt == VT_INT_PTR || vt == VT_UINT_PTR ? VARTYPE(VT_I8) : vt;
  switch (vt) {
    case VT_R4: value.fltVal = r.single; break;
    case VT_R8:
    case VT_DATE: value.dblVal = r.real; break;
    case VT_I1: value.cVal = CHAR(r.signedInteger); break;
    case VT_UI1: value.bVal = BYTE(r.integer); break;
    case VT_I2:
    case VT_BOOL: value.iVal = SHORT(r.signedInteger); break;
    case VT_UI2: value.uiVal = USHORT(r.integer); break;
    case VT_I4:
    case VT_INT:
    case VT_ERROR: value.lVal = LONG(r.signedInteger); break;
    case VT_UI4:
    case VT_UINT: value.ulVal = ULONG(r.integer); break;
    default: value.llVal = r.wide; break;
  }
}

// The function of a call: the first whose member id is `member` and whose invoke kind is
// among `flags`.
HRESULT FindFunction(const std::vector<MemberFunc>& funcs, MEMBERID member, WORD flags, size_t* index) {
  for (size_t i = 0; i < funcs.size(); ++i) {
    if (funcs[i].info->memberId == member && (funcs[i].info->invokeKind & flags)) {
      *index = i;
      return S_OK;
    }
  }
  return DISP_E_MEMBERNOTFOUND;
}

// A small array on the stack for the usual call, on the heap past it.
template <typename T, size_t kInline>
class CallArray {
 public:
  explicit CallArray(size_t count) {
    if (count > kInline) heap_.resize(count);
  }
  T* data() { return heap_.empty() ? inline_.data() : heap_.data(); }

 private:
  std::array<T, kInline> inline_;
  std::vector<T> heap_;
};

// Which rgvarg entry feeds each formal parameter, into `source` (-1 for none): positional
// arguments in reverse order, named ones by their parameter id (DISPID_PROPERTYPUT names
// the value of a property put).
HRESULT MapArguments(const DISPPARAMS& params, size_t formalCount, long* source, UINT* argumentError) {
  const UINT named = params.cNamedArgs;
  const UINT positional = params.cArgs - named;
  if (positional > formalCount) return DISP_E_BADPARAMCOUNT;
  for (size_t p = 0; p < formalCount; ++p) source[p] = p < positional ? long(params.cArgs - 1 - p) : -1;
  for (UINT k = 0; k < named; ++k) {
    DISPID id = params.rgdispidNamedArgs[k];
    if (id == DISPID_PROPERTYPUT && formalCount == 0) return DISP_E_BADPARAMCOUNT;
    size_t p = id == DISPID_PROPERTYPUT ? formalCount - 1 : size_t(id);
    if ((id < 0 && id != DISPID_PROPERTYPUT) || p >= formalCount || source[p] != -1) {
      if (argumentError) *argumentError = k;
      return DISP_E_PARAMNOTFOUND;
    }
    source[p] = long(k);
  }
  return S_OK;
}

// Fills `values` (after the object pointer in values[0]) with what libffi passes for each
// parameter: the converted arguments, the defaults of omitted ones, and for a retval the
// storage the method writes its result into.
HRESULT PrepareArguments(const CallPlan& plan, size_t count, DISPPARAMS& params, const long* source,
                         UINT* argumentError, Slots& slots, void** values) {
  for (size_t p = 0; p < count; ++p) {
    Slot& slot = slots[p];
    const ParamPlan& param = plan.params[p];
    if (param.kind == ParamPlan::Kind::Retval) {
      slot.pointer =
          param.vt == VT_VARIANT ? static_cast<void*>(&slot.temp) : static_cast<void*>(&slot.temp.llVal);
      values[p + 1] = &slot.pointer;
      continue;
    }
    if (source[p] >= 0)
      RETURN_IF_FAILED(
          PrepareArgument(param, &params.rgvarg[source[p]], UINT(source[p]), argumentError, slot, values[p + 1]));
    else
      RETURN_IF_FAILED(PrepareMissing(param, slot, values[p + 1]));
  }
  return S_OK;
}

// Calls the function in the object's table; `returned` receives what the method returned
// directly.
void CallMethod(PVOID instance, const FuncInfo& func, const CallPlan& plan, void** values, void* returned) {
  // The method's slot: the description counts the table's bytes in this process's pointers.
  void** table = *static_cast<void***>(instance);
  void* method = table[func.vtableOffset / sizeof(void*)];
  ffi_call(const_cast<ffi_cif*>(&plan.cif), FFI_FN(method), returned, values);
}

// The call's result as a VARIANT, into `result` when the caller wants it: the retval's
// storage, else the value the method returned directly.
void ConvertResult(const CallPlan& plan, size_t count, Slots& slots, const void* returned, VARIANT* result) {
  VARIANT value;
  VariantInit(&value);
  if (plan.hasRetval) {
    Slot& slot = slots[count - 1];
    value = slot.temp;
    if (plan.params[count - 1].vt != VT_VARIANT) value.vt = plan.params[count - 1].vt;
    VariantInit(&slot.temp);  // ownership moves to the result
  } else if (plan.returnVt != VT_HRESULT && plan.returnVt != VT_VOID) {
    ReturnedValue(plan.returnVt, returned, value);
  }
  if (result) {
    ClearOwned(*result);
    *result = value;
  } else {
    ClearOwned(value);
  }
}

}  // namespace

HRESULT TypeInfo::Invoke(PVOID instance, MEMBERID member, WORD flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* exception, UINT* argumentError) {
  if (!instance) return E_INVALIDARG;
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  if (!params) params = &none;
  if (params->cNamedArgs > params->cArgs || (params->cArgs && !params->rgvarg) ||
      (params->cNamedArgs && !params->rgdispidNamedArgs))
    return E_INVALIDARG;

  CallPlans& plans = Plans();
  if (plans.forwardsToObject) {
    // A pure dispatch interface has no table of its own: the object's IDispatch answers.
    return static_cast<IDispatch*>(instance)->Invoke(member, IID_NULL, 0, flags, params, result, exception,
                                                     argumentError);
  }

  size_t index = 0;
  RETURN_IF_FAILED(FindFunction(*plans.funcs, member, flags, &index));
  const CallPlan& plan = PlanOf(plans, index);
  RETURN_IF_FAILED(plan.refused);
  const FuncInfo& func = *(*plans.funcs)[index].info;

  CallArray<long, 16> source(plan.formalCount);
  RETURN_IF_FAILED(MapArguments(*params, plan.formalCount, source.data(), argumentError));

  const size_t count = func.params.size();
  Slots slots(count);
  CallArray<void*, 9> values(count + 1);
  values.data()[0] = &instance;
  RETURN_IF_FAILED(PrepareArguments(plan, count, *params, source.data(), argumentError, slots, values.data()));

  alignas(8) unsigned char returned[16] = {};
  CallMethod(instance, func, plan, values.data(), returned);
  if (plan.returnVt == VT_HRESULT) {
    // Integral results come back widened to a full register.
    HRESULT hr = HRESULT(*reinterpret_cast<ffi_sarg*>(returned));
    if (FAILED(hr)) {
      FillException(exception, hr, instance, plans.interfaceId);
      return DISP_E_EXCEPTION;
    }
  }
  ConvertResult(plan, count, slots, returned, result);
  return S_OK;
}

}  // namespace velmor::host::oleaut
