// The stored form of a password: PBKDF2-HMAC-SHA256 itself, its text, and
// the refusal of every malformed text.
#include <gtest/gtest.h>

#include "password.h"

namespace {

using namespace plc_host::opcua::security;

// These tests check password hashing from the primitive outwards: verification against a known
// vector, then making, formatting and parsing a hash, then the refusal of bad texts and the strict
// Base64 beneath them. A hash goes from make_hash through format_hash to text and back through
// parse_hash, and verify must accept the result for the original password alone. The tests share
// no state; the two small helpers only turn literals into the byte vectors that a hash holds.
std::vector<unsigned char> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Reads two digits at a time, so "55ac" becomes the bytes 0x55 and 0xac. An odd digit at the end
// would be dropped silently, so literals need an even length.
std::vector<unsigned char> from_hex(std::string_view hex) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// The published PBKDF2-HMAC-SHA256 vector (password "passwd", salt "salt",
// one iteration), cut to the 32 bytes kept: the check is that very
// function, not some other hash.
TEST(Password, VerifiesAgainstThePublishedPbkdf2Sha256Vector) {
    // Filled in by hand because make_hash picks its own salt and refuses a count as low as 1;
    // verify works with whatever count the structure carries.
    password_hash h;
    h.iterations = 1;
    h.salt = bytes_of("salt");
    h.hash = from_hex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
    EXPECT_TRUE(verify(h, "passwd"));
    EXPECT_FALSE(verify(h, "passwe"));
    EXPECT_FALSE(verify(h, "passwd "));
    EXPECT_FALSE(verify(h, ""));
}

TEST(Password, MadeHashRoundTripsThroughItsTextAndVerifiesOnlyItsPassword) {
    std::string error;
    std::optional<password_hash> a = make_hash("correct horse", min_iterations, &error);
    std::optional<password_hash> b = make_hash("correct horse", min_iterations, &error);
    ASSERT_TRUE(a && b) << error;
    EXPECT_EQ(a->salt.size(), new_salt_bytes);
    // A new random salt each time: equal passwords do not give equal texts.
    EXPECT_NE(a->salt, b->salt);
    // Password and count are the same in both, so the difference comes from the salt alone.
    EXPECT_NE(a->hash, b->hash);

    const std::string text = format_hash(*a);
    EXPECT_EQ(text.rfind("pbkdf2-sha256$100000$", 0), 0u) << text;
    std::string why;
    std::optional<password_hash> back = parse_hash(text, &why);
    ASSERT_TRUE(back) << why;
    EXPECT_EQ(back->iterations, a->iterations);
    EXPECT_EQ(back->salt, a->salt);
    EXPECT_EQ(back->hash, a->hash);
    // Verifying the parsed copy rather than the original shows that the text carries all that
    // verify needs: count, salt and hash.
    EXPECT_TRUE(verify(*back, "correct horse"));
    EXPECT_FALSE(verify(*back, "correct horsE"));
    EXPECT_FALSE(verify(*back, "correct hors"));
}

TEST(Password, MakeRefusesAnIterationCountOutsideItsBounds) {
    std::string error;
    // One below the minimum and one above the maximum, so a limit shifted by one would show. The
    // minimum itself is accepted in the round-trip test.
    EXPECT_FALSE(make_hash("x", min_iterations - 1, &error));
    EXPECT_NE(error.find("iteration"), std::string::npos);
    EXPECT_FALSE(make_hash("x", max_iterations + 1, &error));
}

TEST(Password, MalformedTextsAreRefusedWithoutRepeatingThem) {
    const std::string salt16 = "AAAAAAAAAAAAAAAAAAAAAA==";                 // 16 bytes
    const std::string salt15 = "AAAAAAAAAAAAAAAAAAAA";                     // 15 bytes
    const std::string hash32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";  // 32 bytes
    const std::string hash33 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // 33 bytes
    std::string fits;
    // The well-formed text must parse first; otherwise the rows below, most of which differ from
    // it in one field, could be refused for some other reason.
    ASSERT_TRUE(parse_hash("pbkdf2-sha256$600000$" + salt16 + "$" + hash32, &fits)) << fits;
    struct row {
        std::string text, why;
    } rows[] = {
        {"", "expected pbkdf2-sha256$ITERATIONS$SALT$HASH"},
        {"hunter2", "expected pbkdf2-sha256$ITERATIONS$SALT$HASH"},
        {"pbkdf2-sha256$600000$" + salt16, "expected pbkdf2-sha256$ITERATIONS$SALT$HASH"},
        {"pbkdf2-sha256$600000$" + salt16 + "$" + hash32 + "$", "expected pbkdf2-sha256$ITERATIONS$SALT$HASH"},
        {"pbkdf2-sha1$600000$" + salt16 + "$" + hash32, "unknown hash scheme"},
        {"pbkdf2-sha256$$" + salt16 + "$" + hash32, "iteration count"},
        {"pbkdf2-sha256$99999$" + salt16 + "$" + hash32, "iteration count"},
        {"pbkdf2-sha256$10000001$" + salt16 + "$" + hash32, "iteration count"},
        {"pbkdf2-sha256$0600000$" + salt16 + "$" + hash32, "iteration count"},
        {"pbkdf2-sha256$600000x$" + salt16 + "$" + hash32, "iteration count"},
        {"pbkdf2-sha256$-600000$" + salt16 + "$" + hash32, "iteration count"},
        {"pbkdf2-sha256$99999999999999999999$" + salt16 + "$" + hash32, "iteration count"},
        {"pbkdf2-sha256$600000$" + salt15 + "$" + hash32, "salt of 16 to 64 bytes"},
        {"pbkdf2-sha256$600000$" + std::string(88, 'A') + "$" + hash32, "salt of 16 to 64 bytes"},
        {"pbkdf2-sha256$600000$AAAA AAAAAAAAAAAAAAAAA==$" + hash32, "salt of 16 to 64 bytes"},
        {"pbkdf2-sha256$600000$" + salt16 + "$" + hash33, "hash of 32 bytes"},
        {"pbkdf2-sha256$600000$" + salt16 + "$" + hash32.substr(0, 40), "hash of 32 bytes"},
        {"pbkdf2-sha256$600000$" + salt16 + "$" + hash32.substr(0, 42) + "*=", "hash of 32 bytes"},
    };
    // The rows probe edges: 99999 and 10000001 lie just outside the permitted counts, the
    // twenty-digit count exceeds 64 bits, and 88 letters A decode to 66 bytes, two over the salt
    // limit.
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        std::string why;
        EXPECT_FALSE(parse_hash(r.text, &why));
        EXPECT_NE(why.find(r.why), std::string::npos) << why;
        // An empty text is found in every string, so the check would fail for it by definition;
        // the length condition leaves out such short rows.
        if (r.text.size() > 8) {
            EXPECT_EQ(why.find(r.text), std::string::npos) << why;
        }
        // Catches a message that quotes just the hash field, which the search for the whole text
        // would miss.
        EXPECT_EQ(why.find(hash32), std::string::npos) << why;
    }
}

TEST(Password, Base64TakesOnlyThePaddedStandardForm) {
    struct row {
        std::string text;
        // No value means that the text must be refused. That includes the empty text, which is not
        // taken as zero bytes.
        std::optional<std::string> bytes;
    } rows[] = {
        {"QQ==", "A"},       {"QUI=", "AB"},      {"QUJD", "ABC"},   {"QUJDRA==", "ABCD"},
        {"", std::nullopt},  {"QQ", std::nullopt}, {"QQ=", std::nullopt}, {"Q===", std::nullopt},
        {"QQ=A", std::nullopt}, {"=QQA", std::nullopt}, {"Q Q=", std::nullopt}, {"QQ-_", std::nullopt},
        {"QUJD\n", std::nullopt},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        std::optional<std::vector<unsigned char>> got = base64_decode(r.text);
        if (!r.bytes) {
            EXPECT_FALSE(got);
            continue;
        }
        // For "QQ==", each Q stands for 010000; the first eight of those twelve bits are 01000001,
        // the letter A, and the four left over are zero.
        ASSERT_TRUE(got);
        EXPECT_EQ(std::string(got->begin(), got->end()), *r.bytes);
        // Encoding the bytes again must give the identical text, padding included, so encoder and
        // decoder agree on one form.
        EXPECT_EQ(base64_encode(*got), r.text);
    }
}

}  // namespace
