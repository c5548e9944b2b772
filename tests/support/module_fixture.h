// module_fixture.h - small helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "fake/fake_platform.h"
#include "plc_module.h"

namespace plc::test {

// Race-free access to bytes and words the cycle thread shares with the test.
template <class T>
inline T load(const T &v) {
    return std::atomic_ref<T>(const_cast<T &>(v)).load(std::memory_order_relaxed);
}
template <class T>
inline void store(T &v, T value) {
    std::atomic_ref<T>(v).store(value, std::memory_order_relaxed);
}

// The I/O image by index: 0-9 outputs %QX0.0..%QX1.1, 10-18 inputs.
inline IEC_BOOL *io_byte(int index) {
    static IEC_BOOL *const bytes[19] = {&var0,  &var1,  &var2,  &var3,  &var4,  &var5,  &var6,
                                        &var7,  &var8,  &var9,  &var10, &var11, &var12, &var13,
                                        &var14, &var15, &var16, &var17, &var18};
    return bytes[index];
}
inline IEC_BOOL input(int n) { return load(*io_byte(10 + n)); }       // %IX0.n (n 8: %IX1.0)
inline void set_input(int n, IEC_BOOL v) { store(*io_byte(10 + n), v); }
inline IEC_BOOL output(int n) { return load(*io_byte(n)); }           // 0..9

// Polls `condition` until it holds or `limit` passes; true when it held.
inline bool eventually(const std::function<bool()> &condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

// Captures what the module prints on standard output while in scope.
class stdout_capture {
public:
    stdout_capture() { testing::internal::CaptureStdout(); }
    std::string text() {
        if (!done_) {
            text_ = testing::internal::GetCapturedStdout();
            done_ = true;
        }
        return text_;
    }
    ~stdout_capture() { text(); }

private:
    bool done_ = false;
    std::string text_;
};

// Resets the test platform before and after each test.
class module_test : public testing::Test {
protected:
    void SetUp() override { plc::fake::reset(); }
    void TearDown() override { plc::fake::reset(); }
};

}  // namespace plc::test
