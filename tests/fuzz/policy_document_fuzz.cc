// Policy documents as JSON text. The reader must be deterministic and fail with one
// well-formed E001 message; over a document it accepts, typed resolution, the raw layer
// reader, the inert-knob warnings and the flows and telemetry accessors must agree with
// what the document itself says, every resolved retry schedule must walk cleanly, and
// every effective policy written back as a target block must read back to itself.

#include <array>
#include <string>
#include <vector>

#include "api/policy/jitter.h"
#include "api/policy/layer_reader.h"
#include "api/policy/policy_reader.h"
#include "api/policy/policy_writer.h"
#include "fuzz_support.h"

namespace vorn::fuzz {
namespace {

constexpr std::array<std::string_view, 9> kResolvedFields = {
    "timeout", "retry", "breaker", "rate", "cache", "idempotency", "poll", "fallback", "budget"};

// The document's object at `path`, or null when a step is missing or not an object.
const Json* object_at(const Json& root, std::initializer_list<std::string_view> path) {
  const Json* at = &root;
  for (std::string_view name : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(name);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at->is_object() ? at : nullptr;
}

std::vector<const Json*> layers(const Json& doc, const std::string& target) {
  std::vector<const Json*> out;
  out.push_back(object_at(doc, {"target", target}));
  if (std::string_view(target).starts_with("llm:"))
    out.push_back(object_at(doc, {"defaults", "llm"}));
  out.push_back(object_at(doc, {"defaults", "outbound"}));
  return out;
}

bool has_field(const ResolvedPolicy& r, std::string_view field) {
  if (field == "timeout") return r.timeout.has_value();
  if (field == "retry") return r.retry.has_value();
  if (field == "breaker") return r.breaker.has_value();
  if (field == "rate") return r.rate.has_value();
  if (field == "cache") return r.cache.has_value();
  if (field == "idempotency") return r.idempotency.has_value();
  if (field == "poll") return r.poll.has_value();
  if (field == "fallback") return r.fallback.has_value();
  return r.budget.has_value();
}

bool set_and_not_null(const Json* block, std::string_view key) {
  if (!block) return false;
  auto it = block->find(key);
  return it != block->end() && !it->is_null();
}

void check_resolution(const Json& doc, const Policy& policy, const std::string& target) {
  ResolvedPolicy resolved = policy.resolve(target);
  std::vector<const Json*> chain = layers(doc, target);
  for (std::string_view field : kResolvedFields) {
    // Typed resolution: the first layer that sets the field to something other than null.
    bool typed = false;
    for (const Json* layer : chain) typed = typed || set_and_not_null(layer, field);
    FUZZ_CHECK(has_field(resolved, field) == typed);
    // Raw lookup: the first layer that has the key at all, null included.
    std::optional<Json> raw = layer_lookup(doc, target, field);
    std::optional<Json> want;
    for (const Json* layer : chain) {
      if (layer && layer->contains(field)) {
        want = layer->at(std::string(field));
        break;
      }
    }
    FUZZ_CHECK(raw.has_value() == want.has_value());
    if (raw) FUZZ_CHECK(*raw == *want);
  }
  if (resolved.retry) {
    const RetryPolicy& retry = *resolved.retry;
    FUZZ_CHECK(retry.attempts >= 1 && !retry.schedule.segments.empty());
    JitterRng rng(target.size());
    for (std::uint64_t n = 0; n <= 40; ++n) {
      auto [wait, jitter] = retry.schedule.wait_and_jitter(n);
      std::uint64_t drawn = jitter ? apply_jitter(wait, rng) : wait;
      FUZZ_CHECK(drawn <= wait && drawn >= wait / 2);
    }
  }
  if (resolved.poll)
    FUZZ_CHECK(resolved.poll->interval != 0 && !resolved.poll->until.field.empty());
  // Written back as the target's own block, the effective policy reads back to itself.
  const Json block = target_block_json(resolved);
  for (std::string_view field : kResolvedFields) {
    FUZZ_CHECK(block.contains(field) == has_field(resolved, field));
  }
  auto again = read_policy(Json{{"target", {{target, block}}}});
  FUZZ_CHECK(again.ok() && again->resolve(target) == resolved);
}

std::size_t inert_blocks(const Json& doc) {
  auto inert = [](const Json* block) {
    const Json* breaker = block ? object_at(*block, {"breaker"}) : nullptr;
    return set_and_not_null(breaker, "failures") &&
           (set_and_not_null(breaker, "window") || set_and_not_null(breaker, "failure_rate") ||
            set_and_not_null(breaker, "min_calls"));
  };
  std::size_t n =
      inert(object_at(doc, {"defaults", "outbound"})) + inert(object_at(doc, {"defaults", "llm"}));
  if (const Json* targets = object_at(doc, {"target"})) {
    for (const auto& [key, block] : targets->items()) n += inert(&block);
  }
  return n;
}

// "{path}: {reason}" with a non-empty path (keys may hold ": " themselves) and a reason
// in one of the reader's forms.
bool has_path_and_reason(std::string_view rest) {
  static constexpr std::string_view kReasons[] = {"unknown field `",
                                                  "missing field `",
                                                  "unknown variant `",
                                                  "invalid type: ",
                                                  "invalid value: ",
                                                  "unparseable ",
                                                  "invalid ",
                                                  "breaker.failure_rate must be ",
                                                  "breaker rate mode requires "};
  for (std::size_t at = rest.find(": ", 1); at != std::string_view::npos;
       at = rest.find(": ", at + 1)) {
    std::string_view reason = rest.substr(at + 2);
    for (std::string_view form : kReasons) {
      if (reason.starts_with(form) && reason.size() > form.size()) return true;
    }
  }
  return false;
}

}  // namespace
}  // namespace vorn::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  using namespace vorn::fuzz;
  Json doc = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return 0;
  auto read = read_policy(doc);
  auto again = read_policy(doc);
  FUZZ_CHECK(read.ok() == again.ok());

  if (!read.ok()) {
    const VornError& e = read.error();
    FUZZ_CHECK(e.code == ErrorCode::kInvalidPolicy && e.message == again.error().message);
    constexpr std::string_view kPrefix = "policy invalid at ";
    FUZZ_CHECK(e.message.starts_with(kPrefix));
    std::string_view rest = std::string_view(e.message).substr(kPrefix.size());
    FUZZ_CHECK(has_path_and_reason(rest));
    // The document's strings are valid UTF-8, so is everything quoted from them.
    FUZZ_CHECK(well_formed_utf8(e.message));
    if (!doc.is_object()) FUZZ_CHECK(rest.starts_with(".: invalid type: "));
    return 0;
  }

  const Policy& policy = *read;
  FUZZ_CHECK(policy == *again);
  FUZZ_CHECK(policy.inert_breaker_warnings().size() == inert_blocks(doc));

  std::string nondeterminism = "fail";
  if (const Json* flows = object_at(doc, {"flows"})) {
    auto it = flows->find("on_nondeterminism");
    if (it != flows->end())
      nondeterminism = it->is_string() ? it->get<std::string>() : it->begin().key();
  }
  FUZZ_CHECK(nondeterminism_response_text(policy.nondeterminism_response()) == nondeterminism);

  std::optional<std::string> endpoint;
  if (const Json* telemetry = object_at(doc, {"telemetry"});
      set_and_not_null(telemetry, "otlp_endpoint"))
    endpoint = telemetry->at("otlp_endpoint").get<std::string>();
  FUZZ_CHECK(policy.telemetry_otlp_endpoint() == endpoint);

  std::vector<std::string> targets = {"", "llm:", "llm:openai", "api.shop.test"};
  for (const auto& [key, block] : policy.target) targets.push_back(key);
  for (const std::string& target : targets) check_resolution(doc, policy, target);
  return 0;
}
