// Fuzzes the log rings: any sequence of LogMessage (any level, size and
// position in the ring), GetLogMessage (any level, index and capacity),
// GetLogCount, ResetLogCount and count changes, checked after every step
// against a model of what must be readable.
//
// The model keeps, per level, every message logged since the last reset with
// where its record starts in the ring's running byte count, and walks them as
// a reader must: a message is found, byte for byte with its tick and time,
// exactly while its whole record lies within the last 16,384 bytes written at
// its level and the chain of indices from the newest message down to it is
// unbroken. Any other index must read as not found, leaving the caller's
// buffer and out-values untouched.
//
// Input: a run of steps, each an op byte (taken modulo 6) and its arguments:
//   0, 1  LogMessage   [level] [size: s < 0x8000 gives s % 4096, then up to
//                      0xC000 gives s - 0x8000, above that 16,360 to 16,367]
//   2     GetLogMessage [level] [which: < 0xB0 that many back from the
//                      newest, < 0xC0 beyond the newest, else an index u32]
//                      [capacity u16]
//   3     ResetLogCount
//   4     a new count  [level] [< 0x80: that far below 2^32, else a u32]
//   5     GetLogCount of every level
// A level byte of 0xF8 or more is passed as it is (beyond the four levels);
// any other is taken modulo 4. Numbers are little-endian.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "fake/fake_platform.h"
#include "plc_log.h"
#include "plc_module.h"

namespace {

constexpr uint32_t kRing = LOG_BUFFER_SIZE;
constexpr uint32_t kTrailer = 20;
constexpr uint32_t kMaxMessage = kRing - kTrailer - 1;  // 16,363
constexpr char kTooBig[] = "Logging error : message too big";

[[noreturn]] void fail(const char *what, unsigned level, uint32_t index) {
    std::fprintf(stderr, "log ring invariant broken: %s (level %u, index %u)\n", what, level,
                 static_cast<unsigned>(index));
    std::abort();
}

// Outcomes seen, printed at exit when PLC_FUZZ_STATS is set.
unsigned long long reads_found = 0, reads_not_found = 0, messages_logged = 0, messages_refused = 0;
void print_stats() {
    if (std::getenv("PLC_FUZZ_STATS") != nullptr)
        std::fprintf(stderr, "log rings: %llu messages logged, %llu refused, %llu reads found, %llu not found\n",
                     messages_logged, messages_refused, reads_found, reads_not_found);
}

// Reads the fuzz input front to back; past its end every read gives 0.
class input {
public:
    input(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }

private:
    const uint8_t *data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

struct message {
    uint32_t index;
    uint64_t start;  // the record's first byte in the level's running byte count
    std::vector<uint8_t> text;
    uint32_t tick, sec, nsec;
};

struct level_model {
    uint32_t count = 0;
    uint64_t head = 0;  // running byte count: where the next record starts
    // Messages since the last reset whose records are still whole, oldest
    // first; back to back in the ring.
    std::deque<message> messages;
    // The newest record at this level was logged after the last reset, so
    // the bytes just behind the write position are known to the model.
    bool head_known = false;

    // Intact: the whole record lies within the last turn of the ring.
    bool intact(const message &m) const { return head - m.start <= kRing; }

    // The reader's walk: back from the newest record, each trailer carrying
    // the index one below the one after it, starting from count - 1, until
    // the first index not above the one asked for. Only whole records count.
    const message *find(uint32_t index) const {
        // A cursor of zero (count 0 at offset 0) reads as an empty log: after
        // the count wraps to 0 exactly when a record ends at the ring's end,
        // nothing is found until the next message.
        if (count == 0 && head % kRing == 0) return nullptr;
        uint32_t expected = count - 1u;
        for (auto it = messages.rbegin(); it != messages.rend(); ++it, --expected) {
            if (!intact(*it) || it->index != expected) return nullptr;
            if (index >= it->index) return it->index == index ? &*it : nullptr;
        }
        return nullptr;
    }
    void append(std::vector<uint8_t> text, uint32_t tick, uint32_t sec, uint32_t nsec) {
        uint64_t size = text.size();
        messages.push_back(message{count, head, std::move(text), tick, sec, nsec});
        head += size + kTrailer;
        ++count;
        head_known = true;
        while (!messages.empty() && !intact(messages.front())) messages.pop_front();
    }
    void reset() {
        messages.clear();
        count = 0;
        head = (head + kRing - 1) / kRing * kRing;  // the next record starts a fresh turn
        head_known = false;
    }
};

struct model {
    level_model levels[LOG_LEVELS];
    uint32_t step = 0;  // distinguishes every message's text, tick and time
};

// The level argument: mostly a valid one, sometimes one beyond the four.
uint8_t pick_level(input &in) {
    uint8_t b = in.byte();
    return b >= 0xF8 ? b : static_cast<uint8_t>(b & 3u);
}

std::vector<uint8_t> text_of(uint32_t step, uint32_t size) {
    std::vector<uint8_t> text(size);
    for (uint32_t i = 0; i < size; ++i) text[i] = static_cast<uint8_t>(step * 151u + i * 7u + (i >> 8));
    return text;
}

// The clock and tick a message of this step is logged with.
void stamp(uint32_t step) {
    __tick = step * 2654435761u;
    plc::fake::set_wall_clock(1700000000ll + step, static_cast<uint16_t>(step % 1000));
}

void do_log(model &m, input &in) {
    uint8_t level = pick_level(in);
    uint32_t raw = in.u16();
    uint32_t size = raw < 0x8000 ? raw & 0xFFFu : raw < 0xC000 ? raw - 0x8000 : kMaxMessage - 3 + (raw & 7u);
    ++m.step;
    stamp(m.step);
    std::vector<uint8_t> text = text_of(m.step, size);
    uint32_t tick = __tick;
    uint32_t sec = static_cast<uint32_t>(1700000000u + m.step);
    uint32_t nsec = (m.step % 1000) * 1000000u;

    uint32_t level0_before = GetLogCount(0);
    int stored = LogMessage(level, reinterpret_cast<char *>(text.data()), size);
    ++(stored == 1 ? messages_logged : messages_refused);
    uint32_t level0_after = GetLogCount(0);

    if (level >= LOG_LEVELS) {
        if (stored != 0) fail("a level beyond 3 was stored", level, size);
        // Whether an oversized message at such a level still logs the error
        // at level 0 is the module's choice; the model follows what it did.
        if (level0_after == level0_before + 1 && size > kMaxMessage) {
            m.levels[0].append(std::vector<uint8_t>(kTooBig, kTooBig + sizeof kTooBig), tick, sec,
                               nsec);
        } else if (level0_after != level0_before) {
            fail("a refused message changed level 0", level, size);
        }
        return;
    }
    if (size > kMaxMessage) {
        if (stored != 0) fail("an oversized message was stored", level, size);
        if (level0_after != level0_before + 1) fail("no error record at level 0", level, size);
        m.levels[0].append(std::vector<uint8_t>(kTooBig, kTooBig + sizeof kTooBig), tick, sec, nsec);
        return;
    }
    if (stored != 1) fail("a message that fits was refused", level, size);
    m.levels[level].append(std::move(text), tick, sec, nsec);
}

// Reads one index with the given capacity and checks the outcome against the
// model, including that nothing beyond the copied bytes is touched.
void check_read(const model &m, uint8_t level, uint32_t index, uint32_t capacity) {
    constexpr uint8_t kCanary = 0xA5;
    constexpr uint32_t kUntouched = 0xDEADBEEFu;
    std::vector<uint8_t> buffer(capacity + 16u, kCanary);
    uint32_t tick = kUntouched, sec = kUntouched, nsec = kUntouched;
    uint32_t got = GetLogMessage(level, index, reinterpret_cast<char *>(buffer.data()), capacity,
                                 &tick, &sec, &nsec);

    const message *expected = level < LOG_LEVELS ? m.levels[level].find(index) : nullptr;
    ++(expected != nullptr ? reads_found : reads_not_found);
    if (expected == nullptr) {
        if (got != 0) fail("a message that can't be there was returned", level, index);
        if (tick != kUntouched || sec != kUntouched || nsec != kUntouched)
            fail("a refused read wrote its out-values", level, index);
        for (uint8_t b : buffer)
            if (b != kCanary) fail("a refused read wrote into the buffer", level, index);
        return;
    }
    uint32_t size = static_cast<uint32_t>(expected->text.size());
    if (got != size) fail("a readable message came back with the wrong size", level, index);
    if (tick != expected->tick || sec != expected->sec || nsec != expected->nsec)
        fail("a message came back with the wrong tick or time", level, index);
    uint32_t n = size < capacity ? size : capacity;
    if (n != 0 && std::memcmp(buffer.data(), expected->text.data(), n) != 0)
        fail("a message came back with different bytes", level, index);
    for (std::size_t i = n; i < buffer.size(); ++i)
        if (buffer[i] != kCanary) fail("a read wrote beyond the message or the capacity", level, index);
}

void do_read(const model &m, input &in) {
    uint8_t level = pick_level(in);
    uint8_t how = in.byte();
    uint32_t index;
    if (level < LOG_LEVELS && how < 0xC0) {
        index = m.levels[level].count - 1u - how;  // the recent ones, and a few not yet logged
        if (how >= 0xB0) index = m.levels[level].count + (how - 0xB0);
    } else {
        index = in.u32();
    }
    uint16_t c = in.u16();
    uint32_t capacity = c >= 0xFF00 ? 0u : c % (kMaxMessage + 8);
    check_read(m, level, index, capacity);
}

void check_counts(const model &m) {
    for (uint8_t level = 0; level < LOG_LEVELS; ++level)
        if (GetLogCount(level) != m.levels[level].count) fail("GetLogCount differs", level, 0);
}

void check_everything(const model &m) {
    check_counts(m);
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
        const level_model &lm = m.levels[level];
        for (const message &msg : lm.messages) check_read(m, level, msg.index, kMaxMessage + 1);
        for (uint32_t k = 0; k < 3; ++k) check_read(m, level, lm.count + k, 64);
        if (!lm.messages.empty()) check_read(m, level, lm.messages.front().index - 1u, 64);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::atexit(print_stats);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    // Every input starts from logs that hold nothing readable.
    plc::fake::reset();
    ResetLogCount();
    model m;
    check_everything(m);

    input in(data, size);
    while (!in.done()) {
        switch (in.byte() % 6) {
            case 0:
            case 1:
                do_log(m, in);
                break;
            case 2:
                do_read(m, in);
                break;
            case 3:
                ResetLogCount();
                for (level_model &lm : m.levels) lm.reset();
                break;
            case 4: {
                // A new count, near the wrap when asked. Messages logged before
                // chain to the new count only if it is unchanged, or once the
                // indices logged after it reach it again. Only done while the
                // record behind the write position is one the model knows, so
                // that no byte left from before (or from an earlier input) can
                // pass for a trailer.
                uint8_t level = pick_level(in);
                uint8_t how = in.byte();
                uint32_t count = how < 0x80 ? 0xFFFFFFFFu - how : in.u32();
                if (level < LOG_LEVELS && !m.levels[level].head_known) break;
                bool accepted = plc::log::set_count(level, count);
                if (accepted != (level < LOG_LEVELS)) fail("set_count accepted a bad level", level, count);
                if (accepted) m.levels[level].count = count;
                break;
            }
            default:
                check_counts(m);
                break;
        }
    }
    check_everything(m);
    return 0;
}
