// password.cpp - see password.h.
#include "password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>

namespace plc_host::opcua::security {

namespace {

// Empty parts are kept: n separators give n + 1 parts, so "a$$b" yields "a", "" and "b", and an
// empty text yields one empty part. The views point into the caller's text, which must outlive
// them.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(sep, from);
        parts.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return parts;
        from = at + 1;
    }
}

// make_hash and verify both come through here, so the same password, salt and count give the same
// bytes. Exactly out_len bytes are written to out on success.
bool derive(std::string_view password, const std::vector<unsigned char> &salt, unsigned iterations,
            unsigned char *out, std::size_t out_len) noexcept {
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                             static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                             static_cast<int>(out_len), out) == 1;
}

}  // namespace

std::string base64_encode(const std::vector<unsigned char> &bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends. 16 bytes need 4 * 6 + 1 = 25; the returned length, 24, leaves the
    // NUL out and the resize drops it.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
    // OpenSSL's block decoder skips blanks and does not say how much of its
    // output was padding: the form is checked here, the padding counted.
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (alnum || c == '+' || c == '/') {
            // Once padding has begun nothing but '=' may follow, so "AB=C" is refused.
            if (pad != 0) return std::nullopt;
        } else if (c == '=' && i + 2 >= text.size()) {
            ++pad;
        } else {
            return std::nullopt;
        }
    }
    std::vector<unsigned char> out(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
                                  static_cast<int>(text.size()));
    // The decoder returns three bytes for each four characters, padding included as zero bytes.
    // "TQ==" gives n = 3 with pad = 2, so one real byte is kept.
    if (n < 0 || static_cast<std::size_t>(n) < pad) return std::nullopt;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

// Reads back what format_hash writes. *why is written only when nullopt is returned, and must not
// be null.
std::optional<password_hash> parse_hash(std::string_view text, std::string *why) {
    const std::string form = std::string("expected ") + std::string(hash_scheme) +
                             "$ITERATIONS$SALT$HASH (plc-host passwd makes one)";
    // '$' is not in the base64 alphabet, so it cannot occur inside a valid salt or hash.
    const std::vector<std::string_view> parts = split(text, '$');
    if (parts.size() != 4) {
        *why = form;
        return std::nullopt;
    }
    if (parts[0] != hash_scheme) {
        *why = "unknown hash scheme; " + form;
        return std::nullopt;
    }
    password_hash h;
    const std::string_view count = parts[1];
    const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), h.iterations);
    // from_chars stops at the first non-digit, so the end check refuses "5000x"; a number too
    // large for the type comes back in ec. The empty test must stay ahead of front(), which is
    // undefined on an empty view.
    if (count.empty() || ec != std::errc() || end != count.data() + count.size() || count.front() == '0' ||
        h.iterations < min_iterations || h.iterations > max_iterations) {
        *why = "expected an iteration count of " + std::to_string(min_iterations) + " to " +
               std::to_string(max_iterations);
        return std::nullopt;
    }
    std::optional<std::vector<unsigned char>> salt = base64_decode(parts[2]);
    if (!salt || salt->size() < min_salt_bytes || salt->size() > max_salt_bytes) {
        *why = "expected a salt of " + std::to_string(min_salt_bytes) + " to " + std::to_string(max_salt_bytes) +
               " bytes in base64";
        return std::nullopt;
    }
    std::optional<std::vector<unsigned char>> hash = base64_decode(parts[3]);
    if (!hash || hash->size() != hash_bytes) {
        *why = "expected a hash of " + std::to_string(hash_bytes) + " bytes in base64";
        return std::nullopt;
    }
    h.salt = std::move(*salt);
    h.hash = std::move(*hash);
    return h;
}

std::string format_hash(const password_hash &h) {
    return std::string(hash_scheme) + "$" + std::to_string(h.iterations) + "$" + base64_encode(h.salt) + "$" +
           base64_encode(h.hash);
}

// The salt is drawn anew on each call, so hashing one password twice gives two different results.
// The password is only viewed here; wiping it is left to the caller, as the passwd command does.
std::optional<password_hash> make_hash(std::string_view password, unsigned iterations, std::string *error) {
    if (iterations < min_iterations || iterations > max_iterations) {
        *error = "the iteration count must be " + std::to_string(min_iterations) + " to " +
                 std::to_string(max_iterations);
        return std::nullopt;
    }
    password_hash h;
    h.iterations = iterations;
    h.salt.resize(new_salt_bytes);
    if (RAND_bytes(h.salt.data(), static_cast<int>(h.salt.size())) != 1) {
        *error = "the random generator gave no salt";
        return std::nullopt;
    }
    h.hash.resize(hash_bytes);
    if (!derive(password, h.salt, h.iterations, h.hash.data(), h.hash.size())) {
        *error = "PBKDF2 failed";
        return std::nullopt;
    }
    return h;
}

// Derives again with the stored salt and count, then compares. False means a wrong password, but
// also a hash of the wrong form or a failed derivation. The size test keeps the comparison from
// reading past the end of h.hash.
bool verify(const password_hash &h, std::string_view password) noexcept {
    if (h.hash.size() != hash_bytes || h.salt.empty() || h.iterations == 0) return false;
    unsigned char got[hash_bytes];
    if (!derive(password, h.salt, h.iterations, got, sizeof got)) return false;
    // CRYPTO_memcmp takes the same time wherever the first difference lies; memcmp could reveal
    // how many leading bytes matched.
    const bool same = CRYPTO_memcmp(got, h.hash.data(), sizeof got) == 0;
    // A plain memset on a buffer about to go out of scope may be optimised away; OPENSSL_cleanse
    // is not.
    OPENSSL_cleanse(got, sizeof got);
    return same;
}

}  // namespace plc_host::opcua::security
