#include "core/reentry.h"

namespace vorn::core {

namespace {

// Per OS thread, like the effects it marks.
thread_local bool t_in_effect = false;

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

}  // namespace vorn::core
