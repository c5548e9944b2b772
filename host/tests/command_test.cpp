// The typed command set: a console line and a JSON object read into the same
// command, the refusals of malformed ones, and the commands a protocol
// server issues (force, release, release all, pause, step, resume) carried
// out against the fixture module, from one thread and from several at once.
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "command.h"

namespace plc_host {
namespace {

// The map is parsed once, on the first call, and lives until the program ends. Callers get a
// reference to that one object, so the variable pointers from find stay valid across tests and can
// be compared by address, as the watch list checks do. Initialising a function static is also safe
// when several threads make the first call.
const variable_map &fixture_map() {
    static const variable_map map = [] {
        std::ifstream in(PLC_FIXTURE_MAP_PATH);
        std::ostringstream text;
        text << in.rdbuf();
        std::string error;
        std::optional<variable_map> m = variable_map::parse(text.str(), &error);
        // Throwing inside the initialiser leaves the static unset, so the caller's test fails with
        // the parser's message and the next call tries again.
        if (!m) throw std::runtime_error(error);
        // The name m is an optional, not a variable_map, so the return would not move its content
        // by itself; without std::move the parsed map would be copied.
        return std::move(*m);
    }();
    return map;
}

// For lines that must parse. It returns a value, so it cannot use an ASSERT macro; it records a
// failure with the line and the first error, then hands back a default command so that the caller
// can go on.
host_command from_text(const std::string &line) {
    reply refusal;
    std::optional<host_command> c = parse_command(line, fixture_map(), &refusal);
    EXPECT_TRUE(c.has_value()) << line << ": " << (refusal.errors.empty() ? "" : refusal.errors[0]);
    return c.value_or(host_command{});
}

// The JSON twin of from_text, with the same fallback to a default command, so that both results
// can be compared directly.
host_command from_json(const std::string &text) {
    reply refusal;
    std::optional<host_command> c = parse_command_json(text, fixture_map(), &refusal);
    EXPECT_TRUE(c.has_value()) << text << ": " << (refusal.errors.empty() ? "" : refusal.errors[0]);
    return c.value_or(host_command{});
}

// Each row gives one command in both notations; both are parsed separately and must come out
// equal, under the expected verb.
TEST(CommandParse, EachVerbReadsTheSameFromTextAndFromJson) {
    struct row {
        const char *verb, *text, *json;
    };
    // The two sides differ on purpose where the result must not: %IW3 against M.LEVEL for one
    // variable, the number 3 against the string "3", TRUE or 0 against JSON true or 0. The quoted
    // 'a within b' shows that a keyword inside a string value does not split an expect line.
    const row rows[] = {
        {"get", "get M.LEVEL %QX0.0", R"({"command":"get","names":["M.LEVEL","%QX0.0"]})"},
        {"set", "set %IW3 -7", R"({"command":"set","name":"M.LEVEL","value":-7})"},
        {"force", "force M.LEVEL 3", R"({"command":"force","name":"M.LEVEL","value":"3"})"},
        {"force", "force M.RUN TRUE", R"({"command":"force","name":"%IX0.0","value":true})"},
        {"force", "force M.MSG 'a b'", R"({"command":"force","name":"M.MSG","value":"a b"})"},
        {"release", "release M.LEVEL M.RUN", R"({"command":"release","names":["M.LEVEL","M.RUN"]})"},
        {"release", "release M.LEVEL", R"({"command":"release","name":"M.LEVEL"})"},
        {"release", "release", R"({"command":"release"})"},
        {"trace", "trace M.PCT M.LEVEL", R"({"command":"trace","names":["M.PCT","M.LEVEL"]})"},
        {"trace", "trace", R"({"command":"trace"})"},
        {"untrace", "untrace M.PCT", R"({"command":"untrace","names":["M.PCT"]})"},
        {"untrace", "untrace", R"({"command":"untrace"})"},
        {"watch", "watch 1.5s", R"({"command":"watch","s":1.5})"},
        {"watch", "watch", R"({"command":"watch"})"},
        {"wait", "wait 3 cycles", R"({"command":"wait","cycles":3})"},
        {"wait", "wait 200ms", R"({"command":"wait","ms":200})"},
        {"expect", "expect M.PCT 10 within 5 cycles", R"({"command":"expect","name":"M.PCT","value":"10","within":5})"},
        {"expect", "expect M.RUN 0", R"({"command":"expect","name":"M.RUN","value":0})"},
        {"expect", "expect M.MSG 'a within b' for 2 cycles",
         R"({"command":"expect","name":"M.MSG","value":"a within b","for":2})"},
        {"log", "log 2 two words", R"({"command":"log","level":2,"text":"two words"})"},
        {"forces", "forces", R"({"command":"forces"})"},
        {"io", "io", R"({"command":"io"})"},
        {"pause", "pause", R"({"command":"pause"})"},
        {"step", "step", R"({"command":"step"})"},
        {"step", "step 5", R"({"command":"step","cycles":5})"},
        {"resume", "resume", R"({"command":"resume"})"},
        {"stats", "stats", R"({"command":"stats"})"},
        {"stats", "stats reset", R"({"command":"stats","reset":true})"},
        {"vcd", "vcd out.vcd", R"({"command":"vcd","file":"out.vcd"})"},
        {"vcd", "vcd stop", R"({"command":"vcd","stop":true})"},
        {"vars", "vars LOG", R"({"command":"vars","filter":"LOG"})"},
        {"help", "help", R"({"command":"help"})"},
        {"quit", "quit", R"({"command":"quit"})"},
    };
    for (const row &r : rows) {
        // from_text and from_json report failures from their own lines, so the trace adds which
        // row was being read.
        SCOPED_TRACE(r.text);
        const host_command t = from_text(r.text), j = from_json(r.json);
        // Making the expected verb a std::string has the characters compared and not the addresses
        // of two literals.
        EXPECT_EQ(verb_of(t.what), std::string(r.verb));
        EXPECT_TRUE(t == j) << r.json;
    }
    // Different commands stay different: the comparison looks at the fields.
    EXPECT_FALSE(from_text("force M.LEVEL 3") == from_json(R"({"command":"force","name":"M.LEVEL","value":4})"));
    EXPECT_FALSE(from_text("step 2") == from_json(R"({"command":"step","cycles":3})"));
}

// Covers what a scenario line adds to a bare verb: a timing prefix, a trailing comment, and lines
// that hold no command at all.
TEST(CommandParse, TimingAndBlankLinesAsInAScenario) {
    const host_command c = from_text("after 5 cycles force M.LEVEL 3 # a comment");
    EXPECT_EQ(c.time.kind, scenario::timing_kind::after);
    // The extra parentheses keep the comma inside the braces from being taken as a separator of
    // macro arguments.
    EXPECT_EQ(c.time.when, (scenario::amount{scenario::unit::cycles, 5}));
    // This has to be fatal: std::get on the next line throws if the variant holds another command.
    ASSERT_TRUE(std::holds_alternative<cmd::force>(c.what));
    // The command holds a pointer into the map it was parsed against, so the check is on identity
    // and the map must outlive the command.
    EXPECT_EQ(std::get<cmd::force>(c.what).var, fixture_map().find("M.LEVEL"));
    // A time with nothing after it is a command in its own right, a wait, while a blank or
    // comment-only line parses to none and is not refused.
    EXPECT_TRUE(std::holds_alternative<cmd::wait>(from_text("at 2s").what));
    EXPECT_TRUE(std::holds_alternative<cmd::none>(from_text("   # nothing but a comment").what));
    EXPECT_TRUE(std::holds_alternative<cmd::none>(from_text("").what));
}

// Runs each bad input through the parser its row names and checks the status, the single message
// and the JSON form of the refusal.
TEST(CommandParse, MalformedTextAndJsonGetADefinedRefusal) {
    struct row {
        bool json;
        // A std::string and not a literal, because some inputs are built at run time, such as the
        // log text of 16364 characters, one more than the 16363 bytes allowed.
        std::string input;
        reply_status status;
        const char *message;  // a part of the refusal
    };
    // The rows separate the kinds of refusal. For M.LEVEL, an INT, abc and T#1s are the wrong
    // type, while 40000 is a number of the right kind beyond 32767 and so out of range; -129 is
    // one below the lowest SINT. The JSON rows with a second command packed into a name or a value
    // check that such a field is not read on as more command text.
    const row rows[] = {
        {false, "jump 3", reply_status::malformed, "unknown command \"jump\" (help lists the commands)"},
        {false, "get", reply_status::malformed, "expected one or more variable names after get"},
        {false, "step 0", reply_status::malformed, "expected a number of cycles (at least 1) after step, found \"0\""},
        {false, "stats now", reply_status::malformed, "expected \"stats\" or \"stats reset\""},
        {false, "wait", reply_status::malformed, "expected an amount"},
        {false, "vcd a b", reply_status::malformed, "expected \"vcd FILE\" or \"vcd stop\""},
        {false, "force M.LEVEL", reply_status::malformed, "expected a value for M.LEVEL (%IW3)"},
        {false, "force NOPE 1", reply_status::unknown_name, "unknown variable \"NOPE\""},
        {false, "expect NOPE 1", reply_status::unknown_name, "unknown variable \"NOPE\""},
        {false, "force M.RUN 7", reply_status::wrong_type, "expected a BOOL"},
        {false, "force M.LEVEL abc", reply_status::wrong_type, "expected an INT"},
        {false, "force M.LEVEL T#1s", reply_status::wrong_type, "expected an INT"},
        {false, "force M.LEVEL 40000", reply_status::out_of_range, "from -32768 to 32767"},
        {false, "force M.LEVEL INT#40000", reply_status::out_of_range, "from -32768 to 32767"},
        {false, "force M.SI -129", reply_status::out_of_range, "SINT"},
        {false, "force M.PCT 101", reply_status::out_of_range, "M.PCT"},
        {false, "set M.PCT 1", reply_status::not_located, "is not located"},
        {true, "not json", reply_status::malformed, "expected {\"command\": VERB, ...}"},
        {true, "[1, 2]", reply_status::malformed, "expected {\"command\": VERB, ...}"},
        {true, R"({"command": 5})", reply_status::malformed, "expected {\"command\": VERB, ...}"},
        {true, R"({"command": "jump"})", reply_status::malformed, "unknown command \"jump\""},
        {true, R"({"command": "step", "cycles": 0})", reply_status::malformed, "at least 1"},
        {true, R"({"command": "step", "cycles": -1})", reply_status::malformed, "one amount"},
        {true, R"({"command": "step", "ms": 20})", reply_status::malformed, "a number of cycles"},
        {true, R"({"command": "wait"})", reply_status::malformed, "expected an amount"},
        {true, R"({"command": "wait", "cycles": 1, "ms": 2})", reply_status::malformed, "one amount"},
        {true, R"({"command": "log", "level": 4, "text": "x"})", reply_status::malformed, "0 to 3"},
        {true, R"({"command": "log", "level": 1})", reply_status::malformed, "\"text\""},
        {true, R"({"command": "log", "level": 1, "text": ")" + std::string(16364, 'x') + R"("})",
         reply_status::out_of_range, "at most 16363 bytes"},
        {true, R"({"command": "expect", "name": "M.PCT", "value": "1", "within": 2, "for": 2})",
         reply_status::malformed, "not both"},
        {true, R"({"command": "get", "names": "M.PCT"})", reply_status::malformed, "a list of variable names"},
        {true, R"({"command": "get"})", reply_status::malformed, "after get"},
        {true, R"({"command": "vcd"})", reply_status::malformed, "vcd FILE"},
        {true, R"({"command": "stats", "reset": "yes"})", reply_status::malformed, "true or false"},
        {true, R"({"command": "force", "name": "M.LEVEL", "value": 1.5})", reply_status::malformed, "a whole number"},
        {true, R"({"command": "force", "name": "M.LEVEL 1 force M.RUN", "value": "1"})", reply_status::malformed,
         "expected a variable name"},
        {true, R"({"command": "force", "name": "NOPE", "value": "1"})", reply_status::unknown_name, "unknown variable"},
        {true, R"({"command": "release", "names": ["M.LEVEL", "NOPE"]})", reply_status::unknown_name, "NOPE"},
        {true, R"({"command": "trace", "names": ["NOPE"]})", reply_status::unknown_name, "NOPE"},
        {true, R"({"command": "force", "name": "M.LEVEL", "value": 40000})", reply_status::out_of_range, "INT"},
        {true, R"({"command": "force", "name": "M.MSG", "value": ")" + std::string(127, 'x') + R"("})",
         reply_status::out_of_range, "STRING"},
        {true, R"({"command": "force", "name": "M.RUN", "value": "maybe"})", reply_status::wrong_type, "BOOL"},
        {true, R"({"command": "set", "name": "M.PCT", "value": 1})", reply_status::not_located, "not located"},
        {true, R"({"command": "expect", "name": "M.PCT", "value": "10", "within": 0})", reply_status::malformed,
         "at least 1 cycle"},
        {true, R"({"command": "expect", "name": "M.PCT", "value": "1\n expect M.RUN 1"})", reply_status::malformed,
         "expected a value"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.input);
        // A fresh reply for each row, since the count of errors below must be that of this input
        // alone.
        reply refusal;
        std::optional<host_command> c = r.json ? parse_command_json(r.input, fixture_map(), &refusal)
                                          : parse_command(r.input, fixture_map(), &refusal);
        // Fatal, so the first input that is wrongly accepted ends the whole test and later rows
        // are not tried.
        ASSERT_FALSE(c.has_value());
        // Comparing the names of the statuses makes a failure print words such as out_of_range
        // where the enum would give nothing readable.
        EXPECT_EQ(status_name(refusal.status), std::string(status_name(r.status)));
        // A refusal carries exactly one error here, and the next line indexes it.
        ASSERT_EQ(refusal.errors.size(), 1u);
        EXPECT_NE(refusal.errors[0].find(r.message), std::string::npos) << refusal.errors[0];
        // The JSON form must say the same as the reply: ok is false, the status is its name, and
        // the error is the full message, not just the part the row lists.
        const json_object j = render_json(refusal);
        EXPECT_EQ(j["ok"], false);
        EXPECT_EQ(j["status"], status_name(r.status));
        EXPECT_EQ(j["error"], refusal.errors[0]);
    }
}

// The JSON of a step: the cycle and the watched values of its last sample.
void j_check_step(const json_object &j, uint64_t cycle) {
    EXPECT_EQ(j["command"], "step");
    EXPECT_EQ(j["status"], "ok");
    EXPECT_EQ(j["cycle"], cycle);
    // Zero holds only because the calling test neither forces nor sets M.LEVEL before it steps.
    EXPECT_EQ(j["sample"]["values"]["M.LEVEL"], 0);
    // The tick depends on how long the session ran, so only its type is checked.
    EXPECT_TRUE(j["sample"]["tick"].is_number());
}

// A running session of the fixture module, its cycles going.
class CommandRun : public ::testing::Test {
protected:
    // The order matters: the module is opened, bound to the map, given to the session, and only
    // then are cycles started. A failed ASSERT here skips the test body, but TearDown still runs.
    void SetUp() override {
        std::string error;
        mod_ = module::open(PLC_FIXTURE_MODULE_PATH, need_lifecycle | need_debugger | need_logs, &error);
        ASSERT_NE(mod_, nullptr) << error;
        ASSERT_TRUE(mod_->bind(fixture_map(), &error)) << error;
        s_.emplace(*mod_, fixture_map());
        session_settings settings;
        // No test of this fixture takes samples from the session itself, so none need to be queued
        // for it.
        settings.queue_samples = false;
        ASSERT_TRUE(s_->start(settings, &error)) << error;
        s_->begin_cycles();
    }
    void TearDown() override {
        // The session is absent if SetUp failed before creating it.
        if (s_) s_->stop();
    }

    // Takes a line the whole way, from parsing to execution. A refusal by the parser is returned
    // in the same reply type as one from execute, so a test need not know which stage refused. The
    // context is built anew for each call, which lets several threads call this at once, each with
    // its own watch list.
    reply run(const std::string &line, std::vector<const variable *> *traced = nullptr, bool refuse_forced = false) {
        reply r;
        std::optional<host_command> c = parse_command(line, fixture_map(), &r);
        if (!c) return r;
        command_context ctx(*mod_, fixture_map(), *s_);
        ctx.traced = traced;
        ctx.refuse_writes_under_force = refuse_forced;
        return execute(*c, ctx);
    }

    // Dereferences the result of find unchecked, so the name must be one the fixture map has.
    const variable &var(const char *name) { return *fixture_map().find(name); }

    // Declared before the session on purpose: members are destroyed in reverse order, so the
    // session goes first and never outlives the module it was built on.
    std::unique_ptr<module> mod_;
    std::optional<session> s_;
};

// Follows two forces from placing to release, checking after each command that the reply, its text
// and JSON forms, and the session's own state agree.
TEST_F(CommandRun, ForceReleaseAndReleaseAll) {
    reply r = run("force M.LEVEL 3");
    ASSERT_TRUE(r.ok()) << r.errors.at(0);
    EXPECT_EQ(r.detail, "force M.LEVEL (%IW3) = 3");
    EXPECT_EQ(render_text(r), "");  // the console prints nothing for a force
    json_object j = render_json(r);
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["command"], "force");
    EXPECT_EQ(j["status"], "ok");
    EXPECT_EQ(j["detail"], "force M.LEVEL (%IW3) = 3");
    EXPECT_EQ(j["variable"]["name"], "M.LEVEL");
    EXPECT_EQ(j["value"], 3);
    // Asks the session directly, since the reply alone would only show what execute claims to have
    // done.
    EXPECT_TRUE(s_->forced(var("M.LEVEL").index));

    ASSERT_TRUE(run("force M.RUN TRUE").ok());
    r = run("forces");
    // M.RUN comes first although it was forced second, so the list is not in the order the forces
    // were placed. The JSON list has the same order, which is why index 1 below is M.LEVEL.
    EXPECT_EQ(render_text(r), "FORCED M.RUN (%IX0.0) = 1\nFORCED M.LEVEL (%IW3) = 3\n");
    j = render_json(r);
    ASSERT_EQ(j["forces"].size(), 2u);
    EXPECT_EQ(j["forces"][1]["variable"]["name"], "M.LEVEL");
    EXPECT_EQ(j["forces"][1]["value"], 3);
    // The program reads the force: the next cycle's sample has it.
    r = run("get M.LEVEL");
    EXPECT_EQ(render_text(r), "M.LEVEL (%IW3) = 3 (forced)\n");

    r = run("release M.LEVEL");
    ASSERT_TRUE(r.ok()) << r.errors.at(0);
    EXPECT_EQ(render_json(r)["variables"][0]["name"], "M.LEVEL");
    EXPECT_FALSE(s_->forced(var("M.LEVEL").index));
    // Releasing a named variable that has no force is refused, unlike the bare release further
    // down.
    r = run("release M.LEVEL");
    EXPECT_EQ(r.status, reply_status::not_forced);
    EXPECT_EQ(r.errors.at(0), "not forced: M.LEVEL");
    EXPECT_EQ(render_json(r)["status"], "not_forced");

    // The force on M.RUN is still in place here, so this release has something to remove.
    r = run("release");
    ASSERT_TRUE(r.ok()) << r.errors.at(0);
    EXPECT_EQ(r.detail, "release every force");
    j = render_json(r);
    EXPECT_EQ(j["command"], "release");
    EXPECT_EQ(j["status"], "ok");
    // A release of everything names no variables: the list is present but empty.
    EXPECT_EQ(j["variables"], json_object::array());
    EXPECT_TRUE(s_->forces().empty());
    EXPECT_EQ(render_text(run("forces")), "no force in place\n");
}

// Timing decides which cycle the pause lands on, so later cycle numbers are checked relative to
// it.
TEST_F(CommandRun, PauseStepResume) {
    std::vector<const variable *> traced = {&var("M.LEVEL"), &var("%QX0.0")};
    reply r = run("pause", &traced);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.cycle.has_value());
    // If the pause came after cycle 40, for example, step 3 must end paused after cycle 43.
    const uint64_t held = *r.cycle;
    EXPECT_EQ(render_text(r), "paused after cycle " + std::to_string(held) + "\n");
    EXPECT_EQ(render_json(r)["cycle"], held);
    EXPECT_TRUE(s_->paused());

    r = run("step 3", &traced);
    ASSERT_TRUE(r.ok()) << r.errors.at(0);
    ASSERT_EQ(r.cycle, held + 3);
    ASSERT_TRUE(r.line.has_value());
    const std::string text = render_text(r);
    const std::string head = "paused after cycle " + std::to_string(held + 3) + "\ntick ";
    // Only the start of the text is compared, because the tick number that follows cannot be known
    // beforehand.
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
    // The watched values follow the order of the list, and the variable looked up as %QX0.0 is
    // printed under its name, M.LAMP.
    EXPECT_NE(text.find("  M.LEVEL=0 M.LAMP=0\n"), std::string::npos) << text;
    j_check_step(render_json(r), held + 3);
    // A step runs its cycles and then holds again; only resume lets the timer go on.
    EXPECT_TRUE(s_->paused());

    r = run("resume", &traced);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.running_already);
    EXPECT_EQ(render_text(r), "running from cycle " + std::to_string(*r.cycle) + "\n");
    EXPECT_FALSE(s_->paused());
    // Resuming a running session changes nothing and is reported through a flag of its own.
    r = run("resume", &traced);
    EXPECT_TRUE(r.running_already);
    EXPECT_EQ(render_text(r), "running already\n");
    EXPECT_EQ(render_json(r)["running_already"], true);
}

// The same set is tried twice under one force, first with refuse_writes_under_force on and then
// with the default.
TEST_F(CommandRun, SetUnderAForceIsRefusedOnlyWhenTheCallerAsks) {
    ASSERT_TRUE(run("force M.LEVEL 3").ok());
    reply r = run("set M.LEVEL 5", nullptr, true);
    EXPECT_EQ(r.status, reply_status::forced);
    EXPECT_EQ(r.errors.at(0), "M.LEVEL (%IW3) is forced: release it before set writes its cell");
    EXPECT_EQ(render_json(r)["status"], "forced");
    // The cell reads 0 while the force is 3: a force does not change the stored cell, so this
    // shows that the refused set wrote nothing.
    EXPECT_EQ(static_cast<int16_t>(mod_->read_cell(var("M.LEVEL"))), 0);  // nothing written
    // The console's and a scenario's set writes the cell the force hides.
    r = run("set M.LEVEL 5");
    EXPECT_TRUE(r.ok());
    // The cell now holds 5 although the force was never released.
    EXPECT_EQ(static_cast<int16_t>(mod_->read_cell(var("M.LEVEL"))), 5);
}

TEST_F(CommandRun, UnknownNamesAtRunTimeAndTheWatchList) {
    std::vector<const variable *> traced;
    // One unknown name refuses the whole get: the text is empty, without even the value of
    // M.LEVEL.
    reply r = run("get M.LEVEL NOPE", &traced);
    EXPECT_EQ(r.status, reply_status::unknown_name);
    EXPECT_NE(r.errors.at(0).find("unknown variable \"NOPE\""), std::string::npos);
    EXPECT_EQ(render_text(r), "");
    ASSERT_TRUE(run("trace M.PCT M.LEVEL", &traced).ok());
    // The list keeps the order in which the names were given and holds pointers into the fixture
    // map.
    EXPECT_EQ(traced, (std::vector<const variable *>{&var("M.PCT"), &var("M.LEVEL")}));
    // Untrace goes on past a name it does not know, and says so.
    r = run("untrace NOPE M.PCT", &traced);
    EXPECT_EQ(r.status, reply_status::unknown_name);
    EXPECT_EQ(r.errors.size(), 1u);
    // M.PCT was removed although the reply is a refusal, so a failed untrace may still have
    // changed the list.
    EXPECT_EQ(traced, (std::vector<const variable *>{&var("M.LEVEL")}));
    r = run("trace", &traced);
    // Without names, trace changes nothing and lists what is watched and forced.
    EXPECT_EQ(render_text(r), "watched: M.LEVEL\nforced: none\n");
}

// A protocol server's thread and the console's issue commands at the same
// time, each on its own thread with its own context, as they do in a run:
// nothing here orders them.
TEST_F(CommandRun, SeveralThreadsAtOnce) {
    const char *const kForcer[] = {"force M.LEVEL 7", "force M.RUN TRUE", "release M.RUN", "release", "forces"};
    const char *const kStepper[] = {"pause", "step 2", "resume", "get M.LEVEL", "stats"};
    // Atomic because all four workers may add to it.
    std::atomic<int> unexpected{0};
    auto worker = [&](const char *const *lines, std::size_t n, unsigned seed) {
        // Each worker owns its watch list, so the threads share only the module, the session and
        // the read-only map.
        std::vector<const variable *> traced;
        for (unsigned round = 0; round < 15; ++round) {
            // Both lists have five lines, and 7 shares no factor with 5, so five rounds visit each
            // line once and 15 rounds visit it three times. Seed 0 gives the order 0, 2, 4, 1, 3
            // and seed 3 gives 3, 0, 2, 4, 1, so two workers on one list issue different lines in
            // the same round.
            const char *line = lines[(round * 7 + seed) % n];
            reply r = run(line, &traced);
            // Another thread may have released first, or paused, stepped or
            // resumed in between: those are the only refusals there can be.
            if (!r.ok() && r.status != reply_status::not_forced && r.status != reply_status::unavailable) {
                ADD_FAILURE() << line << ": " << status_name(r.status) << " " << r.errors.at(0);
                ++unexpected;
            }
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(worker, kForcer, std::size(kForcer), 0u);
    threads.emplace_back(worker, kForcer, std::size(kForcer), 3u);
    threads.emplace_back(worker, kStepper, std::size(kStepper), 1u);
    threads.emplace_back(worker, kStepper, std::size(kStepper), 4u);
    // The workers use the fixture and the counter by reference, so all must have ended before the
    // checks below and before this scope is left.
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(unexpected.load(), 0);
    // Whatever the order was, the session is whole: every force releases and
    // the cycles run on.
    ASSERT_TRUE(run("release").ok());
    EXPECT_TRUE(s_->forces().empty());
    // The reply is ignored because the last worker may have left the session paused or running;
    // either way it must be running afterwards.
    run("resume");
    EXPECT_FALSE(s_->paused());
    reply r = run("get M.LEVEL");
    EXPECT_TRUE(r.ok()) << r.errors.at(0);
}

}  // namespace
}  // namespace plc_host

namespace plc_host {
namespace {

// load runs plc-build and loads a library: a face that has not offered it
// (the web page, OPC UA, a scenario) is refused before anything is read.
TEST_F(CommandRun, LoadIsRefusedWhereTheFaceDoesNotOfferIt) {
    // The context that run builds never enables load, so the refusal comes from its default. The
    // file name does not matter: the status is not_offered, not an error about a file that cannot
    // be found.
    reply r = run("load --dry-run missing.so");
    EXPECT_EQ(r.status, reply_status::not_offered);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], "load is offered by the console, attach, run --watch and a page served on loopback only");
}

}  // namespace
}  // namespace plc_host
