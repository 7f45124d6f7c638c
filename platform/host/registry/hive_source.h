// A hive file's image kept in memory while registry keys are read from it on first use and
// saves edit it in place, and the filling of a key from it. Shared by the registry's own hive
// and mounted hives.
// Host-internal.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/host/registry/hive_format.h"
#include "platform/host/registry/hive_image.h"
#include "platform/host/registry/hive_location.h"
#include "platform/host/registry/hive_persistence.h"
#include "platform/host/registry/registry_tree.h"

namespace velmor::host::hive {

// A hive is read a key at a time, as commands reach its keys, and never walked whole before:
// what is reached is checked as it is read (each record, the bin it lies in, and that no key
// is reached by two ways), and the first damage found keeps the hive from being written.
struct HiveSource final : DefectSink {
  std::string path;  // the file, as messages name it
  HiveImage image;
  BinMap bins;
  uint32_t root = 0xFFFFFFFF;  // the hive's root key node
  // What opening the hive found about its transaction logs.
  HiveRecovery recovery;
  // Dirty, and its logs could not be applied: it is never written (StaleRefusal says why).
  bool stale = false;
  // What filling a key from the image found wrong (a damaged record); a save then refuses
  // to write, so a half-read key is never taken for a deleted one.
  std::string damage;
  // Read on past damage, leaving out what is damaged (each place recorded, TakeHiveDamage):
  // for recovering what is left of a damaged hive, which is never written.
  bool salvage = false;
  std::set<std::string> reported;  // damage recorded so far
  // The first damage a strict reader refuses that was met (a bin whose offset field is not
  // its own, a key whose parent field names another key, a cell inside another): the hive
  // is read on as it stands, said once, and never written.
  std::string defect;
  // The whole hive was checked when it was opened (a hive opened for writing is).
  bool checkedWhole = false;
  // An edit failed halfway: the image may no longer be whole, so it is never written (the
  // registry's own hive is then written whole from the registry).
  bool editFailed = false;
  // The image holds what the file does not: an edit whose write failed, or the changes its
  // logs gave.
  bool unwritten = false;
  // Keys a walk has read from the image (see WalkKeys), for giving back its memory now and then.
  size_t keysWalked = 0;
  // Keys whose record names another parent than the key that lists them, by node: the node
  // of the key that listed them first (see Adopts).
  std::unordered_map<uint32_t, uint32_t> strays;

  // How records of the image are read: its pages brought in as they are reached, each cell
  // inside a sound bin, and (with `salvaged`) damage below a key left out and described there.
  RecordReading Reading(std::vector<std::string>* salvaged = nullptr) { return {&image, &bins, salvaged, this}; }
  // Records damage found at one place: the hive is not to be written, and the place is
  // recorded for the reader (TakeHiveDamage).
  void Damaged(const std::string& what);
  // Records a defect (see `defect`); the first a hive shows is recorded for the reader
  // (TakeHiveDamage), the others change nothing it is told.
  void Defect(const std::string& what) override;
  // Why the hive is not to be written back, or "" when it may be: damage met, or a defect.
  std::string Unwritable() const;
  // Whether the key `child` (whose record names `childParent` as its parent) may be taken
  // as a subkey of `parent`. A key belongs to the key its record names; one listed by
  // another key is taken there only when no other key lists it (its record's parent field
  // is merely wrong), so that every key is reached by one way only and a walk over damaged
  // lists (a loop, a key listed twice) stays bounded. The root is nobody's subkey. False
  // with `error` when the listing is refused.
  [[nodiscard]] bool Adopts(uint32_t parent, uint32_t child, uint32_t childParent, std::string& error);
};

// Makes `key` the key whose node is `nk` in `source`, filled on first use.
[[nodiscard]] bool MakeLazy(registry::Key& key, const std::shared_ptr<HiveSource>& source, uint32_t nk,
                            std::string& error);

}  // namespace velmor::host::hive

namespace velmor::host::registry {

// Fills a lazy key's children and values from its hive image (the hive layer does it). A
// subkey already made for it (FindUnfilledChild) is kept as it is.
void ExpandKey(Key& key);
// The subkey `name` of a key not yet filled, made from its hive image without filling the key:
// only the nodes its index says may be so named are read. Null when that finds none (the key
// is then to be filled to be sure: an index may keep a hash that does not match).
KeyRef FindUnfilledChild(Key& key, std::u16string_view name);
// A key's children and values in place: every look at them goes through here first.
inline Key& Filled(Key& key) {
  if (key.lazy) ExpandKey(key);
  return key;
}

}  // namespace velmor::host::registry
