// setting_options.h - a command-line option made from its row of the
// settings table: its name, help and bounds come from there.
//
// Owner's thread, while the command line is defined.
#pragma once

#include <charconv>
#include <stdexcept>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "settings.h"

namespace plc_host {

enum class bounds_check { on_parse, by_caller };

// Adds the option FLAG of the table to `app`, bound to `target`. An integer
// is held to its bounds as it is parsed, unless `check` leaves that to the
// caller (whose own message names what the limit is about).
template <class T>
CLI::Option *add_setting(CLI::App &app, std::string_view flag, T &target,
                         bounds_check check = bounds_check::on_parse) {
    const setting *s = setting_of_flag(flag);
    if (s == nullptr) throw std::logic_error("no setting " + std::string(flag) + " in the table");
    CLI::Option *o = s->kind == setting_kind::flag ? app.add_flag(std::string(flag), target, option_help(*s))
                                                    : app.add_option(std::string(flag), target, option_help(*s));
    if (!s->value_name.empty()) o->type_name(std::string(s->value_name));
    if (s->kind == setting_kind::texts) o->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->allow_extra_args(false);
    if (s->kind == setting_kind::integer && check == bounds_check::on_parse) {
        o->check(CLI::Validator(
            [s](std::string &text) -> std::string {
                int64_t v = 0;
                const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
                // Not a number: the conversion that follows says so.
                if (ec != std::errc() || end != text.data() + text.size()) return "";
                return check_bounds(*s, v, setting_source::command_line);
            },
            "", ""));
    }
    return o;
}

}  // namespace plc_host
