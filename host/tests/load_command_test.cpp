// The load command as a user gives it to plc-host's console: a module that
// plc-build made, ST sources built first, a dry run, and a build that fails
// and leaves the running program as it was. The built binary is run as a
// user runs it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_run.h"

namespace {

namespace fs = std::filesystem;

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << "no \"" << (part) << "\" in:\n" << (text)
#define EXPECT_LACKS(text, part) EXPECT_EQ((text).find(part), std::string::npos) << "\"" << (part) << "\" in:\n" << (text)

fs::path scratch() {
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    fs::path dir = fs::temp_directory_path() / ("plc_host_load_" + std::to_string(getpid()) + "_" + info->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

plc_test::child_outcome console(const fs::path &dir, const std::string &input) {
    plc_test::child_options options;
    options.input = input;
    options.dir = dir.string();
    options.env = {std::string("PLC_BUILD=") + PLC_BUILD_BINARY};
    return plc_test::run_child(PLC_HOST_BINARY, {"console", "--module", PLC_CHANGE_V1, "--no-control"}, options);
}

// A dry run reports and changes nothing; the load swaps the rebuilt module in
// with the count going on; the program built from its sources comes back.
TEST(LoadCommand, DryRunThenModuleThenSourcesEachReportTheChange) {
    const fs::path dir = scratch();
    plc_test::child_outcome o = console(dir, std::string("wait 10 cycles\n") +
                                                 "load --dry-run " + PLC_CHANGE_V2 + "\n"
                                                 "get GONE\n"
                                                 "load " + PLC_CHANGE_V2 + "\n"
                                                 "get STARTS.CV ADDED\n"
                                                 "get GONE\n"
                                                 "load " + PLC_CHANGE_V1_SOURCE + "\n"
                                                 "get GONE STARTS.CV\n"
                                                 "quit\n");
    EXPECT_EQ(o.status, 2) << o.out << o.err;  // the get of a variable gone
    EXPECT_HAS(o.out, "4 new, 1 dropped, 1 type changed\nnew: ADDED, TABLE[4], TABLE[5], MORE\ndropped: GONE\n"
                      "warning: type changed, reset to its initial value: WIDTH (INT -> DINT)\n"
                      "dry run: nothing was changed\n");
    EXPECT_HAS(o.out, "STARTS.CV = 1\nADDED = ");
    EXPECT_HAS(o.err, "console:6: unknown variable \"GONE\"");
    EXPECT_HAS(o.out, "1 new, 4 dropped, 1 type changed\nnew: GONE\ndropped: ADDED, TABLE[4], TABLE[5], MORE\n");
    EXPECT_HAS(o.out, "cycle");  // the timeline
    EXPECT_HAS(o.out, "online change: ");
    // GONE starts again from its initial value; the start edge is not seen again.
    EXPECT_HAS(o.out, "GONE = 1\nSTARTS.CV = 1\n");
}

// A build that fails shows plc-build's diagnostics and leaves the running
// program untouched; so does a file that is no module.
TEST(LoadCommand, AFailedBuildLeavesTheRunningProgram) {
    const fs::path dir = scratch();
    {
        std::ofstream bad(dir / "broken.st");
        bad << "PROGRAM P\nVAR X : INT; END_VAR\n    X := X +;\nEND_PROGRAM\n";
        std::ofstream junk(dir / "junk.so");
        junk << "not a library";
    }
    plc_test::child_outcome o = console(dir, "wait 5 cycles\n"
                                             "load broken.st\n"
                                             "load junk.so\n"
                                             "load notes.txt\n"
                                             "wait 5 cycles\n"
                                             "get GONE\n"
                                             "quit\n");
    EXPECT_EQ(o.status, 2) << o.out << o.err;
    EXPECT_HAS(o.err, "console:2: plc-build failed; the running program is untouched:\n");
    EXPECT_HAS(o.err, "broken.st:3:");
    EXPECT_HAS(o.err, "console:3: ");
    EXPECT_HAS(o.err, "console:4: expected one FILE.so or ST sources (FILE.st...), found \"notes.txt\"");
    EXPECT_HAS(o.out, "GONE = ");
    EXPECT_LACKS(o.out, "online change");
}

}  // namespace
