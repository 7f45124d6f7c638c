// The order in which the IDL compiler numbers a library's types, and where a printed
// library's declarations go so that the compiler numbers them as the library does: a type's
// index is how clients (GetTypeInfo) and the library's own references name it.
//
// The compiler numbers the types in the order the statements of the library block reach
// them. A definition reaches its type, and so does the forward declaration of an interface
// or dispinterface; a type defined before the library block is reached only through another.
// A type reached for the first time is numbered at once, then reaches in turn the types it
// refers to, in the order it names them: an interface its base (which it numbers before
// itself when that base has a base of its own) and then each function's result and
// parameters, a dispinterface its properties then its methods, a class its interfaces, a
// record or union its fields, an alias what it names, a module its functions.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "tools/typelib/typelib_model.h"

namespace velmor::tools {

// One statement of the library block that reaches a type: the forward declaration of an
// interface or dispinterface, or a type's definition.
struct IdlStatement {
  enum class Kind { kForward, kDefinition };
  Kind kind;
  size_t type;  // its index in LibraryModel::types
};

// Where the library's own types are declared.
struct DeclarationPlan {
  std::vector<size_t> outside;  // defined before the library block, in this order
  std::vector<IdlStatement> inside;
};

// The numbers the compiler gives the library's types for the library block `inside`, by
// type; a type no statement reaches keeps the number of types, which no type has.
std::vector<size_t> CompilerNumbering(const LibraryModel& library, const std::vector<IdlStatement>& inside);

// Places the declarations of `library`'s own types (but those in `definedElsewhere`, which
// the caller defines before the library block itself) so that each is declared before it is
// used and the compiler numbers every type as the library does. False when no such
// placement exists: the library was laid out by other rules than this compiler's.
bool PlanDeclarations(const LibraryModel& library, const std::set<std::string>& definedElsewhere,
                      DeclarationPlan& plan);

}  // namespace velmor::tools
