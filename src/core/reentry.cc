#include "core/reentry.h"

namespace vorn::core {

namespace {

// Per OS thread, like the effects it marks.
thread_local bool t_in_effect = false;
thread_local const std::optional<std::string>* t_step_key = nullptr;

}  // namespace

bool in_effect_on_this_thread() {
  return t_in_effect;
}

InEffectScope::InEffectScope() : saved_(t_in_effect) {
  t_in_effect = true;
}

InEffectScope::~InEffectScope() {
  t_in_effect = saved_;
}

const std::optional<std::string>* step_idempotency_key_on_this_thread() {
  return t_step_key;
}

StepKeyScope::StepKeyScope(const std::optional<std::string>* key) : saved_(t_step_key) {
  t_step_key = key;
}

StepKeyScope::~StepKeyScope() {
  t_step_key = saved_;
}

}  // namespace vorn::core
