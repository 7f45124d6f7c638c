// A hive file as the registry tests inspect it: its bytes, the tree it holds and where each
// key and value record sits, so a test can compare records byte for byte across a save.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/host/registry/hive_format.h"
#include "tests/support/files.h"

namespace velmor::test {

struct HiveImage {
  std::string bytes;
  host::registry::StoredKey top;
  host::hive::KeyCells cells;
};

// Reads the hive at `path`; a refusal fails the test and names the file.
inline HiveImage ReadHiveImage(const std::string& path) {
  HiveImage image;
  image.bytes = ReadBytes(path);
  std::string error;
  EXPECT_TRUE(host::hive::ReadHive(reinterpret_cast<const unsigned char*>(image.bytes.data()), image.bytes.size(),
                                   600, image.top, image.cells, error))
      << path << ": " << error;
  return image;
}

}  // namespace velmor::test
