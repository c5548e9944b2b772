// cpu_latency.h - holding the processors out of deep idle states for a run.
//
// While a process keeps /dev/cpu_dma_latency open with a value written into
// it, the kernel keeps every processor out of the idle states whose exit
// latency is larger than that value (in microseconds; 0 allows none but the
// shallowest). A cycle thread woken from a deep idle state starts late by the
// state's exit time, so a real-time run holds the setting for as long as it
// runs; the kernel drops it when the descriptor is closed.
//
// Threads: owned and used by one thread (the command that runs the session).
#pragma once

#include <cstdint>
#include <string>

namespace plc_host {

class cpu_latency_hold {
public:
    static constexpr const char *default_path = "/dev/cpu_dma_latency";

    cpu_latency_hold() = default;
    ~cpu_latency_hold();
    cpu_latency_hold(const cpu_latency_hold &) = delete;
    cpu_latency_hold &operator=(const cpu_latency_hold &) = delete;

    // Opens `path`, writes `microseconds` (as the 32-bit binary value the
    // kernel takes) and keeps it open. False, with why in *error (the path
    // and the system's reason), when it cannot; nothing is then held.
    bool hold(int32_t microseconds, std::string *error, const std::string &path = default_path);
    // Closes the descriptor, ending the hold. Idempotent.
    void release();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Parses --cpu-latency-us: a whole number of microseconds 0 to 1,000,000,
// or "off". Returns "" when valid (*value is -1 for off), else what is wrong.
std::string parse_cpu_latency(const std::string &text, int32_t *value);

}  // namespace plc_host
