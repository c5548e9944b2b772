// master.cpp - binding devices to cells, and each device's poll thread.
#include "master.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <map>
#include <cctype>
#include <limits>
#include <set>
#include <shared_mutex>
#include <thread>

#include <modbus/modbus.h>
#include <nlohmann/json.hpp>

#include "frame.h"
#include "iec_text.h"
#include "protocol.h"

namespace plc::io {

namespace {

using std::chrono::milliseconds;
using modbus::table;

// Connects located variables of a PLC program to remote Modbus TCP devices and exchanges them
// periodically, one thread per device. create() resolves each configured range to slots that index
// the cell list, start() reserves descriptors and launches the threads, and each thread loops
// through connect, exchange and a staleness check until stop() joins it. Inputs reach the image
// only after all of a device's input ranges were read; outputs are then copied out and sent. The
// threads share the cell addresses, which rebind() swaps under an exclusive lock, while each
// device's status has its own mutex so that it can be copied out at any time.
constexpr milliseconds kFirstBackoff{100};
constexpr milliseconds kLastBackoff{5000};

// One variable in a range: where its bits or registers sit in the range.
struct slot {
    unsigned offset = 0;   // from the range's first address
    unsigned count = 1;    // registers (1 for a bit)
    int cell = -1;         // index into cells
    modbus::value_type type{modbus::value_kind::boolean, 1};
};

// One configured range after bind_range() has resolved it. The slots need not cover the range:
// addresses without a variable have no slot, are ignored when read and are sent as 0 when written.
struct range_plan {
    range_config config;
    bool input = true;     // read from the device, else written to it
    std::vector<slot> slots;
};

std::string bit_address(char area, uint32_t bit) {
    return std::string("%") + area + "X" + std::to_string(bit / 8) + "." + std::to_string(bit % 8);
}

// The raw cell value of a safe value written as `text` for a variable of
// type `t` (named `type`), or nullopt with what it must be in *expected: an
// integer type takes a whole number in its range, REAL a finite number a
// REAL can hold (rounded to the nearest), LREAL a finite number, BOOL 0, 1,
// TRUE or FALSE. Nothing is cut, wrapped or rounded to fit.
std::optional<uint64_t> safe_raw(const std::string &type, modbus::value_type t, const std::string &text,
                                 std::string *expected) {
    const std::string upper = iec::upper_case(text);
    if (t.kind == modbus::value_kind::boolean) {
        if (upper == "1" || upper == "TRUE") return 1;
        if (upper == "0" || upper == "FALSE") return 0;
        *expected = "a BOOL: 0, 1, TRUE or FALSE";
        return std::nullopt;
    }
    if (t.kind == modbus::value_kind::real32 || t.kind == modbus::value_kind::real64) {
        char *end = nullptr;
        errno = 0;
        const double x = std::strtod(text.c_str(), &end);
        // The end pointer must reach the end of the text, so trailing characters as in "1.5x" are
        // refused rather than dropped.
        const bool number = !text.empty() && end == text.c_str() + text.size() && upper != "TRUE" && upper != "FALSE";
        // The size limit is checked on the double, before the cast below: a value beyond the float
        // range must be refused here and not reach the conversion.
        const bool fits = number && std::isfinite(x) &&
                          (t.kind == modbus::value_kind::real64 || std::fabs(x) <= std::numeric_limits<float>::max());
        if (!fits) {
            *expected = "a " + type + ": a finite number" +
                        (t.kind == modbus::value_kind::real32 ? " of at most 3.4028235E+38 in size" : "");
            return std::nullopt;
        }
        // The raw value is the bit pattern, not the number: 1.0 as a REAL becomes 0x3F800000 in
        // the low 32 bits, with the upper half 0.
        if (t.kind == modbus::value_kind::real32) return std::bit_cast<uint32_t>(static_cast<float>(x));
        return std::bit_cast<uint64_t>(x);
    }
    const unsigned bits = t.size * 8;
    const bool is_signed = t.kind == modbus::value_kind::signed_int;
    // 128-bit arithmetic lets one formula serve each width: a signed byte gives -128 to 127, and
    // the upper limit of an unsigned 64-bit type, 2^64 - 1, still fits without wrapping.
    const __int128 lo = is_signed ? -(static_cast<__int128>(1) << (bits - 1)) : 0;
    const __int128 hi = is_signed ? (static_cast<__int128>(1) << (bits - 1)) - 1 : (static_cast<__int128>(1) << bits) - 1;
    // Builds the text of the allowed range for an error message. The digits are made by hand
    // because std::to_string has no overload for __int128.
    auto range = [&] {
        auto text_of = [](__int128 v) {
            const bool neg = v < 0;
            unsigned __int128 m = neg ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
            std::string out;
            // The body runs before the test so that 0 gives "0" and not an empty text.
            do {
                out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
                m /= 10;
            } while (m != 0);
            return neg ? "-" + out : out;
        };
        return "a whole " + type + " from " + text_of(lo) + " to " + text_of(hi);
    };
    // Digits with an optional sign: read exactly, whatever the width.
    std::size_t i = text.empty() || (text[0] != '-' && text[0] != '+') ? 0 : 1;
    // A sign alone is not a number: with "-" the index is already at the end, digits is false, and
    // the text goes to the strtod branch, which refuses it.
    const bool digits = i < text.size() && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(),
                                                      [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    __int128 v = 0;
    if (digits) {
        for (; i < text.size(); ++i) {
            v = v * 10 + (text[i] - '0');
            // Stopping here keeps a very long digit string from overflowing v. The value left is
            // above 2^65, or below its negative after the sign is applied, so the limit check
            // further down still refuses it.
            if (v > (static_cast<__int128>(1) << 65)) break;  // far out of any range already
        }
        if (text[0] == '-') v = -v;
    } else {
        // 1e3 or 100.0 name whole numbers too; 12.7 and 1e300 do not fit.
        char *end = nullptr;
        const double x = std::strtod(text.c_str(), &end);
        // Up to 2^53 a double holds each whole number exactly. Beyond that the parsed value might
        // already be rounded, so larger numbers are accepted only when written as plain digits.
        if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(x) || x != std::floor(x) ||
            std::fabs(x) > 9007199254740992.0) {
            *expected = range();
            return std::nullopt;
        }
        v = static_cast<__int128>(x);
    }
    if (v < lo || v > hi) {
        *expected = range();
        return std::nullopt;
    }
    // A negative value is sign-extended to all 64 bits: -5 becomes 0xFFFFFFFFFFFFFFFB.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(v));
}

std::string ms_text(double ms) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", ms);
    return b;
}

}  // namespace

// The state behind master. create() fixes the lists of cells and devices, and they do not change
// size afterwards, so slot indexes and the device pointers held by the threads stay valid. When a
// device runs, the fields below its thread member belong to that thread, apart from the status,
// which is shared under the device's mutex.
struct master::impl {
    struct device {
        device_config config;
        std::vector<range_plan> ranges;
        // One entry for each input slot of the device, made by create() and written to the image
        // in one go when the inputs go stale.
        std::vector<std::pair<int, uint64_t>> safe;  // input cell, safe raw value
        milliseconds period{20};
        milliseconds stale_after{100};

        // The thread's own.
        std::thread thread;
        bool linked = false;    // a connection is open on reserved_fd
        uint16_t tid = 0;       // the transaction id of the last request
        int reserved_fd = -1;   // a low descriptor the connection is moved onto
        milliseconds backoff{0};
        steady::time_point next_connect{};
        steady::time_point since{};  // start, or the last exchange that read every input
        bool ever_connected = false;
        unsigned failed_connects = 0;

        mutable std::mutex mutex;  // guards status
        device_status status;
    };

    // The wiring as create() received it. Slots refer to it by index, and rebind() leaves it
    // unchanged to compare each new program with it.
    std::vector<cell_ref> cells;
    std::vector<std::unique_ptr<device>> devices;
    // The cells' addresses: held shared by a device's thread while it reads
    // or writes them (never across a request), exclusively by rebind().
    std::shared_mutex io_mutex;
    // Runs parallel to cells: entry i holds the current address of cells[i]. After rebind() the
    // addresses to use are those in here.
    modbus::pointer_io io{{}};
    line_sink line, log0;
    std::function<uint32_t()> tick;  // the module's cycle counter, or none
    std::atomic<bool> stopping{false};
    std::atomic<bool> outputs_safe{false};  // outputs written as 0 (hold_outputs_safe)
    std::mutex wake_mutex;
    std::condition_variable wake;
    bool started = false;

    void say(device &d, const std::string &text) {
        if (line) line("io: " + d.config.name() + ": " + text);
    }
    // Runs f on the status with the mutex held. The mutex is not recursive, so f must not call
    // update() on the same device; the callers here also do their logging outside f.
    template <class F>
    void update(device &d, F f) {
        std::lock_guard lock(d.mutex);
        f(d.status);
    }
    void run(device &d);
    bool sleep_until(steady::time_point until);
    bool connect(device &d, steady::time_point now);
    void disconnect(device &d, const std::string &why);
    bool exchange(device &d);
    // What became of one request: its reply was taken, or why not.
    enum class outcome : uint8_t { good, exception, bad, timeout, lost };
    outcome transact(device &d, const std::vector<uint8_t> &request, steady::time_point deadline, uint8_t *bits,
                     uint16_t *regs, std::string *why);
    void fail(device &d, outcome o, const std::string &what);
};

namespace {

// Bind one range's addresses to the located variables: bit by bit, or
// register after register as the Modbus server counts them.
bool bind_range(const range_config &r, const std::vector<cell_ref> &cells,
                const std::vector<std::optional<modbus::iec_address>> &parsed, range_plan *plan,
                std::vector<std::string> *problems) {
    plan->config = r;
    plan->input = r.start.area == 'I';
    const bool bits = r.space == table::coils || r.space == table::discrete_inputs;
    const std::string what = r.text + ": ";
    if (bits) {
        // Bits are counted through byte borders: a range starting at IX0.7 has first_bit 7, and
        // its second address is bit 8, which is IX1.0.
        const uint32_t first_bit = r.start.number * 8 + r.start.bit;
        for (unsigned k = 0; k < r.count; ++k) {
            const std::string a = bit_address(r.start.area, first_bit + k);
            for (std::size_t c = 0; c < cells.size(); ++c) {
                if (cells[c].address != a) continue;
                if (cells[c].type != "BOOL") {
                    problems->push_back(what + a + " (" + cells[c].name + ") is a " + cells[c].type + ", not a BOOL");
                    // The first cell at the address decides. A wrong type is reported and leaves
                    // this bit without a slot, and the search moves on to the next address.
                    break;
                }
                plan->slots.push_back({k, 1, static_cast<int>(c), {modbus::value_kind::boolean, 1}});
                break;
            }
        }
    } else {
        // The upper bound is exclusive: two registers from IW0 give lo 0 and hi 2. A two-register
        // variable at 1 would end at 3 and is reported below as covered only in part.
        const uint32_t lo = r.start.number, hi = r.start.number + r.count;  // [lo, hi)
        for (std::size_t c = 0; c < cells.size(); ++c) {
            const auto &a = parsed[c];
            if (!a || a->area != r.start.area || a->size == 'X') continue;
            const unsigned n = a->size == 'B' || a->size == 'W' ? 1 : a->size == 'D' ? 2 : 4;
            // Variables wholly outside the range are no error, since another range may carry them.
            // Only a partial overlap is refused, because half of a value cannot be exchanged.
            if (a->number + n <= lo || a->number >= hi) continue;
            const std::string who = cells[c].address + " (" + cells[c].name + ")";
            if (a->number < lo || a->number + n > hi) {
                problems->push_back(what + who + " takes registers " + std::to_string(a->number) + "-" +
                                    std::to_string(a->number + n - 1) + ", which the range covers only in part");
                continue;
            }
            const std::optional<modbus::value_type> t = modbus::value_type_of(cells[c].type);
            // A floating-point value needs exactly its own width in registers, 2 for a REAL and 4
            // for an LREAL. Other types may be smaller than their registers but not larger; at a B
            // location the limit is one byte although a whole register travels.
            if (!t || (t->kind == modbus::value_kind::real32 && n != 2) ||
                (t->kind == modbus::value_kind::real64 && n != 4) ||
                t->size > (a->size == 'B' ? 1u : 2 * n)) {
                problems->push_back(what + who + ": a " + cells[c].type + " cannot travel in " + std::to_string(n) +
                                    " register(s)");
                continue;
            }
            plan->slots.push_back({a->number - lo, n, static_cast<int>(c), *t});
        }
        std::sort(plan->slots.begin(), plan->slots.end(),
                  [](const slot &x, const slot &y) { return x.offset < y.offset; });
    }
    if (plan->slots.empty()) {
        problems->push_back(what + "no located variable lies in the range");
        return false;
    }
    return true;
}

}  // namespace

// Checks the whole configuration before giving up, so that one attempt reports all problems,
// joined by line breaks in *error. With any problem the result is null. No socket is opened and no
// thread started here; that is left to start().
std::unique_ptr<master> master::create(std::vector<device_config> devices, std::vector<cell_ref> cells,
                                       uint64_t tick_ns, std::string *error) {
    std::unique_ptr<master> m(new master());
    m->impl_ = std::make_unique<impl>();
    impl &I = *m->impl_;
    I.cells = std::move(cells);
    std::vector<modbus::pointer_io::cell> io_cells;
    std::vector<std::optional<modbus::iec_address>> parsed;
    // Both lists get one entry per cell in the same order, an address that does not parse
    // included, so that a single index serves cells, addresses and parsed locations.
    for (const cell_ref &c : I.cells) {
        io_cells.push_back({c.at, c.size});
        parsed.push_back(modbus::parse_iec_address(c.address));
    }
    I.io = modbus::pointer_io(std::move(io_cells));
    std::vector<std::string> problems;
    std::map<int, std::string> input_owner;  // input cell -> the range that writes it
    for (device_config &cfg : devices) {
        auto d = std::make_unique<impl::device>();
        const std::string who = cfg.name() + ": ";
        for (const range_config &r : cfg.ranges) {
            range_plan plan;
            std::vector<std::string> mine;
            if (!bind_range(r, I.cells, parsed, &plan, &mine)) {
                for (auto &p : mine) problems.push_back(who + p);
                continue;
            }
            for (auto &p : mine) problems.push_back(who + p);
            if (plan.input)
                for (const slot &s : plan.slots) {
                    const std::string here = cfg.name() + " " + r.text;
                    // The map lives across all devices: an input cell may be fed by one range in
                    // the whole configuration, as two writers would overwrite each other at every
                    // poll. Outputs are not entered, so one variable may drive several ranges.
                    auto [it, fresh] = input_owner.emplace(s.cell, here);
                    if (!fresh)
                        problems.push_back(who + r.text + ": " + I.cells[s.cell].address + " (" + I.cells[s.cell].name +
                                           ") is written by " + it->second + " already");
                }
            d->ranges.push_back(std::move(plan));
        }
        // Safe values: every input of the device, 0 unless configured; a
        // configured one must fit its variable as written.
        std::set<std::string> used;
        for (const range_plan &p : d->ranges) {
            if (!p.input) continue;
            for (const slot &s : p.slots) {
                const cell_ref &c = I.cells[s.cell];
                // Drops the leading % because the configured safe values are keyed without it.
                const std::string a = c.address.substr(1);
                uint64_t raw = 0;
                if (auto it = cfg.safe.find(a); it != cfg.safe.end()) {
                    // Marked as used before the value is checked, so that a value of the wrong
                    // type is reported once and not a second time as naming no input.
                    used.insert(a);
                    std::string expected;
                    const std::optional<uint64_t> v = safe_raw(c.type, s.type, it->second.text, &expected);
                    if (!v) {
                        const std::string text = "safe." + a + ": expected " + expected + " for " + c.address + " (" +
                                                 c.name + "), found \"" + it->second.text + "\"";
                        problems.push_back(it->second.where.empty() ? who + text
                                                                    : it->second.where + ": io " + text);
                        continue;
                    }
                    raw = *v;
                }
                d->safe.emplace_back(s.cell, raw);
            }
        }
        // What was not matched to an input slot is an error too, so a mistyped location, or one
        // that is an output, does not pass unnoticed.
        for (const auto &[a, v] : cfg.safe)
            if (!used.count(a)) problems.push_back(who + "safe." + a + ": the device has no input at %" + a);
        // A tick below one millisecond divides to 0 and is raised to 1. With a 20 ms tick, a 100
        // ms time-out and nothing else configured, the period is 20 ms and the inputs go stale
        // after 3 * 20 + 100 = 160 ms.
        const uint64_t period_ms = cfg.period_ms != 0 ? cfg.period_ms : std::max<uint64_t>(1, tick_ns / 1000000);
        d->period = milliseconds(period_ms);
        d->stale_after = milliseconds(cfg.stale_ms != 0 ? cfg.stale_ms : 3 * period_ms + cfg.timeout_ms);
        d->status.name = cfg.name();
        // Moved last, since the ranges, safe values and name above are still read from cfg.
        d->config = std::move(cfg);
        I.devices.push_back(std::move(d));
    }
    if (!problems.empty()) {
        error->clear();
        for (const std::string &p : problems) *error += (error->empty() ? "" : "\n") + p;
        return nullptr;
    }
    return m;
}

// The threads use the state in impl_, so they must have ended before it is destroyed.
master::~master() { stop(); }

std::size_t master::size() const { return impl_->devices.size(); }

// Takes effect at each device's next output pass. Nothing is sent from here, so the call returns
// before any device has received its zeros.
void master::hold_outputs_safe(bool on) { impl_->outputs_safe.store(on, std::memory_order_relaxed); }

// Points the existing wiring at the variables of a new program without stopping the threads.
// Returns one message for each exchanged variable that has no match by address, type and size;
// cells that no range uses are dropped silently. A variable that returns in a later program is
// bound again, because the comparison is with the original list.
std::vector<std::string> master::rebind(const std::vector<cell_ref> &now) {
    impl &I = *impl_;
    std::set<int> exchanged;
    for (const auto &d : I.devices)
        for (const range_plan &p : d->ranges)
            for (const slot &s : p.slots) exchanged.insert(s.cell);
    std::vector<modbus::pointer_io::cell> at;
    std::vector<std::string> gone;
    for (std::size_t i = 0; i < I.cells.size(); ++i) {
        const cell_ref &c = I.cells[i];
        // The devices are wired by address: a variable renamed at the same
        // address and of the same type is the same signal.
        const auto same = std::find_if(now.begin(), now.end(), [&](const cell_ref &n) {
            return n.address == c.address && n.type == c.type && n.size == c.size && n.at != nullptr;
        });
        if (same != now.end()) {
            at.push_back({same->at, same->size});
            continue;
        }
        // The lost cell keeps its place with a null address. Leaving it out would shift the later
        // entries, and slots would then refer to the wrong variables.
        at.push_back({nullptr, c.size});
        if (!exchanged.contains(static_cast<int>(i))) continue;
        const std::optional<modbus::iec_address> where = modbus::parse_iec_address(c.address);
        const bool input = where && where->area == 'I';
        gone.push_back(c.address + " (" + c.name + ") is no longer in the program: " +
                       (input ? "its input is not written any more" : "its output goes to the device as 0 from now on"));
    }
    // The new table is built before the lock is taken, so device threads wait only for the swap.
    // Once this returns, none of them uses an old address any more, which is when the memory of
    // the previous program may go.
    std::unique_lock held(I.io_mutex);
    I.io = modbus::pointer_io(std::move(at));
    return gone;
}

// Returns false with *error set if a descriptor or a thread cannot be had; stop() then undoes what
// was already done. Descriptors for all devices are reserved before the first thread runs.
bool master::start(line_sink line, line_sink log0, std::string *error, std::function<uint32_t()> tick) {
    impl &I = *impl_;
    I.line = std::move(line);
    I.log0 = std::move(log0);
    I.tick = std::move(tick);
    I.stopping = false;
    // Reserve a descriptor per device now, while there are some, and move
    // each connection onto it: a device reconnecting never finds the
    // process out of descriptors.
    for (auto &d : I.devices) {
        d->reserved_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (d->reserved_fd < 0 || d->reserved_fd >= FD_SETSIZE) {
            *error = "io: no descriptor below " + std::to_string(FD_SETSIZE) + " for " + d->config.name();
            stop();
            return false;
        }
    }
    const steady::time_point now = steady::now();
    for (auto &d : I.devices) {
        // Staleness is counted from the start, so a device that never answers goes stale after
        // stale_after like one that stops answering.
        d->since = now;
        // The thread gets the address of the device itself, which stays put because the vector
        // holds it through a unique_ptr.
        impl::device *p = d.get();
        try {
            d->thread = std::thread([&I, p] { I.run(*p); });
        } catch (const std::system_error &e) {
            *error = std::string("io: cannot start a device thread: ") + e.what();
            stop();
            return false;
        }
    }
    I.started = true;
    return true;
}

// May be called repeatedly, and also after a start() that failed halfway: threads that are not
// joinable and descriptors that are -1 are passed over.
void master::stop() {
    if (!impl_) return;
    impl &I = *impl_;
    {
        // Set under the mutex that sleep_until() waits with. Otherwise a thread could test the
        // flag, miss the notification and sleep through to the end of its period.
        std::lock_guard lock(I.wake_mutex);
        I.stopping = true;
    }
    I.wake.notify_all();
    for (auto &d : I.devices) {
        // Waits for the step the thread is in, and comes before the close so that the descriptor
        // is not taken away, or reused elsewhere, during a request.
        if (d->thread.joinable()) d->thread.join();
        if (d->reserved_fd >= 0) close(d->reserved_fd);
        d->reserved_fd = -1;
    }
}

// Each entry is consistent in itself, as it is copied under the device's mutex. The entries are
// taken one after another, so they are not a snapshot of all devices at one instant.
std::vector<device_status> master::status() const {
    std::vector<device_status> out;
    for (const auto &d : impl_->devices) {
        std::lock_guard lock(d->mutex);
        out.push_back(d->status);
    }
    return out;
}

// Connects with a non-blocking connect and poll(), within the device's
// time-out, and moves the socket onto the reserved descriptor.
bool master::impl::connect(device &d, steady::time_point now) {
    // While backing off this is not counted as an error, and the caller goes on to its staleness
    // check.
    if (now < d.next_connect) return false;
    auto refused = [&](const std::string &why) {
        // The delays run 100, 200, 400, 800, 1600, 3200 and then 5000 ms, where doubling would
        // give 6400. They count from the end of the attempt, as the attempt itself may have used
        // up its time-out.
        d.backoff = d.backoff.count() == 0 ? kFirstBackoff : std::min(kLastBackoff, d.backoff * 2);
        d.next_connect = steady::now() + d.backoff;
        // Only the first failure in a row is logged, to keep a device that is switched off from
        // filling the log. Later ones still raise the counter and replace last_error.
        if (d.failed_connects++ == 0) say(d, "cannot connect: " + why + " (retrying, backing off up to 5 s)");
        update(d, [&](device_status &s) {
            ++s.connection_errors;
            s.last_error = "cannot connect: " + why;
        });
        return false;
    };
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string port = std::to_string(d.config.port);
    if (int rc = getaddrinfo(d.config.host.c_str(), port.c_str(), &hints, &found); rc != 0)
        return refused(gai_strerror(rc));
    std::string why = "no address";
    int fd = -1;
    // A host name may resolve to several addresses, IPv6 and IPv4 among them. They are tried in
    // order until one connects, each with the full time-out, so two silent addresses at 100 ms can
    // take 200 ms. If all fail, the reason of the last one is reported.
    for (addrinfo *ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
        int s = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (s < 0) {
            why = std::strerror(errno);
            continue;
        }
        int rc = ::connect(s, ai->ai_addr, ai->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{s, POLLOUT, 0};
            const int ready = poll(&p, 1, static_cast<int>(d.config.timeout_ms));
            // A writable socket only says that the attempt is over. Whether it succeeded is in
            // SO_ERROR, which is copied to errno so that the common failure path below can name
            // it.
            if (ready == 1) {
                int e = 0;
                socklen_t len = sizeof e;
                getsockopt(s, SOL_SOCKET, SO_ERROR, &e, &len);
                rc = e == 0 ? 0 : -1;
                errno = e;
            } else {
                // poll() does not set errno when time runs out, so the old EINPROGRESS would be
                // reported instead.
                if (ready == 0) errno = ETIMEDOUT;
                rc = -1;
            }
        }
        if (rc != 0) {
            // Taken before close(), which may change errno.
            why = std::strerror(errno);
            close(s);
            continue;
        }
        fd = s;
    }
    freeaddrinfo(found);
    if (fd < 0) return refused(why);
    // Non-blocking from here on: every wait is a poll() against the
    // exchange's deadline.
    int one = 1;
    // Requests are small and each waits for its reply, so the kernel must not hold them back to
    // collect more data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Replaces what the reserved descriptor referred to in one step, so its number is not free for
    // another thread in between. On failure the device stays on its old descriptor and backs off
    // like after a refused connection.
    if (dup3(fd, d.reserved_fd, O_CLOEXEC) < 0) {
        close(fd);
        return refused(std::string("cannot move the socket: ") + std::strerror(errno));
    }
    // Closes the extra descriptor only; the connection lives on through the reserved one.
    close(fd);
    fcntl(d.reserved_fd, F_SETFL, fcntl(d.reserved_fd, F_GETFL) | O_NONBLOCK);
    d.linked = true;
    d.backoff = milliseconds(0);
    // Read before the flag is set below, so that the first connection is not counted as a
    // reconnect. The message likewise needs failed_connects before it is cleared.
    const bool again = d.ever_connected;
    say(d, again ? "reconnected" + (d.failed_connects > 0 ? " after " + std::to_string(d.failed_connects) +
                                                                " failed attempt(s)"
                                                          : std::string())
                 : "connected");
    d.failed_connects = 0;
    d.ever_connected = true;
    update(d, [&](device_status &s) {
        s.connected = true;
        if (again) ++s.reconnects;
    });
    return true;
}

void master::impl::disconnect(device &d, const std::string &why) {
    // Makes a second call harmless: run() calls this at its end whether or not a connection is
    // open.
    if (!d.linked) return;
    // The reserved descriptor stays ours: point it at /dev/null again
    // instead of closing it.
    d.linked = false;
    // Duplicating onto the reserved descriptor closes the socket it referred to, which ends the
    // connection, and keeps the number occupied for the next connect().
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup3(null_fd, d.reserved_fd, O_CLOEXEC);
        close(null_fd);
    }
    say(d, "connection closed: " + why);
    update(d, [](device_status &s) { s.connected = false; });
}

// Counts a failed request and, unless it was an exception reply (the device
// answered in step, it only refused), closes the connection: after a
// time-out or a reply that does not fit its request, a later byte can no
// longer be trusted to answer a later request.
void master::impl::fail(device &d, outcome o, const std::string &what) {
    update(d, [&](device_status &s) {
        switch (o) {
            case outcome::exception: ++s.exceptions; break;
            case outcome::timeout: ++s.timeouts; break;
            case outcome::bad: ++s.bad_replies; break;
            // Both callers pass an outcome other than good; that case is listed to complete the
            // switch.
            case outcome::lost:
            case outcome::good: ++s.connection_errors; break;
        }
        s.last_error = what;
    });
    // No back-off is set here. After a connection that worked, the next round tries to connect at
    // once, and delays begin only if that attempt fails.
    if (o != outcome::exception) disconnect(d, what);
}

// Sends one request and takes its whole reply, both before `deadline`: a
// device that trickles its reply byte by byte gets no more time than one
// that sends nothing.
master::impl::outcome master::impl::transact(device &d, const std::vector<uint8_t> &request,
                                             steady::time_point deadline, uint8_t *bits, uint16_t *regs,
                                             std::string *why) {
    // Stays the same number over all reconnects, since connect() moves every socket onto it.
    const int fd = d.reserved_fd;
    auto wait = [&](short events) {
        for (;;) {
            // Rounded up: with 0.3 ms left, rounding down would give 0 and end the wait before the
            // deadline.
            const auto left = std::chrono::ceil<milliseconds>(deadline - steady::now()).count();
            if (left <= 0) return false;
            pollfd p{fd, events, 0};
            // Long waits are cut into pieces of at most one second so that a stop is noticed. A
            // piece that ends without an event goes round again until the deadline. An error on
            // the socket also counts as an event, and the following send or recv then reports it.
            const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
            if (stopping.load()) return false;
        }
    };
    std::size_t sent = 0;
    while (sent < request.size()) {
        // The kernel may take only part of the request, hence the loop. MSG_NOSIGNAL turns writing
        // to a closed connection into an error return; the SIGPIPE it would raise otherwise ends
        // the process by default.
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (wait(POLLOUT)) continue;
            *why = "no room to send within the time-out";
            return outcome::timeout;
        }
        *why = std::string("the connection is lost: ") + std::strerror(errno);
        return outcome::lost;
    }
    uint8_t reply[modbus::max_adu_length];
    // The reply is read in two stages: first the header, then, once its length is known, the rest
    // of the frame. For a read of two registers, whole goes from 7 to 13. No more than whole is
    // asked for, so bytes after the frame stay in the socket, where the next request would find
    // them and refuse them by their transaction id.
    std::size_t got = 0, whole = modbus::mbap_length;
    while (got < whole) {
        const ssize_t n = recv(fd, reply + got, whole - got, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            // The second condition makes this run while the target is still the header, so the
            // length is taken from it before any byte of the PDU is read.
            if (got == modbus::mbap_length && whole == modbus::mbap_length) {
                whole = modbus::frame_length(std::span<const uint8_t, modbus::mbap_length>(reply, modbus::mbap_length));
                if (whole == 0) {
                    *why = "a reply whose header starts no Modbus TCP frame (protocol id " +
                           std::to_string((reply[2] << 8) | reply[3]) + ", length field " +
                           std::to_string((reply[4] << 8) | reply[5]) + ")";
                    return outcome::bad;
                }
            }
            continue;
        }
        // An orderly close by the device. It has to be told apart from an error, because errno has
        // no meaning after a return of 0.
        if (n == 0) {
            *why = "the device closed the connection";
            return outcome::lost;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            if (wait(POLLIN)) continue;
            *why = got == 0 ? "no reply within the time-out"
                            : "the reply was not complete within the time-out (" + std::to_string(got) + " bytes came)";
            return outcome::timeout;
        }
        *why = std::string("the connection is lost: ") + std::strerror(errno);
        return outcome::lost;
    }
    // For a write, bits and regs are null. That is allowed because the check stores values only
    // for the read functions.
    const reply_check c = check_reply(request, std::span<const uint8_t>(reply, whole), bits, regs);
    if (c.kind == reply_kind::bad) {
        *why = "a reply that does not fit its request: " + c.why;
        return outcome::bad;
    }
    // The Modbus library numbers its error texts from MODBUS_ENOBASE, so exception 2 is looked up
    // at MODBUS_ENOBASE + 2, the text for an illegal data address.
    if (c.kind == reply_kind::exception) {
        *why = "exception " + std::to_string(c.exception) + " (" +
               modbus_strerror(static_cast<int>(MODBUS_ENOBASE + c.exception)) + ")";
        return outcome::exception;
    }
    return outcome::good;
}

// One round with a connected device: all input ranges, then all output ranges. It stops at the
// first failure and returns false; ranges already written by then stay written, and the remaining
// ones wait for the next round.
bool master::impl::exchange(device &d) {
    const steady::time_point t0 = steady::now();
    // The time-out bounds the whole exchange, every request of it.
    const steady::time_point deadline = t0 + milliseconds(d.config.timeout_ms);
    const auto unit = static_cast<uint8_t>(d.config.unit);
    std::string why;
    // Inputs: read everything first, write the image only when all came.
    std::vector<std::pair<int, uint64_t>> values;
    // Sized for the largest read the protocol allows and used again for outputs below, so the
    // count of a range must not exceed these limits.
    uint8_t bits[MODBUS_MAX_READ_BITS];
    uint16_t regs[MODBUS_MAX_READ_REGISTERS];
    for (const range_plan &p : d.ranges) {
        if (!p.input) continue;
        const range_config &r = p.config;
        uint8_t function = 0;
        switch (r.space) {
            case table::coils: function = 0x01; break;
            case table::discrete_inputs: function = 0x02; break;
            case table::holding_registers: function = 0x03; break;
            case table::input_registers: function = 0x04; break;
        }
        // The id is raised for each request and wraps from 65535 to 0. Only equality with the
        // reply matters, so the wrap does no harm.
        const outcome o = transact(d, read_request(++d.tid, unit, function, r.first, r.count), deadline, bits, regs, &why);
        if (o != outcome::good) {
            fail(d, o, "reading " + r.text + ": " + why);
            return false;
        }
        for (const slot &s : p.slots) {
            // The table is tested along with the type because a variable in a register range takes
            // its value from regs, whatever its type, and bits would hold nothing for it.
            if (s.type.kind == modbus::value_kind::boolean && (r.space == table::coils || r.space == table::discrete_inputs)) {
                values.emplace_back(s.cell, bits[s.offset] != 0 ? 1 : 0);
                continue;
            }
            const std::optional<uint64_t> v =
                modbus::decode_registers(s.type, d.config.order, std::span<const uint16_t>(regs + s.offset, s.count));
            if (!v) {
                // Counted as a bad reply but without fail(): the frame itself was in step with the
                // request, so the connection is kept. The round still ends here with no input
                // written.
                update(d, [&](device_status &st) {
                    ++st.bad_replies;
                    st.last_error = "reading " + r.text + ": a value out of the range of " + cells[s.cell].address +
                                    " (" + cells[s.cell].type + ")";
                });
                return false;
            }
            values.emplace_back(s.cell, *v);
        }
    }
    {
        // One lock over all writes keeps rebind() from swapping the addresses between two values.
        // It is shared, so the threads of other devices can write at the same time.
        std::shared_lock held(io_mutex);
        for (const auto &[cell, v] : values) io.write(static_cast<unsigned>(cell), v);
    }
    // Every input was read: the inputs are fresh, whatever becomes of the
    // outputs below. A write that fails is an output fault (counted, its
    // reason kept); it does not make inputs stale that were just read, so
    // the program never sees them swing between live and safe values.
    d.since = steady::now();
    bool was_stale = false;
    update(d, [&](device_status &s) {
        was_stale = s.stale;
        s.stale = false;
    });
    // Logged after update() has released the mutex, so a slow log does not hold up status().
    if (was_stale) say(d, "inputs fresh again");
    // Outputs: what the program set, a hole of the range as 0; all 0 while
    // the outputs are held safe.
    const bool safe_outputs = outputs_safe.load(std::memory_order_relaxed);
    // The hold flag was read once for the whole pass, so the ranges of one round are either all
    // live or all 0, even if it changes meanwhile.
    for (const range_plan &p : d.ranges) {
        if (p.input) continue;
        const range_config &r = p.config;
        std::vector<uint8_t> request;
        // Held while the values of this range are copied into the request and released before it
        // is sent. A program swap therefore does not have to wait for a slow device.
        std::shared_lock held(io_mutex);
        if (r.space == table::coils) {
            std::fill(bits, bits + r.count, 0);
            for (const slot &s : p.slots)
                bits[s.offset] = !safe_outputs && io.read(static_cast<unsigned>(s.cell)) != 0 ? 1 : 0;
            request = write_coils_request(++d.tid, unit, r.first, std::span<const uint8_t>(bits, r.count));
        } else {
            std::fill(regs, regs + r.count, 0);
            for (const slot &s : p.slots) {
                const uint64_t v = safe_outputs ? 0 : io.read(static_cast<unsigned>(s.cell));
                // Spreads one raw value over its registers: a variable at a D location gives k = 0
                // and 1, and encode_register() picks the part for each according to the word
                // order.
                for (unsigned k = 0; k < s.count; ++k)
                    regs[s.offset + k] = modbus::encode_register(s.type, s.count, d.config.order, v, k);
            }
            request = write_registers_request(++d.tid, unit, r.first, std::span<const uint16_t>(regs, r.count));
        }
        held.unlock();
        const outcome o = transact(d, request, deadline, nullptr, nullptr, &why);
        if (o != outcome::good) {
            fail(d, o, "writing " + r.text + ": " + why);
            return false;
        }
    }
    const steady::time_point t1 = steady::now();
    const double rtt = std::chrono::duration<double, std::milli>(t1 - t0).count();
    // Counts only rounds in which the outputs went through as well. With a failing write the
    // inputs can be fresh while last_good grows old.
    update(d, [&](device_status &s) {
        ++s.exchanges;
        s.last_good = t1;
        s.rtt_ms = rtt;
        s.rtt_max_ms = std::max(s.rtt_max_ms, rtt);
    });
    return true;
}

// Waits until `until` or the stop; true when stopping.
bool master::impl::sleep_until(steady::time_point until) {
    // All device threads wait with this one mutex; it is released during the wait, so they do not
    // hold each other up. The predicate also covers a stop that came before the wait began.
    std::unique_lock lock(wake_mutex);
    return wake.wait_until(lock, until, [this] { return stopping.load(); });
}

// The thread of one device. Failures do not leave the loop: they show as d.since growing old, and
// the next round tries again. The loop ends only when stopping is set.
void master::impl::run(device &d) {
    // With the module's cycle counter, each exchange follows a cycle: the
    // thread sleeps to a little before the period is over, then looks at the
    // counter in short steps until it moves (for at most one more period, so
    // that a PLC held or stepped still has its devices polled).
    const milliseconds margin = std::min(milliseconds(2), d.period / 4);
    constexpr std::chrono::microseconds step{250};
    uint32_t seen = tick ? tick() : 0;
    steady::time_point next = steady::now();
    while (!stopping.load()) {
        if (tick) {
            const steady::time_point give_up = steady::now() + d.period;
            // Looks at the counter every 250 microseconds, so the exchange starts shortly after
            // the cycle ends. The break is taken when a stop arrives.
            while (tick() == seen && steady::now() < give_up)
                if (sleep_until(steady::now() + step)) break;
            // Takes the counter as it is now. If it went from 5 to 8 meanwhile, one exchange
            // follows and not three.
            seen = tick();
        }
        // The stop may have come during the wait above; testing again avoids starting a connect or
        // an exchange that stop() would have to wait for.
        if (stopping.load()) break;
        const steady::time_point now = steady::now();
        // The result of exchange() is not needed: a round that read all inputs has moved d.since
        // forward. During a back-off connect() returns false and the check below still runs, so
        // inputs go stale on time.
        if (d.linked || connect(d, now)) exchange(d);
        const steady::time_point after = steady::now();
        bool went_stale = false;
        std::string last_error;
        uint64_t count = 0;
        if (after - d.since > d.stale_after) {
            update(d, [&](device_status &s) {
                // Acts only on the change from fresh to stale. The count, the safe values and the
                // log line therefore come once per outage and not once per period; exchange()
                // clears the flag when the inputs are read again.
                if (s.stale) return;
                s.stale = true;
                count = ++s.stale_count;
                last_error = s.last_error;
                went_stale = true;
            });
        }
        if (went_stale) {
            const bool safe = d.config.fault == fault_policy::safe;
            if (safe) {
                // Same lock as for live inputs. With the keep policy nothing is written, so the
                // image simply holds what the last complete read left there.
                std::shared_lock held(io_mutex);
                for (const auto &[cell, v] : d.safe) io.write(static_cast<unsigned>(cell), v);
            }
            const std::string text =
                "io: " + d.config.name() + ": inputs stale, no good exchange for " +
                std::to_string(std::chrono::duration_cast<milliseconds>(after - d.since).count()) + " ms" +
                (last_error.empty() ? std::string() : " (" + last_error + ")") + "; " +
                (safe ? "they take their safe values" : "they keep their last values") + " (stale " +
                std::to_string(count) + " time(s))";
            // The module's log reaches the timeline as well; without one,
            // the line goes there directly.
            if (log0) log0(text);
            else if (line) line(text);
        }
        // The next period, or at once after a late round; never a burst to
        // catch up.
        next = now + d.period - (tick ? margin : milliseconds(0));
        // With a 20 ms period and the cycle counter, a round begun at 100 ms wakes at 118 and then
        // watches the counter until 138 at the latest. If the round itself lasted until 125, the
        // next one starts at 125, and the missed time is not made up.
        if (next < after) next = after;
        sleep_until(next);
    }
    // Gives up the connection before stop() closes the descriptor, and corrects the status. No
    // last request is sent, so the device is left with the outputs of the last write it received.
    disconnect(d, "stopped");
}

// Formats a copy of the status, so no lock is needed. The age of the last good exchange is
// relative to the caller's now; a device that has not completed one yet shows "never".
std::string status_text(const device_status &s, steady::time_point now) {
    std::string last = "never";
    if (s.last_good)
        last = ms_text(std::chrono::duration<double, std::milli>(now - *s.last_good).count()) + " ms ago";
    return s.name + ": " + (s.connected ? "connected" : "not connected") + (s.stale ? ", inputs stale" : "") +
           ", last good exchange " + last + ", " + std::to_string(s.exchanges) + " exchanges, round trip " +
           ms_text(s.rtt_ms) + " ms (max " + ms_text(s.rtt_max_ms) + "), errors: " + std::to_string(s.timeouts) +
           " time-outs, " + std::to_string(s.exceptions) + " exceptions, " + std::to_string(s.bad_replies) +
           " bad replies, " + std::to_string(s.connection_errors) + " connection errors; " +
           std::to_string(s.reconnects) + " reconnects, stale " + std::to_string(s.stale_count) + " time(s)" +
           (s.last_error.empty() ? std::string() : "; last error: " + s.last_error);
}

// An array with one object per device, in the order given and with the keys in the order written
// here. last_good_ms_ago is null until a first exchange succeeds, which keeps "never" distinct
// from an age of 0.
std::string status_json(const std::vector<device_status> &all, steady::time_point now) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const device_status &s : all) {
        nlohmann::ordered_json j = {
            {"device", s.name},
            {"connected", s.connected},
            {"stale", s.stale},
            {"last_good_ms_ago", s.last_good ? nlohmann::ordered_json(std::chrono::duration<double, std::milli>(
                                                                          now - *s.last_good)
                                                                          .count())
                                             : nlohmann::ordered_json(nullptr)},
            {"exchanges", s.exchanges},
            {"rtt_ms", s.rtt_ms},
            {"rtt_max_ms", s.rtt_max_ms},
            {"timeouts", s.timeouts},
            {"exceptions", s.exceptions},
            {"bad_replies", s.bad_replies},
            {"connection_errors", s.connection_errors},
            {"reconnects", s.reconnects},
            {"stale_count", s.stale_count},
            {"last_error", s.last_error},
        };
        out.push_back(j);
    }
    return out.dump();
}

}  // namespace plc::io
