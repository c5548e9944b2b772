// passwd_command.h - plc-host passwd [NAME]: makes the stored form of an
// OPC UA user's password and prints the configuration lines that hold it.
#pragma once

#include <memory>

#include "commands.h"

namespace plc_host {

std::unique_ptr<command> make_passwd_command();

}  // namespace plc_host
