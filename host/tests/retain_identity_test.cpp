// Retained values across program versions, end to end: plc-build makes
// three versions of one program, plc-host runs one after the other in the
// same directory, and the values must follow the variables by name.
//   v1: RETAIN a, b : INT (sets a := 1111, b := 2222 once)
//   v2: the same two declarations swapped
//   v3: a retained DINT d := 7 in front of them
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "child_run.h"
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

const std::string kV1 = PLC_RETAIN_V1, kV2 = PLC_RETAIN_V2, kV3 = PLC_RETAIN_V3;

struct outcome {
    int status = -1;
    std::string out, err;
    std::vector<nlohmann::json> events;
    // The first value of each traced variable, by name.
    std::map<std::string, int64_t> first;
    // The "retain" event, or null.
    nlohmann::json retain;
};

std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class Versions : public testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("plc_retain_versions_" + std::to_string(getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "out");
    }
    void TearDown() override { fs::remove_all(dir); }

    // plc-host with `args`, its current directory the test's (where the
    // retain files are).
    outcome host(const std::vector<std::string> &args) {
        plc_test::child_options options;
        options.dir = dir.string();
        plc_test::child_outcome c = plc_test::run_child(PLC_HOST_BINARY, args, options);
        outcome o;
        o.status = c.status;
        o.out = std::move(c.out);
        o.err = std::move(c.err);
        std::istringstream lines(o.out);
        for (std::string line; std::getline(lines, line);) {
            nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_discarded()) continue;
            if (j.value("event", "") == "value" && !o.first.count(j["variable"]["name"]))
                o.first[j["variable"]["name"]] = j["value"].get<int64_t>();
            if (j.value("event", "") == "retain") o.retain = j;
            o.events.push_back(j);
        }
        return o;
    }
    // A few cycles of a version, tracing its retained variables; the stop
    // saves them.
    outcome run(const std::string &module, const std::string &trace, std::vector<std::string> more = {}) {
        std::vector<std::string> args = more;
        args.push_back("--module");
        args.push_back(module);
        for (const char *a : {"run", "--idle", "--duration", "3 cycles", "--no-control", "--json", "--trace"})
            args.push_back(a);
        args.push_back(trace);
        outcome o = host(args);
        EXPECT_EQ(o.status, 0) << o.out << o.err;
        return o;
    }
    static std::vector<std::string> names(const nlohmann::json &list) {
        std::vector<std::string> out;
        for (const auto &e : list) out.push_back(e["name"]);
        return out;
    }

    fs::path dir;
};

TEST_F(Versions, SwappedDeclarationsKeepTheirValuesByName) {
    outcome first = run(kV1, "a,b");
    EXPECT_EQ(first.first["a"], 1111);
    EXPECT_EQ(first.first["b"], 2222);
    EXPECT_TRUE(first.retain.is_null()) << first.retain;
    EXPECT_TRUE(fs::exists(dir / "retain_buffer_file.layout"));

    outcome second = run(kV2, "a,b");
    EXPECT_EQ(second.first["a"], 1111);
    EXPECT_EQ(second.first["b"], 2222);
    ASSERT_FALSE(second.retain.is_null()) << second.out;
    EXPECT_EQ(second.retain["outcome"], "migrated");
    EXPECT_EQ(names(second.retain["carried"]), (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(second.retain["reset"].empty());
    EXPECT_TRUE(second.retain["dropped"].empty());
    EXPECT_TRUE(fs::exists(dir / "retain_buffer_file.old"));

    // Back to the first version: carried over once more, the other way.
    outcome third = run(kV1, "a,b");
    EXPECT_EQ(third.first["a"], 1111);
    EXPECT_EQ(third.first["b"], 2222);
}

TEST_F(Versions, DintAddedInFrontKeepsTheIntsAndStartsAtItsInitialValue) {
    run(kV1, "a,b");
    outcome o = run(kV3, "a,b,d");
    EXPECT_EQ(o.first["a"], 1111);
    EXPECT_EQ(o.first["b"], 2222);
    EXPECT_EQ(o.first["d"], 7);
    ASSERT_FALSE(o.retain.is_null()) << o.out;
    EXPECT_EQ(names(o.retain["reset"]), std::vector<std::string>{"d"});
    EXPECT_TRUE(o.retain["reset"][0]["was"].is_null());

    // And back: d is dropped, a and b come home.
    outcome back = run(kV1, "a,b");
    EXPECT_EQ(back.first["a"], 1111);
    EXPECT_EQ(back.first["b"], 2222);
    EXPECT_EQ(names(back.retain["dropped"]), std::vector<std::string>{"d"});
}

TEST_F(Versions, TextReportListsWhatWasCarriedResetAndDropped) {
    run(kV1, "a,b");
    outcome o = host({"--module", kV3, "run", "--idle", "--duration", "2 cycles", "--no-control"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("retained data: the retained layout changed"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("  carried over: a (INT), b (INT)"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("  reset: d (DINT, new)"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("  dropped: none"), std::string::npos) << o.out;
}

TEST_F(Versions, LogsStartsUnderTheMapsIdentifierAndKeepsTheFile) {
    run(kV1, "a,b");
    outcome logs = host({"--module", kV1, "logs"});
    ASSERT_EQ(logs.status, 0) << logs.err;
    outcome o = run(kV2, "a,b");
    EXPECT_EQ(o.first["a"], 1111);
    EXPECT_EQ(o.first["b"], 2222);
}

TEST_F(Versions, MapOfAnotherRetainedSizeIsRefusedBeforeAnyFileIsWritten) {
    // logs binds no map to the module's debug table: the retained size is
    // what stops a file of the wrong layout being written.
    run(kV1, "a,b");
    const std::string written = slurp(dir / "retain_buffer_file");
    std::string v3_map = kV3;
    v3_map.replace(v3_map.size() - 3, 3, ".json");
    outcome o = host({"--module", kV1, "--map", v3_map, "logs"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("its retained size is 8 bytes, the module's 4"), std::string::npos) << o.err;
    EXPECT_EQ(slurp(dir / "retain_buffer_file"), written);
    EXPECT_FALSE(fs::exists(dir / "retain_buffer_file.old"));
}

TEST_F(Versions, FileWithoutItsLayoutIsKeptAsideAndNotLoaded) {
    // As a file written before layouts were kept beside it.
    run(kV1, "a,b");
    const std::string written = slurp(dir / "retain_buffer_file");
    fs::remove(dir / "retain_buffer_file.layout");
    outcome o = run(kV3, "a,b,d");
    EXPECT_EQ(o.first["a"], 0);
    EXPECT_EQ(o.first["b"], 0);
    EXPECT_EQ(o.first["d"], 7);
    ASSERT_FALSE(o.retain.is_null()) << o.out;
    EXPECT_EQ(o.retain["outcome"], "not loaded");
    EXPECT_EQ(slurp(dir / "retain_buffer_file.old"), written);
}

TEST_F(Versions, SameExplicitPlcIdNeverLoadsAnotherLayout) {
    run(kV1, "a,b", {"--plc-id", "0a1b"});
    outcome o = run(kV2, "a,b", {"--plc-id", "0a1b"});
    EXPECT_EQ(o.first["a"], 1111);
    EXPECT_EQ(o.first["b"], 2222);
    EXPECT_EQ(o.retain["outcome"], "migrated");
}

TEST_F(Versions, AnotherExplicitPlcIdIsWhatTheFileCarries) {
    run(kV1, "a,b", {"--plc-id", "0a1b"});
    // The header holds the identifier given, not the map's.
    const std::string file = slurp(dir / "retain_buffer_file");
    ASSERT_GE(file.size(), 10u);
    EXPECT_EQ(file.substr(4, 6), std::string("\x02\x00\x00\x00\x0a\x1b", 6));
    outcome o = run(kV1, "a,b");  // now under the map's identifier: carried over
    EXPECT_EQ(o.first["a"], 1111);
    EXPECT_EQ(o.retain["outcome"], "migrated");
}

}  // namespace
