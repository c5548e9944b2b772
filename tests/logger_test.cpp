// The LOGGER block: its initial values, the rising edge of TRIG, EN, forced
// cells, and MSG lengths and levels outside the usual range.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/module_fixture.h"

namespace {

using namespace plc::test;

// GetLogMessage returns the message's length, which is compared with the buffer size before use,
// so a message longer than 256 bytes is cut instead of being read past the end of buf.
std::string message_at(uint8_t level, uint32_t index) {
    char buf[256];
    uint32_t tick = 0, sec = 0, nsec = 0;
    uint32_t size = GetLogMessage(level, index, buf, sizeof buf, &tick, &sec, &nsec);
    return std::string(buf, size < sizeof buf ? size : sizeof buf);
}

// The text has 31 characters, so the explicit 32 takes in the terminating zero. The logged error
// carries that zero too, and std::string equality compares lengths, so dropping the 32 would make
// the comparison fail.
const std::string kTooBig("Logging error : message too big", 32);

class Logger : public module_test {
protected:
    LOGGER block{};

    void SetUp() override {
        module_test::SetUp();
        LOGGER_init__(&block, 0);
    }
    // Only the first text.size() bytes of the body are replaced, so the tail of a longer earlier
    // message stays behind the new length. A failed ASSERT_LE leaves this helper but not the
    // calling test.
    void set_message(const std::string &text) {
        ASSERT_LE(text.size(), sizeof block.MSG.value.body);
        block.MSG.value.len = static_cast<int8_t>(text.size());
        std::memcpy(block.MSG.value.body, text.data(), text.size());
    }
    // One call is one execution of the block. An edge is judged against TRIG0 from the previous
    // call, so run(1) logs right after init, while later messages need a run(0) in between.
    void run(IEC_BOOL trig) {
        block.TRIG.value = trig;
        LOGGER_body__(&block);
    }
    // Summing over the levels also catches a message stored at a level the test did not expect.
    static uint32_t total_logged() {
        uint32_t n = 0;
        for (uint8_t level = 0; level < LOG_LEVELS; ++level) n += GetLogCount(level);
        return n;
    }
};

TEST_F(Logger, InitStoresTheInitialValuesAndOnlyAddsRetainFlags) {
    LOGGER b;
    // The fill makes each value start out wrong, so a value that init skips shows up. The flags
    // are then set by hand because init keeps the bits already there.
    std::memset(&b, 0xA5, sizeof b);
    b.EN.flags = 0;
    b.ENO.flags = FORCE_FLAG;
    b.TRIG.flags = 0;
    b.MSG.flags = 0;
    b.LEVEL.flags = FORCE_FLAG;
    b.TRIG0.flags = 0;
    LOGGER_init__(&b, 0);
    EXPECT_EQ(b.EN.value, 1);
    EXPECT_EQ(b.ENO.value, 1);
    EXPECT_EQ(b.TRIG.value, 0);
    EXPECT_EQ(b.MSG.value.len, 0);
    for (uint8_t byte : b.MSG.value.body) ASSERT_EQ(byte, 0);
    EXPECT_EQ(b.LEVEL.value, 2);
    EXPECT_EQ(b.TRIG0.value, 0);
    EXPECT_EQ(b.EN.flags, 0);
    EXPECT_EQ(b.ENO.flags, FORCE_FLAG) << "init never clears a flag";
    EXPECT_EQ(b.LEVEL.flags, FORCE_FLAG);
    EXPECT_EQ(b.MSG.flags, 0);

    // This second init works on the flags left by the first, so ENO must end with both bits set.
    LOGGER_init__(&b, 1);
    const uint8_t *flags[] = {&b.EN.flags, &b.ENO.flags, &b.TRIG.flags,
                              &b.MSG.flags, &b.LEVEL.flags, &b.TRIG0.flags};
    for (const uint8_t *f : flags) EXPECT_TRUE(*f & RETAIN_FLAG);
    EXPECT_EQ(b.ENO.flags, FORCE_FLAG | RETAIN_FLAG);
    EXPECT_EQ(b.EN.flags, RETAIN_FLAG);
    EXPECT_EQ(total_logged(), 0u) << "init logs nothing";
}

TEST_F(Logger, HeldTriggerLogsOncePerRisingEdge) {
    set_message("pump started");
    const IEC_BOOL trig[] = {0, 1, 1, 1, 0, 0, 1, 1, 0, 7};  // 7: any non-zero byte is TRUE
    const uint32_t expected_count[] = {0, 1, 1, 1, 1, 1, 2, 2, 2, 3};
    for (std::size_t i = 0; i < std::size(trig); ++i) {
        SCOPED_TRACE(i);
        run(trig[i]);
        EXPECT_EQ(GetLogCount(2), expected_count[i]);
        EXPECT_EQ(block.ENO.value, 1);
        // TRIG0 keeps the raw byte: after the last run it holds 7, not 1.
        EXPECT_EQ(block.TRIG0.value, trig[i]);
    }
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(message_at(2, i), "pump started");
    EXPECT_EQ(total_logged(), 3u);
}

TEST_F(Logger, DisabledBlockIgnoresTriggerAndLogsWhenEnabledWithTriggerStillHigh) {
    set_message("late");
    block.EN.value = 0;
    run(1);
    EXPECT_EQ(block.ENO.value, 0);
    EXPECT_EQ(block.TRIG0.value, 0) << "TRIG0 is not updated while disabled";
    run(1);
    EXPECT_EQ(GetLogCount(2), 0u);

    // TRIG0 stayed 0 through both disabled runs, so a TRIG that is still 1 counts as a rising edge
    // now. The run after it finds TRIG0 at 1 and adds nothing.
    block.EN.value = 1;
    run(1);
    EXPECT_EQ(block.ENO.value, 1);
    EXPECT_EQ(GetLogCount(2), 1u);
    EXPECT_EQ(message_at(2, 0), "late");
    run(1);
    EXPECT_EQ(GetLogCount(2), 1u);
}

TEST_F(Logger, ForcedEnoKeepsItsValue) {
    block.ENO.flags |= FORCE_FLAG;
    block.ENO.value = 1;
    block.EN.value = 0;
    run(0);
    EXPECT_EQ(block.ENO.value, 1);
    // The opposite case: EN is TRUE, yet the forced 0 must survive as the forced 1 did.
    block.ENO.value = 0;
    block.EN.value = 1;
    run(0);
    EXPECT_EQ(block.ENO.value, 0);
}

TEST_F(Logger, ForcedTrig0DecidesAlone) {
    set_message("forced");
    block.TRIG0.flags |= FORCE_FLAG;

    block.TRIG0.value = 0;  // forced FALSE: every execution with TRIG TRUE logs
    for (int i = 0; i < 4; ++i) run(1);
    EXPECT_EQ(GetLogCount(2), 4u);
    EXPECT_EQ(block.TRIG0.value, 0);

    block.TRIG0.value = 1;  // forced TRUE: never logs
    run(0);
    run(1);
    run(1);
    EXPECT_EQ(GetLogCount(2), 4u);
    EXPECT_EQ(block.TRIG0.value, 1);
}

TEST_F(Logger, LevelIsTakenFromItsLowEightBits) {
    // 258 is 0x102, whose low byte is 2, and -253 is 0xFFFFFF03, whose low byte is 3. -1 gives
    // 255, which is past the last level like 4.
    struct {
        int32_t level;
        int stored_at;  // -1: nowhere
    } cases[] = {{0, 0}, {1, 1}, {3, 3}, {258, 2}, {4, -1}, {255, -1}, {-1, -1}, {-253, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        ResetLogCount();
        set_message("at level");
        block.LEVEL.value = c.level;
        // TRIG0 is still 1 from the previous case, so without this run the next one would see no
        // edge and log nothing.
        run(0);
        run(1);
        for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
            // level is promoted to int for the comparison, so a stored_at of -1 matches no level
            // and each count must be 0.
            EXPECT_EQ(GetLogCount(level), level == c.stored_at ? 1u : 0u) << int(level);
        }
        if (c.stored_at >= 0) {
            EXPECT_EQ(message_at(static_cast<uint8_t>(c.stored_at), 0), "at level");
        }
    }
}

TEST_F(Logger, MessageLengthsAtTheEdges) {
    std::string full(126, 'f');
    struct {
        int8_t length;
        std::string logged;  // at level 2; empty with too_big: refused
        bool too_big;
    } cases[] = {
        {0, "", false},
        {1, "f", false},
        {126, full, false},
        {127, full, false},  // cut to the 126 text bytes the cell holds
        {-1, "", true},      // 255: negative, widened to a size far beyond the limit
        {-128, "", true},    // 128
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.length));
        ResetLogCount();
        // The body holds 126 characters in each case and only the length is changed afterwards, so
        // a result depends on the length alone.
        set_message(full);
        block.MSG.flags = 0x5A;  // the byte right after the text
        block.MSG.value.len = c.length;
        run(0);
        run(1);
        if (c.too_big) {
            // A refused message is replaced by one error entry at level 0, and nothing reaches the
            // requested level.
            EXPECT_EQ(GetLogCount(2), 0u);
            ASSERT_EQ(GetLogCount(0), 1u);
            EXPECT_EQ(message_at(0, 0), kTooBig);
        } else {
            EXPECT_EQ(GetLogCount(0), 0u);
            ASSERT_EQ(GetLogCount(2), 1u);
            // Without a buffer the call still returns the length, which checks the empty message
            // as well.
            uint32_t size = GetLogMessage(2, 0, nullptr, 0, nullptr, nullptr, nullptr);
            EXPECT_EQ(size, c.logged.size());
            if (!c.logged.empty()) {
                EXPECT_EQ(message_at(2, 0), c.logged);
            }
        }
    }
}

TEST_F(Logger, NullInstanceIsIgnored) {
    LOGGER_init__(nullptr, 1);
    LOGGER_body__(nullptr);
    EXPECT_EQ(total_logged(), 0u);
}

}  // namespace
