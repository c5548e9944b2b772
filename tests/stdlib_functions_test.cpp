// The standard functions of generated code (plc::stdfn): results of each
// family, and the defined outcome of every run-time fault with its one
// level-0 report.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "iec_functions.h"

namespace {

using namespace plc::stdfn;

// The stored length is clamped to 0..IEC_STRING_CAPACITY before the copy, so a string whose length
// byte was forced to -3 reads as empty and one forced to 127 cannot make the copy run past the
// capacity. The bytes are copied by count, so a zero byte inside the body does not end the text.
std::string str(const IEC_STRING &s) {
    return std::string(reinterpret_cast<const char *>(s.body),
                       static_cast<std::size_t>(std::clamp<int>(s.len, 0, IEC_STRING_CAPACITY)));
}
// The size is passed along with the pointer, so the text's length does not depend on a terminating
// zero.
IEC_STRING S(const std::string &text) { return make_string(text.data(), text.size()); }

// Whole milliseconds go through the nanosecond count, so a negative value needs no special
// handling here: ms(-1) asks for -1000000 ns. The product must fit in 64 bits.
TIME ms(int64_t v) { return time_from_ns(v * 1000000); }
int64_t ns(TIME t) { return time_to_ns(t); }

// Gives an empty string when no message is returned for the index. The returned length is capped
// to the buffer before the copy, and since the copy goes by length, a terminating zero that the
// log counts as part of the message stays in the result. The tick and time of the message are
// dropped.
std::string level0_message(uint32_t index) {
    char buf[128];
    uint32_t tick = 0, sec = 0, nsec = 0;
    uint32_t n = GetLogMessage(0, index, buf, sizeof buf, &tick, &sec, &nsec);
    if (n == 0) return {};
    return std::string(buf, std::min<uint32_t>(n, sizeof buf));
}

// Each fault kind owns the bit whose position is its enumerator's value. Bits stay set until the
// mask is stored as 0, so this tells that the kind occurred since then, not which call caused it.
bool reported(fault f) { return (reported_faults() & (1u << static_cast<unsigned>(f))) != 0; }

// ------------------------------------------------------------ faults ---

TEST(StdFaults, EachKindIsLoggedOnceAtLevelZeroWithItsTerminatingZero) {
    // The counts in this test are absolute, so the level-0 log must be empty when it starts.
    EXPECT_EQ(GetLogCount(0), 0u);
    // Two INT divisions and a DINT MOD hit the same fault kind. Each gives 0, but together they
    // leave one message, because the kind is logged on its first occurrence whatever the function
    // or operand type.
    EXPECT_EQ(DIV(INT{7}, INT{0}), 0);
    EXPECT_EQ(DIV(INT{8}, INT{0}), 0);
    EXPECT_EQ(MOD(DINT{8}, DINT{0}), 0);
    ASSERT_EQ(GetLogCount(0), 1u);
    std::string text = level0_message(0);
    // The explicit length takes in the literal's own terminating zero: 44 visible characters plus
    // the zero make 45. Without the length the string would stop at 44 and the comparison would
    // fail.
    EXPECT_EQ(text, std::string("Run-time fault : division by zero (result 0)", 45));
    EXPECT_EQ(text.back(), '\0');

    // Results wrap modulo 256: 127 + 1 = 128 becomes -128, and 127 + 2 = 129 becomes -127. The
    // second overflow still wraps correctly although it adds no message.
    EXPECT_EQ(ADD(SINT{127}, SINT{1}), -128);
    EXPECT_EQ(ADD(SINT{127}, SINT{2}), -127);
    ASSERT_EQ(GetLogCount(0), 2u);
    // The first 33 characters cover the fixed start and the name of the fault, which leaves the
    // rest of the message free to change.
    EXPECT_EQ(level0_message(1).substr(0, 33), "Run-time fault : integer overflow");
    EXPECT_TRUE(reported(fault::integer_overflow));
    EXPECT_FALSE(reported(fault::string_too_long));
}

TEST(StdFaults, ResultsWithoutFaultLogNothing) {
    // These cases sit right at a limit without crossing it: 30000 + 2767 is exactly the INT
    // maximum, 2^31 * 2^31 = 2^62 still fits a LINT, and 63 + 63 characters fill a string to its
    // capacity of 126.
    EXPECT_EQ(ADD(INT{30000}, INT{2767}), 32767);
    EXPECT_EQ(SUB(UINT{5}, UINT{5}), 0);
    EXPECT_EQ(MUL(LINT{1} << 31, LINT{1} << 31), LINT{1} << 62);
    EXPECT_EQ(DIV(DINT{-7}, DINT{2}), -3);
    EXPECT_EQ(str(CONCAT(S(std::string(63, 'a')), S(std::string(63, 'b')))).size(), 126u);
    EXPECT_EQ(GetLogCount(0), 0u);
    EXPECT_EQ(reported_faults(), 0u);
}

// -------------------------------------------------- integer arithmetic ---

// One integer result: the expression runs inside the check, so that whether
// it reported a fault is seen for that case alone.
struct int_case {
    // Shown through SCOPED_TRACE when the case fails, since the table loop gives all cases the
    // same source line.
    const char *what;
    // A plain function pointer, so the expression is evaluated when the loop calls it and not
    // while the table is being built.
    int64_t (*run)();
    // All integer types share this one signed 64-bit form. A ULINT or LWORD result above INT64_MAX
    // would show up here as a negative number.
    int64_t want;
    bool faults;
};
// The lambda captures nothing, which is what lets it convert to the function pointer; an
// expression that names a local variable of the test will therefore not compile. Commas in the
// expression must sit inside parentheses, as in a call's argument list, or the preprocessor splits
// them into extra macro arguments.
#define CASE(what, expr, want, faults) \
    int_case { what, [] { return static_cast<int64_t>(expr); }, want, faults }

// Takes a pointer range so that tables of different sizes can share it. It compares whether some
// fault was reported, not which kind; a test that cares about the kind has to ask reported()
// itself.
void check_cases(const int_case *begin, const int_case *end) {
    for (const int_case *c = begin; c != end; ++c) {
        SCOPED_TRACE(c->what);
        // Fault bits accumulate, so without this reset one wrapping case would make all later
        // cases look faulty. It must come before run(), which is what may set a bit.
        plc::stdfn::detail::faults_reported.store(0);
        EXPECT_EQ(c->run(), c->want);
        EXPECT_EQ(reported_faults() != 0, c->faults);
    }
}

TEST(StdArithmetic, IntegerResultsWrapAndDivisionTruncates) {
    // A fault belongs to each step, not to the final sum: SINT 100 + 100 wraps to -56, then -56 -
    // 100 wraps back to 100, which equals the exact result and yet is reported. INT 2 ** 16 =
    // 65536 leaves 0 in 16 bits with a fault, whereas 2 ** -1 = 0.5 merely truncates to 0 and has
    // none. LINT min MOD -1 needs its own care, since the plain C++ operation is undefined.
    const int_case cases[] = {
        CASE("INT max + 1 wraps", ADD(INT{32767}, INT{1}), -32768, true),
        CASE("USINT 0 - 1 wraps", SUB(USINT{0}, USINT{1}), 255, true),
        CASE("UDINT max * 2 wraps", MUL(UDINT{0xFFFFFFFFu}, UDINT{2}), 0xFFFFFFFEu, true),
        CASE("DINT min / -1 wraps to itself", DIV(INT32_MIN, DINT{-1}), INT32_MIN, true),
        CASE("LINT min MOD -1 is 0", MOD(INT64_MIN, LINT{-1}), 0, false),
        CASE("-7 / 2 truncates toward zero", DIV(INT{-7}, INT{2}), -3, false),
        CASE("-7 MOD 2 takes the dividend's sign", MOD(INT{-7}, INT{2}), -1, false),
        CASE("7 MOD -2", MOD(INT{7}, INT{-2}), 1, false),
        CASE("extensible ADD of four", ADD(DINT{1}, 2, 3, 4), 10, false),
        CASE("extensible MUL of three", MUL(INT{2}, 3, 4), 24, false),
        CASE("ADD overflowing in the middle wraps", ADD(SINT{100}, 100, -100), 100, true),
        CASE("ABS of INT min wraps to itself", ABS(INT{-32768}), -32768, true),
        CASE("ABS -5", ABS(SINT{-5}), 5, false),
        CASE("NEG of SINT min wraps", NEG(SINT{-128}), -128, true),
        CASE("EXPT 2 ** 10", EXPT(DINT{2}, 10), 1024, false),
        CASE("EXPT 3 ** 0", EXPT(INT{3}, 0), 1, false),
        CASE("EXPT 2 ** 16 on INT wraps", EXPT(INT{2}, 16), 0, true),
        CASE("EXPT -1 ** -3", EXPT(INT{-1}, -3), -1, false),
        CASE("EXPT 1 ** -3", EXPT(INT{1}, -3), 1, false),
        CASE("EXPT 2 ** -1 truncates to 0", EXPT(INT{2}, -1), 0, false),
        CASE("EXPT -2 ** 3", EXPT(DINT{-2}, 3), -8, false),
        CASE("MOVE", MOVE(DINT{-9}), -9, false),
    };
    check_cases(std::begin(cases), std::end(cases));
}

TEST(StdArithmetic, ZeroDivisorGivesZeroAlsoForZeroToANegativePower) {
    EXPECT_EQ(DIV(ULINT{5}, ULINT{0}), 0u);
    // Zero to a negative power is 1 / 0 ** 2, so it belongs to the division faults and must leave
    // the overflow bit clear.
    EXPECT_EQ(EXPT(DINT{0}, -2), 0);
    EXPECT_TRUE(reported(fault::division_by_zero));
    EXPECT_FALSE(reported(fault::integer_overflow));
}

TEST(StdArithmetic, RealResultsFollowIeee) {
    // Unlike the integer functions, division by zero and arguments outside a function's domain
    // produce infinity or NaN here and set no fault bit, which the last check of the test
    // confirms.
    EXPECT_FLOAT_EQ(DIV(REAL{1}, REAL{4}), 0.25f);
    EXPECT_TRUE(std::isinf(DIV(LREAL{1}, LREAL{0})));
    EXPECT_TRUE(std::isnan(SQRT(REAL{-1})));
    EXPECT_TRUE(std::isinf(LN(LREAL{0})));
    // LOG is the base-10 logarithm, LN the natural one.
    EXPECT_DOUBLE_EQ(LOG(LREAL{1000}), 3.0);
    EXPECT_DOUBLE_EQ(EXP(LREAL{0}), 1.0);
    EXPECT_DOUBLE_EQ(EXPT(LREAL{2}, 0.5), std::sqrt(2.0));
    EXPECT_FLOAT_EQ(EXPT(REAL{2}, DINT{-2}), 0.25f);
    // M_PI is a rounded constant, so the results around it are compared within a tolerance and not
    // for equality.
    EXPECT_NEAR(SIN(LREAL{M_PI / 2}), 1.0, 1e-12);
    EXPECT_NEAR(COS(LREAL{0}), 1.0, 1e-12);
    EXPECT_NEAR(TAN(LREAL{M_PI / 4}), 1.0, 1e-12);
    EXPECT_NEAR(ASIN(LREAL{1}), M_PI / 2, 1e-12);
    EXPECT_NEAR(ACOS(LREAL{1}), 0.0, 1e-12);
    EXPECT_NEAR(ATAN(LREAL{1}), M_PI / 4, 1e-12);
    EXPECT_FLOAT_EQ(ABS(REAL{-2.5f}), 2.5f);
    EXPECT_DOUBLE_EQ(ADD(LREAL{0.5}, 0.25, 0.25), 1.0);
    EXPECT_EQ(reported_faults(), 0u);
}

// --------------------------------------------------------- bit shifts ---

TEST(StdShifts, ShiftsFillWithZeroAndRotationsTakeTheCountModuloTheWidth) {
    // A shift by the width or more must be handled apart, because C++ leaves it undefined for the
    // operand's own width. Rotation counts are reduced: 20 on a WORD is 4, which turns 0x1234 into
    // 0x2341, and -1 on a BYTE rotates one place the other way, 0x81 to 0x03. SHR on INT -1 works
    // on the bits 0xFFFF, so 12 places leave 0xF and no copies of the sign.
    const int_case cases[] = {
        CASE("SHL BYTE 1", SHL(BYTE{0x81}, 1), 0x02, false),
        CASE("SHR BYTE 1", SHR(BYTE{0x81}, 1), 0x40, false),
        CASE("SHL WORD 15", SHL(WORD{1}, 15), 0x8000, false),
        CASE("SHL by the width is 0", SHL(WORD{0xFFFF}, 16), 0, false),
        CASE("SHR by more than the width is 0", SHR(DWORD{0xFFFFFFFFu}, 40), 0, false),
        CASE("SHL by a negative count shifts nothing", SHL(BYTE{3}, -1), 3, false),
        CASE("ROL BYTE 1", ROL(BYTE{0x81}, 1), 0x03, false),
        CASE("ROR BYTE 1", ROR(BYTE{0x81}, 1), 0xC0, false),
        CASE("ROL by the width", ROL(WORD{0x1234}, 16), 0x1234, false),
        CASE("ROL by width + 4", ROL(WORD{0x1234}, 20), 0x2341, false),
        CASE("ROR by a negative count rotates left", ROR(BYTE{0x81}, -1), 0x03, false),
        CASE("ROL LWORD 4", static_cast<int64_t>(ROL(LWORD{0xF000000000000001ull}, 4)), 0x1F, false),
        CASE("SHR of a signed value shifts in zeros", SHR(INT{-1}, 12), 0xF, false),
    };
    check_cases(std::begin(cases), std::end(cases));
}

// ---------------------------------------------------------- selection ---

TEST(StdSelection, SelMaxMinLimitMux) {
    EXPECT_EQ(SEL(BOOL{0}, INT{1}, INT{2}), 1);
    EXPECT_EQ(SEL(BOOL{7}, INT{1}, INT{2}), 2);  // any non-zero selects IN1
    EXPECT_EQ(MAX(DINT{3}, 9, -2, 9), 9);
    EXPECT_EQ(MIN(DINT{3}, 9, -2, 5), -2);
    // The arguments run MN, IN, MX.
    EXPECT_EQ(LIMIT(INT{0}, INT{150}, INT{100}), 100);
    EXPECT_EQ(LIMIT(INT{0}, INT{-5}, INT{100}), 0);
    EXPECT_EQ(LIMIT(INT{0}, INT{42}, INT{100}), 42);
    // The upper bound has the last word: 5 is first raised to 10 and then cut to 0.
    EXPECT_EQ(LIMIT(INT{10}, INT{5}, INT{0}), 0);  // MN above MX: MX
    EXPECT_FLOAT_EQ(LIMIT(REAL{0}, REAL{27.5f}, REAL{100}), 27.5f);
    EXPECT_EQ(ns(MAX(ms(5), ms(-3), ms(7))), 7000000);
    // Strings are ordered by their bytes from the left, so "b" beats the longer "abc"; length
    // matters only when one string is the start of the other.
    EXPECT_EQ(str(MAX(S("ab"), S("b"), S("abc"))), "b");
    // The selector counts from 0, so 2 picks the third input.
    EXPECT_EQ(MUX(INT{2}, DINT{10}, 11, 12, 13), 12);
    EXPECT_EQ(MUX(USINT{0}, DINT{10}, 11), 10);
    EXPECT_EQ(reported_faults(), 0u);
}

TEST(StdSelection, MuxSelectorOutsideTheInputsIsClamped) {
    // With three inputs the valid selectors are 0 to 2, so 4 picks the last and -1 the first.
    // UINT64_MAX must also pick the last: read as a signed number it would be -1 and pick the
    // first.
    EXPECT_EQ(MUX(INT{4}, DINT{10}, 11, 12), 12);
    EXPECT_EQ(MUX(INT{-1}, DINT{10}, 11, 12), 10);
    EXPECT_EQ(MUX(ULINT{UINT64_MAX}, DINT{10}, 11, 12), 12);
    EXPECT_TRUE(reported(fault::selector_range));
    // Three selectors were out of range, yet the shared fault kind leaves a single message.
    EXPECT_EQ(GetLogCount(0), 1u);
}

// --------------------------------------------------------- comparison ---

TEST(StdComparison, ExtensibleChainsAndEveryComparableType) {
    // A chain holds when each neighbouring pair holds, so 3 > 2 > 2 fails on its second pair. TIME
    // values are compared by the instant they add up to and not field by field: {1, -500000000}
    // and {0, 500000000} are both half a second. With NaN each comparison tested is false except
    // NE.
    struct {
        const char *what;
        BOOL got;
        BOOL want;
    } cases[] = {
        {"GT 3 > 2 > 1", GT(INT{3}, 2, 1), 1},
        {"GT 3 > 2 > 2", GT(INT{3}, 2, 2), 0},
        {"GE 3 >= 2 >= 2", GE(INT{3}, 2, 2), 1},
        {"EQ 4 = 4 = 4", EQ(DINT{4}, 4, 4), 1},
        {"EQ 4 = 4 = 5", EQ(DINT{4}, 4, 5), 0},
        {"LE 1 <= 1 <= 2", LE(UINT{1}, 1, 2), 1},
        {"LT 1 < 1", LT(UINT{1}, UINT{1}), 0},
        {"NE 1 <> 2", NE(SINT{1}, SINT{2}), 1},
        {"NE of equals", NE(SINT{2}, SINT{2}), 0},
        {"LT on TIME, negative below zero", LT(ms(-1), ms(0)), 1},
        {"EQ on TIME in two splits", EQ(TIME{1, -500000000}, TIME{0, 500000000}), 1},
        {"LT on STRING: prefix first", LT(S("ab"), S("abc")), 1},
        {"GT on STRING by bytes", GT(S("b"), S("abc")), 1},
        {"EQ on STRING", EQ(S("x y"), S("x y")), 1},
        {"NaN: LT false", LT(REAL{NAN}, REAL{1}), 0},
        {"NaN: GE false", GE(REAL{NAN}, REAL{NAN}), 0},
        {"NaN: EQ false", EQ(LREAL{NAN}, LREAL{NAN}), 0},
        {"NaN: NE true", NE(LREAL{NAN}, LREAL{NAN}), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.got, c.want);
    }
}

// -------------------------------------------------------- conversions ---

TEST(StdConversions, IntegersClampIntoTheRangeBitStringsTransferTheirBits) {
    // The source and target types decide the rule. A number that does not fit clamps with a fault,
    // as INT 300 to SINT gives 127, while a conversion from or to a bit string between integers
    // cuts or reinterprets bits silently, as WORD 0x1234 to USINT gives 0x34. A real going into a
    // bit string still clamps. Numbers converted to TIME count milliseconds, so -6.0e-7 is -0.6 ns
    // and rounds to -1 ns.
    const int_case cases[] = {
        CASE("INT_TO_SINT in range", INT_TO_SINT(-100), -100, false),
        CASE("INT_TO_SINT above", INT_TO_SINT(300), 127, true),
        CASE("INT_TO_SINT below", INT_TO_SINT(-300), -128, true),
        CASE("DINT_TO_UINT negative", DINT_TO_UINT(-1), 0, true),
        CASE("ULINT_TO_LINT above", ULINT_TO_LINT(UINT64_MAX), INT64_MAX, true),
        CASE("LINT_TO_ULINT", static_cast<int64_t>(LINT_TO_ULINT(5)), 5, false),
        CASE("UDINT_TO_DINT above", UDINT_TO_DINT(0x80000000u), INT32_MAX, true),
        CASE("INT_TO_WORD -1 keeps the bits", INT_TO_WORD(-1), 0xFFFF, false),
        CASE("DWORD_TO_BYTE low byte", DWORD_TO_BYTE(0x12345678u), 0x78, false),
        // Between bit strings and integers the bits carry over, both ways.
        CASE("WORD_TO_INT all ones is -1", WORD_TO_INT(0xFFFF), -1, false),
        CASE("WORD_TO_INT top bit", WORD_TO_INT(0x8000), -32768, false),
        CASE("BYTE_TO_SINT 16#80 is -128", BYTE_TO_SINT(0x80), -128, false),
        CASE("BYTE_TO_SINT in range", BYTE_TO_SINT(0x7F), 127, false),
        CASE("DWORD_TO_DINT all ones", DWORD_TO_DINT(0xFFFFFFFFu), -1, false),
        CASE("LWORD_TO_LINT top bit", LWORD_TO_LINT(0x8000000000000000ull), INT64_MIN, false),
        CASE("WORD_TO_USINT keeps the low byte", WORD_TO_USINT(0x1234), 0x34, false),
        CASE("BYTE_TO_INT zero-extends", BYTE_TO_INT(0xFF), 255, false),
        CASE("SINT_TO_BYTE -128", SINT_TO_BYTE(-128), 0x80, false),
        CASE("DINT_TO_WORD low bits", DINT_TO_WORD(-2), 0xFFFE, false),
        CASE("INT_TO_WORD_TO_INT round trip", WORD_TO_INT(INT_TO_WORD(-12345)), -12345, false),
        CASE("BOOL_TO_INT of 2 is 1", BOOL_TO_INT(2), 1, false),
        CASE("INT_TO_BOOL", INT_TO_BOOL(-4), 1, false),
        CASE("INT_TO_BOOL 0", INT_TO_BOOL(0), 0, false),
        CASE("REAL_TO_INT 1.5 rounds away", REAL_TO_INT(1.5f), 2, false),
        CASE("REAL_TO_INT -1.5 rounds away", REAL_TO_INT(-1.5f), -2, false),
        CASE("REAL_TO_INT 2.4", REAL_TO_INT(2.4f), 2, false),
        CASE("LREAL_TO_SINT above", LREAL_TO_SINT(1e9), 127, true),
        CASE("REAL_TO_DINT NaN is 0", REAL_TO_DINT(NAN), 0, true),
        CASE("LREAL_TO_LINT -inf", LREAL_TO_LINT(-INFINITY), INT64_MIN, true),
        CASE("REAL_TO_WORD negative", REAL_TO_WORD(-3.0f), 0, true),
        CASE("REAL_TO_WORD 300.6", REAL_TO_WORD(300.6f), 301, false),
        CASE("TRUNC 2.9", TRUNC(REAL{2.9f}), 2, false),
        CASE("TRUNC -2.9", TRUNC(LREAL{-2.9}), -2, false),
        CASE("REAL_TRUNC_INT above", REAL_TRUNC_INT(1e6f), 32767, true),
        CASE("LREAL_TRUNC_USINT 255.99", LREAL_TRUNC_USINT(255.99), 255, false),
        CASE("TIME_TO_DINT milliseconds", TIME_TO_DINT(ms(1500)), 1500, false),
        CASE("TIME_TO_DINT of -1.5s", TIME_TO_DINT(ms(-1500)), -1500, false),
        CASE("TIME_TO_SINT above", TIME_TO_SINT(ms(1000)), 127, true),
        CASE("DINT_TO_TIME", ns(DINT_TO_TIME(1500)), 1500000000, false),
        CASE("REAL_TO_TIME 0.25 ms", ns(REAL_TO_TIME(0.25f)), 250000, false),
        CASE("LREAL_TO_TIME rounds to the nanosecond", ns(LREAL_TO_TIME(-6.0e-7)), -1, false),
        // Beyond the TIME range a real clamps to its nearer end, as it does
        // into an integer type; it once wrapped to a time of the other sign.
        CASE("LREAL_TO_TIME above the range", ns(LREAL_TO_TIME(1.0e13)), iec::time_max_ns, true),
        CASE("REAL_TO_TIME below the range", ns(REAL_TO_TIME(-1.0e30f)), iec::time_min_ns, true),
        CASE("LREAL_TO_TIME of NaN", ns(LREAL_TO_TIME(NAN)), 0, true),
        CASE("BOOL_TO_TIME", ns(BOOL_TO_TIME(1)), 1000000, false),
    };
    check_cases(std::begin(cases), std::end(cases));
    // Real results are checked outside the table, because its int64_t result would cut off their
    // fractions.
    EXPECT_FLOAT_EQ(INT_TO_REAL(-7), -7.0f);
    EXPECT_DOUBLE_EQ(TIME_TO_LREAL(ms(2)), 2.0);
    EXPECT_FLOAT_EQ(LREAL_TO_REAL(0.5), 0.5f);
}

TEST(StdConversions, InRangeConversionsReportNothing) {
    EXPECT_EQ(INT_TO_SINT(127), 127);
    EXPECT_EQ(UINT_TO_INT(32767), 32767);
    EXPECT_EQ(DINT_TO_ULINT(0), 0u);
    EXPECT_EQ(LREAL_TO_DINT(-2147483648.0), INT32_MIN);
    // The range test applies to the rounded value: 2147483647.4 rounds down to the DINT maximum
    // and is in range although the argument itself lies above it.
    EXPECT_EQ(LREAL_TO_DINT(2147483647.4), INT32_MAX);
    // This has to stand before the next conversion, which reports a fault on purpose.
    EXPECT_EQ(reported_faults(), 0u);
    EXPECT_EQ(LREAL_TO_DINT(2147483647.5), INT32_MAX);  // rounds to 2^31
    EXPECT_TRUE(reported(fault::conversion_range));
}

TEST(StdConversions, ToStringGivesTheLiteralForm) {
    // The expected texts can be read back as literals, so a whole real keeps its ".0". -90061001
    // ms splits into 86400000 + 3600000 + 60000 + 1000 + 1, with one sign in front of all units.
    // Day 19782 after 1970-01-01 is 2024-02-29, and day -1 is 1969-12-31.
    struct {
        const char *what;
        IEC_STRING got;
        const char *want;
    } cases[] = {
        {"INT", INT_TO_STRING(-5), "-5"},
        {"ULINT max", ULINT_TO_STRING(UINT64_MAX), "18446744073709551615"},
        {"BOOL", BOOL_TO_STRING(1), "TRUE"},
        {"BOOL false", BOOL_TO_STRING(0), "FALSE"},
        {"REAL", REAL_TO_STRING(1.5f), "1.5"},
        {"REAL whole", REAL_TO_STRING(2.0f), "2.0"},
        {"LREAL small", LREAL_TO_STRING(1e-7), "1.0E-7"},
        {"LREAL large is ST literal text", LREAL_TO_STRING(1e20), "1.0E20"},
        {"LREAL fraction with exponent", LREAL_TO_STRING(-2.5e-300), "-2.5E-300"},
        {"REAL large", REAL_TO_STRING(3.0e38f), "3.0E38"},
        {"REAL infinity", REAL_TO_STRING(INFINITY), "INF"},
        {"TIME", TIME_TO_STRING(ms(1500)), "T#1s500ms"},
        {"TIME zero", TIME_TO_STRING(ms(0)), "T#0s"},
        {"TIME negative", TIME_TO_STRING(ms(-90061001)), "T#-1d1h1m1s1ms"},
        {"DATE leap day", DATE_TO_STRING(time_from_ns(int64_t{19782} * 86400 * 1000000000)),
         "D#2024-02-29"},
        {"TOD with fraction", TOD_TO_STRING(ms(12 * 3600000 + 30 * 60000 + 500)), "TOD#12:30:00.5"},
        {"DT", DT_TO_STRING(time_from_ns((int64_t{19782} * 86400 + 3600) * 1000000000)),
         "DT#2024-02-29-01:00:00"},
        {"DATE before 1970", DATE_TO_STRING(time_from_ns(-int64_t{86400} * 1000000000)),
         "D#1969-12-31"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(str(c.got), c.want);
    }
}

TEST(StdConversions, FromStringReadsTheLiteralFormsAndGivesZeroForAnythingElse) {
    EXPECT_EQ(STRING_TO_INT(S("-123")), -123);
    // Blanks around the number are skipped; the cases after it show that underscores may separate
    // digits and that a base may stand before "#".
    EXPECT_EQ(STRING_TO_INT(S("  42 ")), 42);
    EXPECT_EQ(STRING_TO_WORD(S("16#FF_FF")), 0xFFFF);
    EXPECT_EQ(STRING_TO_BYTE(S("2#1010")), 10);
    // Clamping a readable number is a range fault, not a string fault, which is why the
    // string_conversion bit can still be expected clear further down.
    EXPECT_EQ(STRING_TO_SINT(S("1000")), 127);  // a number, out of range: clamped
    EXPECT_EQ(STRING_TO_BOOL(S("true")), 1);
    EXPECT_FLOAT_EQ(STRING_TO_REAL(S("2.5e1")), 25.0f);
    EXPECT_EQ(ns(STRING_TO_TIME(S("T#1m30s"))), 90000000000);
    EXPECT_EQ(ns(STRING_TO_TIME(S("t#1.5S"))), 1500000000);
    EXPECT_EQ(ns(STRING_TO_TIME(S("TIME#-250ms"))), -250000000);
    EXPECT_EQ(ns(STRING_TO_DATE(S("D#2024-02-29"))), int64_t{19782} * 86400 * 1000000000);
    // 1 h + 2 min + 3.5 s = 3600 + 120 + 3.5 = 3723.5 s since midnight.
    EXPECT_EQ(ns(STRING_TO_TOD(S("TOD#01:02:03.5"))), 3723500000000);
    EXPECT_EQ(ns(STRING_TO_DT(S("DT#1970-01-02-00:00:01"))), int64_t{86401} * 1000000000);
    // Closes the group of readable texts; it must run before the malformed ones, since those set
    // this bit for good.
    EXPECT_FALSE(reported(fault::string_conversion));

    // A time without its prefix is no literal of a time type.
    const char *bad[] = {"", "12x", "16#", "3#12", "--1", "T#5", "D#2023-02-30", "TOD#24:00:00",
                         "1.2.3", "1.5s", "T#500ms1s", "TOD#12:00"};
    // Each text has to fail in all four readers, so a date or time with a flaw must not slip
    // through as a number either. Among the flaws are a missing unit (T#5), a day that does not
    // exist (D#2023-02-30), an hour past 23, and units in rising order (T#500ms1s).
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        EXPECT_EQ(STRING_TO_DINT(S(text)) + STRING_TO_TIME(S(text)).tv_sec +
                      STRING_TO_DATE(S(text)).tv_sec + STRING_TO_TOD(S(text)).tv_sec,
                  0);
    }
    EXPECT_EQ(STRING_TO_REAL(S("abc")), 0.0f);
    EXPECT_TRUE(reported(fault::string_conversion));
}

TEST(StdConversions, ToStringAndBackIsTheSameValue) {
    // Covers zero, both signs, several days, and a value with digits below the millisecond, which
    // the text must not round away.
    const TIME times[] = {ms(0), ms(1), ms(-1), ms(86400000 * 3 + 7), time_from_ns(123456789)};
    for (TIME t : times) EXPECT_EQ(ns(STRING_TO_TIME(TIME_TO_STRING(t))), ns(t));
    // Equality is exact here, so the text must carry enough digits to identify the very same
    // float. The list includes the smallest normal float and the largest finite one; the LREAL
    // list likewise goes down to the smallest denormal double.
    const float reals[] = {0.1f, -3.75f, 1e30f, 2.0f, 1.17549435e-38f, 3.4028235e38f};
    for (float r : reals) EXPECT_EQ(STRING_TO_REAL(REAL_TO_STRING(r)), r);
    const double lreals[] = {1e20, 0.1, -1.7976931348623157e308, 4.9e-324, 123456.789};
    for (double r : lreals) EXPECT_EQ(STRING_TO_LREAL(LREAL_TO_STRING(r)), r);
    EXPECT_TRUE(std::isinf(STRING_TO_REAL(REAL_TO_STRING(-INFINITY))));
    // INT64_MIN is the hard one: its magnitude without the sign, 9223372036854775808, is one more
    // than an int64_t can hold.
    const int64_t ints[] = {0, -1, INT64_MIN, INT64_MAX};
    for (int64_t i : ints) EXPECT_EQ(STRING_TO_LINT(LINT_TO_STRING(i)), i);
    EXPECT_EQ(reported_faults(), 0u);
}

// ------------------------------------------------------ time and date ---

TEST(StdTime, ArithmeticOnTimeDateTodAndDt) {
    const int64_t day = int64_t{86400} * 1000000000;
    const int64_t hour = int64_t{3600} * 1000000000;
    // The results are computed while the table is built, so faults are checked once for all of
    // them at the end. A TOD wraps within the day, 23 h + 2 h giving 1 h, and that is no fault;
    // the difference of two TODs is a TIME and may stay at -2 h. DT_TO_DATE rounds down, so one
    // hour before 1970 belongs to day -1 and not to day 0.
    struct {
        const char *what;
        int64_t got;
        int64_t want;
    } cases[] = {
        {"ADD TIME", ns(ADD(ms(1500), ms(700))), 2200000000},
        {"ADD_TIME negative", ns(ADD_TIME(ms(-1500), ms(700))), -800000000},
        {"SUB TIME below zero", ns(SUB(ms(100), ms(250))), -150000000},
        {"SUB_TIME", ns(SUB_TIME(ms(100), ms(100))), 0},
        {"ADD_TOD_TIME wraps at midnight", ns(ADD_TOD_TIME(time_from_ns(23 * hour), time_from_ns(2 * hour))),
         1 * hour},
        {"SUB_TOD_TIME wraps back", ns(SUB_TOD_TIME(time_from_ns(1 * hour), time_from_ns(2 * hour))),
         23 * hour},
        {"SUB_TOD_TOD may be negative", ns(SUB_TOD_TOD(time_from_ns(1 * hour), time_from_ns(3 * hour))),
         -2 * hour},
        {"ADD_DT_TIME crosses a day", ns(ADD_DT_TIME(time_from_ns(10 * day + 23 * hour), time_from_ns(2 * hour))),
         11 * day + hour},
        {"SUB_DT_TIME", ns(SUB_DT_TIME(time_from_ns(10 * day), ms(1))), 10 * day - 1000000},
        {"SUB_DT_DT", ns(SUB_DT_DT(time_from_ns(10 * day + hour), time_from_ns(9 * day))), day + hour},
        {"SUB_DATE_DATE", ns(SUB_DATE_DATE(time_from_ns(19782 * day), time_from_ns(19723 * day))),
         59 * day},
        {"CONCAT_DATE_TOD", ns(CONCAT_DATE_TOD(time_from_ns(5 * day), time_from_ns(13 * hour))),
         5 * day + 13 * hour},
        {"DT_TO_DATE", ns(DT_TO_DATE(time_from_ns(5 * day + 13 * hour))), 5 * day},
        {"DT_TO_TOD", ns(DT_TO_TOD(time_from_ns(5 * day + 13 * hour))), 13 * hour},
        {"DT_TO_DATE before 1970", ns(DT_TO_DATE(time_from_ns(-hour))), -day},
        {"MUL_TIME by an integer", ns(MUL_TIME(ms(250), DINT{6})), 1500000000},
        {"MUL_TIME by a REAL", ns(MUL_TIME(ms(1000), REAL{0.5f})), 500000000},
        {"DIV_TIME", ns(DIV_TIME(ms(1000), INT{3})), 333333333},
        {"MUL on TIME", ns(MUL(ms(2), INT{3})), 6000000},
        {"DIV on TIME by a REAL", ns(DIV(ms(3), LREAL{2})), 1500000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.got, c.want);
    }
    EXPECT_EQ(reported_faults(), 0u);
}

TEST(StdTime, ResultsAreInFloorFormAndOverflowWrapsTheSeconds) {
    // In floor form the nanoseconds are never negative: -1 ms is held as -1 s plus 999000000 ns.
    TIME t = SUB(ms(0), ms(1));
    EXPECT_EQ(t.tv_sec, -1);
    EXPECT_EQ(t.tv_nsec, 999000000);
    // As with integers, dividing a TIME by zero gives zero and a fault.
    EXPECT_EQ(ns(DIV_TIME(ms(5), DINT{0})), 0);
    EXPECT_TRUE(reported(fault::division_by_zero));
    TIME big{INT32_MAX, 0};
    // One second past INT32_MAX wraps to INT32_MIN, as in 32-bit integer arithmetic; the
    // nanoseconds are left alone.
    TIME wrapped = ADD(big, TIME{1, 0});
    EXPECT_EQ(wrapped.tv_sec, INT32_MIN);
    EXPECT_TRUE(reported(fault::integer_overflow));
}

// A product beyond 64 bits of nanoseconds, or by a ULINT factor beyond
// int64, still wraps the exact product's seconds: T#1ns * (2^64 - 1) is
// 18446744073.709551615 s, whose seconds modulo 2^32 are 1266874889.
TEST(StdTime, MulTimeWrapsTheSecondsOfTheExactProduct) {
    // Seconds are reduced modulo 2^32 and read as signed. INT32_MAX * 10 = 21474836470 lies 10
    // below 5 * 2^32, hence -10. -0.5 s * -40000000000 = 20000000000 s leaves 2820130816, which is
    // above INT32_MAX and so reads as -1474836480. In the last row 3 * 2^63 ns is
    // 27670116110.564327424 s, leaving 1900312334 s with the fraction intact.
    const struct {
        const char *what;
        TIME got;
        int32_t sec, nsec;
    } cases[] = {
        {"a ULINT factor beyond int64", MUL_TIME(TIME{0, 1}, ULINT{18446744073709551615u}), 1266874889, 709551615},
        {"beyond 64 bits of nanoseconds", MUL_TIME(TIME{INT32_MAX, 0}, LINT{10}), -10, 0},
        {"negative, beyond 64 bits", MUL_TIME(TIME{-1, 500000000}, LINT{-40000000000}), -1474836480, 0},
        {"MUL on TIME", MUL(TIME{0, 3}, ULINT{9223372036854775808u}), 1900312334, 564327424},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.got.tv_sec, c.sec);
        EXPECT_EQ(c.got.tv_nsec, c.nsec);
    }
    EXPECT_TRUE(reported(fault::integer_overflow));
}

// ADD and SUB of times work on seconds and nanoseconds apart; they must give
// what the sum of the nanosecond counts gives, with the same fault, for
// every split a time may hold, a forced one outside floor form included.
TEST(StdTime, SumsAndDifferencesEqualTheNanosecondArithmetic) {
    const int64_t s = 1000000000;
    // The last entries are deliberately outside floor form: {3, -200000000} is 2.8 s and {-3,
    // 1500000000} is -1.5 s. The others sit at zero, at a carry between the fields, or at the ends
    // of the range.
    const TIME times[] = {TIME{0, 0}, TIME{0, 1}, TIME{0, 999999999}, TIME{1, 0}, TIME{-1, 999999999}, TIME{-1, 0},
                          TIME{5, 500000000}, TIME{INT32_MAX, 999999999}, TIME{INT32_MAX, 0}, TIME{INT32_MIN, 0},
                          TIME{INT32_MIN, 1}, TIME{3, -200000000}, TIME{-3, 1500000000}, TIME{0, INT32_MIN}, TIME{0, INT32_MAX}};
    // Derives the expected fields from the 64-bit nanosecond result alone. The fault bit is read
    // in here, which works because the call under test is an argument and has already run when the
    // body starts.
    auto expect_same = [&](TIME got, int64_t want_ns, const char *op, TIME a, TIME b) {
        SCOPED_TRACE(std::string(op) + " of {" + std::to_string(a.tv_sec) + ", " + std::to_string(a.tv_nsec) + "} and {" +
                     std::to_string(b.tv_sec) + ", " + std::to_string(b.tv_nsec) + "}");
        // The range ends at the last nanosecond of second INT32_MAX, but exactly at second
        // INT32_MIN, because in floor form the fraction can only add to the seconds.
        const bool overflows = want_ns > int64_t{INT32_MAX} * s + (s - 1) || want_ns < int64_t{INT32_MIN} * s;
        EXPECT_EQ(reported(fault::integer_overflow), overflows);
        // C++ division truncates toward zero, so a negative remainder is moved up by a second: -1
        // ns first gives 0 s and -1 ns, then -1 s and 999999999 ns.
        int64_t sec = want_ns / s, rem = want_ns % s;
        if (rem < 0) {
            rem += s;
            --sec;
        }
        // Going through the unsigned types keeps the low 32 bits, which is the wrap expected of
        // the seconds: 2147483648 becomes INT32_MIN.
        EXPECT_EQ(got.tv_sec, static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sec))));
        EXPECT_EQ(got.tv_nsec, rem);
    };
    for (TIME a : times)
        for (TIME b : times) {
            // The sum or difference of two such counts stays near 4.3e18 at most, inside the
            // int64_t range, so the reference value itself cannot overflow.
            const int64_t na = int64_t{a.tv_sec} * s + a.tv_nsec, nb = int64_t{b.tv_sec} * s + b.tv_nsec;
            plc::stdfn::detail::faults_reported.store(0);
            expect_same(ADD(a, b), na + nb, "ADD", a, b);
            // Cleared again between the two operations, or an overflow in ADD would be charged to
            // SUB.
            plc::stdfn::detail::faults_reported.store(0);
            expect_same(SUB(a, b), na - nb, "SUB", a, b);
        }
}

// A DT result beyond the 32-bit seconds would wrap to a date more than a
// century away; it is a fault of its own, clamped to the nearer end.
TEST(StdTime, DateAndTimeResultsOutsideTheRangeClampWithAFault) {
    // The upper end includes the whole fraction of the last second, so a result that clamps there
    // differs from one that lands on second INT32_MAX exactly.
    const int64_t max_ns = int64_t{INT32_MAX} * 1000000000 + 999999999;
    const int64_t min_ns = int64_t{INT32_MIN} * 1000000000;
    struct {
        const char *what;
        // Called from the loop after the fault bits are cleared, so that the fault flag belongs to
        // this one case.
        TIME (*run)();
        int64_t want;
        bool faults;
    } cases[] = {
        {"ADD_DT_TIME to the last second", [] { return ADD_DT_TIME(DT{INT32_MAX - 60, 0}, time_from_ns(int64_t{60} * 1000000000)); },
         int64_t{INT32_MAX} * 1000000000, false},
        {"ADD_DT_TIME past 2038", [] { return ADD_DT_TIME(DT{INT32_MAX - 60, 0}, time_from_ns(int64_t{86400} * 1000000000)); },
         max_ns, true},
        {"SUB_DT_TIME before 1901", [] { return SUB_DT_TIME(DT{INT32_MIN, 0}, TIME{1, 0}); }, min_ns, true},
        {"ADD_DT_TIME of a negative TIME before 1901", [] { return ADD_DT_TIME(DT{INT32_MIN + 5, 0}, TIME{-10, 0}); },
         min_ns, true},
        {"CONCAT_DATE_TOD on the last day, after 03:14:07",
         [] { return CONCAT_DATE_TOD(time_from_ns(int64_t{24855} * 86400 * 1000000000), time_from_ns(int64_t{12} * 3600 * 1000000000)); },
         max_ns, true},
        {"CONCAT_DATE_TOD on the last day, before", [] { return CONCAT_DATE_TOD(time_from_ns(int64_t{24855} * 86400 * 1000000000), TIME{3600, 0}); },
         int64_t{24855} * 86400 * 1000000000 + int64_t{3600} * 1000000000, false},
        {"DT_TO_DATE of the first DT has no DATE", [] { return DT_TO_DATE(DT{INT32_MIN, 0}); },
         int64_t{-24855} * 86400 * 1000000000, true},
    };
    // Day 24855 starts at 2147472000 s, 11647 s before INT32_MAX, so 03:14:07 is its last time of
    // day: 01:00 fits and 12:00 clamps. At the other end INT32_MIN falls within day -24856, whose
    // midnight is below the range, so the date clamps to the first midnight that can be held, day
    // -24855.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        plc::stdfn::detail::faults_reported.store(0);
        EXPECT_EQ(ns(c.run()), c.want);
        EXPECT_EQ(reported(fault::date_range), c.faults);
    }
}

// ------------------------------------------------------------ strings ---

TEST(StdStrings, TheStringFunctionsInRange) {
    // Length comes before position in MID, DELETE and REPLACE, and positions count from 1:
    // MID(hello, 3, 2) takes three characters from the second one on. INSERT's position is the
    // number of characters that stay in front, so 0 is valid there. FIND gives the first match,
    // and 0 both for no match and for an empty search text.
    IEC_STRING hello = S("HELLO WORLD");
    EXPECT_EQ(LEN(hello), 11);
    EXPECT_EQ(LEN(S("")), 0);
    EXPECT_EQ(str(LEFT(hello, 5)), "HELLO");
    EXPECT_EQ(str(RIGHT(hello, 5)), "WORLD");
    EXPECT_EQ(str(MID(hello, 3, 2)), "ELL");
    EXPECT_EQ(str(MID(hello, 0, 4)), "");
    EXPECT_EQ(str(CONCAT(S("AB"), S("CD"), S("E"))), "ABCDE");
    EXPECT_EQ(str(INSERT(S("ABCD"), S("xy"), 2)), "ABxyCD");
    EXPECT_EQ(str(INSERT(S("ABCD"), S("xy"), 0)), "xyABCD");
    EXPECT_EQ(str(INSERT(S("ABCD"), S("xy"), 4)), "ABCDxy");
    EXPECT_EQ(str(DELETE(S("ABCDEF"), 2, 3)), "ABEF");
    EXPECT_EQ(str(REPLACE(S("ABCDEF"), S("xyz"), 2, 3)), "ABxyzEF");
    EXPECT_EQ(FIND(S("ABCBC"), S("BC")), 2);
    EXPECT_EQ(FIND(S("ABCBC"), S("CA")), 0);
    EXPECT_EQ(FIND(S("AB"), S("")), 0);
    EXPECT_EQ(str(LEFT(hello, 0)), "");
    EXPECT_EQ(str(MID(hello, 0, 12)), "");  // nothing from just past the end
    EXPECT_EQ(reported_faults(), 0u);
}

TEST(StdStrings, PositionsAndLengthsOutsideTheStringAreClamped) {
    IEC_STRING abc = S("ABC");
    // A position is moved to the nearest valid one and the length is kept, so MID of 2 from
    // position 0 gives "AB". The LINT length 2^40 must be clamped at full width: its low 32 bits
    // are zero, and cutting it first would give an empty string.
    struct {
        const char *what;
        IEC_STRING got;
        const char *want;
    } cases[] = {
        {"LEFT longer than the string", LEFT(abc, 10), "ABC"},
        {"LEFT negative", LEFT(abc, -1), ""},
        {"RIGHT longer", RIGHT(abc, 200), "ABC"},
        {"MID from position 0", MID(abc, 2, 0), "AB"},
        {"MID past the end", MID(abc, 2, 9), ""},
        {"MID longer than what is left", MID(abc, 5, 2), "BC"},
        {"DELETE past the end", DELETE(abc, 1, 9), "ABC"},
        {"DELETE more than there is", DELETE(abc, 9, 2), "A"},
        {"INSERT beyond the end appends", INSERT(abc, S("x"), 9), "ABCx"},
        {"INSERT negative prepends", INSERT(abc, S("x"), -3), "xABC"},
        {"REPLACE from before the start", REPLACE(abc, S("x"), 1, -5), "xBC"},
        {"LEFT with a LINT length", LEFT(abc, LINT{1} << 40), "ABC"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(str(c.got), c.want);
    }
    // Checked once after the table, so it shows that clamping was reported, not by which row. The
    // other bit must stay clear, since no result came near the capacity.
    EXPECT_TRUE(reported(fault::string_position));
    EXPECT_FALSE(reported(fault::string_too_long));
}

TEST(StdStrings, ResultsLongerThanTheCapacityAreCut) {
    // The cut falls on the end of the finished result: 100 + 50 characters keep all of a and 26 of
    // b. For INSERT after the first character, 1 + 50 leaves room for 75 of the remaining 99.
    std::string a(100, 'a'), b(50, 'b');
    IEC_STRING joined = CONCAT(S(a), S(b));
    EXPECT_EQ(joined.len, 126);
    EXPECT_EQ(str(joined), a + std::string(26, 'b'));
    EXPECT_TRUE(reported(fault::string_too_long));
    EXPECT_EQ(str(INSERT(S(a), S(b), 1)), "a" + b + std::string(75, 'a'));
    EXPECT_EQ(REPLACE(S(a), S(b), 1, 1).len, 126);
    EXPECT_EQ(make_string(std::string(200, 'z').c_str()).len, 126);
    // CONCAT, INSERT, REPLACE and make_string all cut a result above, but share one fault kind and
    // so one message.
    EXPECT_EQ(GetLogCount(0), 1u);
}

TEST(StdStrings, LengthBytesOutsideTheRangeStayInsideTheString) {
    IEC_STRING s = S("ABC");
    s.len = -3;  // a host may force any byte
    EXPECT_EQ(LEN(s), 0);
    EXPECT_EQ(str(CONCAT(s, S("X"))), "X");
    // One more than the capacity, and the largest value a signed length byte can hold; it has to
    // be read as 126.
    s.len = 127;
    EXPECT_EQ(LEN(s), 126);
    EXPECT_EQ(RIGHT(s, 200).len, 126);
    EXPECT_EQ(FIND(s, S("ABC")), 1);
}

// ---------------------------------------------------------- intrinsics ---

TEST(StdIntrinsics, LogMessageLogsTheTextAtTheLowByteOfTheLevel) {
    EXPECT_EQ(log_message(2, S("pump on")), 1);
    ASSERT_EQ(GetLogCount(2), 1u);
    char buf[16];
    uint32_t tick, sec, nsec;
    // The length is exactly the seven characters. User text is logged without a terminating zero,
    // unlike the fault reports, so buf has to be read by length below.
    ASSERT_EQ(GetLogMessage(2, 0, buf, sizeof buf, &tick, &sec, &nsec), 7u);
    EXPECT_EQ(std::string(buf, 7), "pump on");
    // 256 + 3 is 0x103, whose low byte is 3, so the message lands at level 3.
    EXPECT_EQ(log_message(256 + 3, S("x")), 1);
    EXPECT_EQ(GetLogCount(3), 1u);
}

TEST(StdIntrinsics, NegativeLengthIsRefusedAsTooBig) {
    IEC_STRING s = S("abc");
    s.len = -1;
    // LEN treats a negative length as 0, but here it is an error: the call returns 0, nothing is
    // logged at the requested level, and one message about it appears at level 0.
    EXPECT_EQ(log_message(1, s), 0);
    EXPECT_EQ(GetLogCount(1), 0u);
    ASSERT_EQ(GetLogCount(0), 1u);
    // 31 visible characters plus the terminating zero, which this message carries just as the
    // fault reports do.
    EXPECT_EQ(level0_message(0), std::string("Logging error : message too big", 32));
}

}  // namespace
