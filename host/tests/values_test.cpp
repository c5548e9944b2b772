// Literals of the elementary types: what is read, what is refused with which
// range, and that what is printed reads back as the same value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <optional>
#include <string>

#include "values.h"

namespace {

using namespace plc_host;

// Finds the element code by name among codes 0 to 19, so that the tests can name types as the
// literals do. A name that is not there leaves the default element in place.
value_type of(const char *name) {
    value_type t;
    for (uint32_t i = 0; i < 20; ++i)
        if (std::strcmp(element_of(i)->name, name) == 0) t.element = i;
    // Catches a misspelt type name. It is an EXPECT because a fatal ASSERT can only stand in a
    // function returning void; the test therefore goes on with the wrong type after this failure.
    EXPECT_STREQ(t.info().name, name);
    return t;
}

// seconds (low word) and nanoseconds (high word) of a TIME-like pair
uint64_t pair(int32_t sec, int32_t nsec) {
    // Each half goes through uint32_t before it is widened: a negative int32_t widened directly
    // would be sign-extended, and a negative sec would fill the high word with ones. pair(-1,
    // 500000000) gives 0x1dcd6500ffffffff.
    return static_cast<uint64_t>(static_cast<uint32_t>(sec)) | (static_cast<uint64_t>(static_cast<uint32_t>(nsec)) << 32);
}

// One row of the literal table. The word holds the type's own bytes with zeros above them and no
// sign extension: SINT -128 is 0x80 and INT -5 is 0xfffb.
struct literal_case {
    const char *type;
    const char *text;
    std::optional<uint64_t> word;  // nullopt: refused
    const char *printed;           // how the value prints (nullptr: as written)
};

// Each accepted literal gives the stored word, prints in its canonical form,
// and that form reads back to the same word.
TEST(Values, LiteralsOfEveryFixedSizeType) {
    // The time limits follow from seconds kept in a signed 32-bit number. T#24855d3h14m8s is
    // 2147483648 s, one more than INT32_MAX, so it is refused, while its negative is exactly
    // INT32_MIN and fits. A DATE is a midnight, so its range ends inside those limits:
    // D#2038-01-20 would be 2147558400 s. A negative fraction is rounded down to the second first:
    // T#-1.5s is stored as -2 s plus 500000000 ns.
    const literal_case cases[] = {
        // integers: decimal, based, separators, typed, the 0x form of earlier versions
        {"SINT", "-128", 0x80, nullptr}, {"SINT", "127", 127, nullptr}, {"SINT", "128", std::nullopt, nullptr},
        {"SINT", "-129", std::nullopt, nullptr}, {"SINT", "0x7f", 127, "127"},
        {"INT", "16#FF", 255, "255"}, {"INT", "2#1010", 10, "10"}, {"INT", "8#17", 15, "15"},
        {"INT", "-16#10", 0xfff0, "-16"}, {"INT", "1_000", 1000, "1000"}, {"INT", "INT#-5", 0xfffb, "-5"},
        {"INT", "int#7", 7, "7"}, {"INT", "+3", 3, "3"}, {"INT", "-0", 0, "0"},
        {"INT", "1__0", std::nullopt, nullptr}, {"INT", "_1", std::nullopt, nullptr},
        {"INT", "1_", std::nullopt, nullptr}, {"INT", "16#", std::nullopt, nullptr},
        {"INT", "3#12", std::nullopt, nullptr}, {"INT", "2#102", std::nullopt, nullptr},
        {"INT", "DINT#5", std::nullopt, nullptr}, {"INT", "1.5", std::nullopt, nullptr},
        {"INT", "12x", std::nullopt, nullptr}, {"INT", "", std::nullopt, nullptr},
        {"UINT", "65535", 65535, nullptr}, {"UINT", "65536", std::nullopt, nullptr},
        {"UINT", "-1", std::nullopt, nullptr}, {"UDINT", "16#FFFF_FFFF", 0xffffffffull, "4294967295"},
        {"LINT", "-9223372036854775808", 0x8000000000000000ull, nullptr},
        {"LINT", "9223372036854775807", 0x7fffffffffffffffull, nullptr},
        {"LINT", "9223372036854775808", std::nullopt, nullptr},
        {"ULINT", "18446744073709551615", ~0ull, nullptr}, {"ULINT", "18446744073709551616", std::nullopt, nullptr},
        {"LWORD", "16#FFFF_FFFF_FFFF_FFFF", ~0ull, "18446744073709551615"},
        {"BYTE", "2#1111_0000", 0xf0, "240"}, {"WORD", "WORD#16#8000", 0x8000, "32768"},
        // BOOL
        {"BOOL", "TRUE", 1, "1"}, {"BOOL", "false", 0, "0"}, {"BOOL", "BOOL#1", 1, "1"}, {"BOOL", "on", 1, "1"},
        {"BOOL", "2", std::nullopt, nullptr},
        // REAL and LREAL: the shortest text that reads back exactly, with a decimal point
        {"REAL", "1.5", 0x3fc00000, nullptr}, {"REAL", "1", 0x3f800000, "1.0"}, {"REAL", "-2.0E-3", 0xbb03126f, "-0.002"},
        {"REAL", "0.1", 0x3dcccccd, nullptr}, {"REAL", "1e20", 0x60ad78ec, "1.0E20"},
        {"REAL", "REAL#2.5", 0x40200000, "2.5"}, {"REAL", "1_000.5", 0x447a2000, "1000.5"},
        {"REAL", "3.5e38", std::nullopt, nullptr}, {"REAL", "1e400", std::nullopt, nullptr},
        {"REAL", "abc", std::nullopt, nullptr}, {"REAL", ".5", std::nullopt, nullptr},
        {"REAL", "INF", 0x7f800000, nullptr}, {"REAL", "-inf", 0xff800000, "-INF"},
        {"LREAL", "3.5e38", 0x47f074f8c4d3cd7bull, "3.5E38"}, {"LREAL", "0.1", 0x3fb999999999999aull, nullptr},
        {"LREAL", "-0.0", 0x8000000000000000ull, nullptr},
        // TIME: seconds rounded down, nanoseconds 0 to 999999999
        {"TIME", "T#1s500ms", pair(1, 500000000), nullptr}, {"TIME", "TIME#-2m", pair(-120, 0), "T#-2m"},
        {"TIME", "T#-1.5s", pair(-2, 500000000), "T#-1s500ms"}, {"TIME", "t#1h_30m", pair(5400, 0), "T#1h30m"},
        {"TIME", "T#25h", pair(90000, 0), "T#1d1h"}, {"TIME", "T#0s", 0, nullptr}, {"TIME", "T#0.5d", pair(43200, 0), "T#12h"},
        {"TIME", "T#1d2h3m4s5ms6us7ns", pair(93784, 5006007), nullptr},
        {"TIME", "T#24855d3h14m7s999ms999us999ns", pair(INT32_MAX, 999999999), nullptr},
        {"TIME", "T#24855d3h14m8s", std::nullopt, nullptr}, {"TIME", "T#-24855d3h14m8s", pair(INT32_MIN, 0), nullptr},
        {"TIME", "T#-24855d3h14m8s1ns", std::nullopt, nullptr},
        {"TIME", "T#1s1m", std::nullopt, nullptr}, {"TIME", "T#1s1s", std::nullopt, nullptr},
        {"TIME", "T#1.5s1ms", std::nullopt, nullptr}, {"TIME", "T#1x", std::nullopt, nullptr},
        {"TIME", "T#", std::nullopt, nullptr}, {"TIME", "1s", std::nullopt, nullptr},
        {"TIME", "D#2026-12-24", std::nullopt, nullptr},
        // DATE, TOD, DT: seconds since 1970-01-01 (DATE, DT) or midnight (TOD)
        {"DATE", "D#2026-12-24", pair(1798070400, 0), nullptr}, {"DATE", "DATE#1970-01-01", 0, "D#1970-01-01"},
        {"DATE", "D#2024-02-29", pair(1709164800, 0), nullptr}, {"DATE", "D#2038-01-19", pair(2147472000, 0), nullptr},
        {"DATE", "D#2038-01-20", std::nullopt, nullptr}, {"DATE", "D#1969-12-31", pair(-86400, 0), nullptr},
        {"DATE", "D#1901-12-14", pair(-2147472000, 0), nullptr}, {"DATE", "D#1901-12-13", std::nullopt, nullptr},
        {"DATE", "D#2023-02-29", std::nullopt, nullptr}, {"DATE", "D#2026-13-01", std::nullopt, nullptr},
        {"DATE", "D#26-12-24", std::nullopt, nullptr},
        {"TOD", "TOD#12:00:00.5", pair(43200, 500000000), nullptr}, {"TOD", "TIME_OF_DAY#00:00:00", 0, "TOD#00:00:00"},
        {"TOD", "TOD#23:59:59.999999999", pair(86399, 999999999), nullptr},
        {"TOD", "TOD#24:00:00", std::nullopt, nullptr}, {"TOD", "TOD#12:60:00", std::nullopt, nullptr},
        {"TOD", "TOD#12:00", std::nullopt, nullptr},
        {"DT", "DT#2026-12-24-12:00:00", pair(1798113600, 0), nullptr},
        {"DT", "DATE_AND_TIME#1970-01-01-00:00:01.25", pair(1, 250000000), "DT#1970-01-01-00:00:01.25"},
        {"DT", "DT#2038-01-19-03:14:07", pair(INT32_MAX, 0), nullptr}, {"DT", "DT#2038-01-19-03:14:08", std::nullopt, nullptr},
        {"DT", "DT#1901-12-13-20:45:52", pair(INT32_MIN, 0), nullptr}, {"DT", "DT#1901-12-13-20:45:51.5", std::nullopt, nullptr},
        {"DT", "DT#1969-12-31-23:59:59.5", pair(-1, 500000000), nullptr},
        {"DT", "DT#2026-12-24 12:00:00", std::nullopt, nullptr},
    };
    for (const literal_case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.text);
        const value_type t = of(c.type);
        std::string expected;
        std::optional<raw_value> v = parse_value(t, c.text, &expected);
        // A refused literal must also fill in the text of what was expected. There is no value to
        // print, so the rest of the loop is skipped.
        if (!c.word) {
            EXPECT_FALSE(v.has_value());
            EXPECT_FALSE(expected.empty());
            continue;
        }
        // Fatal, because the lines below dereference v, and doing so on an empty optional is
        // undefined.
        ASSERT_TRUE(v.has_value()) << expected;
        EXPECT_EQ(v->word(), *c.word);
        const std::string printed = format_value(t, *v);
        // A null printed means that the text is already canonical. Otherwise the two differ, as
        // for SINT 0x7f, which prints as 127.
        EXPECT_EQ(printed, c.printed ? c.printed : c.text);
        std::optional<raw_value> back = parse_value(t, printed, &expected);
        ASSERT_TRUE(back.has_value()) << printed << ": " << expected;
        // Compares the words and not same_value, which takes -0.0 and 0.0 as equal: only the bits
        // show that LREAL -0.0 keeps its sign through printing and reading.
        EXPECT_EQ(back->word(), v->word());
    }
}

// The refusal is a noun phrase, article included, that can follow a word such as "expected". A
// value out of range and a malformed one get the same phrase, but a literal typed for another type
// is told which type was found, as with DINT#5 for an INT.
TEST(Values, ARefusalSaysWhatFitsWithTheRange) {
    struct {
        const char *type;
        const char *text;
        const char *expected;
    } cases[] = {
        {"INT", "40000", "an INT from -32768 to 32767"},
        {"USINT", "-1", "a USINT from 0 to 255"},
        {"ULINT", "x", "a ULINT from 0 to 18446744073709551615"},
        {"LINT", "1e3", "an LINT from -9223372036854775808 to 9223372036854775807"},
        {"BOOL", "yes", "a BOOL: 0, 1, TRUE or FALSE"},
        {"INT", "DINT#5", "an INT, found a DINT literal"},
        {"TIME", "5", "a TIME such as T#1s500ms or T#-2m, from T#-24855d3h14m8s to T#24855d3h14m7s999ms999us999ns"},
        {"DATE", "D#1900-01-01", "a DATE such as D#2026-12-24, from D#1901-12-14 to D#2038-01-19"},
        {"REAL", "1e39", "a REAL such as 1.5 or -2.0E-3, from -3.4028235E38 to 3.4028235E38"},
        {"STRING", "abc", "a STRING such as 'text'"},
        {"STRING", "'it's'", "a STRING such as 'text'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.text);
        std::string expected;
        EXPECT_FALSE(parse_value(of(c.type), c.text, &expected).has_value());
        // rfind with position 0 can match only at the very start, so this is a prefix test: the
        // row gives the beginning of the message and further words after it do not fail it.
        EXPECT_EQ(expected.rfind(c.expected, 0), 0u) << expected;
    }
}

TEST(Values, StringsWithEscapesAndTheirLimit) {
    const value_type t = of("STRING");
    struct {
        const char *text;
        // A std::string and not a C string, because the '$00' row holds one NUL byte, which would
        // end a C string at length 0.
        std::string chars;
        // nullptr again means printed as written. $L and $N both read as a line feed, so the value
        // cannot tell which was typed and prints as $N.
        const char *printed;
    } cases[] = {
        {"'a b'", "a b", nullptr},
        {"''", "", nullptr},
        {"'it$'s'", "it's", nullptr},
        {"'5$$'", "5$", nullptr},
        {"'$N$R$T$P$L'", "\n\r\t\f\n", "'$N$R$T$P$N'"},
        {"'$41$7e'", "A~", "'A~'"},
        {"'$00'", std::string("\0", 1), "'$00'"},
        {"STRING#'x'", "x", "'x'"},
        {"'say \"hi\"'", "say \"hi\"", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string expected;
        std::optional<raw_value> v = parse_value(t, c.text, &expected);
        ASSERT_TRUE(v.has_value()) << expected;
        EXPECT_EQ(v->chars(), c.chars);
        EXPECT_EQ(format_value(t, *v), c.printed ? c.printed : c.text);
        std::optional<raw_value> back = parse_value(t, format_value(t, *v), &expected);
        ASSERT_TRUE(back.has_value());
        // Compares whole strings through same_value; the fixed-size tests compare word() instead.
        EXPECT_TRUE(same_value(t, *back, *v));
    }
    // Five ways to be malformed: no closing quote; a $ that takes the closing quote as its escape;
    // one hex digit where two are needed; two characters that are no hex digits; and a bare quote
    // before the end.
    for (const char *bad : {"'open", "'$'", "'$4'", "'$zz'", "'a'b'"}) {
        std::string expected;
        EXPECT_FALSE(parse_value(t, bad, &expected).has_value()) << bad;
    }
    // A "double-quoted" word of a scenario is the text itself.
    std::string expected;
    // With the last argument true the text has no quotes around it and $ is not an escape, so
    // "it's $5" is taken byte for byte. Printing adds both the quotes and the escapes, giving a
    // literal the ordinary reading accepts.
    std::optional<raw_value> q = parse_value(t, "it's $5", &expected, true);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->chars(), "it's $5");
    EXPECT_EQ(format_value(t, *q), "'it$'s $$5'");

    // The limit counts the characters between the quotes: this literal is 128 bytes long and holds
    // 126. One more is refused and not cut short, and the message gives the count found, 127.
    const std::string longest = "'" + std::string(126, 'x') + "'";
    EXPECT_TRUE(parse_value(t, longest, &expected).has_value());
    EXPECT_FALSE(parse_value(t, "'" + std::string(127, 'x') + "'", &expected).has_value());
    EXPECT_EQ(expected, "a STRING of at most 126 characters, found one of 127");
    // The limit holds for the unquoted reading too.
    EXPECT_FALSE(parse_value(t, std::string(127, 'x'), &expected, true).has_value());
}

TEST(Values, StringBytesAreTheLengthByteAndTheFullBody) {
    raw_value v = raw_value::text("abc");
    uint8_t out[127];
    // A filler other than zero, so that a byte to_bytes failed to write would show up as 0xee in
    // the loop below.
    std::memset(out, 0xee, sizeof out);
    v.to_bytes(elem_string, out);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(std::memcmp(out + 1, "abc", 3), 0);
    for (std::size_t i = 4; i < 127; ++i) ASSERT_EQ(out[i], 0) << i;  // all 127 bytes written

    // A length byte beyond 126 counts as 126; fewer bytes than it claims
    // give what is there.
    uint8_t in[127];
    std::memset(in, 'y', sizeof in);
    // Claims 200 characters, more than the 126 that fit after the length byte, so the reading must
    // stop at 126.
    in[0] = 200;
    EXPECT_EQ(raw_value::from_bytes(elem_string, in, 127).chars(), std::string(126, 'y'));
    in[0] = 5;
    // Three bytes are the length byte and two characters, so a claimed length of 5 yields only
    // "yy".
    EXPECT_EQ(raw_value::from_bytes(elem_string, in, 3).chars(), "yy");
    // text() cuts 130 characters down to 126, unlike parse_value, which refuses a string that is
    // too long.
    EXPECT_EQ(raw_value::text(std::string(130, 'z')).chars().size(), 126u);

    // Fixed-size values: their own bytes only.
    uint8_t word[8] = {0x34, 0x12, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // An INT takes the first two bytes, low byte first: 0x34, 0x12 is 0x1234. The 0xff bytes after
    // them must not reach the word.
    EXPECT_EQ(raw_value::from_bytes(3, word, 8).word(), 0x1234u);  // INT
    uint8_t two[2] = {};
    // The buffer has just the two bytes of an INT, so to_bytes must not write the whole 8-byte
    // word.
    raw_value(0xabcd).to_bytes(3, two);
    EXPECT_EQ(two[0], 0xcd);
    EXPECT_EQ(two[1], 0xab);
}

TEST(Values, EnumeratorsAndSubranges) {
    value_type colour = of("INT");
    // A name's position is its value: RED 0, AMBER 1, GREEN 2. Names are read in any case, and a
    // number is accepted only if it is one of these values, so 3 is refused although it fits an
    // INT.
    colour.enumerators = {"RED", "AMBER", "GREEN"};
    std::string expected;
    EXPECT_EQ(parse_value(colour, "amber", &expected)->word(), 1u);
    EXPECT_EQ(parse_value(colour, "COLOUR#GREEN", &expected)->word(), 2u);
    EXPECT_EQ(parse_value(colour, "2", &expected)->word(), 2u);
    EXPECT_EQ(parse_value(colour, "INT#0", &expected)->word(), 0u);
    for (const char *bad : {"3", "-1", "BLUE", "COLOUR#BLUE"}) {
        EXPECT_FALSE(parse_value(colour, bad, &expected).has_value()) << bad;
        EXPECT_EQ(expected, "one of RED, AMBER, GREEN");
    }
    EXPECT_EQ(format_value(colour, 1), "AMBER");
    EXPECT_EQ(format_value(colour, 7), "7");  // a value the type does not name
    // JSON carries the enumerator's name, not its number.
    EXPECT_EQ(value_json(colour, 2), "GREEN");

    value_type percent = of("INT");
    // Both ends belong to the subrange: -10 (stored as 0xfff6) and 100 are accepted, -11 and 101
    // are not. The refusal then gives these bounds in place of those of INT.
    percent.range = std::make_pair(whole::of(-10), whole::of(100));
    EXPECT_EQ(parse_value(percent, "100", &expected)->word(), 100u);
    EXPECT_EQ(parse_value(percent, "-10", &expected)->word(), 0xfff6u);
    EXPECT_FALSE(parse_value(percent, "101", &expected).has_value());
    EXPECT_EQ(expected, "an INT of the subrange -10 to 100");
    EXPECT_FALSE(parse_value(percent, "-11", &expected).has_value());
}

TEST(Values, EqualityAsTheProgramSeesIt) {
    const value_type b = of("BOOL"), r = of("REAL"), t = of("TIME"), d = of("DT"), i = of("INT");
    // For a BOOL any byte other than zero is TRUE, so 7 equals 1.
    EXPECT_TRUE(same_value(b, 7, 1));
    EXPECT_FALSE(same_value(b, 0, 1));
    EXPECT_TRUE(same_value(r, 0x80000000, 0));    // -0.0 == 0.0
    EXPECT_FALSE(same_value(r, 0x7fc00000, 0x7fc00000));  // NaN equals nothing
    // The same instant written as -1 s - 500,000,000 ns or -2 s + 500,000,000 ns.
    EXPECT_TRUE(same_value(t, pair(-1, -500000000), pair(-2, 500000000)));
    // These are -0.5 s and -1.5 s: the nanoseconds are added to the seconds, whatever the sign of
    // the seconds.
    EXPECT_FALSE(same_value(t, pair(-1, 500000000), pair(-2, 500000000)));
    EXPECT_EQ(format_value(t, pair(-1, -500000000)), "T#-1s500ms");
    // Nanoseconds of a full second or more carry over: 10 s plus 1000000000 ns is 11 s.
    EXPECT_TRUE(same_value(d, pair(10, 1000000000), pair(11, 0)));
    EXPECT_TRUE(same_value(i, 0xffff, 0xffffffffffffffffull));  // only the type's own bytes count
}

TEST(Values, JsonFormsAreNumbersTextsAndLiterals) {
    std::string e;
    EXPECT_EQ(value_json(of("BOOL"), 1), 1);
    // The byte 0xff must be sign-extended by the type before it becomes a JSON number, or it would
    // read 255.
    EXPECT_EQ(value_json(of("SINT"), 0xff), -1);
    // Needs an unsigned 64-bit JSON number: a signed one would show -1, and a double cannot hold
    // this value exactly.
    EXPECT_EQ(value_json(of("ULINT"), ~0ull), 18446744073709551615ull);
    EXPECT_EQ(value_json(of("REAL"), *parse_value(of("REAL"), "1.5", &e)), 1.5);
    // Checks the dumped text because a REAL simply widened to double would print as
    // -12.300000190734863.
    EXPECT_EQ(value_json(of("REAL"), *parse_value(of("REAL"), "-12.3", &e)).dump(), "-12.3");
    // JSON has no number for infinity, so it goes out as text.
    EXPECT_EQ(value_json(of("LREAL"), *parse_value(of("LREAL"), "INF", &e)), "INF");
    EXPECT_EQ(value_json(of("TIME"), *parse_value(of("TIME"), "T#1s500ms", &e)), "T#1s500ms");
    EXPECT_EQ(value_json(of("TOD"), *parse_value(of("TOD"), "TOD#12:00:00.5", &e)), "TOD#12:00:00.5");
    // The bare characters, without the quotes and $ escapes of the literal form.
    EXPECT_EQ(value_json(of("STRING"), raw_value::text("a'b")), "a'b");
}

// Every value of each type prints as a literal that reads back to it.
TEST(Values, EveryValuePrintsAsALiteralThatReadsBack) {
    // A fixed seed gives the same values on each run, so a failure can be repeated.
    std::mt19937_64 random(20261224);
    for (uint32_t element = 0; element < 20; ++element) {
        // Strings are left out because the loop builds its values from a single 64-bit word.
        if (element == elem_string) continue;
        value_type t;
        t.element = element;
        SCOPED_TRACE(t.info().name);
        for (int i = 0; i < 3000; ++i) {
            uint64_t w = random();
            const int32_t sec = static_cast<int32_t>(static_cast<uint32_t>(w));
            const int32_t nsec = static_cast<int32_t>((w >> 32) % 1000000000);
            // Shapes the random word into a value the type can hold. Division truncates towards
            // zero, so a DATE stays in range: INT32_MIN becomes -2147472000, which is
            // D#1901-12-14. TOD takes the remainder of the unsigned number, since a negative sec
            // would leave a negative remainder.
            switch (element) {
                case elem_time: case elem_dt: w = pair(sec, nsec); break;
                case elem_date: w = pair(static_cast<int32_t>(sec / 86400 * 86400), 0); break;
                case elem_tod: w = pair(static_cast<int32_t>(static_cast<uint32_t>(sec) % 86400), nsec); break;
                default: break;
            }
            // Keeps the type's own bytes, for an INT the mask 0xffff. Eight-byte types are passed
            // over, because shifting a 64-bit number by 64 is undefined.
            if (t.info().size < 8) w &= (uint64_t{1} << (8 * t.info().size)) - 1;
            if (element == elem_bool) w &= 1;  // another byte prints as it is, for what it is
            const raw_value v(w);
            if (element == elem_real) {
                float f;
                uint32_t bits = static_cast<uint32_t>(w);
                std::memcpy(&f, &bits, 4);
                // NaN equals nothing under same_value, not even itself, so the check below could
                // not hold for it.
                if (std::isnan(f)) continue;
            }
            if (element == elem_lreal) {
                double d;
                std::memcpy(&d, &w, 8);
                if (std::isnan(d)) continue;
            }
            const std::string text = format_value(t, v);
            std::string expected;
            std::optional<raw_value> back = parse_value(t, text, &expected);
            ASSERT_TRUE(back.has_value()) << text << ": " << expected;
            ASSERT_TRUE(same_value(t, *back, v)) << text;
            // Compares the text as well, since same_value would let -0.0 come back as 0.0.
            ASSERT_EQ(format_value(t, *back), text);
        }
    }
}

// Whatever text is read, a value that is accepted prints as a literal that
// reads back to it (and nothing else happens: the sanitizer builds run this).
TEST(Values, AnyAcceptedTextReadsBackAfterPrinting) {
    const std::string alphabet = "0123456789#_.-+eETtDdHhMmSsNnUuIiOoFfLlAaRr:'$xX ";
    std::mt19937 random(1224);
    std::size_t accepted = 0;
    for (int i = 0; i < 40000; ++i) {
        std::string text;
        // From 0 to 23 characters, so the empty text is tried too.
        const std::size_t n = random() % 24;
        for (std::size_t k = 0; k < n; ++k) text += alphabet[random() % alphabet.size()];
        value_type t;
        // The type is drawn independently of the text, so the parser also meets literals meant for
        // other types.
        t.element = static_cast<uint32_t>(random() % 20);
        std::string expected;
        std::optional<raw_value> v = parse_value(t, text, &expected);
        if (!v) {
            // A refusal without an explanation is a failure as well.
            ASSERT_FALSE(expected.empty()) << text;
            continue;
        }
        ++accepted;
        const std::string printed = format_value(t, *v);
        std::optional<raw_value> back = parse_value(t, printed, &expected);
        ASSERT_TRUE(back.has_value()) << t.info().name << " " << text << " -> " << printed;
        // A NaN must still print and be read back, as asserted above; only the equality check is
        // dropped, because same_value never holds for it.
        const bool nan = (t.element == elem_real || t.element == elem_lreal) && printed == "NaN";
        if (!nan) {
            ASSERT_TRUE(same_value(t, *back, *v)) << t.info().name << " " << text << " -> " << printed;
        }
    }
    // Without this count a parser that refused everything would pass the test.
    EXPECT_GT(accepted, 100u);  // the alphabet makes literals of most types now and then
}

}  // namespace
