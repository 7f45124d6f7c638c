// Files for tests: a scratch folder of one test, removed with everything in it afterwards,
// and whole files read and written as bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/host_owners.h"

namespace velmor::test {

// A scratch folder of one test, made as the test begins: the platform's owner of one, with
// the ways tests name the files in it.
class ScratchFolder : public host::UniqueScratchFolder {
 public:
  ScratchFolder() {
    std::string error;
    (void)Make("velmor-test-", error);
  }

  const std::string& Path() const { return Get(); }
  // The path of `name` (which may hold folders) inside; nothing is made.
  std::string operator/(const std::string& name) const { return Get() + "/" + name; }
  // Copies `source` to `name` inside, making the folders on the way; the copy's path.
  std::string Copy(const std::string& source, const std::string& name) const {
    const std::filesystem::path target = *this / name;
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
    return target.string();
  }
};

// A whole file's bytes; empty when it cannot be read.
inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// The same as byte values, for the tests of the binary readers.
inline std::vector<uint8_t> ReadByteVector(const std::string& path) {
  const std::string bytes = ReadBytes(path);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Writes `bytes` as the whole file.
inline void WriteBytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  WriteBytes(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace velmor::test
