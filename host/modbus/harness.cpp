// plc-modbus-harness - runs the PLC threaded and serves its I/O image over
// Modbus TCP until SIGINT / SIGTERM or the --run-for limit, printing the
// server's log on standard output. The test bench for the Modbus server: the
// tests run real Modbus clients against it.
//
// Usage: plc-modbus-harness [--listen HOST:PORT] [--max-clients N]
//          [--idle-timeout MS] [--frame-timeout MS] [--tick-ms MS] [--run-for S]
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "plc_module.h"
#include "serve.h"

namespace {

// Set by the signal handlers, read by the server loop.
std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_signal(int) { stop_requested.store(true); }

bool parse_unsigned(std::string_view text, unsigned long max, unsigned long *out) {
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max)
        return false;
    *out = value;
    return true;
}

void usage() {
    std::fprintf(stderr,
                 "usage: plc-modbus-harness [--listen HOST:PORT] [--max-clients N]\n"
                 "         [--idle-timeout MS] [--frame-timeout MS] [--tick-ms MS] [--run-for S]\n");
}

}  // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    plc::modbus::options opts;
    unsigned long tick_ms = 0, run_for = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long n = 0;
        if (value == nullptr) {
            usage();
            return 2;
        }
        ++i;
        if (arg == "--listen") {
            if (std::string bad = plc::modbus::parse_listen(value, opts); !bad.empty()) {
                std::fprintf(stderr, "plc-modbus-harness: --listen: %s\n", bad.c_str());
                return 2;
            }
        } else if (arg == "--max-clients" && parse_unsigned(value, 1u << 20, &n)) {
            opts.max_clients = static_cast<unsigned>(n);
        } else if (arg == "--idle-timeout" && parse_unsigned(value, 1u << 30, &n)) {
            opts.idle_timeout_ms = static_cast<unsigned>(n);
        } else if (arg == "--frame-timeout" && parse_unsigned(value, 1u << 30, &n)) {
            opts.frame_timeout_ms = static_cast<unsigned>(n);
        } else if (arg == "--tick-ms" && parse_unsigned(value, 60000, &n) && n > 0) {
            tick_ms = n;
        } else if (arg == "--run-for" && parse_unsigned(value, 86400, &n)) {
            run_for = n;
        } else {
            std::fprintf(stderr, "plc-modbus-harness: bad option or value: %s %s\n", argv[i - 1],
                         value);
            usage();
            return 2;
        }
    }
    if (std::string bad = plc::modbus::check_options(opts); !bad.empty()) {
        std::fprintf(stderr, "plc-modbus-harness: %s\n", bad.c_str());
        return 2;
    }

    struct sigaction action {};
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGALRM, &action, nullptr);
    if (run_for > 0) alarm(static_cast<unsigned>(run_for));

    if (tick_ms > 0) common_ticktime__ = static_cast<uint64_t>(tick_ms) * 1000000u;
    if (startPLC() != 0) {
        std::fprintf(stderr, "plc-modbus-harness: the PLC did not start\n");
        return 1;
    }
    IEC_BOOL *const bytes[plc::modbus::io_image_size] = {
        &var0,  &var1,  &var2,  &var3,  &var4,  &var5,  &var6,  &var7,  &var8,  &var9,
        &var10, &var11, &var12, &var13, &var14, &var15, &var16, &var17, &var18};
    plc::modbus::pointer_io io(bytes);
    const int rc = plc::modbus::serve(
        opts, io, stop_requested, [](const std::string &line) { std::printf("%s\n", line.c_str()); });
    // Ends the server's wait when it failed to start; no-op otherwise.
    stop_requested.store(true);
    const uint32_t ticks = std::atomic_ref<uint32_t>(__tick).load(std::memory_order_relaxed);
    stopPLC();
    std::printf("plc-modbus-harness: PLC stopped at tick %u\n", ticks);
    return rc;
}
