/*
 * Resolves a ProgID or "{CLSID}" to a class, creates one in-process instance and checks which of
 * IUnknown, IDispatch and INIVO_VELMOR it answers. Through IDispatch it then reads the
 * type-information count, type information 0 and its function names, maps names with
 * GetIDsOfNames, and calls GetTypeInfoCount again through Invoke. Each step appends a line to
 * `out` through Print and keeps its result in the ClassReport. The names ReadTypeInfo collects are
 * what MapNames asks for when the caller gave none. After the instance is released, the module is
 * loaded once more to ask DllCanUnloadNow, and the runtime is then let to unload what it can.
 */
#include "tools/client/class_report.h"

#include <cstdarg>
#include <cstdio>

#include "server/identifiers.h"
#include "tools/common/com_helpers.h"
#include "tools/common/hresult_names.h"
#include "tools/modules/module_bitness.h"
#include "tools/modules/module_calls.h"
#include "tools/modules/module_crash.h"

namespace velmor::tools {

namespace {

// The signature of the module's DllCanUnloadNow export, which ExerciseClass looks up by name.
typedef HRESULT(STDAPICALLTYPE* CanUnloadNowRoutine)();

// Appends printf's output for `format` to `out`.
[[gnu::format(printf, 2, 3)]] void Print(std::string& out, const char* format, ...) {
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  // vsnprintf returns the length the whole text needs, so a value at or past the buffer's size
  // means the text was cut; a negative value is an encoding error, and then nothing is appended.
  const int length = std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (length < 0) return;
  if (static_cast<size_t>(length) < sizeof line) {
    out.append(line, static_cast<size_t>(length));
    return;
  }
  // A line longer than the buffer (a long class name, say): formatted again at its length.
  std::string longer(static_cast<size_t>(length) + 1, '\0');
  // The first va_list has been consumed by then, so it is started again for the second pass.
  va_start(arguments, format);
  std::vsnprintf(longer.data(), longer.size(), format, arguments);
  va_end(arguments);
  out.append(longer.data(), static_cast<size_t>(length));
}

bool Answers(IUnknown* object, REFIID iid) {
  ComPtr<IUnknown> answer;
  // Counts only an exact S_OK together with a non-null pointer; the reference received is given
  // back when `answer` goes out of scope.
  return object->QueryInterface(iid, answer.OutVoid()) == S_OK && answer;
}

// The names of every function the type information describes, in function order.
std::vector<std::string> MemberNames(ITypeInfo* typeInfo) {
  std::vector<std::string> names;
  TypeAttrHolder attr(typeInfo);
  if (FAILED(typeInfo->GetTypeAttr(attr.Out())) || !attr) return names;
  for (UINT i = 0; i < attr->cFuncs; ++i) {
    FuncDescHolder desc(typeInfo);
    // A function whose description cannot be read is skipped, so the list can be shorter than
    // cFuncs.
    if (FAILED(typeInfo->GetFuncDesc(i, desc.Out())) || !desc) continue;
    UniqueBstr name;
    // A property's get and put functions share one memid, so its name appears once for each of
    // them.
    if (SUCCEEDED(typeInfo->GetDocumentation(desc->memid, name.Out(), nullptr, nullptr, nullptr)))
      names.push_back(BstrUtf8(name));
  }
  return names;
}

void ReadTypeInfo(IDispatch* dispatch, std::string& out, ClassReport& report, std::vector<std::string>& allNames) {
  ComPtr<ITypeInfo> typeInfo;
  report.typeInfoResult = dispatch->GetTypeInfo(0, 0, typeInfo.Out());
  Print(out, "GetTypeInfo(0): %s\n", FormatHResult(report.typeInfoResult).c_str());
  if (FAILED(report.typeInfoResult) || !typeInfo) return;
  UniqueBstr name;
  // MEMBERID_NIL asks for the type's own name; the result is not checked, so typeName stays empty
  // when this fails.
  typeInfo->GetDocumentation(MEMBERID_NIL, name.Out(), nullptr, nullptr, nullptr);
  report.typeName = BstrUtf8(name);
  TypeAttrHolder attr(typeInfo.Get());
  if (SUCCEEDED(typeInfo->GetTypeAttr(attr.Out())) && attr) {
    report.typeKind = attr->typekind;
    Print(out, "  type information: %s, %s %s, flags %s, %u functions\n", report.typeName.c_str(),
          TypeKindName(attr->typekind), GuidText(attr->guid).c_str(), TypeFlagsText(attr->wTypeFlags).c_str(),
          attr->cFuncs);
  } else {
    Print(out, "  type information: %s (attributes unreadable)\n", report.typeName.c_str());
  }
  // Reached only when GetTypeInfo succeeded; otherwise `allNames` keeps whatever the caller passed
  // in, which is empty in ExerciseClass.
  allNames = MemberNames(typeInfo.Get());
}

void MapNames(IDispatch* dispatch, const std::vector<std::string>& names, std::string& out, ClassReport& report) {
  // Stays S_OK when there are no names; when several names fail, the last failure is the one kept.
  report.idsResult = S_OK;
  Print(out, "GetIDsOfNames:\n");
  for (const std::string& name : names) {
    std::basic_string<OLECHAR> wide;
    DISPID id = DISPID_UNKNOWN;
    // Stands when the name is not valid UTF-8, in which case the object is never asked.
    HRESULT hr = E_INVALIDARG;
    if (Utf8ToWide(name, wide)) {
      LPOLESTR text = wide.data();
      hr = dispatch->GetIDsOfNames(IID_NULL, &text, 1, 0, &id);
    }
    if (FAILED(hr)) {
      report.idsResult = hr;
      Print(out, "  %-20s %s\n", name.c_str(), FormatHResult(hr).c_str());
      // Reset so that report.ids never carries an id written by a call that failed.
      id = DISPID_UNKNOWN;
    } else {
      Print(out, "  %-20s 0x%08X (%d)\n", name.c_str(), static_cast<unsigned>(id), id);
    }
    report.ids.emplace_back(name, id);
  }
}

// Calls GetTypeInfoCount through Invoke, as a late-bound client would: one by-reference
// unsigned argument that receives the count.
void InvokeGetTypeInfoCount(IDispatch* dispatch, std::string& out, ClassReport& report) {
  // Kept in a writable array because GetIDsOfNames takes non-const LPOLESTR names.
  OLECHAR nameText[] = {'G', 'e', 't', 'T', 'y', 'p', 'e', 'I', 'n', 'f', 'o', 'C', 'o', 'u', 'n', 't', 0};
  LPOLESTR name = nameText;
  DISPID member = DISPID_UNKNOWN;
  HRESULT hr = dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &member);
  if (FAILED(hr)) {
    report.invokeResult = hr;
    Print(out, "Invoke(GetTypeInfoCount): its member id is unknown: %s\n", FormatHResult(hr).c_str());
    return;
  }
  // Set to all ones before the call; a member that succeeds without writing the count therefore
  // prints 4294967295.
  UINT count = 0xFFFFFFFF;
  VARIANTARG argument;
  VariantInit(&argument);
  argument.vt = VT_UINT | VT_BYREF;
  argument.puintVal = &count;
  // One positional argument and no named ones.
  DISPPARAMS params = {&argument, nullptr, 1, 0};
  EXCEPINFO exception{};
  UINT argumentError = 0;
  report.invokeResult =
      dispatch->Invoke(member, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, &exception, &argumentError);
  // What an exception carries is the caller's to free.
  const UniqueBstr source(exception.bstrSource), description(exception.bstrDescription),
      helpFile(exception.bstrHelpFile);
  if (SUCCEEDED(report.invokeResult)) report.invokedCount = count;
  Print(out, "Invoke(0x%08X GetTypeInfoCount, DISPATCH_METHOD, [VT_UINT | VT_BYREF]): %s",
        static_cast<unsigned>(member), FormatHResult(report.invokeResult).c_str());
  if (SUCCEEDED(report.invokeResult))
    Print(out, ", count written: %u", count);
  else if (report.invokeResult == DISP_E_TYPEMISMATCH || report.invokeResult == DISP_E_PARAMNOTFOUND)
    Print(out, ", argument %u", argumentError);
  out += "\n";
}

}  // namespace

bool ExerciseClass(const std::string& target, const std::vector<std::string>& names, std::string& out,
                   ClassReport& report, std::string& error) {
  std::basic_string<OLECHAR> wide;
  if (!Utf8ToWide(target, wide)) {
    error = "not a class name: " + target;
    return false;
  }
  // Text that starts with a brace is read as a CLSID string; anything else is looked up as a
  // ProgID.
  HRESULT hr = target.starts_with("{") ? CLSIDFromString(wide.c_str(), &report.clsid)
                                       : CLSIDFromProgID(wide.c_str(), &report.clsid);
  if (FAILED(hr)) {
    error = "cannot find the class " + target + " in the registry: " + FormatHResult(hr);
    return false;
  }
  // A class served by a Windows module of the other bitness is created by that bitness's velmor.
  HandOverForeignModule(InprocServerPath(report.clsid));
  Print(out, "class %s: %s\n", target.c_str(), GuidText(report.clsid).c_str());

  {
    // The module's code runs from its loading to the instance's release.
    ModuleCall creating("while creating and calling " + target);
    // Declared inside the ModuleCall scope, so the instance and the IDispatch pointer are released
    // before that scope ends.
    ComPtr<IUnknown> object;
    hr = CoCreateInstance(report.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.OutVoid());
    if (FAILED(hr) || !object) {
      error = "cannot create " + target + ": " + FormatHResult(hr);
      return false;
    }
    Print(out, "CoCreateInstance(IUnknown): %s\n", FormatHResult(hr).c_str());

    report.answersUnknown = Answers(object.Get(), IID_IUnknown);
    report.answersDispatch = Answers(object.Get(), IID_IDispatch);
    report.answersInterface = Answers(object.Get(), IID_INIVO_VELMOR);
    Print(out, "QueryInterface: IUnknown %s, IDispatch %s, INIVO_VELMOR %s\n",
          report.answersUnknown ? "yes" : "no", report.answersDispatch ? "yes" : "no",
          report.answersInterface ? "yes" : "no");

    ComPtr<IDispatch> dispatch;
    if (object->QueryInterface(IID_IDispatch, dispatch.OutVoid()) == S_OK && dispatch) {
      report.countResult = dispatch->GetTypeInfoCount(&report.typeInfoCount);
      Print(out, "GetTypeInfoCount: %s, count %u\n", FormatHResult(report.countResult).c_str(),
            report.typeInfoCount);
      std::vector<std::string> allNames;
      ReadTypeInfo(dispatch.Get(), out, report, allNames);
      // An empty `names` falls back to every function the type information listed.
      MapNames(dispatch.Get(), names.empty() ? allNames : names, out, report);
      InvokeGetTypeInfoCount(dispatch.Get(), out, report);
    }
  }
  out += "released the instance\n";

  // Ask the module itself whether it may go, through the same counted module the runtime
  // loaded; then let the runtime unload what it can.
  std::string path = InprocServerPath(report.clsid);
  ModuleCall unloading("while " + target + " was unloaded");
  // An empty path gives a null module, and the else branch then prints an empty module name.
  UniqueModule module(path.empty() ? nullptr : LoadLibraryA(path.c_str()));
  if (module) {
    auto canUnloadNow = reinterpret_cast<CanUnloadNowRoutine>(
        reinterpret_cast<void*>(GetProcAddress(module.Get(), "DllCanUnloadNow")));
    // E_FAIL is recorded when the module has no DllCanUnloadNow export.
    report.canUnloadNow = canUnloadNow ? canUnloadNow() : E_FAIL;
    // The module is released before CoFreeUnusedLibraries runs, so this extra load does not keep
    // the module in memory.
    module.Reset();
    Print(out, "DllCanUnloadNow: %s\n", FormatHResult(report.canUnloadNow).c_str());
  } else {
    Print(out, "DllCanUnloadNow: the module %s cannot be loaded\n", path.c_str());
  }
  CoFreeUnusedLibraries();
  // True even when later steps failed; their results are in `report`, not in `error`.
  return true;
}

}  // namespace velmor::tools
