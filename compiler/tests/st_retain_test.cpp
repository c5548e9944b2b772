// RETAIN variables of a real program: they set the retained size, are saved
// by the cycle's retain save and come back at the next start, after a stop
// and after the process was killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "st_module.h"

namespace {

using plc::sttest::Module;

const char *kProgram = R"(
FUNCTION_BLOCK COUNTER
VAR_INPUT up : BOOL; END_VAR
VAR_OUTPUT n : DINT; END_VAR
    IF up THEN n := n + 1; END_IF;
END_FUNCTION_BLOCK
PROGRAM P
VAR RETAIN count : UDINT; kept : COUNTER; label : STRING := 'x'; END_VAR
VAR plain : UDINT; END_VAR
VAR NON_RETAIN fresh : DINT; END_VAR
    count := count + 1;
    plain := plain + 1;
    fresh := fresh + 1;
    kept(up := TRUE);
    IF count = 3 THEN label := 'three'; END_IF;
END_PROGRAM
)";

char plc_id[] = "0a1b2c3d";

bool eventually(const std::function<bool()> &f) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return f();
}

class Retained : public testing::Test {
protected:
    void SetUp() override {
        std::string diagnostics;
        m = Module::build(kProgram, &diagnostics);
        ASSERT_TRUE(m) << diagnostics;
        old_dir = std::filesystem::current_path();
        std::filesystem::current_path(m->directory());  // the retain file's directory
        *static_cast<char **>(m->symbol("PLC_ID")) = plc_id;
    }
    void TearDown() override { std::filesystem::current_path(old_dir); }
    int start() { return m->function<int()>("startPLC")(); }
    void stop() { m->function<void()>("stopPLC")(); }
    std::unique_ptr<Module> m;
    std::filesystem::path old_dir;
};

TEST_F(Retained, SizeCoversTheRetainedSectionWholeInstancesIncluded) {
    // count 4, COUNTER's EN ENO up n = 1+1+1+4, label 127.
    EXPECT_EQ(m->function<uint32_t()>("GetRetainSize")(), 4u + 7u + 127u);
    EXPECT_EQ(m->map()["retain_size"], 138);
    EXPECT_TRUE(m->variable("count")["retain"].get<bool>());
    EXPECT_TRUE(m->variable("kept.n")["retain"].get<bool>());
    EXPECT_FALSE(m->variable("plain")["retain"].get<bool>());
    EXPECT_FALSE(m->variable("fresh")["retain"].get<bool>());
}

TEST_F(Retained, ACounterSurvivesStopAndStart) {
    ASSERT_EQ(start(), 0);
    ASSERT_TRUE(eventually([&] { return m->get_int("count") >= 10; }));
    stop();  // the last cycle forces a save
    int64_t saved = m->get_int("count");
    int64_t saved_n = m->get_int("kept.n");
    EXPECT_TRUE(std::filesystem::exists("retain_buffer_file"));

    ASSERT_EQ(start(), 0);
    ASSERT_TRUE(eventually([&] { return m->get_int("plain") >= 3; }));
    stop();
    EXPECT_GT(m->get_int("count"), saved) << "counting went on from the saved value";
    EXPECT_GE(m->get_int("count") - saved, m->get_int("plain")) << "restored, not started again from 0";
    EXPECT_GT(m->get_int("kept.n"), saved_n) << "a retained block instance keeps its members";
    EXPECT_EQ(m->get_string("label"), "three");
    EXPECT_LT(m->get_int("fresh"), m->get_int("count")) << "NON_RETAIN starts from its initial value";
}

TEST_F(Retained, ACounterSurvivesAKill) {
    std::string so = m->directory() + "/prog.so";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child runs the PLC until it is killed; this process's copy of
        // the module is not touched by the parent after the fork.
        if (start() != 0) _exit(2);
        for (;;) pause();
    }
    // Saves come at most once a second: wait for a file that holds a count.
    bool saved = eventually([&] {
        std::error_code ec;
        return std::filesystem::file_size("retain_buffer_file", ec) > 0 &&
               std::filesystem::exists("retain_buffer_file.bak");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(saved) << "no second save within the limit";
    ASSERT_TRUE(WIFSIGNALED(status));

    // This process starts the program afresh: the count comes back.
    m->init();
    int64_t restored = m->get_int("count");
    EXPECT_GT(restored, 10) << "at least two saves a second apart happened";
    EXPECT_EQ(m->get_int("plain"), 0);
    m->cycle(1);
    EXPECT_EQ(m->get_int("count"), restored + 1);
    EXPECT_EQ(m->function<uint32_t(uint8_t)>("GetLogCount")(1), 0u) << "the retain file was accepted";
}

TEST_F(Retained, AFileOfAnotherProgramIsNotRestored) {
    ASSERT_EQ(start(), 0);
    ASSERT_TRUE(eventually([&] { return m->get_int("count") >= 5; }));
    stop();
    uint32_t warnings = m->function<uint32_t(uint8_t)>("GetLogCount")(1);
    static char other[] = "ffee0011";
    *static_cast<char **>(m->symbol("PLC_ID")) = other;
    m->init();
    EXPECT_EQ(m->get_int("count"), 0) << "defaults used";
    EXPECT_EQ(m->function<uint32_t(uint8_t)>("GetLogCount")(1), warnings + 1) << "RETAIN memory invalid - defaults used";
}

}  // namespace
