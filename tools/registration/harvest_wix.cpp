#include "tools/registration/harvest_wix.h"

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "platform/host/text/text_unicode.h"
#include "tools/registry/reg_value_text.h"

namespace velmor::tools {

namespace {

namespace text = host::text;

// Keys below HKEY_CLASSES_ROOT that hold the entries of every server on the machine. A module
// only puts its own keys there; removing one with the module would break every other server.
constexpr std::u16string_view kSharedContainers[] = {
    u"CLSID", u"Interface", u"TypeLib", u"AppID", u"Component Categories", u"Record"};

bool IsSharedContainer(std::u16string_view path) {
  for (std::u16string_view container : kSharedContainers)
    if (text::SameName(path, container)) return true;
  return false;
}

std::u16string Utf16(const std::string& utf8) {
  std::u16string out;
  text::Utf8ToUtf16(utf8, out);
  return out;
}

// The value names that, with no data, the installer reads as a key row rather than a value.
bool IsKeyRowName(std::u16string_view name) { return name == u"*" || name == u"+" || name == u"-"; }

// How the installer's formatted text names the installed file and its folder, and finds
// them in what the module wrote.
class FormattedText {
 public:
  explicit FormattedText(const WixComponent& component)
      : fileReference(u"[#" + Utf16(component.id) + u"]"),
        folderReference(u"[" + Utf16(component.directoryId) + u"]") {
    upperPath = text::UpperName(Utf16(component.installedPath));
    const size_t slash = upperPath.rfind(u'\\');
    upperFolder = upperPath.substr(0, slash + 1);
    // The folder's own name: the stand-in's folder still there once the two references are
    // in place is a path of the module the installer cannot name.
    const size_t start =
        slash == std::u16string::npos || slash == 0 ? std::u16string::npos : upperPath.rfind(u'\\', slash - 1);
    if (start != std::u16string::npos) upperFolderName = upperPath.substr(start + 1, slash - start - 1);
  }

  // `value` as formatted text; false when it names the module in another form (a short
  // name, forward slashes) that no reference stands for.
  bool Convert(std::u16string_view value, std::u16string& out) const {
    // Windows paths match without regard to letter case, and upper-casing keeps the length.
    const std::u16string upper = text::UpperName(value);
    struct Piece {
      bool reference;
      std::u16string text;
    };
    std::vector<Piece> pieces;
    bool brackets = false;
    for (size_t at = 0; at < value.size();) {
      const std::u16string* reference = nullptr;
      size_t length = 0;
      if (upper.compare(at, upperPath.size(), upperPath) == 0) {
        reference = &fileReference;
        length = upperPath.size();
      } else if (!upperFolder.empty() && upper.compare(at, upperFolder.size(), upperFolder) == 0) {
        reference = &folderReference;
        length = upperFolder.size();
      }
      if (reference) {
        pieces.push_back({true, *reference});
        brackets = true;
        at += length;
        continue;
      }
      if (pieces.empty() || pieces.back().reference) pieces.push_back({false, {}});
      pieces.back().text += value[at];
      brackets = brackets || value[at] == u'[' || value[at] == u']';
      ++at;
    }
    out.clear();
    for (const Piece& piece : pieces) {
      if (piece.reference) {
        out += piece.text;
        continue;
      }
      if (!upperFolderName.empty() && text::UpperName(piece.text).find(upperFolderName) != std::u16string::npos)
        return false;
      // Square brackets are the installer's own, so a literal one is written [\[]. Where any
      // appear, a brace block around them would be taken for a conditional one and dropped
      // with its text: braces are written [\{] there too. Elsewhere, as in a bare GUID,
      // braces stand for themselves.
      for (char16_t c : piece.text) {
        if (brackets && (c == u'[' || c == u']' || c == u'{' || c == u'}'))
          out += std::u16string(u"[\\") + c + u"]";
        else
          out += c;
      }
    }
    return true;
  }

 private:
  std::u16string fileReference, folderReference, upperPath, upperFolder, upperFolderName;
};

// UTF-16 text as an XML attribute's value (UTF-8); false for what XML 1.0 cannot carry (a
// control character other than tab and line ends, U+FFFE, U+FFFF, an unpaired surrogate).
bool XmlAttribute(std::u16string_view value, std::string& out) {
  out.clear();
  for (char16_t c : value)
    if ((c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || c == 0xFFFE || c == 0xFFFF) return false;
  std::string utf8;
  if (!text::Utf16ToUtf8(value, utf8)) return false;
  for (char c : utf8) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // Attribute values have their line ends and tabs turned into spaces unless written so.
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return true;
}

// The fragment around the rows. The identifiers are checked, the file's name and source
// escaped, before they are put in.
constexpr char kFragment[] = R"(<?xml version="1.0" encoding="utf-8"?>
<!-- What the module's own DllRegisterServer writes, harvested by velmor. The installed
     file is [#@ID@], its folder [@DIRECTORY@].
     Harvest it anew when the module changes rather than edit it. A row named "*" is a key:
     made on install, removed with everything below it on uninstall. The containers every
     server shares (CLSID, Interface, TypeLib) have no such row: only the module's own keys
     inside them go. -->
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Fragment>
    <DirectoryRef Id="@DIRECTORY@">
      <Component Id="@ID@" Guid="*" Win64="@WIN64@">
        <File Id="@ID@" Name="@NAME@" Source="@SOURCE@" KeyPath="yes"/>
@ROWS@      </Component>
    </DirectoryRef>
  </Fragment>
</Wix>
)";

// `pattern` with each of its markers replaced; what is put in is not looked at again.
std::string FillIn(std::string_view pattern,
                   std::initializer_list<std::pair<std::string_view, std::string>> fills) {
  std::string out;
  for (size_t at = 0; at < pattern.size();) {
    bool filled = false;
    for (const auto& [marker, value] : fills) {
      if (pattern.compare(at, marker.size(), marker) != 0) continue;
      out += value;
      at += marker.size();
      filled = true;
      break;
    }
    if (!filled) out += pattern[at++];
  }
  return out;
}

class FragmentWriter {
 public:
  FragmentWriter(const WixComponent& component, std::string& out, std::string& error)
      : formatted(component), out(out), error(error) {}

  bool Key(const HarvestedKey& key) {
    const std::string where = "HKEY_CLASSES_ROOT" + (key.path.empty() ? "" : "\\" + key.path);
    if (key.path.empty()) return Fail(where + ": a value of the root itself has no place in the installer's rows");
    if (!Attribute(Utf16(key.path), where, keyText)) return false;
    static const std::string kKeyRow = "*";
    if (!IsSharedContainer(Utf16(key.path))) Row(&kKeyRow, "string", "");
    for (const StoredValue& value : key.values)
      if (!Value(value, where)) return false;
    return true;
  }

 private:
  bool Value(const StoredValue& value, const std::string& where) {
    const std::string shown =
        where + ": " + (value.name.empty() ? "(default)" : "\"" + text::Utf16ToUtf8Lossy(value.name) + "\"");
    std::string name;
    if (!value.name.empty() && !Attribute(value.name, shown, name)) return false;
    if (value.type == REG_DWORD && value.data.size() == 4) {
      // The installer's integer rows are signed: a DWORD above 0x7FFFFFFF is written as the
      // negative number with the same bits.
      const uint32_t bits =
          value.data[0] | value.data[1] << 8 | value.data[2] << 16 | uint32_t(value.data[3]) << 24;
      Row(value.name.empty() ? nullptr : &name, "integer", std::to_string(static_cast<int32_t>(bits)));
      return true;
    }
    if (value.type == REG_DWORD)
      return Fail(shown + " is a REG_DWORD of " + std::to_string(value.data.size()) + " bytes");
    if (value.type != REG_SZ)
      return Fail(shown + " is " + TypeName(value.type) +
                  ", which wixl cannot write into a package (its rows hold REG_SZ and REG_DWORD); "
                  "--reg gives every type");
    if (value.data.size() % 2 != 0) return Fail(shown + " is a REG_SZ of an odd number of bytes");
    std::u16string data = text::Utf16FromBytes(value.data.data(), value.data.size());
    if (!data.empty() && data.back() == u'\0') data.pop_back();
    if (data.find(u'\0') != std::u16string::npos) return Fail(shown + " is a REG_SZ with a zero inside");
    // With no data the installer takes these names for key rows.
    if (data.empty() && IsKeyRowName(value.name))
      return Fail(shown + " is empty, which the installer reads as a key row");
    std::string dataText;
    if (!Attribute(data, shown, dataText)) return false;
    Row(value.name.empty() ? nullptr : &name, "string", dataText);
    return true;
  }

  bool Attribute(std::u16string_view raw, const std::string& where, std::string& xml) {
    std::u16string converted;
    if (!formatted.Convert(raw, converted))
      return Fail(where + ": names the module as '" + text::Utf16ToUtf8Lossy(raw) +
                  "', which is neither its installed path nor its folder");
    if (!XmlAttribute(converted, xml)) return Fail(where + ": holds a character that XML cannot carry");
    return true;
  }

  // A row of the current key: `name` is the value's name, none for the default value, "*"
  // for the key row.
  void Row(const std::string* name, const char* type, const std::string& value) {
    out += "        <RegistryValue Root=\"HKCR\" Key=\"" + keyText + "\"";
    if (name) out += " Name=\"" + *name + "\"";
    out += std::string(" Type=\"") + type + "\" Value=\"" + value + "\"/>\n";
  }

  bool Fail(const std::string& message) {
    error = message;
    return false;
  }

  const FormattedText formatted;
  std::string& out;
  std::string& error;
  std::string keyText;
};

}  // namespace

bool IsInstallerIdentifier(const std::string& id) {
  if (id.empty() || id.size() > 72) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '.'))) return false;
  }
  return true;
}

std::string InstallerIdentifier(const std::string& name) {
  std::string id;
  for (char c : name) {
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    id += allowed ? c : '_';
  }
  if (id.empty() || !((id[0] >= 'A' && id[0] <= 'Z') || (id[0] >= 'a' && id[0] <= 'z') || id[0] == '_'))
    id.insert(0, "_");
  return id.substr(0, 72);
}

bool WixFragment(const Harvest& harvest, const WixComponent& component, std::string& text, std::string& error) {
  std::string rows;
  FragmentWriter writer(component, rows, error);
  for (const HarvestedKey& key : harvest.keys)
    if (!writer.Key(key)) return false;
  std::string fileName, source;
  if (!XmlAttribute(Utf16(component.fileName), fileName) || !XmlAttribute(Utf16(component.source), source)) {
    error = component.source + ": a file name that XML cannot carry";
    return false;
  }
  text = FillIn(kFragment, {{"@ID@", component.id},
                            {"@DIRECTORY@", component.directoryId},
                            {"@WIN64@", harvest.win64 ? "yes" : "no"},
                            {"@NAME@", fileName},
                            {"@SOURCE@", source},
                            {"@ROWS@", rows}});
  return true;
}

}  // namespace velmor::tools
