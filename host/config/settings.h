// settings.h - every setting of plc-host in one table: its option, its key
// in the configuration file, the form of its value, its bounds, its default
// and its help.
//
// The command line takes its help texts and number checks from here, the
// configuration file everything it reads: a key is read through its row
// (its kind and form, its bounds, its check, the member of config_file it
// fills), so a setting of the file is one row and no code of its own. A
// test holds the option lists of docs/plc-host.md to the table, so a limit
// or a name is changed in one place. A setting of only one source leaves the
// other's name empty (--json has no key; web.token has no option, since a
// token on a command line is visible to every user of the machine).
//
// Constant data; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plc::io {
struct device_config;
}

namespace plc_host {

struct config_file;

enum class setting_kind {
    text,     // a text (a path, a name, an amount of time)
    texts,    // repeatable, or a TOML list
    integer,  // a whole number within [min, max]
    flag,     // on or off
};

// Which commands take the option. Global options go before or after any
// command; the session's are those of run, console and serve.
enum class setting_scope { global, session };

// How the configuration file writes a setting, beyond its kind.
enum class file_form {
    plain,           // as its kind says
    path,            // a text; a relative path counts from the file's folder
    text_or_number,  // a text, or a whole number standing for its digits (0 for "0")
    name_values,     // a table [KEY] of NAME = VALUE, taken as NAME=VALUE texts
    device_tables,   // an array of tables [[KEY]], one I/O device each
};

// Where load_config puts a setting of the file: a member of config_file of
// the setting's kind. std::monostate: the setting has no key.
using file_target =
    std::variant<std::monostate, std::optional<std::string> config_file::*, std::optional<int64_t> config_file::*,
                 std::optional<bool> config_file::*, std::vector<std::string> config_file::*,
                 std::vector<plc::io::device_config> config_file::*>;

// The one check of a setting's text, wherever the text comes from: "" when
// it is good, else what was expected ("expected a host name, found ...").
// For a repeatable setting it is applied to each of its texts.
using text_check = std::string (*)(const std::string &text);

struct setting {
    std::string_view flag;        // "--tick-ms"; empty: the file only
    std::string_view key;         // "tick_ms", "modbus.max_clients"; empty: the command line only
    std::string_view value_name;  // "N", "HOST:PORT"; empty for a flag
    setting_kind kind;
    setting_scope scope;
    int64_t min = 0, max = 0;     // an integer's bounds
    std::string_view default_text;  // empty: nothing is done without it
    std::string_view help;
    // The file may also say 0 for off, as leaving the key out does; on the
    // command line one leaves the option out, and a 0 there is a slip.
    bool file_zero_is_off = false;
    file_target target = {};            // where the file's value goes; none without a key
    file_form form = file_form::plain;  // how the file writes it
    text_check check = nullptr;         // the check of a text; the command line says the same
};

enum class setting_source { command_line, file };

std::span<const setting> settings();
// The setting of an option or of a key; nullptr for none.
const setting *setting_of_flag(std::string_view flag);
const setting *setting_of_key(std::string_view key);

// The one check of a number against its setting's bounds, for the command
// line and the file alike: "" when it fits, else "expected 1 to 60000, found 0".
std::string check_bounds(const setting &s, int64_t value, setting_source from);

// The checks of two settings that the command line makes too, in the same
// words: PLC_ID's pairs of hexadecimal digits, and one NAME=BAND of
// --deadband (the band a finite number 0 or more).
std::string check_plc_id(const std::string &text);
std::string check_deadband(const std::string &text);

// "base tick in milliseconds ... (1 to 60000; default the module's own)": the
// option's help for --help, beside the option and its value's name.
std::string option_help(const setting &s);

// The keys the file knows inside TABLE ("" for the top level), for the
// message that refuses an unknown one: "listen, max_clients, ...". Tables
// below the top level are named as [modbus].
std::string known_keys(std::string_view table);

}  // namespace plc_host
