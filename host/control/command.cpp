// command.cpp - the two readers of a command (a console line, a JSON
// object), its execution against the running session, and the two renderers
// of its reply. See command.h for the threads that may call execute().
#include "command.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <thread>

#include "expectation.h"
#include "iec_text.h"
#include "load_program.h"
#include "online_change.h"
#include "runner.h"
#include "state_dir.h"
#include "step_command.h"
#include "variable_list.h"
#include "vcd.h"

namespace plc_host {

namespace {
// A value as the console shows it: REAL values with `digits` digits when
// the user asked for that, else every value as its literal.
std::string shown_value(const variable &v, const raw_value &value, int digits) {
    // Zero digits means that no rounding was asked for; digits() of the executor gives 0 when the
    // context carries no filters.
    return digits > 0 ? format_value_digits(v.vtype, value, digits) : format_value(v, value);
}
}  // namespace

namespace {

// Help text only: render_text() and render_json() list it in this order, and the parsers do not
// consult it. A new verb therefore also needs its branch in parse_command() and
// parse_command_object(), its overload in verb_of() and a carry() in the executor, or help names a
// command that is refused.
const std::vector<command_help> kCommands = {
    {"get", "get NAME...", "show values at the end of the next cycle"},
    {"set", "set NAME VALUE", "write the I/O image cell of a located input or output"},
    {"force", "force NAME VALUE", "force a variable through the debugger"},
    {"release", "release [NAME...]", "release the named forces, or every force"},
    {"trace", "trace [NAME...]", "add variables to the watch list; alone: show it and the forces"},
    {"untrace", "untrace [NAME...]", "take variables off the watch list; alone: all of them"},
    {"watch", "watch [AMOUNT]", "live view of the watched values, until a key is pressed or for AMOUNT"},
    {"wait", "wait AMOUNT", "let time pass: 5 cycles, 200ms, 1.5s"},
    {"expect", "expect NAME VALUE [within N cycles | for N cycles]", "check a value as a scenario does"},
    {"log", "log LEVEL TEXT", "log TEXT at level 0-3 through the module"},
    {"forces", "forces", "list every force in place"},
    {"io", "io", "the I/O devices (--io): connected, last good exchange, errors, round trip"},
    {"pause", "pause", "hold the cycle timer: no cycle runs until step or resume"},
    {"step", "step [N]", "run N cycles (default 1), then hold again; shows the watched values"},
    {"resume", "resume", "let the cycles run on at the base tick"},
    {"stats", "stats [reset]", "cycles, samples, log counts and the cycle statistics"},
    {"vcd", "vcd FILE | vcd stop", "record every traced variable into FILE as a waveform (VCD), until vcd stop"},
    {"vars", "vars [TEXT]", "list the variables (those whose name or address holds TEXT)"},
    {"load", "load [--dry-run] FILE.so | FILE.st...",
     "swap a rebuilt program in at a cycle boundary, its state carried by name and type (.st: plc-build first; "
     "--dry-run: the report only)"},
    {"help", "help", "this list"},
    {"quit", "quit", "stop the PLC and leave (also exit, or Ctrl-D)"},
};

// A running PLC that hands over no sample for this long is at fault.
constexpr auto kSampleSilence = std::chrono::seconds(5);

// Builds the reply of a command that was turned down while it was being read. The parsers store it
// in *refusal and return nullopt, so the executor does not see such a command and the caller
// renders this reply instead.
reply refused(reply_status status, std::string message, std::string verb = {}) {
    reply r;
    r.verb = std::move(verb);
    r.status = status;
    r.errors.push_back(std::move(message));
    return r;
}

// Carries the scenario reader's kind of fault over to the reply, so that a mistake gets the same
// status whether it came from a console line or from JSON. A value outside the cases counts as
// malformed.
reply_status status_of(scenario::fault f) {
    switch (f) {
        case scenario::fault::malformed: return reply_status::malformed;
        case scenario::fault::unknown_name: return reply_status::unknown_name;
        case scenario::fault::wrong_type: return reply_status::wrong_type;
        case scenario::fault::out_of_range: return reply_status::out_of_range;
        case scenario::fault::not_located: return reply_status::not_located;
    }
    return reply_status::malformed;
}

// Splits at runs of white space and knows nothing of quotes: expect S "a b" gives four words. That
// does no harm to scenario commands, because parse_command() uses these words only to pick the
// verb and hands the whole line to scenario::parse().
std::vector<std::string> words_of(std::string_view line) {
    std::istringstream in{std::string(line)};
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// "; near names: A, B" for a text that names nothing, or "".
std::string near_list(const variable_map &map, const std::string &text) {
    // The first name brings the lead-in and later ones a comma, so an empty result adds nothing to
    // the message it is appended to. At most five names are asked for.
    std::string out;
    for (const std::string &n : map.near_names(text, 5)) out += (out.empty() ? "; near names: " : ", ") + n;
    return out;
}

// A parsed scenario line as the command it is.
}  // namespace

// Both parsers and execute_due_step() come through here. The timing is copied along, which lets
// due() wait before the command is carried out. For set, force and expect the step must name a
// variable already, since vars[0] is read unchecked. A scenario wait becomes a cmd::wait without
// an amount: its timing is the whole wait.
host_command command_of(const scenario::step &s) {
    host_command c;
    c.time = s.time;
    c.text = s.text;
    switch (s.what) {
        case scenario::command::wait: c.what = cmd::wait{}; break;
        case scenario::command::set: c.what = cmd::set{s.vars[0], s.value}; break;
        case scenario::command::force: c.what = cmd::force{s.vars[0], s.value}; break;
        case scenario::command::release: c.what = cmd::release{s.vars}; break;
        case scenario::command::trace: c.what = cmd::trace{s.vars}; break;
        case scenario::command::log: c.what = cmd::log{s.level, s.message}; break;
        case scenario::command::expect: c.what = cmd::expect{s.vars[0], s.value, s.span, s.span_cycles}; break;
    }
    return c;
}

namespace {

// ---- JSON ----

// A name or a value is a text, a whole number or true/false, as the page's
// fields and a script's JSON give them; nullopt for anything else.
std::optional<std::string> text_field(const json_object &j, const char *key) {
    // An absent key gives an empty text, not nullopt, so callers can tell "not given" from "given
    // with a wrong type". A release without a value depends on this.
    if (!j.contains(key)) return std::string();
    const json_object &f = j[key];
    if (f.is_string()) return f.get<std::string>();
    // dump() writes 5 as 5 and true as true, which is how they would be typed. A fraction such as
    // 1.5 ends in nullopt and has to be sent as the text "1.5".
    if (f.is_number_integer() || f.is_boolean()) return f.dump();
    return std::nullopt;
}

// "names": [NAME...] or "name": NAME; nullopt with *why when malformed.
std::optional<std::vector<std::string>> names_field(const json_object &j, std::string *why) {
    // Both keys may be present: {"names": ["A"], "name": "B"} gives A, B. With neither, the list
    // is empty and it is for the caller to decide what that means.
    std::vector<std::string> out;
    if (j.contains("names")) {
        if (!j["names"].is_array()) {
            *why = "expected \"names\": a list of variable names";
            return std::nullopt;
        }
        for (const json_object &n : j["names"]) {
            // A whole number is accepted because a variable may be named by its index; dump()
            // turns 12 into the text 12 for the lookup.
            if (!n.is_string() && !n.is_number_integer()) {
                *why = "expected \"names\": a list of variable names";
                return std::nullopt;
            }
            out.push_back(n.is_string() ? n.get<std::string>() : n.dump());
        }
    }
    if (j.contains("name")) {
        std::optional<std::string> n = text_field(j, "name");
        if (!n) {
            *why = "expected a variable name";
            return std::nullopt;
        }
        // text_field() returned "" for an absent or an empty name; neither may become an entry.
        if (!n->empty()) out.push_back(*n);
    }
    return out;
}

// {"cycles": N} or {"ms": N} or {"s": N} inside `j`; none when absent.
std::optional<scenario::amount> amount_field(const json_object &j, std::string *why) {
    // Three outcomes: an amount, nullopt with *why filled for a malformed one, and nullopt with
    // *why untouched when no unit is present. Callers tell the last two apart by why.empty(), so
    // *why must be empty on entry.
    std::string text;
    for (const char *unit : {"cycles", "ms", "s"}) {
        if (!j.contains(unit)) continue;
        // A text that is filled already means a second unit in the same object, as in {"cycles":
        // 3, "ms": 250}; two amounts are refused rather than added up.
        if (!text.empty() || !j[unit].is_number() || j[unit].get<double>() < 0) {
            *why = "expected one amount: \"cycles\": N, \"ms\": N or \"s\": N";
            return std::nullopt;
        }
        const json_object &n = j[unit];
        // The amount is written as a scenario would have it, so one reader judges both forms:
        // {"ms": 250} becomes "250 ms" and {"s": 1.5} becomes "1.500000 s".
        text = (n.is_number_integer() ? n.dump() : std::to_string(n.get<double>())) + " " + unit;
    }
    if (text.empty()) return std::nullopt;
    std::optional<scenario::amount> a = scenario::parse_amount(text, why);
    // Keeps the promise to the caller that a malformed amount has a message; with an empty *why it
    // would pass for an absent one.
    if (!a && why->empty()) *why = "expected an amount";
    return a;
}

// *refusal is written only when the name is unknown, together with a null result, so a caller can
// return nullopt at once without building a message.
const variable *find_var(const variable_map &map, const std::string &name, reply *refusal, const char *verb) {
    const variable *v = map.find(name);
    if (v == nullptr) *refusal = refused(reply_status::unknown_name, map.unknown_message(name), verb);
    return v;
}

}  // namespace

const std::vector<command_help> &command_table() { return kCommands; }

// There is no catch-all overload: a new type in command_body without its name here fails to
// compile in std::visit. The words must stay equal to those that render_text() and render_json()
// compare r.verb with, or a reply loses its output.
const char *verb_of(const command_body &what) {
    struct namer {
        const char *operator()(const cmd::none &) { return ""; }
        const char *operator()(const cmd::get &) { return "get"; }
        const char *operator()(const cmd::set &) { return "set"; }
        const char *operator()(const cmd::force &) { return "force"; }
        const char *operator()(const cmd::release &) { return "release"; }
        const char *operator()(const cmd::trace &) { return "trace"; }
        const char *operator()(const cmd::untrace &) { return "untrace"; }
        const char *operator()(const cmd::watch &) { return "watch"; }
        const char *operator()(const cmd::wait &) { return "wait"; }
        const char *operator()(const cmd::expect &) { return "expect"; }
        const char *operator()(const cmd::log &) { return "log"; }
        const char *operator()(const cmd::forces &) { return "forces"; }
        const char *operator()(const cmd::io &) { return "io"; }
        const char *operator()(const cmd::pause &) { return "pause"; }
        const char *operator()(const cmd::step &) { return "step"; }
        const char *operator()(const cmd::resume &) { return "resume"; }
        const char *operator()(const cmd::stats &) { return "stats"; }
        const char *operator()(const cmd::vcd &) { return "vcd"; }
        const char *operator()(const cmd::vars &) { return "vars"; }
        const char *operator()(const cmd::load &) { return "load"; }
        const char *operator()(const cmd::help &) { return "help"; }
        const char *operator()(const cmd::quit &) { return "quit"; }
    };
    return std::visit(namer{}, what);
}

// The word that render_json() puts under "status". It is output that programs may compare, so it
// is spelled out here and does not follow a renamed enumerator. "?" answers for a value outside
// the cases.
const char *status_name(reply_status s) {
    switch (s) {
        case reply_status::ok: return "ok";
        case reply_status::expectation_failed: return "expectation_failed";
        case reply_status::malformed: return "malformed";
        case reply_status::unknown_name: return "unknown_name";
        case reply_status::wrong_type: return "wrong_type";
        case reply_status::out_of_range: return "out_of_range";
        case reply_status::forced: return "forced";
        case reply_status::not_forced: return "not_forced";
        case reply_status::not_located: return "not_located";
        case reply_status::not_traced: return "not_traced";
        case reply_status::not_offered: return "not_offered";
        case reply_status::unavailable: return "unavailable";
    }
    return "?";
}

// ---- the console's grammar ----

std::optional<host_command> parse_command(std::string_view raw, const variable_map &map, reply *refusal) {
    // Comments and blank lines as in a scenario.
    const std::string line(scenario::strip_comment(raw));
    // The words are taken after the comment is gone, so a line holding nothing but a comment has
    // no words.
    const std::vector<std::string> words = words_of(line);
    host_command c;
    c.text = line;
    // A blank line is no mistake: it returns a command with only its text set and leaves *refusal
    // alone.
    if (words.empty()) return c;
    // Only the verb is folded, so GET and get are the same command while names, values and file
    // names in args keep their case.
    const std::string verb = iec::fold_case(words[0]);
    const std::vector<std::string> args(words.begin() + 1, words.end());
    // Puts the arguments back together for parse_amount(), which takes one text: wait 5 cycles
    // gives "5 cycles " with a trailing blank.
    auto joined = [&] {
        std::string j;
        for (const std::string &a : args) j += a + " ";
        return j;
    };
    // Fills *refusal and returns nullopt in one go, so a branch can refuse with a single return.
    auto malformed = [&](std::string message) -> std::optional<host_command> {
        *refusal = refused(reply_status::malformed, std::move(message), verb);
        return std::nullopt;
    };
    if (verb == "quit" || verb == "exit") {
        c.what = cmd::quit{};
    } else if (verb == "help" || verb == "?") {
        c.what = cmd::help{};
    } else if (verb == "get") {
        if (args.empty()) return malformed("expected one or more variable names after get");
        // The names stay texts here and are looked up by carry() when the command runs. An unknown
        // name in get or untrace therefore passes the parser and is refused in execution.
        c.what = cmd::get{args};
    } else if (verb == "trace" && args.empty()) {
        // Only a bare trace ends here. With names the line falls through to the scenario reader
        // below, which turns them into variables.
        c.what = cmd::trace{};
    } else if (verb == "untrace") {
        c.what = cmd::untrace{args};
    } else if (verb == "watch") {
        cmd::watch w;
        if (!args.empty()) {
            std::string expected;
            // Without an argument the span stays empty, and carry() takes that as one line, or as
            // a view without an end when the context is live.
            w.span = scenario::parse_amount(joined(), &expected);
            if (!w.span) return malformed(expected);
        }
        c.what = w;
    } else if (verb == "wait") {
        std::string expected;
        // A bare wait gives parse_amount() an empty text, and the message for it comes from there
        // as for any other malformed amount.
        std::optional<scenario::amount> a = scenario::parse_amount(joined(), &expected);
        if (!a) return malformed(expected);
        c.what = cmd::wait{a};
    } else if (verb == "stats") {
        if (!args.empty() && iec::fold_case(args[0]) != "reset") return malformed("expected \"stats\" or \"stats reset\"");
        c.what = cmd::stats{!args.empty()};
    } else if (verb == "vars") {
        c.what = cmd::vars{args.empty() ? std::string() : args[0]};
    } else if (verb == "vcd") {
        if (args.size() != 1) return malformed("expected \"vcd FILE\" or \"vcd stop\"");
        // An empty file name stands for stop from here on: carry() closes the recording when it
        // sees one. The word stop is matched in any case.
        c.what = cmd::vcd{iec::fold_case(args[0]) == "stop" ? std::string() : args[0]};
    } else if (verb == "load") {
        cmd::load l;
        // The option may stand before, between or after the files; the other words keep their
        // order.
        for (const std::string &a : args) {
            if (a == "--dry-run") l.dry_run = true;
            else l.files.push_back(a);
        }
        if (l.files.empty()) return malformed("expected \"load [--dry-run] FILE.so\" or \"load [--dry-run] FILE.st...\"");
        c.what = l;
    } else if (verb == "forces") {
        c.what = cmd::forces{};
    } else if (verb == "io") {
        c.what = cmd::io{};
    } else if (verb == "pause") {
        c.what = cmd::pause{};
    } else if (verb == "resume") {
        c.what = cmd::resume{};
    } else if (verb == "step") {
        cmd::step st;
        if (!args.empty()) {
            std::string expected;
            // "step 5" or "step 5 cycles"
            std::optional<scenario::amount> a =
                scenario::parse_amount(args.size() == 1 ? args[0] + " cycles" : joined(), &expected);
            // One argument gets the unit added, so step 5 is read as "5 cycles"; with more, the
            // line's own unit counts, so step 200 ms parses but is refused for its unit. Zero is
            // refused too, because a step has to run something.
            if (!a || a->in != scenario::unit::cycles || a->value == 0)
                return malformed("expected a number of cycles (at least 1) after step, found \"" + args[0] + "\"");
            st.cycles = a->value;
        }
        c.what = st;
    } else {
        // Checked before the scenario reader is called, so that a mistyped verb is answered with a
        // pointer to help. at and after are in the list because a timed line starts with them and
        // not with its command.
        static const char *const kScenarioWords[] = {"set", "force", "release", "trace", "log", "expect", "at", "after"};
        if (std::none_of(std::begin(kScenarioWords), std::end(kScenarioWords), [&](const char *w) { return verb == w; }))
            return malformed("unknown command \"" + words[0] + "\" (help lists the commands)");
        // Everything else is a scenario line: the same commands, the same words.
        scenario::parse_result parsed = scenario::parse(line, "console", map);
        if (!parsed.ok) {
            // Only the first error is reported, since a console line holds one command; at(0)
            // relies on the reader giving at least one error whenever it gives no result. For at
            // and after the reply's verb stays empty, as those words are a timing and not a
            // command.
            const scenario::error &e = parsed.errors.at(0);
            *refusal = refused(status_of(e.kind), e.message, verb == "at" || verb == "after" ? "" : verb);
            return std::nullopt;
        }
        // A line that reads well but holds no step counts as blank, the same as above.
        if (parsed.ok->steps.empty()) return c;
        return command_of(parsed.ok->steps[0]);
    }
    return c;
}

// ---- JSON ----

std::optional<host_command> parse_command_json(std::string_view text, const variable_map &map, reply *refusal) {
    // The last argument turns exceptions off: text that is not JSON yields a discarded value,
    // which is not an object, so parse_command_object() answers it with its usual refusal.
    json_object j = json_object::parse(text, nullptr, false);
    return parse_command_object(j, map, refusal);
}

std::optional<host_command> parse_command_object(const json_object &j, const variable_map &map, reply *refusal) {
    // The order matters: operator[] on a const object needs the key to exist, so contains() has to
    // come before j["command"] is looked at.
    if (!j.is_object() || !j.contains("command") || !j["command"].is_string()) {
        *refusal = refused(reply_status::malformed, "expected {\"command\": VERB, ...} (help lists the commands)");
        return std::nullopt;
    }
    // The verb as sent is kept for the "unknown command" message; comparisons use the folded one.
    const std::string given = j["command"].get<std::string>();
    const std::string verb = iec::fold_case(given);
    std::string why;
    auto malformed = [&](std::string message) -> std::optional<host_command> {
        *refusal = refused(reply_status::malformed, std::move(message), verb);
        return std::nullopt;
    };
    host_command c;
    c.text = verb;
    if (verb == "set" || verb == "force" || verb == "release") {
        // The checks and the messages of the console's line, without a line.
        const std::optional<std::string> name = text_field(j, "name"), value = text_field(j, "value");
        if (!name) return malformed("expected a variable name");
        // A missing value is an empty text and gets past this line, which release needs; for set
        // and force write_step() judges the empty text. What is stopped here is a value of the
        // wrong kind, such as a list, null or the number 1.5.
        if (!value) return malformed("expected a value for " + *name + ": a text, a whole number, true or false");
        if (verb == "release" && j.contains("names")) {
            std::optional<std::vector<std::string>> names = names_field(j, &why);
            if (!names) return malformed(why);
            cmd::release r;
            // Each name is read by itself, and the first one at fault refuses the whole command
            // before anything is released.
            for (const std::string &n : *names) {
                scenario::fault kind = scenario::fault::malformed;
                std::optional<scenario::step> s = scenario::write_step("release", n, "", map, &why, &kind);
                // A name that yields no variable must not slip through: a release without
                // variables means every force, so an empty entry in the list would say far more
                // than its sender did.
                if (!s || s->vars.empty()) {
                    *refusal = refused(status_of(kind), s ? "expected a variable name" : why, verb);
                    return std::nullopt;
                }
                r.vars.push_back(s->vars.front());
            }
            c.what = r;
            return c;
        }
        scenario::fault kind = scenario::fault::malformed;
        // write_step() leaves the reason in why and its kind in kind, from which the refusal below
        // takes its text and its status. The kind starts as malformed in case it is not set.
        std::optional<scenario::step> s = scenario::write_step(verb, *name, *value, map, &why, &kind);
        if (!s) {
            *refusal = refused(status_of(kind), why, verb);
            return std::nullopt;
        }
        host_command made = command_of(*s);
        made.text = s->text;
        return made;
    }
    if (verb == "get" || verb == "trace" || verb == "untrace") {
        std::optional<std::vector<std::string>> names = names_field(j, &why);
        if (!names) return malformed(why);
        if (verb == "get") {
            if (names->empty()) return malformed("expected one or more variable names after get");
            c.what = cmd::get{*names};
        } else if (verb == "untrace") {
            c.what = cmd::untrace{*names};
        } else {
            cmd::trace t;
            // Unlike get and untrace, trace carries variables and not names, so the lookup is done
            // here. An empty list leaves vars empty, which carry() answers with the watch list and
            // the forces.
            for (const std::string &n : *names) {
                const variable *v = find_var(map, n, refusal, "trace");
                if (v == nullptr) return std::nullopt;
                if (!v->traceable()) {
                    *refusal = refused(reply_status::wrong_type,
                                       v->label() + " is of type " + v->type + ", which plc-host cannot trace", verb);
                    return std::nullopt;
                }
                t.vars.push_back(v);
            }
            c.what = t;
        }
        return c;
    }
    if (verb == "expect") {
        const std::optional<std::string> name = text_field(j, "name"), value = text_field(j, "value");
        // The name is settled first because the messages about the value use the variable's label.
        if (!name || name->empty()) return malformed("expected a variable name");
        const variable *v = find_var(map, *name, refusal, "expect");
        if (v == nullptr) return std::nullopt;
        if (!value || value->empty()) return malformed("expected a value for " + v->label());
        // The line's own reader, with the value as one quoted word: nothing
        // in it can add words to the line.
        std::string quoted = "\"";
        // Quotes and backslashes are escaped: a"b is written as "a\"b". Without the second, a
        // value ending in a backslash would take the closing quote with it.
        for (char ch : *value) {
            if (ch == '"' || ch == '\\') quoted += '\\';
            quoted += ch;
        }
        quoted += '"';
        // The line gets the variable's own name from the map and not the text that was sent, which
        // may be an address or an index.
        std::string line = "expect " + v->name + " " + quoted;
        if (j.contains("within") && j.contains("for")) return malformed("expected \"within\" or \"for\", not both");
        for (const char *w : {"within", "for"}) {
            if (!j.contains(w)) continue;
            // Only an unsigned whole number passes, and dump() writes that as bare digits, so
            // {"within": 10} adds " within 10 cycles" and nothing else can enter the line this
            // way.
            if (!j[w].is_number_unsigned()) return malformed(std::string("expected \"") + w + "\": a number of cycles");
            line += std::string(" ") + w + " " + j[w].dump() + " cycles";
        }
        // The quotes do not help against a line break: the scenario reader works on lines, and the
        // rest of the value would be read as a line of its own.
        if (value->find_first_of("\r\n") != std::string::npos) return malformed("expected a value for " + v->label());
        scenario::parse_result parsed = scenario::parse(line, "json", map);
        if (!parsed.ok) {
            const scenario::error &e = parsed.errors.at(0);
            *refusal = refused(status_of(e.kind), e.message, verb);
            return std::nullopt;
        }
        host_command made = command_of(parsed.ok->steps.at(0));
        // The reply should show what the sender wrote, so the text is put together again from the
        // given name and value in place of the escaped line. carry() quotes it in the result of
        // the expectation.
        made.text = "expect " + *name + " " + *value;
        if (j.contains("within")) made.text += " within " + j["within"].dump() + " cycles";
        if (j.contains("for")) made.text += " for " + j["for"].dump() + " cycles";
        return made;
    }
    if (verb == "log") {
        // The range is checked on the full 64 bits before the cast to uint8_t below; otherwise 256
        // would turn into level 0.
        if (!j.contains("level") || !j["level"].is_number_unsigned() || j["level"].get<uint64_t>() > 3)
            return malformed("expected \"level\": 0 to 3");
        if (!j.contains("text") || !j["text"].is_string()) return malformed("expected \"text\": the message");
        const std::string message = j["text"].get<std::string>();
        // The longest message a log ring takes, as for a line.
        if (message.size() > 16363) {
            *refusal = refused(reply_status::out_of_range,
                               "expected a text of at most 16363 bytes, found " + std::to_string(message.size()), verb);
            return std::nullopt;
        }
        c.what = cmd::log{static_cast<uint8_t>(j["level"].get<uint64_t>()), message};
        return c;
    }
    if (verb == "watch" || verb == "wait" || verb == "step") {
        std::optional<scenario::amount> a = amount_field(j, &why);
        // An empty reason means that no amount was given. Each verb treats that in its own way:
        // watch goes without a span, step runs one cycle, wait refuses.
        if (!a && !why.empty()) return malformed(why);
        if (verb == "watch") {
            c.what = cmd::watch{a};
        } else if (verb == "wait") {
            if (!a) return malformed("expected an amount such as {\"cycles\": 3}, {\"ms\": 250} or {\"s\": 1.5}");
            c.what = cmd::wait{a};
        } else {
            // {"ms": 5} and {"cycles": 0} are both refused here, the same limits as for the
            // console's step.
            if (a && (a->in != scenario::unit::cycles || a->value == 0))
                return malformed("expected a number of cycles (at least 1) after step, found \"" +
                                 scenario::format_amount(*a) + "\"");
            c.what = cmd::step{a ? a->value : 1};
        }
        return c;
    }
    if (verb == "stats") {
        // The type is checked first because j.value() throws when the key exists with another
        // type. The same goes for "filter" and "dry_run" below.
        if (j.contains("reset") && !j["reset"].is_boolean()) return malformed("expected \"reset\": true or false");
        c.what = cmd::stats{j.value("reset", false)};
        return c;
    }
    if (verb == "vars") {
        if (j.contains("filter") && !j["filter"].is_string()) return malformed("expected \"filter\": a text");
        c.what = cmd::vars{j.value("filter", std::string())};
        return c;
    }
    if (verb == "load") {
        cmd::load l;
        if (j.contains("dry_run") && !j["dry_run"].is_boolean()) return malformed("expected \"dry_run\": true or false");
        l.dry_run = j.value("dry_run", false);
        if (j.contains("files") && j["files"].is_array())
            for (const auto &f : j["files"])
                if (f.is_string()) l.files.push_back(f.get<std::string>());
        // A single "file" is added after those from "files"; load_program() gets them in that
        // order.
        if (j.contains("file") && j["file"].is_string()) l.files.push_back(j["file"].get<std::string>());
        if (l.files.empty()) return malformed("expected \"file\": FILE.so, or \"files\": [FILE.st, ...]");
        c.what = l;
        return c;
    }
    if (verb == "vcd") {
        const bool stop = j.contains("stop") && j["stop"].is_boolean() && j["stop"].get<bool>();
        const bool file = j.contains("file") && j["file"].is_string() && !j["file"].get<std::string>().empty();
        // The two flags being equal covers both mistakes: {} gives neither, and {"stop": true,
        // "file": "a.vcd"} gives both. An empty file name counts as none, since it would otherwise
        // mean stop.
        if (stop == file) return malformed("expected \"vcd FILE\" or \"vcd stop\"");
        c.what = cmd::vcd{stop ? std::string() : j["file"].get<std::string>()};
        return c;
    }
    // These verbs take no fields, and other keys in the object are not looked at.
    if (verb == "forces") c.what = cmd::forces{};
    else if (verb == "io") c.what = cmd::io{};
    else if (verb == "pause") c.what = cmd::pause{};
    else if (verb == "resume") c.what = cmd::resume{};
    else if (verb == "help") c.what = cmd::help{};
    else if (verb == "quit" || verb == "exit") c.what = cmd::quit{};
    else return malformed("unknown command \"" + given + "\" (help lists the commands)");
    return c;
}

// ---- execution ----

namespace {

// Carries out one command: run() checks the named variables, waits for the command's moment, then
// picks the carry() overload for its type, which fills r_. The object holds references to the
// command and the context, so both must outlive it, and run() moves the reply out, so it is good
// for a single call.
class executor {
public:
    executor(const host_command &c, command_context &ctx) : c_(c), ctx_(ctx), s_(ctx.s), map_(ctx.map) {
        r_.verb = verb_of(c.what);
    }

    reply run() {
        // check_traced() comes first so that a command which cannot work is refused at once and
        // not after its wait. In both failing cases r_ already holds the status.
        if (!check_traced() || !due()) return std::move(r_);
        std::visit([this](const auto &what) { carry(what); }, c_.what);
        return std::move(r_);
    }

private:
    // The first fault decides the status while each message is kept: an untrace with two unknown
    // names gives one unknown_name and two errors.
    void fail(reply_status status, std::string message) {
        if (r_.status == reply_status::ok) r_.status = status;
        r_.errors.push_back(std::move(message));
    }

    // The callback is optional; without one, nothing asks for a stop.
    bool stop_requested() const { return ctx_.cancel && ctx_.cancel(); }

    // The first sample of `cycle` or a later one. While the PLC is paused no
    // cycle runs until a step (from this caller or another): the wait lasts
    // as long as the pause does and only a stop ends it; silence counts
    // against kSampleSilence only while the cycles run.
    std::optional<sample> sample_from(uint64_t cycle) {
        // Waiting goes in slices of 100 ms so that a stop request is noticed between them. Only
        // slices that brought no sample are added up, and any pause sets the sum back to zero:
        // about fifty silent slices in a row while running reach the five seconds.
        auto silent = steady::duration::zero();
        while (!stop_requested() && s_.running()) {
            const auto before = steady::now();
            if (std::optional<sample> smp = s_.sample_at_least(cycle, std::chrono::milliseconds(100))) return smp;
            if (s_.paused()) silent = steady::duration::zero();
            else silent += steady::now() - before;
            if (silent >= kSampleSilence) break;
        }
        return std::nullopt;
    }
    // Counting from the cycle after the last one run keeps an older sample from answering: with 41
    // cycles run, the first sample accepted is that of cycle 42. While the PLC is paused this
    // blocks until somebody steps or resumes, which is why get and watch look at paused() first.
    std::optional<sample> next_sample() { return sample_from(s_.cycles_run() + 1); }

    // False means that the wait was cut short: by a stop request, or for cycles also by a PLC that
    // ended or fell silent.
    bool wait_for(const scenario::amount &a) {
        if (a.in == scenario::unit::cycles) {
            // Cycles are counted from the next sample and not from the last one. With 10 cycles
            // run, a wait of 3 takes the sample of cycle 11 and then returns with that of cycle 14
            // or later.
            std::optional<sample> now = next_sample();
            return now && sample_from(now->cycle + a.value);
        }
        // For the time units a.value is in nanoseconds. This wait goes by the clock alone, so it
        // also runs out while the PLC is paused.
        auto until = steady::now() + std::chrono::nanoseconds(a.value);
        while (!stop_requested() && steady::now() < until) {
            auto left = until - steady::now();
            // Sleeps of at most 20 ms keep a stop request from waiting for the whole amount. The
            // remainder can be negative if the deadline passes after the loop's test, and
            // sleep_for() then returns at once.
            std::this_thread::sleep_for(std::min<steady::duration>(left, std::chrono::milliseconds(20)));
        }
        return !stop_requested();
    }

    // The variables a command names must be in the samples, whatever it
    // does with them, before its moment is waited for.
    bool check_traced() {
        // get and untrace are not collected here because they carry names and not variables;
        // carry() looks those up, and get makes the same check there. For the other types without
        // variables the list stays empty and the check passes.
        std::vector<const variable *> named;
        std::visit(
            [&](const auto &w) {
                using T = std::decay_t<decltype(w)>;
                if constexpr (std::is_same_v<T, cmd::set> || std::is_same_v<T, cmd::force> ||
                              std::is_same_v<T, cmd::expect>)
                    named.push_back(w.var);
                else if constexpr (std::is_same_v<T, cmd::release> || std::is_same_v<T, cmd::trace>)
                    named = w.vars;
            },
            c_.what);
        for (const variable *v : named)
            if (!s_.traces(*v)) {
                // The first variable missing from the samples ends the check, so the reply names
                // one and no waiting has begun.
                fail(reply_status::not_traced, s_.untraced_message(*v));
                return false;
            }
        return true;
    }

    // Waits for the moment of a line with a timing; false when plc-host
    // stops first (the command is then not carried out, and no mistake).
    bool due() {
        // after counts from now, at from the start of the session. A line without a timing goes
        // straight on.
        switch (c_.time.kind) {
            case scenario::timing_kind::same: return true;
            case scenario::timing_kind::after:
                if (wait_for(c_.time.when)) return true;
                break;
            case scenario::timing_kind::at: {
                // Any sample of that cycle or a later one will do, so a cycle that has passed
                // already does not block the line.
                if (c_.time.when.in == scenario::unit::cycles) {
                    while (!stop_requested())
                        if (s_.sample_at_least(c_.time.when.value, std::chrono::milliseconds(100))) return true;
                    break;
                }
                // elapsed() counts in seconds and the amount in nanoseconds: 1500 ms arrives as
                // 1,500,000,000 and becomes 1.5.
                const double target = static_cast<double>(c_.time.when.value) / 1e9;
                while (!stop_requested() && s_.elapsed() < target)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (!stop_requested()) return true;
                break;
            }
        }
        // The status is set without fail(), so the reply has no error text. Callers must be ready
        // for a reply that is not ok and has an empty errors list, as execute_due_step() is.
        r_.status = reply_status::unavailable;
        return false;
    }

    // The watch list, or, when there is none or it is empty, the outputs that are in the samples.
    // It is read afresh at each call and returned as a copy, so a caller may go through it while
    // the list itself is changed.
    std::vector<const variable *> watched() const {
        if (ctx_.traced != nullptr && !ctx_.traced->empty()) return *ctx_.traced;
        std::vector<const variable *> outputs;
        for (const variable &v : map_.all())
            if (v.output() && s_.traces(v)) outputs.push_back(&v);
        return outputs;
    }

    int digits() const { return ctx_.filters != nullptr ? ctx_.filters->real_digits : 0; }

    // Variables index a sample by their place in the map, so the sample and the map must belong to
    // the same program. The forced mark is left false, as a values line does not show forces.
    values_line line_of(const sample &smp) const {
        values_line l;
        l.tick = smp.tick;
        l.cycle = smp.cycle;
        for (const variable *v : watched()) l.values.push_back({v, smp.values[v->index], false});
        l.real_digits = digits();
        return l;
    }

    // The actions the scenario has too, carried out as a scenario's line.
    void action(const scenario::step &step) {
        // Stands in for the watch list when the context has none; what a trace adds to it is gone
        // when this method returns.
        std::vector<const variable *> none;
        std::string error;
        const bool ok = carry_out(s_, step, ctx_.traced != nullptr ? ctx_.traced : &none, &r_.fields, &r_.detail, &error);
        // carry_out() reports only a text, so each failure becomes unavailable here. carry() for
        // release sharpens that afterwards.
        if (!ok) fail(reply_status::unavailable, error);
    }

    // The text goes along because an expectation's result quotes it. The timing stays at its
    // default: due() has done the waiting.
    scenario::step step_of(scenario::command what) const {
        scenario::step s;
        s.text = c_.text;
        s.what = what;
        return s;
    }

    void carry(const cmd::none &) {}
    // Only marks the reply; stopping is up to the caller, who can still send the reply first.
    void carry(const cmd::quit &) { r_.quit = true; }
    void carry(const cmd::help &) { r_.help = true; }

    void carry(const cmd::get &g) {
        std::vector<const variable *> vars;
        // All names are settled before a sample is waited for, so a wrong one is answered at once
        // and no partial list of values is given.
        for (const std::string &n : g.names) {
            const variable *v = map_.find(n);
            if (v == nullptr) return fail(reply_status::unknown_name, map_.unknown_message(n));
            if (!s_.traces(*v)) return fail(reply_status::not_traced, s_.untraced_message(*v));
            vars.push_back(v);
        }
        // Paused, the held cycle is the program's state: shown at once.
        std::optional<sample> smp = s_.paused() ? s_.latest() : std::nullopt;
        // Without this, a get during a pause before the first cycle would sit in next_sample()
        // until someone stepped.
        if (!smp && s_.paused()) return fail(reply_status::unavailable, "paused before the first cycle ran: step runs one");
        if (!smp) smp = next_sample();
        if (!smp) {
            // Tells a PLC that has ended, or a stop request, from one that runs on without handing
            // over samples; only the second points at the debugger.
            if (stop_requested() || !s_.running()) return fail(reply_status::unavailable, "the PLC stopped");
            return fail(reply_status::unavailable, "no trace sample came: the debugger hands none over");
        }
        r_.cycle = smp->cycle;
        r_.tick = smp->tick;
        // All values come from the one sample and so belong to the same cycle. The forced mark is
        // asked of the session now and may be newer than that sample.
        for (const variable *v : vars) r_.values.push_back({v, smp->values[v->index], s_.forced(v->index)});
        r_.real_digits = digits();
    }

    void carry(const cmd::set &w) {
        // A forced variable's cell is the force's: the write vanishes under
        // it (an output) or waits unseen for the release (an input). People
        // do that on purpose (to show that the force wins); a protocol whose
        // writes must take effect asks for the refusal instead.
        if (ctx_.refuse_writes_under_force && s_.forced(w.var->index)) {
            // The refused write is spelled out in detail, so the reply says what was asked for as
            // well as why it was not done.
            r_.detail = "set " + w.var->label() + " = " + format_value(*w.var, w.value);
            return fail(reply_status::forced, w.var->label() + " is forced: release it before set writes its cell");
        }
        scenario::step s = step_of(scenario::command::set);
        s.vars = {w.var};
        s.value = w.value;
        action(s);
    }

    void carry(const cmd::force &w) {
        scenario::step s = step_of(scenario::command::force);
        s.vars = {w.var};
        s.value = w.value;
        action(s);
    }

    void carry(const cmd::release &w) {
        // Has to be found out before the action: once the release has worked nothing is forced,
        // and the answer would be yes each time. For a bare release the loop has nothing to visit
        // and the flag stays false.
        bool any_unforced = false;
        for (const variable *v : w.vars) any_unforced = any_unforced || !s_.forced(v->index);
        scenario::step s = step_of(scenario::command::release);
        s.vars = w.vars;
        action(s);
        // The flag counts only when the release failed; it then replaces the general unavailable
        // from action() by the reason.
        if (!r_.ok() && any_unforced) r_.status = reply_status::not_forced;
    }

    void carry(const cmd::trace &w) {
        // The forces in the reply are what tells the renderers that this was the bare form: they
        // print the lists only when r.forces is set.
        if (w.vars.empty()) {
            r_.watched = watched();
            r_.watching_outputs = ctx_.traced == nullptr || ctx_.traced->empty();
            r_.forces = forces_now();
            return;
        }
        scenario::step s = step_of(scenario::command::trace);
        s.vars = w.vars;
        action(s);
    }

    void carry(const cmd::untrace &w) {
        std::vector<const variable *> none;
        // With no watch list in the context, the names are still checked, against an empty list.
        std::vector<const variable *> &traced = ctx_.traced != nullptr ? *ctx_.traced : none;
        if (w.names.empty()) traced.clear();
        for (const std::string &n : w.names) {
            const variable *v = map_.find(n);
            if (v == nullptr) {
                // An unknown name is noted and the others are still taken off, so the reply may
                // report an error although the list has changed.
                fail(reply_status::unknown_name, map_.unknown_message(n));
                continue;
            }
            // Entries are compared by pointer, so the list must hold variables of this same map. A
            // known variable that is not on the list is simply left out, without an error.
            traced.erase(std::remove(traced.begin(), traced.end(), v), traced.end());
        }
    }

    void carry(const cmd::log &w) {
        scenario::step s = step_of(scenario::command::log);
        s.level = w.level;
        s.message = w.text;
        action(s);
    }

    void carry(const cmd::wait &w) {
        if (!w.amount) return;  // a timing alone: due() waited
        // A wait that ends because of a stop request is no fault and leaves the reply ok.
        if (!wait_for(*w.amount) && !stop_requested())
            fail(reply_status::unavailable, "the PLC stopped handing over samples");
    }

    void carry(const cmd::expect &w) {
        scenario::step step = step_of(scenario::command::expect);
        step.vars = {w.var};
        step.value = w.value;
        step.span = w.span;
        step.span_cycles = w.span_cycles;
        // The check begins with a cycle that has yet to run, so a value written just before this
        // command has a cycle to take effect in.
        std::optional<sample> smp = next_sample();
        if (!smp) {
            // A failed expectation is told through held and expectation and not through errors;
            // the renderers print it from there. Using fail() would make the message appear twice.
            r_.held = false;
            r_.status = reply_status::expectation_failed;
            r_.expectation = step.text + ": no trace sample came";
            return;
        }
        // The span counts from the cycle of this first sample, which is also the first one
        // checked.
        expectation e(step, smp->cycle);
        while (e.check(*smp) == verdict::open) {
            // Asks for the following cycle each time, so no sample is checked twice. If one comes
            // later than that, the check goes on from the later one.
            smp = sample_from(smp->cycle + 1);
            if (!smp || stop_requested()) {
                // Closes an expectation that is still open, so that state() and why() below have a
                // final answer to give.
                e.end_of_run(0);
                break;
            }
        }
        r_.held = e.state() == verdict::held;
        if (!*r_.held) r_.status = reply_status::expectation_failed;
        r_.expectation = *r_.held ? step.text : e.why();
    }

    void carry(const cmd::watch &w) {
        std::optional<sample> smp = s_.paused() ? s_.latest() : std::nullopt;
        if (!smp && s_.paused()) return fail(reply_status::unavailable, "paused before the first cycle ran: step runs one");
        if (!smp) smp = next_sample();
        if (!smp) return fail(reply_status::unavailable, "no trace sample came: the debugger hands none over");
        // A span in cycles counts from here: watch 5 cycles with a first sample of cycle 100 ends
        // at 105, and six samples have been looked at by then.
        const uint64_t first_cycle = smp->cycle;
        const auto started = steady::now();
        // Asked after the sample has been dealt with, so a watch shows at least its first line
        // however short the span is.
        auto over = [&](const sample &now) {
            if (!w.span) return !ctx_.live;  // one line; live: until the sink ends it
            if (w.span->in == scenario::unit::cycles) return now.cycle >= first_cycle + w.span->value;
            return steady::now() - started >= std::chrono::nanoseconds(w.span->value);
        };
        // The values shown: a change the filters leave out keeps the value
        // shown before, so that unless live a line goes out only for a change
        // they let through, not for every tick.
        sample held = *smp;
        // Makes the first line go out although nothing differs yet: held starts as a copy of the
        // first sample.
        bool first = true;
        while (true) {
            bool changed = first;
            first = false;
            // Tick and cycle move on with each sample, even if a filter keeps an older value in
            // the line.
            held.tick = smp->tick;
            held.cycle = smp->cycle;
            for (const variable *v : watched()) {
                const raw_value &now = smp->values[v->index];
                raw_value &before = held.values[v->index];
                if (now == before) continue;
                // The comparison is with the value last shown and not with the last sample, so
                // that a slow drift is not lost. If a filter hid changes below 5, then after 10 a
                // 13 would stay hidden, but a 16 would go out, being 6 away from 10.
                if (ctx_.filters != nullptr && !change_shown(*ctx_.filters, *v, before, now)) continue;
                before = now;
                changed = true;
            }
            values_line l = line_of(held);
            const std::string text = render_values_line(l);
            bool go_on = true;
            if (ctx_.live || changed) {
                // A sink gets the finished text and may end the watch by returning false. Without
                // one the lines gather in the reply, so rows stays empty whenever a sink took
                // them.
                if (ctx_.watch_sink) go_on = ctx_.watch_sink(text);
                else r_.rows.push_back(std::move(l));
            }
            if (!go_on || over(*smp) || stop_requested()) break;
            // The short limit gives the loop a turn even when no cycle runs. In a live watch the
            // sink is then called with an empty text, which gives it the chance to end the view
            // during a pause; a PLC that has stopped ends the loop.
            std::optional<sample> next = s_.sample_at_least(smp->cycle + 1, std::chrono::milliseconds(200));
            if (next) smp = next;
            else if (!s_.running()) break;
            else if (ctx_.watch_sink && ctx_.live && !ctx_.watch_sink(std::string())) break;
        }
    }

    void carry(const cmd::forces &) { r_.forces = forces_now(); }

    std::vector<value_row> forces_now() const {
        std::vector<value_row> rows;
        // The session keeps its forces by index, which is the variable's place in the map.
        for (const auto &[index, value] : s_.forces()) rows.push_back({&map_.all()[index], value, true});
        return rows;
    }

    void carry(const cmd::io &) {
        // False when there is no companion and also when it has no lines for io; both read as "no
        // I/O devices". Lines that it may have written before saying no are dropped.
        r_.devices = ctx_.companion != nullptr && ctx_.companion->console_lines("io", &r_.lines);
        if (!r_.devices) r_.lines.clear();
    }

    void carry(const cmd::pause &) { r_.cycle = s_.pause(); }

    void carry(const cmd::step &w) {
        // Taken before the step, as the shortfall is worked out from it: from cycle 10, a step of
        // 5 that reaches only 13 is reported as 3 of 5.
        const uint64_t before = s_.cycles_run();
        const uint64_t now = s_.step(w.cycles, [this] { return stop_requested(); });
        std::optional<sample> smp = s_.latest();
        if (now < before + w.cycles)
            fail(reply_status::unavailable, "only " + std::to_string(now - before) + " of " + std::to_string(w.cycles) +
                                                " cycles came: the PLC hands over no samples");
        // Set after a shortfall as well, so the reply tells where the program stands now and shows
        // the values of that cycle.
        r_.cycle = now;
        if (smp) r_.line = line_of(*smp);
    }

    void carry(const cmd::resume &) {
        // Resuming a running PLC is not an error; the flag only changes the wording of the reply.
        if (!s_.paused()) {
            r_.running_already = true;
        } else {
            s_.resume();
        }
        r_.cycle = s_.cycles_run();
    }

    void carry(const cmd::stats &w) {
        // A reset leaves r_.counters empty, and render_text() takes that as the sign to print the
        // module's answer in place of the figures.
        if (w.reset) {
            const module::reset_reply reset = ctx_.mod.reset_cycle_statistics();
            if (!reset.ok) return fail(reply_status::not_offered, reset.text);
            r_.detail = reset.text;
            return;
        }
        r_.counters = s_.stats();
        r_.tick = s_.tick();
        r_.seconds = s_.elapsed();
        r_.statistics_offered = ctx_.mod.has_cycle_statistics();
        // The module has to be asked first: the call below goes through its table of functions,
        // and not each module offers this one. The reply then goes without statistics and the
        // counters are shown all the same.
        if (r_.statistics_offered) {
            plc_cycle_statistics st{};
            ctx_.mod.api().GetCycleStatistics(&st);
            r_.statistics = st;
        }
    }

    void carry(const cmd::vars &w) {
        std::vector<bool> matched;
        // An empty filter becomes no filter, which lists all variables; it is not a search for an
        // empty text.
        const std::vector<std::string> filters = w.filter.empty() ? std::vector<std::string>() : std::vector{w.filter};
        r_.variables = variables_holding(map_, filters, &matched);
        if (r_.variables.empty())
            fail(reply_status::unknown_name, "no variable holds \"" + w.filter + "\"" + near_list(map_, w.filter));
    }

    void carry(const cmd::load &w) {
        if (!ctx_.offer_load)
            return fail(reply_status::not_offered, "load is offered by the console, attach, run --watch and a page served on loopback only");
        std::string error;
        // Done for a dry run as well, because the report needs the new program's variables. A file
        // that cannot be loaded is therefore found out by either form.
        std::optional<session::program_change> next = load_program(w.files, &error);
        if (!next) return fail(reply_status::unavailable, error);
        if (w.dry_run) {
            r_.report = s_.preview_change(*next->map, next->plc_id);
        } else {
            change_report report;
            // The loaded program is moved into the session here, so next must not be used
            // afterwards. swapped is set only once this has succeeded.
            if (!s_.change_program(std::move(*next), &report, &error)) return fail(reply_status::unavailable, error);
            r_.report = std::move(report);
            r_.swapped = true;
        }
        r_.detail = report_text(*r_.report);
        if (w.dry_run) r_.detail += "dry run: nothing was changed\n";
    }

    void carry(const cmd::vcd &w) {
        vcd_recorder *waveform = ctx_.waveform;
        if (waveform == nullptr)
            return fail(reply_status::not_offered, "vcd records in the console of the plc-host that runs the PLC");
        std::string error;
        if (w.file.empty()) {
            if (!waveform->recording()) return fail(reply_status::unavailable, "no waveform is being recorded");
            // Copied before close(), so the message does not depend on what path() gives once the
            // recording has ended.
            const std::string path = waveform->path();
            if (!waveform->close(&error)) return fail(reply_status::unavailable, error);
            r_.detail = "waveform written to " + path;
        } else {
            // The run's working directory may be the state directory: the
            // file counts from where plc-host was started.
            if (!waveform->open(state::user_path(w.file), map_.program(), vcd_writer::recorded(map_, s_),
                                s_.ticktime_ns(), &error))
                return fail(reply_status::unavailable, error);
            r_.detail = "recording every traced variable into " + w.file;
        }
        // The field is present in both cases, null after a stop, so a reader of the JSON can tell
        // the two apart without looking at the detail text.
        r_.fields["file"] = w.file.empty() ? json_object(nullptr) : json_object(w.file);
    }

public:
    // Static and public because render_text() uses it without an executor. A live watch and a
    // finished reply thus show the same line, such as "tick 12  A=TRUE B=5", with two blanks after
    // the tick.
    static std::string render_values_line(const values_line &l) {
        std::string line = "tick " + std::to_string(l.tick) + " ";
        for (const value_row &v : l.values) line += " " + v.var->name + "=" + shown_value(*v.var, v.value, l.real_digits);
        return line;
    }

private:
    // References and not copies: execute() keeps both alive for the length of run(). What a
    // command changes in the context, such as the watch list, is seen by the caller.
    const host_command &c_;
    command_context &ctx_;
    session &s_;
    const variable_map &map_;
    reply r_;
};

// Values are keyed by the variable's name and given by value_json(), so the number of digits
// chosen for the console does not apply here.
json_object values_json(const values_line &l) {
    json_object values = json_object::object();
    for (const value_row &v : l.values) values[v.var->name] = value_json(*v.var, v.value);
    return {{"cycle", l.cycle}, {"tick", l.tick}, {"values", values}};
}

}  // namespace

reply execute(const host_command &c, command_context &ctx) { return executor(c, ctx).run(); }

bool execute_due_step(const module &mod, const variable_map &map, session &s, const scenario::step &step,
                      std::vector<const variable *> *traced, json_object *fields, std::string *detail,
                      std::string *error) {
    host_command c = command_of(step);
    // The caller has already waited for the step's moment. Left in, an after 2s would be waited
    // for a second time by due().
    c.time = {};
    // Only the watch list is handed on; what else the context can hold stays at its defaults for a
    // scenario's step.
    command_context ctx(mod, map, s);
    ctx.traced = traced;
    reply r = execute(c, ctx);
    *fields = std::move(r.fields);
    *detail = std::move(r.detail);
    // *error is written only on failure. The fixed text covers a reply that failed without a
    // message, as a failed expectation does.
    if (!r.ok()) *error = r.errors.empty() ? std::string("not carried out") : r.errors.front();
    return r.ok();
}

// ---- rendering ----

std::string render_text(const reply &r) {
    // Gives only the result: r.errors is not printed here, so a refused command mostly yields an
    // empty text and the caller has to show its errors separately.
    std::string out;
    auto line = [&](const std::string &text) { out += text + "\n"; };
    if (r.help) {
        // A usage longer than 48 characters pushes its description to the right. A row that does
        // not fit the buffer is cut, and its line end goes with it, so a long new entry in
        // kCommands may need more room.
        char buf[256];
        for (const command_help &c : kCommands) {
            std::snprintf(buf, sizeof buf, "  %-48s %s\n", c.usage, c.what);
            out += buf;
        }
        line("NAME: a program name (IX0_0_OFF_EDGE.Q, S.RATIO_OK), an address (%QX0.1, QX0.1, %IW3) or an index.");
        line("VALUE: a literal of its type: TRUE, -5, 16#FF, INT#-5, 1.5, T#1s500ms, D#2026-12-24, 'text'.");
        return out;
    }
    if (r.verb == "get") {
        for (const value_row &v : r.values)
            line(v.var->label() + " = " + shown_value(*v.var, v.value, r.real_digits) + (v.forced ? " (forced)" : ""));
    } else if (r.verb == "trace" && r.forces) {
        // Reached by the bare form only, since a trace with names leaves r.forces unset and prints
        // nothing here.
        std::string l = "watched:";
        for (const variable *v : r.watched) l += " " + v->name;
        if (r.watching_outputs) l += " (the outputs: nothing is traced)";
        line(l);
        std::string forced;
        for (const value_row &v : *r.forces)
            forced += (forced.empty() ? "" : ", ") + v.var->label() + " = " + format_value(*v.var, v.value);
        line("forced: " + (forced.empty() ? std::string("none") : forced));
    } else if (r.verb == "forces" && r.forces) {
        if (r.forces->empty()) line("no force in place");
        for (const value_row &v : *r.forces) line("FORCED " + v.var->label() + " = " + format_value(*v.var, v.value));
    } else if (r.verb == "io" && r.ok()) {
        // No devices is an answer and not an error: the reply is ok and the line says how to add
        // some.
        if (!r.devices) line("no I/O devices (--io or [[io]] in the configuration file adds them)");
        for (const std::string &l : r.lines) line(l);
    } else if (r.verb == "pause" && r.cycle) {
        line("paused after cycle " + std::to_string(*r.cycle));
    } else if (r.verb == "step" && r.cycle) {
        // Printed after a shortfall too, since the cycle is set either way; the error about the
        // missing cycles is in r.errors.
        line("paused after cycle " + std::to_string(*r.cycle));
        if (r.line) line(executor::render_values_line(*r.line));
    } else if (r.verb == "resume" && r.cycle) {
        line(r.running_already ? "running already" : "running from cycle " + std::to_string(*r.cycle));
    } else if (r.verb == "watch") {
        for (const values_line &l : r.rows) line(executor::render_values_line(l));
    } else if (r.verb == "expect" && r.held) {
        line(*r.held ? "held: " + r.expectation : "FAILED: " + r.expectation);
    } else if (r.verb == "stats" && r.ok()) {
        // No counters means that this was stats reset, whose answer from the module is in detail.
        if (!r.counters) {
            line(r.detail);
            return out;
        }
        const session::counters &c = *r.counters;
        char buf[512];
        // The casts make the arguments fit %llu whatever type the 64-bit counters have on the
        // platform.
        std::snprintf(buf, sizeof buf, "tick %u, %llu cycles in %.3fs, %llu samples received, %llu dropped\n", r.tick,
                      static_cast<unsigned long long>(c.cycles), r.seconds, static_cast<unsigned long long>(c.samples),
                      static_cast<unsigned long long>(c.dropped));
        out += buf;
        std::snprintf(buf, sizeof buf, "log messages: level 0: %u, level 1: %u, level 2: %u, level 3: %u\n", c.logs[0],
                      c.logs[1], c.logs[2], c.logs[3]);
        out += buf;
        if (r.statistics) out += reporter::statistics_text(*r.statistics);
        else out += "cycle statistics: not offered by this module\n";
    } else if (r.verb == "vars" && r.ok()) {
        out += variable_table(r.variables);
    } else if (r.verb == "vcd" && r.ok()) {
        line(r.detail);
    } else if (r.verb == "load" && r.ok()) {
        // Appended as it is and not through line(), because the report brings its own line ends,
        // as the added dry run sentence does.
        out += r.detail;
    }
    return out;
}

namespace {

// The change report as the swap event's JSON gives it.
json_object change_report_json(const change_report &r) {
    // The keys are those a reader of the JSON sees, and two differ from the members: added is
    // given as "new" and retyped as "reset".
    return {{"from", r.from_id}, {"to", r.to_id},           {"carried", r.carried}, {"new", r.added},
            {"dropped", r.dropped}, {"reset", r.retyped}, {"warnings", r.warnings}};
}

}  // namespace

json_object render_json(const reply &r) {
    // "ok", "command" and "status" are there for each reply; the rest depends on what the command
    // filled in. Later assignments replace earlier ones under the same key.
    json_object j = json_object::object();
    j["ok"] = r.ok();
    j["command"] = r.verb;
    j["status"] = status_name(r.status);
    if (!r.errors.empty()) {
        std::string joined;
        // Several errors become one text: two unknown names in an untrace are joined with "; ".
        for (const std::string &e : r.errors) joined += (joined.empty() ? "" : "; ") + e;
        j["error"] = joined;
    }
    if (!r.detail.empty()) j["detail"] = r.detail;
    // The command's own fields go in at the top level. A "command" among them is left out so that
    // it cannot replace the verb set above.
    for (const auto &[key, value] : r.fields.items())
        if (key != "command") j[key] = value;
    // Each variable is given twice, as a JSON value to compute with and as the literal that the
    // console would accept. The list is left out if the get failed.
    if (r.verb == "get" && r.ok()) {
        json_object values = json_object::array();
        for (const value_row &v : r.values)
            values.push_back({{"variable", variable_json(*v.var)}, {"value", value_json(*v.var, v.value)},
                              {"text", format_value(*v.var, v.value)}, {"forced", v.forced}});
        j["values"] = values;
        if (r.cycle) j["cycle"] = *r.cycle;
    }
    // Serves both forces and the bare trace. An empty list is still written, which says that
    // nothing is forced.
    if (r.forces) {
        json_object forces = json_object::array();
        for (const value_row &v : *r.forces)
            forces.push_back({{"variable", variable_json(*v.var)}, {"value", value_json(*v.var, v.value)},
                              {"text", format_value(*v.var, v.value)}});
        j["forces"] = forces;
    }
    if (r.verb == "trace" && r.forces) {
        json_object watched = json_object::array();
        for (const variable *v : r.watched) watched.push_back(variable_json(*v));
        j["watched"] = watched;
        j["outputs"] = r.watching_outputs;
    }
    // get is left out because its cycle was written above, next to the values it belongs to.
    if (r.cycle && r.verb != "get") {
        j["cycle"] = *r.cycle;
        if (r.verb == "resume") j["running_already"] = r.running_already;
    }
    if (r.line) j["sample"] = values_json(*r.line);
    // The key is there even if a sink took the lines or the watch was refused; the list is then
    // empty.
    if (r.verb == "watch") {
        json_object rows = json_object::array();
        for (const values_line &l : r.rows) rows.push_back(values_json(l));
        j["rows"] = rows;
    }
    if (r.held) {
        j["held"] = *r.held;
        // The same text goes under "detail" when the expectation held and under "error" when it
        // failed, so a client that looks only at "error" also sees the failure.
        j[*r.held ? "detail" : "error"] = r.expectation;
    }
    if (r.counters) {
        const session::counters &c = *r.counters;
        j["tick"] = r.tick;
        j["cycles"] = c.cycles;
        j["seconds"] = r.seconds;
        j["samples"] = c.samples;
        j["dropped"] = c.dropped;
        j["logs"] = std::vector<uint32_t>(std::begin(c.logs), std::end(c.logs));
        // The key is kept and set to null when the module offers no statistics, so clients need
        // not test for it.
        j["statistics"] = r.statistics ? reporter::statistics_json(*r.statistics) : json_object(nullptr);
    }
    if (r.verb == "vars" && r.ok()) {
        json_object vars = json_object::array();
        for (const variable *v : r.variables) vars.push_back(variable_json(*v));
        j["variables"] = vars;
    }
    if (r.verb == "io" && r.ok()) {
        j["devices"] = r.devices;
        j["lines"] = r.lines;
    }
    if (r.help) {
        json_object list = json_object::array();
        for (const command_help &c : kCommands) list.push_back({{"name", c.name}, {"usage", c.usage}, {"what", c.what}});
        j["commands"] = list;
    }
    // Present for a dry run too; "swapped" is then false and tells a preview from a change that
    // took place.
    if (r.report) {
        j["swapped"] = r.swapped;
        j["report"] = change_report_json(*r.report);
    }
    // Written only when true, so its absence means that the PLC goes on.
    if (r.quit) j["quit"] = true;
    return j;
}

}  // namespace plc_host
