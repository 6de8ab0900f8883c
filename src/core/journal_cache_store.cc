/*
 * Adapts the journal's cache table to the engine's cache store interface: reads and writes go
 * straight to the journal, and any journal error comes back as its text.
 */
#include "core/journal_cache_store.h"

#include <utility>

namespace vorn::core {

Result<std::optional<std::vector<std::uint8_t>>, std::string> JournalCacheStore::get(
    const std::string& key) {
  auto stored = journal_->get_cache(key);
  if (!stored.ok()) return stored.error().text();
  return std::move(stored).value();
}

Status<std::string> JournalCacheStore::put(const std::string& key,
                                           const std::vector<std::uint8_t>& value,
                                           std::uint64_t ttl_ms) {
  // The TTL is passed to the journal unchanged.
  auto stored = journal_->put_cache(key, value, ttl_ms);
  if (!stored.ok()) return stored.error().text();
  return {};
}

std::shared_ptr<CacheStore> cache_store_for(std::shared_ptr<journal::Journal> journal) {
  // A null journal, as an in-memory handle has, gives no store at all.
  if (!journal) return nullptr;
  return std::make_shared<JournalCacheStore>(std::move(journal));
}

}  // namespace vorn::core
