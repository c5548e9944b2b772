// plc-host against a module that is not the built-in one: the fixture module
// (fixture_module.cpp) with its map beside it, two program instances and
// variables of many types. The built binary is run as a user runs it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_run.h"

namespace {

namespace fs = std::filesystem;

// Runs the plc-host binary as a child process and checks its exit status, standard output and
// standard error against modules given by path. A test writes its scenario into a scratch
// directory and calls run(), which passes input and both outputs through files; then it searches
// the returned outcome for text or parses it as JSON. Successive runs in one test reuse the same
// files, so run() reads them into the outcome before it returns. The AnyModule tests use the
// fixture module, and the CompiledModule tests repeat part of the ground on a second module.
struct outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// A directory of its own for each test (and one for the runs' files), made
// empty the first time it is asked for.
fs::path scratch(const char *what = "files") {
    // The test info is null outside a running test, so scratch() and run() can only be called from
    // a test body, not from a static initialiser. The process id in the path keeps test processes
    // running side by side apart.
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    fs::path dir = fs::temp_directory_path() /
                   ("plc_host_any_" + std::to_string(getpid()) + "_" + info->name() + "_" + what);
    // Remembers the directories across calls. Without it the second run() of a test would delete
    // the directory and its files again instead of getting the same one back.
    static std::vector<fs::path> made;
    if (std::find(made.begin(), made.end(), dir) == made.end()) {
        // An earlier process may have had the same id and left files behind; removing a path that
        // does not exist is no error.
        fs::remove_all(dir);
        fs::create_directories(dir);
        made.push_back(dir);
    }
    return dir;
}

// Returns the whole file. One that cannot be opened gives an empty string: the insertion then
// copies nothing and only sets the failbit of s.
std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs plc-host with `args` and `input` on its standard input.
outcome run(const std::vector<std::string> &args, const std::string &input = "") {
    plc_test::child_options options;
    options.input = input;
    plc_test::child_outcome c = plc_test::run_child(PLC_HOST_BINARY, args, options);
    return {c.status, std::move(c.out), std::move(c.err)};
}

// Parses one JSON value per line. With exceptions switched off a bad line gives a discarded value,
// which fails the test but still goes into the result; a blank line counts as bad too.
std::vector<nlohmann::json> json_lines(const std::string &out) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << line;
        lines.push_back(j);
    }
    return lines;
}

// Prints the whole text on a failure. The first argument is then evaluated a second time, so it
// must not have side effects.
#define EXPECT_HAS(haystack, needle) EXPECT_NE((haystack).find(needle), std::string::npos) << (haystack)

const std::string kModule = PLC_FIXTURE_MODULE_PATH;

// The row numbers are positions in the JSON array, so a variable added to the fixture's map shifts
// them. LIMIT at 68 is the last of the 69 rows; it belongs to neither program instance, and its
// instance is null.
TEST(AnyModule, VarsShowsTheMapBesideTheModuleWithInstancesAndTypes) {
    outcome o = run({"vars", "--json", "--module", kModule});
    // A fatal check, because parse() throws on text that is not JSON and would hide the message on
    // standard error.
    ASSERT_EQ(o.status, 0) << o.err;
    nlohmann::json doc = nlohmann::json::parse(o.out);
    EXPECT_EQ(doc["program"], "MAIN");
    const nlohmann::json &rows = doc["variables"];
    ASSERT_EQ(rows.size(), 69u);
    EXPECT_EQ(rows[3]["name"], "M.LEVEL");
    EXPECT_EQ(rows[3]["address"], "%IW3");
    EXPECT_EQ(rows[3]["instance"], "M");
    EXPECT_EQ(rows[10]["enum"], nlohmann::json::array({"IDLE", "RUNNING", "DONE"}));
    EXPECT_EQ(rows[11]["range"], nlohmann::json::array({0, 100}));
    EXPECT_EQ(rows[26]["name"], "S.RATIO_OK");
    EXPECT_EQ(rows[67]["name"], "S.LOG[40]");
    EXPECT_EQ(rows[68]["name"], "LIMIT");
    EXPECT_TRUE(rows[68]["instance"].is_null());

    // The lower-case word finds S.RATIO_OK, so the filter ignores case and matches inside a name.
    outcome text = run({"vars", "ratio", "--module", kModule});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_HAS(text.out, "S.RATIO_OK");
    outcome all = run({"vars", "--module", kModule});
    EXPECT_HAS(all.out, "M.STATE                     internal        INT    3  one of IDLE, RUNNING, DONE\n");
    EXPECT_HAS(all.out, "M.PCT                       internal        USINT  6  0 to 100\n");
}

// One scenario over values of most types: inputs of two sizes written into
// the I/O image, forces of every width (a STRING with blanks and a '#'), and
// expectations on what the program computed from them.
const char *kScenario = R"(# the fixture's MAIN and SLOW
set RUN TRUE
set LEVEL INT#-123                  # a located INT
expect VALVE -12.3                  # the first cycle
expect M.STATE RUNNING
expect TOTAL -123
expect ELAPSED T#20ms
after 10 cycles expect M.STATE DONE
expect MSG 'done'
expect DAY D#2026-12-24
expect NOON TOD#12:00:00.5
expect STAMP DT#2026-12-24-12:00:00
expect UL 16#FFFF_FFFF_FFFF_FFFF
expect LI LINT#-5
expect SI -128
expect B 2#1111_0000
expect LW 9223372036854775809
expect S.RATIO_OK TRUE
expect PCT 100
trace P.X S.STATE
force MSG='a b # $'not$' a comment'
force ELAPSED T#-1.5s
force P.X 1.0E+300
force VALVE 2.5
force UI 16#7
force LEVEL 32767
after 2 cycles expect MSG 'a b # $'not$' a comment'
expect ELAPSED T#-1s500ms
expect P.X 1.0E+300
expect VALVE 2.5 for 3 cycles
expect W 7
force LIMIT 5
expect RATIO_OK FALSE within 5 cycles
release MSG
expect MSG 'done' within 3 cycles
)";

// LEVEL -123 makes VALVE -12.3, a tenth of it. Several values sit at the edge of their type: SI is
// -128, and LW is 2^63 + 1, which does not fit a signed 64-bit number and so shows that the
// literal is read as unsigned.
TEST(AnyModule, AScenarioWritesForcesAndChecksTypedValues) {
    const fs::path dir = scratch();
    std::ofstream(dir / "typed.scn") << kScenario;
    // A tick long enough for the samples to keep up under a loaded machine.
    outcome o = run({"run", (dir / "typed.scn").string(), "--module", kModule, "--tick-ms", "10"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    // kScenario holds 23 expect commands, counting those after a time. Adding or removing one
    // changes both numbers here.
    EXPECT_HAS(o.out, "result: every expectation held (23 of 23)");
    // The timeline prints values as they are typed.
    EXPECT_HAS(o.out, "M.VALVE (%QD2) 0.0 -> -12.3");
    EXPECT_HAS(o.out, "force M.MSG = 'a b # $'not$' a comment'");
    // The scenario wrote T#-1.5s; the output uses one normal form, so the two texts differ
    // although the value is the same.
    EXPECT_HAS(o.out, "force M.ELAPSED = T#-1s500ms");
    EXPECT_HAS(o.out, "M.P.X = ");
}

TEST(AnyModule, JsonCarriesNumbersTextsAndLiterals) {
    const fs::path dir = scratch();
    std::ofstream(dir / "json.scn") << "set LEVEL 5\nforce MSG 'x y'\nforce ELAPSED T#1s500ms\ntrace MSG P.X\n"
                                       "after 3 cycles expect VALVE 0.5\nexpect ELAPSED T#1.5s\n";
    outcome o = run({"run", (dir / "json.scn").string(), "--json", "--module", kModule, "--tick-ms", "10"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    // The checks in the loop run only for events that match. These flags make the test fail when a
    // kind of event does not come at all.
    bool saw_valve = false, saw_msg = false, saw_force = false, saw_expect = false;
    for (const nlohmann::json &j : json_lines(o.out)) {
        // The event is compared first on purpose: j is const, and operator[] on a const object
        // needs the key to be there. An event of another kind need not carry a variable.
        if (j["event"] == "change" && j["variable"]["name"] == "M.VALVE") {
            saw_valve = true;
            // dump() would put quotes around a text, so this also proves that the value is a JSON
            // number. LEVEL 5 gives 5 / 10 = 0.5.
            EXPECT_EQ(j["to"].dump(), "0.5");
        }
        if (j["event"] == "value" && j["variable"]["name"] == "M.MSG") {
            saw_msg = true;
            // A STRING comes without the quotes of its literal, while a TIME, as checked below,
            // comes as the text of its literal.
            EXPECT_EQ(j["value"], "x y");
        }
        if (j["event"] == "step" && j["command"] == "force" && j["variable"]["name"] == "M.ELAPSED") {
            saw_force = true;
            EXPECT_EQ(j["value"], "T#1s500ms");
        }
        if (j["event"] == "expect" && j["variable"]["name"] == "M.ELAPSED") {
            saw_expect = true;
            EXPECT_EQ(j["expected"], "T#1s500ms");
            EXPECT_EQ(j["seen"], "T#1s500ms");
            EXPECT_EQ(j["held"], true);
        }
    }
    EXPECT_TRUE(saw_valve && saw_msg && saw_force && saw_expect) << o.out;
}

// Each of the eleven scenario lines holds one mistake, and the number after the file name is the
// line it stands on. For example, 40000 is above 32767, 1e39 is above the largest REAL (about
// 3.4e38), and 2023 has no 29 February.
TEST(AnyModule, ValuesThatDoNotFitAndAmbiguousNamesAreRefusedBeforeTheStart) {
    const fs::path dir = scratch();
    std::ofstream(dir / "bad.scn") << "set LEVEL 40000\n"
                                      "force STATE 1\n"
                                      "force PCT 101\n"
                                      "expect M.STATE BLUE\n"
                                      "set MSG 'x'\n"
                                      "force MSG 'open\n"
                                      "force ELAPSED T#1s1m\n"
                                      "force UD -1\n"
                                      "force VALVE 1e39\n"
                                      "force DAY D#2023-02-29\n"
                                      "expect M.LEVEL DINT#5\n";
    outcome o = run({"run", (dir / "bad.scn").string(), "--module", kModule});
    EXPECT_EQ(o.status, 2) << o.out << o.err;
    const std::string f = (dir / "bad.scn").string();
    EXPECT_HAS(o.err, f + ":1: expected an INT from -32768 to 32767 for M.LEVEL (%IW3), found \"40000\"");
    EXPECT_HAS(o.err, f + ":2: variable \"STATE\" is ambiguous: it is M.STATE, S.STATE; write the instance in front");
    EXPECT_HAS(o.err, f + ":3: expected a USINT of the subrange 0 to 100 for M.PCT, found \"101\"");
    EXPECT_HAS(o.err, f + ":4: expected one of IDLE, RUNNING, DONE for M.STATE, found \"BLUE\"");
    EXPECT_HAS(o.err, f + ":5: M.MSG is not located");
    // Columns count from 1: "force " takes 1 to 6 and "MSG " 7 to 10, which puts the opening quote
    // at 11.
    EXPECT_HAS(o.err, f + ":6: expected a closing ' for the text that begins at column 11");
    EXPECT_HAS(o.err, f + ":7: expected a TIME such as T#1s500ms");
    EXPECT_HAS(o.err, f + ":8: expected a UDINT from 0 to 4294967295");
    EXPECT_HAS(o.err, f + ":9: expected a REAL such as 1.5");
    EXPECT_HAS(o.err, f + ":10: expected a DATE such as D#2026-12-24, from D#1901-12-14 to D#2038-01-19");
    EXPECT_HAS(o.err, f + ":11: expected an INT, found a DINT literal for M.LEVEL (%IW3)");
    // All eleven are reported in one go; the check does not end at the first.
    EXPECT_HAS(o.err, "11 malformed line(s): nothing was started");

    // The same value check works for an option, with the option's name in place of file and line.
    // STATE differs by instance: in S it is a UDINT, in M an enumeration.
    outcome option = run({"run", "--idle", "--duration", "1 cycle", "--force", "S.STATE=-1", "--module", kModule});
    EXPECT_EQ(option.status, 2);
    EXPECT_HAS(option.err, "--force: expected a UDINT from 0 to 4294967295 for S.STATE");
}

// The first comma lies inside the quotes and belongs to the value; the second separates two
// forces. A repeated --force adds to the list, and the session ends with status 0 at the end of
// its input, without a quit.
TEST(AnyModule, ForcesFromTheCommandLineTakeStringsWithCommas) {
    outcome o = run({"console", "--module", kModule, "--tick-ms", "2", "--force", "M.MSG='a, b',UI=5",
                     "--force", "ELAPSED=T#1s"},
                    "wait 2 cycles\nget MSG UI ELAPSED\n");
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_HAS(o.out, "M.MSG = 'a, b' (forced)");
    EXPECT_HAS(o.out, "M.UI = 5 (forced)");
    EXPECT_HAS(o.out, "M.ELAPSED = T#1s (forced)");
}

TEST(AnyModule, TheConsoleReadsAndForcesByInstanceName) {
    outcome o = run({"console", "--module", kModule, "--tick-ms", "2"},
                    "get S.STATE LIMIT M.DAY\n"
                    "force M.MSG 'hello world'\n"
                    "force M.STATE RUNNING\n"
                    "wait 2 cycles\n"
                    "get MSG M.STATE\n"
                    "get STATE\n"
                    "expect MSG 'hello world'\n"
                    "quit\n");
    EXPECT_EQ(o.status, 2) << o.out << o.err;  // the ambiguous line
    EXPECT_HAS(o.out, "LIMIT = 50");
    EXPECT_HAS(o.out, "M.DAY = D#2026-12-24");
    EXPECT_HAS(o.out, "M.MSG = 'hello world' (forced)");
    EXPECT_HAS(o.out, "M.STATE = RUNNING (forced)");
    EXPECT_HAS(o.out, "held: expect MSG 'hello world'");
    EXPECT_HAS(o.err, "console:6: variable \"STATE\" is ambiguous");
}

// The fixture's forty STRINGs do not fit one trace sample: what a run or a
// console names is traced first, the rest as long as there is room.
TEST(AnyModule, AMapBiggerThanOneSampleIsTracedInPartWithWhatIsNamedFirst) {
    const fs::path dir = scratch();
    std::ofstream(dir / "big.scn") << "expect LOG[39] 'entry 39'\n"
                                      "after 4 cycles expect S.LOG[40] 'even' within 3 cycles\n"
                                      "expect S.LOG[40] 'odd' within 3 cycles\n"
                                      "expect LIMIT 50\n";
    // A window of three cycles needs their samples: at a tick the collector
    // keeps up with on a loaded machine (a sample of forty strings is large).
    outcome o = run({"run", (dir / "big.scn").string(), "--module", kModule, "--tick-ms", "20"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_HAS(o.out, "result: every expectation held (4 of 4)");

    outcome c = run({"console", "--module", kModule, "--tick-ms", "2"},
                    "get S.LOG[1] LIMIT\nget S.LOG[40]\nexpect LOG[39] 'x'\nforce LOG[38] 'y'\n");
    EXPECT_EQ(c.status, 2) << c.out << c.err;
    EXPECT_HAS(c.out, "S.LOG[1] = 'entry 1'");
    EXPECT_HAS(c.out, "LIMIT = 50");
    for (const char *line : {"console:2: S.LOG[40] is not in the trace samples", "console:3: S.LOG[39] is not in",
                             "console:4: S.LOG[38] is not in"})
        EXPECT_HAS(c.err, line);

    outcome traced = run({"console", "--module", kModule, "--tick-ms", "2", "--trace", "S.LOG[40]"},
                         "wait 2 cycles\nget S.LOG[40]\n");
    EXPECT_EQ(traced.status, 0) << traced.out << traced.err;
    EXPECT_HAS(traced.out, "S.LOG[40] = '");
}

TEST(AnyModule, AModuleWithoutAMapBesideItIsToldWhereTheMapWasLookedFor) {
    const fs::path dir = scratch();
    // Only the module is copied. The map is looked for under the same name with .json in the same
    // directory, and there is none.
    fs::copy_file(kModule, dir / "alone.so");
    outcome o = run({"run", "--idle", "--duration", "1 cycle", "--module", (dir / "alone.so").string()});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_HAS(o.err, "no variable map " + (dir / "alone.json").string() + " is beside the module; give one with --map");

    // --map gives it.
    fs::path map = fs::path(kModule).replace_extension(".json");
    // The same lone copy runs once the map is named, so the failure above came from the map and
    // not from the copied module.
    outcome with = run({"run", "--idle", "--duration", "2 cycles", "--tick-ms", "2", "--module",
                        (dir / "alone.so").string(), "--map", map.string()});
    EXPECT_EQ(with.status, 0) << with.out << with.err;
}

// The built-in demo is written for the built-in program: without a
// scenario another program runs until it is stopped, by --duration or by a
// signal, and the start line says so.
TEST(AnyModule, WithoutAScenarioAnotherProgramRunsUntilStopped) {
    outcome timed = run({"run", "--module", kModule, "--no-control", "--tick-ms", "2", "--json", "--duration",
                         "5 cycles"});
    EXPECT_EQ(timed.status, 0) << timed.out << timed.err;
    const std::vector<nlohmann::json> events = json_lines(timed.out);
    ASSERT_FALSE(events.empty()) << timed.out;
    EXPECT_EQ(events.front()["event"], "start");
    EXPECT_EQ(events.front()["what"].get<std::string>().rfind("running until stopped", 0), 0u) << events.front();
    EXPECT_EQ(events.back()["cycles"], 5) << events.back();
    EXPECT_EQ(timed.err.find("unknown variable"), std::string::npos) << timed.err;

    // A stop by SIGTERM is the end asked for; Ctrl-C says it was
    // interrupted, as for run --idle.
    for (const auto &[sig, status] : {std::pair{SIGTERM, 0}, std::pair{SIGINT, 130}}) {
        SCOPED_TRACE(sig);
        plc_test::child_options options;
        options.on_output = [sig = sig](pid_t pid, const std::string &out) {
            if (out.find("running until stopped") == std::string::npos) return false;
            kill(pid, sig);
            return true;
        };
        const plc_test::child_outcome o =
            plc_test::run_child(PLC_HOST_BINARY, {"run", "--module", kModule, "--no-control", "--tick-ms", "2"}, options);
        EXPECT_EQ(o.status, status) << o.out << o.err;
        EXPECT_HAS(o.out, "plc-host: running until stopped (Ctrl-C, SIGTERM or --duration)");
    }
}

// While M.RUN is on, M.PCT climbs by 10 a cycle to 100 and M.P.X by 0.5.
// The console's watch shows a change only when the filters let it through,
// keeping the value shown before otherwise; get and watch shorten REAL
// values. The filters come from the options and from the file alike.
TEST(AnyModule, TheConsoleWatchHonoursTheChangeFilters) {
    const std::string script = "force M.RUN 1\nset M.LEVEL 12345\ntrace M.PCT M.P.X\nwatch 14 cycles\nget M.VALVE\nquit\n";
    auto watch_lines = [](const std::string &out) {
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("tick ", 0) == 0) lines.push_back(line.substr(line.find("  ") + 2));
        return lines;
    };
    const std::vector<std::string> console = {"console", "--module", kModule, "--tick-ms", "5", "--no-control"};

    std::vector<std::string> args = console;
    outcome plain = run(args, script);
    EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
    // M.P.X moves every cycle: unfiltered, every line the watch prints
    // (one per sample it sees) shows it moved.
    const std::vector<std::string> all = watch_lines(plain.out);
    ASSERT_GE(all.size(), 2u) << plain.out;
    EXPECT_NE(all[0].substr(all[0].find("M.P.X=")), all[1].substr(all[1].find("M.P.X="))) << plain.out;
    EXPECT_HAS(plain.out, "M.VALVE (%QD2) = 1234.5");

    const fs::path dir = scratch();
    std::ofstream(dir / "filters.toml") << "quiet_changes = [\"M.P.X\"]\ndeadband = [\"M.PCT=25\"]\nreal_digits = 3\n";
    const std::vector<std::string> options = {"--quiet-changes", "M.P.X", "--deadband", "M.PCT=25", "--real-digits", "3"};
    std::vector<std::string> by_option = console, by_file = {"--config", (dir / "filters.toml").string()};
    by_option.insert(by_option.end(), options.begin(), options.end());
    by_file.insert(by_file.end(), console.begin(), console.end());
    for (const std::vector<std::string> &a : {by_option, by_file}) {
        SCOPED_TRACE(a.front());
        outcome o = run(a, script);
        EXPECT_EQ(o.status, 0) << o.out << o.err;
        // M.PCT is shown again only once it moved more than 25 from the
        // value shown; M.P.X keeps its first value.
        // (A loaded machine may let the watch see fewer samples, never more lines.)
        const std::vector<std::string> lines = watch_lines(o.out);
        ASSERT_GE(lines.size(), 1u) << o.out;
        EXPECT_LE(lines.size(), 4u) << o.out;
        int shown = -100;
        for (const std::string &l : lines) {
            EXPECT_NE(l.find("M.P.X=" + lines.front().substr(lines.front().find("M.P.X=") + 6)), std::string::npos)
                << l;
            const int pct = std::stoi(l.substr(l.find("M.PCT=") + 6));
            EXPECT_GT(pct - shown, 25) << l;
            shown = pct;
        }
        EXPECT_HAS(o.out, "M.VALVE (%QD2) = 1.23e+03");
    }
}

// Port 0 lets the system choose a free one, so runs in parallel do not collide.
TEST(AnyModule, ServeNeverCrashesOnAModuleOfOtherLocatedVariables) {
    outcome o = run({"serve", "--listen", "127.0.0.1:0", "--duration", "3 cycles", "--tick-ms", "2", "--module", kModule});
    // Either it serves what it can map, or it says why it cannot.
    EXPECT_TRUE(o.status == 0 || o.status == 2) << o.status << o.err;
    if (o.status == 2) {
        EXPECT_HAS(o.err, "Modbus");
    }
}

// ---- a module that plc-build compiled (compiled_module.st) ----

const std::string kCompiled = PLC_COMPILED_MODULE_PATH;

// Checks that the names are there but not their order or number, so the test does not depend on
// how the map is laid out.
TEST(CompiledModule, ItsMapBesideItNamesBothInstancesAndTheGlobal) {
    outcome o = run({"vars", "--json", "--module", kCompiled});
    ASSERT_EQ(o.status, 0) << o.err;
    nlohmann::json doc = nlohmann::json::parse(o.out);
    std::vector<std::string> names;
    for (const nlohmann::json &row : doc["variables"]) names.push_back(row["name"]);
    for (const char *n : {"M.LEVEL", "M.STATE", "M.A[3]", "M.P.X", "M.MSG", "S.RATIO_OK", "S.STATE", "LIMIT"})
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
}

// W is the bit pattern of LEVEL: 65536 - 123 = 65413, which is 16#FF85. The forced STAMP,
// DT#2038-01-19-03:14:07, is second 2^31 - 1 from 1970, the last that a signed 32-bit count holds.
TEST(CompiledModule, AScenarioDrivesAndChecksTheCompiledProgram) {
    const fs::path dir = scratch();
    std::ofstream(dir / "compiled.scn") << R"(set RUN TRUE
set LEVEL INT#-123
expect VALVE -12.3
expect M.STATE RUNNING
expect TOTAL -123
expect ELAPSED T#20ms
expect W 16#FF85
expect SI SINT#-128
expect DAY D#2026-12-24
expect NOON TOD#12:00:00.5
expect STAMP DT#2026-12-24-12:00:00
expect HALF DT#2026-12-24-12:00:00.5
after 10 cycles expect M.STATE DONE
expect MSG 'done'
expect UL 16#FFFF_FFFF_FFFF_FFFF
expect LI -5
expect S.RATIO_OK TRUE
expect PCT 100
expect P.Y 10.0 within 3 cycles
force MSG 'a b # c'
force DAY D#2027-01-01
force NOON TOD#23:59:59.999
force STAMP DT#2038-01-19-03:14:07
force ELAPSED T#-1.5s
force P.X 1.0E+300
force VALVE 2.5
force LIMIT 5
force M.STATE IDLE
after 2 cycles expect MSG 'a b # c'
expect DAY D#2027-01-01
expect NOON TOD#23:59:59.999
expect STAMP DT#2038-01-19-03:14:07
expect ELAPSED T#-1s500ms
expect P.X 1.0E+300
expect VALVE 2.5 for 3 cycles
expect RATIO_OK FALSE within 5 cycles
after 5 cycles release M.STATE MSG
expect M.STATE RUNNING within 3 cycles
expect MSG 'running' within 3 cycles
)";
    outcome o = run({"run", (dir / "compiled.scn").string(), "--module", kCompiled, "--tick-ms", "10"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    // As above, this is the number of expect commands in the scenario, and the two change
    // together.
    EXPECT_HAS(o.out, "result: every expectation held (27 of 27)");
    EXPECT_HAS(o.out, "M.VALVE (%QD2) 0.0 -> -12.3");
}

TEST(CompiledModule, TheConsoleForcesAndReadsTheCompiledProgram) {
    outcome o = run({"console", "--module", kCompiled, "--tick-ms", "5"},
                    "get LIMIT S.STATE M.STATE\n"
                    "force M.MSG 'hello $'world$''\n"
                    "force PCT 100\n"
                    "force PCT 101\n"
                    "wait 2 cycles\n"
                    "get MSG PCT\n"
                    "quit\n");
    EXPECT_EQ(o.status, 2) << o.out << o.err;  // the PCT out of its subrange
    EXPECT_HAS(o.out, "LIMIT = 50");
    EXPECT_HAS(o.out, "M.STATE = IDLE");
    EXPECT_HAS(o.out, "M.MSG = 'hello $'world$'' (forced)");
    EXPECT_HAS(o.out, "M.PCT = 100 (forced)");
    EXPECT_HAS(o.err, "console:4: expected an INT of the subrange 0 to 100 for M.PCT, found \"101\"");
}

}  // namespace
