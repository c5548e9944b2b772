// The log rings: record layout, reading back, limits, reset, the count wrap,
// bad input, and writers and readers on many threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log_format.h"
#include "platform.h"
#include "plc_log.h"
#include "support/module_fixture.h"

namespace {

using namespace plc::test;
using plc::fake::op;
using plc::log::log_trailer;

// Tests that spell offsets out, such as 16363 and 16383, hold only while this is 16384.
constexpr uint32_t kRing = LOG_BUFFER_SIZE;
// Given as a number, not as sizeof, so a trailer of another size makes the offset checks fail
// instead of moving the expected offsets along with it.
constexpr uint32_t kTrailer = 20;
constexpr uint32_t kUntouched = 0xDEADBEEF;
// pattern() can't produce this byte: its characters run from 'A' (65) to '}' (125), and '~' is
// 126. A fill byte left in the buffer therefore can't pass for copied text.
constexpr char kFill = '~';

// LogMessage takes a non-const pointer, hence the cast. The length goes along separately, so the
// text may hold zero bytes, and no terminator is counted.
int log_text(uint8_t level, const std::string &text) {
    return LogMessage(level, const_cast<char *>(text.data()), static_cast<uint32_t>(text.size()));
}

// What one GetLogMessage call gave back. The out-pointers start as kUntouched
// and the buffer as kFill bytes, so a test can see what the call wrote.
struct read_back {
    // Zero has two meanings: no such message, or an empty message that was found.
    // out_pointers_untouched() tells them apart, since only a found message writes its stamp.
    uint32_t result = 0;
    std::string buffer;  // the whole buffer after the call
    uint32_t tick = kUntouched, sec = kUntouched, nsec = kUntouched;

    // The result is the full message size even when the buffer was smaller, so it is capped here.
    // An 8-byte message read with capacity 3 gives result 8 and text "abc".
    std::string text() const { return buffer.substr(0, std::min<std::size_t>(result, buffer.size())); }
    bool out_pointers_untouched() const {
        return tick == kUntouched && sec == kUntouched && nsec == kUntouched;
    }
    // Also true for a buffer of capacity 0, which has no bytes to check.
    bool buffer_untouched() const {
        return std::all_of(buffer.begin(), buffer.end(), [](char c) { return c == kFill; });
    }
};

// The default capacity is a whole ring, more than the longest message that can be stored, so the
// text is cut only where a test passes a smaller one.
read_back read_message(uint8_t level, uint32_t index, uint32_t capacity = kRing) {
    read_back r;
    r.buffer.assign(capacity, kFill);
    r.result = GetLogMessage(level, index, r.buffer.data(), capacity, &r.tick, &r.sec, &r.nsec);
    return r;
}

// The range may run past the end of the ring, and copy_ring is then expected to go on at offset 0.
// The check is EXPECT because gtest's ASSERT macros can't be used in a function that returns a
// value.
std::vector<uint8_t> ring_bytes(uint8_t level, uint32_t offset, uint32_t n) {
    std::vector<uint8_t> bytes(n);
    EXPECT_TRUE(plc::log::copy_ring(level, offset, bytes.data(), n));
    return bytes;
}

// Callers pass plain sums such as start + kText, which can lie past the end. With start 16383 and
// 23 bytes of text the sum is 16406, which becomes offset 22. The trailer itself may still
// straddle the end.
log_trailer trailer_at(uint8_t level, uint32_t offset) {
    log_trailer t{};
    EXPECT_TRUE(plc::log::copy_ring(level, offset % kRing, &t, sizeof t));
    return t;
}

// Only the start is reduced to a ring offset; n is the true length, even when the text crosses the
// end.
std::string ring_text(uint8_t level, uint32_t offset, uint32_t n) {
    auto bytes = ring_bytes(level, offset % kRing, n);
    return std::string(bytes.begin(), bytes.end());
}

// Text of a given size whose bytes differ from their neighbours, so a shifted
// or partly stale copy can't compare equal.
std::string pattern(uint32_t size, uint32_t seed) {
    std::string s(size, '\0');
    // Each byte is 7 further on than the one before, modulo 61, so neighbours always differ and
    // the pattern repeats only after 61 bytes. The seed moves the starting point: seed 1 begins
    // with 'A' + 13 = 'N', then 'A' + 20 = 'U'.
    for (uint32_t i = 0; i < size; ++i) s[i] = static_cast<char>('A' + (i * 7 + seed * 13) % 61);
    return s;
}

// Compares long texts without printing 16 KB on a mismatch.
testing::AssertionResult same_text(const std::string &got, const std::string &want) {
    if (got == want) return testing::AssertionSuccess();
    // If one text is the start of the other, the loop stops at the shorter size: "abc" against
    // "abcd" reports byte 3.
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size()
                                       << ", first difference at byte " << i;
}

// There are 31 visible characters. Without the explicit 32 the string would end before the zero,
// and comparing it with the logged notice would fail on size.
const std::string kTooBig("Logging error : message too big", 32);  // terminator included

// Fixes the clock and the tick so that the stamp of a record is known beforehand: tick 4242,
// seconds 1700000000, nanoseconds 250 * 1000000 = 250000000. The tests count offsets from 0, so
// they also depend on starting with empty rings.
class LogRing : public module_test {
protected:
    static constexpr int64_t kSeconds = 1700000000;
    static constexpr uint16_t kMillis = 250;
    static constexpr uint32_t kTick = 4242;

    void SetUp() override {
        // The base goes first, so the clock and tick set after it are the ones in force when the
        // test body runs.
        module_test::SetUp();
        plc::fake::set_wall_clock(kSeconds, kMillis);
        store(__tick, kTick);
    }
    static void expect_stamp(const read_back &r) {
        EXPECT_EQ(r.tick, kTick);
        EXPECT_EQ(r.sec, static_cast<uint32_t>(kSeconds));
        EXPECT_EQ(r.nsec, kMillis * 1000000u);
    }
    // Index and size come from the caller, the stamp from the fixture's constants. A test that
    // changes the clock or the tick has to compare the fields itself.
    static void expect_trailer(const log_trailer &t, uint32_t index, uint32_t size) {
        EXPECT_EQ(t.msg_index, index);
        EXPECT_EQ(t.msg_size, size);
        EXPECT_EQ(t.msg_tick, kTick);
        EXPECT_EQ(t.msg_sec, static_cast<uint32_t>(kSeconds));
        EXPECT_EQ(t.msg_nsec, kMillis * 1000000u);
    }
};

// ---------------------------------------------------------------- layout ---

TEST_F(LogRing, RecordsAreTextThenTrailerBackToBackFromOffsetZero) {
    ASSERT_EQ(log_text(3, "hello"), 1);
    ASSERT_EQ(log_text(3, "ab"), 1);
    EXPECT_EQ(GetLogCount(3), 2u);
    for (uint8_t other : {0, 1, 2}) EXPECT_EQ(GetLogCount(other), 0u) << int(other);

    // "hello" takes offsets 0 to 4 and its trailer 5 to 24, so "ab" starts at 25 and its trailer
    // at 27.
    EXPECT_EQ(ring_text(3, 0, 5), "hello");
    expect_trailer(trailer_at(3, 5), 0, 5);
    EXPECT_EQ(ring_text(3, 25, 2), "ab");
    expect_trailer(trailer_at(3, 27), 1, 2);

    read_back first = read_message(3, 0);
    EXPECT_EQ(first.result, 5u);
    EXPECT_EQ(first.text(), "hello");
    expect_stamp(first);
    read_back second = read_message(3, 1);
    EXPECT_EQ(second.result, 2u);
    EXPECT_EQ(second.text(), "ab");
    EXPECT_EQ(second.buffer[2], kFill) << "no terminator is added";
}

TEST_F(LogRing, TrailerTakesTickThenOneClockReadingAsLowSecondsAndMilliseconds) {
    // The seconds need 33 bits here and the trailer keeps the low 32, so 0x123456789 is stored as
    // 0x23456789. 999 is the largest millisecond value and gives 999000000 nanoseconds, which
    // still fits in 32 bits.
    plc::fake::set_wall_clock(0x123456789LL, 999);
    store(__tick, 0xFFFFFFF0u);
    // Taken just before the message, so clock readings made during setup don't count.
    int clock_reads = plc::fake::calls(op::wall_clock);
    ASSERT_EQ(log_text(0, "x"), 1);
    EXPECT_EQ(plc::fake::calls(op::wall_clock), clock_reads + 1);
    log_trailer t = trailer_at(0, 1);
    EXPECT_EQ(t.msg_tick, 0xFFFFFFF0u);
    EXPECT_EQ(t.msg_sec, 0x23456789u);
    EXPECT_EQ(t.msg_nsec, 999000000u);
}

// A record whose bytes cross the end of the ring, for every point at which
// the end can fall: inside the text, between text and trailer, inside the
// trailer, and just after it.
class RecordSplitAtRingEnd : public LogRing, public testing::WithParamInterface<uint32_t> {
public:
    static constexpr uint32_t kText = 23;
};

TEST_P(RecordSplitAtRingEnd, ReadsBackWholeAndLeavesTheNextRecordBehindIt) {
    const uint32_t before_end = GetParam();  // record bytes that fit before the end
    const uint32_t start = kRing - before_end;
    // The filler starts at offset 0 and its record ends exactly at start. For before_end = 1 that
    // makes 16383 - 20 = 16363 bytes, the longest text the log accepts.
    const std::string filler = pattern(start - kTrailer, 1);
    const std::string text = pattern(kText, 2);

    ASSERT_EQ(log_text(2, filler), 1);
    ASSERT_EQ(log_text(2, text), 1);
    EXPECT_EQ(ring_text(2, start, kText), text);
    expect_trailer(trailer_at(2, start + kText), 1, kText);

    read_back r = read_message(2, 1);
    EXPECT_EQ(r.result, kText);
    EXPECT_EQ(r.text(), text);
    expect_stamp(r);

    // The filler's first bytes are overwritten exactly when the record wraps.
    bool wrapped = before_end < kText + kTrailer;
    // With before_end = 43 the two records fill the ring exactly and the filler stays whole. With
    // 42 a single byte wraps onto the filler's first byte, and that is enough for it to be
    // reported as not found.
    read_back f = read_message(2, 0);
    if (wrapped) {
        EXPECT_EQ(f.result, 0u);
        EXPECT_TRUE(f.out_pointers_untouched());
    } else {
        EXPECT_EQ(f.result, filler.size());
        EXPECT_TRUE(same_text(f.text(), filler));
    }

    // The next record starts right after the trailer.
    ASSERT_EQ(log_text(2, "next"), 1);
    // For before_end = 1 this is (16383 + 43) % 16384 = 42; for 43 the sum is exactly 16384 and
    // the next record starts at offset 0.
    uint32_t next = (start + kText + kTrailer) % kRing;
    EXPECT_EQ(ring_text(2, next, 4), "next");
    expect_trailer(trailer_at(2, next + 4), 2, 4);
    // Index 1 is no longer the newest, so this read has to get back past the record of "next" to a
    // record that may be split.
    EXPECT_EQ(read_message(2, 1).text(), text);
    EXPECT_EQ(read_message(2, 2).text(), "next");
}

// Range leaves out its upper bound, so before_end runs from 1 to 43. Values 1 to 22 split the
// text, 23 puts the end between text and trailer, 24 to 42 split the trailer, and 43 ends the
// record with the ring.
INSTANTIATE_TEST_SUITE_P(EveryEndPosition, RecordSplitAtRingEnd,
                         testing::Range(1u, RecordSplitAtRingEnd::kText + kTrailer + 1));

// ---------------------------------------------------------------- limits ---

struct size_case {
    uint32_t size;
    bool stored;
};

class MessageSizeLimit : public LogRing, public testing::WithParamInterface<size_case> {};

TEST_P(MessageSizeLimit, OnlyMessagesShorterThanRingLessTrailerAreStored) {
    const size_case c = GetParam();
    // For 0xFFFFFFFF the text is far shorter than the size passed on, which saves allocating 4 GB.
    // This works only if the size is refused before the text is read. The cap lies above the
    // limit, so a size that is stored has all its bytes.
    std::string text = pattern(std::min<uint32_t>(c.size, 20000), 3);
    EXPECT_EQ(LogMessage(3, text.data(), c.size), c.stored ? 1 : 0);
    if (c.stored) {
        EXPECT_EQ(GetLogCount(3), 1u);
        EXPECT_EQ(GetLogCount(0), 0u);
        read_back r = read_message(3, 0);
        EXPECT_EQ(r.result, c.size);
        EXPECT_TRUE(same_text(r.text(), text));
    } else {
        EXPECT_EQ(GetLogCount(3), 0u) << "the refused message is dropped";
        EXPECT_EQ(read_message(3, 0).result, 0u);
        // The notice goes to level 0 although the message was meant for level 3, and it carries an
        // ordinary stamp.
        ASSERT_EQ(GetLogCount(0), 1u);
        read_back r = read_message(0, 0);
        EXPECT_EQ(r.result, 32u);
        EXPECT_EQ(r.text(), kTooBig);
        expect_stamp(r);
    }
}

// 16363 + 20 = 16383, one byte less than the ring, is the last size that fits; 16364 would fill it
// completely. For 0xFFFFFFFF, adding 20 in 32 bits wraps round to 19, so a limit check that adds
// the trailer to the size would let it through.
INSTANTIATE_TEST_SUITE_P(Boundary, MessageSizeLimit,
                         testing::Values(size_case{16363, true}, size_case{16364, false},
                                         size_case{20000, false}, size_case{0xFFFFFFFFu, false}),
                         [](const testing::TestParamInfo<size_case> &p) {
                             return "Size" + std::to_string(p.param.size);
                         });

TEST_F(LogRing, LongestRecordFillsAllButOneByteAndTheNextStartsInThatByte) {
    const std::string longest = pattern(16363, 4);
    ASSERT_EQ(log_text(1, longest), 1);
    // The trailer covers offsets 16363 to 16382, which leaves only 16383 for the next record.
    expect_trailer(trailer_at(1, 16363), 0, 16363);
    ASSERT_TRUE(same_text(read_message(1, 0).text(), longest));

    ASSERT_EQ(log_text(1, "xy"), 1);
    // The two-byte text is itself split: "x" in the last byte of the ring, "y" at offset 0, and
    // the trailer from offset 1.
    EXPECT_EQ(ring_text(1, 16383, 1), "x");
    EXPECT_EQ(ring_text(1, 0, 1), "y");
    expect_trailer(trailer_at(1, 1), 1, 2);
    EXPECT_EQ(read_message(1, 1).text(), "xy");
}

TEST_F(LogRing, TextOverwrittenBehindAnIntactTrailerReadsAsNotFound) {
    // The long record's trailer sits at the end of the ring and survives the
    // short record, but the short one has overwritten the long one's first
    // 22 bytes. Handing those back would be corrupt data.
    const std::string longest = pattern(16363, 5);
    ASSERT_EQ(log_text(1, longest), 1);
    ASSERT_EQ(log_text(1, "xy"), 1);
    // Shows that the trailer alone can't tell the reader the text is gone. The reader has to see
    // that the write position, 16383 + 22 = 16405 bytes on from the long record's start, is more
    // than one ring ahead.
    expect_trailer(trailer_at(1, 16363), 0, 16363);
    read_back r = read_message(1, 0);
    EXPECT_EQ(r.result, 0u);
    EXPECT_TRUE(r.out_pointers_untouched());
    EXPECT_TRUE(r.buffer_untouched());
}

TEST_F(LogRing, TooBigAtLevelZeroIsReplacedAtLevelZero) {
    // The smallest size that is refused. Here the refused message and the notice share a level, so
    // a count of 1 shows that only the notice was stored.
    std::string huge(16364, 'h');
    EXPECT_EQ(log_text(0, huge), 0);
    ASSERT_EQ(GetLogCount(0), 1u);
    EXPECT_EQ(read_message(0, 0).text(), kTooBig);
    EXPECT_EQ(ring_text(0, 0, 32), kTooBig);
    expect_trailer(trailer_at(0, 32), 0, 32);
}

TEST_F(LogRing, EmptyMessageIsCountedAndGivesZeroButItsStamp) {
    // A null text is accepted only because the size is 0; with a size of 5 it is refused in a
    // later test.
    EXPECT_EQ(LogMessage(2, nullptr, 0), 1);
    EXPECT_EQ(GetLogCount(2), 1u);
    expect_trailer(trailer_at(2, 0), 0, 0);
    read_back r = read_message(2, 0, 8);
    EXPECT_EQ(r.result, 0u);
    expect_stamp(r);
    EXPECT_TRUE(r.buffer_untouched());
    // The next record starts right after the lone trailer.
    ASSERT_EQ(log_text(2, "after"), 1);
    EXPECT_EQ(ring_text(2, 20, 5), "after");
    EXPECT_EQ(read_message(2, 1).text(), "after");
}

TEST_F(LogRing, SmallCapacityCutsTheTextButGivesTheFullSize) {
    ASSERT_EQ(log_text(1, "abcdefgh"), 1);
    struct {
        uint32_t capacity;
        std::string expected_buffer;
    } cases[] = {
        {0, ""},
        {3, "abc"},
        {7, "abcdefg"},
        {8, "abcdefgh"},
        {12, "abcdefgh~~~~"},  // nothing after the text, not even a zero
    };
    // The same record is read on each pass, so reading must not use it up or change it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.capacity);
        read_back r = read_message(1, 0, c.capacity);
        // The full size comes back at each capacity, which lets a caller notice that its buffer
        // was too small.
        EXPECT_EQ(r.result, 8u);
        EXPECT_EQ(r.buffer, c.expected_buffer);
        expect_stamp(r);
    }
}

// ----------------------------------------------------------------- index ---

TEST_F(LogRing, NothingIsFoundAtLoad) {
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
        EXPECT_EQ(GetLogCount(level), 0u);
        // 0xFFFFFFFF is what count - 1 gives while the count is 0, so it is the index a reader
        // asks for when it wants the newest message of an empty ring.
        for (uint32_t index : {0u, 1u, 0xFFFFFFFFu}) {
            read_back r = read_message(level, index, 16);
            EXPECT_EQ(r.result, 0u);
            EXPECT_TRUE(r.out_pointers_untouched());
            EXPECT_TRUE(r.buffer_untouched());
        }
    }
}

TEST_F(LogRing, IndexesBelowTheCountAreFoundAndNoOthers) {
    for (int i = 0; i < 5; ++i) ASSERT_EQ(log_text(1, "message " + std::to_string(i)), 1);
    ASSERT_EQ(GetLogCount(1), 5u);
    for (uint32_t i = 0; i < 5; ++i) {
        read_back r = read_message(1, i);
        EXPECT_EQ(r.text(), "message " + std::to_string(i)) << i;
    }
    for (uint32_t index : {5u, 6u, 1000u, 0xFFFFFFFFu}) {
        read_back r = read_message(1, index, 16);
        EXPECT_EQ(r.result, 0u) << index;
        EXPECT_TRUE(r.out_pointers_untouched());
        EXPECT_TRUE(r.buffer_untouched());
    }
}

TEST_F(LogRing, OldestIndexesAreOverwrittenAndTheNewestStayExact) {
    // 600 records of 60 bytes: record i starts at 60 i and is whole while the
    // head (36,000) is at most one ring ahead of that start, i.e. i >= 327.
    auto text_of = [](uint32_t i) {
        // "m" and five digits make 6 characters; with 34 pattern bytes the text is 40 bytes, and
        // with the trailer the record is 60.
        char head[16];
        std::snprintf(head, sizeof head, "m%05u", i);
        return std::string(head) + pattern(34, i);
    };
    for (uint32_t i = 0; i < 600; ++i) ASSERT_EQ(log_text(3, text_of(i)), 1);
    ASSERT_EQ(GetLogCount(3), 600u);
    for (uint32_t i = 0; i < 600; ++i) {
        read_back r = read_message(3, i, 64);
        // Record 327 starts at 19620, which is 16380 bytes behind the head and so still whole.
        // Record 326 starts at 19560, 16440 bytes behind, and has lost its first bytes.
        if (i >= 327) {
            EXPECT_EQ(r.text(), text_of(i)) << i;
        } else {
            EXPECT_EQ(r.result, 0u) << i;
            EXPECT_TRUE(r.out_pointers_untouched()) << i;
        }
    }
}

// ----------------------------------------------------------------- reset ---

TEST_F(LogRing, ResetZeroesEveryCountAndTheNextMessageStartsAtOffsetZero) {
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
        // Level n gets n + 1 messages, so the counts before the reset are 1, 2, 3 and 4, and a
        // level that was skipped would show.
        for (int i = 0; i <= level; ++i) ASSERT_EQ(log_text(level, pattern(100 + i, level)), 1);
    }
    ResetLogCount();
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
        EXPECT_EQ(GetLogCount(level), 0u);
        for (uint32_t index = 0; index < 5; ++index) EXPECT_EQ(read_message(level, index).result, 0u);
    }
    // Old records still lie in the ring after a reset, so whether a message exists has to follow
    // from the count and position, not from the bytes found there.
    EXPECT_EQ(ring_text(3, 0, 100), pattern(100, 3)) << "the ring bytes stay as they are";

    ASSERT_EQ(log_text(3, "fresh"), 1);
    EXPECT_EQ(GetLogCount(3), 1u);
    EXPECT_EQ(ring_text(3, 0, 5), "fresh");
    expect_trailer(trailer_at(3, 5), 0, 5);
    EXPECT_EQ(read_message(3, 0).text(), "fresh");
    // The old record with index 1 still lies at offset 120, beyond the 25 bytes of "fresh", and
    // must not be found.
    EXPECT_EQ(read_message(3, 1).result, 0u);
    EXPECT_EQ(GetLogCount(2), 0u);
}

TEST_F(LogRing, ResetOfARingThatWrappedStillStartsAtOffsetZero) {
    // 40 records of 1020 bytes make 40800 bytes, more than two turns of the ring, so the position
    // is at 8032 when the reset comes.
    for (int i = 0; i < 40; ++i) ASSERT_EQ(log_text(1, pattern(1000, i)), 1);
    ResetLogCount();
    ASSERT_EQ(log_text(1, "after reset"), 1);
    EXPECT_EQ(ring_text(1, 0, 11), "after reset");
    EXPECT_EQ(read_message(1, 0).text(), "after reset");
    ResetLogCount();
    ResetLogCount();  // twice in a row: still offset 0, still empty
    EXPECT_EQ(read_message(1, 0).result, 0u);
    ASSERT_EQ(log_text(1, "again"), 1);
    EXPECT_EQ(ring_text(1, 0, 5), "again");
    EXPECT_EQ(read_message(1, 0).text(), "again");
}

TEST_F(LogRing, CountWrapsToZeroAndTheNextMessageGetsIndexZero) {
    // Sets the count directly, since logging four billion messages isn't practical. The write
    // position stays at offset 0, which the trailer check further down relies on.
    ASSERT_TRUE(plc::log::set_count(1, 0xFFFFFFFEu));
    EXPECT_EQ(GetLogCount(1), 0xFFFFFFFEu);
    ASSERT_EQ(log_text(1, "second to last"), 1);
    ASSERT_EQ(log_text(1, "last"), 1);
    EXPECT_EQ(GetLogCount(1), 0u);
    // With the count at 0 but the position past offset 0, the messages before
    // the wrap are still there.
    EXPECT_EQ(read_message(1, 0xFFFFFFFFu).text(), "last");
    EXPECT_EQ(read_message(1, 0xFFFFFFFEu).text(), "second to last");
    // Index 0 is not below a count of 0, so it isn't found even though the ring holds records.
    EXPECT_EQ(read_message(1, 0).result, 0u);

    ASSERT_EQ(log_text(1, "first after the wrap"), 1);
    EXPECT_EQ(GetLogCount(1), 1u);
    // "second to last" is 14 bytes and "last" is 4, so the third text starts at 14 + 20 + 4 + 20 =
    // 58. It is 20 bytes long, which puts its trailer at 78.
    expect_trailer(trailer_at(1, 14 + 20 + 4 + 20 + 20), 0, 20);
    EXPECT_EQ(read_message(1, 0).text(), "first after the wrap");
    // The walk stops at the first trailer, whose index 0 is below any index
    // from before the wrap.
    EXPECT_EQ(read_message(1, 0xFFFFFFFFu).result, 0u);
}

// ------------------------------------------------------------- bad input ---

TEST_F(LogRing, LevelsAboveThreeAreRefusedEverywhere) {
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) ASSERT_EQ(log_text(level, "kept"), 1);
    std::string huge(16364, 'h');
    for (uint8_t level : {4, 5, 16, 128, 255}) {
        SCOPED_TRACE(int(level));
        EXPECT_EQ(log_text(level, "stray"), 0);
        // An oversized message at a refused level must not leave the "too big" notice at level 0
        // either; the count of 1 checked below would become 2.
        EXPECT_EQ(log_text(level, huge), 0);
        EXPECT_EQ(GetLogCount(level), 0u);
        read_back r = read_message(level, 0, 16);
        EXPECT_EQ(r.result, 0u);
        EXPECT_TRUE(r.out_pointers_untouched());
        EXPECT_TRUE(r.buffer_untouched());
        EXPECT_FALSE(plc::log::set_count(level, 7));
    }
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
        EXPECT_EQ(GetLogCount(level), 1u) << int(level);
        EXPECT_EQ(read_message(level, 0).text(), "kept");
    }
}

TEST_F(LogRing, NullTextWithASizeIsRefusedAndNullOutPointersAreSkipped) {
    EXPECT_EQ(LogMessage(1, nullptr, 5), 0);
    EXPECT_EQ(GetLogCount(1), 0u);
    // Unlike an oversized message, a null text leaves no notice at level 0.
    EXPECT_EQ(GetLogCount(0), 0u);

    ASSERT_EQ(log_text(1, "abc"), 1);
    char buf[4] = {kFill, kFill, kFill, kFill};
    EXPECT_EQ(GetLogMessage(1, 0, buf, sizeof buf, nullptr, nullptr, nullptr), 3u);
    EXPECT_EQ(std::string(buf, 4), "abc~");
    uint32_t tick = kUntouched;
    // Without a buffer the call still gives the size and the stamp, whatever capacity is passed.
    EXPECT_EQ(GetLogMessage(1, 0, nullptr, 100, &tick, nullptr, nullptr), 3u);
    EXPECT_EQ(tick, kTick);
}

// ----------------------------------------------------------- concurrency ---

// Self-describing messages: "<writer>:<sequence>:<size>|" and then bytes that
// follow from those three numbers, so any reader can check a message alone.
std::string concurrent_text(uint32_t writer, uint32_t sequence, uint32_t size) {
    // Three 32-bit numbers take at most 30 digits; with two colons, the bar and the terminator
    // that is 34 bytes.
    char head[40];
    int n = std::snprintf(head, sizeof head, "%u:%u:%u|", writer, sequence, size);
    // The header must fit into size, because the loop only adds bytes and never cuts. The callers
    // use at least 12 and 16 bytes, enough for their longest headers, such as "3:2999:3015|" with
    // 12.
    std::string s(head, static_cast<std::size_t>(n));
    while (s.size() < size) s.push_back(static_cast<char>('a' + (s.size() * 31 + writer * 7 + sequence) % 26));
    return s;
}

struct parsed {
    // Stays false when the header can't be read; writer and sequence are then 0 and mean nothing.
    bool ok = false;
    uint32_t writer = 0, sequence = 0;
};

// Checks that `text` is exactly the message its header names.
parsed check_concurrent_text(const std::string &text) {
    parsed p;
    unsigned w = 0, s = 0, size = 0;
    if (std::sscanf(text.c_str(), "%u:%u:%u|", &w, &s, &size) != 3) return p;
    // The whole text is built again from the header's three numbers and compared, so a wrong
    // length, a shifted part or bytes from another message make this false.
    p.ok = text == concurrent_text(w, s, size);
    p.writer = w;
    p.sequence = s;
    return p;
}

// Holds each thread until the flag is set, so that the threads overlap instead of finishing one by
// one as they are created. The acquire load pairs with the release store of go.
void start_together(std::atomic<bool> &go) {
    while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
}

TEST(LogConcurrency, WritersAtOnceGetConsecutiveIndexesEachWithItsOwnText) {
    constexpr uint32_t kWriters = 4, kEach = 40, kRounds = 25;
    for (uint32_t round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        std::atomic<bool> go{false};
        std::vector<std::thread> writers;
        for (uint32_t w = 0; w < kWriters; ++w) {
            // The writer number is captured by value because the loop goes on changing w. The
            // references stay valid because the threads are joined within the round.
            writers.emplace_back([&, w] {
                start_together(go);
                for (uint32_t s = 0; s < kEach; ++s) {
                    // Sizes run from 12 to 51 bytes. With trailers, 160 records take at most 160 *
                    // 71 = 11360 bytes, so nothing is overwritten before it is checked.
                    std::string text = concurrent_text(w, s, 12 + (s * 5 + w + round) % 40);
                    ASSERT_EQ(log_text(2, text), 1);
                }
            });
        }
        go.store(true, std::memory_order_release);
        for (auto &t : writers) t.join();

        // 160 records of at most 71 bytes fit into the ring: all are there.
        ASSERT_EQ(GetLogCount(2), kWriters * kEach);
        std::set<std::pair<uint32_t, uint32_t>> seen;
        // Starts at -1 so that a writer's first message may have index 0; a signed 64-bit type
        // holds both -1 and any index.
        std::vector<int64_t> last_index(kWriters, -1);
        for (uint32_t i = 0; i < kWriters * kEach; ++i) {
            read_back r = read_message(2, i, 128);
            ASSERT_NE(r.result, 0u) << "index " << i;
            parsed p = check_concurrent_text(r.text());
            ASSERT_TRUE(p.ok) << "index " << i << ": " << r.text();
            EXPECT_TRUE(seen.insert({p.writer, p.sequence}).second) << "logged twice: " << r.text();
            EXPECT_GT(static_cast<int64_t>(i), last_index[p.writer]) << "a writer's order is kept";
            last_index[p.writer] = i;
        }
        EXPECT_EQ(seen.size(), kWriters * kEach);
        // The next round expects a count of exactly 160 again, so this one has to be cleared.
        ResetLogCount();
    }
}

// The log is written from the cycle (the LOGGER block): no writer, reader or
// reset may wait for a thread that holds the module's lock, which a host
// thread preempted inside AtomicCompareExchange64 would.
TEST(LogConcurrency, NothingWaitsForAThreadHoldingAtomic64CS) {
    plc::platform::critical_section_enter(&Atomic64CS);
    std::atomic<bool> done{false};
    // A separate thread makes the calls because a critical section may let the thread that already
    // owns it enter again, which would hide a wait.
    std::thread logger([&] {
        char text[] = "from the cycle";
        EXPECT_EQ(LogMessage(2, text, sizeof text - 1), 1);
        char buf[32];
        EXPECT_EQ(GetLogMessage(2, GetLogCount(2) - 1, buf, sizeof buf, nullptr, nullptr, nullptr),
                  sizeof text - 1);
        ResetLogCount();
        EXPECT_EQ(GetLogCount(2), 0u);
        done = true;
    });
    // The wait has a limit, so a log call that blocks gives a failed test and not a hang. The
    // outcome is recorded while the lock is still held.
    const bool finished = plc::test::eventually([&] { return done.load(); }, std::chrono::seconds(10));
    // Must come before the join: a logger blocked on the lock could never end, and the join would
    // wait for ever.
    plc::platform::critical_section_leave(&Atomic64CS);
    logger.join();
    EXPECT_TRUE(finished) << "a log call waited for Atomic64CS";
}

// Writers fill and overwrite the ring many times over with records of very
// different sizes (so records split at the ring's end everywhere), while
// readers read the newest indexes. A reader may be told "not found", but every
// message it gets must be exactly one that was logged, and one index never
// names two different messages.
class ReadersRacingWriters : public testing::TestWithParam<bool> {};

TEST_P(ReadersRacingWriters, EveryMessageAReaderGetsIsExact) {
    const bool with_resets = GetParam();
    constexpr uint32_t kWriters = 4, kEach = 3000, kReaders = 3;
    std::atomic<bool> go{false};
    std::atomic<uint32_t> writers_done{0};
    std::atomic<uint64_t> found{0};
    // Threads count errors here and carry on; the main thread checks the total once, after they
    // have been joined.
    std::atomic<uint64_t> bad{0};

    std::vector<std::thread> threads;
    for (uint32_t w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            start_together(go);
            for (uint32_t s = 0; s < kEach; ++s) {
                // The product wraps in 32 bits, which is well defined for unsigned values, and the
                // sizes scatter between 16 and 3015. Writer 0 gets 16 bytes for s = 0 and 2777 for
                // s = 1.
                uint32_t size = 16 + (s * 2654435761u + w * 97) % 3000;
                if (log_text(1, concurrent_text(w, s, size)) != 1) bad.fetch_add(1);
                // Leave the level quiet now and then so that readers get a
                // chance to find complete records.
                if (s % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            writers_done.fetch_add(1);
        });
    }
    // Each reader fills only its own map, so no lock is needed; the maps are compared after the
    // join.
    std::vector<std::map<uint32_t, std::pair<uint32_t, uint32_t>>> names(kReaders);
    for (uint32_t r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            start_together(go);
            // As large as the ring, so the size returned, which is the full message size, can't
            // exceed the bytes held here when the text is built from it.
            std::vector<char> buffer(kRing);
            while (writers_done.load() < kWriters) {
                uint32_t count = GetLogCount(1);
                // The test against count keeps count - back from wrapping below zero when few
                // messages have been logged, as just after a reset.
                for (uint32_t back = 1; back <= 6 && back <= count; ++back) {
                    uint32_t index = count - back;
                    uint32_t tick = 0, sec = 0, nsec = 0;
                    uint32_t size = GetLogMessage(1, index, buffer.data(), kRing, &tick, &sec, &nsec);
                    // No message in this test is empty, so 0 can only mean that the index wasn't
                    // found.
                    if (size == 0) continue;
                    found.fetch_add(1);
                    parsed p = check_concurrent_text(std::string(buffer.data(), size));
                    if (!p.ok) {
                        bad.fetch_add(1);
                        continue;
                    }
                    if (with_resets) continue;  // indexes restart at every reset
                    // emplace keeps an entry that is already there. If the index was seen before,
                    // fresh is false and the stored writer and sequence must match the new ones.
                    auto [it, fresh] = names[r].emplace(index, std::make_pair(p.writer, p.sequence));
                    if (!fresh && it->second != std::make_pair(p.writer, p.sequence)) bad.fetch_add(1);
                }
            }
        });
    }
    if (with_resets) {
        threads.emplace_back([&] {
            start_together(go);
            while (writers_done.load() < kWriters) {
                ResetLogCount();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    go.store(true, std::memory_order_release);
    for (auto &t : threads) t.join();

    EXPECT_EQ(bad.load(), 0u);
    // Without this the test would also pass if each read came back as not found.
    EXPECT_GT(found.load(), 0u) << "the readers never found a message";
    if (!with_resets) {
        // Overwritten messages still count, so the total is 12000 although the ring holds only the
        // last few.
        EXPECT_EQ(GetLogCount(1), kWriters * kEach);
        for (uint32_t index = 0; index < kWriters * kEach; ++index) {
            for (const auto &m : names) {
                auto a = m.find(index);
                // Readers see different samples of the indexes, so only an index that two of them
                // found can be compared.
                if (a == m.end()) continue;
                for (const auto &other : names) {
                    auto b = other.find(index);
                    if (b != other.end()) {
                        EXPECT_EQ(a->second, b->second) << "index " << index;
                    }
                }
            }
        }
    }
    // Quiet now: the newest message is whole.
    uint32_t count = GetLogCount(1);
    // With resets the count may be 0 here, if the last reset came after the last message.
    if (count > 0) {
        // The threads have ended, so "not found" is no longer an acceptable answer for the newest
        // index.
        read_back last = read_message(1, count - 1);
        ASSERT_NE(last.result, 0u);
        EXPECT_TRUE(check_concurrent_text(last.text()).ok);
    }
}

INSTANTIATE_TEST_SUITE_P(Plain, ReadersRacingWriters, testing::Values(false));
INSTANTIATE_TEST_SUITE_P(WithResets, ReadersRacingWriters, testing::Values(true));

}  // namespace
