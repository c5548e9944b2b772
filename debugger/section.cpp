// section.cpp - the debug section (see section.h).
//
// Shared data:
//   section_word     the state and its run number; every change is a
//                    compare-exchange. Entering acquires and leaving releases,
//                    so everything one holder wrote to the lists is seen by
//                    the next.
//   section_waiters  threads that may sleep on the word (host threads in
//                    enter_host, a start waiting for a registration call).
//                    Raised before their last look at the word and read by a
//                    thread after its change, both sequentially consistent:
//                    either the changer sees the sleeper and wakes it, or the
//                    sleeper sees the new word.
//   taken_run, took  the calling thread's own: the number of the hold it
//                    took, and whether it took it and has not left it.
//
// Every host hold gets a number of its own: enter_host, like a start or a
// stop, moves the word on to the next number as it takes the section. So
// the word alone says whose hold it is (the thread whose taken_run it
// carries), and a thread whose hold ended can never mistake a later hold,
// of another thread in the same run, for its own. (A holder's identity kept
// in a second word could be overwritten by a thread that was preempted on
// its way out of an ended hold, and the holder's calls then went unguarded:
// a start emptied the lists under them.)
#include "section.h"

#include <atomic>
#include <cstdint>

#include "platform.h"

namespace plc::debugger::section {
namespace {

constexpr uint32_t kFree = 0;
constexpr uint32_t kHost = 1;
constexpr uint32_t kPublication = 2;
constexpr uint32_t kHostInCall = 3;
constexpr uint32_t kStateMask = 3;
constexpr uint32_t kRunStep = 4;

std::atomic<uint32_t> section_word{kFree};
std::atomic<uint32_t> section_waiters{0};
thread_local uint32_t taken_run = 0;
thread_local bool took = false;
// The word this thread's publication hold set (its run, state publication),
// or 0: a leave ends only that hold, so a late leave from a thread whose hold
// a new run ended never frees another publication's.
thread_local uint32_t publication_word = 0;

uint32_t state_of(uint32_t word) noexcept { return word & kStateMask; }
uint32_t run_of(uint32_t word) noexcept { return word & ~kStateMask; }

void wake_sleepers() noexcept {
    // Every sleeper re-checks the word; waking them all keeps a start that
    // waits for a call and host threads that wait for a free section apart.
    if (section_waiters.load(std::memory_order_seq_cst) != 0) platform::word_wake(section_word, 0);
}

// Sleeps while the word still holds `seen`.
void sleep_on(uint32_t seen) noexcept {
    section_waiters.fetch_add(1, std::memory_order_seq_cst);
    if (section_word.load(std::memory_order_seq_cst) == seen) platform::word_wait(section_word, seen);
    section_waiters.fetch_sub(1, std::memory_order_seq_cst);
}

// Changes the word from exactly `from` to `to`; false when it holds anything
// else (another state, or a later run).
bool change(uint32_t from, uint32_t to) noexcept {
    if (!section_word.compare_exchange_strong(from, to, std::memory_order_seq_cst,
                                              std::memory_order_relaxed)) {
        return false;
    }
    wake_sleepers();
    return true;
}

// The word of a new host hold taken from `word`: the next number.
uint32_t next_host_hold(uint32_t word) noexcept { return (run_of(word) + kRunStep) | kHost; }

void record_host_hold(uint32_t held) noexcept {
    taken_run = run_of(held);
    took = true;
}

}  // namespace

bool try_enter_publication() noexcept {
    uint32_t word = section_word.load(std::memory_order_relaxed);
    while (state_of(word) == kFree) {
        const uint32_t held = run_of(word) | kPublication;
        if (section_word.compare_exchange_weak(word, held, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
            publication_word = held;
            return true;
        }
    }
    return false;
}

void leave_publication() noexcept {
    // Only the hold this thread took, in the run it took it in: a start
    // that began a new run meanwhile ended it (and another publication may
    // hold the section now).
    const uint32_t held = publication_word;
    publication_word = 0;
    if (held != 0) change(held, run_of(held) | kFree);
}

void enter_host() noexcept {
    for (;;) {
        uint32_t word = section_word.load(std::memory_order_seq_cst);
        if (state_of(word) == kFree) {
            const uint32_t held = next_host_hold(word);
            if (section_word.compare_exchange_strong(word, held, std::memory_order_acquire,
                                                     std::memory_order_relaxed)) {
                record_host_hold(held);
                return;
            }
            continue;
        }
        sleep_on(word);
    }
}

void leave_host() noexcept {
    // resumeDebug may come from any thread, not only the holder's: whoever
    // calls it ends the current run's host hold.
    // A thread whose own hold was ended by a new run leaves nothing: the
    // section may be another thread's by now.
    uint32_t word = section_word.load(std::memory_order_relaxed);
    if (took) {
        took = false;
        if (taken_run != run_of(word)) return;
    }
    if (state_of(word) != kHost) return;
    change(word, run_of(word) | kFree);
}

bool held_by_this_thread() noexcept {
    uint32_t word = section_word.load(std::memory_order_acquire);
    uint32_t state = state_of(word);
    return took && (state == kHost || state == kHostInCall) && run_of(word) == taken_run;
}

bool take_for_new_run() noexcept {
    const bool own = held_by_this_thread();
    for (;;) {
        uint32_t word = section_word.load(std::memory_order_seq_cst);
        if (state_of(word) == kHostInCall && !own) {
            // The holder is changing the lists right now; the call never
            // blocks, so this wait ends as soon as the call does.
            sleep_on(word);
            continue;
        }
        const uint32_t next = next_host_hold(word);
        if (section_word.compare_exchange_strong(word, next, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed)) {
            record_host_hold(next);
            return own;
        }
    }
}

call_access begin_call() noexcept {
    if (held_by_this_thread()) {
        // From this thread's own hold only: a start or stop that took the
        // section since the check above holds it under a new number, and
        // marking that hold as in a call would let this call change the
        // lists while the start empties them.
        uint32_t word = taken_run | kHost;
        if (section_word.compare_exchange_strong(word, taken_run | kHostInCall,
                                                 std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
            return call_access::held;
        }
        // A start or stop of another thread began a new run just now.
        return call_access::ended;
    }
    const uint32_t word = section_word.load(std::memory_order_acquire);
    if (took && taken_run != run_of(word)) return call_access::ended;
    return call_access::unguarded;
}

void end_call(call_access access) noexcept {
    if (access != call_access::held) return;
    // Only a start or stop could have changed the word, and it waits for
    // this call: the word is still the one begin_call set.
    change(taken_run | kHostInCall, taken_run | kHost);
}

uint32_t state() noexcept {
    uint32_t state = state_of(section_word.load(std::memory_order_acquire));
    return state == kHostInCall ? kHost : state;
}

}  // namespace plc::debugger::section
