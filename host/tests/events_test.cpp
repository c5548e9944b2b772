// The event stream: who receives what, a slow subscriber losing events with
// a count instead of holding the others up, subscriptions that come and go
// while several threads publish, and the views built on it (the renderers'
// masks, the JUnit verdicts).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "junit.h"
#include "output.h"

namespace {

using namespace plc_host;
using namespace std::chrono_literals;

events::body note(const std::string &text) { return events::message{events::severity::note, text}; }

// std::get throws std::bad_variant_access when the body holds another kind, so callers pass only
// messages or check with holds_alternative first.
std::string text_of(const events::body &b) { return std::get<events::message>(b).text; }

TEST(EventStream, EachSubscriberGetsItsKindsInOrderUntilItLeaves) {
    event_stream stream;
    std::vector<std::string> notes, everything;
    // The handlers append to plain vectors without a lock. That holds because publish() calls them
    // on the publishing thread, before it returns.
    events::subscription a = stream.subscribe(events::k_message, [&](const events::body &b) {
        notes.push_back(text_of(b));
    });
    events::subscription b = stream.subscribe(events::all, [&](const events::body &e) {
        everything.push_back(std::holds_alternative<events::message>(e) ? text_of(e) : "other");
    });
    // Only b asks for cycles here, since a takes messages alone. Once b has left, the same
    // question must give false although a is still subscribed.
    EXPECT_TRUE(stream.wanted(events::k_cycle));
    stream.publish(note("one"));
    stream.publish(events::cycle{});
    stream.publish(note("two"));
    b.reset();
    EXPECT_FALSE(stream.wanted(events::k_cycle));
    stream.publish(note("three"));
    stream.publish(events::cycle{});
    EXPECT_EQ(notes, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(everything, (std::vector<std::string>{"one", "other", "two"}));
}

TEST(EventStream, AFullMailboxDropsAndCountsWithoutHoldingUpTheOthers) {
    event_stream stream;
    // With room for 3 and ten events published, "0", "1" and "2" stay queued and the other 7 are
    // counted as lost.
    auto slow = std::make_shared<events::mailbox>(events::all, 3);  // never drained while publishing
    events::subscription queued = stream.subscribe(slow);
    std::size_t direct = 0;
    // This handler is called directly, so it must see all ten events even though the full mailbox
    // beside it refuses seven of them.
    events::subscription counting = stream.subscribe(events::all, [&](const events::body &) { ++direct; });
    for (int i = 0; i < 10; ++i) stream.publish(note(std::to_string(i)));
    EXPECT_EQ(direct, 10u);
    EXPECT_EQ(slow->lost(), 7u);
    std::vector<events::body> got;
    ASSERT_TRUE(slow->take(&got));
    ASSERT_EQ(got.size(), 3u);
    // The oldest are kept: what came after the queue filled is what is lost.
    EXPECT_EQ(text_of(got[0]), "0");
    EXPECT_EQ(text_of(got[2]), "2");
    stream.publish(note("after"));
    // Taking the first batch made room again, so "after" is queued. It is found at index 0, which
    // also shows that take() replaces the old contents of got instead of appending to them.
    ASSERT_TRUE(slow->take(&got));
    EXPECT_EQ(text_of(got.at(0)), "after");
    EXPECT_FALSE(slow->take(&got));
}

// A subscriber on a thread of its own, several publishers at once, and a
// direct subscriber that keeps coming and going meanwhile: every event is
// either received or counted lost, and nothing is called after it left.
TEST(EventStream, ThreadsPublishWhileSubscribersComeAndGo) {
    event_stream stream;
    constexpr int kPublishers = 4, kEach = 5000;
    auto box = std::make_shared<events::mailbox>(events::k_message, 512);
    events::subscription queued = stream.subscribe(box);
    std::atomic<bool> done{false};
    // A plain counter is enough: only the consumer thread writes it, and it is read after that
    // thread has been joined.
    std::size_t received = 0;
    std::thread consumer([&] {
        std::vector<events::body> got;
        for (;;) {
            const bool finished = done.load();  // before the take: what was published by then is taken
            box->take(&got, 5ms);
            // The result of take() is not looked at, so this sum relies on got being empty after a
            // wait that brought nothing. A batch left over from the round before would be counted
            // twice.
            received += got.size();
            if (finished && got.empty()) break;
        }
    });
    std::atomic<int> churn_calls{0};
    std::thread churn([&] {
        while (!done.load()) {
            // Each round has its own flag, and the handler holds a share of it. A call that came
            // too late would therefore read a live flag set to false, not freed memory.
            auto alive = std::make_shared<std::atomic<bool>>(true);
            events::subscription s = stream.subscribe(events::k_message, [alive, &churn_calls](const events::body &) {
                EXPECT_TRUE(alive->load());
                churn_calls.fetch_add(1, std::memory_order_relaxed);
            });
            std::this_thread::yield();
            s.reset();
            alive->store(false);  // a call after reset() returned would see this
        }
    });
    std::vector<std::thread> publishers;
    for (int p = 0; p < kPublishers; ++p)
        publishers.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) stream.publish(note("x"));
        });
    for (std::thread &t : publishers) t.join();
    // Set only after every publisher has been joined, so a consumer that reads true knows that no
    // further event will come and may stop at the first empty take.
    done = true;
    churn.join();
    consumer.join();
    std::vector<events::body> rest;
    box->take(&rest);
    // Checks that nothing vanishes unnoticed: events taken, events still queued and events counted
    // lost must add up to 4 * 5000 = 20000.
    EXPECT_EQ(received + rest.size() + box->lost(), static_cast<std::size_t>(kPublishers * kEach));
}

TEST(EventStream, LeavingWaitsForTheCallInProgress) {
    event_stream stream;
    std::atomic<bool> in_call{false}, release{false}, left{false};
    std::atomic<int> calls{0};
    events::subscription s = stream.subscribe(events::all, [&](const events::body &) {
        calls.fetch_add(1);
        // Tells the test that the handler is now running. Only then is the leaver started, so its
        // reset() meets a call in progress.
        in_call = true;
        while (!release.load()) std::this_thread::sleep_for(1ms);
    });
    std::thread publisher([&] { stream.publish(note("held")); });
    while (!in_call.load()) std::this_thread::sleep_for(1ms);
    std::thread leaver([&] {
        s.reset();
        left = true;
    });
    // Gives the leaver time to get into reset(), which must not return while the handler is held.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(left.load()) << "reset() returned while its handler still ran";
    // Must come before the joins: the leaver waits for the handler and the handler waits for this
    // flag, so joining first would hang.
    release = true;
    leaver.join();
    publisher.join();
    stream.publish(note("after"));
    EXPECT_EQ(calls.load(), 1);
}

TEST(EventStream, AHandleThatOutlivesItsStreamEndsNothing) {
    events::subscription kept;
    {
        event_stream stream;
        kept = stream.subscribe(events::all, [](const events::body &) {});
        EXPECT_TRUE(kept.active());
    }
    EXPECT_FALSE(kept.active());
    // Resetting a handle whose stream is already destroyed must do nothing, because there is no
    // stream left to leave.
    kept.reset();
}

// Returns all that was written to f and closes it, so the caller must not use f again. The stream
// must be open for reading too, as one from tmpfile() is, and the rewind is needed between writing
// and reading.
std::string written(std::FILE *f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
}

// Two views of one stream: a text reporter that leaves the log messages to
// the view beside it (the console's way) and that view.
TEST(EventStream, AReporterShowsOnlyItsKindsOfASharedStream) {
    event_stream stream;
    std::FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::vector<uint32_t> logged;
    {
        // The mask removes log events from what this reporter prints. Its log() still publishes to
        // the stream, which is how the subscriber below receives index 7 while the file holds only
        // the note.
        reporter text(stream, false, f, 0, events::reports & ~events::k_log);
        events::subscription logs = stream.subscribe(events::k_log, [&](const events::body &b) {
            logged.push_back(std::get<events::log>(b).e.index);
        });
        log_entry e;
        e.index = 7;
        e.text = "seen by the console only";
        text.log({0.5, 1, 1}, e);
        text.note("a note");
    }
    EXPECT_EQ(written(f), "a note\n");
    EXPECT_EQ(logged, std::vector<uint32_t>{7});
}

TEST(Junit, TheVerdictsComeFromTheExpectationEvents) {
    event_stream stream;
    junit_recorder junit(stream);
    // Serves as the publisher: its expectation() puts each report on the stream, where the
    // recorder picks it up.
    reporter out(stream, true, std::tmpfile());
    struct row {
        bool reached, held;
        const char *why;
        decltype(junit_case::outcome) outcome;
        const char *message;
    };
    const row rows[] = {
        {true, true, "", junit_case::held, ""},
        {true, false, "expected 1, saw 0", junit_case::failed, "expected 1, saw 0"},
        {false, false, "", junit_case::not_reached, "the run ended before this line"},
    };
    int line = 10;
    for (const row &r : rows) {
        expectation_report e;
        e.line = line++;
        e.text = "expect QX0.1 1";
        e.reached = r.reached;
        e.held = r.held;
        e.why = r.why;
        out.expectation({1.5, 3, 3}, e);
    }
    // An ASSERT, since the loop below indexes cases() by row and must not run when the counts
    // differ.
    ASSERT_EQ(junit.cases().size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(junit.cases()[i].outcome, rows[i].outcome) << i;
        // The third row gives an empty why yet expects a message, so the recorder itself has to
        // supply that text for a line never reached.
        EXPECT_EQ(junit.cases()[i].message, rows[i].message) << i;
        EXPECT_EQ(junit.cases()[i].name, "line " + std::to_string(10 + i) + ": expect QX0.1 1");
        EXPECT_DOUBLE_EQ(junit.cases()[i].time, 1.5);
    }
}

}  // namespace
