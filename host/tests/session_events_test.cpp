// The session's events against the built module, in this process: the one
// reader of the log rings and its loss rule, and the bring-up's order of
// companions. Each test runs in a scratch directory of its own (the start
// writes the retain file where it runs).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bring_up.h"
#include "embedded.h"
#include "module.h"
#include "output.h"
#include "session.h"

namespace {

using namespace plc_host;

class SessionEvents : public testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("session_events_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
        std::string error;
        mod_ = module::open(PLC_MODULE_PATH, need_lifecycle | need_debugger | need_logs, &error);
        ASSERT_NE(mod_, nullptr) << error;
        ASSERT_TRUE(mod_->bind(variable_map::builtin(), &error)) << error;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::current_path(dir_.parent_path(), ec);
        std::filesystem::remove_all(dir_, ec);
    }
    std::filesystem::path dir_;
    std::unique_ptr<module> mod_;
};

// Every view gets the same log events from the one reader. A ring that
// overflowed before it was read starts at its oldest readable message and
// counts the rest as lost, and nothing is published twice.
TEST_F(SessionEvents, OneLogReaderFeedsEveryViewAndCountsWhatWasOverwritten) {
    session s(*mod_, variable_map::builtin());
    std::vector<uint32_t> direct;
    events::subscription a = s.events().subscribe(events::k_log, [&](const events::body &b) {
        const log_entry &e = std::get<events::log>(b).e;
        if (e.level == 1) direct.push_back(e.index);
    });
    auto box = std::make_shared<events::mailbox>(events::k_log, 100000);
    events::subscription b = s.events().subscribe(box);

    const uint32_t before = mod_->api().GetLogCount(1);
    s.poll_logs();  // whatever a former start left
    direct.clear();
    std::vector<events::body> ignored;
    box->take(&ignored);

    const std::string text(100, 'x');
    constexpr uint32_t kWritten = 1000;  // far more than a ring of LOG_BUFFER_SIZE bytes holds
    for (uint32_t i = 0; i < kWritten; ++i) ASSERT_TRUE(s.log(1, text));
    s.poll_logs();
    s.poll_logs();  // nothing new: nothing published again

    ASSERT_FALSE(direct.empty());
    EXPECT_GT(direct.front(), before) << "the oldest messages were overwritten and cannot be read";
    for (std::size_t i = 1; i < direct.size(); ++i) ASSERT_EQ(direct[i], direct[i - 1] + 1) << i;
    EXPECT_EQ(direct.back(), before + kWritten - 1);
    EXPECT_EQ(s.stats().lost_logs, direct.front() - before);

    std::vector<events::body> queued;
    box->take(&queued);
    std::vector<uint32_t> from_box;
    for (const events::body &e : queued)
        if (std::get<events::log>(e).e.level == 1) from_box.push_back(std::get<events::log>(e).e.index);
    EXPECT_EQ(from_box, direct);
    EXPECT_EQ(box->lost(), 0u);
}

// Records what was done to it, in order, by name.
class recording_companion final : public run_companion {
public:
    recording_companion(std::string name, std::vector<std::string> *journal, bool fails = false)
        : name_(std::move(name)), journal_(journal), fails_(fails) {}
    void prepare(session &) override { journal_->push_back("prepare " + name_); }
    void attach(session &) override { journal_->push_back("attach " + name_); }
    bool start(std::string *error) override {
        journal_->push_back("start " + name_);
        if (fails_) *error = name_ + " would not start";
        return !fails_;
    }
    bool poll(reporter &, const session &s, std::string *) override {
        journal_->push_back("poll " + name_ + (s.running() ? "" : " (stopped PLC)"));
        return true;
    }
    void stop() override { journal_->push_back("stop " + name_); }

private:
    std::string name_;
    std::vector<std::string> *journal_;
    bool fails_;
};

TEST_F(SessionEvents, CompanionsStartInOrderAndStopInReverseBeforeThePlc) {
    std::vector<std::string> journal;
    recording_companion control("control", &journal), page("page", &journal);
    bring_up run(*mod_, variable_map::builtin(), {&control, nullptr, &page});
    reporter out(run.events(), false, std::tmpfile());
    ASSERT_TRUE(run.prepare({}, out));
    ASSERT_TRUE(run.plc().running());
    std::string error;
    ASSERT_TRUE(run.open(&error)) << error;
    run.go();
    EXPECT_TRUE(run.close(out));
    EXPECT_FALSE(run.plc().running());
    EXPECT_EQ(journal, (std::vector<std::string>{"prepare control", "prepare page", "attach control",
                                                 "start control", "attach page", "start page", "stop page",
                                                 "stop control", "poll control", "poll page"}));
}

TEST_F(SessionEvents, ACompanionThatWontStartLeavesOnlyThoseBeforeItToStop) {
    std::vector<std::string> journal;
    recording_companion first("first", &journal), broken("broken", &journal, true), last("last", &journal);
    bring_up run(*mod_, variable_map::builtin(), {&first, &broken, &last});
    reporter out(run.events(), false, std::tmpfile());
    ASSERT_TRUE(run.prepare({}, out));
    std::string error;
    EXPECT_FALSE(run.open(&error));
    EXPECT_EQ(error, "broken would not start");
    run.abandon();
    EXPECT_FALSE(run.plc().running());
    EXPECT_EQ(journal, (std::vector<std::string>{"prepare first", "prepare broken", "prepare last", "attach first",
                                                 "start first", "attach broken", "start broken", "stop first"}));
}

}  // namespace
