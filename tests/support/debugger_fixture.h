// debugger_fixture.h - cells of every shape, a debug table of our own over
// them, and helpers to drive the debugger's protocol in tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fake/fake_platform.h"
#include "platform.h"
#include "plc_module.h"
#include "publication.h"
#include "registration.h"
#include "runtime_internal.h"
#include "support/module_fixture.h"

namespace plc::test {

// Cells of any element type, declared the way generated code declares them.
template <class T>
struct value_cell_of {
    T value;
    uint8_t flags;
};
template <class T>
struct pointer_cell_of {
    T *pointer;
    uint8_t flags;
    T forced_value;
};

inline IEC_STRING make_string(const char *text) {
    IEC_STRING s{};
    std::size_t n = std::strlen(text);
    if (n > IEC_STRING_CAPACITY) n = IEC_STRING_CAPACITY;
    s.len = static_cast<int8_t>(n);
    std::memcpy(s.body, text, n);
    return s;
}

inline std::vector<uint8_t> bytes_of(const void *p, std::size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    return std::vector<uint8_t>(b, b + n);
}

// Appends the bytes of `value` as they lie in memory.
template <class T>
inline void append(std::vector<uint8_t> &v, const T &value) {
    auto b = bytes_of(&value, sizeof value);
    v.insert(v.end(), b.begin(), b.end());
}

inline std::vector<uint8_t> sample_bytes() {
    return bytes_of(trace_buffer, plc::debugger::sample_size());
}

// A small application of our own: one cell of each kind for BOOL, LREAL and
// STRING, an INT and a TIME, and a row without a type. Located cells are
// bound to their own targets.
struct test_application {
    value_cell_of<IEC_BOOL> bool_value{0, 0};
    pointer_cell_of<IEC_BOOL> bool_input{nullptr, 0, 0};
    pointer_cell_of<IEC_BOOL> bool_output{nullptr, 0, 0};
    value_cell_of<double> lreal_value{0.0, 0};
    pointer_cell_of<double> lreal_input{nullptr, 0, 0.0};
    pointer_cell_of<double> lreal_output{nullptr, 0, 0.0};
    value_cell_of<IEC_STRING> string_value{};
    pointer_cell_of<IEC_STRING> string_input{};
    pointer_cell_of<IEC_STRING> string_output{};
    value_cell_of<int16_t> int_value{0, 0};
    pointer_cell_of<IEC_TIME> time_output{nullptr, 0, {0, 0}};

    IEC_BOOL bool_input_target = 0;
    IEC_BOOL bool_output_target = 0;
    double lreal_input_target = 0.0;
    double lreal_output_target = 0.0;
    IEC_STRING string_input_target{};
    IEC_STRING string_output_target{};
    IEC_TIME time_output_target{0, 0};

    enum row : uint32_t {
        BOOL_V, BOOL_P, BOOL_O, LREAL_V, LREAL_P, LREAL_O, STRING_V, STRING_P, STRING_O,
        INT_V, NONE, TIME_O, ROWS
    };
    dbgvardsc_row rows[ROWS];

    test_application() {
        bool_input.pointer = &bool_input_target;
        bool_output.pointer = &bool_output_target;
        lreal_input.pointer = &lreal_input_target;
        lreal_output.pointer = &lreal_output_target;
        string_input.pointer = &string_input_target;
        string_output.pointer = &string_output_target;
        time_output.pointer = &time_output_target;
        rows[BOOL_V] = {&bool_value, BOOL_VALUE};
        rows[BOOL_P] = {&bool_input, BOOL_POINTER};
        rows[BOOL_O] = {&bool_output, BOOL_OUTPUT};
        rows[LREAL_V] = {&lreal_value, LREAL_VALUE};
        rows[LREAL_P] = {&lreal_input, LREAL_POINTER};
        rows[LREAL_O] = {&lreal_output, LREAL_OUTPUT};
        rows[STRING_V] = {&string_value, STRING_VALUE};
        rows[STRING_P] = {&string_input, STRING_POINTER};
        rows[STRING_O] = {&string_output, STRING_OUTPUT};
        rows[INT_V] = {&int_value, INT_VALUE};
        rows[NONE] = {nullptr, NO_TYPE};  // never dereferenced
        rows[TIME_O] = {&time_output, TIME_OUTPUT};
    }
    test_application(const test_application &) = delete;
    test_application &operator=(const test_application &) = delete;

    std::span<const dbgvardsc_row> table() const { return rows; }
};

// Registration and publication over a table of our own, with no semaphore:
// the host-driven form of publication, entered whenever __DEBUG is set.
class debugger_test : public module_test {
protected:
    void SetUp() override {
        module_test::SetUp();
        plc::debugger::forget_registrations();
        plc::debugger::start_publication();
        store(__DEBUG, uint8_t{1});
    }
    void TearDown() override {
        plc::debugger::reset_variables(app.table());
        plc::debugger::stop_publication();
        store(__DEBUG, uint8_t{0});
        module_test::TearDown();
    }
    int32_t reg(uint32_t row, const void *force = nullptr) {
        return plc::debugger::register_variable(app.table(), row, force);
    }
    void publish() { plc::debugger::publish(app.table()); }

    test_application app;
};

// The module's own application driven by __init/__run, with the two debug
// semaphores created by the test so that the whole hand-over protocol
// (section, sample-ready wake-up) runs on one thread, deterministically.
class host_driven_protocol : public module_test {
protected:
    void SetUp() override {
        module_test::SetUp();
        plc_semaphore *section = plc::platform::semaphore_create(1, 1);
        plc_semaphore *ready = plc::platform::semaphore_create(0, 1);
        ASSERT_NE(section, nullptr);
        ASSERT_NE(ready, nullptr);
        plc::runtime::store_handle(&debug_sem, section);
        plc::runtime::store_handle(&debug_wait_sem, ready);
        plc::runtime::open_run_gate();  // as startPLC does once it has started
        store(__DEBUG, uint8_t{0});  // as at load
        ASSERT_EQ(__init(), 0);
    }
    void TearDown() override {
        __cleanup();
        plc_semaphore *const run[] = {plc::runtime::load_handle(&debug_wait_sem),
                                      plc::runtime::load_handle(&debug_sem)};
        plc::runtime::close_run_gate(run, 2);
        plc::platform::semaphore_close(plc::runtime::load_handle(&debug_wait_sem));
        plc::platform::semaphore_close(plc::runtime::load_handle(&debug_sem));
        plc::runtime::store_handle(&debug_wait_sem, static_cast<plc_semaphore *>(nullptr));
        plc::runtime::store_handle(&debug_sem, static_cast<plc_semaphore *>(nullptr));
        module_test::TearDown();
    }
    // True when a sample has been handed over and not yet collected; takes
    // it through a collector's own wait, which then cannot block.
    static bool take_sample() {
        plc_semaphore *ready = plc::runtime::load_handle(&debug_wait_sem);
        if (plc::platform::semaphore_wait(ready, false) != plc::platform::wait_status::acquired)
            return false;
        plc::platform::semaphore_release(ready);
        uint32_t tick = 0;
        return WaitDebugData(&tick) == 0;
    }
    static void register_ok(uint32_t index, IEC_BOOL *force = nullptr) {
        ASSERT_EQ(RegisterDebugVariable(index, force), REGISTER_OK) << "index " << index;
    }
};

}  // namespace plc::test
