// password.h - the stored form of an OPC UA user's password: a salted
// PBKDF2-HMAC-SHA256 hash, never the password itself.
//
//   pbkdf2-sha256$600000$<salt, base64>$<hash, base64>
//
// The text names the algorithm, the iteration count and the salt, so that a
// file written today still verifies after the default count is raised: each
// hash is checked with its own parameters.
//
// 600,000 iterations is what a current guide to password storage asks of
// PBKDF2-HMAC-SHA256: one check costs a fraction of a second on a PLC's CPU,
// which a person logging in does not notice and which makes guessing from a
// stolen configuration file slow. Fewer than 100,000 is refused as too weak,
// more than 10,000,000 as a login that would take many seconds.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plc_host::opcua::security {

inline constexpr unsigned default_iterations = 600000;
inline constexpr unsigned min_iterations = 100000;
inline constexpr unsigned max_iterations = 10000000;
// The salt made for a new hash; a stored one may be 16 to 64 bytes.
inline constexpr std::size_t new_salt_bytes = 16;
inline constexpr std::size_t min_salt_bytes = 16, max_salt_bytes = 64;
// SHA-256's output: the length of every stored hash.
inline constexpr std::size_t hash_bytes = 32;
inline constexpr std::string_view hash_scheme = "pbkdf2-sha256";

struct password_hash {
    unsigned iterations = 0;
    std::vector<unsigned char> salt;
    std::vector<unsigned char> hash;
};

// Reads the stored form. nullopt with *why saying what is wrong; *why never
// repeats the text, which is as secret as a password to one who can guess.
std::optional<password_hash> parse_hash(std::string_view text, std::string *why);
std::string format_hash(const password_hash &h);

// Hashes `password` with a new random salt from OpenSSL's generator.
// nullopt with *error when the generator or the hash fails, or when
// `iterations` is outside [min_iterations, max_iterations].
std::optional<password_hash> make_hash(std::string_view password, unsigned iterations, std::string *error);

// True when `password` hashes to h.hash with h's salt and count. The
// comparison takes the same time wherever the two hashes differ.
bool verify(const password_hash &h, std::string_view password) noexcept;

// Standard base64 with padding, no line breaks (OpenSSL's encoder). The
// decoder takes only that form: nullopt for anything else.
std::string base64_encode(const std::vector<unsigned char> &bytes);
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text);

}  // namespace plc_host::opcua::security
