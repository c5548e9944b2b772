// The debug table of a generated module for all twenty elementary types:
// value cells, located inputs (pointer kind) and located outputs (output
// kind), each with the type code of its type and kind, and forcing through
// the debugger's registration working on every one of them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "st_module.h"

namespace {

using plc::sttest::Module;

// Generates one ST program with a variable of each type in the table and, where the type can be
// located, an input and an output that pass through it. The fixture builds and initialises a new
// module from it for each test, so forces never carry over. The tests first check type codes,
// sizes and bindings, then force inputs, internal variables and outputs in turn. They run a cycle
// or two and compare raw bytes, both as the debugger finds them and in the I/O cells.
struct TypeCase {
    const char *type;
    uint32_t element;   // element index of the type code
    uint32_t size;      // bytes of the value
    const char *input;  // location of the input, null: not locatable
    const char *output;
};

// Elements run from 0 to 19 in table order. No location occurs twice, so each type can be forced
// to its own pattern without disturbing another. STRING has no location, and the null pointers
// make the tests skip its input and output.
const TypeCase types[] = {
    {"REAL", 0, 4, "%ID1", "%QD1"},    {"LREAL", 1, 8, "%IL1", "%QL1"},   {"SINT", 2, 1, "%IB0", "%QB0"},
    {"INT", 3, 2, "%IW1", "%QW1"},     {"DINT", 4, 4, "%ID2", "%QD2"},    {"LINT", 5, 8, "%IL2", "%QL2"},
    {"USINT", 6, 1, "%IB1", "%QB1"},   {"UINT", 7, 2, "%IW2", "%QW2"},    {"UDINT", 8, 4, "%ID3", "%QD3"},
    {"ULINT", 9, 8, "%IL3", "%QL3"},   {"TIME", 10, 8, "%IL5", "%QL5"},   {"BYTE", 11, 1, "%IB2", "%QB2"},
    {"WORD", 12, 2, "%IW3", "%QW3"},   {"DWORD", 13, 4, "%ID4", "%QD4"},  {"LWORD", 14, 8, "%IL4", "%QL4"},
    {"BOOL", 15, 1, "%IX0.0", "%QX0.0"}, {"STRING", 16, 127, nullptr, nullptr}, {"DATE", 17, 8, "%IL6", "%QL6"},
    {"TOD", 18, 8, "%IL7", "%QL7"},    {"DT", 19, 8, "%IL8", "%QL8"},
};

// For INT the body is v_INT := i_INT; o_INT := v_INT;. The order of the two statements lets a
// value travel from input to output within one cycle.
std::string program() {
    std::string decl, body;
    for (const TypeCase &t : types) {
        std::string n = t.type;
        decl += "    v_" + n + " : " + n + ";\n";
        if (t.input) {
            decl += "    i_" + n + " AT " + t.input + " : " + n + ";\n";
            decl += "    o_" + n + " AT " + t.output + " : " + n + ";\n";
            body += "    v_" + n + " := i_" + n + ";\n    o_" + n + " := v_" + n + ";\n";
        } else {
            // STRING has no input to copy, so it is assigned to itself. The program still writes
            // the variable, which gives a force something to hold against.
            body += "    v_" + n + " := v_" + n + ";\n";
        }
    }
    return "PROGRAM P\nVAR\n" + decl + "END_VAR\n" + body + "END_PROGRAM\n";
}

// A value of `size` bytes that no variable holds by itself.
std::vector<uint8_t> pattern(const TypeCase &t, uint8_t seed) {
    // Starts zero-filled, so the bytes of a STRING beyond its text compare as zeros.
    std::vector<uint8_t> v(t.size);
    if (std::string(t.type) == "BOOL") { v[0] = 1; return v; }
    if (std::string(t.type) == "STRING") {
        // The length byte comes first, then the five characters.
        v[0] = 5;
        std::memcpy(&v[1], "forcd", 5);
        return v;
    }
    // With seed 3 and four bytes this gives 4, 21, 38, 55. Neighbouring bytes differ, so a value
    // copied with the wrong width or order shows up.
    for (uint32_t k = 0; k < t.size; ++k) v[k] = static_cast<uint8_t>(seed + 17 * k + 1);
    // Seed 7 gives 7 s and 7000 ns, which keeps the nanosecond half in its valid range; the byte
    // pattern above would not ensure that.
    if (t.element == 10 || t.element >= 17) {  // TIME-like: nanoseconds below one second
        int32_t sec = seed, nsec = 1000 * seed;
        std::memcpy(&v[0], &sec, 4);
        std::memcpy(&v[4], &nsec, 4);
    }
    // Real types get proper numbers rather than arbitrary bits: seed 3 gives 4.25 as REAL and 5.5
    // as LREAL, both exact in binary.
    if (t.element == 0) { float f = 1.25f + seed; std::memcpy(v.data(), &f, 4); }
    if (t.element == 1) { double d = 2.5 + seed; std::memcpy(v.data(), &d, 8); }
    return v;
}

class DebugTable : public testing::Test {
protected:
    void SetUp() override {
        std::string diagnostics;
        m = Module::build(program(), &diagnostics);
        ASSERT_TRUE(m) << diagnostics;
        m->init();
    }
    // The map turns the name into the row index that registration expects. The bytes belong to the
    // by-value parameter and are gone once force returns. A result of 0 means the registration was
    // accepted.
    void force(const std::string &name, std::vector<uint8_t> value) {
        m->function<int32_t(int32_t)>("suspendDebug")(0);
        EXPECT_EQ(m->function<int32_t(uint32_t, void *)>("RegisterDebugVariable")(m->index_of(name), value.data()), 0) << name;
        m->function<void()>("resumeDebug")();
    }
    void reset() {
        m->function<int32_t(int32_t)>("suspendDebug")(0);
        m->function<void()>("ResetDebugVariables")();
        m->function<void()>("resumeDebug")();
    }
    // Reads through the row, following its pointer for located variables. image below goes by the
    // exported symbol instead, so a test can tell a forced value from the content of the I/O cell.
    std::vector<uint8_t> value(const std::string &name) {
        const auto &v = m->variable(name);
        auto *p = static_cast<uint8_t *>(m->value_address(v["index"]));
        return std::vector<uint8_t>(p, p + v["size"].get<uint32_t>());
    }
    // Works for located variables only, as it needs the symbol in the map entry.
    std::vector<uint8_t> image(const std::string &name) {
        const auto &v = m->variable(name);
        auto *p = static_cast<uint8_t *>(m->symbol(v["symbol"].get<std::string>().c_str()));
        return std::vector<uint8_t>(p, p + v["size"].get<uint32_t>());
    }
    std::unique_ptr<Module> m;
};

TEST_F(DebugTable, EveryTypeAndKindHasItsCodeSizeAndSymbol) {
    // Rows and map entries are matched by index, so their counts have to agree before any lookup
    // means something.
    EXPECT_EQ(m->rows(), m->map()["variables"].size());
    for (const TypeCase &t : types) {
        SCOPED_TRACE(t.type);
        std::string n = t.type;
        const auto &v = m->variable("v_" + n);
        EXPECT_EQ(v["type"], n);
        EXPECT_EQ(v["type_code"], t.element);
        EXPECT_EQ(m->type_code(v["index"]), t.element);
        EXPECT_EQ(v["size"], t.size);
        EXPECT_EQ(v["kind"], "internal");
        if (!t.input) continue;
        const auto &in = m->variable("i_" + n);
        // The kind is added in steps of 20: INT is 3 as a value, 23 as an input and 43 as an
        // output.
        EXPECT_EQ(in["type_code"], 20 + t.element);
        EXPECT_EQ(m->type_code(in["index"]), 20 + t.element);
        EXPECT_EQ(in["kind"], "located input");
        EXPECT_EQ(in["address"], std::string(t.input).substr(0, 2) + (n == "BOOL" ? "X0.0" : std::string(t.input).substr(2)));
        const auto &out = m->variable("o_" + n);
        EXPECT_EQ(out["type_code"], 40 + t.element);
        EXPECT_EQ(m->type_code(out["index"]), 40 + t.element);
        EXPECT_EQ(out["kind"], "located output");
        // The image cell named by "symbol" is the one the cell is bound to.
        EXPECT_EQ(m->symbol(out["symbol"].get<std::string>().c_str()), m->value_address(out["index"]));
        EXPECT_EQ(m->symbol(in["symbol"].get<std::string>().c_str()), m->value_address(in["index"]));
    }
}

TEST_F(DebugTable, ForcedInputsReachTheProgramAndLeaveTheirImageCells) {
    for (const TypeCase &t : types)
        if (t.input) force(std::string("i_") + t.type, pattern(t, 3));
    m->cycle(1);
    for (const TypeCase &t : types) {
        if (!t.input) continue;
        SCOPED_TRACE(t.type);
        std::string n = t.type;
        EXPECT_EQ(value("v_" + n), pattern(t, 3)) << "the program read the forced value";
        // Nothing in the test writes the input cells, so any non-zero byte here would come from
        // the force.
        EXPECT_EQ(image("i_" + n), std::vector<uint8_t>(t.size, 0)) << "the input's image cell is left alone";
    }
}

TEST_F(DebugTable, ForcedValuesHoldAgainstTheProgramsWrites) {
    for (const TypeCase &t : types) force(std::string("v_") + t.type, pattern(t, 7));
    // In each of the two cycles the body assigns a zero input to the forced variable, so a force
    // that is lost after one write is caught.
    m->cycle(2);
    for (const TypeCase &t : types) {
        SCOPED_TRACE(t.type);
        std::string n = t.type;
        EXPECT_EQ(value("v_" + n), pattern(t, 7));
        if (t.input) EXPECT_EQ(image("o_" + n), pattern(t, 7)) << "the output copies the forced variable";
    }
    // Once the forces are dropped, one cycle copies the zero inputs into the variables again.
    // STRING is left out because its self-assignment keeps what it held.
    reset();
    m->cycle(1);
    for (const TypeCase &t : types)
        if (t.input) EXPECT_EQ(value(std::string("v_") + t.type), std::vector<uint8_t>(t.size, 0)) << t.type;
}

TEST_F(DebugTable, ForcedOutputsAreWrittenToTheirImageCells) {
    for (const TypeCase &t : types)
        if (t.output) force(std::string("o_") + t.type, pattern(t, 11));
    // Unforced, the program would copy zeros to the outputs, so the pattern in the image can only
    // come from the force.
    m->cycle(1);
    for (const TypeCase &t : types) {
        if (!t.output) continue;
        SCOPED_TRACE(t.type);
        EXPECT_EQ(image(std::string("o_") + t.type), pattern(t, 11));
    }
}

}  // namespace
