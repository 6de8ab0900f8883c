#ifndef VORN_ENGINE_TARGET_TABLE_H_
#define VORN_ENGINE_TARGET_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/target_record.h"

namespace vorn {

// The engine's target records: numbered in the order they were made, stored in fixed-size
// blocks so that a record never moves, and found by key through an open-addressing index
// of record numbers (8 bytes a slot, at most half full).
//
// Not thread-safe; the engine guards it with its state lock. A record's address and key
// stay valid for the table's life, so they may be held across the lock.
class TargetTable {
 public:
  TargetTable();
  TargetTable(const TargetTable&) = delete;
  TargetTable& operator=(const TargetTable&) = delete;

  // The record of `key`, made on first use.
  TargetRecord& find_or_add(std::string_view key);

  std::size_t size() const { return size_; }
  // Record `i`, 0 <= i < size(), in the order made.
  TargetRecord& at(std::size_t i) { return blocks_[i / kBlock][i % kBlock]; }
  const TargetRecord& at(std::size_t i) const { return blocks_[i / kBlock][i % kBlock]; }

  static constexpr std::size_t kBlock = 64;

 private:
  // A slot holds the record number + 1 (0: empty) and the hash's top 32 bits.
  struct Slot {
    std::uint32_t record = 0;
    std::uint32_t tag = 0;
  };

  void grow();

  std::vector<std::unique_ptr<TargetRecord[]>> blocks_;
  std::size_t size_ = 0;
  std::vector<Slot> slots_;  // a power of two in size
};

}  // namespace vorn

#endif  // VORN_ENGINE_TARGET_TABLE_H_
