#include "tools/shell/man_page.h"

namespace velmor::tools {

namespace {

// A line of text as roff shows it: backslashes, hyphens and quotes escaped so that they come
// out as typed (not as typographic dashes and quotes), and a leading '.' or '\'' kept from
// reading as a request.
std::string RoffLine(const std::string& line) {
  std::string out = line.empty() || line[0] == '.' || line[0] == '\'' ? "\\&" : "";
  for (char c : line) {
    switch (c) {
      case '\\': out += "\\e"; break;
      case '-': out += "\\-"; break;
      case '\'': out += "\\(aq"; break;
      case '`': out += "\\(ga"; break;
      case '^': out += "\\(ha"; break;
      case '~': out += "\\(ti"; break;
      default: out += c;
    }
  }
  return out + "\n";
}

// Text kept line for line, as the help prints it.
std::string Verbatim(const std::string& text) {
  std::string out = ".nf\n";
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out += RoffLine(text.substr(start, end - start));
    start = end + 1;
  }
  return out + ".fi\n";
}

}  // namespace

std::string ManPage(const std::string& overview, const std::vector<const Command*>& commands,
                    const std::string& version, const std::string& date) {
  // The overview's first paragraph is its usage lines.
  const size_t blank = overview.find("\n\n");
  const std::string synopsis = overview.substr(0, blank == std::string::npos ? overview.size() : blank + 1);
  const std::string description = blank == std::string::npos ? std::string() : overview.substr(blank + 2);

  std::string page = ".TH VELMOR 1 " + date + " \"" + version + "\" \"User Commands\"\n";
  page +=
      ".SH NAME\nvelmor \\- register, create and call the Torvane_VELMOR COM server, and read and edit its "
      "registry\n";
  page += ".SH SYNOPSIS\n" + Verbatim(synopsis);
  page += ".SH DESCRIPTION\n" + Verbatim(description);
  page += ".SH COMMANDS\n";
  for (const Command* command : commands)
    page += ".SS " + RoffLine(std::string("velmor ") + command->name) + Verbatim(command->help);
  return page;
}

}  // namespace velmor::tools
