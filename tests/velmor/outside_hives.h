// The command and the outside readers of hives, for the tests that work on hive files from the
// command line: hives made by hivexregedit as Windows' own tools would leave them, and read back
// by libhivex, reglookup and Parse::Win32Registry (tests/velmor/hive_readers.py), which must agree.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/registry/hive_file.h"
#include "platform/host/registry/hive_persistence.h"
#include "tests/support/command_runner.h"

namespace velmor::test {

inline CommandResult Velmor(const ScratchFolder& home, const std::vector<std::string>& args,
                            const std::string& program = VELMOR_COMMAND) {
  return RunInHome(home, HomeCommandLine(home, program, args));
}

// A hive as Windows' own tools would leave it: an empty hive, then `text` merged into it by
// hivexregedit, every key named below `prefix` going below the hive's root.
inline std::string MakeHive(const ScratchFolder& home, const std::string& name, const std::string& text,
                            const std::string& prefix) {
  const std::string path = home / name;
  std::string error;
  EXPECT_TRUE(velmor::host::hive::WriteHiveFile(path, velmor::host::hive::StoredRegistry{}, error)) << error;
  WriteBytes(home / (name + ".reg"), text);
  CommandResult merged = RunInHome(home, "hivexregedit --merge --prefix " + ShellQuote(prefix) + " " +
                                             ShellQuote(path) + " " + ShellQuote(home / (name + ".reg")));
  EXPECT_EQ(0, merged.exit) << merged.err;
  return path;
}

// Every key and value of the hive, as the three outside readers agree they see it (names as
// UTF-16LE hex); a failure when they disagree.
inline std::vector<std::string> Listing(const ScratchFolder& home, const std::string& hive) {
  CommandResult read = RunInHome(home, ShellQuote(VELMOR_PYTHON) + " " +
                                           ShellQuote(std::string(VELMOR_SOURCE_DIR) + "/tests/velmor/hive_readers.py") +
                                           " " + ShellQuote(hive) + " " +
                                           ShellQuote(std::string(VELMOR_SOURCE_DIR) + "/tests/velmor/hive_dump.pl"));
  EXPECT_EQ(0, read.exit) << read.err;
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = read.out.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(read.out.substr(start, end - start));
  return lines;
}

// A value as libhivex's hivexget reads it ("@" is the default value).
inline std::string HivexGet(const ScratchFolder& home, const std::string& hive, const std::string& key,
                            const std::string& value = "@") {
  CommandResult got = RunInHome(home, "hivexget " + ShellQuote(hive) + " " + ShellQuote("\\" + key) + " " +
                                          ShellQuote(value));
  EXPECT_EQ(0, got.exit) << key << ": " << got.err;
  if (!got.out.empty() && got.out.back() == '\n') got.out.pop_back();
  return got.out;
}

}  // namespace velmor::test
