// The retain save runs on the thread that runs the cycles and must never
// wait for a lock another thread can hold. Host threads hold the C
// library's stream locks (stdout's and stderr's own, and the list of all
// streams, held by a flush of every stream that is stuck on a full pipe)
// while cycles save, with a retain file that can't be created (the save
// reports it on standard error) and with one that can.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime_internal.h"
#include "support/module_fixture.h"

namespace {

using namespace plc::test;
using namespace std::chrono_literals;

// Holds flockfile(stdout) and flockfile(stderr) on a thread of its own, and
// keeps another thread inside fflush(NULL), which holds the list of all
// streams while it waits for a pipe nobody reads, until release().
class stdio_locks_held {
public:
    stdio_locks_held() {
        holder_ = std::thread([this] {
            flockfile(stdout);
            flockfile(stderr);
            held_.store(true);
            while (!release_.load()) std::this_thread::sleep_for(1ms);
            funlockfile(stderr);
            funlockfile(stdout);
        });
        int fds[2];
        if (pipe(fds) != 0) return;
        read_end_ = fds[0];
        // Fill the pipe, then leave bytes in a stream's buffer that its flush
        // can't write.
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        char block[4096] = {};
        while (write(fds[1], block, sizeof block) > 0) {
        }
        fcntl(fds[1], F_SETFL, 0);
        stuck_ = fdopen(fds[1], "w");
        if (stuck_ == nullptr) return;
        std::setvbuf(stuck_, nullptr, _IOFBF, 8192);
        std::fputs("bytes that no reader takes", stuck_);
        flusher_ = std::thread([this] {
            flushing_.store(true);
            std::fflush(nullptr);
            flushed_.store(true);
        });
        while (!held_.load() || !flushing_.load()) std::this_thread::sleep_for(1ms);
        // Inside the flush by now, on the list lock and then blocked.
        std::this_thread::sleep_for(50ms);
    }
    bool ready() const { return stuck_ != nullptr && held_.load() && !flushed_.load(); }
    void release() {
        release_.store(true);
        if (holder_.joinable()) holder_.join();
        if (flusher_.joinable()) {
            // Drained without blocking: once the flush has written its
            // bytes, nothing more comes.
            fcntl(read_end_, F_SETFL, O_NONBLOCK);
            char sink[4096];
            while (!flushed_.load()) {
                if (read(read_end_, sink, sizeof sink) <= 0) std::this_thread::sleep_for(1ms);
            }
            flusher_.join();
        }
        if (stuck_ != nullptr) std::fclose(stuck_);
        stuck_ = nullptr;
        if (read_end_ >= 0) close(read_end_);
        read_end_ = -1;
    }
    ~stdio_locks_held() { release(); }

private:
    std::thread holder_, flusher_;
    std::atomic<bool> held_{false}, release_{false}, flushing_{false}, flushed_{false};
    std::FILE *stuck_ = nullptr;
    int read_end_ = -1;
};

enum class retain_target { cannot_be_created, writable };

class RetainSaveBesideHeldStdioLocks : public module_test,
                                       public testing::WithParamInterface<retain_target> {
protected:
    void SetUp() override {
        module_test::SetUp();
        original_dir_ = std::filesystem::current_path();
        std::string templ = (std::filesystem::temp_directory_path() / "retain_locks.XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        std::filesystem::current_path(dir_);
        plc::fake::set_wall_clock(1700000000, 0);
    }
    void TearDown() override {
        __cleanup();
        PLC_ID = nullptr;
        std::filesystem::current_path(original_dir_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        module_test::TearDown();
    }
    std::filesystem::path original_dir_, dir_;
};

TEST_P(RetainSaveBesideHeldStdioLocks, EveryCycleSavesWithoutWaiting) {
    if (GetParam() == retain_target::cannot_be_created) {
        // A dangling symbolic link: the save refuses the name, every time.
        std::filesystem::create_symlink("nowhere/retain", rb_file);
    }
    static char identifier[] = "C0FFEE";
    PLC_ID = identifier;
    ASSERT_EQ(__init(), 0);
    // This build's program retains nothing; a program that retains four
    // bytes makes the same saves.
    retain_info.retain_size = 4;

    // With the stream locks involved, a cycle that waits for one can also
    // deadlock with the flush that holds the list (each holds a lock the
    // other wants): a test that has not ended by then fails at once.
    std::atomic<bool> over{false};
    std::thread watchdog([&] {
        if (eventually([&] { return over.load(); }, 30s)) return;
        static const char text[] = "retain save deadlocked with the held stdio locks\n";
        ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
        (void)ignored;
        std::_Exit(1);
    });
    struct end_watch {
        std::atomic<bool> &over;
        std::thread &watchdog;
        ~end_watch() {
            over.store(true);
            watchdog.join();
        }
    } watch{over, watchdog};

    constexpr int kCycles = 20;
    std::vector<std::chrono::nanoseconds> took;
    std::atomic<bool> cycles_done{false};
    testing::internal::CaptureStderr();
    {
        stdio_locks_held locks;
        ASSERT_TRUE(locks.ready());
        std::thread cycles([&] {
            for (int i = 0; i < kCycles; ++i) {
                plc::fake::advance_wall_clock_ms(1001);  // every cycle's save is due
                auto before = std::chrono::steady_clock::now();
                __run();
                took.push_back(std::chrono::steady_clock::now() - before);
                std::this_thread::sleep_for(2ms);
            }
            cycles_done.store(true);
        });
        // Nothing may be printed while stdout is held: results are checked
        // once the locks are given back (which also frees a blocked cycle).
        const bool finished = eventually([&] { return cycles_done.load(); }, 10s);
        locks.release();
        cycles.join();
        ASSERT_TRUE(finished) << "a cycle waited for a stdio lock a host thread held";
    }
    const std::string errors = testing::internal::GetCapturedStderr();

    ASSERT_EQ(took.size(), static_cast<std::size_t>(kCycles));
    // A save is a few system calls; a cycle that waited for a lock waited
    // until the release, seconds later.
    EXPECT_LT(*std::max_element(took.begin(), took.end()), 500ms);
    const std::string message = "Failed to create retain file : retain_buffer_file\n";
    if (GetParam() == retain_target::cannot_be_created) {
        std::size_t count = 0;
        for (std::size_t at = errors.find(message); at != std::string::npos;
             at = errors.find(message, at + 1))
            ++count;
        EXPECT_EQ(count, static_cast<std::size_t>(kCycles)) << errors;
        EXPECT_TRUE(std::filesystem::is_symlink(rb_file));
    } else {
        EXPECT_EQ(errors.find(message), std::string::npos) << errors;
        // Header (8 bytes, 3 identifier bytes) and CRC: this build's table
        // has no retained row, so no value is written between them.
        EXPECT_EQ(std::filesystem::file_size(rb_file), 8u + 3u + 4u);
        InitRetain();
        retain_info.retain_size = 4;
        EXPECT_EQ(CheckRetainBuffer(), 1) << "the last save is a complete, valid file";
    }
}

INSTANTIATE_TEST_SUITE_P(Retain, RetainSaveBesideHeldStdioLocks,
                         testing::Values(retain_target::cannot_be_created, retain_target::writable),
                         [](const testing::TestParamInfo<retain_target> &param_info) {
                             return param_info.param == retain_target::writable
                                        ? std::string("Writable")
                                        : std::string("CannotBeCreated");
                         });

}  // namespace
