// Typed calls of methods (see typed_call.h): a table of callers, one per shape of argument
// list, each a call through a function pointer type the compiler knows, made by templates.
#include "platform/host/oleaut/typed_call.h"

#include <bit>
#include <utility>

namespace velmor::host::oleaut {
namespace {

using Caller = TypedCall::Caller;

// A call with `sizeof...(I)` word parameters.
template <size_t... I>
ULONGLONG CallWords(void* method, const ULONG_PTR* words, std::index_sequence<I...>) {
  using Method = ULONGLONG(STDMETHODCALLTYPE*)(decltype(I, ULONG_PTR{})...);
  return reinterpret_cast<Method>(method)(words[I]...);
}

template <size_t N>
ULONGLONG CallWordList(void* method, const ULONG_PTR* words) {
  return CallWords(method, words, std::make_index_sequence<N>());
}

template <size_t... N>
constexpr std::array<Caller, sizeof...(N)> WordCallers(std::index_sequence<N...>) {
  return {(N == 0 ? nullptr : &CallWordList<N>)...};
}

// kWordCallers[n]: a call with n word parameters.
constexpr auto kWordCallers = WordCallers(std::make_index_sequence<kMaxTypedWords + 1>());

#if defined(__x86_64__)

// What one position of an x86-64 call holds.
enum Class : size_t { kWord, kDouble, kFloat };
constexpr size_t kClasses = 3;
constexpr size_t kMaxClassedPositions = 4;

constexpr size_t Power(size_t exponent) { return exponent == 0 ? 1 : kClasses * Power(exponent - 1); }

// The class of position `i` in shape `code`, where position 0 (the object) is always a word
// and the others count in base 3.
constexpr Class ClassAt(size_t code, size_t i) { return i == 0 ? kWord : Class(code / Power(i - 1) % kClasses); }

template <Class C>
struct Parameter {
  using Type = ULONG_PTR;
  static Type From(ULONG_PTR word) { return word; }
};
template <>
struct Parameter<kDouble> {
  using Type = double;
  static Type From(ULONG_PTR word) { return std::bit_cast<double>(word); }
};
template <>
struct Parameter<kFloat> {
  using Type = float;
  static Type From(ULONG_PTR word) { return std::bit_cast<float>(static_cast<uint32_t>(word)); }
};

template <size_t Code, size_t... I>
ULONGLONG CallClassed(void* method, const ULONG_PTR* words, std::index_sequence<I...>) {
  using Method = ULONGLONG(STDMETHODCALLTYPE*)(typename Parameter<ClassAt(Code, I)>::Type...);
  return reinterpret_cast<Method>(method)(Parameter<ClassAt(Code, I)>::From(words[I])...);
}

template <size_t N, size_t Code>
ULONGLONG CallShape(void* method, const ULONG_PTR* words) {
  return CallClassed<Code>(method, words, std::make_index_sequence<N>());
}

template <size_t N, size_t... Code>
constexpr std::array<Caller, Power(kMaxClassedPositions - 1)> ShapeCallers(std::index_sequence<Code...>) {
  return {&CallShape<N, Code>...};
}

template <size_t N>
constexpr std::array<Caller, Power(kMaxClassedPositions - 1)> ShapesOf() {
  std::array<Caller, Power(kMaxClassedPositions - 1)> callers{};
  const auto made = ShapeCallers<N>(std::make_index_sequence<Power(N - 1)>());
  for (size_t i = 0; i < made.size(); ++i) callers[i] = made[i];
  return callers;
}

// kShapeCallers[n - 1][code]: a call with n positions of the classes `code` gives.
constexpr std::array<std::array<Caller, Power(kMaxClassedPositions - 1)>, kMaxClassedPositions> kShapeCallers = {
    ShapesOf<1>(), ShapesOf<2>(), ShapesOf<3>(), ShapesOf<4>()};

#endif

bool IsIntegral(unsigned short type) {
  switch (type) {
    case FFI_TYPE_SINT8:
    case FFI_TYPE_UINT8:
    case FFI_TYPE_SINT16:
    case FFI_TYPE_UINT16:
    case FFI_TYPE_SINT32:
    case FFI_TYPE_UINT32:
    case FFI_TYPE_SINT64:
    case FFI_TYPE_UINT64:
    case FFI_TYPE_INT:
    case FFI_TYPE_POINTER: return true;
    default: return false;
  }
}

}  // namespace

bool TypedCall::Prepare(const ffi_cif& cif) {
  caller_ = nullptr;
  const unsigned short result = cif.rtype->type;
  if (result != FFI_TYPE_VOID && !IsIntegral(result)) return false;
  if (cif.nargs > kMaxTypedWords) return false;
  size_t words = 0;
  [[maybe_unused]] size_t shape = 0;
  [[maybe_unused]] bool allWords = true;
  for (unsigned i = 0; i < cif.nargs; ++i) {
    const ffi_type& type = *cif.arg_types[i];
    types_[i] = static_cast<uint8_t>(type.type);
#if defined(__i386__)
    // Everything is words on the stack: a 64-bit integer or a double two, a VARIANT four.
    if (IsIntegral(type.type) || type.type == FFI_TYPE_FLOAT || type.type == FFI_TYPE_DOUBLE ||
        (type.type == FFI_TYPE_STRUCT && type.size == sizeof(VARIANT)))
      words += (type.size + 3) / 4;
    else
      return false;
#elif defined(__x86_64__)
    Class position = kWord;
    if (type.type == FFI_TYPE_DOUBLE)
      position = kDouble;
    else if (type.type == FFI_TYPE_FLOAT)
      position = kFloat;
    else if (!IsIntegral(type.type))
      return false;  // an aggregate by value
    if (i > 0) shape += position * Power(i - 1);
    allWords = allWords && position == kWord;
    ++words;
#else
    return false;
#endif
  }
  if (words == 0 || words > kMaxTypedWords) return false;
#if defined(__x86_64__)
  if (!allWords) {
    if (cif.nargs > kMaxClassedPositions) return false;
    caller_ = kShapeCallers[cif.nargs - 1][shape];
    return true;
  }
#endif
  caller_ = kWordCallers[words];
  return true;
}

}  // namespace velmor::host::oleaut
