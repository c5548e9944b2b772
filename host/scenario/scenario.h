// scenario.h - the scenario format of plc-host run: a line-oriented text that
// drives a running PLC and states what it must do.
//
//   # comment ('#' followed by a digit is an index instead: #12)
//   [at AMOUNT | after AMOUNT] [COMMAND ARGUMENTS]
//
// AMOUNT is a number and a unit: 250ms, 1.5s, 3 cycles. `at` counts from the
// start of the run, `after` from the moment of the line before; a line
// without either happens at the moment of the line before (the first line at
// the start). Commands:
//
//   set NAME VALUE        write the I/O image cell of a located input or output
//   force NAME VALUE      force a variable through the debugger
//   release [NAME...]     release the named forces, or all of them
//   trace NAME...         show the variables' changes in the timeline
//   log LEVEL TEXT        log TEXT at LEVEL 0-3 through the module
//   expect NAME VALUE [within N cycles | for N cycles]
//
// A line with a timing and no command only waits. NAME is a program name, an
// IEC address or an index (see variables.h), VALUE a literal of its type
// (values.h); `NAME=VALUE` works as well. A 'single-quoted' STRING keeps its
// blanks and '#' inside. The whole text is parsed and checked against the
// variable map before anything runs; docs/plc-host.md has the complete
// description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "variables.h"

namespace plc_host::scenario {

enum class unit { cycles, nanoseconds };

struct amount {
    unit in = unit::cycles;
    uint64_t value = 0;  // cycles, or nanoseconds
    bool operator==(const amount &) const = default;
};

// "3 cycles", "1 cycle", "250ms", "1.5 s", "2s". Used for --duration too.
std::optional<amount> parse_amount(std::string_view text, std::string *expected);
std::string format_amount(const amount &a);

enum class timing_kind { same, at, after };

struct timing {
    timing_kind kind = timing_kind::same;
    amount when;
};

enum class command { wait, set, force, release, trace, log, expect };

enum class window { moment, within, throughout };

struct step {
    int line = 0;
    std::string text;  // the command as written, from its first word (no timing, no comment)
    timing time;
    command what = command::wait;
    std::vector<const variable *> vars;  // set/force/expect: one; release/trace: any
    raw_value value = 0;                 // set, force, expect
    uint8_t level = 0;                   // log
    std::string message;                 // log
    window span = window::moment;        // expect
    uint64_t span_cycles = 0;            // expect within/for
};

struct script {
    std::string name;  // file name, or "demo" for the built-in one
    std::vector<step> steps;
    std::size_t expectations() const;
};

// What kind of mistake a line (or a write made from its parts) holds, for
// callers that answer with status codes of their own.
enum class fault {
    malformed,     // not the form of a line: a missing word, a stray one, a bad amount
    unknown_name,  // NAME is no variable of the map
    wrong_type,    // VALUE is no literal of the variable's type, or plc-host cannot write or trace that type
    out_of_range,  // VALUE is a literal of the right kind beyond the type's range (or a STRING too long)
    not_located,   // set of a variable that has no I/O image cell
};

struct error {
    std::string file;
    int line = 0;
    std::string message;
    fault kind = fault::malformed;
    std::string text() const;  // "file:line: message"
};

struct parse_result {
    std::optional<script> ok;
    std::vector<error> errors;  // empty exactly when ok holds a script
};

// Parses a whole scenario. Reports every malformed line (up to 20), each with
// the file, its line number and what was expected there.
parse_result parse(std::string_view text, std::string_view file, const variable_map &map);

const char *command_name(command c);

// A set, force or release made from its parts instead of a line, for those
// that send the parts (the web page, a client's JSON): NAME a variable's
// name, address or index, VALUE the literal's text (a STRING's text as it
// is). The checks and the messages are those of the same line; nothing is
// joined into a line, so no part can add words to it. Nothing, with *why,
// when it is refused (and *kind, when given, says what kind of mistake).
// `what` must be set, force or release; release with an empty name releases
// every force.
std::optional<step> write_step(std::string_view what, std::string_view name, std::string_view value,
                               const variable_map &map, std::string *why, fault *kind = nullptr);

// The line without its comment and outer blanks.
std::string_view strip_comment(std::string_view line);

}  // namespace plc_host::scenario
