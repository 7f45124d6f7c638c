// ITypeInfo2 over one type of a read library: attributes, functions, variables, names,
// documentation, implemented types, references and custom data. Invoke and name mapping
// are in type_info_dispatch.cpp.
#include <deque>
#include <new>

#include "platform/host/kernel/allocator.h"
#include "platform/host/oleaut/type_info.h"
#include "platform/host/oleaut/type_lib.h"

namespace velmor::host::oleaut {

namespace {

// ExportRef numbers a reference from another library as this bit plus four times its slot in
// foreignRefs_, keeping the two low bits clear, e.g. slot 2 becomes 0x80000008; ResolveRef
// recognises that shape before trying imports or local offsets.
constexpr HREFTYPE kForeignRefBit = 0x80000000;
// Bounds base-interface recursion in CollectVtableFuncs and alias hops in ResolveUserType, so a
// cycle in a read library ends rather than looping; the former stops adding bases at that depth,
// the latter fails.
constexpr int kMaxBaseDepth = 32;
// A dispatch interface's table is IDispatch's: seven slots of this process's pointers.
constexpr WORD kDispatchVtableSize = 7 * sizeof(void*);

// Storage behind the descriptions handed to callers; released as one block.
struct DescStorage {
  // Deques rather than vectors: Fill and FillElem keep pointers to elements while adding more, and
  // emplace_back on a deque never moves existing elements, where a vector's growth would leave
  // those pointers dangling.
  std::deque<TYPEDESC> typeDescs;
  std::deque<std::vector<unsigned char>> arrayDescs;
  std::deque<PARAMDESCEX> defaults;
  // Resized once by GetFuncDesc before any element is filled or its data pointer taken, and never
  // grown afterwards, so lprgelemdescParam stays valid.
  std::vector<ELEMDESC> params;
  std::deque<UniqueVariant> values;

  // Fills `out` from `node`; hreftypes from another library are renumbered by `mapRef`.
  template <typename MapRef>
  void Fill(const TypeDescNode& node, TYPEDESC& out, MapRef&& mapRef) {
    // vt is copied with its flag bits; only the switch masks them off.
    out.vt = node.vt;
    // Cleared first so types that carry no pointer hand out null in the union.
    out.lptdesc = nullptr;
    switch (node.vt & VT_TYPEMASK) {
      case VT_PTR:
      case VT_SAFEARRAY: {
        // Taken before filling: the nested levels are added behind this one.
        TYPEDESC& inner = typeDescs.emplace_back();
        out.lptdesc = &inner;
        Fill(*node.inner, inner, mapRef);
        break;
      }
      case VT_CARRAY: {
        // A node with no bounds list gives a zero-dimension array whose block is exactly
        // sizeof(ARRAYDESC).
        const size_t dims = node.bounds ? node.bounds->size() : 0;
        // ARRAYDESC already has room for one bound, so dims - 1 more are added: two dimensions
        // give sizeof(ARRAYDESC) plus one 8-byte SAFEARRAYBOUND.
        arrayDescs.emplace_back(sizeof(ARRAYDESC) + sizeof(SAFEARRAYBOUND) * (dims == 0 ? 0 : dims - 1));
        // The byte vector's buffer stays where it is when the deque grows, so the ARRAYDESC
        // pointer handed out stays valid.
        auto* array = reinterpret_cast<ARRAYDESC*>(arrayDescs.back().data());
        Fill(*node.inner, array->tdescElem, mapRef);
        array->cDims = USHORT(dims);
        for (size_t i = 0; i < dims; ++i) array->rgbounds[i] = (*node.bounds)[i];
        out.lpadesc = array;
        break;
      }
      // Only user-defined types carry a reference; it goes through mapRef so that one declared in
      // another library can later be resolved through this view.
      case VT_USERDEFINED: out.hreftype = mapRef(node.hrefType); break;
      default: break;
    }
  }
  // Zeroing first leaves idldesc blank for returns and variables; with a parameter it adds the
  // flags and, when there is a default, a PARAMDESCEX kept in defaults.
  void FillElem(const TypeDescNode& node, const ParamInfo* param, ELEMDESC& out, auto&& mapRef) {
    std::memset(&out, 0, sizeof out);
    Fill(node, out.tdesc, mapRef);
    if (!param) return;
    out.paramdesc.wParamFlags = param->flags;
    if (param->hasDefault) {
      defaults.emplace_back();
      PARAMDESCEX& ex = defaults.back();
      ex.cBytes = sizeof(PARAMDESCEX);
      StoredToVariant(param->defaultValue, ex.varDefaultValue);
      out.paramdesc.pparamdescex = &ex;
    }
  }
  DescStorage() = default;
  // The description handed out points into this storage, so it is never copied.
  DescStorage(const DescStorage&) = delete;
  DescStorage& operator=(const DescStorage&) = delete;
  // A default value may own a string or object, so each is cleared before its deque goes.
  ~DescStorage() {
    for (PARAMDESCEX& ex : defaults) VariantClear(&ex.varDefaultValue);
  }
};

// The description comes first, so the pointer handed out is the block's.
struct TypeAttrBlock {
  // The Release methods cast the handed-out description back to its block, so only a pointer that
  // came from the matching Get call may reach them.
  TYPEATTR attr;
  DescStorage storage;
};
struct FuncDescBlock {
  FUNCDESC desc;
  DescStorage storage;
};
struct VarDescBlock {
  VARDESC desc;
  DescStorage storage;
};

// Descriptions belong to the caller: they count against the allocation budget and as
// live blocks until released.
template <typename Block>
Block* NewBlock() {
  // Fails before building anything when the allocation budget says so; Block{} value-initialises,
  // so every description field not written later reads zero or null.
  if (ShouldFailAllocation()) return nullptr;
  Block* block = new (std::nothrow) Block{};
  if (block) NoteBlockAllocated();
  return block;
}

template <typename Block>
void DeleteBlock(Block* block) {
  // A null pointer is accepted and leaves the live-block count unchanged.
  if (!block) return;
  NoteBlockFreed();
  delete block;
}

// The parameters a view shows for a function: in the dispatch form of a dual interface an
// HRESULT function shows its retval parameter as its result instead.
struct Presented {
  // The return type and the parameter count the view shows, which may differ from what is stored.
  const TypeDescNode* returnType;
  size_t paramCount;
};

// Only a dispatch-form function returning VT_HRESULT changes: its result becomes VT_VOID, and if
// its last parameter is a retval pointer, the pointee becomes the result and the count drops by
// one. E.g. HRESULT Get([out, retval] LONG* v) shows as LONG Get() with no parameters.
Presented Present(const MemberFunc& member) {
  const FuncInfo& f = *member.info;
  Presented p{&f.returnType, f.params.size()};
  if (member.dispatchForm && f.returnType.vt == VT_HRESULT) {
    // Built once and shared by every result that needs a void return, so the pointer in Presented
    // never dangles.
    static const TypeDescNode kVoid = [] {
      TypeDescNode node;
      node.vt = VT_VOID;
      return node;
    }();
    p.returnType = &kVoid;
    if (!f.params.empty()) {
      const ParamInfo& last = f.params.back();
      if ((last.flags & PARAMFLAG_FRETVAL) && last.type.vt == VT_PTR && last.type.inner) {
        p.returnType = last.type.inner.get();
        p.paramCount = f.params.size() - 1;
      }
    }
  }
  return p;
}

}  // namespace

// interfaceView picks the interface face of a dual dispatch entry; both faces share the library
// and index, and methods check the flag to decide what they show.
TypeInfo::TypeInfo(TypeLib& library, UINT index, bool interfaceView)
    : library_(library), index_(index), interfaceView_(interfaceView) {}

TypeInfo::~TypeInfo() = default;

// Read afresh from the library's data on every query through index_, so the view holds no copy of
// the entry.
const TypeEntry& TypeInfo::Entry() const { return library_.Data().types[index_]; }

// The interface face of a dual dispatch entry reports TKIND_INTERFACE; every other view reports
// the stored kind.
TYPEKIND TypeInfo::Kind() const { return interfaceView_ ? TKIND_INTERFACE : Entry().kind; }

// True only for the dispatch face of a dual entry, whose other face is library_.View(index_,
// true).
bool TypeInfo::IsDualDispatchView() const {
  return !interfaceView_ && Entry().kind == TKIND_DISPATCH && (Entry().flags & TYPEFLAG_FDUAL);
}

HRESULT TypeInfo::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  // kHostTypeInfo is answered with the same pointer as the public interfaces.
  if (riid == IID_IUnknown || riid == IID_ITypeInfo || riid == IID_ITypeInfo2 || riid == kHostTypeInfo) {
    *object = static_cast<ITypeInfo2*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// A view has no count of its own: each reference goes to the library, so a caller holding any view
// keeps the whole library loaded.
ULONG TypeInfo::AddRef() { return library_.AddRef(); }
ULONG TypeInfo::Release() { return library_.Release(); }

// --- functions as the view shows them ---------------------------------------------------

HRESULT TypeInfo::CollectVtableFuncs(std::vector<MemberFunc>& funcs, int depth) {
  // Bases are collected before the type's own functions, so the list follows the table with
  // inherited slots first; at depth kMaxBaseDepth further bases are left out without error.
  const TypeEntry& entry = Entry();
  if (entry.hasBase && depth < kMaxBaseDepth) {
    TypeInfo* base = nullptr;
    RETURN_IF_FAILED(ResolveRef(entry.baseType, &base));
    // A base resolved to the dispatch face of a dual entry is walked through its interface face,
    // which holds the table's functions.
    if (base->IsDualDispatchView()) base = &base->library_.View(base->index_, true);
    RETURN_IF_FAILED(base->CollectVtableFuncs(funcs, depth + 1));
  }
  // declaringView is this view, so references in these functions are later resolved against the
  // library that declared them.
  for (const FuncInfo& f : entry.funcs) funcs.push_back({&f, this, false});
  return S_OK;
}

// Built once under mutex_ and cached in funcs_; the returned pointer stays valid because funcs_ is
// not rebuilt once funcsReady_ is set. A failed build caches nothing, so the next call tries
// again.
HRESULT TypeInfo::Funcs(const std::vector<MemberFunc>*& funcs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!funcsReady_) {
    std::vector<MemberFunc> made;
    if (IsDualDispatchView()) {
      // A dual interface's dispatch description shows every function of its table, the
      // inherited ones included, as dispatch functions.
      RETURN_IF_FAILED(library_.View(index_, true).CollectVtableFuncs(made, 0));
      // CollectVtableFuncs always adds entries with dispatchForm false, so the flag is set
      // afterwards.
      for (MemberFunc& f : made) f.dispatchForm = true;
    } else {
      for (const FuncInfo& f : Entry().funcs) made.push_back({&f, this, false});
    }
    funcs_ = std::move(made);
    funcsReady_ = true;
  }
  funcs = &funcs_;
  return S_OK;
}

// No match is S_OK with found null; only a failure to build the list is an error. The first
// function with the id wins, so of a property's get and put the earlier-listed one is found.
HRESULT TypeInfo::FindFunc(MEMBERID member, const MemberFunc*& found) {
  found = nullptr;
  const std::vector<MemberFunc>* funcs = nullptr;
  RETURN_IF_FAILED(Funcs(funcs));
  for (const MemberFunc& func : *funcs) {
    if (func.info->memberId == member) {
      found = &func;
      return S_OK;
    }
  }
  return S_OK;
}

// --- references -------------------------------------------------------------------------

HREFTYPE TypeInfo::ExportRef(TypeInfo* declaringView, HREFTYPE refType) {
  // References from the view's own library pass through unchanged; a foreign (view, reference)
  // pair is looked up linearly, so the same pair always gets the same slot and number.
  if (&declaringView->library_ == &library_) return refType;
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < foreignRefs_.size(); ++i)
    if (foreignRefs_[i].first == declaringView && foreignRefs_[i].second == refType)
      return kForeignRefBit | HREFTYPE(i << 2);
  foreignRefs_.emplace_back(declaringView, refType);
  return kForeignRefBit | HREFTYPE((foreignRefs_.size() - 1) << 2);
}

HRESULT TypeInfo::ResolveRef(HREFTYPE refType, TypeInfo** typeInfo) {
  *typeInfo = nullptr;
  const LibraryData& data = library_.Data();
  // -1 is the value for no type and never resolves.
  if (refType == HREFTYPE(-1)) return TYPE_E_ELEMENTNOTFOUND;
  if ((refType & kForeignRefBit) && (refType & 3) == 0) {
    std::pair<TypeInfo*, HREFTYPE> foreign;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      size_t i = (refType & ~kForeignRefBit) >> 2;
      if (i >= foreignRefs_.size()) return TYPE_E_ELEMENTNOTFOUND;
      foreign = foreignRefs_[i];
    }
    // Resolved by the declaring view after the lock is dropped, so no two views' mutexes are held
    // at once; that view belongs to another library, since ExportRef returns same-library
    // references unchanged.
    return foreign.first->ResolveRef(foreign.second, typeInfo);
  }
  if (refType & kImportBit) {
    // The reference with its two low bits cleared is the key matched against the offsets in
    // data.imports.
    DWORD offset = refType & ~3u;
    for (const auto& [importOffset, import] : data.imports) {
      if (importOffset != offset) continue;
      ITypeLib* imported = nullptr;
      RETURN_IF_FAILED(library_.ImportedLibrary(import.file, &imported));
      ComPtr<ITypeInfo> found;
      RETURN_IF_FAILED(import.byGuid ? imported->GetTypeInfoOfGuid(import.guid, found.Out())
                                     : imported->GetTypeInfo(import.index, found.Out()));
      // The imported library stays loaded as long as this one, so no reference is kept.
      *typeInfo = AsHostTypeInfo(found.Get());
      return *typeInfo ? S_OK : TYPE_E_ELEMENTNOTFOUND;
    }
    return TYPE_E_ELEMENTNOTFOUND;
  }
  HREFTYPE local = refType & ~kInterfaceViewBit;
  // A local reference is a byte offset into the type table: it must be a multiple of
  // kTypeEntrySize and fall inside the table, and the quotient is the entry index.
  if (local % kTypeEntrySize != 0 || local / kTypeEntrySize >= data.types.size()) return TYPE_E_ELEMENTNOTFOUND;
  UINT index = local / kTypeEntrySize;
  bool interfaceView = (refType & kInterfaceViewBit) != 0;
  const TypeEntry& target = data.types[index];
  // The interface-view bit is valid only on a dual dispatch entry, the only kind with a second
  // face.
  if (interfaceView && !(target.kind == TKIND_DISPATCH && (target.flags & TYPEFLAG_FDUAL)))
    return TYPE_E_ELEMENTNOTFOUND;
  *typeInfo = &library_.View(index, interfaceView);
  return S_OK;
}

// Follows aliases to the first user type that is not an alias, reporting its kind and GUID; each
// hop resolves through the view that declared the alias, since references are relative to a
// library. A chain ending in a plain type gives TKIND_MAX with the last alias's GUID.
HRESULT TypeInfo::ResolveUserType(const TypeDescNode& type, TypeDescNode& resolved, TYPEKIND& kind, GUID& guid) {
  TypeInfo* view = this;
  TypeDescNode current = type;
  for (int depth = 0; current.vt == VT_USERDEFINED; ++depth) {
    // After 33 hops the chain counts as broken and the call fails.
    if (depth > kMaxBaseDepth) return TYPE_E_ELEMENTNOTFOUND;
    TypeInfo* target = nullptr;
    RETURN_IF_FAILED(view->ResolveRef(current.hrefType, &target));
    kind = target->Kind();
    guid = target->Entry().guid;
    if (kind != TKIND_ALIAS) {
      resolved = current;
      return S_OK;
    }
    current = target->Entry().aliasType;
    view = target;
  }
  kind = TKIND_MAX;
  resolved = current;
  return S_OK;
}

HRESULT TypeInfo::GetRefTypeInfo(HREFTYPE refType, ITypeInfo** typeInfo) {
  if (!typeInfo) return E_INVALIDARG;
  TypeInfo* found = nullptr;
  // On failure *typeInfo is null; a found view gets a reference, which counts on its own library.
  HRESULT hr = ResolveRef(refType, &found);
  *typeInfo = found;
  if (found) found->AddRef();
  return hr;
}

HRESULT TypeInfo::GetRefTypeOfImplType(UINT index, HREFTYPE* refType) {
  if (!refType) return E_INVALIDARG;
  const TypeEntry& entry = Entry();
  HREFTYPE self = index_ * kTypeEntrySize;
  // Index -1 asks for the other face of a dual interface: the dispatch face gets its own offset
  // with kInterfaceViewBit, the interface face the plain offset; any other type fails.
  if (index == UINT(-1)) {
    // The two views of a dual interface lead to each other.
    if (!IsDualDispatchView() && !interfaceView_) return TYPE_E_ELEMENTNOTFOUND;
    *refType = IsDualDispatchView() ? self | kInterfaceViewBit : self;
    return S_OK;
  }
  // A coclass lists its implemented interfaces; any other kind has at most its one base, at index
  // 0.
  if (entry.kind == TKIND_COCLASS) {
    if (index >= entry.implTypes.size()) return TYPE_E_ELEMENTNOTFOUND;
    *refType = entry.implTypes[index].hrefType;
    return S_OK;
  }
  if (index == 0 && entry.hasBase) {
    *refType = entry.baseType;
    return S_OK;
  }
  return TYPE_E_ELEMENTNOTFOUND;
}

HRESULT TypeInfo::GetImplTypeFlags(UINT index, INT* flags) {
  if (!flags) return E_INVALIDARG;
  const TypeEntry& entry = Entry();
  if (entry.kind == TKIND_COCLASS) {
    if (index >= entry.implTypes.size()) return TYPE_E_ELEMENTNOTFOUND;
    *flags = entry.implTypes[index].flags;
    return S_OK;
  }
  // A base interface carries no implementation flags, so it reports 0.
  if (index == 0 && entry.hasBase) {
    *flags = 0;
    return S_OK;
  }
  return TYPE_E_ELEMENTNOTFOUND;
}

// --- descriptions -----------------------------------------------------------------------

HRESULT TypeInfo::GetTypeAttr(TYPEATTR** attr) {
  if (!attr) return E_INVALIDARG;
  *attr = nullptr;
  const TypeEntry& entry = Entry();
  const std::vector<MemberFunc>* funcs = nullptr;
  // cFuncs comes from the view's function list, so a dual dispatch view counts inherited functions
  // too.
  RETURN_IF_FAILED(Funcs(funcs));
  const size_t funcCount = funcs->size();
  auto* block = NewBlock<TypeAttrBlock>();
  if (!block) return E_OUTOFMEMORY;
  TYPEATTR& a = block->attr;
  a.guid = entry.guid;
  a.lcid = library_.Data().lcid;
  a.memidConstructor = MEMBERID_NIL;
  a.memidDestructor = MEMBERID_NIL;
  a.cbSizeInstance = entry.sizeInstance;
  a.typekind = Kind();
  a.cFuncs = WORD(funcCount);
  // The interface face shows no variables.
  a.cVars = interfaceView_ ? 0 : WORD(entry.vars.size());
  // A coclass counts its implemented interfaces; other kinds count 1 for a base or 0.
  a.cImplTypes = entry.kind == TKIND_COCLASS ? WORD(entry.implTypes.size()) : WORD(entry.hasBase ? 1 : 0);
  // A dispatch kind reports IDispatch's table size rather than the stored one; the interface face
  // of a dual entry keeps the stored size.
  a.cbSizeVft = a.typekind == TKIND_DISPATCH ? kDispatchVtableSize : entry.sizeVft;
  a.cbAlignment = entry.alignment;
  a.wTypeFlags = entry.flags;
  a.wMajorVerNum = entry.majorVersion;
  a.wMinorVerNum = entry.minorVersion;
  // Alias references keep their stored numbers, since tdescAlias is resolved through this view's
  // own library.
  if (entry.kind == TKIND_ALIAS) block->storage.Fill(entry.aliasType, a.tdescAlias, [](HREFTYPE h) { return h; });
  *attr = &block->attr;
  return S_OK;
}

void TypeInfo::ReleaseTypeAttr(TYPEATTR* attr) { DeleteBlock(reinterpret_cast<TypeAttrBlock*>(attr)); }

HRESULT TypeInfo::GetFuncDesc(UINT index, FUNCDESC** desc) {
  if (!desc) return E_INVALIDARG;
  *desc = nullptr;
  const std::vector<MemberFunc>* list = nullptr;
  RETURN_IF_FAILED(Funcs(list));
  const std::vector<MemberFunc>& funcs = *list;
  if (index >= funcs.size()) return TYPE_E_ELEMENTNOTFOUND;
  const MemberFunc& member = funcs[index];
  const FuncInfo& f = *member.info;
  // Present decides how many parameters and which return type this view shows.
  Presented shown = Present(member);
  auto* block = NewBlock<FuncDescBlock>();
  if (!block) return E_OUTOFMEMORY;
  // References in an inherited function are numbered through ExportRef, so GetRefTypeInfo on this
  // view finds them even when another library declared them.
  auto mapRef = [&](HREFTYPE h) { return ExportRef(member.declaringView, h); };
  FUNCDESC& d = block->desc;
  d.memid = f.memberId;
  d.funckind = (member.dispatchForm || Kind() == TKIND_DISPATCH) ? FUNC_DISPATCH : f.funcKind;
  d.invkind = f.invokeKind;
  d.callconv = f.callConv;
  d.oVft = f.vtableOffset;
  d.wFuncFlags = f.flags;
  d.cParams = SHORT(shown.paramCount);
  d.cParamsOpt = f.optionalParams;
  block->storage.FillElem(*shown.returnType, nullptr, d.elemdescFunc, mapRef);
  // Sized before filling so params.data() is final; the loop takes the first paramCount stored
  // parameters, which leaves out a hidden retval since it is the last.
  block->storage.params.resize(shown.paramCount);
  for (size_t i = 0; i < shown.paramCount; ++i)
    block->storage.FillElem(f.params[i].type, &f.params[i], block->storage.params[i], mapRef);
  d.lprgelemdescParam = shown.paramCount ? block->storage.params.data() : nullptr;
  *desc = &block->desc;
  return S_OK;
}

void TypeInfo::ReleaseFuncDesc(FUNCDESC* desc) { DeleteBlock(reinterpret_cast<FuncDescBlock*>(desc)); }

HRESULT TypeInfo::GetVarDesc(UINT index, VARDESC** desc) {
  if (!desc) return E_INVALIDARG;
  *desc = nullptr;
  const TypeEntry& entry = Entry();
  if (interfaceView_ || index >= entry.vars.size()) return TYPE_E_ELEMENTNOTFOUND;
  const VarInfo& v = entry.vars[index];
  auto* block = NewBlock<VarDescBlock>();
  if (!block) return E_OUTOFMEMORY;
  VARDESC& d = block->desc;
  d.memid = v.memberId;
  d.varkind = v.varKind;
  d.wVarFlags = v.flags;
  // Variables are the entry's own, so references keep their stored numbers.
  block->storage.FillElem(v.type, nullptr, d.elemdescVar, [](HREFTYPE h) { return h; });
  // Constants get their value as a VARIANT owned by the block; the others an instance offset in
  // the same union.
  if (v.varKind == VAR_CONST) {
    block->storage.values.emplace_back();
    StoredToVariant(v.constantValue, *block->storage.values.back().Get());
    d.lpvarValue = block->storage.values.back().Get();
  } else {
    d.oInst = v.instanceOffset;
  }
  *desc = &block->desc;
  return S_OK;
}

void TypeInfo::ReleaseVarDesc(VARDESC* desc) { DeleteBlock(reinterpret_cast<VarDescBlock*>(desc)); }

// --- names and documentation ------------------------------------------------------------

HRESULT TypeInfo::GetNames(MEMBERID member, BSTR* names, UINT maxNames, UINT* count) {
  if (!count) return E_INVALIDARG;
  *count = 0;
  std::vector<const std::u16string*> found;
  const MemberFunc* f = nullptr;
  // Functions are searched first through the view's list; variables only when no function has the
  // id and this is not the interface face.
  RETURN_IF_FAILED(FindFunc(member, f));
  if (f) {
    found.push_back(&f->info->name);
    Presented shown = Present(*f);
    // Parameter names follow, leaving out the retval one that the dispatch form shows as the
    // result.
    for (size_t i = 0; i < shown.paramCount; ++i) found.push_back(&f->info->params[i].name);
  } else {
    for (const VarInfo& v : Entry().vars)
      if (!interfaceView_ && v.memberId == member) {
        found.push_back(&v.name);
        break;
      }
  }
  if (found.empty()) return TYPE_E_ELEMENTNOTFOUND;
  // names may be null only with maxNames 0, which still checks that the member exists and returns
  // count 0.
  if (maxNames && !names) return E_INVALIDARG;
  UINT n = 0;
  for (; n < found.size() && n < maxNames; ++n) {
    HRESULT hr = MakeBstr(*found[n], &names[n]);
    if (FAILED(hr)) {
      // None of the names is handed out when one cannot be.
      while (n > 0) {
        --n;
        SysFreeString(names[n]);
        names[n] = nullptr;
      }
      return hr;
    }
  }
  *count = n;
  return S_OK;
}

HRESULT TypeInfo::GetDocumentation(MEMBERID member, BSTR* name, BSTR* docString, DWORD* helpContext,
                                   BSTR* helpFile) {
  if (name) *name = nullptr;
  if (docString) *docString = nullptr;
  if (helpFile) *helpFile = nullptr;
  const TypeEntry& entry = Entry();
  const std::u16string* nameText = nullptr;
  const std::u16string* docText = nullptr;
  DWORD context = 0;
  const MemberFunc* f = nullptr;
  // MEMBERID_NIL asks about the type itself; any other id is looked up among functions, then
  // variables.
  if (member != MEMBERID_NIL) RETURN_IF_FAILED(FindFunc(member, f));
  if (member == MEMBERID_NIL) {
    nameText = &entry.name;
    docText = entry.hasDocString ? &entry.docString : nullptr;
    context = entry.helpContext;
  } else if (f) {
    nameText = &f->info->name;
    docText = f->info->hasDocString ? &f->info->docString : nullptr;
    context = f->info->helpContext;
  } else {
    for (const VarInfo& v : entry.vars)
      if (!interfaceView_ && v.memberId == member) {
        nameText = &v.name;
        docText = v.hasDocString ? &v.docString : nullptr;
        context = v.helpContext;
        break;
      }
  }
  if (!nameText) return TYPE_E_ELEMENTNOTFOUND;
  const LibraryData& lib = library_.Data();
  // Handed out all together or not at all.
  UniqueBstr nameCopy, docCopy, helpFileCopy;
  // Each copy goes into an owner first, so a failed copy frees the earlier ones on return and
  // every output stays null.
  if (name) RETURN_IF_FAILED(MakeBstr(*nameText, nameCopy.Out()));
  if (docString && docText) RETURN_IF_FAILED(MakeBstr(*docText, docCopy.Out()));
  // The help file is the library's, the same for every member.
  if (helpFile && lib.hasHelpFile) RETURN_IF_FAILED(MakeBstr(lib.helpFile, helpFileCopy.Out()));
  if (name) *name = nameCopy.Detach();
  if (docString) *docString = docCopy.Detach();
  if (helpFile) *helpFile = helpFileCopy.Detach();
  if (helpContext) *helpContext = context;
  return S_OK;
}

HRESULT TypeInfo::GetDocumentation2(MEMBERID member, LCID, BSTR* helpString, DWORD* helpStringContext,
                                    BSTR* helpStringDll) {
  if (helpString) *helpString = nullptr;
  if (helpStringDll) *helpStringDll = nullptr;
  const TypeEntry& entry = Entry();
  const std::u16string* text = nullptr;
  DWORD context = 0;
  // known is kept apart from text: a member with no doc string still succeeds, with a null help
  // string.
  bool known = false;
  const MemberFunc* f = nullptr;
  if (member != MEMBERID_NIL) RETURN_IF_FAILED(FindFunc(member, f));
  if (member == MEMBERID_NIL) {
    known = true;
    text = entry.hasDocString ? &entry.docString : nullptr;
    context = entry.helpStringContext;
  } else if (f) {
    known = true;
    text = f->info->hasDocString ? &f->info->docString : nullptr;
    context = f->info->helpStringContext;
  } else {
    for (const VarInfo& v : entry.vars)
      if (!interfaceView_ && v.memberId == member) {
        known = true;
        text = v.hasDocString ? &v.docString : nullptr;
        context = v.helpStringContext;
        break;
      }
  }
  if (!known) return TYPE_E_ELEMENTNOTFOUND;
  const LibraryData& lib = library_.Data();
  // Handed out together or not at all.
  UniqueBstr helpStringCopy, helpStringDllCopy;
  if (helpString && text) RETURN_IF_FAILED(MakeBstr(*text, helpStringCopy.Out()));
  if (helpStringDll && lib.hasHelpStringDll)
    RETURN_IF_FAILED(MakeBstr(lib.helpStringDll, helpStringDllCopy.Out()));
  if (helpString) *helpString = helpStringCopy.Detach();
  if (helpStringDll) *helpStringDll = helpStringDllCopy.Detach();
  if (helpStringContext) *helpStringContext = context;
  return S_OK;
}

HRESULT TypeInfo::GetContainingTypeLib(ITypeLib** library, UINT* index) {
  if (library) {
    *library = &library_;
    library_.AddRef();
  }
  // index_ is the entry's position in the library, the same for both faces of a dual interface.
  if (index) *index = index_;
  return S_OK;
}

// --- things this platform's types do not have -------------------------------------------

HRESULT TypeInfo::GetTypeComp(ITypeComp** typeComp) {
  if (typeComp) *typeComp = nullptr;
  return E_NOTIMPL;
}

// A module's function: the DLL it is in. Entry points are not kept, so the function is
// named by neither name nor ordinal.
HRESULT TypeInfo::GetDllEntry(MEMBERID member, INVOKEKIND kind, BSTR* dllName, BSTR* name, WORD* ordinal) {
  if (dllName) *dllName = nullptr;
  if (name) *name = nullptr;
  if (ordinal) *ordinal = 0;
  if (Kind() != TKIND_MODULE) return TYPE_E_BADMODULEKIND;
  UINT index = 0;
  // Any failure of the lookup, a failure to build the function list included, is reported as not
  // found.
  if (FAILED(GetFuncIndexOfMemId(member, kind, &index))) return TYPE_E_ELEMENTNOTFOUND;
  // With no DLL name recorded, *dllName stays null and the call still succeeds.
  if (dllName && Entry().hasDllName) return MakeBstr(Entry().dllName, dllName);
  return S_OK;
}

HRESULT TypeInfo::AddressOfMember(MEMBERID, INVOKEKIND, PVOID* address) {
  if (address) *address = nullptr;
  // Always fails with a null address, whatever the kind.
  return TYPE_E_BADMODULEKIND;
}

HRESULT TypeInfo::CreateInstance(IUnknown*, REFIID, PVOID* object) {
  if (!object) return E_INVALIDARG;
  *object = nullptr;
  // A coclass gets E_NOTIMPL and other kinds TYPE_E_WRONGTYPEKIND; no object is ever created.
  return Entry().kind == TKIND_COCLASS ? E_NOTIMPL : TYPE_E_WRONGTYPEKIND;
}

HRESULT TypeInfo::GetMops(MEMBERID, BSTR* mops) {
  if (!mops) return E_INVALIDARG;
  *mops = nullptr;
  // Succeeds with a null string for every member.
  return S_OK;
}

// --- ITypeInfo2 -------------------------------------------------------------------------

HRESULT TypeInfo::GetTypeKind(TYPEKIND* kind) {
  if (!kind) return E_INVALIDARG;
  *kind = Kind();
  return S_OK;
}

HRESULT TypeInfo::GetTypeFlags(ULONG* flags) {
  // The flags are the entry's for both faces, so the interface face of a dual entry still shows
  // TYPEFLAG_FDUAL.
  if (!flags) return E_INVALIDARG;
  *flags = Entry().flags;
  return S_OK;
}

HRESULT TypeInfo::GetFuncIndexOfMemId(MEMBERID member, INVOKEKIND kind, UINT* index) {
  if (!index) return E_INVALIDARG;
  const std::vector<MemberFunc>* list = nullptr;
  RETURN_IF_FAILED(Funcs(list));
  const std::vector<MemberFunc>& funcs = *list;
  for (size_t i = 0; i < funcs.size(); ++i) {
    // kind acts as a mask: INVOKE_PROPERTYGET | INVOKE_PROPERTYPUT, 6, matches either accessor,
    // and the one listed first wins.
    if (funcs[i].info->memberId == member && (funcs[i].info->invokeKind & kind)) {
      *index = UINT(i);
      return S_OK;
    }
  }
  return TYPE_E_ELEMENTNOTFOUND;
}

HRESULT TypeInfo::GetVarIndexOfMemId(MEMBERID member, UINT* index) {
  if (!index) return E_INVALIDARG;
  const TypeEntry& entry = Entry();
  // The interface face shows no variables, so the loop does not run there.
  for (size_t i = 0; !interfaceView_ && i < entry.vars.size(); ++i) {
    if (entry.vars[i].memberId == member) {
      *index = UINT(i);
      return S_OK;
    }
  }
  return TYPE_E_ELEMENTNOTFOUND;
}

HRESULT TypeInfo::GetCustData(REFGUID guid, VARIANT* value) {
  return FindCustomData(Entry().customData, guid, value);
}

HRESULT TypeInfo::GetFuncCustData(UINT index, REFGUID guid, VARIANT* value) {
  const std::vector<MemberFunc>* list = nullptr;
  RETURN_IF_FAILED(Funcs(list));
  const std::vector<MemberFunc>& funcs = *list;
  // Indexes follow the view's function list, so on a dual dispatch view index 0 is the first
  // inherited function.
  if (index >= funcs.size()) return TYPE_E_ELEMENTNOTFOUND;
  return FindCustomData(funcs[index].info->customData, guid, value);
}

HRESULT TypeInfo::GetParamCustData(UINT funcIndex, UINT paramIndex, REFGUID guid, VARIANT* value) {
  const std::vector<MemberFunc>* list = nullptr;
  RETURN_IF_FAILED(Funcs(list));
  const std::vector<MemberFunc>& funcs = *list;
  // The bound is the stored parameter count, so the retval parameter hidden from the dispatch form
  // can still be named by paramIndex.
  if (funcIndex >= funcs.size() || paramIndex >= funcs[funcIndex].info->params.size())
    return TYPE_E_ELEMENTNOTFOUND;
  return FindCustomData(funcs[funcIndex].info->params[paramIndex].customData, guid, value);
}

HRESULT TypeInfo::GetVarCustData(UINT index, REFGUID guid, VARIANT* value) {
  if (interfaceView_ || index >= Entry().vars.size()) return TYPE_E_ELEMENTNOTFOUND;
  return FindCustomData(Entry().vars[index].customData, guid, value);
}

HRESULT TypeInfo::GetImplTypeCustData(UINT index, REFGUID guid, VARIANT* value) {
  // Indexes implTypes directly whatever the kind, unlike GetImplTypeFlags, which maps index 0 of a
  // non-coclass to its base.
  if (index >= Entry().implTypes.size()) return TYPE_E_ELEMENTNOTFOUND;
  return FindCustomData(Entry().implTypes[index].customData, guid, value);
}

// Copies every item of the entry's custom data for the caller, who gives it back with
// ClearCustData.
HRESULT TypeInfo::GetAllCustData(CUSTDATA* data) { return CopyAllCustomData(Entry().customData, data); }

HRESULT TypeInfo::GetAllFuncCustData(UINT index, CUSTDATA* data) {
  const std::vector<MemberFunc>* list = nullptr;
  RETURN_IF_FAILED(Funcs(list));
  const std::vector<MemberFunc>& funcs = *list;
  if (index >= funcs.size()) return TYPE_E_ELEMENTNOTFOUND;
  return CopyAllCustomData(funcs[index].info->customData, data);
}

HRESULT TypeInfo::GetAllParamCustData(UINT funcIndex, UINT paramIndex, CUSTDATA* data) {
  const std::vector<MemberFunc>* list = nullptr;
  RETURN_IF_FAILED(Funcs(list));
  const std::vector<MemberFunc>& funcs = *list;
  if (funcIndex >= funcs.size() || paramIndex >= funcs[funcIndex].info->params.size())
    return TYPE_E_ELEMENTNOTFOUND;
  return CopyAllCustomData(funcs[funcIndex].info->params[paramIndex].customData, data);
}

HRESULT TypeInfo::GetAllVarCustData(UINT index, CUSTDATA* data) {
  // Same rule as GetVarCustData: the interface face has no variables.
  if (interfaceView_ || index >= Entry().vars.size()) return TYPE_E_ELEMENTNOTFOUND;
  return CopyAllCustomData(Entry().vars[index].customData, data);
}

HRESULT TypeInfo::GetAllImplTypeCustData(UINT index, CUSTDATA* data) {
  if (index >= Entry().implTypes.size()) return TYPE_E_ELEMENTNOTFOUND;
  return CopyAllCustomData(Entry().implTypes[index].customData, data);
}

}  // namespace velmor::host::oleaut
