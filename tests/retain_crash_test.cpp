// A process that saves its retained values in a loop is killed at random
// moments, over and over, each new run restoring what the last one left. Once
// one save has completed, every start must find a valid file, and what it
// restores is never older than what the start before it restored.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "runtime_internal.h"
#include "support/module_fixture.h"

namespace {

using namespace plc::test;

constexpr uint32_t kRetainSize = 4096;
constexpr uint32_t kPiece = 64;
const char kId[] = "5ca1ab1e";

// The retained area of generation g: g in the first four bytes, then bytes
// that depend on g, so a mix of two generations can't pass for either.
void fill_generation(uint32_t g, uint8_t *area) {
    std::memcpy(area, &g, 4);
    for (uint32_t i = 4; i < kRetainSize; ++i) area[i] = static_cast<uint8_t>(g * 131u + i * 7u);
}

bool is_generation(const uint8_t *area, uint32_t *g) {
    std::memcpy(g, area, 4);
    std::vector<uint8_t> expected(kRetainSize);
    fill_generation(*g, expected.data());
    return std::memcmp(area, expected.data(), kRetainSize) == 0;
}

void start_retain() {
    static char id[sizeof kId];
    std::memcpy(id, kId, sizeof kId);
    PLC_ID = id;
    InitRetain();
    retain_info.retain_size = kRetainSize;  // a program that retains 4 KiB
}

// The child: restore, then save generation after generation until killed.
// Writes one byte to `ready` after its first complete save.
[[noreturn]] void save_forever(int ready) {
    start_retain();
    std::vector<uint8_t> area(kRetainSize);
    uint32_t generation = 0;
    if (CheckRetainBuffer() == 1 && Remind(0, kRetainSize, area.data()) == 1) {
        if (!is_generation(area.data(), &generation)) _exit(3);
    }
    plc::fake::set_wall_clock(1700000000, 0);
    for (bool first = true;; first = false) {
        plc::fake::advance_wall_clock_ms(1001);
        fill_generation(++generation, area.data());
        InValidateRetainBuffer();
        if (!plc::runtime::retain_save_open()) _exit(4);
        for (uint32_t at = 0; at < kRetainSize; at += kPiece) Retain(at, kPiece, area.data() + at);
        ValidateRetainBuffer();
        if (first) {
            char one = 1;
            if (write(ready, &one, 1) != 1) _exit(5);
        }
    }
}

class RetainCrash : public testing::Test {
protected:
    void SetUp() override {
        original_ = std::filesystem::current_path();
        std::string templ = (std::filesystem::temp_directory_path() / "retain_crash.XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        if (retain_buffer != nullptr) std::fclose(retain_buffer);
        retain_buffer = nullptr;
        CleanupRetain();
        PLC_ID = nullptr;
        std::filesystem::current_path(original_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::filesystem::path original_, dir_;
};

TEST_F(RetainCrash, AfterTheFirstCompleteSaveEveryStartFindsAValidFile) {
    constexpr int kRuns = 300;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> delay_us(0, 3000);

    uint32_t last_restored = 0;
    int backup_used = 0, advanced = 0;
    std::vector<uint8_t> area(kRetainSize);
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        std::fflush(nullptr);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            save_forever(ready[1]);
        }
        close(ready[1]);
        if (run == 0) {
            char byte = 0;
            ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the first save did not complete";
        }
        usleep(static_cast<useconds_t>(delay_us(rng)));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        close(ready[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself, status " << status;

        // The next start.
        start_retain();
        if (CheckRetainFile(rb_file) == 0) ++backup_used;
        ASSERT_EQ(CheckRetainBuffer(), 1) << "no valid retain file";
        ASSERT_EQ(Remind(0, kRetainSize, area.data()), 1);
        uint32_t generation = 0;
        ASSERT_TRUE(is_generation(area.data(), &generation)) << "restored bytes are mixed";
        ASSERT_GE(generation, last_restored) << "an older state came back";
        if (generation > last_restored) ++advanced;
        last_restored = generation;

        // The child must not inherit this run's stream.
        std::fclose(retain_buffer);
        retain_buffer = nullptr;
        CleanupRetain();
    }
    // Kills landed both between saves and inside them.
    EXPECT_GT(advanced, 0);
    EXPECT_GT(backup_used, 0);
    RecordProperty("backup_used", backup_used);
    RecordProperty("advanced", advanced);
    std::printf("%d runs: restored from the backup %d times, progressed %d times\n", kRuns,
                backup_used, advanced);
}

}  // namespace
