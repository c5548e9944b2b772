// section.cpp - the debug section (see section.h).
//
// Shared data:
//   section_word     the state; changed by compare-exchange (enter) and by a
//                    sequentially consistent store (leave). Entering acquires
//                    and leaving releases, so everything one holder wrote to
//                    the lists is seen by the next.
//   section_waiters  host threads inside enter_host that may sleep on the
//                    word. Raised before their last look at the word and read
//                    by a leaver after its store, both sequentially
//                    consistent: either the leaver sees the waiter and wakes
//                    it, or the waiter sees the free word.
//   host_holder      a token of the host thread holding the section (the
//                    address of a thread-local), or 0. Written only by the
//                    holder; compared by a thread with its own token.
#include "section.h"

#include <atomic>
#include <cstdint>

#include "platform.h"

namespace plc::debugger::section {
namespace {

constexpr uint32_t kFree = 0;
constexpr uint32_t kHost = 1;
constexpr uint32_t kPublication = 2;

std::atomic<uint32_t> section_word{kFree};
std::atomic<uint32_t> section_waiters{0};
std::atomic<uintptr_t> host_holder{0};
thread_local char this_thread_token;

uintptr_t my_token() noexcept { return reinterpret_cast<uintptr_t>(&this_thread_token); }

bool try_take(uint32_t holder) noexcept {
    uint32_t expected = kFree;
    return section_word.compare_exchange_strong(expected, holder, std::memory_order_acquire,
                                                std::memory_order_relaxed);
}

void leave(uint32_t holder) noexcept {
    uint32_t expected = holder;
    if (!section_word.compare_exchange_strong(expected, kFree, std::memory_order_seq_cst,
                                              std::memory_order_relaxed)) {
        return;
    }
    if (section_waiters.load(std::memory_order_seq_cst) != 0) platform::word_wake(section_word, 1);
}

}  // namespace

bool try_enter_publication() noexcept { return try_take(kPublication); }

void leave_publication() noexcept { leave(kPublication); }

void enter_host() noexcept {
    if (!try_take(kHost)) {
        section_waiters.fetch_add(1, std::memory_order_seq_cst);
        for (;;) {
            uint32_t seen = section_word.load(std::memory_order_seq_cst);
            if (seen == kFree) {
                if (try_take(kHost)) break;
                continue;
            }
            platform::word_wait(section_word, seen);
        }
        section_waiters.fetch_sub(1, std::memory_order_seq_cst);
    }
    host_holder.store(my_token(), std::memory_order_relaxed);
}

void leave_host() noexcept {
    if (section_word.load(std::memory_order_relaxed) != kHost) return;
    // Cleared before the section is free, so no later holder's token is
    // overwritten. A leave from a thread other than the holder (resumeDebug
    // may come from any thread) clears it too.
    host_holder.store(0, std::memory_order_relaxed);
    leave(kHost);
}

bool held_by_this_thread() noexcept {
    return section_word.load(std::memory_order_acquire) == kHost &&
           host_holder.load(std::memory_order_relaxed) == my_token();
}

uint32_t state() noexcept { return section_word.load(std::memory_order_acquire); }

}  // namespace plc::debugger::section
