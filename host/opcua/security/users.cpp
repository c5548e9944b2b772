// users.cpp - see users.h.
#include "users.h"

#include "security_keys.h"

#include <toml++/toml.h>

namespace plc_host::opcua::security {

namespace {

// Turns the user and flag settings of the [opcua] table into a users_config, and later checks
// logins against the finished list. read_security_key() takes one key at a time and hands each
// user table to read_user(), which sees the users accepted so far. Every mistake goes through
// refuse(), which writes the message and ends the reading, so only the first one is reported.
std::string where(const std::string &file, const toml::node &n) {
    return file + ":" + std::to_string(n.source().begin.line);
}

// Returns false so that a caller can report and leave in one statement. `what` goes into the
// message as it is, so it must never hold a password or a hash.
bool refuse(std::string *error, const std::string &file, const toml::node &n, std::string_view key,
            const std::string &what) {
    *error = where(file, n) + ": opcua." + std::string(key) + ": " + what;
    return false;
}

bool read_user(const std::string &file, const toml::table &t, const std::vector<user> &before, user *u,
               std::string *error) {
    // The keys may stand in any order, so what is missing is known only after the loop.
    bool have_name = false, have_password = false;
    for (const auto &[k, n] : t) {
        const std::string key = "user." + std::string(k.str());
        if (k.str() == "name") {
            if (!n.is_string()) return refuse(error, file, n, key, "expected a text in double quotes");
            u->name = *n.value<std::string>();
            if (std::string why; !valid_user_name(u->name, &why)) return refuse(error, file, n, key, why);
            // Names are compared byte for byte, so "Operator" and "operator" are two users.
            // authenticate() stops at the first match, so a second user of the same name could
            // never log in.
            for (const user &other : before)
                if (other.name == u->name)
                    return refuse(error, file, n, key, "the user \"" + u->name + "\" is given twice");
            have_name = true;
        } else if (k.str() == "password") {
            if (!n.is_string()) return refuse(error, file, n, key, "expected a text in double quotes");
            std::string why;
            std::optional<password_hash> h = parse_hash(*n.value<std::string>(), &why);
            if (!h) return refuse(error, file, n, key, why);
            u->password = std::move(*h);
            have_password = true;
        } else if (k.str() == "roles") {
            const toml::array *a = n.as_array();
            if (a == nullptr) return refuse(error, file, n, key, "expected a list of roles (" + known_roles() + ")");
            for (const toml::node &r : *a) {
                // The type is tested first, as value() of a number would give no string to
                // dereference. A refusal points at the role itself, which in a list over several
                // lines may stand below the key.
                if (r.is_string() && *r.value<std::string>() == "write") u->may_write = true;
                else return refuse(error, file, r, key, "unknown role; the roles are " + known_roles());
            }
        } else {
            return refuse(error, file, n, key, "unknown setting (known here: name, password, roles)");
        }
    }
    // A missing key has no place in the file, so the message gives the line of the user's table.
    if (!have_name) return refuse(error, file, t, "user", "the user has no name");
    if (!have_password) return refuse(error, file, t, "user", "the user \"" + u->name + "\" has no password");
    return true;
}

}  // namespace

// Must name the same keys as read_security_key() handles. anonymous_writes is not one of them: the
// server copies that from its access options.
bool is_security_key(std::string_view key) {
    return key == "user" || key == "anonymous" || key == "security_none";
}

// For messages only: read_user() compares with its own literal, so a new role has to be added in
// both places.
std::string known_roles() { return "write"; }

bool valid_user_name(std::string_view name, std::string *why) {
    if (name.empty() || name.size() > 128) {
        *why = "expected a name of 1 to 128 bytes";
        return false;
    }
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as below 0x20;
    // the cast keeps accented names valid.
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            *why = "a user's name holds no control characters";
            return false;
        }
    return true;
}

bool read_security_key(const std::string &file, std::string_view key, const toml::node &node, users_config *out,
                       std::string *error) {
    if (key == "user") {
        const toml::array *a = node.as_array();
        // A single [opcua.user] is a table and not an array, so it is refused here. The check also
        // makes as_table() below sure to succeed.
        if (a == nullptr || !a->is_array_of_tables())
            return refuse(error, file, node, key, "expected [[opcua.user]] tables, one per user");
        for (const toml::node &t : *a) {
            user u;
            // Each user joins the list only once accepted, so the next is compared with all before
            // it. On a refusal the earlier ones stay in `out`.
            if (!read_user(file, *t.as_table(), out->users, &u, error)) return false;
            out->users.push_back(std::move(u));
        }
        return true;
    }
    bool *flag = key == "anonymous" ? &out->anonymous : key == "security_none" ? &out->security_none : nullptr;
    if (flag == nullptr) return refuse(error, file, node, key, "unknown setting");
    if (!node.is_boolean()) return refuse(error, file, node, key, "expected true or false");
    *flag = *node.value<bool>();
    return true;
}

// The pointer returned is into `users`, so it holds only while that vector is unchanged.
const user *authenticate(const std::vector<user> &users, std::string_view name, std::string_view password) {
    for (const user &u : users)
        if (u.name == name) return verify(u.password, password) ? &u : nullptr;
    // As costly as a known name's check; its answer is thrown away.
    static const password_hash decoy = [] {
        password_hash h;
        h.iterations = default_iterations;
        h.salt.assign(new_salt_bytes, 0x5a);
        h.hash.assign(hash_bytes, 0);
        return h;
    }();
    // A copy, as the decoy is shared by all calls. It takes the first user's iteration count, so
    // with 600000 there an unknown name costs 600000 rounds too; an empty list keeps the default.
    password_hash like = decoy;
    if (!users.empty()) like.iterations = users.front().password.iterations;
    (void)verify(like, password);
    return nullptr;
}

}  // namespace plc_host::opcua::security
