// Name mapping and late-bound calls through a type description: ITypeInfo::GetIDsOfNames
// and ITypeInfo::Invoke. Invoke turns the DISPPARAMS of a dispatch call into the argument
// list of the described method and calls it in the object's virtual table: as a typed call
// the compiler makes where the signature allows (typed_call.h), else through libffi.
//
// What a function needs for the call (the parameters' types resolved, the call interfaces)
// is worked out once per function and kept with the view, with a table of the functions by
// member id, so that a call does no more than find its plan, convert its arguments and make
// the call.
#include <ffi.h>

#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/host/oleaut/type_info.h"
#include "platform/host/oleaut/type_lib.h"
#include "platform/host/oleaut/typed_call.h"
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
  const std::vector<MemberFunc>* funcs = nullptr;
  RETURN_IF_FAILED(Funcs(funcs));
  for (const MemberFunc& member : *funcs) {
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

// Whether a method described with `callConv` is called as STDMETHODCALLTYPE declares COM
// methods, so that a typed call of that convention can make its calls.
bool CalledAsComMethods(CALLCONV callConv) { return AbiOf(callConv) == AbiOf(CC_STDCALL); }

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
  size_t method = 0;       // the method's slot in the object's table
  size_t count = 0;        // parameters
  size_t formalCount = 0;  // parameters that take arguments: all but a trailing retval
  bool hasRetval = false;
  std::vector<ParamPlan> params;
  VARTYPE returnVt = VT_EMPTY;
  std::vector<ffi_type*> types;  // `this`, then the parameters
  ffi_cif cif{};
  bool typed = false;  // made through `typedCall` rather than libffi
  TypedCall typedCall;
};

// The functions of a view by member id, for the lookup every call makes, and each function's
// plan once made: an open-addressed table of the first function of each id, and for each
// function its invoke kind, the next function of the same id (a property's get and put)
// and its plan. Flat, so that a lookup is a few loads that do not wait on each other long.
class MemberIndex {
 public:
  struct Function {
    INVOKEKIND invokeKind;
    int32_t next;  // the next function of the same member id
    std::atomic<CallPlan*> plan{nullptr};
  };

  explicit MemberIndex(const std::vector<MemberFunc>& funcs) : functions_(new Function[funcs.size()]) {
    size_t size = 2;
    while (size < funcs.size() * 2) size *= 2;
    buckets_.assign(size, Bucket{0, kNone});
    mask_ = size - 1;
    for (int32_t index = int32_t(funcs.size()) - 1; index >= 0; --index) {
      const MEMBERID member = funcs[index].info->memberId;
      size_t at = BucketOf(member);
      while (buckets_[at].function != kNone && buckets_[at].member != member) at = (at + 1) & mask_;
      functions_[index].invokeKind = funcs[index].info->invokeKind;
      functions_[index].next = buckets_[at].function;
      buckets_[at] = Bucket{member, index};
    }
    count_ = funcs.size();
  }
  MemberIndex(const MemberIndex&) = delete;
  MemberIndex& operator=(const MemberIndex&) = delete;
  ~MemberIndex() {
    for (size_t i = 0; i < count_; ++i) delete functions_[i].plan.load();
  }

  // The first function whose member id is `member` and whose invoke kind is among `flags`,
  // with its index; null when there is none.
  Function* Find(MEMBERID member, WORD flags, size_t* index) const {
    for (size_t at = BucketOf(member); buckets_[at].function != kNone; at = (at + 1) & mask_) {
      if (buckets_[at].member != member) continue;
      for (int32_t i = buckets_[at].function; i != kNone; i = functions_[i].next) {
        if (functions_[i].invokeKind & flags) {
          *index = size_t(i);
          return &functions_[i];
        }
      }
      break;
    }
    return nullptr;
  }

 private:
  static constexpr int32_t kNone = -1;
  struct Bucket {
    MEMBERID member;
    int32_t function;
  };
  size_t BucketOf(MEMBERID member) const { return size_t((uint32_t(member) * 0x9E3779B1u) >> 7) & mask_; }
  std::vector<Bucket> buckets_;
  size_t mask_ = 0;
  std::unique_ptr<Function[]> functions_;
  size_t count_ = 0;
};

struct CallPlans {
  explicit CallPlans(const std::vector<MemberFunc>& functions) : funcs(&functions), index(functions) {}
  const std::vector<MemberFunc>* funcs;
  MemberIndex index;
  bool forwardsToObject = false;  // a pure dispatch interface: the object's IDispatch answers
  IID interfaceId{};              // what the object is asked about error information for
};

HRESULT TypeInfo::MakePlans(CallPlans*& made) {
  std::lock_guard<std::mutex> lock(callPlansMutex_);
  if (!callPlans_) {
    const std::vector<MemberFunc>* funcs = nullptr;
    RETURN_IF_FAILED(Funcs(funcs));
    auto plans = std::make_shared<CallPlans>(*funcs);
    plans->forwardsToObject = Kind() == TKIND_DISPATCH && !IsDualDispatchView();
    plans->interfaceId = Entry().guid;
    callPlans_ = std::move(plans);
    callPlansReady_.store(callPlans_.get(), std::memory_order_release);
  }
  made = callPlans_.get();
  return S_OK;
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
  plan->count = plan->formalCount = func.params.size();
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
  else
    plan->typed = CalledAsComMethods(func.callConv) && plan->typedCall.Prepare(plan->cif);
  // The method's slot: the description counts the table's bytes in this process's pointers.
  plan->method = size_t(func.vtableOffset / sizeof(void*));
  return plan;
}

// The plan of `function` (function `index` of the view), made by the first caller that
// needs it.
const CallPlan& PlanOf(const CallPlans& plans, MemberIndex::Function& function, size_t index) {
  CallPlan* plan = function.plan.load(std::memory_order_acquire);
  if (plan) [[likely]]
    return *plan;
  CallPlan* made = MakePlan((*plans.funcs)[index]);
  if (function.plan.compare_exchange_strong(plan, made, std::memory_order_acq_rel)) return *made;
  delete made;  // another thread was first
  return *plan;
}

// Storage for an argument that does not pass straight from the caller's VARIANT: what the
// call reads, and what must be let go after.
struct Slot {
  VARIANT temp;       // a converted value, owned
  VARIANT fallback;   // a parameter's default value, owned
  void* pointer;      // pointer parameters: the pointer passed
  IUnknown* queried;  // the interface asked of an object argument, owned
};

// Numbers and references own nothing: they are left as they are rather than cleared through
// VariantClear, which also zeroes the whole VARIANT.
inline bool OwnsNothing(VARTYPE vt) {
  constexpr uint32_t kNumbers = 1u << VT_EMPTY | 1u << VT_NULL | 1u << VT_I2 | 1u << VT_I4 | 1u << VT_R4 |
                                1u << VT_R8 | 1u << VT_CY | 1u << VT_DATE | 1u << VT_ERROR | 1u << VT_BOOL |
                                1u << VT_I1 | 1u << VT_UI1 | 1u << VT_UI2 | 1u << VT_UI4 | 1u << VT_I8 |
                                1u << VT_UI8 | 1u << VT_INT | 1u << VT_UINT | 1u << VT_HRESULT;
  return (vt & VT_BYREF) || (vt < 32 && (kNumbers >> vt & 1));
}

inline void ClearOwned(VARIANT& value) {
  if (!OwnsNothing(value.vt)) VariantClear(&value);
}

// Storage for the slots of one call, on the stack for the usual number of parameters. A
// slot is readied only when its parameter needs one (most arguments pass straight from the
// caller's VARIANT), and only readied slots are cleared at the end.
class Slots {
 public:
  explicit Slots(size_t count) : count_(count) {
    if (count <= kInline) return;
    heap_.reset(new Slot[count]);
    for (size_t i = kTracked; i < count; ++i) Ready(heap_[i]);
  }
  [[gnu::always_inline]] ~Slots() {
    if (taken_ != 0 || heap_) ClearTaken();
  }
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // Parameter i's slot, readied on first use.
  Slot& Take(size_t i) {
    Slot& slot = heap_ ? heap_[i] : inline_[i];
    if (i < kTracked && !(taken_ >> i & 1)) {
      taken_ |= size_t{1} << i;
      Ready(slot);
    }
    return slot;
  }

 private:
  static constexpr size_t kInline = 8;
  static constexpr size_t kTracked = 8 * sizeof(size_t);  // slots past these are readied up front
  static void Ready(Slot& slot) {
    slot.temp.vt = VT_EMPTY;
    slot.fallback.vt = VT_EMPTY;
    slot.queried = nullptr;
  }
  static void Clear(Slot& slot) {
    ClearOwned(slot.temp);
    ClearOwned(slot.fallback);
    if (slot.queried) slot.queried->Release();
  }
  [[gnu::noinline]] void ClearTaken() {
    Slot* slots = heap_ ? heap_.get() : inline_;
    for (size_t taken = taken_; taken != 0; taken &= taken - 1) Clear(slots[std::countr_zero(taken)]);
    for (size_t i = kTracked; i < count_; ++i) Clear(slots[i]);
  }
  size_t count_;
  size_t taken_ = 0;
  std::unique_ptr<Slot[]> heap_;
  Slot inline_[kInline];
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
  slot.queried = static_cast<IUnknown*>(asked);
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
    VariantInit(&slot.fallback);
    StoredToVariant(info.defaultValue, slot.fallback);
    HRESULT hr = PrepareArgument(param, &slot.fallback, 0, nullptr, slot, value);
    return FAILED(hr) ? DISP_E_BADPARAMCOUNT : hr;
  }
  if ((info.flags & PARAMFLAG_FOPT) &&
      (param.kind == ParamPlan::Kind::Variant || param.kind == ParamPlan::Kind::VariantPointer)) {
    VariantInit(&slot.fallback);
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

// A small array on the stack for the usual call, on the heap past it.
template <typename T, size_t kInline>
class CallArray {
 public:
  explicit CallArray(size_t count) : heap_(count > kInline ? new T[count] : nullptr) {}
  T* data() { return heap_ ? heap_.get() : inline_.data(); }

 private:
  std::array<T, kInline> inline_;
  std::unique_ptr<T[]> heap_;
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

// What the call passes: for a typed call its argument words, else the address of each
// argument's value for libffi. The object's pointer comes first.
struct Arguments {
  explicit Arguments(size_t count) : values(count) {}
  CallArray<void*, 9> values;
  ULONG_PTR words[kMaxTypedWords];
  size_t nextWord = 0;
  VARIANT retval;       // the retval's storage, owned once the retval is passed
  void* retvalPointer;  // what the method gets for it
};

// Adds the value at `value` as argument `i` of the call: a typed call's words, or the
// addresses libffi takes.
template <bool kTyped>
[[gnu::always_inline]] inline void Pass(const CallPlan& plan, size_t i, void* value, Arguments& arguments) {
  if constexpr (kTyped)
    arguments.nextWord = plan.typedCall.Put(i, value, arguments.words, arguments.nextWord);
  else
    arguments.values.data()[i] = value;
}

// Adds the pointer at `pointer` as argument `i` of the call: a word of its own in a typed call.
template <bool kTyped>
[[gnu::always_inline]] inline void PassPointer(size_t i, void** pointer, Arguments& arguments) {
  if constexpr (kTyped)
    arguments.words[arguments.nextWord++] = reinterpret_cast<ULONG_PTR>(*pointer);
  else
    arguments.values.data()[i] = pointer;
}

// Passes the object's pointer and each parameter: the converted arguments, the defaults of
// omitted ones, and for a retval the storage the method writes its result into. `source` maps parameters to
// arguments when some are named; without, the arguments are the positional ones in reverse
// order.
template <bool kTyped>
HRESULT PrepareArguments(const CallPlan& plan, PVOID& instance, DISPPARAMS& params, const long* source,
                         UINT* argumentError, Slots& slots, Arguments& arguments) {
  PassPointer<kTyped>(0, &instance, arguments);  // the object's pointer first
  const ParamPlan* param = plan.params.data();
  VARIANT* positional = params.rgvarg + params.cArgs;  // positional arguments come last first
  for (size_t p = 0; p < plan.formalCount; ++p, ++param) {
    VARIANT* arg = source ? (source[p] < 0 ? nullptr : &params.rgvarg[source[p]])
                          : (p < params.cArgs ? --positional : nullptr);
    void* value = nullptr;
    // The usual arguments pass straight from the caller's VARIANT: a value of the very type,
    // or the caller's storage of that type for a pointer.
    if (arg != nullptr && param->kind == ParamPlan::Kind::Value && arg->vt == param->vt)
      value = &arg->llVal;
    else if (arg != nullptr && param->kind == ParamPlan::Kind::Pointer && arg->vt == (VT_BYREF | param->vt) &&
             arg->byref != nullptr)
      value = &arg->byref;
    else if (arg == nullptr)
      RETURN_IF_FAILED(PrepareMissing(*param, slots.Take(p), value));
    else
      RETURN_IF_FAILED(
          PrepareArgument(*param, arg, UINT(arg - params.rgvarg), argumentError, slots.Take(p), value));
    Pass<kTyped>(plan, p + 1, value, arguments);
  }
  if (plan.hasRetval) {
    VARIANT& retval = arguments.retval;
    if (param->vt == VT_VARIANT) {
      VariantInit(&retval);
      arguments.retvalPointer = &retval;
    } else {
      retval.vt = VT_EMPTY;
      retval.llVal = 0;
      arguments.retvalPointer = &retval.llVal;
    }
    PassPointer<kTyped>(plan.count, &arguments.retvalPointer, arguments);
  }
  return S_OK;
}

// Calls the function in the object's table; `returned` receives what the method returned
// directly.
template <bool kTyped>
void CallMethod(PVOID instance, const CallPlan& plan, Arguments& arguments, void* returned) {
  void* method = (*static_cast<void***>(instance))[plan.method];
  if constexpr (kTyped) {
    const ULONGLONG value = plan.typedCall.Call(method, arguments.words);
    std::memcpy(returned, &value, sizeof value);
  } else {
    ffi_call(const_cast<ffi_cif*>(&plan.cif), FFI_FN(method), returned, arguments.values.data());
  }
}

// The call's result as a VARIANT, into `result` when the caller wants it: the retval's
// storage, else the value the method returned directly.
[[gnu::always_inline]] inline void ConvertResult(const CallPlan& plan, const VARIANT& retval, const void* returned,
                                                 VARIANT* result) {
  VARIANT discarded;
  VARIANT& target = result ? *result : discarded;
  if (result) ClearOwned(*result);
  // Written in place, field by field: a VARIANT built aside and copied in would be read back
  // whole right after its fields were stored, which stalls.
  std::memset(&target, 0, sizeof target);
  if (plan.hasRetval) {
    const VARTYPE vt = plan.params[plan.count - 1].vt;
    if (vt == VT_VARIANT) {
      target = retval;
    } else {
      target.vt = vt;
      target.llVal = retval.llVal;
    }
  } else if (plan.returnVt != VT_HRESULT && plan.returnVt != VT_VOID) {
    ReturnedValue(plan.returnVt, returned, target);
  }
  if (!result) ClearOwned(discarded);
}

// The call itself once its plan is found: the arguments prepared, the method called, and
// its result or failure reported.
template <bool kTyped>
HRESULT MakeCall(PVOID instance, const CallPlan& plan, DISPPARAMS& params, const long* source, VARIANT* result,
                 EXCEPINFO* exception, UINT* argumentError, REFIID interfaceId) {
  Slots slots(plan.count);
  Arguments arguments(kTyped ? 0 : plan.count + 1);
  RETURN_IF_FAILED(PrepareArguments<kTyped>(plan, instance, params, source, argumentError, slots, arguments));

  alignas(8) unsigned char returned[16] = {};
  CallMethod<kTyped>(instance, plan, arguments, returned);
  if (plan.returnVt == VT_HRESULT) {
    // Integral results come back widened to a full register.
    HRESULT hr = HRESULT(*reinterpret_cast<ffi_sarg*>(returned));
    if (FAILED(hr)) {
      // A VARIANT the method filled before it failed is let go of; nothing else is taken.
      if (plan.hasRetval && plan.params[plan.count - 1].vt == VT_VARIANT) ClearOwned(arguments.retval);
      FillException(exception, hr, instance, interfaceId);
      return DISP_E_EXCEPTION;
    }
  }
  ConvertResult(plan, arguments.retval, returned, result);
  return S_OK;
}

}  // namespace

HRESULT TypeInfo::Invoke(PVOID instance, MEMBERID member, WORD flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* exception, UINT* argumentError) {
  if (!instance) return E_INVALIDARG;
  DISPPARAMS none;
  if (!params) {
    none = {nullptr, nullptr, 0, 0};
    params = &none;
  }
  if (params->cNamedArgs > params->cArgs || (params->cArgs && !params->rgvarg) ||
      (params->cNamedArgs && !params->rgdispidNamedArgs))
    return E_INVALIDARG;

  CallPlans* ready = nullptr;
  RETURN_IF_FAILED(Plans(ready));
  CallPlans& plans = *ready;
  if (plans.forwardsToObject) {
    // A pure dispatch interface has no table of its own: the object's IDispatch answers.
    return static_cast<IDispatch*>(instance)->Invoke(member, IID_NULL, 0, flags, params, result, exception,
                                                     argumentError);
  }

  size_t index = 0;
  MemberIndex::Function* function = plans.index.Find(member, flags, &index);
  if (function == nullptr) return DISP_E_MEMBERNOTFOUND;
  const CallPlan& plan = PlanOf(plans, *function, index);
  RETURN_IF_FAILED(plan.refused);
  // Named arguments are mapped to their parameters first; positional ones need no map.
  CallArray<long, 16> source(params->cNamedArgs ? plan.formalCount : 0);
  if (params->cNamedArgs)
    RETURN_IF_FAILED(MapArguments(*params, plan.formalCount, source.data(), argumentError));
  else if (params->cArgs > plan.formalCount)
    return DISP_E_BADPARAMCOUNT;
  const long* mapped = params->cNamedArgs ? source.data() : nullptr;
  return plan.typed
             ? MakeCall<true>(instance, plan, *params, mapped, result, exception, argumentError, plans.interfaceId)
             : MakeCall<false>(instance, plan, *params, mapped, result, exception, argumentError,
                               plans.interfaceId);
}

}  // namespace velmor::host::oleaut
