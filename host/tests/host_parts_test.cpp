// Parts of plc-host that a user meets only through their messages: what a
// refused real-time request is explained with, the XML of a JUnit report,
// the bounded line reader.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <string>

#include "bounded_read.h"
#include "junit.h"
#include "runner.h"

namespace {

using namespace plc_host;

// The number in parentheses is an errno value: 1 is EPERM, 12 is ENOMEM and 22 is EINVAL on Linux.
// The same number leads to different advice depending on the request: a priority refused with 1
// points to CAP_SYS_NICE, a memory lock refused with 1 to CAP_IPC_LOCK. The semaphore line carries
// a 12 as well but comes back unchanged, so a number alone does not bring an explanation.
TEST(StartMessages, ARefusedRequestIsExplainedByItsErrno) {
    const struct {
        std::string line;
        std::string explained;  // a part of the explanation; "" for none
    } cases[] = {
        {"PLC_SetRealtime: SCHED_FIFO priority 80 refused (1), the cycle thread runs with normal scheduling",
         ": Operation not permitted. SCHED_FIFO needs CAP_SYS_NICE"},
        {"PLC_SetRealtime: SCHED_FIFO priority 80 refused (22), the cycle thread runs with normal scheduling",
         ": Invalid argument. The priority is outside"},
        {"PLC_SetRealtime: memory lock refused (12), memory stays unlocked", "ulimit -l unlimited"},
        {"PLC_SetRealtime: memory lock refused (1), memory stays unlocked", "CAP_IPC_LOCK"},
        {"startPLC CreateSemaphore debug_sem error: 12", ""},
        {"PLC_SetRealtime: no number here", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const std::string out = explain_start_message(c.line);
        // Starting at position 0, rfind can match at index 0 only, so this is a prefix test.
        EXPECT_EQ(out.rfind(c.line, 0), 0u) << "the module's own words come first";
        // find("") succeeds in any string, so lines without an explanation need full equality to
        // show that nothing was appended.
        if (c.explained.empty()) EXPECT_EQ(out, c.line);
        else EXPECT_NE(out.find(c.explained), std::string::npos) << out;
    }
}

TEST(JUnit, TextIsEscapedForXml) {
    EXPECT_EQ(xml_escape("a<b>&\"c\"'d'"), "a&lt;b&gt;&amp;&quot;c&quot;&apos;d&apos;");
    // The length 6 takes in x, 0x01, y, tab, z and newline. XML 1.0 permits tab and newline but
    // has no way to write 0x01, not even as a character reference, so it becomes '?'.
    EXPECT_EQ(xml_escape(std::string("x\x01y\tz\n", 6)), "x?y\tz\n");
}

// Feeds `text` through a pipe and reads it line by line with `limit`.
std::vector<std::string> lines_of(const std::string &text, std::size_t limit, line_reader::status *last) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    // The text is written before anything reads from the pipe, in the same thread, so it has to
    // fit into the pipe's buffer or this write would block.
    EXPECT_EQ(write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // With the write end still open, the reader would wait for more bytes after the last line
    // instead of seeing the end.
    close(p[1]);
    line_reader in(p[0], limit);
    std::vector<std::string> out;
    std::string line;
    while ((*last = in.next(&line)) == line_reader::status::line) out.push_back(line);
    close(p[0]);
    return out;
}

TEST(LineReader, LinesUpToTheLimitAndTheLastOneWithoutANewline) {
    line_reader::status last{};
    // Two newlines in a row give an empty line, not the end. "last" is exactly 4 characters long
    // and lacks its newline, and it still counts as a line before end is reported.
    EXPECT_EQ(lines_of("a\n\nbc\nlast", 4, &last), (std::vector<std::string>{"a", "", "bc", "last"}));
    EXPECT_EQ(last, line_reader::status::end);
    // "abcd" meets the limit, "abcde" exceeds it by one. lines_of stops at the first status that
    // is not a line, so "never" is not collected.
    EXPECT_EQ(lines_of("abcd\nabcde\nnever", 4, &last), (std::vector<std::string>{"abcd"}));
    EXPECT_EQ(last, line_reader::status::too_long);
    EXPECT_EQ(lines_of("abcdefgh", 4, &last), (std::vector<std::string>{}));
    EXPECT_EQ(last, line_reader::status::too_long);
}

TEST(BoundedRead, TheCapAndTheLineLimitHoldWhileReading) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const std::string text = "one\ntwo\nthree\n";
    ASSERT_EQ(write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(p[1]);
    read_result capped = read_bounded(p[0], "in", "a scenario", 10, 100);
    close(p[0]);
    EXPECT_EQ(capped.status, read_status::refused);
    EXPECT_EQ(capped.error, "in: too large for a scenario: at most 10 bytes are read (nothing more was read)");
    // A refusal hands out no partial text, although some bytes had been read by then.
    EXPECT_TRUE(capped.text.empty());

    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(p[1]);
    read_result lined = read_bounded(p[0], "in", "a scenario", 100, 4);
    close(p[0]);
    EXPECT_EQ(lined.status, read_status::refused);
    EXPECT_EQ(lined.error.rfind("in:3: expected a line of at most 4 characters", 0), 0u) << lined.error;
}

}  // namespace
