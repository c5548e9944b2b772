// The PROGRAM0 that plc-build makes from application/program0.st against the
// hand-written application of libplc_module.so: the same layout, debug table
// and exports, and the same values cycle by cycle under random inputs, host
// writes to outputs, and forces of every kind of variable.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Drives two modules in lockstep and demands identical bytes from both. Opening a side resolves
// its entry points and I/O cells by name and collects its debug rows, and the fixture does this
// for both sides before each test. One test compares the static layout. Another feeds the same
// random inputs, host writes and forces to both sides before either runs a cycle, then compares
// the I/O cells, row values and row flags. The last forces one output in the generated module
// alone.
struct Row {
    void *cell;
    uint32_t type_code;
};

// The walk's callback takes no context, so open points this at its own rows just before walking.
// The two sides are therefore opened one after the other.
std::vector<Row> *collecting;
extern "C" void collect(void *row) { collecting->push_back(*static_cast<Row *>(row)); }

// One loaded module, through its C interface only.
struct Side {
    void *h = nullptr;
    std::vector<Row> rows;
    uint8_t *instance = nullptr;
    // Cells var0 to var18. The cycle test treats 0 to 9 as outputs and 10 to 18 as inputs.
    uint8_t *io[19] = {};
    int (*init)() = nullptr;
    void (*run)() = nullptr;
    void (*cleanup)() = nullptr;
    int32_t (*suspend)(int32_t) = nullptr;
    void (*resume)() = nullptr;
    int32_t (*reg)(uint32_t, void *) = nullptr;
    void (*reset)() = nullptr;
    uint32_t (*retain_size)() = nullptr;

    template <class F>
    void get(F &f, const char *name) {
        f = reinterpret_cast<F>(dlsym(h, name));
        ASSERT_NE(reinterpret_cast<void *>(f), nullptr) << name;
    }

    // ASSERT macros return from the enclosing function, which is why open and get return void and
    // hand results over through members and references.
    void open(const char *path) {
        h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(h, nullptr) << dlerror();
        get(init, "__init");
        get(run, "__run");
        get(cleanup, "__cleanup");
        get(suspend, "suspendDebug");
        get(resume, "resumeDebug");
        get(reg, "RegisterDebugVariable");
        get(reset, "ResetDebugVariables");
        get(retain_size, "GetRetainSize");
        instance = static_cast<uint8_t *>(dlsym(h, "RES0__INSTANCE0"));
        ASSERT_NE(instance, nullptr);
        for (int i = 0; i < 19; ++i) {
            std::string n = "var" + std::to_string(i);
            io[i] = static_cast<uint8_t *>(dlsym(h, n.c_str()));
            ASSERT_NE(io[i], nullptr) << n;
        }
        void (*walk)(void (*)(void *));
        get(walk, "__for_each_variable_do");
        collecting = &rows;
        walk(&collect);
    }

    // Compares a single byte per row. From code 20 on the cell holds a pointer, so one more step
    // leads to the value.
    uint8_t value(size_t i) const {
        const Row &r = rows[i];
        if (r.type_code < 20) return *static_cast<uint8_t *>(r.cell);
        return **static_cast<uint8_t **>(r.cell);
    }
    // The flag byte follows whatever the cell holds: at offset 1 after a one-byte value, or after
    // a whole pointer.
    uint8_t flags(size_t i) const {
        const Row &r = rows[i];
        return static_cast<uint8_t *>(r.cell)[r.type_code < 20 ? 1 : sizeof(void *)];
    }
    // Registration takes place between suspend and resume. The pointer passed is that of the
    // parameter v, which exists only until force returns.
    void force(uint32_t index, uint8_t v) {
        suspend(0);
        reg(index, &v);
        resume();
    }
};

class Program0Equality : public testing::Test {
protected:
    void SetUp() override {
        hand.open(PLC_HANDWRITTEN_MODULE);
        gen.open(PLC_GENERATED_PROGRAM0);
    }
    Side hand, gen;
};

TEST_F(Program0Equality, SameLayoutDebugTableAndRetainedSize) {
    ASSERT_EQ(hand.rows.size(), 46u);
    ASSERT_EQ(gen.rows.size(), hand.rows.size());
    for (size_t i = 0; i < hand.rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(gen.rows[i].type_code, hand.rows[i].type_code);
        // The modules are mapped at different addresses, so only offsets from each side's own
        // instance can be compared.
        EXPECT_EQ(static_cast<uint8_t *>(gen.rows[i].cell) - gen.instance,
                  static_cast<uint8_t *>(hand.rows[i].cell) - hand.instance);
    }
    EXPECT_EQ(gen.retain_size(), 0u);
    EXPECT_EQ(hand.retain_size(), 0u);
    auto *hand_tick = static_cast<uint64_t *>(dlsym(hand.h, "common_ticktime__"));
    auto *gen_tick = static_cast<uint64_t *>(dlsym(gen.h, "common_ticktime__"));
    EXPECT_EQ(*gen_tick, *hand_tick);
    EXPECT_EQ(*static_cast<uint32_t *>(dlsym(gen.h, "greatest_tick_count__")), 0u);
}

TEST_F(Program0Equality, EqualCycleByCycleUnderInputsHostWritesAndForces) {
    hand.init();
    gen.init();
    // The fixed seed repeats the same sequence in each run, so a reported cycle number can be
    // reached again. An added or removed draw changes everything after it.
    std::mt19937 rng(20261224);
    for (int i = 0; i < 46; ++i) {
        ASSERT_EQ(gen.value(i), hand.value(i)) << "after init, row " << i;
        ASSERT_EQ(gen.flags(i), hand.flags(i)) << "after init, row " << i;
    }
    for (int cycle = 0; cycle < 5000; ++cycle) {
        // Inputs change often, with now and then a non-zero byte other than 1.
        for (int n = 10; n < 19; ++n)
            if (rng() % 4 == 0) {
                // About one in sixteen of the changed inputs gets 2; the rest are 0 or 1. The
                // value is drawn once and written to both sides.
                uint8_t v = (rng() % 16 == 0) ? 2 : static_cast<uint8_t>(rng() % 2);
                *hand.io[n] = v;
                *gen.io[n] = v;
            }
        if (rng() % 50 == 0) {  // the host writes an output byte between cycles
            int n = static_cast<int>(rng() % 10);
            uint8_t v = static_cast<uint8_t>(rng() % 2);
            *hand.io[n] = v;
            *gen.io[n] = v;
        }
        if (rng() % 40 == 0) {  // force any variable: outputs, inputs, internals, block members
            uint32_t index = rng() % 46;
            uint8_t v = static_cast<uint8_t>(rng() % 2);
            hand.force(index, v);
            gen.force(index, v);
        }
        // Forces come about every 40 cycles and resets about every 300, so some seven forces pile
        // up before they are dropped together.
        if (rng() % 300 == 0) {
            hand.suspend(0);
            hand.reset();
            hand.resume();
            gen.suspend(0);
            gen.reset();
            gen.resume();
        }
        hand.run();
        gen.run();
        // ASSERT stops at the first difference, since later cycles would only repeat its
        // consequences.
        for (int n = 0; n < 19; ++n) ASSERT_EQ(*gen.io[n], *hand.io[n]) << "cycle " << cycle << ", var" << n;
        for (int i = 0; i < 46; ++i) {
            ASSERT_EQ(gen.value(i), hand.value(i)) << "cycle " << cycle << ", row " << i;
            ASSERT_EQ(gen.flags(i), hand.flags(i)) << "cycle " << cycle << ", row " << i;
        }
    }
    hand.cleanup();
    gen.cleanup();
}

// Forcing reaches the generated program as it reaches the hand-written one.
TEST_F(Program0Equality, AForcedOutputFeedsItsCopy) {
    // Only the generated side is initialised and run; hand is merely loaded.
    gen.init();
    gen.force(1, 1);  // QX0_1 TRUE
    gen.run();
    EXPECT_EQ(*gen.io[6], 1) << "QX0_6 copies the forced QX0_1";
    EXPECT_EQ(*gen.io[1], 1) << "the debugger writes the forced value into var1";
    gen.cleanup();
}

}  // namespace
