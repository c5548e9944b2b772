// plc-host as a user sees it: the built binary run against the built module,
// its exit status, what it prints on standard output and standard error.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_run.h"

namespace {

using namespace std::chrono_literals;

// What a test asserts on after a run has ended. It takes over the first three results of
// plc_test::child_outcome and drops the run time. run_in fills it by position, so the order
// status, out, err has to stay as it is, or the two output texts would trade places without an
// error from the compiler.
struct outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// Runs plc-host with `args`, feeds `input` on its standard input, and
// collects both outputs. `on_output` may act on the process (e.g. signal it)
// once what it waits for has been printed; it returns true when it did.
// Runs plc-host as run() does, with `setup` called in the child before the
// exec (limits, environment).
outcome run_in(const std::function<void()> &setup, const std::vector<std::string> &args,
               const std::string &input = "",
               const std::function<bool(pid_t, const std::string &)> &on_output = nullptr) {
    // Options not set here keep the defaults of child_options: this process's working directory,
    // no added environment variables and a limit of 90 seconds. A callback given as nullptr
    // becomes an empty std::function.
    plc_test::child_options options;
    options.input = input;
    options.setup = setup;
    options.on_output = on_output;
    plc_test::child_outcome c = plc_test::run_child(PLC_HOST_BINARY, args, options);
    return {c.status, std::move(c.out), std::move(c.err)};
}

// The plain form that most tests use. It hands a null setup to run_in, so the child starts with
// the limits and the environment of the test process itself. Tests that need a changed
// environment, user or resource limit call run_in directly.
outcome run(const std::vector<std::string> &args, const std::string &input = "",
            const std::function<bool(pid_t, const std::string &)> &on_output = nullptr) {
    return run_in(nullptr, args, input, on_output);
}

// The built module, explicitly, at a fast base tick.
std::vector<std::string> fast(std::vector<std::string> args) {
    // These options belong to the program as a whole and go before the command, so a caller passes
    // its command first: fast({"run", "-"}) gives --module PATH --tick-ms 2 run -. A caller that
    // needs one more option of this kind, such as --rt-priority, puts it in front of its command.
    // The 2 ms tick is also what tests compare with when they expect a tick_ns of 2000000.
    std::vector<std::string> all = {"--module", PLC_MODULE_PATH, "--tick-ms", "2"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// Also used for maps and configuration files, not just scenarios. The process id in the path keeps
// test processes running in parallel apart. Within one process the name alone tells files apart,
// and a second call with the same name overwrites the first file, so a name may be reused only
// after the earlier run is over.
std::string write_scenario(const std::string &name, const std::string &text) {
    std::string path = testing::TempDir() + "plc_host_" + std::to_string(getpid()) + "_" + name;
    // The stream is a temporary, destroyed at the end of this statement. The text is therefore
    // flushed and the file closed before the path is returned and a child opens it.
    std::ofstream(path) << text;
    return path;
}

// Turns the --json output into one value per line and checks the form of the stream on the way.
// The checks are non-fatal, so a bad line is reported and the lines after it are still examined. A
// caller that goes on to use front() or back() first asserts that the vector has elements.
std::vector<nlohmann::json> json_lines(const std::string &out) {
    std::vector<nlohmann::json> events;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // The last argument switches exceptions off: text that does not parse yields a discarded
        // value instead of a throw. An empty line counts as not JSON too, so stray blank lines in
        // the stream fail the test.
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
        if (j.is_discarded()) continue;
        EXPECT_TRUE(j.is_object() && j.contains("event")) << line;
        events.push_back(j);
    }
    return events;
}

// Checks that a text contains a part and prints the whole text when it does not. Both arguments
// stand twice in the expansion, the second time in the message that is built on failure. With a
// call such as host.output() as the text, the message therefore shows a fresh reading, which may
// hold more than the one that was searched.
#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << "missing: " << (part) << "\nin:\n" << (text)

TEST(PlcHost, WithoutArgumentsPlaysTheDemoAndEveryExpectationHolds) {
    // With no arguments at all, the module and the tick come from the program's own defaults. That
    // makes this a check of the path a first-time user takes, which the tests built on fast()
    // bypass.
    outcome o = run({});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_HAS(o.out, "playing the built-in demo");
    EXPECT_HAS(o.out, "QX0_5 (%QX0.5) 0 -> 1");
    EXPECT_HAS(o.out, "QX0_3 (%QX0.3) 0 -> 1");
    EXPECT_HAS(o.out, "ENABLE_LATCH 1 -> 0");
    EXPECT_HAS(o.out, "log 2 #0: demo:");
    EXPECT_HAS(o.out, "result: every expectation held");
    EXPECT_EQ(o.out.find("FAILED"), std::string::npos);
}

TEST(PlcHost, JsonOutputIsOneObjectPerEvent) {
    outcome o = run(fast({"run", "--json", "--trace", "IX0_0_OFF"}));
    EXPECT_EQ(o.status, 0) << o.err;
    std::vector<nlohmann::json> events = json_lines(o.out);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front()["event"], "start");
    // tick_ns is in nanoseconds: the 2 ms that fast() asks for are 2 x 1,000,000 = 2000000.
    EXPECT_EQ(events.front()["tick_ns"], 2000000);
    const nlohmann::json &summary = events.back();
    EXPECT_EQ(summary["event"], "summary");
    EXPECT_EQ(summary["result"], "passed");
    EXPECT_EQ(summary["failed"], 0);
    EXPECT_GT(summary["samples"].get<int>(), 20);
    // The logs array is indexed by level, so entry 2 counts the messages of level 2. The demo
    // writes one of them, and the loop below finds the same one as a log event.
    EXPECT_EQ(summary["logs"][2], 1);
    int changes_of_qx0_1 = 0, held = 0, logs = 0;
    bool traced_initial = false;
    for (const nlohmann::json &e : events) {
        if (e["event"] == "change" && e["variable"]["name"] == "QX0_1") {
            EXPECT_EQ(e["variable"]["address"], "%QX0.1");
            EXPECT_TRUE(e["tick"].is_number() && e["time"].is_number());
            ++changes_of_qx0_1;
        }
        if (e["event"] == "value" && e["variable"]["name"] == "IX0_0_OFF") traced_initial = true;
        if (e["event"] == "expect") held += e["held"].get<bool>() ? 1 : 0;
        if (e["event"] == "log") {
            EXPECT_EQ(e["level"], 2);
            // rfind with a start position of 0 can match at the very beginning and nowhere else,
            // so a result of 0 means that the text starts with the prefix. The Modbus tests
            // further down use the same idiom.
            EXPECT_EQ(e["text"].get<std::string>().rfind("demo:", 0), 0u);
            ++logs;
        }
    }
    EXPECT_EQ(changes_of_qx0_1, 2);  // latched, then reset
    EXPECT_TRUE(traced_initial);
    // The held events are counted from the timeline and compared with the number in the summary.
    // Together with failed == 0 above, this shows that each expectation was reported as an event
    // of its own, not just added up at the end.
    EXPECT_EQ(held, summary["expectations"].get<int>());
    EXPECT_EQ(logs, 1);
}

TEST(PlcHost, AWrongExpectationExitsOneNamingTheLineTheExpectedAndTheSeenValue) {
    std::string path = write_scenario("wrong.scn",
                                      "# %QX0.1 cannot latch: the enable latch is never set\n"
                                      "set IX0.1 1\n"
                                      "after 3 cycles expect QX0.1 1\n"
                                      "expect QX0.6 0\n");
    outcome o = run(fast({"run", path}));
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_HAS(o.out, "line 3: FAILED: expected QX0_1 (%QX0.1) = 1, seen 0 at cycle");
    EXPECT_HAS(o.out, "line 4: expect QX0.6 0: held");
    EXPECT_HAS(o.out, "result: 1 of 2 expectation(s) failed");
}

TEST(PlcHost, AScenarioMayComeOnStandardInput) {
    // The path - stands for standard input. Messages then use the label (standard input) in the
    // place where a file's path would stand, followed by the line number as usual.
    outcome held = run(fast({"run", "-"}), "set IX0.1 1\nafter 2 cycles expect IX0_1_OFF 0\n");
    EXPECT_EQ(held.status, 0) << held.out << held.err;
    EXPECT_HAS(held.out, "playing a scenario from standard input");
    outcome bad = run(fast({"run", "-"}), "expect IX0_1_OFF\n");
    EXPECT_EQ(bad.status, 2);
    EXPECT_HAS(bad.err, "(standard input):1: expected a value for IX0_1_OFF");
}

TEST(PlcHost, AFailedWindowIsReportedWithItsCycles) {
    // The window includes the cycle it starts at: three cycles from cycle 1 are cycles 1, 2 and 3,
    // which is why the message says cycles 1 to 3 and not 1 to 4.
    std::string path = write_scenario("window.scn", "set IX0.3 1\nafter 1 cycle expect QX0.4 1 within 3 cycles\n");
    outcome o = run(fast({"run", path}));
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_HAS(o.out, "line 2: FAILED: expected QX0_4 (%QX0.4) = 1 within 3 cycles (cycles 1 to 3), seen 0");
}

TEST(PlcHost, StartLinesAndForcesAreInPlaceForTheFirstCycle) {
    // However long the start takes, the first cycle sees them: the expectations
    // at the start are checked on cycle 1, and it shows their effect.
    std::string path = write_scenario("start.scn", "set IX0.0 1\nexpect IX0_0_OFF 0\nexpect QX0.6 1\n");
    // The two expectations depend on two different sources: IX0_0_OFF turns 0 because of the set
    // line in the file, and QX0_6 turns 1 because it copies the output forced on the command line.
    // Both can hold at cycle 1 only if both sources were in place before that cycle.
    outcome o = run(fast({"run", "--json", "--force", "QX0.1=1", path}));
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    int checked = 0;
    for (const nlohmann::json &e : json_lines(o.out)) {
        if (e["event"] != "expect") continue;
        EXPECT_EQ(e["cycle"], 1) << e.dump();
        EXPECT_TRUE(e["held"].get<bool>()) << e.dump();
        ++checked;
    }
    // Without this count a stream that holds no expect event would pass, since the loop above
    // would check nothing.
    EXPECT_EQ(checked, 2);
}

TEST(PlcHost, AMalformedScenarioIsRefusedBeforeAnythingStarts) {
    std::string path = write_scenario("malformed.scn", "set IX0.1 1\nafter 2 cycles\nsett QX0.1 1\nexpect QX0.1 maybe\n");
    // A module that can't even be loaded shows that nothing was tried.
    outcome o = run({"--module", "/nonexistent/libplc_module.so", "run", path});
    // The status tells the two refusals apart: 2 for a mistake in what was asked, 1 for a module
    // that cannot be loaded. A 1 here would mean that the load was tried before the scenario had
    // been checked.
    EXPECT_EQ(o.status, 2) << o.out << o.err;
    EXPECT_HAS(o.err, path + ":3: expected \"at\", \"after\" or a command");
    EXPECT_HAS(o.err, path + ":4: expected a BOOL: 0, 1, TRUE or FALSE for QX0_1 (%QX0.1), found \"maybe\"");
    EXPECT_HAS(o.err, "nothing was started");
    EXPECT_EQ(o.err.find("cannot load"), std::string::npos);
    EXPECT_EQ(o.out, "");
}

TEST(PlcHost, AnUnknownVariableIsRefusedWithTheNearNames) {
    // The same lookup is reached by three ways: from a scenario, where the message starts with
    // path and line, and from --trace and --force, where it starts with the option. The
    // suggestions show a located variable together with its address.
    std::string path = write_scenario("unknown.scn", "expect QX0_9 1\n");
    outcome in_file = run(fast({"run", path}));
    EXPECT_EQ(in_file.status, 2);
    EXPECT_HAS(in_file.err, path + ":1: unknown variable \"QX0_9\"; near names: QX0_0 (%QX0.0)");
    EXPECT_HAS(in_file.err, "QX0_1 (%QX0.1)");

    outcome traced = run(fast({"run", "--trace", "ENABLE_LACTH"}));
    EXPECT_EQ(traced.status, 2);
    EXPECT_HAS(traced.err, "--trace: unknown variable \"ENABLE_LACTH\"; near names: ENABLE_LATCH");

    outcome forced = run(fast({"run", "--force", "IX0_44=1"}));
    EXPECT_EQ(forced.status, 2);
    EXPECT_HAS(forced.err, "--force: unknown variable \"IX0_44\"; near names:");
    EXPECT_HAS(forced.err, "IX0_4 (%IX0.4)");
}

TEST(PlcHost, AMissingModuleExitsOneWithAClearMessage) {
    outcome missing = run({"--module", "/nonexistent/libplc_module.so"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_HAS(missing.err, "plc-host: cannot load the module /nonexistent/libplc_module.so:");
    EXPECT_EQ(missing.out, "");

    // This library exists and can be opened, but lacks the functions the program needs. The
    // message has to name the missing ones, unlike the case above, where opening the file itself
    // fails.
    outcome empty = run({"--module", PLC_EMPTY_MODULE_PATH, "console"});
    EXPECT_EQ(empty.status, 1);
    EXPECT_HAS(empty.err, "does not export startPLC, stopPLC, __tick");
    EXPECT_HAS(empty.err, "RegisterDebugVariable");
    EXPECT_HAS(empty.err, "GetLogMessage");
}

TEST(PlcHost, UsageErrorsExitTwo) {
    // Each entry is a complete command line, passed without fast(), so nothing is added that could
    // change what is being refused. The list mixes values at the edge of a range, such as a
    // priority of 0 or 100, texts that are not numbers, options that exclude each other, such as
    // --idle with a scenario, and files that do not exist.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"frobnicate"},
        {"--tick-ms", "0"},
        {"--tick-ms", "many"},
        {"--plc-id", "XYZ"},
        {"--plc-id", "ABC"},
        {"--rt-priority", "0"},
        {"--rt-priority", "100"},
        {"run", "--duration", "3 parsecs"},
        {"run", "--idle", "some.scn"},
        {"run", "/nonexistent/scenario.scn"},
        {"run", "--force", "IX0_4"},
        {"run", "--force", "IX0_4=2"},
        {"logs", "--duration", "soon"},
        {"--map", "/nonexistent/map.json", "vars"},
    };
    for (const auto &args : cases) {
        std::string joined;
        // The joined command line is only for SCOPED_TRACE, which adds it to a failure inside the
        // loop. Without it a failing status would not show which entry caused it.
        for (const std::string &a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        outcome o = run(args);
        EXPECT_EQ(o.status, 2) << o.out << o.err;
        EXPECT_FALSE(o.err.empty());
        EXPECT_EQ(o.out.find("summary"), std::string::npos);
    }
}

TEST(PlcHost, TheConsoleOnStandardInputForcesAndReadsBack) {
    // The order of the lines matters. The force on QX0.1 has to be read back, in itself and in its
    // copy QX0_6, before release removes it. The wait then gives the program cycles in which to
    // reset the output. The later get shows 0 without the mark (forced), while ENABLE_LATCH is 1
    // after IX0.4 was switched on.
    outcome o = run(fast({"console"}),
                    "force QX0.1 1\n"
                    "get QX0.1 QX0.6\n"
                    "set IX0.4 1\n"
                    "get %IX0.4\n"
                    "release\n"
                    "wait 3 cycles\n"
                    "get QX0_1 ENABLE_LATCH\n"
                    "expect QX0.6 0\n"
                    "log 3 \"from the console\"\n"
                    "stats\n"
                    "quit\n");
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_HAS(o.out, "QX0_1 (%QX0.1) = 1 (forced)\nQX0_6 (%QX0.6) = 1\n");
    EXPECT_HAS(o.out, "IX0_4 (%IX0.4) = 1\n");
    // Released: %IX0.1 is off, so the program resets %QX0.1 at once.
    EXPECT_HAS(o.out, "QX0_1 (%QX0.1) = 0\nENABLE_LATCH = 1\n");
    EXPECT_HAS(o.out, "held: expect QX0.6 0");
    EXPECT_HAS(o.out, "log 3 #0 (tick ");
    EXPECT_HAS(o.out, "from the console");
    // The script writes a single message, at level 3, so the statistics must show 1 there and 0
    // for the other levels.
    EXPECT_HAS(o.out, "log messages: level 0: 0, level 1: 0, level 2: 0, level 3: 1");
    EXPECT_EQ(o.err, "");
}

TEST(PlcHost, ConsoleMistakesAreNamedByLineAndExitTwo) {
    outcome o = run(fast({"console"}), "get\nset QX0_9 1\nset ENABLE_LATCH 1\nwait forever\nget QX0.1\n");
    EXPECT_EQ(o.status, 2) << o.out << o.err;
    EXPECT_HAS(o.err, "console:1: expected one or more variable names after get");
    EXPECT_HAS(o.err, "console:2: unknown variable \"QX0_9\"; near names:");
    EXPECT_HAS(o.err, "console:3: ENABLE_LATCH is not located");
    EXPECT_HAS(o.err, "console:4: expected an amount");
    EXPECT_HAS(o.out, "QX0_1 (%QX0.1) = 0");  // the good line after the bad ones still ran

    // Here the input is well formed and only the expectation fails, which gives status 1 instead
    // of 2.
    outcome failed = run(fast({"console"}), "expect QX0.1 1\n");
    EXPECT_EQ(failed.status, 1);
    EXPECT_HAS(failed.out, "FAILED: expected QX0_1 (%QX0.1) = 1, seen 0");
}

TEST(PlcHost, EveryExampleScenarioPasses) {
    std::size_t played = 0;
    // The scenarios are found by reading the folder, so a new .scn file there is played without a
    // change to this test. Other files in the folder are passed over.
    for (const auto &entry : std::filesystem::directory_iterator(PLC_SCENARIOS_DIR)) {
        if (entry.path().extension() != ".scn") continue;
        SCOPED_TRACE(entry.path().filename().string());
        outcome o = run(fast({"run", entry.path().string()}));
        EXPECT_EQ(o.status, 0) << o.out << o.err;
        EXPECT_HAS(o.out, "result: every expectation held");
        ++played;
    }
    // The lower bound makes the test fail when the folder is empty or wrong. The loop alone would
    // then pass without having played anything.
    EXPECT_GE(played, 6u);
}

TEST(PlcHost, ADurationShorterThanTheScenarioFailsItsUnreachedExpectations) {
    // The expectation waits for cycle 400 while the run is cut at 10 cycles, so it is never
    // checked. An unchecked expectation counts as a failure and gives status 1, with a wording of
    // its own that differs from that of a wrong value.
    std::string path = write_scenario("long.scn", "after 400 cycles expect QX0.1 0\n");
    outcome o = run(fast({"run", "--duration", "10 cycles", path}));
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_HAS(o.out, "the run ended before line 1 of " + path);
    EXPECT_HAS(o.out, "result: the run ended before 1 expectation(s)");
}

TEST(PlcHost, ARealTimeRequestRunsWhetherTheSystemGrantsItOrNot) {
    // As root the request is granted; otherwise the module reports the
    // refusal and the PLC runs with normal scheduling. Either way the run
    // goes on and its summary counts cycles.
    outcome o = run(fast({"--rt-priority", "10", "run", "--idle", "--duration", "8 cycles"}));
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_HAS(o.out, "summary: ");
    // The refusal depends on the rights of whoever runs the tests, so its follow-up line is looked
    // for only when the refusal was printed. On a system that grants the request, this part checks
    // nothing.
    if (o.out.find("PLC_SetRealtime: SCHED_FIFO priority 10 refused") != std::string::npos) {
        EXPECT_HAS(o.out, "the cycle thread runs with normal scheduling");
    }
}

TEST(PlcHost, ForcesFromTheCommandLineShowInTheTimeline) {
    // One --force option takes several assignments separated by commas. The run is idle, so the
    // changes seen can come only from the forces and from the program reacting to them.
    outcome o = run(fast({"run", "--idle", "--duration", "8 cycles", "--force", "QX0.1=1,IX0.0=1", "--json"}));
    EXPECT_EQ(o.status, 0) << o.err;
    bool qx0_1 = false, qx0_6 = false;
    for (const nlohmann::json &e : json_lines(o.out)) {
        if (e["event"] != "change") continue;
        if (e["variable"]["name"] == "QX0_1" && e["to"] == 1) qx0_1 = true;
        if (e["variable"]["name"] == "QX0_6" && e["to"] == 1) qx0_6 = true;
    }
    EXPECT_TRUE(qx0_1);
    EXPECT_TRUE(qx0_6);  // the program copies the forced value
}

TEST(PlcHost, CtrlCStopsThePlcAndStillPrintsTheSummary) {
    // The callback is called again whenever more output has come, and returns false until the
    // banner is there. A signal sent before that could reach the process while it is still
    // starting. The pause of 100 ms then leaves time for cycles to run, so that the summary has
    // something to report.
    outcome o = run(fast({"run", "--idle"}), "", [](pid_t pid, const std::string &out) {
        if (out.find("running idle") == std::string::npos) return false;
        std::this_thread::sleep_for(100ms);
        kill(pid, SIGINT);
        return true;
    });
    // 130 is 128 + 2, the number of SIGINT. A child killed outright by the signal would be
    // reported as 130 as well, so it is the summary and the result line below that prove an
    // orderly stop.
    EXPECT_EQ(o.status, 130) << o.out << o.err;
    EXPECT_HAS(o.out, "summary: ");
    EXPECT_HAS(o.out, "result: interrupted");
}

TEST(PlcHost, VarsListsTheMap) {
    outcome text = run({"vars"});
    EXPECT_EQ(text.status, 0);
    EXPECT_HAS(text.out, "   29  IX0_0_OFF_EDGE.Q");
    EXPECT_HAS(text.out, "    1  QX0_1              %QX0.1   located output  BOOL   55");
    // The text form has 47 lines for the 46 variables that the JSON form holds below, so one line
    // is not a variable. Adding a variable to the map changes both numbers, and may move the index
    // 25 used for ENABLE_LATCH.
    EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 47);

    outcome json = run({"vars", "--json"});
    EXPECT_EQ(json.status, 0);
    nlohmann::json doc = nlohmann::json::parse(json.out);
    ASSERT_EQ(doc["variables"].size(), 46u);
    EXPECT_EQ(doc["variables"][25]["name"], "ENABLE_LATCH");
    EXPECT_TRUE(doc["variables"][25]["address"].is_null());

    // The filter matches a part of the name without regard to case: edge.q finds IX0_0_OFF_EDGE.Q.
    outcome filtered = run({"vars", "edge.q"});
    EXPECT_EQ(std::count(filtered.out.begin(), filtered.out.end(), '\n'), 5);
}

TEST(PlcHost, LogsPrintsTheFourLevels) {
    outcome o = run(fast({"--plc-id", "0A1B", "logs", "--duration", "3 cycles"}));
    EXPECT_EQ(o.status, 0) << o.err;
    for (const char *level : {"level 0:", "level 1:", "level 2:", "level 3:"}) EXPECT_HAS(o.out, level);
}


// ---------------------------------------------------------------------------
// plc-host serve

// A TCP socket on 127.0.0.1: listening on a free port (listen_loopback), or
// connected to `port` (connect_loopback). -1 on failure.
int listen_loopback(uint16_t *port) {
    // The port in the address is left at 0, which lets the system pick a free one, and getsockname
    // then tells which it was. SOCK_CLOEXEC keeps the socket out of the plc-host processes started
    // later. On success the caller owns the descriptor and closes it; on failure *port is left as
    // it was.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Succeeds as soon as the server is listening, even before it has accepted the connection, because
// the kernel completes it from the queue. The caller owns the returned descriptor. A socket that
// could not connect is closed here.
int connect_loopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// Sends one Modbus TCP request and returns the reply of `reply_size` bytes
// (shorter when the server closed or stayed silent for 10 s).
std::vector<uint8_t> exchange(int fd, const std::vector<uint8_t> &request, std::size_t reply_size) {
    std::vector<uint8_t> reply;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it SIGPIPE
    // would end the whole test process. A request that was not sent in full gives an empty reply,
    // which the caller's comparison then reports.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return reply;
    // TCP may deliver a reply in pieces, so reading goes on until the expected size is reached.
    // The 10 s apply to each wait for more data, not to the whole reply.
    while (reply.size() < reply_size) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        uint8_t buf[260];
        // Never asks for more than is still missing. Bytes beyond this reply stay in the socket
        // for the next exchange, where they would show up as a wrong answer.
        ssize_t n = recv(fd, buf, std::min(sizeof buf, reply_size - reply.size()), 0);
        if (n <= 0) break;
        reply.insert(reply.end(), buf, buf + n);
    }
    return reply;
}

// The port of the line "modbus: listening on 127.0.0.1:PORT", or 0.
uint16_t listening_port(const std::string &out) {
    // The servers in these tests listen on port 0, so the real port is known only from this line.
    // The expression is static because the callbacks search the growing output again and again,
    // and compiling it once is enough.
    static const std::regex line(R"(modbus: listening on 127\.0\.0\.1:(\d+))");
    std::smatch m;
    return std::regex_search(out, m, line) ? static_cast<uint16_t>(std::stoi(m[1])) : 0;
}

TEST(PlcHostServe, BadServerOptionsExitTwoWithAMessageBeforeAnythingIsLoaded) {
    // A map that puts %IX1.0 at a bit that no byte has cannot be served.
    std::ifstream builtin(std::filesystem::path(PLC_SCENARIOS_DIR).parent_path() / "application/variables.json");
    std::stringstream text;
    text << builtin.rdbuf();
    std::string map = text.str();
    // replace needs a valid position: with npos it would throw. The assertion gives a clear
    // message instead, should the built-in map no longer hold this address.
    ASSERT_NE(map.find("\"%IX1.0\""), std::string::npos);
    // 8 is the length of the address with its two quotation marks. The rest of the map stays as it
    // is, so the bit number 8 is the one thing wrong with it.
    map.replace(map.find("\"%IX1.0\""), 8, "\"%IX0.8\"");
    const std::string moved = write_scenario("moved_input.json", map);

    // Two entries rest on arithmetic. With an input offset of 5, %IX0.0 lands on coil 5, which
    // %QX0.5 already has. With 65530, %IX1.0 is the ninth input bit, at distance 8 from the start,
    // so its coil would be 65530 + 8 = 65538, past the last address 65535.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--listen", "localhost"}, "--listen: expected HOST:PORT, got \"localhost\""},
        {{"--listen", "127.0.0.1:65536"}, "--listen: the port must be a number from 0 to 65535"},
        {{"--listen", "127.0.0.1:"}, "--listen: the port must be a number from 0 to 65535"},
        {{"--listen", ":1502"}, "--listen: no host before the port"},
        {{"--listen", "::1:1502"}, "--listen: an IPv6 address goes in brackets"},
        {{"--listen", "[::1"}, "--listen: expected [IPV6]:PORT"},
        {{"--max-clients", "0"}, "serve: the client limit must be from 1 to 1024, got 0"},
        {{"--max-clients", "1025"}, "serve: the client limit must be from 1 to 1024, got 1025"},
        {{"--max-clients", "many"}, "--max-clients"},
        {{"--idle-timeout", "0"}, "serve: the idle time-out must be at least 1 ms"},
        {{"--frame-timeout", "0"}, "serve: the frame time-out must be at least 1 ms"},
        {{"--duration", "a while"}, "--duration: "},
        {{"--trace", "ENABLE_LACTH"}, "--trace: unknown variable \"ENABLE_LACTH\""},
        {{"--force", "QX0.1"}, "--force: expected NAME=VALUE"},
        {{"--map", moved}, "(IX1_0): address %IX0.8: a bit number goes from 0 to 7"},
        {{"--input-offset", "5"}, "%QX0.5 (QX0_5) and %IX0.0 (IX0_0) both map to coil 5 (the writable input area starts at 5"},
        {{"--input-offset", "65530"}, "%IX1.0 (IX1_0): its coil 65538 lies past 65535"},
        {{"--word-order", "middle"}, "--word-order"},
    };
    for (const auto &c : cases) {
        // The module path cannot be loaded, so a check that came after the load would show as
        // status 1 and a "cannot load" message. Both are ruled out below for each case.
        std::vector<std::string> args = {"--module", "/nonexistent/libplc_module.so", "serve"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        outcome o = run(args);
        EXPECT_EQ(o.status, 2) << o.out << o.err;
        EXPECT_HAS(o.err, c.message);
        EXPECT_EQ(o.err.find("cannot load"), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");
    }
}

TEST(PlcHostServe, APortInUseStopsThePlcAndExitsOne) {
    uint16_t port = 0;
    // This socket must stay open until both runs are over: it is what makes the address
    // unavailable. It is closed at the end of the test.
    const int taken = listen_loopback(&port);
    ASSERT_GE(taken, 0) << std::strerror(errno);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        // The duration is a safety net. If the server did manage to start, the run would end after
        // 30 s with a summary and fail the checks below, well before the 90 s limit of run_child.
        std::vector<std::string> args = {"serve", "--listen", address, "--duration", "30s"};
        if (json) args.push_back("--json");
        outcome o = run(fast(args));
        EXPECT_EQ(o.status, 1) << o.out << o.err;
        EXPECT_HAS(o.err, "plc-host: modbus: cannot listen on " + address + ": Address already in use\n");
        // It ended at once, without a summary: no cycle ran.
        EXPECT_EQ(o.out.find("summary"), std::string::npos) << o.out;
        // With --json the failure is told twice: as text on standard error, as in the other mode,
        // and as an event on standard output, so that a reader of the stream alone sees it too.
        if (json) {
            EXPECT_HAS(o.out, "\"event\":\"error\"");
        }
    }
    close(taken);
}

TEST(PlcHostServe, CtrlCClosesTheServerThenStopsThePlcAndPrintsTheSummary) {
    // A client connected at the Ctrl-C is closed with the server.
    int client = -1;
    // Works in steps over several calls. The first output that holds the port leads to a
    // connection, made once because client keeps its descriptor. The server's own message about it
    // brings the next call. The signal goes out after that message, since a connection still
    // waiting to be accepted would not be counted as open at the stop.
    outcome o = run(fast({"serve", "--listen", "127.0.0.1:0"}), "", [&](pid_t pid, const std::string &out) {
        const uint16_t port = listening_port(out);
        if (port == 0) return false;
        if (client < 0) client = connect_loopback(port);
        if (client < 0 || out.find("connected (1 of 64)") == std::string::npos) return false;
        kill(pid, SIGINT);
        return true;
    });
    EXPECT_EQ(o.status, 130) << o.out << o.err;
    EXPECT_HAS(o.out, "plc-host: serving the I/O image over Modbus TCP");
    const std::size_t stopped = o.out.find("modbus: stopped: 0 requests");
    ASSERT_NE(stopped, std::string::npos) << o.out;
    // Searching from the position of the stop message onward proves the order: the server is
    // closed first, and the summary and the result come after it.
    EXPECT_HAS(o.out.substr(stopped), "1 connections served, 0 refused, 1 open at the stop\n");
    EXPECT_HAS(o.out.substr(stopped), "summary: ");
    EXPECT_HAS(o.out.substr(stopped), "result: interrupted");
    EXPECT_EQ(o.err, "");
    if (client >= 0) {
        char byte;
        pollfd p{client, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 10000), 1);
        // recv returning 0 means that the other side closed the connection in an orderly way. A
        // reset would give -1, and a server that kept the connection open would already have
        // failed the poll above after 10 s.
        EXPECT_EQ(recv(client, &byte, 1, 0), 0) << "the server left its client open";
        close(client);
    }
}

TEST(PlcHostServe, ForADurationItServesAndExitsZero) {
    outcome o = run(fast({"serve", "--listen", "127.0.0.1:0", "--duration", "20 cycles"}));
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(listening_port(o.out), 0) << o.out;
    const std::size_t stopped = o.out.find("modbus: stopped: ");
    ASSERT_NE(stopped, std::string::npos) << o.out;
    EXPECT_HAS(o.out.substr(stopped), "summary: ");
    EXPECT_EQ(o.out.find("result:"), std::string::npos) << "nothing was played, nothing to pass";
}

TEST(PlcHostServe, AModbusClientDrivesTheInputsWhileTheJsonTimelineShowsTheProgram) {
    // Through a raw client: write %IX0.1 and %IX0.4 on (coils 100-108),
    // which latches %QX0.1 and its copy %QX0.6; read the outputs back.
    const std::vector<uint8_t> write_inputs = {0x00, 0x01, 0, 0, 0, 9, 1, 0x0F, 0, 100, 0, 9, 2, 0x12, 0x00};
    // The coils are addressed by bit. In the write above, the data byte 0x12 has bits 1 and 4 set,
    // which from coil 100 on means coils 101 and 104, that is %IX0.1 and %IX0.4. This request
    // reads ten coils from 0 on. The expected answer 0x42 has bits 1 and 6 set, for %QX0.1 and
    // %QX0.6.
    const std::vector<uint8_t> read_outputs = {0x00, 0x02, 0, 0, 0, 6, 1, 0x01, 0, 0, 0, 10};
    std::vector<uint8_t> written, read;
    int client = -1;
    outcome o = run(fast({"serve", "--json", "--listen", "127.0.0.1:0", "--trace", "IX0_4"}), "",
                    [&](pid_t pid, const std::string &out) {
                        static const std::regex port_field(R"("message":"listening on 127\.0\.0\.1:(\d+))");
                        std::smatch m;
                        // First phase: find the port, connect and write the inputs, once. The
                        // control then falls through to the search below, which usually has to
                        // wait for a later call, because the program needs a cycle to react.
                        if (client < 0) {
                            if (!std::regex_search(out, m, port_field)) return false;
                            client = connect_loopback(static_cast<uint16_t>(std::stoi(m[1])));
                            if (client < 0) {
                                // With no connection the awaited change could not come. Stopping
                                // the child at once lets the checks after the run fail quickly
                                // instead of waiting for the time limit.
                                kill(pid, SIGINT);
                                return true;
                            }
                            written = exchange(client, write_inputs, 12);
                        }
                        // The latch shows in the timeline: then its outputs are read.
                        if (out.find(R"("name":"QX0_6","index":6,"address":"%QX0.6"},"from":0,"to":1)") ==
                            std::string::npos)
                            return false;
                        // Second phase: the change of QX0_6 is already in the timeline, so the
                        // program has latched and the answer does not depend on timing.
                        read = exchange(client, read_outputs, 11);
                        kill(pid, SIGINT);
                        return true;
                    });
    if (client >= 0) close(client);
    EXPECT_EQ(o.status, 130) << o.out << o.err;
    EXPECT_EQ(written, (std::vector<uint8_t>{0x00, 0x01, 0, 0, 0, 6, 1, 0x0F, 0, 100, 0, 9}));
    // Coils 0-9: %QX0.1 and %QX0.6 on.
    EXPECT_EQ(read, (std::vector<uint8_t>{0x00, 0x02, 0, 0, 0, 5, 1, 0x01, 2, 0x42, 0x00}));

    std::vector<nlohmann::json> events = json_lines(o.out);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front()["event"], "start");
    EXPECT_EQ(events.back()["event"], "summary");
    EXPECT_EQ(events.back()["result"], "interrupted");
    // Collects the server's messages in the order they were printed. The checks below use that
    // order: listening first, the client's connection second, the stop last, with 2 requests for
    // the one write and the one read.
    std::vector<std::string> modbus;
    bool input_changed = false;
    for (const nlohmann::json &e : events) {
        if (e["event"] == "modbus") {
            EXPECT_TRUE(e["time"].is_number() && e["tick"].is_number()) << e.dump();
            modbus.push_back(e["message"]);
        }
        if (e["event"] == "change" && e["variable"]["name"] == "IX0_4" && e["to"] == 1) input_changed = true;
    }
    EXPECT_TRUE(input_changed) << "the traced input written over Modbus is not in the timeline";
    ASSERT_GE(modbus.size(), 3u);
    EXPECT_EQ(modbus.front().rfind("listening on 127.0.0.1:", 0), 0u) << modbus.front();
    EXPECT_NE(modbus[1].find(" connected (1 of 64)"), std::string::npos) << modbus[1];
    EXPECT_EQ(modbus.back().rfind("stopped: 2 requests (0 answered with an exception)", 0), 0u)
        << modbus.back();
}


// ---------------------------------------------------------------------------
// plc-host as a test bench in CI: exact counts, a pure JSON stream, JUnit

// Sets XDG_RUNTIME_DIR of a child to a folder of the test's own, so that the
// control sockets of parallel tests never meet.
std::string private_runtime_dir(const std::string &name) {
    // Name and process id together make the folder unique, so each test has to use a name of its
    // own. Creating a folder that already exists is no error, and the mode is set to owner-only
    // afterwards, whatever the umask left.
    std::string dir = testing::TempDir() + "plc_host_xdg_" + std::to_string(getpid()) + "_" + name;
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    return dir;
}

TEST(PlcHostCi, WhatCannotBePlayedIsAUsageError) {
    const std::string dir = testing::TempDir();
    // The fourth entry, cases[3], is used again by its index after the loop. An entry added or
    // moved before it would change what that last run plays.
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {dir, "it is a directory, not a scenario"},
        {write_scenario("empty.scn", ""), "holds no command"},
        {write_scenario("comments.scn", "# only a comment\n\n   # and another\n"), "holds no command"},
        {write_scenario("no_expect.scn", "set IX0.1 1\nafter 2 cycles\n"), "holds no expectation"},
        {"/nonexistent/x.scn", "cannot read /nonexistent/x.scn"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        outcome o = run({"--module", "/nonexistent/libplc_module.so", "run", c.path});
        EXPECT_EQ(o.status, 2) << o.out << o.err;
        EXPECT_HAS(o.err, c.message);
        EXPECT_EQ(o.out, "");
    }
    // The file refused in the loop for holding no expectation is accepted with --allow-empty. The
    // result line says so explicitly, so that such a pass cannot be mistaken for one with checks
    // behind it.
    outcome allowed = run(fast({"run", "--no-control", "--allow-empty", cases[3].path}));
    EXPECT_EQ(allowed.status, 0) << allowed.out << allowed.err;
    EXPECT_HAS(allowed.out, "result: passed (the scenario holds no expectation)");
}

TEST(PlcHostCi, EndlessInputIsCutAtTheLineLimitWithinAMemoryLimit) {
    // Without the bound a read of /dev/zero grows until the kernel kills it.
    auto limited = [] {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // 256u << 20 bytes are 256 MiB of address space. The limit is left out under the address
        // and thread sanitizers, because these reserve far more address space than that for
        // themselves and could not start.
        rlimit lim{256u << 20, 256u << 20};
        setrlimit(RLIMIT_AS, &lim);
#endif
    };
    // /dev/zero never ends and never holds a newline, so nothing but a bound on the line length
    // can stop the read.
    outcome zero = run_in(limited, {"--module", "/nonexistent/libplc_module.so", "run", "/dev/zero"});
    EXPECT_EQ(zero.status, 2) << zero.err;
    EXPECT_HAS(zero.err, "/dev/zero:1: expected a line of at most 16384 characters");

    const std::string endless(1 << 20, 'x');  // a megabyte without a newline
    outcome in = run_in(limited, {"--module", "/nonexistent/libplc_module.so", "run", "-"}, endless);
    EXPECT_EQ(in.status, 2) << in.err;
    EXPECT_HAS(in.err, "(standard input):1: expected a line of at most 16384 characters");

    // The first line is good and is answered before the endless second one is refused, which shows
    // that the limit applies to a single line and not to the input as a whole.
    outcome console = run_in(limited, fast({"console", "--no-control"}), "get QX0.1\n" + endless);
    EXPECT_EQ(console.status, 2) << console.err;
    EXPECT_HAS(console.out, "QX0_1 (%QX0.1) = 0");
    EXPECT_HAS(console.err, "console:2: expected a line of at most 16384 characters");

    // One byte more than 64 MiB: 67108864 + 1 spaces. The size is the reason for the refusal, and
    // the file is removed at the end because it is that large.
    const std::string big_map = write_scenario("big.json", std::string((64u << 20) + 1, ' '));
    outcome map = run({"--map", big_map, "vars"});
    EXPECT_EQ(map.status, 2);
    EXPECT_HAS(map.err, "too large for a variable map: at most 64 MiB");
    std::filesystem::remove(big_map);
}

TEST(PlcHostCi, AReadWaitingForInputEndsAtCtrlCAndSigterm) {
    // Standard input stays open and silent: only the signal ends the read.
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        // run() closes the child's standard input once the text is written, which would end the
        // read. So this test forks by itself and gives the child a pipe that nobody writes to and
        // whose writing end stays open.
        int never[2];
        ASSERT_EQ(pipe(never), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(never[0], 0);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(PLC_HOST_BINARY, PLC_HOST_BINARY, "--module", PLC_MODULE_PATH, "run", "-", nullptr);
            // Reached only when the exec failed. _exit leaves the copy of the test process at
            // once, without running its exit handlers or flushing its buffers a second time.
            _exit(127);
        }
        std::this_thread::sleep_for(300ms);
        kill(pid, sig);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // waitpid with WNOHANG returns 0 while the child is still running, so the loop ends at the
        // child's exit or after 20 s. A child that is still there then is killed and collected, so
        // that a failing test leaves no process behind.
        while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the read did not end at the signal";
        }
        close(never[0]);
        close(never[1]);
        ASSERT_TRUE(WIFEXITED(status));
        // WIFEXITED above has already shown that the program ended by itself and was not killed by
        // the signal. SIGTERM gives 1 here and not 0, because the scenario had not been read and
        // nothing had been played.
        EXPECT_EQ(WEXITSTATUS(status), sig == SIGINT ? 130 : 1);
    }
}

TEST(PlcHostCi, AConfigurationReadFromAFifoEndsAtCtrlCAndSigtermAsAScenarioDoes) {
    const std::string fifo = testing::TempDir() + "plc_host_" + std::to_string(getpid()) + "_config.fifo";
    // Removes what an earlier run with the same process id may have left, since mkfifo fails when
    // the path exists.
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execl(PLC_HOST_BINARY, PLC_HOST_BINARY, "--module", PLC_MODULE_PATH, "--config", fifo.c_str(), "run",
                  "--idle", nullptr);
            _exit(127);
        }
        // A writer that keeps the FIFO open and silent.
        int writer = open(fifo.c_str(), O_WRONLY);
        // Opening a FIFO for writing blocks until somebody has it open for reading. Getting past
        // the open therefore means that the child has reached its configuration file. From then on
        // the open writer keeps it waiting, as no data and no end of file arrive.
        ASSERT_GE(writer, 0);
        std::this_thread::sleep_for(300ms);
        kill(pid, sig);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the read did not end at the signal";
        }
        close(writer);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), sig == SIGINT ? 130 : 1);
    }
    unlink(fifo.c_str());
}

// A run that ends on time, at its scenario's end or at SIGTERM loses no
// sample: the cycle begun before the stop is no lost state, and a CI gate on
// dropped == 0 must pass. The tick is slow enough that the collector keeps up
// on a busy machine.
TEST(PlcHostCi, ARunThatEndsOnTimeDropsNothing) {
    // The first run ends by its duration, the second at the end of the built-in demo, which plays
    // at the program's default tick. The third way to end, SIGTERM, needs a callback and follows
    // after the loop.
    const std::vector<std::vector<std::string>> runs = {
        {"--module", PLC_MODULE_PATH, "--tick-ms", "20", "run", "--no-control", "--idle", "--json", "--duration",
         "300ms"},
        {"--module", PLC_MODULE_PATH, "run", "--no-control", "--json"},
    };
    for (const auto &args : runs) {
        SCOPED_TRACE(args.back());
        outcome o = run(args);
        EXPECT_EQ(o.status, 0) << o.err;
        std::vector<nlohmann::json> events = json_lines(o.out);
        ASSERT_FALSE(events.empty());
        const nlohmann::json &summary = events.back();
        EXPECT_EQ(summary["dropped"], 0) << summary.dump();
        EXPECT_GT(summary["samples"].get<int>(), 0) << summary.dump();
        // Samples may be fewer than cycles but not more: a cycle begun just before the stop can be
        // counted without having delivered its sample.
        EXPECT_LE(summary["samples"].get<int>(), summary["cycles"].get<int>()) << summary.dump();
    }
    // SIGTERM, once the run has started.
    outcome term = run({"--module", PLC_MODULE_PATH, "--tick-ms", "20", "run", "--no-control", "--idle"}, "",
                       [](pid_t pid, const std::string &out) {
                           if (out.find("running idle") == std::string::npos) return false;
                           std::this_thread::sleep_for(std::chrono::milliseconds(200));
                           kill(pid, SIGTERM);
                           return true;
                       });
    EXPECT_HAS(term.out, " samples received, 0 dropped");
}

// The demo's output QX0_1 changes twice; quiet, the timeline shows neither
// change while the expectations on it still hold.
TEST(PlcHost, QuietChangesAndDeadBandsThinTheTimeline) {
    outcome plain = run(fast({"run", "--no-control"}));
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_HAS(plain.out, "QX0_1 (%QX0.1) 0 -> 1");
    // The variable is given by its address in lower case, so this run also shows that an address
    // is accepted there and that case does not matter.
    outcome quiet = run(fast({"run", "--no-control", "--quiet-changes", "qx0.1"}));
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out.find("QX0_1 (%QX0.1) 0 -> 1"), std::string::npos) << quiet.out;
    EXPECT_HAS(quiet.out, "result: every expectation held");

    // Refusals of the options that thin the timeline. For --deadband, both a missing band and a
    // type that cannot have one are covered. 18 is the first number of digits above the allowed
    // range.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } bad[] = {
        {{"--quiet-changes", "QX0_9"}, "--quiet-changes: unknown variable \"QX0_9\""},
        {{"--deadband", "QX0_1"}, "--deadband: expected NAME=BAND, found \"QX0_1\""},
        {{"--deadband", "QX0_1=1"}, "--deadband: QX0_1 (%QX0.1) is of type BOOL, which has no dead band"},
        {{"--real-digits", "18"}, "--real-digits: expected 1 to 17, found 18"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.args[0] + " " + b.args[1]);
        std::vector<std::string> args = {"run", "--no-control"};
        args.insert(args.end(), b.args.begin(), b.args.end());
        outcome o = run(fast(args));
        EXPECT_EQ(o.status, 2) << o.out << o.err;
        EXPECT_HAS(o.err, b.message);
    }
}

TEST(PlcHostCi, ADurationInCyclesRunsExactlyThatManyCycles) {
    for (const char *n : {"1", "7"}) {
        SCOPED_TRACE(n);
        // The force and the trace make sure that the stream holds events with a cycle number. An
        // idle run without them could leave the loop at the end with nothing to compare.
        outcome o = run(fast({"run", "--no-control", "--idle", "--json", "--duration", std::string(n) + " cycles",
                              "--force", "IX0.0=1", "--trace", "IX0_0_OFF"}));
        EXPECT_EQ(o.status, 0) << o.err;
        std::vector<nlohmann::json> events = json_lines(o.out);
        ASSERT_FALSE(events.empty());
        const nlohmann::json &summary = events.back();
        EXPECT_EQ(summary["cycles"], std::stoi(n)) << summary.dump();
        // Each cycle must be accounted for, either as a sample received or as one dropped. For 7
        // cycles, 7 + 0 and 6 + 1 are both accepted, so a busy machine does not fail the test.
        EXPECT_EQ(summary["samples"].get<int>() + summary["dropped"].get<int>(), std::stoi(n)) << summary.dump();
        for (const nlohmann::json &e : events)
            if (e.contains("cycle")) EXPECT_LE(e["cycle"].get<int>(), std::stoi(n)) << e.dump();
    }
}

TEST(PlcHostCi, WindowsCountTheCyclesAsWritten) {
    // %QX0.1 is forced on until the release after cycle 3, so it reads 1 in
    // cycles 1 to 3 and 0 from cycle 4 on. A window of N cycles from cycle 2
    // covers cycles 2 to N+1.
    const std::string path = write_scenario("windows.scn",
                                            "force QX0.1 1\n"
                                            "at 2 cycles expect QX0.1 1 for 2 cycles\n"
                                            "at 2 cycles expect QX0.1 1 for 3 cycles\n"
                                            "at 2 cycles expect QX0.1 0 within 2 cycles\n"
                                            "at 2 cycles expect QX0.1 0 within 3 cycles\n"
                                            "at 3 cycles release QX0.1\n"
                                            "expect QX0.1 1 for 1 cycle\n");
    // The release must land between cycles 3 and 4: a base tick of 25 ms
    // leaves the host that long to act on a loaded machine.
    outcome o = run({"--module", PLC_MODULE_PATH, "--tick-ms", "25", "run", "--no-control", "--json", path});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    // Both maps use the scenario's line number as the key, because expectations are reported when
    // they are decided and not in the order they are written.
    std::map<int, bool> held;
    std::map<int, int> cycle;
    for (const nlohmann::json &e : json_lines(o.out))
        if (e["event"] == "expect") {
            held[e["line"].get<int>()] = e["held"].get<bool>();
            cycle[e["line"].get<int>()] = e["cycle"].get<int>();
        }
    EXPECT_EQ(held, (std::map<int, bool>{{2, true}, {3, false}, {4, false}, {5, true}, {7, true}}));
    EXPECT_EQ(cycle[2], 3);  // the window's last cycle
    EXPECT_EQ(cycle[3], 4);
    EXPECT_EQ(cycle[7], 3);  // one cycle: the one it fired at
    EXPECT_HAS(o.out, "(cycles 2 to 4)");
}

TEST(PlcHostCi, TheJsonStreamHoldsOnlyJsonObjects) {
    const std::string bad = write_scenario("bad_json.scn", "sett IX0.1 1\n");
    const std::string good = write_scenario("shape.scn",
                                            "set IX0.4 1\nforce QX0.1 1\ntrace ENABLE_LATCH #14\n"
                                            "after 2 cycles release QX0.1\nexpect ENABLE_LATCH 1\n");
    // Covers the ways a run can end: refused before the start, failed at the load of the module,
    // and completed, with and without a scenario. Whatever happens, json_lines must accept each
    // line, and the last one must be an error or a summary.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string last;  // the event of the last line
    } cases[] = {
        {{"run", "--json", bad}, 2, "error"},
        {{"--module", "/nonexistent/libplc_module.so", "run", "--json", good}, 1, "error"},
        {fast({"run", "--json", "--no-control", "--idle", "--duration", "3 cycles"}), 0, "summary"},
        {fast({"--rt-priority", "10", "run", "--json", "--no-control", "--idle", "--duration", "3 cycles"}), 0,
         "summary"},
        {fast({"run", "--json", "--no-control", good}), 0, "summary"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        outcome o = run(c.args);
        EXPECT_EQ(o.status, c.status) << o.out << o.err;
        std::vector<nlohmann::json> events = json_lines(o.out);
        ASSERT_FALSE(events.empty()) << o.err;
        EXPECT_EQ(events.back()["event"], c.last);
        for (const nlohmann::json &e : events) {
            if (e["event"] == "summary") EXPECT_TRUE(e["result"].is_string()) << e.dump();
            // "variable" has one shape everywhere; so has each of "variables".
            std::vector<nlohmann::json> vars;
            // Gathers the single variable and the list form into one vector, so that the same
            // check of the shape applies to both.
            if (e.contains("variable")) vars.push_back(e["variable"]);
            if (e.contains("variables")) vars.insert(vars.end(), e["variables"].begin(), e["variables"].end());
            for (const nlohmann::json &v : vars) {
                EXPECT_TRUE(v.is_object() && v["name"].is_string() && v["index"].is_number() && v.contains("address"))
                    << e.dump();
            }
        }
    }
}

TEST(PlcHostCi, AJUnitReportHasOneTestCasePerExpectation) {
    const std::string path = write_scenario("junit.scn",
                                            "expect QX0.1 0\n"
                                            "expect QX0.6 1\n"
                                            "after 500 cycles expect QX0.1 0 # not reached\n");
    const std::string report = testing::TempDir() + "plc_host_" + std::to_string(getpid()) + "_report.xml";
    outcome o = run(fast({"run", "--no-control", "--duration", "10 cycles", "--junit", report, path}));
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    const std::string xml = text.str();
    EXPECT_HAS(xml, "<testsuite name=\"" + path + "\" tests=\"3\" failures=\"2\"");
    EXPECT_HAS(xml, "name=\"line 1: expect QX0.1 0\" time=");
    EXPECT_HAS(xml, "<failure type=\"expectation failed\" message=\"expected QX0_6 (%QX0.6) = 1, seen 0 at cycle");
    EXPECT_HAS(xml, "name=\"line 3: expect QX0.1 0\"");
    EXPECT_HAS(xml, "<failure type=\"not reached\"");
    // Counts the places where a text occurs. The blank at the end of the searched texts matters:
    // it matches an opening tag that is followed by attributes, and neither a closing tag nor a
    // longer tag name.
    auto count = [&](const std::string &what) {
        std::size_t n = 0;
        for (std::size_t at = xml.find(what); at != std::string::npos; at = xml.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("<testcase "), 3u);
    EXPECT_EQ(count("<failure "), 2u);
    std::filesystem::remove(report);
}

TEST(PlcHostCi, TheConsoleReportsAMalformedLineEvenWhenAnExpectationFailedToo) {
    // The failed expectation alone would give 1 and the malformed line alone gives 2. When both
    // occur the 2 wins, and both are still reported, each on its own output.
    outcome o = run(fast({"console", "--no-control"}), "expect QX0.1 1\nsett QX0.1 1\n");
    EXPECT_EQ(o.status, 2) << o.out << o.err;
    EXPECT_HAS(o.out, "FAILED: expected QX0_1 (%QX0.1) = 1");
    EXPECT_HAS(o.err, "console:2: unknown command \"sett\"");
}

// ---------------------------------------------------------------------------
// Forces in sight

TEST(PlcHostForces, EveryForceShowsAtTheStartInTheTimelineAndInTheSummary) {
    // QX0.1 is forced from the command line and released by the scenario, while IX0.0 is forced by
    // the scenario and kept. So a force is seen at the start, being set, being released and at the
    // end, and just one is left for the summary.
    const std::string path = write_scenario("forces.scn",
                                            "after 2 cycles force IX0.0 1\n"
                                            "after 2 cycles release QX0.1\n"
                                            "after 1 cycle expect IX0_0_OFF 0\n");
    outcome text = run(fast({"run", "--no-control", "--force", "QX0.1=1", path}));
    EXPECT_EQ(text.status, 0) << text.out << text.err;
    const std::size_t start = text.out.find("FORCED at the start: QX0_1 (%QX0.1) = 1");
    const std::size_t set = text.out.find("FORCED IX0_0 (%IX0.0) = 1");
    const std::size_t released = text.out.find("released QX0_1 (%QX0.1) (was forced to 1)");
    const std::size_t end = text.out.find("FORCED at the end: IX0_0 (%IX0.0) = 1");
    ASSERT_NE(start, std::string::npos) << text.out;
    ASSERT_NE(set, std::string::npos) << text.out;
    ASSERT_NE(released, std::string::npos) << text.out;
    ASSERT_NE(end, std::string::npos) << text.out;
    EXPECT_LT(start, set);
    EXPECT_LT(set, released);
    EXPECT_LT(released, end);

    outcome json = run(fast({"run", "--no-control", "--json", "--force", "QX0.1=1", path}));
    EXPECT_EQ(json.status, 0) << json.err;
    std::vector<std::string> seen;
    // Condenses the events to short texts and compares the whole list at once, so that a missing,
    // an extra or a misplaced event fails the test. A release carries the value that had been
    // forced, which is why it reads release QX0_1=1.
    for (const nlohmann::json &e : json_lines(json.out)) {
        const std::string kind = e["event"];
        if (kind == "forces") seen.push_back("start " + e["forces"][0]["variable"]["name"].get<std::string>());
        if (kind == "force" || kind == "release")
            seen.push_back(kind + " " + e["variable"]["name"].get<std::string>() + "=" + e["value"].dump());
        if (kind == "summary") {
            ASSERT_EQ(e["forces"].size(), 1u) << e.dump();
            seen.push_back("end " + e["forces"][0]["variable"]["name"].get<std::string>());
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"start QX0_1", "force IX0_0=1", "release QX0_1=1", "end IX0_0"}));
}

TEST(PlcHostForces, TheConsoleListsTheForcesAndStepsCycleByCycle) {
    outcome o = run(fast({"console", "--no-control"}),
                    "forces\nforce QX0.1 1\nforce ENABLE_LATCH 1\nforces\n"
                    "pause\nstep 3\nstep\nresume\nrelease\nforces\nstep 0\nquit\n");
    EXPECT_EQ(o.status, 2) << o.out << o.err;  // step 0 is a mistake
    EXPECT_HAS(o.out, "no force in place\nFORCED QX0_1 (%QX0.1) = 1\nFORCED ENABLE_LATCH = 1\n");
    static const std::regex paused(R"(paused after cycle (\d+)\n)");
    // Three lines of this kind are expected: after pause, after step 3 and after step. The cycle
    // at which pause takes hold is not predictable, so the other two are compared with it: 3
    // cycles later, and one more for a step without a number.
    std::vector<int> cycles;
    for (std::sregex_iterator it(o.out.begin(), o.out.end(), paused), end; it != end; ++it)
        cycles.push_back(std::stoi((*it)[1]));
    ASSERT_EQ(cycles.size(), 3u) << o.out;
    EXPECT_EQ(cycles[1], cycles[0] + 3);
    EXPECT_EQ(cycles[2], cycles[0] + 4);
    EXPECT_HAS(o.out, "QX0_1=1");  // the values after a step
    EXPECT_HAS(o.out, "running from cycle ");
    EXPECT_HAS(o.err, "console:11: expected a number of cycles (at least 1) after step");
}

// ---------------------------------------------------------------------------
// One session does it all: the control socket and plc-host attach

// A plc-host running in the background with its output in a file.
class background {
public:
    // Forks and returns at once, without waiting for the program to be ready. A test therefore
    // calls wait_for before it uses the host. Standard output and standard error go to the same
    // file, so output() shows both together.
    background(const std::vector<std::string> &args, const std::string &runtime_dir) {
        // The counter tells apart several hosts of the same test process. The name is made before
        // the fork, so parent and child agree on it.
        out_path_ = testing::TempDir() + "plc_host_bg_" + std::to_string(getpid()) + "_" +
                    std::to_string(counter_++) + ".out";
        pid_ = fork();
        if (pid_ == 0) {
            // Set in the child alone, after the fork. The environment of the test process, and
            // with it that of the other children, stays unchanged.
            setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
            int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            dup2(out, 1);
            dup2(out, 2);
            // The pointers refer to the strings in args, which stay alive in the child until execv
            // replaces it. execv takes non-const pointers but does not write through them, and the
            // list must end with a null pointer.
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(PLC_HOST_BINARY));
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(PLC_HOST_BINARY, argv.data());
            _exit(127);
        }
    }
    // Runs also when a test leaves early through an ASSERT or a skip, so no host is left running.
    // SIGKILL is used because the host must go in any state, paused or stuck. After an earlier
    // stop() the process is already collected and is not signalled again.
    ~background() {
        if (pid_ > 0 && !stopped_) stop(SIGKILL);
        std::filesystem::remove(out_path_);
    }
    pid_t pid() const { return pid_; }
    // Reads the whole file anew at each call, so two calls can give different texts while the host
    // runs. Before the child has created the file, the result is an empty string.
    std::string output() const {
        std::ifstream in(out_path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Waits until the output holds `text`; false after 30 s.
    bool wait_for(const std::string &text) const {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (output().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    // Sends `sig` (0: none, only waits) and waits for the exit status.
    int stop(int sig) {
        // Blocks until the host has ended, with no time limit of its own. To be called once: the
        // wait collects the process, and its id may then belong to another one. stopped_ keeps the
        // destructor from using it again. The result follows the same convention as
        // outcome::status.
        if (sig != 0) kill(pid_, sig);
        int status = 0;
        waitpid(pid_, &status, 0);
        stopped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    static inline int counter_ = 0;
    pid_t pid_ = -1;
    bool stopped_ = false;
    std::string out_path_;
};

// Runs plc-host attach as a client and feeds it the given console lines. The runtime folder is set
// in the child before the exec and must be the one the background host was given, since that is
// where attach looks when no socket is named.
outcome attach(const std::string &runtime_dir, const std::vector<std::string> &args, const std::string &input) {
    std::vector<std::string> all = {"attach"};
    all.insert(all.end(), args.begin(), args.end());
    return run_in([&] { setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1); }, all, input);
}

TEST(PlcHostControl, AttachGivesTheConsoleOfAServingPlcHost) {
    const std::string dir = private_runtime_dir("attach");
    background host(fast({"serve", "--listen", "127.0.0.1:0"}), dir);
    ASSERT_TRUE(host.wait_for("modbus: listening on")) << host.output();
    // The socket carries the host's process id. The id known from the fork is the right one,
    // because an exec keeps it.
    const std::string socket = dir + "/plc-host." + std::to_string(host.pid()) + ".sock";
    struct stat st {};
    ASSERT_EQ(lstat(socket.c_str(), &st), 0) << socket;
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_HAS(host.output(), "control socket: " + socket);

    outcome o = attach(dir, {}, "force QX0.1 1\nget QX0.6\nforces\nexpect QX0.6 1 within 5 cycles\nlog 2 hello\nquit\n");
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_HAS(o.out, "plc-host " + std::to_string(host.pid()) + ": module ");
    EXPECT_HAS(o.out, "QX0_6 (%QX0.6) = 1\n");
    EXPECT_HAS(o.out, "FORCED QX0_1 (%QX0.1) = 1\n");
    EXPECT_HAS(o.out, "held: expect QX0.6 1 within 5 cycles");

    // The serving plc-host shows what the client did in its own timeline.
    ASSERT_TRUE(host.wait_for("log 2 #0: hello")) << host.output();
    // The client sent the force before the log message. Once the message has been waited for, the
    // force must already be in the host's output, and no second wait is needed.
    EXPECT_HAS(host.output(), "FORCED QX0_1 (%QX0.1) = 1");

    // This time the socket is named explicitly. The expectation fails on purpose: QX0.1 is still
    // forced to 1 by the client before, which shows that a force outlives the connection that set
    // it.
    outcome mistakes = attach(dir, {socket}, "bogus\nexpect QX0.1 0\n");
    EXPECT_EQ(mistakes.status, 2) << mistakes.out << mistakes.err;
    EXPECT_HAS(mistakes.err, "attach:1: unknown command \"bogus\"");
    EXPECT_HAS(mistakes.out, "FAILED: expected QX0_1 (%QX0.1) = 0");

    // SIGTERM is a normal stop: the summary, the forces, exit 0.
    EXPECT_EQ(host.stop(SIGTERM), 0) << host.output();
    EXPECT_HAS(host.output(), "FORCED at the end: QX0_1 (%QX0.1) = 1");
    EXPECT_HAS(host.output(), "result: stopped (SIGTERM)");
    EXPECT_FALSE(std::filesystem::exists(socket)) << "the socket outlived its plc-host";
}

// A client that speaks JSON sends a command as a JSON object on a line and
// gets the reply as one: the same commands, the same checks.
TEST(PlcHostControl, AClientMaySendCommandsAsJsonLines) {
    const std::string dir = private_runtime_dir("json");
    background host(fast({"run", "--idle"}), dir);
    ASSERT_TRUE(host.wait_for("control socket:")) << host.output();
    outcome o = attach(dir, {},
                       "{\"command\": \"force\", \"name\": \"QX0.1\", \"value\": 1}\n"
                       "{\"command\": \"forces\"}\n"
                       "{\"command\": \"force\", \"name\": \"QX0.1\", \"value\": 2}\n"
                       "{\"command\": \"step\", \"cycles\": 2}\n"
                       "{\"command\": \"resume\"}\n"
                       "quit\n");
    EXPECT_EQ(o.status, 2) << o.out << o.err;  // the second force was a mistake
    std::vector<nlohmann::json> replies;
    std::istringstream lines(o.out);
    // The client also prints plain lines of its own, such as the one that introduces the host.
    // Only lines that start with a brace are replies to the JSON commands. There are five, since
    // quit is sent as text.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] == '{') replies.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(replies.size(), 5u) << o.out;
    EXPECT_EQ(replies[0]["ok"], true);
    EXPECT_EQ(replies[0]["detail"], "force QX0_1 (%QX0.1) = 1");
    EXPECT_EQ(replies[1]["forces"][0]["variable"]["name"], "QX0_1");
    EXPECT_EQ(replies[2]["ok"], false);
    EXPECT_EQ(replies[2]["status"], "wrong_type");
    EXPECT_EQ(replies[3]["command"], "step");
    EXPECT_EQ(replies[3]["sample"]["values"]["QX0_6"], 1);
    // The program runs freely again after resume, so the cycle in the reply may already be later
    // than the one the step ended at. Equal is allowed too.
    EXPECT_GE(replies[4]["cycle"].get<uint64_t>(), replies[3]["cycle"].get<uint64_t>());
    EXPECT_EQ(host.stop(SIGTERM), 0) << host.output();
}

// An attached client is one more subscriber of the run's log messages: what
// was logged while it is attached follows the reply to its next text line.
TEST(PlcHostControl, AnAttachedClientSeesTheLogMessagesOfTheRun) {
    const std::string dir = private_runtime_dir("logs");
    background host(fast({"run", "--idle"}), dir);
    ASSERT_TRUE(host.wait_for("control socket:")) << host.output();
    // Messages come after the reply to a text line, so something has to be sent after the log
    // command. The two waits provide these lines and the time for the message to arrive.
    outcome o = attach(dir, {}, "log 1 seen by the attached client\nwait 500ms\nwait 500ms\nquit\n");
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_HAS(o.out, "): seen by the attached client");
    EXPECT_HAS(o.out, "log 1 #");
    EXPECT_EQ(host.stop(SIGTERM), 0) << host.output();
}

TEST(PlcHostControl, WithSeveralRunningAttachListsThemAndTakesAPid) {
    const std::string dir = private_runtime_dir("several");
    // Both hosts are started before either is waited for, and both use the same folder, so that
    // attach finds two sockets there.
    background a(fast({"run", "--idle"}), dir), b(fast({"serve", "--listen", "127.0.0.1:0"}), dir);
    ASSERT_TRUE(a.wait_for("control socket:")) << a.output();
    const std::string b_socket = dir + "/plc-host." + std::to_string(b.pid()) + ".sock";
    // Waits up to 1500 x 20 ms = 30 s for the second socket. A time-out is not reported here, but
    // the list below would then lack this host.
    for (int i = 0; i < 1500 && !std::filesystem::exists(b_socket); ++i) std::this_thread::sleep_for(20ms);
    // A socket of a plc-host that died without removing it is not listed.
    std::ofstream(dir + "/plc-host.999999999.sock") << "";

    // Three matching names are in the folder by now, and just the two hosts that run may be
    // counted. With more than one to choose from, attach does not pick one but lists them and
    // exits with 2.
    outcome listed = attach(dir, {}, "");
    EXPECT_EQ(listed.status, 2) << listed.out << listed.err;
    EXPECT_HAS(listed.err, "2 plc-host processes run; choose one with --pid N or its socket");
    EXPECT_HAS(listed.err, "pid " + std::to_string(a.pid()));
    EXPECT_HAS(listed.err, "pid " + std::to_string(b.pid()));

    outcome chosen = attach(dir, {"--pid", std::to_string(b.pid())}, "stats\n");
    EXPECT_EQ(chosen.status, 0) << chosen.err;
    EXPECT_HAS(chosen.out, "plc-host " + std::to_string(b.pid()) + ":");
    EXPECT_HAS(chosen.out, "samples received");

    // A process id that no host has is a well-formed request that cannot be met, hence 1 and not
    // 2.
    outcome none = attach(dir, {"--pid", "999999999"}, "");
    EXPECT_EQ(none.status, 1);
    EXPECT_HAS(none.err, "no plc-host with pid 999999999");
    EXPECT_EQ(a.stop(SIGINT), 130);
    EXPECT_EQ(b.stop(SIGTERM), 0);
}

TEST(PlcHostControl, AClientOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const std::string dir = private_runtime_dir("other_user");
    background host(fast({"run", "--idle"}), dir);
    ASSERT_TRUE(host.wait_for("control socket:")) << host.output();
    const std::string socket = dir + "/plc-host." + std::to_string(host.pid()) + ".sock";
    pid_t child = fork();
    if (child == 0) {
        // Root may pass the file's mode; the peer check still knows the user.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "cannot become nobody here";
    // As nobody the file's mode keeps the socket out of reach; with the mode
    // widened, the peer check still refuses.
    chmod(socket.c_str(), 0666);
    // The folder has to be opened up as well, because the other user must pass through it to reach
    // the socket. With both modes widened, the check of the peer is what is left to refuse the
    // client.
    chmod(dir.c_str(), 0777);
    outcome o = run_in(
        [&] {
            setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        },
        {"attach", socket}, "get QX0.1\n");
    EXPECT_NE(o.status, 0);
    EXPECT_EQ(o.out.find("QX0_1"), std::string::npos) << o.out;
    EXPECT_TRUE(host.wait_for("control: refused a client of another user")) << host.output();
    EXPECT_EQ(host.stop(SIGTERM), 0);
}

TEST(PlcHostControl, AClientWaitingLongDoesNotHoldTheStopBack) {
    const std::string dir = private_runtime_dir("long_wait");
    // The host ends by its own duration, 1.5 s after its start, while the client has asked to wait
    // for 1000 s. The stop has to cut that wait short, and the client then reports the closed
    // connection and exits with 1.
    background host(fast({"run", "--idle", "--duration", "1500ms"}), dir);
    ASSERT_TRUE(host.wait_for("control socket:")) << host.output();
    const auto started = std::chrono::steady_clock::now();
    outcome o = attach(dir, {}, "wait 1000s\nget QX0.1\n");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_HAS(o.err, "the plc-host closed the connection");
    // 60 s is generous for a busy machine and still far from the 1000 s the client asked for. It
    // also lies below the 90 s after which run_child would kill the client.
    EXPECT_LT(took, 60s) << "the client's wait held the plc-host's stop back";
    ASSERT_TRUE(host.wait_for("summary: ")) << host.output();
    EXPECT_EQ(host.stop(0), 0);  // it ended by itself, with its duration
}

// Paused is a state: one client's pause, however long, neither ends the run
// nor makes another client's reads wait; they show the held cycle at once.
// The pause outlasts the 5 s after which a running PLC without samples is
// taken as broken: the one real wait of these tests.
TEST(PlcHostControl, ALongPauseIsAStateThatNeitherEndsTheRunNorStallsReads) {
    const std::string dir = private_runtime_dir("long_pause");
    background host(fast({"serve", "--listen", "127.0.0.1:0", "--force", "QX0.1=1"}), dir);
    ASSERT_TRUE(host.wait_for("modbus: listening on")) << host.output();
    // The client that pauses leaves again right away. The pause has to last beyond its connection,
    // which the next client confirms by reading a value marked as paused.
    outcome paused = attach(dir, {}, "pause\n");
    ASSERT_EQ(paused.status, 0) << paused.out << paused.err;
    EXPECT_HAS(paused.out, "paused after cycle ");

    outcome reader = attach(dir, {}, "get QX0.6\n");
    EXPECT_EQ(reader.status, 0) << reader.out << reader.err;
    EXPECT_HAS(reader.out, "QX0_6 (%QX0.6) = 1\n");
    EXPECT_HAS(reader.out, ", paused");

    std::this_thread::sleep_for(5500ms);
    // After more than 5 s of pause the held value can still be read. Then resume has to bring new
    // cycles, without which the window of 5 cycles could not be decided.
    outcome later = attach(dir, {}, "get QX0.6\nstats\nresume\nexpect QX0.6 1 within 5 cycles\n");
    EXPECT_EQ(later.status, 0) << later.out << later.err;
    EXPECT_HAS(later.out, "QX0_6 (%QX0.6) = 1\n");
    EXPECT_HAS(later.out, "running from cycle ");
    EXPECT_HAS(later.out, "held: expect QX0.6 1 within 5 cycles");
    EXPECT_EQ(host.stop(SIGTERM), 0) << host.output();
    EXPECT_EQ(host.output().find("no trace sample came"), std::string::npos) << host.output();
    EXPECT_HAS(host.output(), "result: stopped (SIGTERM)");
}

TEST(PlcHostControl, TheConsolesGetWhilePausedAnswersWithTheHeldCycle) {
    outcome o = run(fast({"console", "--no-control", "--force", "QX0.1=1"}),
                    "wait 3 cycles\npause\nget QX0.6 QX0.1\nstep\nget QX0.6\nquit\n");
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.err.find("no trace sample came"), std::string::npos) << o.err;
    EXPECT_HAS(o.out, "QX0_6 (%QX0.6) = 1\nQX0_1 (%QX0.1) = 1 (forced)\n");

    // Paused before any cycle ran there is no held cycle: said at once.
    outcome first = run(fast({"console", "--no-control"}), "pause\nget QX0.1\nstep\nget QX0.1\nquit\n");
    EXPECT_EQ(first.status, 2) << first.out << first.err;
    EXPECT_HAS(first.err, "console:2: paused before the first cycle ran: step runs one");
    EXPECT_HAS(first.out, "QX0_1 (%QX0.1) = 0\n");
}

TEST(PlcHostControl, TheDefaultSocketIsAConvenienceOneAskedForMustBeThere) {
    // A runtime folder where no socket can be made: the run goes on without.
    outcome soft = run_in([] { setenv("XDG_RUNTIME_DIR", "/proc", 1); },
                          fast({"run", "--idle", "--duration", "2 cycles"}));
    // Nothing can be created in /proc, not even by root, so the failure is certain on any account.
    // For the default socket it is a remark on standard error and the run still ends with 0. When
    // the path was asked for with --control, as below, it ends the program with 1 before any cycle
    // runs.
    EXPECT_EQ(soft.status, 0) << soft.err;
    EXPECT_HAS(soft.err, "no control socket: ");
    EXPECT_EQ(soft.out.find("control socket:"), std::string::npos) << soft.out;

    outcome hard = run(fast({"run", "--control", "/proc/plc-host-test.sock", "--idle", "--duration", "2 cycles"}));
    EXPECT_EQ(hard.status, 1) << hard.out;
    EXPECT_HAS(hard.err, "control socket /proc/plc-host-test.sock: ");
    EXPECT_EQ(hard.out.find("summary"), std::string::npos) << "nothing ran";
}

TEST(PlcHostControl, WhatIsAtTheSocketPathSaysWhatItIsAndIsLeftAlone) {
    const std::string dir = private_runtime_dir("planted");
    // Three things that are not sockets: a link to a file with content, a plain file, and, as the
    // third case, the folder itself. Each must be named for what it is and stay in place.
    const std::string target = dir + "/target", link = dir + "/link.sock", file = dir + "/file.sock";
    std::ofstream(target) << "keep";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    std::ofstream(file) << "";
    const struct {
        std::string path, message;
    } cases[] = {
        {link, "control socket " + link + ": a symbolic link is there; it is neither followed nor replaced"},
        {file, "control socket " + file + ": a file that is no socket is there; it is not replaced"},
        {dir, "control socket " + dir + ": a folder is there; it is not replaced"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        outcome o = run(fast({"run", "--control", c.path, "--idle", "--duration", "2 cycles"}));
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_HAS(o.err, c.message);
        EXPECT_EQ(o.err.find("in use already"), std::string::npos) << o.err;
    }
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    std::ifstream in(target);
    // Reads the content through the path the link points to. Had the link been followed and
    // written to, the text keep would be gone.
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "keep");

    // A live plc-host's socket is what "in use already" means.
    background first(fast({"run", "--idle", "--control", dir + "/live.sock"}), dir);
    ASSERT_TRUE(first.wait_for("control socket:")) << first.output();
    outcome second = run(fast({"run", "--control", dir + "/live.sock", "--idle", "--duration", "2 cycles"}));
    EXPECT_EQ(second.status, 1);
    EXPECT_HAS(second.err, "control socket " + dir + "/live.sock: in use already");
    EXPECT_EQ(first.stop(SIGTERM), 0);
}

TEST(PlcHostControl, TheConsoleServesModbusWithListen) {
    // The listener is not tied to the serve command. The console starts one too and closes it at
    // quit, as its stop message shows.
    outcome o = run(fast({"console", "--no-control", "--listen", "127.0.0.1:0"}), "wait 5 cycles\nquit\n");
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_HAS(o.out, "modbus: listening on 127.0.0.1:");
    EXPECT_HAS(o.out, "modbus: stopped: 0 requests");
}

TEST(PlcHostControl, RunPlaysAScenarioWhileItServes) {
    const std::string path = write_scenario("serving.scn", "set IX0.4 1\nafter 3 cycles expect ENABLE_LATCH 1\n");
    outcome o = run(fast({"run", "--no-control", "--listen", "127.0.0.1:0", path}));
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_HAS(o.out, "modbus: listening on 127.0.0.1:");
    EXPECT_HAS(o.out, "line 2: expect ENABLE_LATCH 1: held");
}

// ---------------------------------------------------------------------------
// A service: SIGTERM, the configuration file

TEST(PlcHostService, SigtermIsANormalStopUnlessExpectationsAreLeft) {
    // Makes the callback for a given banner, since the text form and the JSON form announce the
    // start differently. The inner function keeps a copy of the pointer, which stays valid because
    // the banners passed in are string literals.
    auto term_after_start = [](const char *banner) {
        return [banner](pid_t pid, const std::string &out) {
            if (out.find(banner) == std::string::npos) return false;
            std::this_thread::sleep_for(100ms);
            kill(pid, SIGTERM);
            return true;
        };
    };
    outcome idle = run(fast({"run", "--no-control", "--idle"}), "", term_after_start("running idle"));
    EXPECT_EQ(idle.status, 0) << idle.out << idle.err;
    EXPECT_HAS(idle.out, "summary: ");
    EXPECT_HAS(idle.out, "result: stopped (SIGTERM)");

    // The expectation lies so far ahead that the signal comes long before it. A stop by SIGTERM is
    // then a failure, 1, whereas the idle run above had nothing left to check and gives 0.
    const std::string path = write_scenario("long_term.scn", "after 100000 cycles expect QX0.1 0\n");
    outcome cut = run(fast({"run", "--no-control", "--json", path}), "", term_after_start("\"event\":\"start\""));
    EXPECT_EQ(cut.status, 1) << cut.out << cut.err;
    EXPECT_HAS(cut.out, "\"result\":\"failed\"");
}

TEST(PlcHostService, AConfigurationFileSetsWhatTheCommandLineLeavesOut) {
    // The plain settings have to stand before the first table, because in TOML a key belongs to
    // the table above it. "IX0.4" is in quotation marks since a bare dot would make it a nested
    // key. One force is written as true and the other as 1, one by address and the other by name.
    const std::string config = write_scenario("host.toml",
                                              "tick_ms = 3\n"
                                              "trace = [\"ENABLE_LATCH\"]\n"
                                              "duration = \"6 cycles\"\n"
                                              "[forces]\n"
                                              "\"IX0.4\" = true\n"
                                              "QX0_1 = 1\n"
                                              "[control]\n"
                                              "enabled = false\n");
    outcome o = run({"--module", PLC_MODULE_PATH, "--config", config, "run", "--idle", "--json"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    std::vector<nlohmann::json> events = json_lines(o.out);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front()["tick_ns"], 3000000);
    EXPECT_FALSE(events.front().contains("control"));
    EXPECT_EQ(events.back()["cycles"], 6);
    EXPECT_EQ(events.back()["forces"].size(), 2u);
    // ENABLE_LATCH changes because the file forces IX0.4 on, and the change is in the timeline
    // because the file traces the variable. The check therefore covers two settings together.
    bool latch = false;
    for (const nlohmann::json &e : events)
        if (e["event"] == "change" && e["variable"]["name"] == "ENABLE_LATCH") latch = true;
    EXPECT_TRUE(latch) << "the traced variable of the file is not in the timeline";

    // The command line wins over the file.
    outcome over = run({"--module", PLC_MODULE_PATH, "--config", config, "--tick-ms", "2", "run", "--idle",
                        "--json", "--duration", "2 cycles", "--force", "QX0.1=0"});
    EXPECT_EQ(over.status, 0) << over.err;
    std::vector<nlohmann::json> e2 = json_lines(over.out);
    ASSERT_GE(e2.size(), 2u);
    EXPECT_EQ(e2.front()["tick_ns"], 2000000);
    EXPECT_EQ(e2.back()["cycles"], 2);
    bool qx0_1_off = false;
    // The file names the variable QX0_1 and forces it to 1, while the command line calls it QX0.1
    // and gives 0. Both mean the same variable, so the value from the command line must replace
    // the other one and not stand beside it.
    for (const nlohmann::json &f : e2.back()["forces"])
        if (f["variable"]["name"] == "QX0_1") qx0_1_off = f["value"] == 0;
    EXPECT_TRUE(qx0_1_off) << e2.back().dump();

    const struct {
        std::string text, message;
    } bad[] = {
        {"tick_ms = 0\n", ":1: tick_ms: expected 1 to 60000, found 0"},
        {"tickms = 20\n", ":1: unknown setting \"tickms\""},
        {"[modbus]\nlisten = 1502\n", ":2: modbus.listen: expected a text"},
        {"# a port too far\n[modbus]\nlisten = \"127.0.0.1:99999\"\n", ":3: modbus.listen: "},
        {"[web]\nlisten = \"nonsense\"\n", ":2: web.listen: expected HOST:PORT"},
        {"[web]\nnames = [\"plc1\", \"a b\"]\n", ":2: web.names: expected a host name, found \"a b\""},
        {"[forces]\nQX0_9 = 1\n", "--force: unknown variable \"QX0_9\""},
        {"module = \"x\n", ":1: "},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.text);
        // The same file is written anew for each case. That is possible because the run before it
        // has ended by then.
        const std::string path = write_scenario("bad.toml", b.text);
        outcome r = run({"--module", "/nonexistent/libplc_module.so", "--config", path, "run", "--idle"});
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_HAS(r.err, b.message);
        EXPECT_EQ(r.err.find("--listen"), std::string::npos) << "a setting of the file is not an option: " << r.err;
    }
}

TEST(PlcHostService, ASafeValueThatDoesNotFitIsRefusedBeforeAnythingStarts) {
    const std::string path = write_scenario("safe.toml",
                                            "[[io]]\nurl = \"modbus-tcp://127.0.0.1:1\"\nmap = [\"di0=IX0.0\"]\n"
                                            "safe = { \"IX0.0\" = 0.5 }\n");
    outcome file = run(fast({"--config", path, "run", "--idle", "--duration", "2 cycles"}));
    EXPECT_EQ(file.status, 2) << file.err;
    EXPECT_HAS(file.err, path + ":4: io safe.IX0.0: expected a BOOL: 0, 1, TRUE or FALSE for %IX0.0 (IX0_0), "
                                "found \"0.5\"");
    EXPECT_EQ(file.out.find("summary"), std::string::npos) << "nothing ran";

    // The same mistake in the form of the command line, where the safe value is part of the
    // device's URL. The message names the device and not a line of a file.
    outcome option = run(fast({"run", "--idle", "--duration", "2 cycles", "--io",
                               "modbus-tcp://127.0.0.1:1?di0=IX0.0&safe.IX0.0=2"}));
    EXPECT_EQ(option.status, 2) << option.err;
    EXPECT_HAS(option.err, "--io: the devices cannot be mapped onto the located variables:\n127.0.0.1:1 unit 1: "
                           "safe.IX0.0: expected a BOOL");
}

// ---------------------------------------------------------------------------
// The smaller items

TEST(PlcHostSmall, RefusalsOfSmallSlips) {
    // One of the two filters matches and the other does not. The mistyped one must not be lost
    // among the results of the first, so the whole command is refused.
    outcome vars = run({"vars", "IX0_4", "ENABLE_LACTH"});
    EXPECT_EQ(vars.status, 2);
    EXPECT_HAS(vars.err, "vars: no variable holds \"ENABLE_LACTH\"; near names: ENABLE_LATCH");

    outcome help = run({"run", "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char *global : {"--module PATH", "--map PATH", "--tick-ms N", "--config FILE", "--rt-priority N"})
        EXPECT_HAS(help.out, global);

    outcome log = run(fast({"console", "--no-control"}), "log 2\nlog 2 \"\"\n");
    EXPECT_EQ(log.status, 2);
    EXPECT_HAS(log.err, "console:1: expected a text after log 2");
    EXPECT_EQ(log.err.find("console:2"), std::string::npos) << log.err;
}

TEST(PlcHostSmall, TheServingBannerComesOnlyOnceTheListenerIsOpen) {
    uint16_t port = 0;
    const int taken = listen_loopback(&port);
    ASSERT_GE(taken, 0);
    // The port is held by this test, so the listener cannot open. The banner that announces
    // serving must not have been printed by then, as a script waiting for it would go on too
    // early.
    outcome o = run(fast({"serve", "--no-control", "--listen", "127.0.0.1:" + std::to_string(port)}));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out.find("serving"), std::string::npos) << o.out;
    close(taken);
}


TEST(PlcHostService, ARealTimeRefusalSaysWhatItMeansAndWhatToDoInTheJsonStream) {
    // As root the request would be granted: act as nobody, who is refused.
    const bool root = geteuid() == 0;
    outcome o = run_in(
        [root] {
            // No locked memory at all: mlockall is refused whatever the
            // process's size.
            rlimit none{0, 0};
            // Soft and hard limit are both 0, so the program cannot raise its limit again. This is
            // done before the change of user, and lowering a limit needs no special rights.
            setrlimit(RLIMIT_MEMLOCK, &none);
            if (root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        },
        fast({"--rt-priority", "10", "--lock-memory", "run", "--no-control", "--json", "--idle", "--duration",
              "3 cycles"}));
    // Status 3 comes from the setup above when the change of user failed. It is taken for that
    // only when the test runs as root, since otherwise the change is not tried.
    if (root && o.status == 3) GTEST_SKIP() << "cannot become nobody here";
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    std::vector<nlohmann::json> events = json_lines(o.out);  // every line is an object
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["event"], "start");
    std::string warnings;
    for (const nlohmann::json &e : events)
        if (e["event"] == "warning") warnings += e["message"].get<std::string>() + "\n";
    // An ordinary account can have been granted both rights. Then there is no refusal to look at,
    // and the test is skipped instead of failing.
    if (!root && warnings.empty()) GTEST_SKIP() << "this user may use SCHED_FIFO and lock memory";
    EXPECT_HAS(warnings, "SCHED_FIFO priority 10 refused (1)");
    EXPECT_HAS(warnings, "Operation not permitted. SCHED_FIFO needs CAP_SYS_NICE");
    EXPECT_HAS(warnings, "ulimit -r");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (The sanitizers' runtimes make mlockall succeed without locking.)
    EXPECT_HAS(warnings, "memory lock refused");
    EXPECT_HAS(warnings, "ulimit -l");
#endif
}

TEST(PlcHostServe, OutOfDescriptorsIsSaidOnceInTheBannerAndOnceAtAcceptWithACount) {
    std::vector<int> clients;
    bool closed_some = false;
    outcome o = run_in(
        [] {
            // 24 descriptors for the whole process, against 30 connections tried below. The
            // connections still succeed on the client's side, because the kernel completes them
            // while they wait to be accepted.
            rlimit lim{24, 24};
            setrlimit(RLIMIT_NOFILE, &lim);
        },
        fast({"serve", "--no-control", "--listen", "127.0.0.1:0"}), "",
        [&](pid_t pid, const std::string &out) {
            const uint16_t port = listening_port(out);
            if (port == 0) return false;
            // The connections are made in one go and only once, as this callback is called again
            // with each new piece of output.
            if (clients.empty())
                for (int i = 0; i < 30; ++i)
                    if (int fd = connect_loopback(port); fd >= 0) clients.push_back(fd);
            if (out.find("cannot accept a connection: Too many open files") == std::string::npos) return false;
            if (!closed_some) {
                // Let it retry a few times, then free descriptors.
                std::this_thread::sleep_for(500ms);
                // Closing 12 of the connections lets the server free the descriptors it holds for
                // them, so that accepting can work again. closed_some keeps this to one time,
                // while the callback goes on waiting for the message that accepting has resumed.
                for (int i = 0; i < 12 && !clients.empty(); ++i) {
                    close(clients.front());
                    clients.erase(clients.begin());
                }
                closed_some = true;
            }
            if (out.find("accepting again after") == std::string::npos) return false;
            kill(pid, SIGINT);
            return true;
        });
    for (int fd : clients) close(fd);
    EXPECT_EQ(o.status, 130) << o.out << o.err;
    EXPECT_HAS(o.err, "the descriptor limit (24, ulimit -n) is lower than --max-clients 64 needs");
    // Within the burst (until accepting works again) it is said once; the
    // clients accepted then may start a new one.
    const std::string burst = o.out.substr(0, o.out.find("accepting again after"));
    // Counts the message in the part before accepting resumed. The server retries many times in
    // that span but must say so once, and the number of failed attempts in the later message
    // stands for the repeats.
    std::size_t said = 0;
    for (std::size_t at = burst.find("cannot accept a connection"); at != std::string::npos;
         at = burst.find("cannot accept a connection", at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << o.out;
    static const std::regex again(R"(accepting again after (\d+) failed attempts)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(o.out, m, again)) << o.out;
    // At least 2 shows that the server did try again after the first failure and that the silent
    // attempts were counted.
    EXPECT_GE(std::stoi(m[1]), 2);
}

}  // namespace
