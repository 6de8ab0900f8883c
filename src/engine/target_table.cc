#include "engine/target_table.h"

#include <functional>
#include <string>

namespace vorn {

namespace {

constexpr std::size_t kFirstSlots = 16;

std::uint64_t hash_key(std::string_view key) {
  // std::hash of a string view is a full-width hash of its bytes; mixed once more so that
  // both the slot (low bits) and the tag (high bits) see every byte.
  std::uint64_t h = std::hash<std::string_view>{}(key);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

std::uint32_t tag_of(std::uint64_t hash) {
  return static_cast<std::uint32_t>(hash >> 32);
}

}  // namespace

TargetTable::TargetTable() : slots_(kFirstSlots) {}

TargetRecord& TargetTable::find_or_add(std::string_view key) {
  const std::uint64_t hash = hash_key(key);
  const std::uint32_t tag = tag_of(hash);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  for (;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.record == 0) break;
    if (slot.tag == tag) {
      TargetRecord& record = at(slot.record - 1);
      if (record.key == key) return record;
    }
  }
  if (size_ % kBlock == 0) blocks_.push_back(std::make_unique<TargetRecord[]>(kBlock));
  TargetRecord& record = at(size_);
  record.key.assign(key);
  record.hash = hash;
  ++size_;
  slots_[i] = Slot{static_cast<std::uint32_t>(size_), tag};
  if (size_ * 2 > slots_.size()) grow();
  return record;
}

void TargetTable::grow() {
  std::vector<Slot> slots(slots_.size() * 2);
  const std::size_t mask = slots.size() - 1;
  for (const Slot& slot : slots_) {
    if (slot.record == 0) continue;
    std::size_t i = at(slot.record - 1).hash & mask;
    while (slots[i].record != 0) i = (i + 1) & mask;
    slots[i] = slot;
  }
  slots_.swap(slots);
}

}  // namespace vorn
