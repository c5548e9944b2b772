// Where a run keeps its state (--state-dir, --no-retain, [state]) and what a
// base tick of the user's choice says about the tasks (--tick-ms), end to
// end: plc-host runs compiled modules from a directory of the test's own, as
// a CI job would run one scenario after another.
//   state_counter.so  counts its starts in a retained STARTS
//   two_tasks.so      FAST every 10 ms and SLOW every 50 ms on a 10 ms tick
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "child_run.h"
#include "tick_change.h"
#include "variables.h"

namespace {

namespace fs = std::filesystem;

const std::string kCounter = PLC_STATE_COUNTER_MODULE, kTwoTasks = PLC_TWO_TASKS_MODULE;

std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write(const fs::path &p, const std::string &text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

struct outcome {
    int status = -1;
    std::string out, err;
    std::optional<int64_t> starts;  // the first STARTS of a --json --trace STARTS run
};

class Host : public testing::Test {
protected:
    void SetUp() override {
        // Short: the control socket's path must fit a Unix socket address.
        dir = fs::temp_directory_path() / ("plc_state_" + std::to_string(getpid()) + "_" +
                                           std::to_string(counter_++));
        fs::remove_all(dir);
        fs::create_directories(dir / "tmp");
    }
    void TearDown() override { fs::remove_all(dir); }

    // plc-host with `args` from the test's directory, TMPDIR inside it (so
    // that a throwaway folder left behind is seen).
    outcome host(const std::vector<std::string> &args, const std::string &input = "") {
        plc_test::child_options options;
        options.input = input;
        options.dir = dir.string();
        options.env = {"TMPDIR=" + (dir / "tmp").string(), "XDG_RUNTIME_DIR=" + dir.string()};
        plc_test::child_outcome c = plc_test::run_child(PLC_HOST_BINARY, args, options);
        outcome o;
        o.status = c.status;
        o.out = std::move(c.out);
        o.err = std::move(c.err);
        std::istringstream lines(o.out);
        for (std::string line; std::getline(lines, line);) {
            nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded() && j.value("event", "") == "value" && j["variable"]["name"] == "STARTS" && !o.starts)
                o.starts = j["value"].get<int64_t>();
        }
        return o;
    }

    // Three cycles of the counter; the stop saves STARTS.
    outcome count(const std::vector<std::string> &state) {
        std::vector<std::string> args = state;
        for (const char *a : {"--module", kCounter.c_str(), "run", "--idle", "--duration", "3 cycles", "--no-control",
                              "--json", "--trace", "STARTS"})
            args.push_back(a);
        outcome o = host(args);
        EXPECT_EQ(o.status, 0) << o.out << o.err;
        return o;
    }

    bool throwaway_left() const { return !fs::is_empty(dir / "tmp"); }

    fs::path dir;
    static inline int counter_ = 0;
};

using Args = std::vector<std::string>;

// Two runs one after the other, as two CI scenarios: what the second sees
// of the first one's count. Without either option the count leaks (the
// behaviour the options are for); with its own state each starts afresh.
TEST_F(Host, ARetainedCountLeaksIntoTheNextRunOnlyWhenTheyShareTheirState) {
    struct row {
        const char *what;
        Args first, second;
        int64_t second_sees;
    } rows[] = {
        {"both in the current directory", {}, {}, 2},
        {"a state directory each", {"--state-dir", "a"}, {"--state-dir", "b"}, 1},
        {"the same state directory", {"--state-dir", "a"}, {"--state-dir", "a"}, 2},
        {"--no-retain twice", {"--no-retain"}, {"--no-retain"}, 1},
        {"--no-retain after a run that kept its count", {}, {"--no-retain"}, 1},
        {"a run after --no-retain", {"--no-retain"}, {}, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fs::remove_all(dir);
        fs::create_directories(dir / "tmp");
        outcome first = count(r.first);
        EXPECT_EQ(first.starts, 1) << first.out;
        outcome second = count(r.second);
        EXPECT_EQ(second.starts, r.second_sees) << second.out;
        EXPECT_FALSE(throwaway_left());
    }
}

TEST_F(Host, TheRetainFilesAreInTheStateDirectoryAndNowhereElse) {
    count({"--state-dir", "state/line1"});
    for (const char *f : {"retain_buffer_file", "retain_buffer_file.layout"}) {
        EXPECT_TRUE(fs::exists(dir / "state/line1" / f)) << f;
        EXPECT_FALSE(fs::exists(dir / f)) << f;
    }
    // Made for this user alone: it holds retained data and the control socket.
    EXPECT_EQ(fs::status(dir / "state/line1").permissions() & fs::perms::all, fs::perms::owner_all);

    // logs starts and stops the PLC too: its save goes there as well.
    outcome o = host({"--module", kCounter, "--state-dir", "logged", "logs"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_TRUE(fs::exists(dir / "logged/retain_buffer_file"));
    EXPECT_FALSE(fs::exists(dir / "retain_buffer_file"));
}

TEST_F(Host, NoRetainLeavesTheRetainFilesOfTheCurrentDirectoryAsTheyWere) {
    count({});
    const std::string kept = slurp(dir / "retain_buffer_file"), layout = slurp(dir / "retain_buffer_file.layout");
    ASSERT_FALSE(kept.empty());
    outcome o = count({"--no-retain"});
    EXPECT_EQ(o.starts, 1);
    EXPECT_NE(o.out.find("none kept (--no-retain)"), std::string::npos) << o.out;
    EXPECT_EQ(slurp(dir / "retain_buffer_file"), kept);
    EXPECT_EQ(slurp(dir / "retain_buffer_file.layout"), layout);
    EXPECT_FALSE(fs::exists(dir / "retain_buffer_file.old"));
    EXPECT_FALSE(throwaway_left());
}

// The run's working directory is the state directory, but every relative
// path given still counts from where plc-host was started.
TEST_F(Host, RelativePathsMeanWhatTheyMeantWithAStateDirectory) {
    write(dir / "scn/one.scn", "expect STARTS 1 within 2 cycles\n");
    fs::create_directories(dir / "out");
    outcome o = host({"--module", kCounter, "--state-dir", "st", "run", "scn/one.scn", "--junit", "out/report.xml",
                      "--vcd", "wave.vcd"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_TRUE(fs::exists(dir / "out/report.xml"));
    EXPECT_TRUE(fs::exists(dir / "wave.vcd"));
    EXPECT_FALSE(fs::exists(dir / "st/out"));
    EXPECT_FALSE(fs::exists(dir / "st/wave.vcd"));
    EXPECT_TRUE(fs::exists(dir / "st/retain_buffer_file"));
    // The default control socket is in the state directory, by its full path.
    EXPECT_NE(o.out.find("control socket: " + (dir / "st/plc-host.").string()), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("state directory: " + (dir / "st").string()), std::string::npos) << o.out;

    // The console's vcd FILE, typed once the run is in the state directory.
    o = host({"--module", kCounter, "--state-dir", "st", "console", "--no-control"},
             "wait 2 cycles\nvcd w2.vcd\nwait 2 cycles\nvcd stop\nquit\n");
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_TRUE(fs::exists(dir / "w2.vcd")) << o.out << o.err;
    EXPECT_FALSE(fs::exists(dir / "st/w2.vcd"));
}

TEST_F(Host, TheConfigurationFileNamesTheStateAndTheCommandLineOverridesIt) {
    write(dir / "conf/line1.toml", "[state]\ndir = \"kept\"\n");
    count({"--config", "conf/line1.toml"});
    EXPECT_TRUE(fs::exists(dir / "conf/kept/retain_buffer_file"));  // from the file's folder
    outcome o = count({"--config", "conf/line1.toml", "--state-dir", "other"});
    EXPECT_EQ(o.starts, 1);
    EXPECT_TRUE(fs::exists(dir / "other/retain_buffer_file"));

    write(dir / "conf/test.toml", "[state]\ndir = \"kept\"\nno_retain = true\n");
    o = count({"--config", "conf/test.toml"});
    EXPECT_EQ(o.starts, 1);  // kept/ holds a count, but none is read
    EXPECT_FALSE(throwaway_left());
}

TEST_F(Host, AStateThatCannotBeHadIsRefusedBeforeTheStart) {
    write(dir / "plain", "a file\n");
    write(dir / "conf/bad.toml", "[state]\nfolder = \"x\"\n");
    write(dir / "conf/empty.toml", "[state]\ndir = \"\"\n");
    struct row {
        Args args;
        int status;
        const char *says;
    } rows[] = {
        {{"--state-dir", "plain"}, 1, "plain: not a folder"},
        {{"--state-dir", "plain/below"}, 1, "cannot make"},
        {{"--config", "conf/bad.toml"}, 2, "conf/bad.toml:2: unknown setting \"state.folder\" (known here: dir, no_retain)"},
        {{"--config", "conf/empty.toml"}, 2, "conf/empty.toml:2: state.dir: expected a folder"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.says);
        Args args = r.args;
        for (const char *a : {"--module", kCounter.c_str(), "run", "--idle", "--duration", "2 cycles", "--no-control"})
            args.push_back(a);
        outcome o = host(args);
        EXPECT_EQ(o.status, r.status) << o.out << o.err;
        EXPECT_NE(o.err.find(r.says), std::string::npos) << o.err;
        EXPECT_EQ(o.out.find("cycle "), std::string::npos) << o.out;
        EXPECT_FALSE(fs::exists(dir / "retain_buffer_file"));
    }
}

// attach --state-dir finds the plc-host whose socket is there.
TEST_F(Host, AttachFindsTheControlSocketInTheStateDirectory) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execl(PLC_HOST_BINARY, PLC_HOST_BINARY, "--module", kCounter.c_str(), "--state-dir", "st", "run", "--idle",
              "--duration", "60s", static_cast<char *>(nullptr));
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto socket_there = [&] {
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(dir / "st", ec))
            if (e.path().extension() == ".sock") return true;
        return false;
    };
    while (!socket_there() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The socket is served once the cycles have begun: get waits for them.
    outcome o = host({"--state-dir", "st", "attach"}, "get STARTS\nquit\n");
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("STARTS = 1"), std::string::npos) << o.out << o.err;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ---- the base tick against the tasks' intervals ----

TEST_F(Host, ABaseTickOfTheUsersChoiceSaysWhatEachTaskBecomes) {
    const std::string note =
        "base tick T#2ms instead of the program's T#10ms: every task runs at a changed interval: FAST (INTERVAL "
        "T#10ms) every T#2ms, SLOW (INTERVAL T#50ms) every T#10ms";
    outcome o = host({"--module", kTwoTasks, "--tick-ms", "2", "run", "--idle", "--duration", "3 cycles", "--no-control"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("plc-host: " + note), std::string::npos) << o.err;

    o = host({"--module", kTwoTasks, "--tick-ms", "2", "run", "--idle", "--duration", "3 cycles", "--no-control",
              "--json"});
    EXPECT_NE(o.out.find(nlohmann::json{{"event", "warning"}, {"message", note}}.dump()), std::string::npos) << o.out;

    o = host({"--module", kTwoTasks, "--tick-ms", "2", "console", "--no-control"}, "quit\n");
    EXPECT_NE(o.err.find(note), std::string::npos) << o.err;

    // The program's own tick, or the module's own, changes nothing: nothing said.
    for (const Args &same : {Args{"--tick-ms", "10"}, Args{}}) {
        Args args = same;
        for (const char *a : {"--module", kTwoTasks.c_str(), "run", "--idle", "--duration", "2 cycles", "--no-control"})
            args.push_back(a);
        o = host(args);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err.find("instead of"), std::string::npos) << o.err;
    }
}

TEST(TickChange, TheNoteFollowsTheScheduleOfTheGeneratedCode) {
    std::string error;
    std::optional<plc_host::variable_map> map = plc_host::variable_map::parse(R"({
      "program": "P", "instance": "RES0__A", "tick_ns": 4000000,
      "instances": [
        {"name": "A", "symbol": "RES0__A", "program": "P", "resource": "RES0", "task": "T1", "interval_ns": 4000000},
        {"name": "B", "symbol": "RES0__B", "program": "P", "resource": "RES0", "task": "T1", "interval_ns": 4000000},
        {"name": "C", "symbol": "RES0__C", "program": "P", "resource": "RES0", "task": "T3", "interval_ns": 12000000},
        {"name": "D", "symbol": "RES0__D", "program": "P", "resource": "RES0", "task": null, "interval_ns": 4000000}
      ],
      "variables": [{"index": 0, "name": "X", "address": null, "kind": "internal", "type": "BOOL", "type_code": 15}]
    })", &error);
    ASSERT_TRUE(map) << error;
    struct row {
        uint64_t tick_ns;
        std::string note;
    } rows[] = {
        {0, ""},
        {4000000, ""},
        // Each task once, however many instances it runs.
        {1000000, "base tick T#1ms instead of the program's T#4ms: every task runs at a changed interval: T1 "
                  "(INTERVAL T#4ms) every T#1ms, T3 (INTERVAL T#12ms) every T#3ms"},
        {1500000000, "base tick T#1s500ms instead of the program's T#4ms: every task runs at a changed interval: T1 "
                     "(INTERVAL T#4ms) every T#1s500ms, T3 (INTERVAL T#12ms) every T#4s500ms"},
    };
    for (const row &r : rows) EXPECT_EQ(plc_host::tick_change_note(*map, r.tick_ns), r.note) << r.tick_ns;
    // The built-in map gives no base tick and no task: nothing to say.
    EXPECT_EQ(plc_host::tick_change_note(plc_host::variable_map::builtin(), 1000000), "");
}

}  // namespace
