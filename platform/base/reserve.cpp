// The memory reserve: a block held so that a standard container whose
// allocation fails gets it back instead of ending the process.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "mimeburst/base/base.h"

namespace mimeburst {

namespace {

// Enough for what a parse or a save allocates between two of its looks at
// the shortage: a part, a step, the log lines that say why it stops.
constexpr std::size_t kReserveBytes = 8u << 20;

std::atomic<void*> g_reserve{nullptr};
std::atomic<bool> g_short{false};
std::once_flag g_installed;
std::new_handler g_previous = nullptr;

// The new handler: gives the reserve back, after which the allocation is
// tried again; without a reserve, the handler that was there before ours
// decides (none: the allocation fails as it would have).
void GiveBackReserve() {
  g_short.store(true, std::memory_order_relaxed);
  if (void* r = g_reserve.exchange(nullptr, std::memory_order_acq_rel)) {
    std::free(r);
    return;
  }
  if (g_previous != nullptr) {
    g_previous();
    return;
  }
  std::set_new_handler(nullptr);
}

void Install() noexcept {
  std::new_handler current = std::get_new_handler();
  if (current == &GiveBackReserve) return;
  g_previous = current;
  std::set_new_handler(&GiveBackReserve);
}

}  // namespace

void MemoryReserveArm() noexcept {
  std::call_once(g_installed, [] { Install(); });
  if (g_reserve.load(std::memory_order_acquire) == nullptr) {
    void* r = std::malloc(kReserveBytes);
#if defined(__GLIBC__)
    // What the last shortage freed may still be mapped in the heap: handed
    // back to the system, it can be had again in one piece.
    if (r == nullptr && malloc_trim(0) != 0) r = std::malloc(kReserveBytes);
#endif
    // Without it the next shortage is met as it would be without a reserve.
    g_short.store(false, std::memory_order_relaxed);
    if (r == nullptr) return;
    void* expected = nullptr;
    if (!g_reserve.compare_exchange_strong(expected, r, std::memory_order_acq_rel)) std::free(r);
  }
  // Given back and out of the handler: put it back for the next shortage.
  if (std::get_new_handler() == nullptr) std::set_new_handler(&GiveBackReserve);
  g_short.store(false, std::memory_order_relaxed);
}

bool MemoryRanShort() noexcept { return g_short.load(std::memory_order_relaxed); }

}  // namespace mimeburst
