// The per-thread fault plan used by tests to make platform operations fail.
#include "mimeburst/base/base.h"

namespace mimeburst {

namespace {

struct FaultState {
  bool active = false;
  PlatformFaults plan;
  PlatformFaults counts;  // operations seen since the plan was set, per kind
};
thread_local FaultState t_faults;

}  // namespace

void PlatformSetFaults(const PlatformFaults* plan) noexcept {
  FaultState& s = t_faults;
  s.counts = PlatformFaults{};
  if (plan) {
    s.plan = *plan;
    s.active = true;
  } else {
    s.plan = PlatformFaults{};
    s.active = false;
  }
}

bool PlatformFaultHit(int32_t PlatformFaults::*kind) noexcept {
  FaultState& s = t_faults;
  if (!s.active || kind == nullptr) return false;
  // A switch, not a counter: while set, every attempt fails.
  if (kind == &PlatformFaults::failTempDir) return s.plan.failTempDir != 0;
  int32_t& seen = s.counts.*kind;
  if (seen < INT32_MAX) ++seen;
  int32_t nth = s.plan.*kind;
  return nth > 0 && seen == nth;
}

}  // namespace mimeburst
