// The log ring is filled and read in aligned 8-byte words where the ring
// position allows and byte by byte at the ends. Whatever the alignment of the
// record in the ring, of the caller's text and of the reader's buffer, the
// ring must hold exactly the text and the trailer (and nothing around them
// may change), and the text must read back exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_format.h"
#include "plc_log.h"
#include "support/module_fixture.h"

namespace {

using namespace plc::test;
using plc::log::log_trailer;

constexpr uint32_t kRing = LOG_BUFFER_SIZE;
constexpr uint32_t kTrailer = sizeof(log_trailer);
constexpr uint8_t kLevel = 2;
constexpr uint32_t kBefore = 8, kAfter = 8;  // ring bytes around the record that must stay

std::vector<uint8_t> ring_image(uint32_t offset, uint32_t n) {
    std::vector<uint8_t> bytes(n);
    EXPECT_TRUE(plc::log::copy_ring(kLevel, offset, bytes.data(), n));
    return bytes;
}

class LogAlignment : public module_test {
protected:
    void SetUp() override {
        module_test::SetUp();
        plc::fake::set_wall_clock(1700000000, 125);
        store(__tick, 99u);
    }
};

TEST_F(LogAlignment, EveryRingSourceAndReaderAlignmentGivesTheExactBytes) {
    // Bytes that differ from their neighbours, so that a shifted copy or a
    // word stored in the wrong place cannot compare equal.
    alignas(16) char source[96 + 8];
    for (std::size_t i = 0; i < sizeof source; ++i) source[i] = static_cast<char>(0x21 + i * 7 % 90);
    const uint32_t sizes[] = {0, 1, 3, 7, 8, 9, 12, 15, 16, 17, 23, 24, 25, 31, 33, 64, 65, 96};

    for (uint32_t ring_phase = 0; ring_phase < 8; ++ring_phase) {
        for (uint32_t source_phase = 0; source_phase < 8; ++source_phase) {
            for (uint32_t size : sizes) {
                SCOPED_TRACE("ring offset phase " + std::to_string(ring_phase) + ", source phase " +
                             std::to_string(source_phase) + ", size " + std::to_string(size));
                // A new turn of the ring starts at offset 0; a filler record
                // puts the message at 24 + ring_phase, a few bytes into a word.
                ResetLogCount();
                std::string filler(4 + ring_phase, 'f');
                ASSERT_EQ(LogMessage(kLevel, filler.data(), static_cast<uint32_t>(filler.size())), 1);
                const uint32_t start = 24 + ring_phase;
                const uint32_t record = size + kTrailer;
                std::vector<uint8_t> expected = ring_image(start - kBefore, kBefore + record + kAfter);

                const char *text = source + source_phase;
                ASSERT_EQ(LogMessage(kLevel, const_cast<char *>(text), size), 1);

                log_trailer trailer{1, size, 99, 1700000000u, 125000000u};
                std::memcpy(expected.data() + kBefore, text, size);
                std::memcpy(expected.data() + kBefore + size, &trailer, kTrailer);
                EXPECT_EQ(ring_image(start - kBefore, kBefore + record + kAfter), expected);

                for (uint32_t reader_phase = 0; reader_phase < 8; ++reader_phase) {
                    alignas(16) char buffer[128 + 8];
                    std::memset(buffer, '~', sizeof buffer);
                    uint32_t tick = 0, sec = 0, nsec = 0;
                    ASSERT_EQ(GetLogMessage(kLevel, 1, buffer + reader_phase, 128, &tick, &sec, &nsec),
                              size)
                        << "reader phase " << reader_phase;
                    EXPECT_EQ(std::memcmp(buffer + reader_phase, text, size), 0)
                        << "reader phase " << reader_phase;
                    EXPECT_EQ(buffer[reader_phase + size], '~') << "nothing written past the text";
                    if (reader_phase > 0) {
                        EXPECT_EQ(buffer[reader_phase - 1], '~');
                    }
                    EXPECT_EQ(tick, 99u);
                    EXPECT_EQ(sec, 1700000000u);
                    EXPECT_EQ(nsec, 125000000u);
                }
            }
        }
    }
}

// A record split at the end of the ring, at each phase: both parts are
// copied in words where they can be, and the text still reads back whole.
TEST_F(LogAlignment, RecordSplitAtTheRingEndAtEveryPhaseReadsBackExact) {
    alignas(16) char source[80 + 8];
    for (std::size_t i = 0; i < sizeof source; ++i) source[i] = static_cast<char>(0x30 + i * 11 % 70);
    for (uint32_t before_end = 1; before_end <= 24; ++before_end) {
        for (uint32_t source_phase = 0; source_phase < 8; source_phase += 3) {
            SCOPED_TRACE("bytes before the end " + std::to_string(before_end) + ", source phase " +
                         std::to_string(source_phase));
            ResetLogCount();
            // One filler record ends exactly before_end bytes before the ring's end.
            std::string filler(kRing - before_end - kTrailer, 'f');
            ASSERT_EQ(LogMessage(kLevel, filler.data(), static_cast<uint32_t>(filler.size())), 1);
            const char *text = source + source_phase;
            ASSERT_EQ(LogMessage(kLevel, const_cast<char *>(text), 80), 1);

            std::vector<uint8_t> expected(80 + kTrailer);
            log_trailer trailer{1, 80, 99, 1700000000u, 125000000u};
            std::memcpy(expected.data(), text, 80);
            std::memcpy(expected.data() + 80, &trailer, kTrailer);
            EXPECT_EQ(ring_image(kRing - before_end, 80 + kTrailer), expected);

            char buffer[80 + 1];
            ASSERT_EQ(GetLogMessage(kLevel, 1, buffer + 1, 80, nullptr, nullptr, nullptr), 80u);
            EXPECT_EQ(std::memcmp(buffer + 1, text, 80), 0);
        }
    }
}

}  // namespace
