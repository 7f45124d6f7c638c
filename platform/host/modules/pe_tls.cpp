// The TLS directory (IMAGE_TLS_DIRECTORY32 or 64): the template of the image's
// thread-local data, where the loader writes the image's slot number, and a list of
// callbacks ended by a null one. Every address in it is turned back into an offset in the
// image and checked before anything is read there.
#include <cstring>

#include "platform/host/modules/pe_directories.h"

namespace velmor::host {
namespace {

constexpr size_t kMaxCallbacks = 64;

// The fields of a TLS directory of either width (pe::TlsDirectory or pe::TlsDirectory64).
template <typename Directory>
bool ReadDirectory(const ByteReader& at, PeTls& tls, uint64_t& callbacks) {
  Record<Directory> record;
  if (!at.ReadRecord(0, record)) return false;
  tls.templateStart = record[Directory::templateStart];
  tls.templateEnd = record[Directory::templateEnd];
  tls.indexAddress = record[Directory::indexAddress];
  tls.zeroFill = record[Directory::zeroFill];
  callbacks = record[Directory::callbacks];
  return true;
}

bool ReadCallbacks(const PeView& image, uint64_t imageAddress, uint64_t listAddress, PeTls& tls) {
  const uint32_t addressSize = image.Headers().AddressSize();
  const uint64_t size = image.Bytes().size();
  ByteReader list;
  if (!image.At(static_cast<uint32_t>(listAddress - imageAddress), "TLS callback list", list)) return false;
  for (;;) {
    const size_t at = list.Offset();
    ByteReader entry;
    if (!list.Window(at, addressSize, "TLS callback", entry) || !list.Skip(addressSize)) return false;
    uint64_t callback = 0;
    std::memcpy(&callback, entry.Bytes().data(), addressSize);
    if (callback == 0) return true;
    if (callback < imageAddress || callback - imageAddress >= size || tls.callbacks.size() > kMaxCallbacks)
      return list.Fail("TLS callback", at, "TLS callback outside the image, at " + ByteReader::Hex(callback));
    tls.callbacks.push_back(callback);
  }
}

}  // namespace

bool ReadPeTls(const PeView& image, uint64_t imageAddress, PeTls& tls) {
  tls = PeTls{};
  const PeDirectory& directory = image.Headers().Directory(kPeTlsDirectory);
  if (directory.rva == 0) return true;
  const uint64_t size = image.Bytes().size();
  auto inside = [&](uint64_t address) { return address >= imageAddress && address - imageAddress < size; };
  ByteReader at;
  uint64_t callbacks = 0;
  if (!image.At(directory.rva, pe::TlsDirectory::kName, at)) return false;
  const bool read = image.Headers().pe32Plus ? ReadDirectory<pe::TlsDirectory64>(at, tls, callbacks)
                                             : ReadDirectory<pe::TlsDirectory>(at, tls, callbacks);
  if (!read) return false;
  const bool templateFits =
      tls.templateStart == tls.templateEnd ||
      (inside(tls.templateStart) && tls.templateEnd > tls.templateStart && tls.templateEnd - imageAddress <= size);
  const bool indexFits =
      tls.indexAddress == 0 || (inside(tls.indexAddress) && size - (tls.indexAddress - imageAddress) >= 4);
  if (!templateFits || !indexFits || tls.zeroFill > kMaxImageSize)
    return image.Refuse(pe::TlsDirectory::kName, directory.rva, "TLS data outside the image");
  if (callbacks == 0) return true;
  if (!inside(callbacks))
    return image.Refuse(pe::TlsDirectory::kName, directory.rva,
                        "TLS callbacks outside the image, at " + ByteReader::Hex(callbacks));
  return ReadCallbacks(image, imageAddress, callbacks, tls);
}

}  // namespace velmor::host
