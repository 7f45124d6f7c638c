// How the IDL compiler numbers a library's types, and the placement of a printed library's
// declarations that makes it number them as the library does.
#include "tools/typelib/typelib_order.h"

#include <map>
#include <optional>

namespace velmor::tools {
namespace {

bool IsInterfaceKind(const TypeModel& type) { return type.kind == TKIND_INTERFACE || type.kind == TKIND_DISPATCH; }

// The library's own types as the compiler follows them from one to another.
class OwnTypes {
 public:
  explicit OwnTypes(const LibraryModel& library) : library_(library) {
    for (size_t i = 0; i < library.types.size(); ++i) byName_.emplace(library.types[i].name, i);
  }

  // The own types `type` refers to, in the order the compiler reaches them.
  std::vector<size_t> References(size_t type) const {
    const TypeModel& model = library_.types[type];
    std::vector<size_t> found;
    auto add = [&](std::optional<size_t> own) {
      if (own) found.push_back(*own);
    };
    auto addFuncs = [&] {
      for (const FuncModel& func : model.funcs) {
        add(Named(func.returnType));
        for (const ParamModel& param : func.params) add(Named(param.type));
      }
    };
    auto addVars = [&] {
      for (const VarModel& var : model.vars) add(Named(var.type));
    };
    switch (model.kind) {
      case TKIND_INTERFACE:
        add(Named(model.baseName, model.baseLibrary));
        addFuncs();
        break;
      case TKIND_DISPATCH:
        add(Named(model.baseName, model.baseLibrary));
        addVars();
        addFuncs();
        break;
      case TKIND_COCLASS:
        for (const ImplModel& impl : model.impls) add(Named(impl.name, impl.library));
        break;
      case TKIND_RECORD:
      case TKIND_UNION: addVars(); break;
      case TKIND_ALIAS: add(Named(model.aliasType)); break;
      case TKIND_MODULE:
        addFuncs();
        addVars();
        break;
      default: break;
    }
    return found;
  }

  // The own base interface the compiler numbers before `type` itself: one that has a base of
  // its own.
  std::optional<size_t> BaseFirst(size_t type) const {
    const TypeModel& model = library_.types[type];
    if (!IsInterfaceKind(model)) return std::nullopt;
    const std::optional<size_t> base = Named(model.baseName, model.baseLibrary);
    if (!base || library_.types[*base].baseName.empty()) return std::nullopt;
    return base;
  }

  // The own types `type` needs defined before it, with those they need in turn, each after
  // what it needs.
  std::vector<size_t> DefinedBefore(size_t type) const {
    std::vector<size_t> order;
    std::vector<bool> seen(library_.types.size(), false);
    seen[type] = true;
    Visit(type, seen, order);
    return order;
  }

 private:
  std::optional<size_t> Named(const std::string& name, const std::string& library) const {
    if (name.empty() || !library.empty()) return std::nullopt;
    const auto found = byName_.find(name);
    if (found == byName_.end()) return std::nullopt;
    return found->second;
  }
  // The own type a declaration names, through its pointers and arrays.
  std::optional<size_t> Named(const TypeRef& type) const {
    const TypeRef* level = &type;
    while ((level->vt == VT_PTR || level->vt == VT_SAFEARRAY || level->vt == VT_CARRAY) && level->inner)
      level = level->inner.get();
    if (level->vt != VT_USERDEFINED) return std::nullopt;
    return Named(level->name, level->library);
  }
  void Visit(size_t type, std::vector<bool>& seen, std::vector<size_t>& order) const {
    for (const std::string& name : library_.types[type].needsBefore) {
      const std::optional<size_t> needed = Named(name, "");
      if (!needed || seen[*needed]) continue;
      seen[*needed] = true;
      Visit(*needed, seen, order);
      order.push_back(*needed);
    }
  }

  const LibraryModel& library_;
  std::map<std::string, size_t> byName_;
};

// The compiler's numbering as statements reach the types.
class Numbering {
 public:
  Numbering(const OwnTypes& own, size_t count) : own_(own), numbers_(count, count) {}

  void Reach(size_t type) {
    if (Numbered(type)) return;
    if (const std::optional<size_t> base = own_.BaseFirst(type)) Reach(*base);
    // Numbered already when its base, reached first, refers back to it.
    if (Numbered(type)) return;
    numbers_[type] = next_++;
    for (size_t referenced : own_.References(type)) Reach(referenced);
  }
  bool Numbered(size_t type) const { return numbers_[type] != numbers_.size(); }
  const std::vector<size_t>& Numbers() const { return numbers_; }

 private:
  const OwnTypes& own_;
  std::vector<size_t> numbers_;
  size_t next_ = 0;
};

// The order the declarations after the statements that number the types are written in:
// data types, interfaces, classes, modules.
int Rank(const TypeModel& type) {
  switch (type.kind) {
    case TKIND_INTERFACE:
    case TKIND_DISPATCH: return 1;
    case TKIND_COCLASS: return 2;
    case TKIND_MODULE: return 3;
    default: return 0;
  }
}

// Builds a plan one statement at a time, keeping the compiler's numbering beside it.
class Planner {
 public:
  Planner(const LibraryModel& library, const std::set<std::string>& definedElsewhere, DeclarationPlan& plan)
      : library_(library),
        own_(library),
        numbering_(own_, library.types.size()),
        plan_(plan),
        place_(library.types.size(), Place::kNone) {
    for (size_t i = 0; i < library.types.size(); ++i)
      if (definedElsewhere.count(library.types[i].name)) place_[i] = Place::kElsewhere;
  }

  bool Run() {
    // The types in the library's order: each one no statement has reached yet must be
    // reached by one now.
    for (size_t i = 0; i < library_.types.size(); ++i) {
      if (numbering_.Numbered(i)) continue;
      if (place_[i] == Place::kElsewhere) return false;
      if (IsInterfaceKind(library_.types[i])) {
        plan_.inside.push_back({IdlStatement::Kind::kForward, i});
        numbering_.Reach(i);
      } else if (!DefineNow(i)) {
        return false;
      }
    }
    DefineTheRest();
    const std::vector<size_t> numbers = CompilerNumbering(library_, plan_.inside);
    for (size_t i = 0; i < numbers.size(); ++i)
      if (numbers[i] != i) return false;
    return true;
  }

 private:
  enum class Place { kNone, kInside, kOutside, kElsewhere };

  // Defines `type` in the library block, and first what it needs: what the compiler has
  // reached already in the block too, what it has not (which `type` reaches after it) before
  // the block, with everything that needs in turn.
  bool DefineNow(size_t type) {
    const std::vector<size_t> before = own_.DefinedBefore(type);
    std::set<size_t> outside;
    for (size_t needed : before) {
      if (numbering_.Numbered(needed) || place_[needed] != Place::kNone) continue;
      outside.insert(needed);
      for (size_t further : own_.DefinedBefore(needed)) outside.insert(further);
    }
    for (size_t needed : before) {
      if (outside.count(needed)) {
        if (place_[needed] == Place::kInside) return false;
        if (place_[needed] != Place::kNone) continue;
        place_[needed] = Place::kOutside;
        plan_.outside.push_back(needed);
      } else if (place_[needed] == Place::kNone) {
        Define(needed);
      }
    }
    Define(type);
    numbering_.Reach(type);
    return true;
  }

  void Define(size_t type) {
    place_[type] = Place::kInside;
    plan_.inside.push_back({IdlStatement::Kind::kDefinition, type});
  }

  // Defines every type not defined yet, each after what it needs; the compiler has reached
  // them all, so their definitions number nothing.
  void DefineTheRest() {
    for (int rank = 0; rank <= 3; ++rank) {
      for (size_t i = 0; i < library_.types.size(); ++i) {
        if (place_[i] != Place::kNone || Rank(library_.types[i]) != rank) continue;
        for (size_t needed : own_.DefinedBefore(i))
          if (place_[needed] == Place::kNone) Define(needed);
        Define(i);
      }
    }
  }

  const LibraryModel& library_;
  OwnTypes own_;
  Numbering numbering_;
  DeclarationPlan& plan_;
  std::vector<Place> place_;
};

}  // namespace

std::vector<size_t> CompilerNumbering(const LibraryModel& library, const std::vector<IdlStatement>& inside) {
  OwnTypes own(library);
  Numbering numbering(own, library.types.size());
  for (const IdlStatement& statement : inside) numbering.Reach(statement.type);
  return numbering.Numbers();
}

bool PlanDeclarations(const LibraryModel& library, const std::set<std::string>& definedElsewhere,
                      DeclarationPlan& plan) {
  plan = DeclarationPlan{};
  return Planner(library, definedElsewhere, plan).Run();
}

}  // namespace velmor::tools
