// scenario.cpp - the parser of the scenario format (see scenario.h).
//
// Lines are cut into words at blanks; a word that begins with a double quote
// runs to the closing quote. '#' starts a comment at the beginning of a line
// or after a blank, outside quotes, unless a digit follows it: "#12" names
// the variable of index 12 here as everywhere else plc-host takes a name.
#include "scenario.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

#include "iec_text.h"

namespace plc_host::scenario {

namespace {

// Turns scenario text into steps whose names and values are already resolved against a variable
// map. For each line, parse cuts words with split, lets parse_line build the step, and then checks
// its moment against those above. Helpers report trouble by throwing line_error; parse collects
// these with line numbers, while parse_amount and write_step turn them into an empty result and a
// message. write_step builds a step from a separate command, name and value, through the same name
// and writability checks but without timing. Steps keep pointers to the map's variables, so the
// map must outlive them.
constexpr std::size_t kMaxErrors = 20;
constexpr std::size_t kMaxLine = 16384;
// 10^15 lies below 2^53, so the limit converts to double without loss when read_amount compares
// against it.
constexpr uint64_t kMaxNanoseconds = 1000000ull * 1000000000ull;  // a million seconds
constexpr uint64_t kMaxCycles = 1ull << 40;
constexpr std::size_t kMaxLogText = 16363;  // the longest message a log ring takes

// Beside its unquoted text a word keeps where it began, because messages and log texts are cut
// from the original line again. The quoted flag keeps "set" or "within" in double quotes from
// passing as a keyword.
struct word {
    std::string text;      // unquoted
    std::size_t begin = 0; // offset in the line
    bool quoted = false;
};

// Counting '\r' as a blank lets lines that end in CR LF parse like those that end in LF.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Carries a message without file or line, since the helpers that throw it know neither; parse adds
// both. It does not derive from std::exception, so a handler has to name this type to catch it.
class line_error {
public:
    explicit line_error(std::string m, fault k = fault::malformed) : message(std::move(m)), kind(k) {}
    std::string message;
    fault kind;
};

// Names word i for the "found ..." half of a message. An index past the last word is allowed and
// stands for the end of the line.
std::string found(const std::vector<word> &words, std::size_t i) {
    if (i >= words.size()) return "the end of the line";
    return "\"" + words[i].text + "\"";
}

// A single quote opens a STRING literal ('a b', with $' for a quote inside)
// at the start of a word or right behind '=' or '#' (X='a b', STRING#'a');
// elsewhere (it's) it is a letter like any other.
bool opens_literal(std::string_view text, std::size_t k, std::size_t word_begin) {
    // The test k == word_begin comes first: at k = 0 the word begins there too, so text[k - 1] is
    // never read before the start of the text.
    return text[k] == '\'' && (k == word_begin || text[k - 1] == '=' || text[k - 1] == '#');
}

// Where the comment of a line starts (its size when it has none): '#' at the
// start or after a blank, outside "double" and 'single' quotes, unless a
// digit follows it: "#12" names the variable of index 12 here as everywhere
// else plc-host takes a name.
std::size_t comment_start(std::string_view line) {
    // Follows the start of the current word, which opens_literal needs to tell an opening single
    // quote from an apostrophe.
    std::size_t word_begin = 0;
    for (std::size_t k = 0; k < line.size(); ++k) {
        char c = line[k];
        if (blank(c)) {
            word_begin = k + 1;
        } else if (c == '"') {
            // Stops on the closing quote, and the outer ++k then steps over it. A backslash skips
            // the character after it, so \" does not close the text. Without a closing quote k
            // runs off the end and the line counts as having no comment, which leaves split to
            // report the open quote.
            for (++k; k < line.size() && line[k] != '"'; ++k)
                if (line[k] == '\\') ++k;
        } else if (opens_literal(line, k, word_begin)) {
            // In a STRING literal '$' is the escape, so $' is skipped as a pair and does not end
            // the literal.
            for (++k; k < line.size() && line[k] != '\''; ++k)
                if (line[k] == '$') ++k;
        } else if (c == '#' && (k == 0 || blank(line[k - 1])) &&
                   !(k + 1 < line.size() && std::isdigit(static_cast<unsigned char>(line[k + 1])))) {
            return k;
        }
    }
    return line.size();
}

// Cuts the comment off and splits the rest into words.
std::vector<word> split(std::string_view line, std::string_view *content) {
    std::vector<word> words;
    std::size_t i = 0;
    // The end is fixed before any word is cut, so the loops below cannot run into the comment.
    // *content is a view into line itself; parse_line relies on that when it subtracts their data
    // pointers.
    const std::size_t end = comment_start(line);
    *content = trim(line.substr(0, end));
    while (i < end) {
        while (i < end && blank(line[i])) ++i;
        // Nothing but blanks was left. A line that is empty or only a comment thus returns no
        // words, and parse skips it.
        if (i >= end) break;
        word w;
        w.begin = i;
        if (line[i] == '"') {
            w.quoted = true;
            ++i;
            bool closed = false;
            while (i < end) {
                char c = line[i++];
                // \n and \t become a line break and a tab; any other escaped character stands for
                // itself, which covers \" and \\. A backslash that is the last character before
                // the end is kept as text, and the missing quote is reported below.
                if (c == '\\' && i < end) {
                    char n = line[i++];
                    w.text += n == 'n' ? '\n' : n == 't' ? '\t' : n;
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    w.text += c;
                }
            }
            // Columns in messages count from 1, offsets from 0, hence the + 1.
            if (!closed) throw line_error("expected a closing \" for the text that begins at column " +
                                          std::to_string(w.begin + 1));
            // Here i lies one past the closing quote, which is the quote's own column when
            // counting from 1, so nothing is added.
            if (i < end && !blank(line[i]))
                throw line_error("expected a blank after the closing \" at column " + std::to_string(i));
        } else {
            // An unquoted word runs to the next blank outside a STRING literal, so X='a b' stays
            // one word although it holds a blank.
            while (i < end && !blank(line[i])) {
                if (!opens_literal(line, i, w.begin)) {
                    w.text += line[i++];
                    continue;
                }
                // A STRING literal, blanks and all, kept with its quotes.
                const std::size_t open = i;
                w.text += line[i++];
                bool closed = false;
                while (i < end) {
                    char c = line[i++];
                    w.text += c;
                    // Copies the character behind '$' unseen, so $' goes into the word without
                    // closing the literal. The '$' is kept too: the escape is left for the value
                    // parser.
                    if (c == '$' && i < end) {
                        w.text += line[i++];
                    } else if (c == '\'') {
                        closed = true;
                        break;
                    }
                }
                if (!closed)
                    throw line_error("expected a closing ' for the text that begins at column " +
                                     std::to_string(open + 1));
            }
        }
        words.push_back(std::move(w));
    }
    return words;
}

// *scale receives the factor to the stored unit: nanoseconds for times, 1 for cycles. It is left
// untouched when the unit is unknown.
std::optional<unit> unit_of(std::string_view u, uint64_t *scale) {
    std::string l = iec::fold_case(u);
    if (l == "cycle" || l == "cycles") {
        *scale = 1;
        return unit::cycles;
    }
    if (l == "ms") {
        *scale = 1000000;
        return unit::nanoseconds;
    }
    if (l == "s") {
        *scale = 1000000000;
        return unit::nanoseconds;
    }
    return std::nullopt;
}

const char *const kUnits = "\"cycles\", \"ms\" or \"s\"";

// Reads an amount from words[*i] (and words[*i + 1] when the unit stands
// apart), advancing *i past it.
amount read_amount(const std::vector<word> &words, std::size_t *i) {
    if (*i >= words.size())
        throw line_error("expected an amount such as 3 cycles, 250ms or 1.5s, found the end of the line");
    const std::string &t = words[*i].text;
    // Takes the leading run of digits and dots: "250ms" gives "250" and "ms", while a lone "3"
    // leaves the unit to the next word. A sign is not part of the run, so "-5s" is refused here.
    std::size_t digits = 0;
    while (digits < t.size() && (std::isdigit(static_cast<unsigned char>(t[digits])) || t[digits] == '.'))
        ++digits;
    if (digits == 0 || words[*i].quoted)
        throw line_error("expected an amount such as 3 cycles, 250ms or 1.5s, found " + found(words, *i));
    std::string number = t.substr(0, digits);
    std::string unit_text = t.substr(digits);
    // *i is moved past the number first and past a separate unit later, so the caller continues at
    // the word behind the amount in both spellings.
    ++*i;
    if (unit_text.empty()) {
        if (*i >= words.size())
            throw line_error("expected a unit (" + std::string(kUnits) + ") after " + number +
                             ", found the end of the line");
        unit_text = words[*i].text;
        ++*i;
    }
    uint64_t scale = 0;
    std::optional<unit> u = unit_of(unit_text, &scale);
    if (!u)
        throw line_error("expected a unit (" + std::string(kUnits) + ") after " + number + ", found \"" +
                         unit_text + "\"");
    amount a;
    a.in = *u;
    if (*u == unit::cycles) {
        uint64_t n = 0;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
        // from_chars stops at the first character it cannot use, so the end test is what refuses
        // "1.5 cycles"; ec catches numbers too large for 64 bits.
        if (ec != std::errc() || end != number.data() + number.size() || n > kMaxCycles)
            throw line_error("expected a whole number of cycles (at most 2^40), found " + number);
        a.value = n;
    } else {
        double v = 0;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
        // The end test refuses a second dot, as in "1.2.3s". The range is checked on the scaled
        // value, before the conversion below, so llround gets a number that fits.
        if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(v) || v < 0 ||
            v * static_cast<double>(scale) > static_cast<double>(kMaxNanoseconds))
            throw line_error("expected a time of at most a million seconds, found " + number + unit_text);
        // Rounds to the nearest nanosecond, because a decimal fraction held as a double may come
        // out slightly below the whole number meant. "1.5s" becomes 1500000000.
        a.value = static_cast<uint64_t>(std::llround(v * static_cast<double>(scale)));
    }
    return a;
}

// Returns the map's own entry, not a copy: callers store its address in the step. An unknown name
// gets its own fault kind, so that it can be told from a malformed line.
const variable &read_variable(const variable_map &map, const std::string &name) {
    const variable *v = map.find(name);
    if (v == nullptr) throw line_error(map.unknown_message(name), fault::unknown_name);
    return *v;
}

// Why `text` is no value of v: a literal of the type's kind that lies beyond
// its range (a whole number for an integer, bit string or subrange, a number
// for a REAL, a STRING longer than it holds), else a text of another type.
fault value_fault(const variable &v, std::string_view text, bool quoted) {
    // Meant for a text that parse_value has already refused for v; it sorts the refusal and does
    // not check the value anew.
    const uint32_t e = v.vtype.element;
    if (e == elem_string)
        return text.size() > string_capacity + (quoted ? 0 : 2) ? fault::out_of_range : fault::wrong_type;
    if (!v.vtype.enumerators.empty() || e == elem_bool) return fault::wrong_type;
    // INT#40000 is out of range as 40000 is: the type's own prefix is left
    // to the wider type's reading, which would refuse it as another type.
    if (std::size_t hash = text.find('#'); hash != std::string_view::npos && hash > 0 &&
        std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(hash),
                    [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }))
        text.remove_prefix(hash + 1);
    // Tries the text again as a wider type. The element number is the distance of that type's
    // entry from the first one in the table, so element_named has to return a pointer into the
    // same table as element_of.
    auto parses_as = [&](const char *wider) {
        const element_type *w = element_named(wider);
        if (w == nullptr) return false;
        value_type t;
        t.element = static_cast<uint32_t>(w - element_of(0));
        std::string ignored;
        return parse_value(t, text, &ignored, quoted).has_value();
    };
    // Both are tried because neither covers the other: -40000 reads as LINT but not as ULINT, and
    // 18446744073709551615 the other way round.
    if (v.element().integral) return parses_as("LINT") || parses_as("ULINT") ? fault::out_of_range : fault::wrong_type;
    if (e == elem_real) return parses_as("LREAL") ? fault::out_of_range : fault::wrong_type;
    return fault::wrong_type;
}

raw_value read_value(const variable &v, const std::vector<word> &words, std::size_t i) {
    if (i >= words.size()) throw line_error("expected a value for " + v.label() + ", found the end of the line");
    std::string expected;
    std::optional<raw_value> value = parse_value(v, words[i].text, &expected, words[i].quoted);
    if (!value)
        throw line_error("expected " + expected + " for " + v.label() + ", found " + found(words, i),
                         value_fault(v, words[i].text, words[i].quoted));
    return *value;
}

// NAME VALUE, NAME=VALUE, NAME = VALUE, NAME =VALUE, NAME= VALUE (and == for
// expect). Returns the name and leaves the words from the value on in *rest.
std::string name_and_rest(const std::vector<word> &args, std::vector<word> *rest, bool allow_double) {
    if (args.empty()) throw line_error("expected a variable name, found the end of the line");
    std::vector<word> flat;
    // Split every unquoted word at '=' signs, keeping the signs as words.
    for (const word &w : args) {
        // A word in double quotes is passed on whole, so an '=' inside a quoted text does not
        // split it.
        if (w.quoted || w.text.find('=') == std::string::npos) {
            flat.push_back(w);
            continue;
        }
        std::string piece;
        for (std::size_t k = 0; k < w.text.size(); ++k) {
            // Offsets here count within the word, so its start is 0 and not w.begin.
            if (opens_literal(w.text, k, 0) || (w.text[k] == '\'' && !piece.empty() && piece.back() == '#')) {
                // A STRING literal: an '=' inside it is text.
                piece += w.text[k++];
                for (; k < w.text.size(); ++k) {
                    piece += w.text[k];
                    if (w.text[k] == '$' && k + 1 < w.text.size()) piece += w.text[++k];
                    else if (w.text[k] == '\'') break;
                }
                // k rests on the closing quote, and the loop's own ++k steps past it.
                continue;
            }
            if (w.text[k] == '=') {
                if (!piece.empty()) flat.push_back({piece, w.begin, false});
                piece.clear();
                // Neighbouring signs are joined into one word: "X==5" becomes "X", "==" and "5".
                // The length of that word then tells "=" from "==". The pieces share the offset of
                // the word they came from.
                std::size_t run = 1;
                while (k + 1 < w.text.size() && w.text[k + 1] == '=') ++k, ++run;
                flat.push_back({std::string(run, '='), w.begin, false});
            } else {
                piece += w.text[k];
            }
        }
        if (!piece.empty()) flat.push_back({piece, w.begin, false});
    }
    // An empty quoted name is no trouble for text[0]: a std::string yields a zero character there.
    if (flat[0].text[0] == '=') throw line_error("expected a variable name before \"" + flat[0].text + "\"");
    std::string name = flat[0].text;
    std::size_t i = 1;
    // The sign is optional, so "X 5" and "X = 5" leave the same rest. A quoted "=" is taken as the
    // value and not as the sign.
    if (i < flat.size() && flat[i].text[0] == '=' && !flat[i].quoted) {
        if (flat[i].text.size() > (allow_double ? 2u : 1u))
            throw line_error("expected \"=\" after " + name + ", found \"" + flat[i].text + "\"");
        ++i;
    }
    // The rest may be empty; read_value then reports the missing value.
    rest->assign(flat.begin() + static_cast<std::ptrdiff_t>(i), flat.end());
    return name;
}

void no_more(const std::vector<word> &words, std::size_t i, const std::string &after) {
    if (i < words.size()) throw line_error("expected the end of the line after " + after + ", found " + found(words, i));
}

// What set and force may write: set the I/O image cell of a located
// variable, force any variable plc-host can hold the value of.
void check_writable(command what, const variable &v) {
    // The location is checked before the type, so a variable that fails both is reported as not
    // located.
    if (what == command::set && !v.located())
        throw line_error(v.name + " is not located: set writes the I/O image cell of a located "
                                  "input or output; use force for it", fault::not_located);
    if (!v.traceable())
        throw line_error(v.label() + " is of type " + v.type + ", which plc-host cannot write", fault::wrong_type);
}

void check_traceable(const variable &v) {
    if (!v.traceable())
        throw line_error(v.label() + " is of type " + v.type + ", which plc-host cannot trace", fault::wrong_type);
}

// Expects at least one word, and content as a view into line. Names and values are resolved here,
// so a step that comes back needs no further lookup in the map.
step parse_line(std::string_view line, std::string_view content, const std::vector<word> &words,
                const variable_map &map) {
    step s;
    s.text = std::string(content);
    std::size_t i = 0;
    std::string first = iec::fold_case(words[0].text);
    if (!words[0].quoted && (first == "at" || first == "after")) {
        s.time.kind = first == "at" ? timing_kind::at : timing_kind::after;
        ++i;
        s.time.when = read_amount(words, &i);
    }
    if (i == words.size()) return s;  // a wait
    // What the line does, as written, for messages (the timing left out).
    {
        // Cuts from the original line, so that quotes and inner blanks survive. In "at 3 cycles
        // set X 1 # go" the command begins at offset 12 and the content ends at 19, which leaves
        // "set X 1".
        std::size_t content_end = static_cast<std::size_t>(content.data() - line.data()) + content.size();
        s.text = std::string(line.substr(words[i].begin, content_end - words[i].begin));
    }
    const std::string name = iec::fold_case(words[i].text);
    static const std::map<std::string, command> kCommands = {
        {"set", command::set},         {"force", command::force}, {"release", command::release},
        {"trace", command::trace},     {"log", command::log},     {"expect", command::expect},
    };
    auto c = kCommands.find(name);
    // The message offers "at" and "after" only for the first word; behind a timing a command has
    // to follow.
    if (c == kCommands.end() || words[i].quoted)
        throw line_error(std::string(i == 0 ? "expected \"at\", \"after\" or a command" : "expected a command") +
                         " (set, force, release, trace, log, expect), found " + found(words, i));
    s.what = c->second;
    std::vector<word> args(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
    switch (s.what) {
        case command::set:
        case command::force: {
            std::vector<word> rest;
            const variable &v = read_variable(map, name_and_rest(args, &rest, false));
            check_writable(s.what, v);
            s.vars.push_back(&v);
            s.value = read_value(v, rest, 0);
            no_more(rest, 1, "the value");
            break;
        }
        // Release may come without names and then leaves vars empty, which stands for all forces;
        // trace needs at least one name.
        case command::release:
        case command::trace: {
            for (const word &w : args) s.vars.push_back(&read_variable(map, w.text));
            if (s.what == command::trace && s.vars.empty())
                throw line_error("expected one or more variable names after trace, found the end of the line");
            for (const variable *v : s.vars) check_traceable(*v);
            break;
        }
        case command::log: {
            if (args.empty()) throw line_error("expected a level 0 to 3 after log, found the end of the line");
            const std::string &lv = args[0].text;
            // One unquoted digit is required, so "10" or "01" is refused and the subtraction below
            // yields 0 to 3.
            if (lv.size() != 1 || lv[0] < '0' || lv[0] > '3' || args[0].quoted)
                throw line_error("expected a level 0 to 3 after log, found " + found(args, 0));
            s.level = static_cast<uint8_t>(lv[0] - '0');
            if (args.size() == 1)
                throw line_error("expected a text after log " + lv + ", found the end of the line (\"\" logs an "
                                 "empty one)");
            // A quoted text is a single word with its escapes already resolved, so more words
            // behind it are an error. Unquoted text may hold any number of words.
            if (args[1].quoted) {
                s.message = args[1].text;
                no_more(args, 2, "the quoted text");
            } else {
                // The rest of the line as written, blanks inside kept.
                std::size_t content_end = static_cast<std::size_t>(content.data() - line.data()) + content.size();
                s.message = std::string(trim(line.substr(args[1].begin, content_end - args[1].begin)));
            }
            // Measured on the final message, after escapes are resolved, so \n counts as one byte.
            if (s.message.size() > kMaxLogText)
                throw line_error("expected a text of at most 16363 bytes, found " +
                                 std::to_string(s.message.size()));
            break;
        }
        case command::expect: {
            std::vector<word> rest;
            const variable &v = read_variable(map, name_and_rest(args, &rest, true));
            check_traceable(v);
            s.vars.push_back(&v);
            s.value = read_value(v, rest, 0);
            // For "expect X == 5 within 3 cycles" the rest is 5, within, 3, cycles. The value is
            // at index 0, the window word at 1, and read_amount moves k from 2 to 4, where no_more
            // expects the end.
            std::size_t k = 1;
            if (k < rest.size()) {
                std::string w = iec::fold_case(rest[k].text);
                if (rest[k].quoted || (w != "within" && w != "for"))
                    throw line_error("expected \"within N cycles\", \"for N cycles\" or the end of the line "
                                     "after the value, found " + found(rest, k));
                s.span = w == "within" ? window::within : window::throughout;
                ++k;
                amount a = read_amount(rest, &k);
                if (a.in != unit::cycles)
                    throw line_error("expected a number of cycles after " + w + ", found " +
                                     format_amount(a));
                // A window of no cycles would hold no sample to check, so zero is refused; without
                // a window the span fields keep their defaults.
                if (a.value == 0)
                    throw line_error("expected at least 1 cycle after " + w + " (leave it out to check one moment)");
                s.span_cycles = a.value;
                no_more(rest, k, "the window");
            }
            break;
        }
        // No word in kCommands maps to wait, and a line with timing alone has returned above; the
        // case completes the switch over the commands.
        case command::wait:
            break;
    }
    return s;
}

}  // namespace

// The whole text has to be one amount. It goes through split, so blanks around it and a comment
// behind it are accepted as on a scenario line. Expected may be null, and is written only on
// failure.
std::optional<amount> parse_amount(std::string_view text, std::string *expected) {
    std::string_view ignored;
    try {
        std::vector<word> words = split(text, &ignored);
        std::size_t i = 0;
        amount a = read_amount(words, &i);
        no_more(words, i, "the amount");
        return a;
    } catch (const line_error &e) {
        if (expected) *expected = e.message;
        return std::nullopt;
    }
}

// Picks the largest unit that divides the value evenly: 2000000000 gives "2s" and 1500000000 gives
// "1500ms". Anything finer is shown in ms with six significant digits, so 1234567 gives
// "1.23457ms" and may not read back as the same value.
std::string format_amount(const amount &a) {
    if (a.in == unit::cycles) return std::to_string(a.value) + (a.value == 1 ? " cycle" : " cycles");
    if (a.value % 1000000000 == 0) return std::to_string(a.value / 1000000000) + "s";
    if (a.value % 1000000 == 0) return std::to_string(a.value / 1000000) + "ms";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.6gms", static_cast<double>(a.value) / 1e6);
    return buf;
}

std::size_t script::expectations() const {
    return static_cast<std::size_t>(
        std::count_if(steps.begin(), steps.end(), [](const step &s) { return s.what == command::expect; }));
}

std::string error::text() const { return file + ":" + std::to_string(line) + ": " + message; }

// Uses the same comment rule as split. The result points into the caller's text and is valid only
// as long as that is.
std::string_view strip_comment(std::string_view line) { return trim(line.substr(0, comment_start(line))); }

std::optional<step> write_step(std::string_view what, std::string_view name, std::string_view value,
                               const variable_map &map, std::string *why, fault *kind) {
    auto control = [](std::string_view t) {
        // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would
        // compare as negative and be taken for control characters.
        return std::any_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    };
    // The name skips split, so this keeps it to one word: a space is refused here, a tab or line
    // break by the control test.
    auto one_word = [&](std::string_view t) {
        return !t.empty() && t.size() <= 256 && !control(t) &&
               std::none_of(t.begin(), t.end(), [](char c) { return c == ' '; });
    };
    step s;
    try {
        const std::string w = iec::fold_case(what);
        if (w == "set") s.what = command::set;
        else if (w == "force") s.what = command::force;
        else if (w == "release") s.what = command::release;
        else throw line_error("unknown command \"" + std::string(what) + "\": set, force or release");
        // The text is built up as the parts are accepted and ends as command, name and value, in
        // the form of a scenario line.
        s.text = w;
        if (s.what == command::release && name.empty()) return s;
        if (!one_word(name))
            throw line_error(s.what == command::release ? "expected a variable name, or none to release every force"
                                                        : "expected a variable name");
        const variable &v = read_variable(map, std::string(name));
        s.text += " " + std::string(name);
        s.vars.push_back(&v);
        if (s.what == command::release) {
            check_traceable(v);
            return s;
        }
        check_writable(s.what, v);
        // A value is one literal: a line break or another control character
        // in it is a mistake (a STRING writes them as $N, $T, $0A).
        if (value.empty() || value.size() > 512 || control(value))
            throw line_error("expected a value for " + v.label());
        std::string expected;
        // The value is passed as quoted, the way a word in double quotes reaches parse_value from
        // a scenario line; value_fault below gets the same flag so that both judge the text alike.
        const std::optional<raw_value> raw = parse_value(v, value, &expected, true);
        if (!raw)
            throw line_error("expected " + expected + " for " + v.label() + ", found \"" + std::string(value) + "\"",
                             value_fault(v, value, true));
        s.value = *raw;
        s.text += " " + std::string(value);
        return s;
    } catch (const line_error &e) {
        *why = e.message;
        // kind may be null, but why is written without a test and must point to a string.
        if (kind != nullptr) *kind = e.kind;
        return std::nullopt;
    }
}

const char *command_name(command c) {
    switch (c) {
        case command::wait: return "wait";
        case command::set: return "set";
        case command::force: return "force";
        case command::release: return "release";
        case command::trace: return "trace";
        case command::log: return "log";
        case command::expect: return "expect";
    }
    // Reached only by a value that is none of the enumerators.
    return "?";
}

parse_result parse(std::string_view text, std::string_view file, const variable_map &map) {
    parse_result result;
    script out;
    out.name = std::string(file);
    // The least moment, per unit, that the lines so far have surely reached;
    // an `at` before it would never wait and is refused as a mistake.
    uint64_t reached[2] = {0, 0};
    int line_no = 0;
    std::size_t pos = 0;
    // The <= lets a last line without a line break through, and a text that ends in one yields a
    // final empty line, which is skipped. Reading stops after 20 errors.
    while (pos <= text.size() && result.errors.size() < kMaxErrors) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        ++line_no;
        // Without a further line break pos is set past the end, which is what ends the loop.
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        auto report = [&](const std::string &m) { result.errors.push_back({std::string(file), line_no, m}); };
        if (line.size() > kMaxLine) {
            report("expected a line of at most 16384 characters");
            continue;
        }
        if (line.find('\0') != std::string_view::npos) {
            report("expected text, found a zero byte");
            continue;
        }
        try {
            std::string_view content;
            std::vector<word> words = split(line, &content);
            if (words.empty()) continue;
            step s = parse_line(line, content, words, map);
            s.line = line_no;
            // Cycles and time are tracked apart, as the cycle length is not known here. "at 1s"
            // behind "at 100 cycles" is therefore accepted without a comparison.
            unsigned u = s.time.when.in == unit::cycles ? 0 : 1;
            if (s.time.kind == timing_kind::at) {
                // After "at 5 cycles" and "after 3 cycles" the lines have reached 8 cycles: "at 6
                // cycles" is refused, "at 8 cycles" still passes. A refused line leaves reached as
                // it was, so later lines are measured against the last good one.
                if (s.time.when.value < reached[u])
                    throw line_error("at " + format_amount(s.time.when) + " lies before the moment the lines "
                                     "above have reached (" + format_amount({s.time.when.in, reached[u]}) + ")");
                reached[u] = s.time.when.value;
            } else if (s.time.kind == timing_kind::after) {
                reached[u] += s.time.when.value;
            }
            out.steps.push_back(std::move(s));
        } catch (const line_error &e) {
            report(e.message);
            // report has just added the entry, so back() is this error; its kind is filled in from
            // the exception.
            result.errors.back().kind = e.kind;
        }
    }
    // A script is handed out only when all lines parsed. After one error the steps are dropped, so
    // a partly read scenario cannot be played.
    if (result.errors.empty()) result.ok = std::move(out);
    return result;
}

}  // namespace plc_host::scenario
