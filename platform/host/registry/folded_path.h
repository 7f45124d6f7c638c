// The one text form of a registry key's path that does not depend on letter case: the index
// of the root it hangs from, then each name upper-cased as the registry compares names, joined
// by '\'. Read-only keys are remembered by it, so the registry and the test switch that marks
// a key read-only must build it alike. Host-internal; not part of the seam.
#pragma once

#include <string>
#include <string_view>

#include "platform/host/text/text_unicode.h"

namespace velmor::host::registry {

class FoldedPath {
 public:
  explicit FoldedPath(int rootIndex) : text_(1, static_cast<char16_t>(u'0' + rootIndex)) {}

  // Adds the next name down.
  void Append(std::u16string_view name) {
    text_ += u'\\';
    text_ += text::UpperName(name);
  }
  const std::u16string& Text() const { return text_; }

 private:
  std::u16string text_;
};

}  // namespace velmor::host::registry
