// recording_platform.h - the platform that the timeliness benchmark links the
// module's code against: the shipped POSIX calls, unchanged, plus a record of
// every timer wake-up (monotonic time, expiries elapsed) and of the latest
// arming, so that the benchmark can compute each cycle's wake-up latency and
// compare its distribution with cyclictest's.
//
// The record is written by the cycle thread inside timer_wait (one store into
// a preallocated array and one release store of the count) and read by the
// benchmark's main thread (acquire load of the count).
#pragma once

#include <cstddef>
#include <cstdint>

namespace plc::bench {

struct wake_record {
    int64_t woke_ns;
    uint64_t elapsed;
};

struct arming_record {
    int64_t first_due_ns;
    int64_t period_ns;
};

// Starts a new record with room for `capacity` wake-ups (later ones are
// dropped). Call while no cycle thread runs.
void start_recording(std::size_t capacity);
// Wake-ups recorded so far, and the record itself (valid up to that count).
std::size_t recorded_wakes();
const wake_record *wakes();
// The latest successful arming since start_recording.
arming_record last_arming();

}  // namespace plc::bench
