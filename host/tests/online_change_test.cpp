// Online change against modules compiled by plc-build, in this process: the
// running program is replaced by a rebuilt one at a cycle boundary and its
// state (a counter's count, a running timer, a latch, edge memories) goes on
// in the new one. Each test runs in a scratch directory of its own (the
// start writes the retain file where it runs).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "module.h"
#include "online_change.h"
#include "session.h"

namespace {

using namespace plc_host;
using namespace std::chrono_literals;

constexpr unsigned kNeeds = need_lifecycle | need_debugger | need_logs;

struct program {
    std::unique_ptr<module> mod;
    std::unique_ptr<variable_map> map;
};

// A module and the map plc-build wrote beside it; `copy`: a private copy,
// as a replacement is loaded beside the running program.
program load_program(const std::string &path, bool copy) {
    program p;
    std::filesystem::path json(path);
    json.replace_extension(".json");
    std::ifstream in(json);
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    std::optional<variable_map> map = variable_map::parse(text.str(), &error);
    EXPECT_TRUE(map) << error;
    if (!map) return p;
    p.map = std::make_unique<variable_map>(std::move(*map));
    p.mod = copy ? module::open_copy(path, kNeeds, &error) : module::open(path, kNeeds, &error);
    EXPECT_NE(p.mod, nullptr) << error;
    if (p.mod && !p.mod->bind(*p.map, &error)) {
        ADD_FAILURE() << error;
        p.mod.reset();
    }
    return p;
}

// One sample by name, as read through the map it was taken under.
struct seen {
    uint64_t cycle = 0;
    uint32_t tick = 0;
    uint64_t generation = 0;  // changes before it
    std::map<std::string, uint64_t> v;
};

// Records every sample of a session by name, following each change of the
// program the way a direct subscriber must: on the swap event it switches
// to the new map before returning.
class recorder {
public:
    recorder(session &s, std::vector<std::string> names) : names_(std::move(names)), map_(&s.current_map()) {
        sub_ = s.events().subscribe(events::k_cycle | events::k_swap, [this](const events::body &b) {
            std::lock_guard lock(mutex_);
            if (const auto *sw = std::get_if<events::swap>(&b)) {
                map_ = sw->map;
                ++generation_;
                reports_.push_back(sw->report);
                return;
            }
            const sample &smp = std::get<events::cycle>(b).s;
            seen row{smp.cycle, smp.tick, generation_, {}};
            for (const std::string &n : names_)
                if (const variable *v = map_->find(n); v != nullptr && v->index < smp.values.size())
                    row.v[n] = smp.values[v->index].word();
            rows_.push_back(std::move(row));
        });
    }
    std::vector<seen> rows() {
        std::lock_guard lock(mutex_);
        return rows_;
    }
    std::vector<change_report> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    // The last sample before change `g` (1 the first) and the first after it.
    std::pair<seen, seen> around(uint64_t g) {
        std::vector<seen> all = rows();
        seen before, after;
        bool found = false;
        for (std::size_t i = 1; i < all.size(); ++i)
            if (all[i].generation == g && all[i - 1].generation == g - 1) {
                before = all[i - 1];
                after = all[i];
                found = true;
                break;
            }
        EXPECT_TRUE(found) << "no samples on both sides of change " << g;
        return {before, after};
    }
    bool wait_for(const std::function<bool(const seen &)> &ok, std::chrono::milliseconds bound = 10s) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard lock(mutex_);
                if (!rows_.empty() && ok(rows_.back())) return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

private:
    std::vector<std::string> names_;
    std::mutex mutex_;
    const variable_map *map_;
    uint64_t generation_ = 0;
    std::vector<seen> rows_;
    std::vector<change_report> reports_;
    events::subscription sub_;
};

// TIME as the sample holds it: seconds in the low word, nanoseconds above.
int64_t time_ns(uint64_t word) {
    return static_cast<int64_t>(static_cast<int32_t>(word & 0xffffffffu)) * 1000000000 +
           static_cast<int32_t>(word >> 32);
}

bool contains(const std::vector<std::string> &list, const std::string &item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

class OnlineChange : public testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("online_change_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
        first_ = load_program(PLC_CHANGE_V1, false);
        ASSERT_TRUE(first_.mod);
        s_ = std::make_unique<session>(*first_.mod, *first_.map);
    }
    void TearDown() override {
        rec_.reset();
        if (s_) s_->stop();
        s_.reset();
        std::error_code ec;
        std::filesystem::current_path(dir_.parent_path(), ec);
        std::filesystem::remove_all(dir_, ec);
    }
    void start(std::vector<std::string> names) {
        rec_ = std::make_unique<recorder>(*s_, std::move(names));
        session_settings settings;
        settings.plc_id = first_.map->plc_id();
        settings.queue_samples = false;
        std::string error;
        ASSERT_TRUE(s_->start(settings, &error)) << error;
        s_->begin_cycles();
    }
    bool change_to(const char *path, change_report *report, std::string *error) {
        program next = load_program(path, true);
        if (!next.mod) return false;
        session::program_change c{std::move(next.mod), std::move(next.map), ""};
        return s_->change_program(std::move(c), report, error);
    }

    std::filesystem::path dir_;
    program first_;
    std::unique_ptr<session> s_;
    std::unique_ptr<recorder> rec_;
};

// The heart of it: a counter's count, a timer in progress, a latch whose set
// condition has passed, and edge memories all go on in the rebuilt program,
// whose first cycle is the very next tick; the timer fires on the cycle it
// would have fired on without the change.
TEST_F(OnlineChange, CounterTimerLatchAndEdgesCarryOverAndTheTimerKeepsItsDeadline) {
    start({"PULSE", "EDGE.M", "COUNT.CV", "DELAY.Q", "DELAY.ET", "LATCH.Q1", "STARTS.CV", "STEPS", "WIDTH", "ADDED",
           "TABLE[3]", "TABLE[5]"});
    ASSERT_TRUE(rec_->wait_for([](const seen &r) { return r.cycle >= 30; }));
    change_report report;
    std::string error;
    ASSERT_TRUE(change_to(PLC_CHANGE_V2, &report, &error)) << error;
    ASSERT_TRUE(rec_->wait_for([](const seen &r) { return r.v.count("DELAY.Q") && r.v.at("DELAY.Q") == 1; }));

    auto [last, first] = rec_->around(1);
    EXPECT_EQ(first.tick, last.tick + 1) << "the first new cycle is the next tick";
    EXPECT_EQ(first.cycle, last.cycle + 1);
    EXPECT_EQ(first.v["STEPS"], last.v["STEPS"] + 1);
    // A rising edge of PULSE in the first new cycle counts once more, and
    // only then: the count and the edge memory went on.
    EXPECT_EQ(first.v["COUNT.CV"], last.v["COUNT.CV"] + (last.v["PULSE"] == 0 ? 1 : 0));
    EXPECT_EQ(first.v["PULSE"], last.v["PULSE"] == 0 ? 1u : 0u);
    // STARTED saw RUN rise in the first cycle of the run, never again.
    EXPECT_EQ(first.v["STARTS.CV"], 1u) << "the edge memory was reset: the rise was seen again";
    EXPECT_EQ(first.v["LATCH.Q1"], 1u) << "the latch was set long before and must hold";
    EXPECT_EQ(time_ns(first.v["DELAY.ET"]), time_ns(last.v["DELAY.ET"]) + 20000000);
    EXPECT_EQ(first.v["TABLE[3]"], last.v["TABLE[3]"]) << "a common element of a grown array";
    EXPECT_EQ(first.v["TABLE[5]"], first.v["STEPS"]);
    EXPECT_EQ(first.v["WIDTH"], 1u) << "a retyped variable starts from its initial value";
    EXPECT_EQ(first.v["ADDED"], 8u) << "a new variable starts from its initial value";

    // T#2s on a 20 ms grid from the first cycle: Q in cycle 101, change or not.
    for (const seen &r : rec_->rows())
        if (r.v.at("DELAY.Q") == 1) {
            EXPECT_EQ(r.cycle, 101u);
            break;
        }

    EXPECT_TRUE(contains(report.carried, "COUNT.CV"));
    EXPECT_TRUE(contains(report.carried, "DELAY.START"));
    EXPECT_TRUE(contains(report.carried, "EDGE.M"));
    EXPECT_TRUE(contains(report.carried, "TABLE[3]"));
    EXPECT_EQ(report.added, (std::vector<std::string>{"ADDED", "TABLE[4]", "TABLE[5]", "MORE"}));
    EXPECT_EQ(report.dropped, (std::vector<std::string>{"GONE"}));
    EXPECT_EQ(report.retyped, (std::vector<std::string>{"WIDTH (INT -> DINT)"}));
    EXPECT_EQ(report.warnings, (std::vector<std::string>{"type changed, reset to its initial value: WIDTH (INT -> DINT)",
                                                         "the old retained data is kept as retain_buffer_file.old"}));
    ASSERT_EQ(rec_->reports().size(), 1u) << "the swap event carries the report";
    EXPECT_EQ(rec_->reports()[0].retyped, report.retyped);
    EXPECT_EQ(&s_->current_map(), s_->current_map().find("ADDED") ? &s_->current_map() : nullptr);
    EXPECT_EQ(s_->program_generation(), 1u);
}

// What cannot be done leaves the old program running, untouched: its cycles
// and its state go on and its map stays the session's.
TEST_F(OnlineChange, RefusedChangesLeaveTheOldProgramRunning) {
    start({"STEPS"});
    ASSERT_TRUE(rec_->wait_for([](const seen &r) { return r.cycle >= 5; }));
    struct refusal {
        const char *what;
        std::function<void(program &)> before;
        const char *error;
    };
    const refusal cases[] = {
        {"another base tick", [](program &p) { p.mod->set_ticktime_ns(15000000); },
         "the new program's base tick of 15 ms (15000000 ns) cannot share the running grid of 20000000 ns"},
        {"paused", [this](program &) { s_->pause(); },
         "the program is changed only while the cycles run freely (not paused, stepped or counted): resume first"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.what);
        program next = load_program(PLC_CHANGE_V2, true);
        ASSERT_TRUE(next.mod);
        c.before(next);
        change_report report;
        std::string error;
        session::program_change change{std::move(next.mod), std::move(next.map), ""};
        EXPECT_FALSE(s_->change_program(std::move(change), &report, &error));
        EXPECT_EQ(error, c.error);
        s_->resume();
        EXPECT_EQ(&s_->current_map(), first_.map.get());
        const uint64_t at = rec_->rows().back().cycle;
        EXPECT_TRUE(rec_->wait_for([&](const seen &r) { return r.cycle >= at + 3; })) << "the old program stopped";
    }
    EXPECT_EQ(s_->program_generation(), 0u);
    const seen now = rec_->rows().back();
    EXPECT_EQ(now.v.at("STEPS"), now.cycle) << "a cycle was lost or its state touched";
}

// A force follows its variable by name into the new program; one on a
// variable the new program lacks is released, and the report says so.
TEST_F(OnlineChange, ForcesFollowByName) {
    start({"STEPS", "GONE"});
    ASSERT_TRUE(rec_->wait_for([](const seen &r) { return r.cycle >= 3; }));
    std::string error;
    ASSERT_TRUE(s_->force(*s_->current_map().find("STEPS"), raw_value(uint64_t{500}), &error)) << error;
    ASSERT_TRUE(s_->force(*s_->current_map().find("GONE"), raw_value(uint64_t{9}), &error)) << error;
    change_report report;
    ASSERT_TRUE(change_to(PLC_CHANGE_V2, &report, &error)) << error;
    EXPECT_TRUE(contains(report.warnings, "the force of GONE is released: the new program has no GONE of its type"));
    const std::map<uint32_t, raw_value> forces = s_->forces();
    ASSERT_EQ(forces.size(), 1u);
    EXPECT_EQ(forces.begin()->first, s_->current_map().find("STEPS")->index);
    ASSERT_TRUE(rec_->wait_for([](const seen &r) { return r.generation == 1 && r.cycle > 0; }));
    auto [last, first] = rec_->around(1);
    EXPECT_EQ(last.v["STEPS"], 500u);
    EXPECT_EQ(first.v["STEPS"], 500u) << "the force did not hold in the first new cycle";
}

// A hundred changes in a row, back and forth, while other host threads use
// the session as hosts do: every boundary goes from one tick to the next,
// and the cycle count kept in the program itself matches the ticks run.
TEST_F(OnlineChange, AHundredChangesInARowLoseNoCycle) {
    start({"STEPS", "COUNT.CV"});
    ASSERT_TRUE(rec_->wait_for([](const seen &r) { return r.cycle >= 2; }));
    std::atomic<bool> done{false};
    std::thread host_load([&] {
        while (!done.load()) {
            (void)s_->forces();
            (void)s_->stats();
            (void)s_->latest();
            std::this_thread::sleep_for(1ms);
        }
    });
    constexpr int kChanges = 100;
    for (int i = 0; i < kChanges; ++i) {
        change_report report;
        std::string error;
        ASSERT_TRUE(change_to(i % 2 == 0 ? PLC_CHANGE_V2 : PLC_CHANGE_V1, &report, &error)) << i << ": " << error;
    }
    done = true;
    host_load.join();
    ASSERT_TRUE(rec_->wait_for([](const seen &r) { return r.generation == kChanges && r.cycle > 0; }));
    const std::vector<seen> rows = rec_->rows();
    // A loaded machine may drop samples (the collector comes late); the
    // program's own count of its cycles says whether a cycle was lost or run
    // twice: it must match the ticks in every sample, across every boundary.
    for (uint64_t g = 1; g <= kChanges; ++g) {
        SCOPED_TRACE(g);
        auto [last, first] = rec_->around(g);
        EXPECT_GT(first.tick, last.tick);
        EXPECT_EQ(first.v["STEPS"] - last.v["STEPS"], first.tick - last.tick);
    }
    for (const seen &r : rows) {
        ASSERT_EQ(r.v.at("STEPS"), static_cast<uint64_t>(r.tick - s_->start_tick())) << "at cycle " << r.cycle;
        ASSERT_EQ(r.cycle, static_cast<uint64_t>(r.tick - s_->start_tick()));
    }
}

}  // namespace

namespace {

std::string file_bytes(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The identifier a retain file carries, as hexadecimal text.
std::string file_identifier(const std::string &bytes) {
    if (bytes.size() < 8) return "";
    const uint32_t n = static_cast<uint8_t>(bytes[4]) | static_cast<uint8_t>(bytes[5]) << 8;
    std::string hex;
    for (uint32_t i = 0; i < n && 8 + i < bytes.size(); ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", static_cast<uint8_t>(bytes[8 + i]));
        hex += b;
    }
    return hex;
}

// A program with another retained layout saves its own file, under its own
// identifier, from its first cycle; the old program's file is kept as .old.
TEST_F(OnlineChange, TheNewProgramSavesItsOwnRetainedLayoutAndTheOldFileIsKept) {
    start({"KEPT", "MORE"});
    ASSERT_TRUE(rec_->wait_for([](const seen &r) { return r.cycle >= 5; }));
    const std::string old_file = file_bytes("retain_buffer_file");
    ASSERT_EQ(file_identifier(old_file), first_.map->plc_id());
    program next = load_program(PLC_CHANGE_V2, true);
    ASSERT_TRUE(next.mod);
    const std::string next_id = next.map->plc_id();
    ASSERT_NE(next_id, first_.map->plc_id());
    change_report report;
    std::string error;
    session::program_change change{std::move(next.mod), std::move(next.map), next_id};
    ASSERT_TRUE(s_->change_program(std::move(change), &report, &error)) << error;
    EXPECT_TRUE(contains(report.warnings, "the old retained data is kept as retain_buffer_file.old"));
    ASSERT_TRUE(rec_->wait_for([](const seen &r) { return r.generation == 1 && r.cycle > 0; }));
    EXPECT_TRUE(rec_->wait_for(
        [&](const seen &) { return file_identifier(file_bytes("retain_buffer_file")) == next_id; }, 3s))
        << "the new program did not save its own layout";
    const std::string kept = file_bytes("retain_buffer_file.old");
    EXPECT_EQ(file_identifier(kept), first_.map->plc_id());
    auto [last, first] = rec_->around(1);
    EXPECT_EQ(first.v["KEPT"], last.v["KEPT"] + 1);
    EXPECT_EQ(first.v["MORE"], 5u);
}

}  // namespace

namespace {

// A traffic light whose phase time is shortened while it runs: the phase it
// is in and the count of changes go on, and from the next phase on each one
// lasts the new time (a phase time plus the cycle that restarts the timer).
// The old program's last messages, logged after the owner's last read of
// the logs, are read at the change: numbered across both programs (the
// count and the LOGGER's edge memory carry over), every message comes once.
TEST(OnlineChangeLogs, TheOldProgramsLastMessagesAreNotLost) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("online_change_logs_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    {
        program first = load_program(PLC_CHANGE_LOG_V1, false);
        ASSERT_TRUE(first.mod);
        session s(*first.mod, *first.map);
        recorder rec(s, {"SENT"});
        std::vector<std::string> texts;
        std::mutex texts_mutex;
        events::subscription logs = s.events().subscribe(events::k_log, [&](const events::body &b) {
            std::lock_guard lock(texts_mutex);
            texts.push_back(std::get<events::log>(b).e.text);
        });
        session_settings settings;
        settings.plc_id = first.map->plc_id();
        settings.queue_samples = false;
        std::string error;
        ASSERT_TRUE(s.start(settings, &error)) << error;
        s.begin_cycles();
        // No read of the logs before the change: everything the old program
        // logged is still unread when it ends.
        ASSERT_TRUE(rec.wait_for([](const seen &r) { return r.v.count("SENT") && r.v.at("SENT") >= 20; }));
        program next = load_program(PLC_CHANGE_LOG_V2, true);
        ASSERT_TRUE(next.mod);
        change_report report;
        ASSERT_TRUE(s.change_program({std::move(next.mod), std::move(next.map), ""}, &report, &error)) << error;
        ASSERT_TRUE(rec.wait_for([](const seen &r) { return r.generation == 1 && r.v.count("SENT") && r.v.at("SENT") >= 40; }));
        s.poll_logs();
        s.stop();
        s.poll_logs();

        std::lock_guard lock(texts_mutex);
        ASSERT_FALSE(texts.empty());
        int expected = 1;
        bool saw_new = false;
        for (const std::string &t : texts) {
            const bool is_new = t.rfind("new ", 0) == 0;
            ASSERT_TRUE(is_new || t.rfind("old ", 0) == 0) << t;
            EXPECT_FALSE(saw_new && !is_new) << "an old message after the new program's: " << t;
            saw_new = saw_new || is_new;
            EXPECT_EQ(std::stoi(t.substr(4)), expected) << "a message lost or repeated at " << t;
            expected = std::stoi(t.substr(4)) + 1;
        }
        EXPECT_TRUE(saw_new);
        EXPECT_GE(expected, 41);
        EXPECT_EQ(s.stats().lost_logs, 0u);
    }
    std::error_code ec;
    std::filesystem::current_path(dir.parent_path(), ec);
    std::filesystem::remove_all(dir, ec);
}

TEST(OnlineChangeTraffic, ThePhaseTimeChangesWhileTheLightRuns) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("online_change_traffic_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    program first = load_program(PLC_TRAFFIC_V1, false);
    ASSERT_TRUE(first.mod);
    {
        session s(*first.mod, *first.map);
        recorder rec(s, {"PHASE", "CHANGES"});
        session_settings settings;
        settings.queue_samples = false;
        std::string error;
        ASSERT_TRUE(s.start(settings, &error)) << error;
        s.begin_cycles();
        ASSERT_TRUE(rec.wait_for([](const seen &r) { return r.v.count("CHANGES") && r.v.at("CHANGES") >= 2; }));
        // Halfway into a phase.
        ASSERT_TRUE(rec.wait_for([](const seen &r) { return r.cycle % 21 == 10; }));
        program next = load_program(PLC_TRAFFIC_V2, true);
        ASSERT_TRUE(next.mod);
        change_report report;
        session::program_change change{std::move(next.mod), std::move(next.map), ""};
        ASSERT_TRUE(s.change_program(std::move(change), &report, &error)) << error;
        EXPECT_TRUE(contains(report.carried, "HOLD.START"));
        ASSERT_TRUE(rec.wait_for([](const seen &r) { return r.generation == 1 && r.v.at("CHANGES") >= 6; }));
        s.stop();

        // The cycles at which the phase changed, and under which program.
        std::vector<std::pair<uint64_t, uint64_t>> changes;  // (cycle, generation)
        std::vector<seen> rows = rec.rows();
        for (std::size_t i = 1; i < rows.size(); ++i) {
            if (rows[i].cycle != rows[i - 1].cycle + 1) continue;  // a sample dropped: not judged
            if (rows[i].v["CHANGES"] != rows[i - 1].v["CHANGES"]) {
                EXPECT_EQ(rows[i].v["CHANGES"], rows[i - 1].v["CHANGES"] + 1);
                EXPECT_EQ(rows[i].v["PHASE"], (rows[i - 1].v["PHASE"] + 1) % 4) << "the light skipped or restarted";
                changes.emplace_back(rows[i].cycle, rows[i].generation);
            }
        }
        int before = 0, after = 0;
        for (std::size_t i = 1; i < changes.size(); ++i) {
            const uint64_t length = changes[i].first - changes[i - 1].first;
            if (changes[i - 1].second == 0 && changes[i].second == 0) {
                EXPECT_EQ(length, 21u) << "400 ms and the restart, on a 20 ms tick";
                ++before;
            } else if (changes[i - 1].second == 1) {
                EXPECT_EQ(length, 11u) << "200 ms and the restart, on a 20 ms tick";
                ++after;
            }
        }
        EXPECT_GE(before, 1);
        EXPECT_GE(after, 3);
    }
    std::error_code ec;
    std::filesystem::current_path(dir.parent_path(), ec);
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
