// velmor call: creating an instance and calling its members by name, as a scripting client
// does: names through GetIDsOfNames, then Invoke with the command line's words turned into
// VARIANTs the way a script's literals are.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/common/com_helpers.h"
#include "tools/common/command.h"
#include "tools/common/hresult_names.h"
#include "tools/modules/module_bitness.h"
#include "tools/modules/module_calls.h"
#include "tools/modules/module_crash.h"
#include "tools/registry/registry_choice.h"
#include "tools/registry/registry_session.h"

namespace velmor::tools {

namespace {

// RPC_E_DISCONNECTED: what a call of an object that is gone gets.
constexpr HRESULT kDisconnected = HRESULT(0x80010108);

// One member call of the command line: `[--get | --put | --putref] MEMBER [ARG...]`.
struct CallRequest {
  WORD flags = DISPATCH_METHOD | DISPATCH_PROPERTYGET;
  std::string member;
  std::vector<std::string> args;
};

bool IsIdentifier(const std::string& text) {
  if (text.empty() || !(std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_')) return false;
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return i == a.size() && !b[i];
}

// A word of the command line as a script's literal: a whole number is VT_I4 (VT_R8 when it
// does not fit), a number with a fraction or an exponent VT_R8, true/false VT_BOOL,
// "nothing" an empty object reference, "quoted" text and any other word VT_BSTR.
bool LiteralValue(const std::string& word, VARIANT& out, std::string& error) {
  VariantInit(&out);
  std::string text = word;
  if (word.size() >= 2 && word.front() == '"' && word.back() == '"') {
    text = word.substr(1, word.size() - 2);
  } else if (EqualsIgnoringCase(word, "true") || EqualsIgnoringCase(word, "false")) {
    out.vt = VT_BOOL;
    out.boolVal = EqualsIgnoringCase(word, "true") ? VARIANT_TRUE : VARIANT_FALSE;
    return true;
  } else if (EqualsIgnoringCase(word, "nothing")) {
    out.vt = VT_DISPATCH;
    out.pdispVal = nullptr;
    return true;
  } else if (!word.empty() && word.find_first_not_of("+-0123456789.eE") == std::string::npos &&
             word.find_first_of("0123456789") != std::string::npos) {
    const char* start = word.c_str();
    char* end = nullptr;
    errno = 0;
    long long whole = std::strtoll(start, &end, 10);
    if (*end == 0 && errno == 0) {
      if (whole >= -2147483648LL && whole <= 2147483647LL) {
        out.vt = VT_I4;
        out.lVal = LONG(whole);
      } else {
        out.vt = VT_R8;
        out.dblVal = double(whole);
      }
      return true;
    }
    errno = 0;
    double real = std::strtod(start, &end);
    if (*end == 0 && std::isfinite(real)) {
      out.vt = VT_R8;
      out.dblVal = real;
      return true;
    }
  }
  std::basic_string<OLECHAR> wide;
  if (!Utf8ToWide(text, wide)) {
    error = "not UTF-8 text: " + word;
    return false;
  }
  out.vt = VT_BSTR;
  out.bstrVal = SysAllocStringLen(wide.data(), UINT(wide.size()));
  if (!out.bstrVal) {
    out.vt = VT_EMPTY;
    error = "out of memory";
    return false;
  }
  return true;
}

// "VT_I4 5", "VT_BSTR \"text\"", "VT_BOOL true", "VT_DISPATCH nothing", ...
std::string ValueText(const VARIANT& value) {
  const VARIANT* v = &value;
  if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal) v = v->pvarVal;
  std::string text = VarTypeName(v->vt);
  char number[64];
  switch (v->vt) {
    case VT_EMPTY:
    case VT_NULL: return text;
    case VT_BOOL: return text + (v->boolVal ? " true" : " false");
    case VT_BSTR: return text + " \"" + WideToUtf8(v->bstrVal ? v->bstrVal : OLESTR("")) + "\"";
    case VT_UNKNOWN:
    case VT_DISPATCH: return text + (v->punkVal ? " (an object)" : " nothing");
    case VT_ERROR: std::snprintf(number, sizeof number, " 0x%08X", unsigned(v->scode)); break;
    case VT_CY: std::snprintf(number, sizeof number, " %.4f", double(v->cyVal.int64) / 10000); break;
    case VT_R4: std::snprintf(number, sizeof number, " %.7g", double(v->fltVal)); break;
    case VT_R8:
    case VT_DATE: std::snprintf(number, sizeof number, " %.15g", v->dblVal); break;
    default: {
      UniqueVariant asText;
      if (FAILED(VariantChangeType(asText.Get(), v, 0, VT_BSTR))) return text;
      return text + " " + WideToUtf8(asText.Get()->bstrVal);
    }
  }
  return text + number;
}

// Member ids of the class's own members in decimal, the reserved ones (0x60000000 and up,
// negative ones) in hexadecimal.
std::string IdText(DISPID id) {
  char text[32];
  std::snprintf(text, sizeof text, id >= 0 && id < 0x10000 ? "id %d" : "id 0x%08X", int(id));
  return text;
}

std::string FlagsText(WORD flags) {
  if (flags == DISPATCH_PROPERTYPUT) return "put ";
  if (flags == DISPATCH_PROPERTYPUTREF) return "putref ";
  if (flags == DISPATCH_PROPERTYGET) return "get ";
  return "";
}

// The object's own type information, or null when it gives none.
ComPtr<ITypeInfo> ObjectTypeInfo(IDispatch* object) {
  ComPtr<ITypeInfo> typeInfo;
  UINT count = 0;
  if (FAILED(object->GetTypeInfoCount(&count)) || count == 0 || FAILED(object->GetTypeInfo(0, 0, typeInfo.Out())))
    typeInfo.Reset();
  return typeInfo;
}

// Calls `use` with the description of the function that a call of `member` with `flags`
// reaches in `typeInfo`, and its index; false when there is none.
template <typename Use>
bool WithFuncDesc(ITypeInfo* typeInfo, DISPID member, WORD flags, Use use) {
  if (!typeInfo) return false;
  TypeAttrHolder attr(typeInfo);
  if (FAILED(typeInfo->GetTypeAttr(attr.Out())) || !attr) return false;
  for (UINT i = 0; i < attr->cFuncs; ++i) {
    FuncDescHolder desc(typeInfo);
    if (FAILED(typeInfo->GetFuncDesc(i, desc.Out())) || !desc) continue;
    if (desc->memid == member && (desc->invkind & flags)) {
      use(*desc.Get(), i);
      return true;
    }
  }
  return false;
}

// The names of the parameters the member writes back ([out] and [in, out], not the
// retval), by parameter index, read from the object's type information; empty when it has
// none to give.
std::vector<std::string> WrittenParameters(IDispatch* object, DISPID member, WORD flags) {
  std::vector<std::string> written;
  ComPtr<ITypeInfo> typeInfo = ObjectTypeInfo(object);
  WithFuncDesc(typeInfo.Get(), member, flags, [&](const FUNCDESC& desc, UINT) {
    std::vector<BSTR> lent(desc.cParams + 1, nullptr);
    UINT got = 0;
    typeInfo->GetNames(member, lent.data(), UINT(lent.size()), &got);
    const std::vector<UniqueBstr> names(lent.begin(), lent.end());
    written.assign(desc.cParams, "");
    bool any = false;
    for (SHORT p = 0; p < desc.cParams; ++p) {
      USHORT paramFlags = desc.lprgelemdescParam[p].paramdesc.wParamFlags;
      if ((paramFlags & PARAMFLAG_FOUT) && !(paramFlags & PARAMFLAG_FRETVAL)) {
        written[p] = UINT(p + 1) < got ? WideToUtf8(names[p + 1].Get()) : "#" + std::to_string(p + 1);
        any = true;
      }
    }
    if (!any) written.clear();
  });
  return written;
}

// How many arguments a call of the member takes, as its description says: "2 arguments",
// "1 to 3 arguments", "at least 1 argument"; the retval and the locale parameter are not
// passed by the caller. Empty when the object does not describe the member.
std::string ExpectedArguments(IDispatch* object, DISPID member, WORD flags) {
  std::string text;
  ComPtr<ITypeInfo> typeInfo = ObjectTypeInfo(object);
  WithFuncDesc(typeInfo.Get(), member, flags, [&](const FUNCDESC& desc, UINT) {
    int most = 0, least = 0;
    for (SHORT p = 0; p < desc.cParams; ++p) {
      USHORT paramFlags = desc.lprgelemdescParam[p].paramdesc.wParamFlags;
      if (paramFlags & (PARAMFLAG_FRETVAL | PARAMFLAG_FLCID)) continue;
      ++most;
      if (!(paramFlags & (PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT))) least = most;
    }
    // With variable arguments the last parameter takes the rest, none included.
    const bool varargs = desc.cParamsOpt == -1;
    if (varargs) least = std::min(least, most - 1);
    auto count = [](int n) { return std::to_string(n) + (n == 1 ? " argument" : " arguments"); };
    if (varargs)
      text = "at least " + count(least);
    else if (least == most)
      text = count(most);
    else
      text = std::to_string(least) + " to " + count(most);
  });
  return text;
}

// Which of IUnknown's own methods `member` is, if any. A dual or vtable interface lists
// them among its functions, inherited from IUnknown, the root of every interface; a call of
// one of them by name adds or gives back a reference to the object itself.
enum class UnknownMethod { kNone, kQueryInterface, kAddRef, kRelease };

UnknownMethod UnknownMethodOf(IDispatch* object, DISPID member, WORD flags) {
  ComPtr<ITypeInfo> view = ObjectTypeInfo(object);
  if (!view) return UnknownMethod::kNone;
  bool dispatchOnly = false, dualDispatch = false;
  {
    TypeAttrHolder attr(view.Get());
    if (FAILED(view->GetTypeAttr(attr.Out())) || !attr) return UnknownMethod::kNone;
    dispatchOnly = attr->typekind == TKIND_DISPATCH && !(attr->wTypeFlags & TYPEFLAG_FDUAL);
    dualDispatch = attr->typekind == TKIND_DISPATCH && !dispatchOnly;
  }
  // A dispinterface's members are the object's own business: its Invoke answers them.
  if (dispatchOnly) return UnknownMethod::kNone;
  ComPtr<ITypeInfo> type = std::move(view);
  HREFTYPE ref = 0;
  if (dualDispatch) {  // the interface itself, as its table has it
    ComPtr<ITypeInfo> table;
    if (FAILED(type->GetRefTypeOfImplType(UINT(-1), &ref)) || FAILED(type->GetRefTypeInfo(ref, table.Out())))
      return UnknownMethod::kNone;
    type = std::move(table);
  }
  for (int depth = 0; depth < 64; ++depth) {
    bool isUnknown = false;
    WORD bases = 0;
    {
      TypeAttrHolder attr(type.Get());
      if (FAILED(type->GetTypeAttr(attr.Out())) || !attr) return UnknownMethod::kNone;
      isUnknown = IsEqualGUID(attr->guid, IID_IUnknown);
      bases = attr->cImplTypes;
    }
    if (isUnknown) {
      UINT index = UINT(-1);
      WithFuncDesc(type.Get(), member, flags, [&](const FUNCDESC&, UINT i) { index = i; });
      return index == 0   ? UnknownMethod::kQueryInterface
             : index == 1 ? UnknownMethod::kAddRef
             : index == 2 ? UnknownMethod::kRelease
                          : UnknownMethod::kNone;
    }
    ComPtr<ITypeInfo> base;
    if (bases == 0 || FAILED(type->GetRefTypeOfImplType(0, &ref)) || FAILED(type->GetRefTypeInfo(ref, base.Out())))
      return UnknownMethod::kNone;
    type = std::move(base);
  }
  return UnknownMethod::kNone;
}

// A call that failed: what it was, with the argument or the exception it concerns, and
// its result.
struct CallFailure {
  std::string what;
  HRESULT result = E_FAIL;
};

// The call's arguments as Invoke takes them. Each is a variable passed by reference, so
// that a member can write back into it as into a script's variable.
struct InvokeArguments {
  std::vector<size_t> order;             // rgvarg index -> command-line argument index
  std::vector<DISPID> namedIds;          // ids of the leading, named arguments
  std::vector<UniqueVariant> variables;  // the variables the arguments refer to, by rgvarg index
  std::vector<VARIANT> rgvarg;
};

// Sorts the command line's arguments into named ones (name:=value), whose names follow the
// member's in `names`, and positional ones, each in command-line order.
void SplitArguments(const CallRequest& request, std::vector<std::string>& names, std::vector<size_t>& namedArgs,
                    std::vector<size_t>& positionalArgs) {
  for (size_t i = 0; i < request.args.size(); ++i) {
    size_t mark = request.args[i].find(":=");
    if (mark != std::string::npos && IsIdentifier(request.args[i].substr(0, mark))) {
      names.push_back(request.args[i].substr(0, mark));
      namedArgs.push_back(i);
    } else {
      positionalArgs.push_back(i);
    }
  }
}

// Looks up the ids of the member and its named arguments, as `names` lists them. False with
// `failure` naming a name the object does not know (the member when it marks none).
bool LookUpIds(IDispatch* object, const std::vector<std::string>& names, const std::string& label,
               std::vector<DISPID>& ids, CallFailure& failure) {
  std::vector<std::basic_string<OLECHAR>> wideNames(names.size());
  std::vector<LPOLESTR> namePointers;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!Utf8ToWide(names[i], wideNames[i])) {
      failure = {label + ": not UTF-8 text: " + names[i], E_INVALIDARG};
      return false;
    }
    namePointers.push_back(wideNames[i].data());
  }
  ids.assign(names.size(), DISPID_UNKNOWN);
  HRESULT hr = object->GetIDsOfNames(IID_NULL, namePointers.data(), UINT(names.size()), 0, ids.data());
  if (FAILED(hr)) {
    std::string unknown = names[0];
    for (size_t i = 1; i < ids.size(); ++i)
      if (ids[i] == DISPID_UNKNOWN) unknown = names[i];
    failure = {label + ": GetIDsOfNames(" + unknown + ")", hr};
    return false;
  }
  return true;
}

// Lays the arguments out in DISPPARAMS order: the named arguments first (a put's value
// leading, named DISPID_PROPERTYPUT), then the positional ones last to first.
void OrderArguments(bool isPut, const std::vector<DISPID>& ids, const std::vector<size_t>& namedArgs,
                    std::vector<size_t> positionalArgs, InvokeArguments& args) {
  if (isPut) {
    args.order.push_back(positionalArgs.back());
    args.namedIds.push_back(DISPID_PROPERTYPUT);
    positionalArgs.pop_back();
  }
  for (size_t k = 0; k < namedArgs.size(); ++k) {
    args.order.push_back(namedArgs[k]);
    args.namedIds.push_back(ids[k + 1]);
  }
  for (size_t k = positionalArgs.size(); k-- > 0;) args.order.push_back(positionalArgs[k]);
}

// Turns each argument's word into its variable and points the argument at that variable.
bool FillArguments(const CallRequest& request, const std::string& label, InvokeArguments& args,
                   CallFailure& failure) {
  args.variables = std::vector<UniqueVariant>(args.order.size());
  args.rgvarg = std::vector<VARIANT>(args.order.size());
  for (size_t j = 0; j < args.order.size(); ++j) {
    std::string word = request.args[args.order[j]];
    size_t mark = word.find(":=");
    if (mark != std::string::npos && IsIdentifier(word.substr(0, mark))) word = word.substr(mark + 2);
    std::string error;
    if (!LiteralValue(word, *args.variables[j].Out(), error)) {
      failure = {label + ": " + error, E_INVALIDARG};
      return false;
    }
    VariantInit(&args.rgvarg[j]);
    args.rgvarg[j].vt = VT_BYREF | VT_VARIANT;
    args.rgvarg[j].pvarVal = args.variables[j].Get();
  }
  return true;
}

// What a failed Invoke concerns, to follow the call's label: the exception the member
// raised, or the argument it refused; empty when it says neither.
std::string InvokeFailureDetail(IDispatch* object, DISPID member, HRESULT hr, const EXCEPINFO& exception,
                                UINT argumentError, const CallRequest& request, const std::vector<size_t>& order) {
  if (hr == DISP_E_EXCEPTION) {
    std::string source = WideToUtf8(exception.bstrSource), description = WideToUtf8(exception.bstrDescription);
    return ": exception " + (source.empty() ? std::string() : "from " + source + " ") +
           (description.empty() ? std::string() : "\"" + description + "\" ") + "(scode " +
           FormatHResult(exception.scode) + ")";
  }
  if (hr == DISP_E_BADPARAMCOUNT) {
    std::string expected = ExpectedArguments(object, member, request.flags);
    const size_t given = order.size();
    if (!expected.empty())
      return ": takes " + expected + ", " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
  }
  if ((hr == DISP_E_TYPEMISMATCH || hr == DISP_E_PARAMNOTFOUND || hr == DISP_E_OVERFLOW) &&
      argumentError < order.size())
    return ": argument " + std::to_string(order[argumentError] + 1) + " (" + request.args[order[argumentError]] +
           ")";
  return "";
}

// Adds to the report what the member wrote back into its [out] and [in, out] arguments.
void ReportWrittenArguments(IDispatch* object, DISPID member, WORD flags, const InvokeArguments& args,
                            std::string& out) {
  std::vector<std::string> written = WrittenParameters(object, member, flags);
  std::vector<long> argumentOf(written.size(), -1);  // parameter -> rgvarg index
  for (size_t j = 0; j < args.order.size(); ++j) {
    long param = j < args.namedIds.size() ? long(args.namedIds[j]) : long(args.order.size() - 1 - j);
    if (param >= 0 && size_t(param) < written.size()) argumentOf[size_t(param)] = long(j);
  }
  for (size_t p = 0; p < written.size(); ++p)
    if (!written[p].empty() && argumentOf[p] >= 0)
      out += "  " + written[p] + " = " + ValueText(*args.variables[size_t(argumentOf[p])].Get()) + "\n";
}

// Makes one call on `object` and adds its report to `out`; `called` is the member's id.
// False with `failure` when it failed.
bool MakeCall(IDispatch* object, const CallRequest& request, std::string& out, DISPID& called,
              CallFailure& failure) {
  const std::string label = FlagsText(request.flags) + request.member;
  std::vector<std::string> names = {request.member};
  std::vector<size_t> namedArgs, positionalArgs;
  SplitArguments(request, names, namedArgs, positionalArgs);
  const bool isPut = request.flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF);
  if (isPut && positionalArgs.empty()) {
    failure = {label + ": the value to put is a named argument; give it last, without a name", E_INVALIDARG};
    return false;
  }
  std::vector<DISPID> ids;
  if (!LookUpIds(object, names, label, ids, failure)) return false;
  called = ids[0];
  InvokeArguments args;
  OrderArguments(isPut, ids, namedArgs, positionalArgs, args);
  if (!FillArguments(request, label, args, failure)) return false;

  DISPPARAMS params = {args.rgvarg.data(), args.namedIds.data(), UINT(args.rgvarg.size()),
                       UINT(args.namedIds.size())};
  UniqueVariant result;
  EXCEPINFO exception{};
  UINT argumentError = UINT(-1);
  HRESULT hr =
      object->Invoke(ids[0], IID_NULL, 0, request.flags, &params, result.Out(), &exception, &argumentError);
  if (exception.pfnDeferredFillIn) exception.pfnDeferredFillIn(&exception);
  // What an exception carries is the caller's to free.
  const UniqueBstr source(exception.bstrSource), description(exception.bstrDescription),
      helpFile(exception.bstrHelpFile);
  if (FAILED(hr)) {
    failure = {label + InvokeFailureDetail(object, ids[0], hr, exception, argumentError, request, args.order), hr};
    return false;
  }
  out += label + " (" + IdText(ids[0]) + "): " + ValueText(*result.Get()) + "\n";
  ReportWrittenArguments(object, ids[0], request.flags, args, out);
  return true;
}

// Splits the words after the class into calls separated by "--".
bool ParseCalls(const std::vector<std::string>& words, std::vector<CallRequest>& calls, std::string& error) {
  CallRequest current;
  bool memberSeen = false;
  auto finish = [&]() {
    if (!memberSeen) {
      error = "missing member name";
      return false;
    }
    if ((current.flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) && current.args.empty()) {
      error = "a property put needs the value as its last argument";
      return false;
    }
    calls.push_back(current);
    current = CallRequest{};
    memberSeen = false;
    return true;
  };
  for (const std::string& word : words) {
    if (word == "--") {
      if (!finish()) return false;
    } else if (!memberSeen && (word == "--get" || word == "--put" || word == "--putref")) {
      current.flags = word == "--get"   ? WORD(DISPATCH_PROPERTYGET)
                      : word == "--put" ? WORD(DISPATCH_PROPERTYPUT)
                                        : WORD(DISPATCH_PROPERTYPUTREF);
    } else if (!memberSeen) {
      if (word.starts_with("--")) {
        error = "unknown option " + word;
        return false;
      }
      current.member = word;
      memberSeen = true;
    } else {
      current.args.push_back(word);
    }
  }
  return finish();
}

// The options, which come before the class (everything after it belongs to the calls): the
// hive as the other commands take it, the global --registry or the command's own. `next` is
// left at the class; false with `error` for anything else.
[[nodiscard]] bool ParseOptions(const std::vector<std::string>& args, Arguments& registryOption, size_t& next,
                                std::string& error) {
  if (auto global = GlobalRegistry()) registryOption.options.emplace_back("registry", *global);
  for (next = 0; next < args.size() && args[next].starts_with("--"); ++next) {
    if (args[next] == "--registry" && next + 1 < args.size()) {
      registryOption.options.emplace_back("registry", args[++next]);
    } else if (args[next].starts_with("--registry=")) {
      registryOption.options.emplace_back("registry", args[next].substr(11));
    } else {
      error = args[next] == "--registry" ? "option --registry needs a value" : "unknown option " + args[next];
      return false;
    }
  }
  if (next >= args.size()) {
    error = "missing class";
    return false;
  }
  return true;
}

// Makes the calls in order on an instance, taking over the reference its creation gave.
// The references the calls hold on the instance are that one and those that AddRef and
// Release called by name take and give back. Across each call the command holds one of its
// own, so that a Release by name never frees the object while the call still reads what it
// wrote back; what the calls still hold is given back at the end. False with `failure` at
// the first call that fails, or that comes after the last reference was given back.
[[nodiscard]] bool MakeCalls(IDispatch* object, const std::vector<CallRequest>& calls, std::string& report,
                             CallFailure& failure) {
  long callReferences = 1;
  bool ok = true;
  for (const CallRequest& call : calls) {
    if (callReferences == 0) {
      failure = {FlagsText(call.flags) + call.member +
                     ": the instance is gone: a Release by name gave back its last reference",
                 kDisconnected};
      ok = false;
      break;
    }
    object->AddRef();
    DISPID called = DISPID_UNKNOWN;
    ok = MakeCall(object, call, report, called, failure);
    if (ok) {
      switch (UnknownMethodOf(object, called, call.flags)) {
        case UnknownMethod::kAddRef: ++callReferences; break;
        case UnknownMethod::kRelease: --callReferences; break;
        default: break;
      }
    }
    object->Release();
    if (!ok) break;
  }
  for (; callReferences > 0; --callReferences) object->Release();
  return ok;
}

int Run(const std::vector<std::string>& args) {
  Arguments registryOption;
  size_t next = 0;
  std::string error;
  if (!ParseOptions(args, registryOption, next, error)) return UsageError("call", error);
  const std::string target = args[next];
  std::vector<CallRequest> calls;
  if (!ParseCalls(std::vector<std::string>(args.begin() + long(next) + 1, args.end()), calls, error))
    return UsageError("call", error);

  // Calling only reads the registry; nothing is saved.
  RegistrySession session;
  if (int code = OpenRegistry("call", registryOption, false, session)) return code;
  std::basic_string<OLECHAR> wide;
  CLSID clsid{};
  HRESULT hr = Utf8ToWide(target, wide) ? (target.starts_with("{") ? CLSIDFromString(wide.c_str(), &clsid)
                                                                   : CLSIDFromProgID(wide.c_str(), &clsid))
                                        : E_INVALIDARG;
  if (FAILED(hr)) return OperationFailed("call", "class " + target + " in the registry", hr);
  // A class served by a Windows module of the other bitness is called by that bitness's velmor.
  HandOverForeignModule(InprocServerPath(clsid));

  // The report is printed only once every call succeeded: a failed run prints nothing but
  // its one line on standard error.
  std::string report;
  CallFailure failure;
  bool ok = true;
  {
    // The module's code runs from its loading to its unloading.
    ModuleCall calling("while creating and calling " + target);
    ComPtr<IDispatch> created;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, created.OutVoid());
    if (FAILED(hr) || !created)
      return OperationFailed("call", "creating " + target, FAILED(hr) ? hr : E_NOINTERFACE);
    ok = MakeCalls(created.Detach(), calls, report, failure);
    CoFreeUnusedLibraries();
  }
  if (!ok) return OperationFailed("call", failure.what, failure.result);
  std::fputs(report.c_str(), stdout);
  return FinishOutput("call");
}

}  // namespace

extern const Command kCallCommand = {
    "call",
    "create an instance and call its members by name through IDispatch",
    "usage: velmor call [--registry FILE] (PROGID | {CLSID}) [--get | --put | --putref] MEMBER [ARG]...\n"
    "                   [-- [--get | --put | --putref] MEMBER [ARG]...]...\n"
    "\n"
    "Creates one instance of the class and makes each call on it in turn, as a scripting\n"
    "client does: the member's id and the names of named arguments through GetIDsOfNames,\n"
    "then Invoke. Prints each call's result (its type and value) and the arguments the\n"
    "member wrote back. A failing call ends the run: nothing is printed but one line on\n"
    "standard error with the call, the argument it concerns or the exception the member\n"
    "raised (source, description, scode), and the result.\n"
    "\n"
    "Every member the type information maps by name can be called, those it marks\n"
    "restricted too (the IUnknown and IDispatch methods a dual interface lists, which script\n"
    "languages hide): this is a tool for trying a server out. velmor holds a reference of its\n"
    "own across each call, so Release called by name never frees the object under it, and\n"
    "prints what the method returned (the count it left); once the calls have given back\n"
    "every reference they held, a later call on the instance fails (RPC_E_DISCONNECTED).\n"
    "References that AddRef called by name took are given back when the run ends. A class\n"
    "served by a 32-bit Windows DLL is called by the 32-bit velmor (build/host32).\n"
    "\n"
    "Arguments are written as a script's literals and passed as variables, by reference:\n"
    "  42, -7            a whole number: VT_I4 (VT_R8 when it does not fit)\n"
    "  2.5, 1e3          a number with a fraction or an exponent: VT_R8\n"
    "  true, false       VT_BOOL\n"
    "  nothing           an empty object reference (VT_DISPATCH)\n"
    "  \"text\", text      VT_BSTR (quotes keep a word that would read as another type)\n"
    "  name:=value       a named argument\n"
    "\n"
    "  --get             read a property (DISPATCH_PROPERTYGET)\n"
    "  --put             set a property to the last argument (DISPATCH_PROPERTYPUT)\n"
    "  --putref          set an object property by reference (DISPATCH_PROPERTYPUTREF)\n"
    "                    (without one: DISPATCH_METHOD | DISPATCH_PROPERTYGET)\n"
    "  --registry FILE   the hive to read (default $XDG_DATA_HOME/velmor/registry.hiv)\n"
    "\n"
    "exit status: 0 every call succeeded, 1 the class cannot be created or a call failed,\n"
    "2 bad usage or a refused hive.\n"
    "\n"
    "examples:\n"
    "  velmor call Torvane_VELMOR.NIVO_VELMOR GetTypeInfoCount 0\n"
    "  velmor call VelmorCall.Fixture Add 2 3 -- --put Label '\"abc\"' -- --get Label\n",
    Run,
};

}  // namespace velmor::tools
