// build_units_test.cpp - plc-build's build: long bodies split into part
// functions, the module compiled as several units at once, the cache of
// compiled units, --debug, and their options.
//
// Each case builds into a folder of its own with a cache folder of its own,
// so that no other build's objects are found.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "st_module.h"

namespace fs = std::filesystem;
using plc::sttest::Module;
using plc::sttest::run_plc_build;

namespace {

struct Scratch {
    std::string dir;
    Scratch() {
        std::string t = (fs::temp_directory_path() / "plc_build_units_XXXXXX").string();
        std::vector<char> b(t.begin(), t.end());
        b.push_back(0);
        dir = mkdtemp(b.data());
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    void write(const std::string &name, const std::string &text) const { std::ofstream(path(name)) << text; }
};

std::string read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The objects in a cache folder.
std::set<std::string> objects(const std::string &cache) {
    std::set<std::string> names;
    if (!fs::exists(cache)) return names;
    for (const auto &e : fs::directory_iterator(cache))
        if (e.path().extension() == ".o") names.insert(e.path().filename().string());
    return names;
}

// A program of `n` statements that each depend on the one before, with
// `extra` after the declarations: long enough to be split when n is large.
std::string chain_program(int n, const std::string &vars, const std::string &before, const std::string &after) {
    std::string s = "PROGRAM P\nVAR\n  X : DINT := 1;\n  STEPS : DINT;\n" + vars + "END_VAR\n" + before;
    for (int k = 0; k < n; ++k) {
        s += "X := (X * 3 + " + std::to_string(k) + ") MOD 1000003;\n";
        s += "STEPS := STEPS + 1;\n";
        if (k == n / 2) s += after;
    }
    return s + "END_PROGRAM\n";
}

// What the chain leaves in x after `n` steps.
int64_t chain_value(int n) {
    int64_t x = 1;
    for (int k = 0; k < n; ++k) x = (x * 3 + k) % 1000003;
    return x;
}

}  // namespace

// A long body runs as part functions exactly as it would whole; a body with
// a RETURN or with VAR_TEMP locals stays one function, and the RETURN still
// leaves the whole body.
TEST(LongBodies, SplitBodiesRunEveryStatementInOrderAndTheOthersStayWhole) {
    const int n = 400;  // about three times the size at which a body is split
    struct Case {
        const char *what;
        std::string source;
        bool split;
        int64_t steps, x;
    } cases[] = {
        {"plain", chain_program(n, "", "", ""), true, n, chain_value(n)},
        {"with a RETURN halfway", chain_program(n, "", "", "IF STEPS > 0 THEN RETURN; END_IF;\n"), false, n / 2 + 1,
         chain_value(n / 2 + 1)},
        {"with a VAR_TEMP", chain_program(n, "END_VAR\nVAR_TEMP\n  t : DINT;\n", "t := 1;\n", ""), false, n, chain_value(n)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        s.write("prog.st", c.source);
        std::string err;
        ASSERT_EQ(run_plc_build({"--emit-cpp", s.path("cpp"), s.path("prog.st")}, &err), 0) << err;
        const std::string cpp = read_all(s.path("cpp/prog_application.cpp"));
        EXPECT_EQ(cpp.find("_body_part2__(data__);") != std::string::npos, c.split);
        ASSERT_EQ(run_plc_build({"-o", s.path("prog.so"), "--cache-dir", s.path("cache"), s.path("prog.st")}, &err), 0) << err;
        auto m = Module::load(s.path("prog.so"), &err);
        ASSERT_TRUE(m) << err;
        m->init();
        m->cycle(1);
        EXPECT_EQ(m->get_int("STEPS"), c.steps);
        EXPECT_EQ(m->get_int("X"), c.x);
    }
}

namespace {

// Two blocks and a program: small enough to make one unit of blocks beside
// the module's own unit.
std::string two_blocks(int first_step) {
    return "FUNCTION_BLOCK ADDER\nVAR_INPUT a : DINT; END_VAR\nVAR_OUTPUT q : DINT; END_VAR\n  q := a + " + std::to_string(first_step) +
           ";\nEND_FUNCTION_BLOCK\n\n"
           "FUNCTION_BLOCK DOUBLER\nVAR_INPUT a : DINT; END_VAR\nVAR_OUTPUT q : DINT; END_VAR\n  q := a * 2;\nEND_FUNCTION_BLOCK\n\n"
           "PROGRAM P\nVAR\n  f : ADDER;\n  g : DOUBLER;\n  R : DINT;\nEND_VAR\n  f(a := 10);\n  g(a := f.q);\n  R := g.q;\nEND_PROGRAM\n";
}

int64_t run_r(const std::string &so) {
    std::string err;
    auto m = Module::load(so, &err);
    if (!m) {
        ADD_FAILURE() << err;
        return -1;
    }
    m->init();
    m->cycle(1);
    return m->get_int("R");
}

}  // namespace

// Building again compiles nothing; lines that only moved compile nothing;
// a changed block compiles its unit and nothing else, and the module runs
// the new code.
TEST(BuildCache, OnlyAUnitThatChangedIsCompiledAgain) {
    Scratch s;
    const std::string cache = s.path("cache");
    std::string err;
    s.write("prog.st", two_blocks(1));
    ASSERT_EQ(run_plc_build({"-o", s.path("prog.so"), "--cache-dir", cache, s.path("prog.st")}, &err), 0) << err;
    const std::set<std::string> first = objects(cache);
    ASSERT_GE(first.size(), 2u);  // the module's unit and the blocks'
    EXPECT_EQ(run_r(s.path("prog.so")), 22);

    ASSERT_EQ(run_plc_build({"-o", s.path("prog.so"), "--cache-dir", cache, s.path("prog.st")}, &err), 0) << err;
    EXPECT_EQ(objects(cache), first);

    s.write("prog.st", "(* a comment that moves every line *)\n\n" + two_blocks(1));
    ASSERT_EQ(run_plc_build({"-o", s.path("prog.so"), "--cache-dir", cache, s.path("prog.st")}, &err), 0) << err;
    EXPECT_EQ(objects(cache), first);

    s.write("prog.st", two_blocks(5));
    // Another file name: a process keeps a module it loaded once by its name.
    ASSERT_EQ(run_plc_build({"-o", s.path("changed.so"), "--cache-dir", cache, s.path("prog.st")}, &err), 0) << err;
    EXPECT_EQ(objects(cache).size(), first.size() + 1);
    EXPECT_EQ(run_r(s.path("changed.so")), 30);

    // Another compile command is another object, even for the same code.
    ASSERT_EQ(run_plc_build({"-o", s.path("prog.so"), "--cache-dir", cache, "--debug", s.path("prog.st")}, &err), 0) << err;
    EXPECT_EQ(objects(cache).size(), first.size() + 1 + first.size());
}

// A cached object that is damaged (a full disk, a crash while another tool
// wrote it) is compiled again from its unit rather than failing the build
// or linking garbage.
TEST(BuildCache, ADamagedObjectIsCompiledAgain) {
    Scratch s;
    const std::string cache = s.path("cache");
    std::string err;
    s.write("prog.st", two_blocks(1));
    ASSERT_EQ(run_plc_build({"-o", s.path("prog.so"), "--cache-dir", cache, s.path("prog.st")}, &err), 0) << err;
    for (const std::string &o : objects(cache)) std::ofstream(cache + "/" + o, std::ios::trunc) << "not an object";
    ASSERT_EQ(run_plc_build({"-o", s.path("again.so"), "--cache-dir", cache, s.path("prog.st")}, &err), 0) << err;
    EXPECT_EQ(run_r(s.path("again.so")), 22);
    for (const std::string &o : objects(cache)) EXPECT_NE(read_all(cache + "/" + o), "not an object") << o;
}

// Objects of the cache are linked into the module: a folder someone else
// could write to is refused when named, and the build leaves nothing there.
TEST(BuildCache, AFolderOthersMayWriteToIsRefused) {
    Scratch s;
    const std::string cache = s.path("shared");
    fs::create_directory(cache);
    chmod(cache.c_str(), 0777);
    s.write("prog.st", two_blocks(1));
    std::string err;
    EXPECT_EQ(run_plc_build({"-o", s.path("prog.so"), "--cache-dir", cache, s.path("prog.st")}, &err), 1);
    EXPECT_NE(err.find("cannot use the cache folder"), std::string::npos) << err;
    EXPECT_NE(err.find("others may write to it"), std::string::npos) << err;
    EXPECT_TRUE(objects(cache).empty());
    EXPECT_FALSE(fs::exists(s.path("prog.so")));
}

// Debug information only with --debug; --no-cache keeps nothing.
TEST(BuildOptions, DebugInformationOnlyWhenAskedAndNoCacheKeepsNothing) {
    Scratch s;
    s.write("prog.st", two_blocks(1));
    std::string err;
    ASSERT_EQ(run_plc_build({"-o", s.path("plain.so"), "--cache-dir", s.path("plain"), s.path("prog.st")}, &err), 0) << err;
    ASSERT_EQ(run_plc_build({"-o", s.path("debug.so"), "--cache-dir", s.path("debug"), "--debug", s.path("prog.st")}, &err), 0) << err;
    for (const std::string &o : objects(s.path("plain"))) EXPECT_EQ(read_all(s.path("plain/" + o)).find(".debug_info"), std::string::npos);
    ASSERT_FALSE(objects(s.path("debug")).empty());
    for (const std::string &o : objects(s.path("debug"))) EXPECT_NE(read_all(s.path("debug/" + o)).find(".debug_info"), std::string::npos);
    EXPECT_EQ(run_r(s.path("debug.so")), 22);

    setenv("PLC_BUILD_CACHE", s.path("default").c_str(), 1);
    ASSERT_EQ(run_plc_build({"-o", s.path("none.so"), "--no-cache", "-j", "1", s.path("prog.st")}, &err), 0) << err;
    EXPECT_FALSE(fs::exists(s.path("default")));
    EXPECT_EQ(run_r(s.path("none.so")), 22);
    ASSERT_EQ(run_plc_build({"-o", s.path("env.so"), s.path("prog.st")}, &err), 0) << err;
    EXPECT_FALSE(objects(s.path("default")).empty());
}

TEST(BuildOptions, BadValuesAreUsageErrors) {
    Scratch s;
    s.write("prog.st", two_blocks(1));
    const std::vector<std::vector<std::string>> bad = {
        {"-j", "0"}, {"-j", "-3"}, {"-j", "many"}, {"-j", "4x"}, {"-j", "100000"}, {"-j"}, {"--cache-dir", ""}, {"--cache-dir"}};
    for (const auto &b : bad) {
        std::vector<std::string> args = {"-o", s.path("prog.so"), s.path("prog.st")};
        args.insert(args.end(), b.begin(), b.end());
        std::string err;
        SCOPED_TRACE(b[0] + (b.size() > 1 ? " '" + b[1] + "'" : ""));
        EXPECT_EQ(run_plc_build(args, &err), 2) << err;
        EXPECT_FALSE(fs::exists(s.path("prog.so")));
    }
}
