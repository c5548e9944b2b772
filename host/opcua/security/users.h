// users.h - who may log in to the OPC UA server and what they may do, from
// the [opcua] table of plc-host's configuration file:
//
//   [opcua]
//   anonymous = true          # clients without a user may browse, read, subscribe
//   anonymous_writes = false  # ... and write (the server's own setting;
//                             # loopback only, see binding.h)
//   security_none = true      # offer the policy None beside the signed ones
//
//   [[opcua.user]]            # repeatable: one user each
//   name = "operator"
//   password = "pbkdf2-sha256$600000$...$..."   # from plc-host passwd
//   roles = ["write"]         # "write": write variables and call methods
//
// A malformed hash, an unknown role or a name given twice is refused with the
// file and line. No message repeats a password or a hash.
//
// Read once on the main thread; afterwards the list is only read (by the
// server's thread), so it needs no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "password.h"

namespace plc_host::opcua::security {

struct user {
    std::string name;
    password_hash password;
    bool may_write = false;  // the "write" role
};

struct users_config {
    std::vector<user> users;
    bool anonymous = true;
    bool anonymous_write = false;  // from opcua.anonymous_writes / --opcua-anonymous-writes
    bool security_none = true;
};

// The roles a user may hold, for messages: "write".
std::string known_roles();
// False with *why when `name` cannot be a user's name: empty, longer than
// 128 bytes, or holding a control character.
bool valid_user_name(std::string_view name, std::string *why);

// The user of that name when `password` is theirs, else nullptr. An unknown
// name costs a hash too, so the time taken does not tell which names exist.
const user *authenticate(const std::vector<user> &users, std::string_view name, std::string_view password);

}  // namespace plc_host::opcua::security
