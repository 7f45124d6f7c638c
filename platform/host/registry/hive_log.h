// A hive's transaction logs (NAME.LOG1, NAME.LOG2, NAME.LOG beside it): applying them to a
// dirty hive's image as Windows does when it loads the hive, and writing one, as the
// registry's own hive is written in place behind a log. Host-internal.
//
// A log starts with a 512-byte copy of the hive's base block (file type 1 or 2 for the old
// format, 6 for the new one). The new format (Windows 8.1 and later) follows it with log
// entries, each a run of whole pages of the hive bins under a sequence number and two
// Marvin32 hashes; entries apply in sequence order from where the hive's own sequence
// numbers leave off, and the first gap or bad hash ends recovery. The old format follows it
// with "DIRT" and a bitmap of the 512-byte pages the log holds, which apply when the log's
// time stamp is the hive's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/registry/hive_image.h"
#include "platform/host/registry/hive_location.h"
#include "platform/host/registry/hive_persistence.h"

namespace velmor::host::hive {

// Marvin32 of `bytes` with the seed the new log format hashes its entries with.
uint64_t LogHash(const unsigned char* bytes, size_t size);

// Applies the logs beside the located hive to `image`, the hive's bytes, when the base
// block says the hive is dirty; `recovery` says what was found and done. A clean hive is left
// as it is and its logs are not looked at.
void RecoverFromLogs(const FileLocation& hive, HiveImage& image, HiveRecovery& recovery);

// The same with the logs given as (name, bytes) in the order a hive's are looked for, for
// tests and fuzzers.
void RecoverFromLogBytes(const std::vector<std::pair<std::string, std::vector<unsigned char>>>& logs,
                         HiveImage& image, HiveRecovery& recovery);

// The highest sequence number the logs beside the located hive hold (their base blocks and
// the entries of new-format logs), whether they would apply or not; 0 when there are none.
uint32_t HighestLogSequence(const FileLocation& hive);

// A new-format log of one entry with sequence number `sequence` holding the pages of `image`
// past the base block that differ from the hive's file. Its base block is the image's own,
// with that sequence number.
std::vector<unsigned char> LayOutLog(const HiveImage& image, uint32_t sequence);

}  // namespace velmor::host::hive
