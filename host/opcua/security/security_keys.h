// security_keys.h - the keys of the configuration file's [opcua] table that
// hold users and what anonymous clients may do (see users.h), for the
// reader of the file. Main thread only.
#pragma once

#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "users.h"

namespace plc_host::opcua::security {

// user, anonymous, security_none.
bool is_security_key(std::string_view key);
// Reads one of them, `node` being its value; false with *error
// ("FILE:LINE: opcua.KEY: what is wrong") when it is refused.
bool read_security_key(const std::string &file, std::string_view key, const toml::node &node, users_config *out,
                       std::string *error);

}  // namespace plc_host::opcua::security
