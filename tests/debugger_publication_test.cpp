// The cycle's publication: the force pass, the trace pass and the sample's
// layout on a table of our own; the hand-over protocol (section, buffer
// state, sample-ready wake-up) on the module, host-driven, one thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <thread>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "plc_debugger.h"
#include "runtime_internal.h"
#include "section.h"
#include "support/debugger_fixture.h"

namespace {

using namespace plc::test;
using row = test_application::row;

class Publication : public debugger_test {};

TEST_F(Publication, SampleHoldsTheValuesBackToBackInRegistrationOrder) {
    app.bool_value.value = 1;
    app.lreal_value.value = 1.25;
    app.string_value.value = make_string("hello");
    std::memset(app.string_value.value.body + 5, 'X', 10);  // beyond the length: not traced
    app.int_value.value = 0x1234;
    app.bool_input_target = 1;
    app.time_output_target = IEC_TIME{5, 6};
    for (uint32_t r : {row::STRING_V, row::BOOL_V, row::NONE, row::LREAL_V, row::BOOL_P,
                       row::INT_V, row::STRING_V, row::TIME_O}) {
        ASSERT_EQ(reg(r), REGISTER_OK);
    }
    store(__tick, 77u);
    publish();

    std::vector<uint8_t> expected;
    const uint8_t hello[] = {5, 'h', 'e', 'l', 'l', 'o'};
    expected.insert(expected.end(), hello, hello + 6);
    expected.push_back(1);              // BOOL value
    append(expected, 1.25);             // LREAL, little-endian; the NONE row adds nothing
    expected.push_back(1);              // BOOL input: its bound location
    expected.push_back(0x34);           // INT, low byte first
    expected.push_back(0x12);
    expected.insert(expected.end(), hello, hello + 6);  // registered twice: traced twice
    append(expected, IEC_TIME{5, 6});
    EXPECT_EQ(sample_bytes(), expected);
    EXPECT_EQ(plc::debugger::sample_tick(), 77u);
    EXPECT_EQ(plc::debugger::buffer_state(), 1);
}

TEST_F(Publication, ForcedLocatedValuesAreTracedAndOnlyOutputsGetThemWritten) {
    double input_value = 3.5, output_value = 4.5;
    app.lreal_input_target = 9.0;
    app.lreal_output_target = 0.0;
    ASSERT_EQ(reg(row::LREAL_P, &input_value), REGISTER_OK);
    ASSERT_EQ(reg(row::LREAL_O, &output_value), REGISTER_OK);
    EXPECT_EQ(app.lreal_output_target, 0.0) << "registration does not write the output";
    publish();
    std::vector<uint8_t> expected;
    append(expected, 3.5);
    append(expected, 4.5);
    EXPECT_EQ(sample_bytes(), expected);
    EXPECT_EQ(app.lreal_output_target, 4.5) << "the force pass writes the bound location";
    EXPECT_EQ(app.lreal_input_target, 9.0) << "an input's bound location is left alone";
}

TEST_F(Publication, FullBufferSkipsBothPassesUntilFreed) {
    double output_value = 4.5;
    app.bool_value.value = 1;
    ASSERT_EQ(reg(row::BOOL_V), REGISTER_OK);
    ASSERT_EQ(reg(row::LREAL_O, &output_value), REGISTER_OK);
    store(__tick, 10u);
    publish();
    std::vector<uint8_t> first = sample_bytes();

    app.lreal_output_target = 0.0;  // the host writes the output byte
    app.bool_value.value = 0;
    store(__tick, 11u);
    publish();
    EXPECT_EQ(app.lreal_output_target, 0.0) << "not rewritten while the buffer is full";
    EXPECT_EQ(sample_bytes(), first);
    EXPECT_EQ(plc::debugger::sample_tick(), 10u);

    FreeDebugData();
    FreeDebugData();  // a free buffer stays free
    EXPECT_EQ(plc::debugger::buffer_state(), 0);
    store(__tick, 12u);
    publish();
    EXPECT_EQ(app.lreal_output_target, 4.5);
    EXPECT_EQ(sample_bytes()[0], 0);
    EXPECT_EQ(plc::debugger::sample_tick(), 12u);
    EXPECT_EQ(plc::debugger::buffer_state(), 1);
}

TEST_F(Publication, DebuggerOffPublishesNothing) {
    double output_value = 4.5;
    ASSERT_EQ(reg(row::LREAL_O, &output_value), REGISTER_OK);
    store(__DEBUG, uint8_t{0});
    publish();
    EXPECT_EQ(plc::debugger::buffer_state(), 0);
    EXPECT_EQ(app.lreal_output_target, 0.0);
}

// 32 STRINGs of length 126 take 4064 bytes; a STRING of length 30 brings the
// sample to 4095, the most it may hold. One byte longer, that STRING and the
// BOOL behind it (which alone would still fit) are left out.
TEST_F(Publication, ExactlyFourThousandNinetyFiveBytesFitOneMoreCutsTheRest) {
    const struct {
        int8_t last_length;
        std::size_t size;
    } cases[] = {{30, 4095}, {31, 4064}};
    std::string full(126, 'a');
    app.string_value.value = make_string(full.c_str());
    app.bool_value.value = 1;
    for (int i = 0; i < 32; ++i) ASSERT_EQ(reg(row::STRING_V), REGISTER_OK);
    ASSERT_EQ(reg(row::STRING_P), REGISTER_OK);
    ASSERT_EQ(reg(row::BOOL_V), REGISTER_OK);
    for (const auto &c : cases) {
        SCOPED_TRACE("last STRING length " + std::to_string(c.last_length));
        std::string last(static_cast<std::size_t>(c.last_length), 'z');
        app.string_input_target = make_string(last.c_str());
        FreeDebugData();
        publish();
        ASSERT_EQ(plc::debugger::sample_size(), c.size);
        EXPECT_EQ(trace_buffer[0], 126);
        EXPECT_EQ(trace_buffer[4063], 'a');
        if (c.size == 4095) {
            EXPECT_EQ(trace_buffer[4064], 30);
            EXPECT_EQ(trace_buffer[4094], 'z');
        }
    }
}

TEST_F(Publication, StringLengthAbove126IsTracedAs126AndNeverReadsPastTheValue) {
    // The bound STRING is a block of exactly 127 bytes: reading one byte more
    // is caught by the address sanitizer.
    auto block = std::make_unique<uint8_t[]>(sizeof(IEC_STRING));
    block[0] = 200;
    for (std::size_t i = 1; i < sizeof(IEC_STRING); ++i) block[i] = static_cast<uint8_t>(i);
    app.string_input.pointer = reinterpret_cast<IEC_STRING *>(block.get());
    ASSERT_EQ(reg(row::STRING_P), REGISTER_OK);
    ASSERT_EQ(reg(row::BOOL_V), REGISTER_OK);
    publish();
    std::vector<uint8_t> sample = sample_bytes();
    ASSERT_EQ(sample.size(), 128u);
    EXPECT_EQ(sample[0], 126) << "the sample stays parseable: length as counted";
    EXPECT_EQ(sample[126], 126);
    app.string_input.pointer = &app.string_input_target;
}

TEST_F(Publication, LocatedCellBoundToNothingTracesZerosInItsPlace) {
    pointer_cell_of<double> unbound{nullptr, 0, 0.0};
    value_cell_of<IEC_BOOL> after{1, 0};
    const dbgvardsc_row table[] = {{&unbound, LREAL_POINTER}, {&after, BOOL_VALUE}};
    ASSERT_EQ(plc::debugger::register_variable(table, 0, nullptr), REGISTER_OK);
    ASSERT_EQ(plc::debugger::register_variable(table, 1, nullptr), REGISTER_OK);
    plc::debugger::publish(table);
    EXPECT_EQ(sample_bytes(), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 1}));
    plc::debugger::reset_variables(table);
}

// The program may meet a cell half-registered and write it once after the
// force took effect (into a value cell, or through the pointer into the
// slot). The next publication puts the forced value back everywhere.
TEST_F(Publication, AProgramWriteThatSlippedInDuringRegistrationIsUndone) {
    IEC_BOOL one = 1;
    ASSERT_EQ(reg(row::BOOL_V, &one), REGISTER_OK);
    ASSERT_EQ(reg(row::BOOL_O, &one), REGISTER_OK);
    app.bool_value.value = 0;    // as the racing write would
    *app.bool_output.pointer = 0;  // the slot
    publish();
    EXPECT_EQ(app.bool_value.value, 1);
    EXPECT_EQ(app.bool_output_target, 1);
    EXPECT_EQ(*app.bool_output.pointer, 1);
    EXPECT_EQ(sample_bytes(), (std::vector<uint8_t>{1, 1}));
}

// ---- the hand-over protocol on the module, host-driven ----

// Makes a retain save due in every cycle (an identifier, a non-zero retained
// size, the driven wall clock two seconds further before each cycle), in a
// directory of its own, so that both retain calls of a publication leave a
// trace: InValidateRetainBuffer reads the clock and opens the file,
// ValidateRetainBuffer writes the CRC behind the header and closes it.
class retain_every_cycle {
public:
    retain_every_cycle() {
        std::string templ = (std::filesystem::temp_directory_path() / "debugger_retain.XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "no temporary directory";
        dir_ = templ;
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        PLC_ID = identifier_;
        InitRetain();
        retain_info.retain_size = 4;
        plc::fake::set_wall_clock(100000, 0);
    }
    ~retain_every_cycle() {
        retain_info.retain_size = 0;
        PLC_ID = nullptr;
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    // Runs one cycle and checks that it started and completed a save.
    void run_cycle_expecting_a_save() {
        plc::fake::advance_wall_clock_ms(2000);
        int clock = plc::fake::calls(plc::fake::op::wall_clock);
        int opens = plc::fake::calls(plc::fake::op::file_open);
        __run();
        EXPECT_EQ(plc::fake::calls(plc::fake::op::wall_clock) - clock, 1) << "save decision";
        EXPECT_EQ(plc::fake::calls(plc::fake::op::file_open) - opens, 1) << "save started";
        EXPECT_FALSE(plc::runtime::retain_save_open()) << "save completed";
        EXPECT_EQ(std::filesystem::file_size(rb_file), 8u + 2u + 4u) << "header, identifier, CRC";
    }

private:
    char identifier_[5] = "A1B2";
    std::filesystem::path dir_, old_;
};

class Protocol : public host_driven_protocol {
protected:
    // %QX0.1 forced TRUE and %IX0.4 traced, the buffer free, nothing pending.
    void force_output_and_trace_input() {
        static IEC_BOOL one = 1;
        ASSERT_EQ(suspendDebug(0), 0);
        ResetDebugVariables();
        register_ok(1, &one);
        register_ok(14);
        resumeDebug();
        FreeDebugData();
        take_sample();
    }
};

TEST_F(Protocol, PublicationTableSectionDebuggerAndBufferState) {
    enum class condition { host_holds_section, debugger_off, buffer_full, buffer_free };
    const struct {
        const char *name;
        condition when;
        bool published;
    } cases[] = {
        {"host holds the section", condition::host_holds_section, false},
        {"debugger off", condition::debugger_off, false},
        {"buffer full", condition::buffer_full, false},
        {"buffer free", condition::buffer_free, true},
    };
    retain_every_cycle retain;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        force_output_and_trace_input();
        if (c.when == condition::buffer_full) {
            retain.run_cycle_expecting_a_save();
            ASSERT_TRUE(take_sample());  // collected, never freed
        }
        uint32_t tick_before = plc::debugger::sample_tick();
        store(var1, IEC_BOOL{0});  // the force pass would set it again
        if (c.when == condition::host_holds_section) {
            ASSERT_EQ(suspendDebug(0), 0);
        }
        if (c.when == condition::debugger_off) {
            ASSERT_EQ(suspendDebug(1), 0);
        }

        retain.run_cycle_expecting_a_save();

        EXPECT_EQ(take_sample(), c.published) << "hand-over";
        EXPECT_EQ(output(1), c.published ? 1 : 0) << "force pass";
        EXPECT_EQ(plc::debugger::sample_tick(), c.published ? load(__tick) : tick_before);
        EXPECT_EQ(output(6), 1) << "the program runs in every row";
        if (c.when == condition::host_holds_section || c.when == condition::debugger_off)
            resumeDebug();
    }
}

TEST_F(Protocol, FailedRegistrationKeepsTheSampleACollectorStillHolds) {
    force_output_and_trace_input();
    set_input(4, 1);
    __run();
    uint32_t tick = 0, size = 0;
    void *buffer = nullptr;
    ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
    ASSERT_EQ(size, 2u) << "%QX0.1, then %IX0.4";
    ASSERT_EQ(buffer, static_cast<void *>(trace_buffer));
    EXPECT_EQ(trace_buffer[1], 1);

    // While the collector reads, the control thread overfills the list.
    ASSERT_EQ(suspendDebug(0), 0);
    int32_t result = REGISTER_OK;
    for (int i = 0; i < TRACE_LIST_SIZE && result == REGISTER_OK; ++i)
        result = RegisterDebugVariable(14, nullptr);
    EXPECT_EQ(result, TRACE_LIST_FULL);
    resumeDebug();
    set_input(4, 0);
    __run();
    EXPECT_FALSE(take_sample()) << "nothing handed over while the sample is held";
    EXPECT_EQ(trace_buffer[1], 1) << "the held sample is not overwritten";
    EXPECT_EQ(plc::debugger::sample_size(), 2u);

    FreeDebugData();
    __run();
    ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
    EXPECT_EQ(size, 0u) << "the lists were dropped";
    EXPECT_EQ(tick, load(__tick));
}

TEST_F(Protocol, CollectorThatNeverFreesGetsNoMoreSamplesAndOutputsAreNotRewritten) {
    force_output_and_trace_input();
    __run();
    uint32_t tick = 0, size = 0;
    void *buffer = nullptr;
    ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
    const uint32_t first_tick = tick;
    for (int cycle = 0; cycle < 3; ++cycle) {
        store(var1, IEC_BOOL{0});
        __run();
        EXPECT_FALSE(take_sample());
        EXPECT_EQ(output(1), 0) << "not rewritten";
        EXPECT_EQ(output(6), 1) << "the program still reads the forced value";
    }
    FreeDebugData();
    __run();
    ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
    EXPECT_EQ(tick, first_tick + 4);
    EXPECT_EQ(output(1), 1);
}

TEST_F(Protocol, SampleCarriesTheTickAndValuesOfItsOwnCycle) {
    force_output_and_trace_input();
    for (uint32_t k = 1; k <= 6; ++k) {
        SCOPED_TRACE("cycle " + std::to_string(k));
        set_input(4, static_cast<IEC_BOOL>(k & 1));
        __run();
        bool published = k != 4;  // the sample of cycle 3 is freed only after cycle 4
        if (!published) {
            EXPECT_FALSE(take_sample());
            FreeDebugData();
            continue;
        }
        uint32_t tick = 0;
        ASSERT_EQ(WaitDebugData(&tick), 0);
        EXPECT_EQ(tick, load(__tick));
        EXPECT_EQ(trace_buffer[1], k & 1) << "%IX0.4 as the program saw it";
        if (k != 3) FreeDebugData();
    }
}

TEST_F(Protocol, DebuggerOnWithNothingRegisteredHandsOverEmptySamples) {
    resumeDebug();
    __run();
    uint32_t tick = 0, size = 99;
    void *buffer = nullptr;
    ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(tick, load(__tick));
    __run();
    EXPECT_FALSE(take_sample()) << "full until freed, even when empty";
}

TEST_F(Protocol, ResumeWithoutSuspendSwitchesOnAndLeavesTheSectionFree) {
    ASSERT_EQ(load(__DEBUG), 0);
    resumeDebug();
    EXPECT_EQ(load(__DEBUG), 1);
    EXPECT_EQ(plc::debugger::section::state(), 0u);
    EXPECT_EQ(TryEnterDebugSection(), 1);
    EXPECT_EQ(TryEnterDebugSection(), 0) << "held";
    LeaveDebugSection();
    ASSERT_EQ(suspendDebug(1), 0);
    EXPECT_EQ(load(__DEBUG), 0);
    EXPECT_EQ(TryEnterDebugSection(), 0) << "debugger off";
}

// A wait that ends on a count of another hand-over (InitiateDebugTransfer
// from the host, here at a later tick) still returns the tick of the cycle
// whose values the sample holds.
TEST_F(Protocol, ASampleCarriesItsOwnCyclesTickAfterAStrayHandOver) {
    force_output_and_trace_input();
    store(__tick, 40u);
    __publish_debug();  // a sample of tick 40, its count pending
    store(__tick, 41u);
    InitiateDebugTransfer();  // records tick 41; the count stays at one
    uint32_t tick = 0, size = 0;
    void *buffer = nullptr;
    ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(tick, 40u) << "the tick of the hand-over, not of the sample's cycle";
    FreeDebugData();
}

// A FreeDebugData from a thread that holds no sample, however it got there
// (a collector of an ended run freeing the stop's empty sample late, or
// freeing a second time), never releases the sample another collector holds:
// the cycles would overwrite it while that collector reads it.
TEST_F(Protocol, OnlyTheCollectorThatTookASampleReleasesIt) {
    enum class stale { freed_an_empty_sample, freed_twice };
    for (stale how : {stale::freed_an_empty_sample, stale::freed_twice}) {
        SCOPED_TRACE(how == stale::freed_twice ? "freed twice" : "freed an empty sample");
        force_output_and_trace_input();
        std::atomic<int> step{0};
        std::thread old_collector([&] {
            uint32_t tick = 0, size = 0;
            void *buffer = nullptr;
            if (how == stale::freed_an_empty_sample) {
                InitiateDebugTransfer();  // as the stop's empty hand-over
                EXPECT_EQ(GetDebugData(&tick, &size, &buffer), 0);
                EXPECT_EQ(size, 0u);
            } else {
                __run();
                EXPECT_EQ(GetDebugData(&tick, &size, &buffer), 0);
                EXPECT_EQ(size, 2u);
                FreeDebugData();
            }
            step.store(1);
            while (step.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            FreeDebugData();  // late
            step.store(3);
        });
        while (step.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The new collector (this thread) takes a sample.
        set_input(4, 1);
        __run();
        uint32_t tick = 0, size = 0;
        void *buffer = nullptr;
        ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
        ASSERT_EQ(size, 2u);
        const uint32_t taken_tick = tick;
        step.store(2);
        while (step.load() != 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        old_collector.join();

        EXPECT_EQ(plc::debugger::buffer_state(), 2) << "the late free released a held sample";
        set_input(4, 0);
        __run();
        EXPECT_EQ(trace_buffer[1], 1) << "a cycle overwrote the held sample";
        EXPECT_EQ(plc::debugger::sample_tick(), taken_tick);
        FreeDebugData();
        EXPECT_EQ(plc::debugger::buffer_state(), 0);
        __run();
        EXPECT_TRUE(take_sample()) << "the holder's own free lets the cycles publish again";
        FreeDebugData();
    }
}

TEST_F(Protocol, CleanupHandsOverAnEmptySampleWhateverTheBufferState) {
    force_output_and_trace_input();
    __run();
    ASSERT_TRUE(take_sample());  // held, never freed
    store(__tick, load(__tick) + 5);
    __cleanup();
    ASSERT_TRUE(take_sample());
    EXPECT_EQ(plc::debugger::sample_size(), 0u);
    EXPECT_EQ(plc::debugger::sample_tick(), load(__tick));

    // Once the stop has closed the run gate, host calls return at once
    // without touching the semaphores (which it is about to close).
    plc::runtime::close_run_gate(nullptr, 0);
    plc::platform::semaphore_release(plc::runtime::load_handle(&debug_wait_sem));
    uint32_t tick = 0, size = 99;
    void *buffer = nullptr;
    EXPECT_EQ(GetDebugData(&tick, &size, &buffer), 1);
    EXPECT_EQ(size, 99u) << "left unwritten on failure";
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(tick, load(__tick)) << "the tick is written in any case";
    EXPECT_EQ(plc::platform::semaphore_wait(plc::runtime::load_handle(&debug_wait_sem), false),
              plc::platform::wait_status::acquired)
        << "the pending count was not consumed";
}

TEST_F(Protocol, RestartForgetsRegistrationsButKeepsTheDebuggerAndTheCellForce) {
    force_output_and_trace_input();
    __run();
    ASSERT_TRUE(take_sample());
    __cleanup();
    ASSERT_EQ(__init(), 0);
    EXPECT_EQ(plc::debugger::trace_list_addvar_cursor, 0u);
    EXPECT_EQ(plc::debugger::force_list_addvar_cursor, 0u);
    EXPECT_EQ(plc::debugger::buffer_state(), 2) << "the sample taken before is still held";
    EXPECT_EQ(load(__DEBUG), 1);
    EXPECT_NE(RES0__INSTANCE0.QX0_1.flags & FORCE_FLAG, 0) << "init does not clear a force";
    EXPECT_EQ(RES0__INSTANCE0.QX0_1.pointer, &var1) << "init bound the cell again";
    EXPECT_TRUE(take_sample()) << "the empty sample the cleanup handed over";
    __run();
    EXPECT_FALSE(take_sample()) << "no cycle publishes over a held sample";
    FreeDebugData();
    __run();
    ASSERT_TRUE(take_sample());
    EXPECT_EQ(plc::debugger::sample_size(), 0u);

    // Forcing and resetting it again releases it for good.
    IEC_BOOL zero = 0;
    ASSERT_EQ(suspendDebug(0), 0);
    register_ok(1, &zero);
    ResetDebugVariables();
    resumeDebug();
    EXPECT_EQ(RES0__INSTANCE0.QX0_1.flags & FORCE_FLAG, 0);
    EXPECT_EQ(RES0__INSTANCE0.QX0_1.pointer, &var1);
}

// ---- the start hook's retain warning ----

TEST(DebuggerStart, InvalidRetainDataLogsTheWarningAtLevelOneWithItsZero) {
    const std::string text("RETAIN memory invalid - defaults used", 38);
    uint32_t before = GetLogCount(1);
    plc::debugger::report_retain_check(1);
    EXPECT_EQ(GetLogCount(1), before) << "valid data: no warning";
    plc::debugger::report_retain_check(0);
    ASSERT_EQ(GetLogCount(1), before + 1);
    char buf[64] = {};
    ASSERT_EQ(GetLogMessage(1, before, buf, sizeof buf, nullptr, nullptr, nullptr), 38u);
    EXPECT_EQ(std::string(buf, 38), text);
    EXPECT_EQ(GetLogCount(0) + GetLogCount(2) + GetLogCount(3), 0u) << "level 1 only";
}

TEST(DebuggerStart, RetainCheckOfThisBuildSucceedsSoTheStartLogsNothing) {
    uint32_t before = GetLogCount(1);
    ASSERT_EQ(__init(), 0);
    __cleanup();
    EXPECT_EQ(GetLogCount(1), before);
}

}  // namespace
