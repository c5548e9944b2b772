// watch_test.cpp - plc-host run --watch: when the sources count as saved,
// what a build gives, and the loop end to end (a save that does not build
// leaves the program running).
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "child_run.h"
#include "watch.h"

namespace plc_host::watch {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char *kGood = "PROGRAM P\nVAR N : INT; END_VAR\n    N := N + 1;\nEND_PROGRAM\n";
const char *kChanged = "PROGRAM P\nVAR N : INT; M : INT; END_VAR\n    N := N + 2;\n    M := N;\nEND_PROGRAM\n";
const char *kBroken = "PROGRAM P\nVAR N : INT; END_VAR\n    N := N + ;\nEND_PROGRAM\n";

class WatchDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "plc-watch-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string write(const std::string &name, const std::string &text) {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::trunc) << text;
        return p.string();
    }
    fs::path dir_;
};

TEST_F(WatchDir, ASaveIsDueOnceItHeldStillAndOnlyOnce) {
    const std::string a = write("a.st", kGood), b = write("b.st", kGood);
    sources s({a, b}, 300ms);
    const steady::time_point t0 = steady::now();
    EXPECT_FALSE(s.due(t0)) << "nothing changed since the start";
    EXPECT_FALSE(s.due(t0 + 10s));

    write("b.st", kChanged);
    EXPECT_FALSE(s.due(t0 + 10s)) << "seen changing: not built at once";
    EXPECT_FALSE(s.due(t0 + 10s + 200ms)) << "not held still for the settle time yet";
    EXPECT_TRUE(s.due(t0 + 10s + 300ms));
    s.taken();
    EXPECT_FALSE(s.due(t0 + 20s)) << "what was built is not due again";

    // A file that is gone (a save by rename, half done) is waited for.
    fs::remove(dir_ / "a.st");
    EXPECT_FALSE(s.due(t0 + 30s));
    EXPECT_FALSE(s.due(t0 + 40s));
    write("a.st", kChanged);
    EXPECT_FALSE(s.due(t0 + 50s));
    EXPECT_TRUE(s.due(t0 + 51s));
}

// plc-host moves into its state folder once the run starts: a source named
// relative to where it was started is still the one watched.
TEST_F(WatchDir, ARelativeNameIsTheFileWhereTheRunStarted) {
    write("rel.st", kGood);
    const fs::path started = fs::current_path();
    fs::current_path(dir_);
    sources s({"rel.st"}, 300ms);
    ASSERT_EQ(s.files().size(), 1u);
    EXPECT_EQ(s.files()[0], (dir_ / "rel.st").lexically_normal().string());
    const fs::path elsewhere = dir_ / "state";
    fs::create_directory(elsewhere);
    fs::current_path(elsewhere);
    const steady::time_point t0 = steady::now();
    EXPECT_FALSE(s.due(t0));
    write("rel.st", kChanged);
    EXPECT_FALSE(s.due(t0 + 1s));
    EXPECT_TRUE(s.due(t0 + 2s)) << "the save was not seen from the state folder";
    fs::current_path(started);
}

TEST_F(WatchDir, ABuildGivesTheModuleOrPlcBuildsDiagnostics) {
    const struct {
        const char *what;
        const char *source;
        std::string tool;
        bool ok;
        const char *said;
    } cases[] = {
        {"good sources", kGood, PLC_BUILD_BINARY, true, ""},
        {"a syntax error", kBroken, PLC_BUILD_BINARY, false, "error"},
        {"no plc-build", kGood, (dir_ / "no-such-plc-build").string(), false, "cannot run"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string src = write("p.st", c.source);
        const std::string out = (dir_ / ("out" + std::to_string(++n) + ".so")).string();
        const build_result r = build(c.tool, {src}, out);
        EXPECT_EQ(r.ok, c.ok) << r.diagnostics;
        EXPECT_NE(r.diagnostics.find(c.said), std::string::npos) << r.diagnostics;
        if (c.ok) {
            EXPECT_EQ(r.module, out);
            EXPECT_TRUE(fs::is_regular_file(out));
            EXPECT_TRUE(fs::is_regular_file(dir_ / ("out" + std::to_string(n) + ".json")));
        } else {
            EXPECT_TRUE(r.module.empty());
        }
    }
}

// The loop: a save that does not build prints plc-build's diagnostics and
// the run goes on (a later save is still seen and built); the run ends on
// Ctrl-C as a run does, not on the failed build.
TEST_F(WatchDir, AFailedBuildPrintsItsDiagnosticsAndLeavesTheProgramRunning) {
    const std::string src = write("prog.st", kGood);
    int phase = 0;
    plc_test::child_options o;
    o.dir = dir_.string();
    o.limit = std::chrono::seconds(90);
    o.on_output = [&](pid_t pid, const std::string &out) {
        if (phase == 0 && out.find("watching 1 source file") != std::string::npos) {
            write("prog.st", kBroken);
            phase = 1;
        }
        // plc-build's diagnostics (standard output; the warning that goes
        // with them is on standard error).
        if (phase == 1 && out.find("prog.st:3:") != std::string::npos) {
            write("prog.st", kChanged);
            phase = 2;
        }
        // The next build came: the run outlived the failed one.
        if (phase == 2 && out.find("watch: built") != std::string::npos) {
            kill(pid, SIGINT);
            return true;
        }
        return false;
    };
    const plc_test::child_outcome r =
        plc_test::run_child(PLC_HOST_BINARY, {"--tick-ms", "10", "run", "--watch", src, "--duration", "60s"}, o);
    const std::string all = r.out + r.err;
    EXPECT_EQ(phase, 2) << all;
    EXPECT_EQ(r.status, 130) << all;  // ended by Ctrl-C, as any run
    EXPECT_NE(all.find("prog.st:3:"), std::string::npos) << "plc-build's diagnostic is not shown:\n" << all;
    EXPECT_NE(all.find("the program running is left as it is"), std::string::npos) << all;
    EXPECT_EQ(all.find("Traceback"), std::string::npos);
}

TEST_F(WatchDir, AFirstBuildThatFailsStartsNothing) {
    const std::string src = write("prog.st", kBroken);
    const plc_test::child_outcome r =
        plc_test::run_child(PLC_HOST_BINARY, {"run", "--watch", src, "--duration", "1s"}, {});
    EXPECT_NE(r.status, 0);
    EXPECT_NE((r.out + r.err).find("the first build failed"), std::string::npos) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("base tick"), std::string::npos) << "a PLC was started:\n" << r.out << r.err;
}

}  // namespace
}  // namespace plc_host::watch
