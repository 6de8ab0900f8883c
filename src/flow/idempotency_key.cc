/*
 * Derives repeatable idempotency keys for a flow's requests. derived_idempotency_key joins flow
 * id, step key and occurrence with NUL separators, hashes the result with SHA-256 and writes the
 * first 16 bytes as lowercase hex after "vorn-". IdempotencyKeys counts the occurrences of each
 * step key under its mutex and hands each count to that function.
 */
#include "flow/idempotency_key.h"

#include <openssl/evp.h>

#include <array>

namespace vorn::flow {

namespace {

// SHA-256, looked up once: a lookup per digest would cost more than the digest of a
// short text.
const EVP_MD* sha256() {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
#else
  static const EVP_MD* const md = EVP_sha256();
#endif
  return md;
}

}  // namespace

Result<std::string, VornError> derived_idempotency_key(std::string_view flow_id,
                                                       std::string_view step_key,
                                                       std::uint64_t occurrence) {
  std::string text;
  const std::string count = std::to_string(occurrence);
  text.reserve(flow_id.size() + step_key.size() + count.size() + 2);
  // The NUL separators keep ("a", "bc") and ("ab", "c") from becoming the same text.
  text.append(flow_id).push_back('\0');
  text.append(step_key).push_back('\0');
  text.append(count);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  const EVP_MD* md = sha256();
  if (!md || EVP_Digest(text.data(), text.size(), digest.data(), &size, md, nullptr) != 1) {
    return vorn_error(ErrorCode::kOperationFailed,
                      "deriving an idempotency key failed: OpenSSL gave no SHA-256 digest");
  }
  constexpr char kHex[] = "0123456789abcdef";
  constexpr std::string_view kPrefix = "vorn-";
  constexpr std::size_t kDigestBytes = 16;  // 32 hex digits
  std::string key;
  key.reserve(kPrefix.size() + 2 * kDigestBytes);
  key.append(kPrefix);
  // Each byte gives two hex digits, high nibble first: byte 0xa7 becomes "a7".
  for (std::size_t i = 0; i < kDigestBytes; ++i) {
    key.push_back(kHex[digest[i] >> 4]);
    key.push_back(kHex[digest[i] & 0xf]);
  }
  return key;
}

Result<std::string, VornError> IdempotencyKeys::next(std::string_view step_key) {
  std::uint64_t occurrence = 0;
  {
    MutexLock lock(mu_);
    auto it = occurrences_.find(step_key);
    // The first request under a key stores 1 and uses occurrence 0; later ones use the stored
    // count and then increment it, so three calls give 0, 1 and 2.
    if (it == occurrences_.end()) {
      occurrences_.emplace(std::string(step_key), 1);
    } else {
      occurrence = it->second++;
    }
  }
  // The digest is computed outside the lock, so concurrent calls do not wait for each other's
  // hashing.
  return derived_idempotency_key(flow_id_, step_key, occurrence);
}

}  // namespace vorn::flow
