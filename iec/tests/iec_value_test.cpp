// iec_value_test.cpp - the IEC value library on its own: the grammar of each
// literal form with its range edges, formatting that reads back, addresses
// and near names. What the three users make of the same texts is held
// together by literal_contexts_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "iec_text.h"
#include "iec_value.h"

namespace {

using iec::status;

// Kept as int64_t so that products such as 26 * 3600 * s_ns are worked out in 64 bits; the int
// part, 93600, is still small when it meets this factor.
constexpr int64_t s_ns = 1000000000;

TEST(IecTypes, TheTableMatchesTheTypeCodes) {
    // Position and element must be the same number: a row moved or inserted without its enumerator
    // would give every later type its neighbour's name, size and range.
    for (unsigned i = 0; i < iec::elem_count; ++i) EXPECT_EQ(static_cast<unsigned>(iec::types[i].index), i);
    iec::elem e{};
    // A type code carries the element and a second number; decoding it must give the element back,
    // whatever that second number was, while no_type_code must be refused.
    ASSERT_TRUE(iec::elem_of_code(iec::type_code(iec::elem::BOOL, 2), &e));
    EXPECT_EQ(e, iec::elem::BOOL);
    EXPECT_EQ(iec::type_code(iec::elem::BOOL, 2), 55u);
    EXPECT_FALSE(iec::elem_of_code(iec::no_type_code, &e));
    // Names are matched without regard to case and the long spelling leads to the same element as
    // the short one. The one-letter "t" is looked up through literal_prefix, and a name outside
    // the elementary types is refused.
    ASSERT_TRUE(iec::elem_named("time_of_day", &e));
    EXPECT_EQ(e, iec::elem::TOD);
    ASSERT_TRUE(iec::literal_prefix("t", &e));
    EXPECT_EQ(e, iec::elem::TIME);
    EXPECT_FALSE(iec::elem_named("WSTRING", &e));
    EXPECT_EQ(iec::info(iec::elem::LINT).size, 8);
    EXPECT_EQ(iec::range_text(iec::elem::SINT), "-128 to 127");
    EXPECT_EQ(iec::range_text(iec::elem::ULINT), "0 to 18446744073709551615");
}

TEST(IecIntegers, BasesSeparatorsAndTheSixtyFourBitLimit) {
    // The refused rows carry false and 0 only to fill the struct. Among the accepted ones, "-0"
    // must come back as not negative, so zero has a single form, and 8#777 is 7*64 + 7*8 + 7 =
    // 511.
    struct {
        const char *text;
        status st;
        bool negative;
        uint64_t magnitude;
    } cases[] = {
        {"0", status::ok, false, 0},
        {"-0", status::ok, false, 0},
        {"1_000", status::ok, false, 1000},
        {"16#FF_FF", status::ok, false, 0xFFFF},
        {"16#ff", status::ok, false, 0xFF},
        {"2#1010", status::ok, false, 10},
        {"8#777", status::ok, false, 511},
        {"-16#80", status::ok, true, 0x80},
        {"+5", status::ok, false, 5},
        {"18446744073709551615", status::ok, false, UINT64_MAX},
        {"18446744073709551616", status::out_of_range, false, 0},
        {"16#1_0000_0000_0000_0000", status::out_of_range, false, 0},
        {"1__0", status::malformed, false, 0},
        {"_1", status::malformed, false, 0},
        {"1_", status::malformed, false, 0},
        {"3#12", status::malformed, false, 0},
        {"2#102", status::malformed, false, 0},
        {"16#", status::malformed, false, 0},
        {"", status::malformed, false, 0},
        {"--1", status::malformed, false, 0},
        {"1.0", status::malformed, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        iec::integer v;
        // An assertion, so the first wrong status ends the test before a magnitude that was
        // perhaps never written is compared.
        ASSERT_EQ(iec::parse_integer(c.text, &v), c.st);
        if (c.st != status::ok) continue;
        EXPECT_EQ(v.negative, c.negative);
        EXPECT_EQ(v.magnitude, c.magnitude);
    }
    // A sign and magnitude pair reaches one further below zero than above: 32768 fits INT when
    // negative, 32769 does not. A bit string has no negative values, so even -1 is refused for
    // WORD.
    EXPECT_TRUE(iec::fits({true, 32768}, iec::elem::INT));
    EXPECT_FALSE(iec::fits({true, 32769}, iec::elem::INT));
    EXPECT_FALSE(iec::fits({true, 1}, iec::elem::WORD));
    // The pair becomes two's complement cut to the given number of bytes: -1 in 2 bytes is 0xFFFF,
    // with nothing left in the higher bits.
    EXPECT_EQ(iec::bits_of({true, 1}, 2), 0xFFFFu);
}

TEST(IecReals, GrammarAndRange) {
    // The single flag selects the range: 3.5e38 is a fine double but lies above the largest float,
    // about 3.4028e38. A nonzero text too small for a double, 1e-400, is out of range rather than
    // quietly 0, while a written 0.0 is accepted.
    struct {
        const char *text;
        bool single;
        status st;
        double value;
    } cases[] = {
        {"1.5", false, status::ok, 1.5},
        {"-2.0E-3", false, status::ok, -2.0e-3},
        {"1e5", false, status::ok, 1e5},
        {"1_000.5", false, status::ok, 1000.5},
        {"1.0E+20", false, status::ok, 1e20},
        {"3.5e38", false, status::ok, 3.5e38},
        {"3.5e38", true, status::out_of_range, 0},
        {"1e400", false, status::out_of_range, 0},
        {"1e-400", false, status::out_of_range, 0},
        {"0.0", true, status::ok, 0},
        {".5", false, status::malformed, 0},
        {"1.", false, status::malformed, 0},
        {"1e", false, status::malformed, 0},
        {"1.5.2", false, status::malformed, 0},
        {"1_.5", false, status::malformed, 0},
        {"INF", false, status::malformed, 0},
        {"nan", false, status::malformed, 0},
        {" 1.5", false, status::malformed, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        double v = -1;
        ASSERT_EQ(iec::parse_real(c.text, c.single, &v), c.st);
        // A REAL's expected value is rounded to float and widened again, because the decimal in
        // the table may have no exact float; comparing with the unrounded double would then fail.
        if (c.st == status::ok) EXPECT_EQ(v, c.single ? static_cast<double>(static_cast<float>(c.value)) : c.value);
    }
    double v = 0;
    // The last argument lets the words for infinity and not-a-number through, in any case. Without
    // it the same words are malformed, as the INF and nan rows above require, so a program's
    // literal cannot produce them.
    ASSERT_EQ(iec::parse_real("-INF", false, &v, true), status::ok);
    EXPECT_TRUE(std::isinf(v) && v < 0);
    ASSERT_EQ(iec::parse_real("NaN", true, &v, true), status::ok);
    // NaN compares unequal even to itself, so the result has to be tested with isnan and not with
    // EXPECT_EQ.
    EXPECT_TRUE(std::isnan(v));
}

TEST(IecReals, FormattedAsLiteralsThatReadBack) {
    // The single flag decides how many digits are needed: 0.1f held in a double is
    // 0.10000000149..., yet as a REAL it must print as 0.1, which is enough to read the same float
    // back.
    struct {
        double v;
        bool single;
        const char *text;
    } cases[] = {
        {1e20, false, "1.0E20"},  {2.0, false, "2.0"},       {-12.5, false, "-12.5"}, {1e-7, false, "1.0E-7"},
        {0.1f, true, "0.1"},      {3.4028234663852886e38, true, "3.4028235E38"}, {-0.0, false, "-0.0"},
        {1.5e300, false, "1.5E300"}, {NAN, false, "NaN"},   {-INFINITY, true, "-INF"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(iec::real_text(c.v, c.single), c.text);
        // INF and NaN have a printed form but no literal form, so parse_real without its last
        // argument would refuse them; only their text is checked.
        if (!std::isfinite(c.v)) continue;
        double back = 0;
        ASSERT_EQ(iec::parse_real(iec::real_text(c.v, c.single), c.single, &back), status::ok);
        // Exact equality, as the digits printed must identify the value. It does not tell -0.0
        // from 0.0, so that sign is held by the text comparison above.
        EXPECT_EQ(back, c.v);
    }
}

TEST(IecDurations, UnitsInDescendingOrderAndTheRange) {
    // The limits are those of signed 32-bit seconds: 24855d3h14m8s is 2147483648 s, one too many
    // when positive but exactly the minimum when negative. 106751d would still fit 64 bits of
    // nanoseconds and is refused only because it is beyond TIME.
    struct {
        const char *text;
        status st;
        int64_t ns;
    } cases[] = {
        {"1s500ms", status::ok, 1500000000},
        {"1h2m3s4ms5us6ns", status::ok, ((3600 + 120 + 3) * s_ns) + 4005006},
        {"1d_2h", status::ok, 26 * 3600 * s_ns},
        {"1.5s", status::ok, 1500000000},
        {"1m30.25s", status::ok, 90250000000},
        {"0.5d", status::ok, 12 * 3600 * s_ns},
        {"-250ms", status::ok, -250000000},
        {"+1s", status::ok, s_ns},
        {"25h", status::ok, 25 * 3600 * s_ns},       // the first unit may exceed its span
        {"90s", status::ok, 90 * s_ns},
        {"1S500MS", status::ok, 1500000000},
        {"1.0000000009s", status::ok, s_ns},         // below a nanosecond falls away
        {"500ms1s", status::malformed, 0},          // out of order
        {"1s1s", status::malformed, 0},
        {"1h75m", status::malformed, 0},            // only the first unit may exceed its span
        {"1s1000ms", status::malformed, 0},
        {"1.5h30m", status::malformed, 0},          // a fraction only on the last
        {"1x", status::malformed, 0},
        {"5", status::malformed, 0},
        {"", status::malformed, 0},
        {"-", status::malformed, 0},
        {"1.s", status::malformed, 0},
        {"24855d3h14m7s999ms999us999ns", status::ok, iec::time_max_ns},
        {"24855d3h14m8s", status::out_of_range, 0},
        {"-24855d3h14m8s", status::ok, iec::time_min_ns},
        {"-24855d3h14m8s1ns", status::out_of_range, 0},
        {"99999999999999999999999s", status::out_of_range, 0},
        {"106751d", status::out_of_range, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // No accepted row expects -7, so a parser that reports ok without writing its result is
        // caught.
        int64_t ns = -7;
        ASSERT_EQ(iec::parse_duration(c.text, &ns), c.st);
        if (c.st == status::ok) EXPECT_EQ(ns, c.ns);
    }
}

// An LTIME's text: the same grammar over the whole 64 bits of nanoseconds;
// sums near the ends must not overflow on the way.
TEST(IecDurations, TheLongFormCoversSixtyFourBits) {
    // 106751.99999d has a whole part that fits, but its fraction adds about 23h59m59s where only
    // 23h47m16s is left, so the limit must be checked after the fraction too.
    // 18446744073709551615ns fits an unsigned 64-bit number and must still be refused as a signed
    // one.
    struct {
        const char *text;
        status st;
        int64_t ns;
    } cases[] = {
        {"1d2h3m4s5ms6us7ns", status::ok, 93784005006007},
        {"24855d3h14m8s", status::ok, iec::time_max_ns + 1},  // beyond TIME, within LTIME
        {"106751d23h47m16s854ms775us807ns", status::ok, INT64_MAX},
        {"106751d23h47m16s854ms775us808ns", status::out_of_range, 0},
        {"-106751d23h47m16s854ms775us808ns", status::ok, INT64_MIN},
        {"-106751d23h47m16s854ms775us809ns", status::out_of_range, 0},
        {"106751.99999d", status::out_of_range, 0},
        {"9223372036854775807ns", status::ok, INT64_MAX},
        {"18446744073709551615ns", status::out_of_range, 0},
        {"1h75m", status::malformed, 0},
        {"", status::malformed, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        int64_t ns = -7;
        ASSERT_EQ(iec::parse_long_duration(c.text, &ns), c.st);
        if (c.st == status::ok) EXPECT_EQ(ns, c.ns);
    }
    char buf[iec::value_text_max];
    iec::writer w{buf, sizeof buf};
    // INT64_MIN has no positive counterpart in int64_t, so a formatter that simply negates it
    // would overflow. The text expected here is the lowest accepted row above, with the prefix in
    // front.
    iec::format_duration(w, INT64_MIN, "LTIME#");
    // The string is built from the writer's count, so the test does not depend on a terminating
    // zero in buf.
    EXPECT_EQ(std::string(buf, w.n), "LTIME#-106751d23h47m16s854ms775us808ns");
}

TEST(IecDates, DatesTimesOfDayAndTheirRanges) {
    int64_t ns = 0;
    EXPECT_EQ(iec::parse_date("2024-02-29", &ns), status::ok);
    // Dates are nanoseconds from 1970-01-01: 2024-01-01 is day 19723, and 31 + 28 days later is
    // day 19782.
    EXPECT_EQ(ns, int64_t{19782} * iec::ns_per_day);
    EXPECT_EQ(iec::parse_date("2024-2-9", &ns), status::ok);
    // A day the calendar does not have is malformed; out_of_range is kept for real dates outside
    // the 32-bit seconds.
    EXPECT_EQ(iec::parse_date("2023-02-29", &ns), status::malformed);
    // A date stands for its midnight. The last second is 03:14:07 on 2038-01-19, so that day's
    // midnight fits and the next does not; the first is 20:45:52 on 1901-12-13, so the 14th is the
    // earliest date.
    EXPECT_EQ(iec::parse_date("2038-01-19", &ns), status::ok);
    EXPECT_EQ(iec::parse_date("2038-01-20", &ns), status::out_of_range);
    EXPECT_EQ(iec::parse_date("2040-06-15", &ns), status::out_of_range);
    EXPECT_EQ(iec::parse_date("1901-12-14", &ns), status::ok);
    EXPECT_EQ(iec::parse_date("1901-12-13", &ns), status::out_of_range);
    EXPECT_EQ(iec::parse_date("26-12-24", &ns), status::malformed);

    EXPECT_EQ(iec::parse_tod("12:30:15.5", &ns), status::ok);
    EXPECT_EQ(ns, (12 * 3600 + 30 * 60 + 15) * s_ns + 500000000);
    EXPECT_EQ(iec::parse_tod("12:00", &ns), status::malformed);  // the seconds are required
    EXPECT_EQ(iec::parse_tod("24:00:00", &ns), status::malformed);
    EXPECT_EQ(iec::parse_tod("12:00:60", &ns), status::malformed);
    EXPECT_EQ(iec::parse_tod("12:00:00.", &ns), status::malformed);

    // The fraction belongs to the last second, so the top of the range is one nanosecond short of
    // 03:14:08. At the bottom, 20:45:51.9 is only a tenth of a second too early and must already
    // be refused.
    EXPECT_EQ(iec::parse_dt("2038-01-19-03:14:07.999999999", &ns), status::ok);
    EXPECT_EQ(ns, iec::time_max_ns);
    EXPECT_EQ(iec::parse_dt("2038-01-19-03:14:08", &ns), status::out_of_range);
    EXPECT_EQ(iec::parse_dt("1901-12-13-20:45:52", &ns), status::ok);
    EXPECT_EQ(ns, iec::time_min_ns);
    EXPECT_EQ(iec::parse_dt("1901-12-13-20:45:51.9", &ns), status::out_of_range);
    EXPECT_EQ(iec::parse_dt("2026-12-24 12:00:00", &ns), status::malformed);
    EXPECT_EQ(iec::parse_dt("9999-12-31-23:59:59", &ns), status::out_of_range);
}

TEST(IecValues, EveryFormattedValueReadsBack) {
    // Blanks around a value are accepted here, as in " 2.5 ", though parse_real alone refuses
    // them. Numbers print without their type's prefix, whereas times and dates keep a short one,
    // since they cannot be read back without it.
    struct {
        iec::elem e;
        const char *text;
        const char *printed;  // nullptr: the text itself
    } cases[] = {
        {iec::elem::BOOL, "TRUE", nullptr},          {iec::elem::BOOL, "bool#0", "FALSE"},
        {iec::elem::INT, "INT#-5", "-5"},            {iec::elem::BYTE, "BYTE#16#0F", "15"},
        {iec::elem::LINT, "-9223372036854775808", nullptr},
        {iec::elem::LREAL, "LREAL#1.0E20", "1.0E20"}, {iec::elem::REAL, " 2.5 ", "2.5"},
        {iec::elem::TIME, "TIME#1h_30m", "T#1h30m"}, {iec::elem::TIME, "T#-1.5s", "T#-1s500ms"},
        {iec::elem::DATE, "DATE#1969-12-31", "D#1969-12-31"},
        {iec::elem::TOD, "TIME_OF_DAY#1:2:3.25", "TOD#01:02:03.25"},
        {iec::elem::DT, "DT#1970-01-01-00:00:01.5", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        iec::value v;
        ASSERT_EQ(iec::parse_value(c.e, c.text, &v), status::ok);
        const std::string printed = iec::to_text(c.e, v);
        EXPECT_EQ(printed, c.printed ? c.printed : c.text);
        iec::value back;
        ASSERT_EQ(iec::parse_value(c.e, printed, &back), status::ok);
        // The second printing must equal the first, so the printed form is stable: TIME#1h_30m
        // becomes T#1h30m and stays that.
        EXPECT_EQ(iec::to_text(c.e, back), printed);
    }
    iec::value v;
    EXPECT_EQ(iec::parse_value(iec::elem::INT, "DINT#5", &v), status::malformed);  // another type's prefix
    EXPECT_EQ(iec::parse_value(iec::elem::TIME, "1s", &v), status::malformed);     // times keep theirs
    EXPECT_EQ(iec::parse_value(iec::elem::INT, "40000", &v), status::out_of_range);
    EXPECT_EQ(iec::parse_value(iec::elem::USINT, "-1", &v), status::out_of_range);
    // BOOL has no range to exceed: a number other than 0 or 1 is malformed, unlike 40000 for INT.
    EXPECT_EQ(iec::parse_value(iec::elem::BOOL, "2", &v), status::malformed);
}

TEST(IecStrings, EscapesAndCapacity) {
    char out[8];
    std::size_t n = 0;
    // Decoded, this is exactly eight characters, so it fills out to the last byte with no room for
    // a terminator; the length in n is the only end mark. The nine characters further down are
    // therefore out of range.
    ASSERT_EQ(iec::parse_string("'a$'b$$c$N$t$41'", out, sizeof out, &n), status::ok);
    EXPECT_EQ(std::string(out, n), std::string("a'b$c\n\tA"));
    EXPECT_EQ(iec::parse_string("'it's'", out, sizeof out, &n), status::malformed);
    // The $ takes the quote after it as an escaped character, which leaves the string without its
    // closing quote. In the next case a hex escape has one digit where it needs two.
    EXPECT_EQ(iec::parse_string("'$'", out, sizeof out, &n), status::malformed);
    EXPECT_EQ(iec::parse_string("'$4'", out, sizeof out, &n), status::malformed);
    EXPECT_EQ(iec::parse_string("abc", out, sizeof out, &n), status::malformed);
    EXPECT_EQ(iec::parse_string("'123456789'", out, sizeof out, &n), status::out_of_range);
    const std::string text = "q'$\n\x01";
    const std::string lit = iec::string_literal(text);
    // The quote and the $ must be escaped or they would end or alter the literal; the newline gets
    // its letter form and the byte 1, which has none, two hex digits.
    EXPECT_EQ(lit, "'q$'$$$N$01'");
    char back[16];
    ASSERT_EQ(iec::parse_string(lit, back, sizeof back, &n), status::ok);
    EXPECT_EQ(std::string(back, n), text);
}

TEST(IecAddresses, TheGrammarOfDirectlyRepresentedAddresses) {
    // The % may be left out, letters may be lower case, and a missing size means a bit, so %I1.2
    // becomes %IX1.2. Each refusal has its own status, so that the message can name the exact
    // problem.
    struct {
        const char *text;
        iec::address_status st;
        const char *canonical;
    } cases[] = {
        {"%IX0.4", iec::address_status::ok, "%IX0.4"},
        {"%QW3", iec::address_status::ok, "%QW3"},
        {"%MD10", iec::address_status::ok, "%MD10"},
        {"%ML2", iec::address_status::ok, "%ML2"},
        {"%qb7", iec::address_status::ok, "%QB7"},
        {"%I1.2", iec::address_status::ok, "%IX1.2"},
        {"IX0.0", iec::address_status::ok, "%IX0.0"},
        {"%IX0.8", iec::address_status::bit_out_of_range, nullptr},
        {"%IX3", iec::address_status::bit_needs_byte, nullptr},
        {"%IW0.1", iec::address_status::only_bits_have_bit, nullptr},
        {"%I*", iec::address_status::incomplete, nullptr},
        {"%Q", iec::address_status::incomplete, nullptr},
        {"%KW1", iec::address_status::no_area, nullptr},
        {"%IY1", iec::address_status::malformed, nullptr},
        {"%IX1.2.3", iec::address_status::malformed, nullptr},
        {"%IW1234567890", iec::address_status::malformed, nullptr},
        {"%IX0.", iec::address_status::malformed, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        iec::address a;
        ASSERT_EQ(iec::parse_address(c.text, &a), c.st);
        // A refusal must come with a text that is not empty. For ok the comparison is with a
        // dummy, so an empty text passes there.
        EXPECT_STRNE(iec::address_problem(c.st), c.st == iec::address_status::ok ? "x" : "");
        if (!c.canonical) continue;
        char buf[32];
        iec::writer w{buf, sizeof buf};
        iec::format_address(w, a);
        EXPECT_EQ(std::string(buf, w.n), c.canonical);
    }
    EXPECT_EQ(iec::address_bytes('W'), 2u);
    EXPECT_EQ(iec::address_bytes('L'), 8u);
}

TEST(IecNames, NearNamesIgnoreCaseAndCountASwapAsOneEdit) {
    EXPECT_EQ(iec::name_distance("counter", "COUNTER"), 0u);
    EXPECT_EQ(iec::name_distance("conuter", "counter"), 1u);  // a swapped pair
    EXPECT_EQ(iec::name_distance("cnt", "count"), 2u);
    // A name this long gets the largest distance instead of a computed one, so it can never look
    // near to anything.
    EXPECT_EQ(iec::name_distance(std::string(65, 'a'), "a"), SIZE_MAX);
    EXPECT_EQ(iec::closest_name("MOTR_ON", {"MOTOR_OFF", "MOTOR_ON", "LAMP"}), "MOTOR_ON");
    EXPECT_EQ(iec::closest_name("ab", {"xy", "AB"}), "");  // the same name is no suggestion
    EXPECT_EQ(iec::closest_name("ab", {"ac"}), "ac");
    // Both letters differ, so the two edits would replace the whole name; nothing of it is left to
    // suggest from, while one edit in two letters is still near enough.
    EXPECT_EQ(iec::closest_name("ab", {"cd"}), "");
}

}  // namespace
