#ifndef VORN_CORE_JOURNAL_CACHE_STORE_H_
#define VORN_CORE_JOURNAL_CACHE_STORE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/cache_store.h"
#include "journal/journal.h"

namespace vorn::core {

// The persistent cache scope in a journal's cache table: what the core handle gives its
// engine for the journal in its slot.
class JournalCacheStore final : public CacheStore {
 public:
  explicit JournalCacheStore(std::shared_ptr<journal::Journal> journal)
      : journal_(std::move(journal)) {}

  // The journal's address, the lane its flow steps use too.
  const void* lane() const override { return journal_.get(); }
  Result<std::optional<std::vector<std::uint8_t>>, std::string> get(
      const std::string& key) override;
  Status<std::string> put(const std::string& key, const std::vector<std::uint8_t>& value,
                          std::uint64_t ttl_ms) override;

 private:
  const std::shared_ptr<journal::Journal> journal_;
};

// The store over `journal`, or null without one.
std::shared_ptr<CacheStore> cache_store_for(std::shared_ptr<journal::Journal> journal);

}  // namespace vorn::core

#endif  // VORN_CORE_JOURNAL_CACHE_STORE_H_
