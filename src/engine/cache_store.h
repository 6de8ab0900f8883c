#ifndef VORN_ENGINE_CACHE_STORE_H_
#define VORN_ENGINE_CACHE_STORE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/result.h"

namespace vorn {

// Where the persistent cache scope keeps its entries, shared by every process that uses
// the same store: the handle's journal, which the core handle gives the engine
// (Engine::set_cache_store). The engine keeps no other tie to storage. Every operation
// may block (a database) and may be called from any thread.
class CacheStore {
 public:
  virtual ~CacheStore() = default;

  // The lane of the store's blocking work (Runtime::off_loop): its journal's, so that the
  // cache's reads and writes queue with the flow steps on the same journal.
  virtual const void* lane() const = 0;

  // The bytes stored under `key` while they have not expired, else none. The error is a
  // text for the warning the engine logs before serving the call live.
  virtual Result<std::optional<std::vector<std::uint8_t>>, std::string> get(
      const std::string& key) = 0;

  // Stores `value` under `key` for `ttl_ms`, replacing what was there.
  virtual Status<std::string> put(const std::string& key, const std::vector<std::uint8_t>& value,
                                  std::uint64_t ttl_ms) = 0;
};

}  // namespace vorn

#endif  // VORN_ENGINE_CACHE_STORE_H_
