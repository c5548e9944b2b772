// config_file.h - plc-host's configuration file: the same settings as the
// command line, in TOML, so that a service runs from one file.
//
//   module = "lib/libplc_module.so"     # relative paths: from the file's folder
//   map = "application/variables.json"
//   plc_id = "0A1B"
//   tick_ms = 20
//   trace = ["ENABLE_LATCH", "IX0.4"]
//   duration = "10s"
//   quiet_changes = ["TICKER"]          # the timeline's change filters
//   deadband = ["TEMPERATURE=0.5"]
//   real_digits = 6
//
//   [realtime]
//   priority = 80
//   lock_memory = true
//   cpu_latency_us = 0                   # or "off"
//
//   [watchdog]
//   time = "100ms"
//   recover = false
//
//   [modbus]
//   listen = "127.0.0.1:1502"
//   max_clients = 64
//   idle_timeout_ms = 60000
//   frame_timeout_ms = 2000
//
//   [state]
//   dir = "state"                        # retain files and control socket; or: no_retain = true
//
//   [control]
//   socket = "/run/plc-host/line1.sock"   # or: enabled = false
//
//   [[io]]                               # repeatable: one I/O device each
//   url = "modbus-tcp://10.0.0.5:502?unit=1"
//   map = ["di0-7=IX0.0", "co0-7=QX0.0"]  # and the keys of --io (docs/modbus.md)
//   [web]
//   listen = "127.0.0.1:8080"
//   read_only = false
//   names = ["plc1.example.net"]   # other host names the page is opened under
//   token = "..."   # 16 or more characters; keep the file readable by its owner only
//
//   [opcua]                              # users and anonymous access: see opcua/security/users.h
//   [[opcua.user]]
//   name = "operator"
//   password = "pbkdf2-sha256$600000$..."  # from plc-host passwd
//   roles = ["write"]
//
//   [forces]
//   "IX0.4" = 1
//   QX0_1 = true
//
// Every key is optional. The keys, their forms, bounds and checks are the
// rows of the settings table (settings.h): an unknown key, a value of the
// wrong type, out of bounds or refused by its setting's check is refused
// with the file, line and key. An option given on the command line
// overrides the file's setting of it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "device.h"
#include "users.h"

namespace plc_host {

// What the file set; a setting it leaves out stays empty. The integers are
// within their settings' bounds (0 where 0 is off).
struct config_file {
    std::string path;  // the file read
    std::optional<std::string> module, map, plc_id, duration;  // module and map from the file's folder
    std::optional<int64_t> tick_ms;
    std::optional<int64_t> rt_priority;
    std::optional<bool> lock_memory;
    std::optional<std::string> state_dir;  // [state] dir, from the file's folder
    std::optional<bool> no_retain;         // [state] no_retain
    std::optional<std::string> cpu_latency_us;  // a number of microseconds, or "off"
    std::optional<std::string> watchdog;        // the time, as --watchdog takes it
    std::optional<bool> watchdog_recover;
    std::optional<std::string> listen;
    std::optional<int64_t> max_clients, idle_timeout_ms, frame_timeout_ms;
    std::optional<std::string> control_socket;
    std::optional<bool> control_enabled;
    std::optional<std::string> web_listen, web_token;
    std::optional<bool> web_read_only;
    std::vector<std::string> web_names;
    std::optional<std::string> opcua_listen;
    std::optional<bool> opcua_anonymous_writes;
    std::vector<std::string> trace;
    std::vector<std::string> force;  // NAME=VALUE, by name (a TOML table has no order)
    std::vector<std::string> quiet_changes;  // as --quiet-changes
    std::vector<std::string> deadband;       // NAME=BAND, as --deadband
    std::optional<int64_t> real_digits;
    std::vector<plc::io::device_config> io;  // the [[io]] devices, in the file's order
    opcua::security::users_config opcua_security;  // [opcua]: users, anonymous access (users.h)
};

// Reads and checks the file (at most max_config_bytes); nullopt with the
// whole message in *error.
std::optional<config_file> load_config(const std::string &path, std::string *error);

}  // namespace plc_host
