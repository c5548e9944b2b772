// literal_contexts_test.cpp - one literal text, one answer, wherever it is
// read: as a literal in a program (plc-build), by STRING_TO_* at run time in
// the module plc-build made, and by plc-host from a person or a scenario.
//
// Every row is a text and what it is: a value (written as the library
// prints it) or a refusal, and for a refusal whether it is out of range
// (then plc-build's message states the range). The accepted rows go into
// one program, each as an initial value and as the text of a STRING_TO_*
// call; the refused rows each get their own `plc-build --check`, and their
// STRING_TO_* call in the same program must give the fault's result.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "iec_text.h"
#include "sema/types.h"
#include "st_module.h"
#include "type_rules.h"
#include "values.h"

namespace {

enum class answer { value, malformed, out_of_range };

struct row {
    iec::elem type;
    const char *text;
    answer is;
    const char *value;  // the value as the library prints it; for a refused
                        // row, what STRING_TO_* gives instead
};

using iec::elem;
constexpr answer ok = answer::value, bad = answer::malformed, range = answer::out_of_range;

const row kRows[] = {
    // TIME: units largest first, each once, a fraction only on the last,
    // only the first beyond its span; the 32-bit seconds
    {elem::TIME, "T#1s500ms", ok, "T#1s500ms"},
    {elem::TIME, "T#500ms1s", bad, "T#0s"},
    {elem::TIME, "TIME#-250ms", ok, "T#-250ms"},
    {elem::TIME, "T#1.5s", ok, "T#1s500ms"},
    {elem::TIME, "t#1h_30m", ok, "T#1h30m"},
    {elem::TIME, "T#25h", ok, "T#1d1h"},
    {elem::TIME, "T#1h75m", bad, "T#0s"},
    {elem::TIME, "T#1.5h30m", bad, "T#0s"},
    {elem::TIME, "T#1d2h3m4s5ms6us7ns", ok, "T#1d2h3m4s5ms6us7ns"},
    {elem::TIME, "T#24855d3h14m7s999ms", ok, "T#24855d3h14m7s999ms"},
    {elem::TIME, "T#24855d3h14m8s", range, "T#0s"},
    // TOD: the seconds are part of the form
    {elem::TOD, "TOD#12:00:00.5", ok, "TOD#12:00:00.5"},
    {elem::TOD, "TIME_OF_DAY#23:59:59", ok, "TOD#23:59:59"},
    {elem::TOD, "TOD#12:00", bad, "TOD#00:00:00"},
    {elem::TOD, "TOD#24:00:00", bad, "TOD#00:00:00"},
    // DATE and DT: the instants of the 32-bit seconds
    {elem::DATE, "D#2024-02-29", ok, "D#2024-02-29"},
    {elem::DATE, "DATE#1901-12-14", ok, "D#1901-12-14"},
    {elem::DATE, "D#2038-01-19", ok, "D#2038-01-19"},
    {elem::DATE, "D#2040-06-15", range, "D#1970-01-01"},
    {elem::DATE, "D#2023-02-29", bad, "D#1970-01-01"},
    {elem::DT, "DT#2024-01-31-12:30:15.5", ok, "DT#2024-01-31-12:30:15.5"},
    {elem::DT, "DT#2038-01-19-03:14:07", ok, "DT#2038-01-19-03:14:07"},
    {elem::DT, "DT#2038-01-19-03:14:08", range, "DT#1970-01-01-00:00:00"},
    {elem::DT, "DATE_AND_TIME#1901-12-13-20:45:52", ok, "DT#1901-12-13-20:45:52"},
    // integers and bit strings: bases, '_', typed, the type's range
    {elem::INT, "INT#-5", ok, "-5"},
    {elem::INT, "16#7FFF", ok, "32767"},
    {elem::INT, "1_000", ok, "1000"},
    {elem::INT, "40000", range, "32767"},
    {elem::INT, "DINT#5", bad, "0"},
    {elem::BYTE, "BYTE#16#0F", ok, "15"},
    {elem::BYTE, "2#1010_1010", ok, "170"},
    {elem::BYTE, "256", range, "255"},
    {elem::ULINT, "18446744073709551615", ok, "18446744073709551615"},
    {elem::LINT, "LINT#-9223372036854775808", ok, "-9223372036854775808"},
    {elem::DINT, "3#12", bad, "0"},
    // reals: written back as literals of the language
    {elem::LREAL, "1.0E20", ok, "1.0E20"},
    {elem::LREAL, "-2.5E-3", ok, "-0.0025"},
    {elem::REAL, "REAL#1.5", ok, "1.5"},
    {elem::REAL, "REAL#3.5E38", range, "0.0"},
    {elem::LREAL, "1.5.2", bad, "0.0"},
    // BOOL
    {elem::BOOL, "TRUE", ok, "TRUE"},
    {elem::BOOL, "BOOL#0", ok, "FALSE"},
    {elem::BOOL, "BOOL#2", bad, "FALSE"},
};

std::string label(const row &r) { return std::string(iec::info(r.type).name) + " " + r.text; }

// The value as the library prints it, from the parts each context reports.
std::string printed(elem e, int64_t i, uint64_t u, double d, int64_t ns) {
    iec::value v;
    switch (iec::info(e).cat) {
        case iec::category::boolean: v.whole.magnitude = i != 0; break;
        case iec::category::signed_int: v.whole = {i < 0, i < 0 ? ~static_cast<uint64_t>(i) + 1 : static_cast<uint64_t>(i)}; break;
        case iec::category::unsigned_int: case iec::category::bits: v.whole.magnitude = u; break;
        case iec::category::real: v.real = d; break;
        default: v.ns = ns; break;
    }
    return iec::to_text(e, v);
}

std::string module_value(const plc::sttest::Module &m, elem e, const std::string &name) {
    switch (iec::info(e).cat) {
        case iec::category::boolean: case iec::category::signed_int: return printed(e, m.get_int(name), 0, 0, 0);
        case iec::category::unsigned_int: case iec::category::bits: return printed(e, 0, m.get_uint(name), 0, 0);
        case iec::category::real: return printed(e, 0, 0, m.get_real(name), 0);
        default: return printed(e, 0, 0, 0, m.get_time_ns(name));
    }
}

std::string host_value(elem e, const plc_host::raw_value &raw) {
    plc_host::value_type t;
    t.element = static_cast<uint32_t>(e);
    const uint64_t w = raw.word();
    switch (iec::info(e).cat) {
        case iec::category::boolean: return printed(e, static_cast<int64_t>(w & 0xff), 0, 0, 0);
        case iec::category::signed_int: return printed(e, plc_host::signed_value(t, raw), 0, 0, 0);
        case iec::category::unsigned_int: case iec::category::bits: return printed(e, 0, w, 0, 0);
        case iec::category::real: {
            double d = 0;
            if (e == elem::REAL) {
                float f;
                uint32_t bits = static_cast<uint32_t>(w);
                std::memcpy(&f, &bits, 4);
                d = f;
            } else {
                std::memcpy(&d, &w, 8);
            }
            return printed(e, 0, 0, d, 0);
        }
        default: {
            const int64_t ns = static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(w))) * iec::ns_per_s +
                               static_cast<int32_t>(static_cast<uint32_t>(w >> 32));
            return printed(e, 0, 0, 0, ns);
        }
    }
}

// The other tables of the elementary types (the checker's, the debugger's
// and plc-host's) say what the library's says: name, size, element index.
TEST(LiteralContexts, EveryTableOfTheElementaryTypesAgreesWithTheLibrary) {
    for (unsigned i = 0; i < iec::elem_count; ++i) {
        const iec::type_info &t = iec::types[i];
        SCOPED_TRACE(t.name);
        const auto e = static_cast<plcb::Elem>(i);
        EXPECT_STREQ(plcb::elem_name(e), t.name);
        EXPECT_EQ(plcb::elem_size(e), t.size);
        EXPECT_EQ(plc::debugger::element_rules[i].size, t.size);
        const plc_host::element_type *h = plc_host::element_named(t.name);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h, plc_host::element_of(i));
        EXPECT_EQ(h->size, t.size);
        EXPECT_EQ(plcb::is_bits(e), t.cat == iec::category::bits);
        EXPECT_EQ(plcb::is_signed_int(e), t.cat == iec::category::signed_int);
        EXPECT_EQ(plcb::is_real(e), t.cat == iec::category::real);
        EXPECT_EQ(plcb::is_time_like(e), iec::is_time_like(t.index));
        plcb::Elem by_name{};
        ASSERT_TRUE(plcb::elem_from_name(t.name, &by_name));
        EXPECT_EQ(by_name, e);
    }
}

TEST(LiteralContexts, PlcHostTakesEachTextAsTheTableSays) {
    for (const row &r : kRows) {
        SCOPED_TRACE(label(r));
        plc_host::value_type t;
        t.element = static_cast<uint32_t>(r.type);
        std::string expected;
        std::optional<plc_host::raw_value> v = plc_host::parse_value(t, r.text, &expected);
        if (r.is != ok) {
            EXPECT_FALSE(v.has_value());
            EXPECT_NE(expected.find(iec::info(r.type).name), std::string::npos) << expected;
            continue;
        }
        ASSERT_TRUE(v.has_value()) << expected;
        EXPECT_EQ(host_value(r.type, *v), r.value);
    }
}

TEST(LiteralContexts, PlcBuildRefusesEachRefusedTextAndStatesTheRange) {
    const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / ("literal_contexts_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    int k = 0;
    for (const row &r : kRows) {
        if (r.is == ok) continue;
        SCOPED_TRACE(label(r));
        const std::string file = (dir / ("refused" + std::to_string(k++) + ".st")).string();
        std::ofstream(file) << "PROGRAM P\nVAR x : " << iec::info(r.type).name << " := " << r.text
                            << "; END_VAR\n    x := x;\nEND_PROGRAM\n";
        std::string err;
        EXPECT_EQ(plc::sttest::run_plc_build({"--check", file}, &err), 1) << err;
        if (r.is == range) {
            // Both ends of the range, however the message joins them.
            const std::string text = iec::range_text(r.type);
            const std::size_t to = text.find(" to ");
            EXPECT_NE(err.find(text.substr(0, to)), std::string::npos) << err;
            EXPECT_NE(err.find(text.substr(to + 4)), std::string::npos) << err;
        }
    }
    std::filesystem::remove_all(dir);
}

// plc-build reads locations by the library's grammar, as plc-host's map and
// the Modbus server do: each accepts exactly the addresses the others accept.
TEST(LiteralContexts, PlcBuildAcceptsTheAddressesTheLibraryAccepts) {
    const char *texts[] = {"%IX0.1", "%QX7.7", "%I2.3", "%ix1.0", "%QW3", "%MD10", "%IL2", "%QB4",
                           "%IX0.8", "%IX3", "%IW1.2", "%IX1.2.3", "%IB1234567890", "%IY1", "%KW1"};
    const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / ("addresses_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    int k = 0;
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        iec::address a;
        const bool ok = iec::parse_address(text, &a) == iec::address_status::ok;
        // A type that fits the size, so that only the address can be refused.
        const char *type = "BOOL";
        if (ok) type = a.size == 'B' ? "BYTE" : a.size == 'W' ? "WORD" : a.size == 'D' ? "DWORD" : a.size == 'L' ? "LWORD" : "BOOL";
        const std::string file = (dir / ("address" + std::to_string(k++) + ".st")).string();
        std::ofstream(file) << "PROGRAM P\nVAR x AT " << text << " : " << type << "; END_VAR\n    x := x;\nEND_PROGRAM\n";
        std::string err;
        EXPECT_EQ(plc::sttest::run_plc_build({"--check", file}, &err), ok ? 0 : 1) << err;
    }
    std::filesystem::remove_all(dir);
}

TEST(LiteralContexts, TheModuleGivesEachTextOneValueAsLiteralAndAtRunTime) {
    std::string decls, body;
    for (std::size_t k = 0; k < std::size(kRows); ++k) {
        const row &r = kRows[k];
        const std::string type = iec::info(r.type).name;
        const std::string n = std::to_string(k);
        if (r.is == ok) decls += "    LIT" + n + " : " + type + " := " + r.text + ";\n";
        decls += "    TXT" + n + " : STRING := " + iec::string_literal(r.text) + ";\n";
        decls += "    RUN" + n + " : " + type + ";\n";
        body += "    RUN" + n + " := STRING_TO_" + type + "(TXT" + n + ");\n";
    }
    std::string diagnostics;
    auto m = plc::sttest::Module::build("PROGRAM P\nVAR\n" + decls + "END_VAR\n" + body + "END_PROGRAM\n", &diagnostics);
    ASSERT_TRUE(m) << diagnostics;
    m->init();
    m->cycle(1);
    for (std::size_t k = 0; k < std::size(kRows); ++k) {
        const row &r = kRows[k];
        SCOPED_TRACE(label(r));
        const std::string n = std::to_string(k);
        if (r.is == ok) EXPECT_EQ(module_value(*m, r.type, "LIT" + n), r.value) << "as a literal";
        EXPECT_EQ(module_value(*m, r.type, "RUN" + n), r.value) << "from STRING_TO_" << iec::info(r.type).name;
    }
}

}  // namespace
