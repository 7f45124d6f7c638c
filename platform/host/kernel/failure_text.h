// Why the calling thread's last failed platform call failed, in words, for the tools. The
// platform's calls answer with a code, as Windows' do; where the code alone says only "bad
// format" (a damaged module file, a damaged type library), the call also leaves here which
// structure at which offset it refused ("program header table at 0x40: runs past the end of
// the file"). A call that leaves a reason clears the one before it as it starts, so a reason
// never outlives the call it explains; empty when that call succeeded or had nothing to say.
#pragma once

#include <string>

namespace velmor::host {

void SetLastFailureText(std::string text);
void ClearLastFailureText();
const std::string& LastFailureText();

}  // namespace velmor::host
