// lexer.cpp - a single forward pass over the bytes; never reads past the end.
#include "lexer.h"

#include <cctype>

namespace plcb {

namespace {

// The cast matters for bytes of 0x80 and up: where char is signed they are negative, and
// std::isalpha is undefined for negative values other than EOF.
bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Matches exactly, so the caller must pass the upper-cased word. BOOL belongs here because BOOL#1
// has a numeric value; BOOL#TRUE is picked up by the word branch in run().
bool numeric_prefix(const std::string &p) {
    static const char *names[] = {"SINT", "INT",  "DINT",  "LINT", "USINT", "UINT", "UDINT",
                                  "ULINT", "BYTE", "WORD", "DWORD", "LWORD", "REAL", "LREAL",
                                  "BOOL"};
    for (const char *n : names)
        if (p == n) return true;
    return false;
}

// These prefixes need their own scan in run(): a value such as 12:30:00.5 or 2024-01-15 contains
// characters that would otherwise split it into several tokens.
bool time_prefix(const std::string &p) {
    return p == "T" || p == "TIME" || p == "D" || p == "DATE" || p == "TOD" || p == "TIME_OF_DAY" ||
           p == "DT" || p == "DATE_AND_TIME" || p == "LT" || p == "LTIME" ||
           // Read whole so that the checker refuses them in one message.
           p == "LDT" || p == "LTOD" || p == "LDATE" || p == "LDATE_AND_TIME" || p == "LTIME_OF_DAY";
}

// Scanner state for one text. Everything works by moving the shared cursor i forward: a scan
// starts at a remembered offset, leaves i just behind what it consumed, and push() cuts the token
// from between the two. It holds references to the text and the diagnostics, so both must outlive
// it.
struct Lexer {
    uint32_t file;
    const std::string &s;
    Diagnostics &diags;
    size_t i = 0;
    std::vector<Token> out;

    // Reading beyond the text yields NUL, which matches no digit, letter or punctuation, so
    // lookahead of one or two characters needs no bounds check of its own.
    char at(size_t k) const { return k < s.size() ? s[k] : '\0'; }

    // A location is at least one character long, so an empty span (end equal to start) still marks
    // something.
    Loc loc(size_t start, size_t end) const {
        return Loc{file, static_cast<uint32_t>(start), static_cast<uint32_t>(end > start ? end - start : 1)};
    }

    // Call this only after i has moved past the token, since the text is taken from start up to i.
    // Callers then fill upper, value or prefix through out.back().
    void push(Tok kind, size_t start) {
        Token t;
        t.kind = kind;
        t.loc = loc(start, i);
        t.text = s.substr(start, i - start);
        out.push_back(std::move(t));
    }

    // Digits of a number in `base` with underscores; returns the digits.
    std::string scan_digits(int base) {
        std::string d;
        while (i < s.size()) {
            char c = s[i];
            // Letters count from 10 up, so F is 15 and is accepted in base 16. In base 10 an E
            // gives 14 and stops the scan, which leaves the exponent for scan_number to see.
            int v = digit(c) ? c - '0' : std::isalpha(static_cast<unsigned char>(c)) ? (std::toupper(c) - 'A' + 10) : -1;
            // Underscores are consumed but not copied: 1_000 gives "1000".
            if (c == '_') { ++i; continue; }
            if (v < 0 || v >= base) break;
            d += c;
            ++i;
        }
        return d;
    }

    // A number at i: integer (with base) or real. Sets kind and value.
    void scan_number(size_t start, Tok *kind, std::string *value) {
        std::string d = scan_digits(10);
        // A based number such as 16#FF keeps its base in the value: "16#FF". With any other base,
        // as in 10#5, the '#' stays unread and the result is the plain integer 10.
        if (at(i) == '#') {
            int base = 0;
            // std::stoi throws when the digits exceed an int; base 0 then takes the plain integer
            // path below.
            try { base = std::stoi(d); } catch (...) { base = 0; }
            if (base == 2 || base == 8 || base == 16) {
                ++i;
                std::string digits = scan_digits(base);
                // The error does not stop the scan: the integer is still produced, with the value
                // "16#" for a bare 16#.
                if (digits.empty()) diags.error(loc(start, i), "missing digits after '" + d + "#'");
                *kind = Tok::integer;
                *value = d + "#" + digits;
                return;
            }
            *kind = Tok::integer;
            *value = d;
            return;
        }
        // The digit after the dot is required so that a range such as 1..5 reads as 1, '..', 5 and
        // not as a real starting with "1.".
        if (at(i) == '.' && digit(at(i + 1))) {
            ++i;
            std::string frac = scan_digits(10);
            std::string v = d + "." + frac;
            // An exponent is taken only when a digit follows the E or its sign; otherwise the E is
            // left to start the next token. The value always gets an upper-case E: 1.5e-3 becomes
            // "1.5E-3".
            if ((at(i) == 'E' || at(i) == 'e') &&
                (digit(at(i + 1)) || ((at(i + 1) == '+' || at(i + 1) == '-') && digit(at(i + 2))))) {
                v += 'E';
                ++i;
                if (at(i) == '+' || at(i) == '-') v += s[i++];
                v += scan_digits(10);
            }
            *kind = Tok::real;
            *value = v;
            return;
        }
        // A real may lack the fraction: 1E5 is real. In 2ELSE no digit follows the E, so the
        // result is the integer 2 and then the word ELSE.
        if ((at(i) == 'E' || at(i) == 'e') &&
            (digit(at(i + 1)) || ((at(i + 1) == '+' || at(i + 1) == '-') && digit(at(i + 2))))) {
            std::string v = d + "E";
            ++i;
            if (at(i) == '+' || at(i) == '-') v += s[i++];
            v += scan_digits(10);
            *kind = Tok::real;
            *value = v;
            return;
        }
        *kind = Tok::integer;
        *value = d;
    }

    // Decodes the literal while scanning it: the token's text keeps the quotes and escapes as
    // written, its value gets the resulting bytes. An unterminated string still yields a token
    // with what was read.
    void scan_string(size_t start) {
        ++i;  // opening quote
        std::string v;
        bool closed = false;
        while (i < s.size()) {
            char c = s[i];
            if (c == '\'') { ++i; closed = true; break; }
            // A string may not span lines. The newline is left unread, so lexing resumes on the
            // next line and one missing quote does not swallow the rest of the text.
            if (c == '\n') break;
            if (c == '$') {
                char e = at(i + 1);
                char E = static_cast<char>(std::toupper(static_cast<unsigned char>(e)));
                if (E == 'L' || E == 'N') { v += '\n'; i += 2; continue; }
                if (E == 'R') { v += '\r'; i += 2; continue; }
                if (E == 'T') { v += '\t'; i += 2; continue; }
                if (E == 'P') { v += '\f'; i += 2; continue; }
                // The escaped quote is consumed here as a pair, so $' never reaches the
                // closing-quote test above.
                if (e == '$' || e == '\'' || e == '"') { v += e; i += 2; continue; }
                // Two hex digits give one byte: $41 becomes 'A'.
                if (std::isxdigit(static_cast<unsigned char>(e)) && std::isxdigit(static_cast<unsigned char>(at(i + 2)))) {
                    v += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                    i += 3;
                    continue;
                }
                diags.error(loc(i, i + 2), "unknown escape '$" + std::string(1, e ? e : ' ') + "' in string");
                // At the end of the text there is only the '$' to skip; stepping by two would put
                // i beyond the size.
                i += e ? 2 : 1;
                continue;
            }
            v += c;
            ++i;
        }
        if (!closed) diags.error(loc(start, start + 1), "unterminated string");
        push(Tok::string, start);
        // Set after push(), which creates the token and fills only its kind, location and text.
        out.back().value = v;
    }

    void run() {
        // Once errors are dropped nothing more would be shown.
        while (i < s.size() && !diags.stopped()) {
            char c = s[i];
            size_t start = i;
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') { ++i; continue; }
            // Comments must be tried before punctuation, or '(' and '/' would be taken as tokens
            // of their own.
            if (c == '(' && at(i + 1) == '*') {
                // (* ... *), nested as many compilers allow
                int depth = 0;
                // i still stands on the opening pair, so the first pass raises depth to 1. For (*
                // a (* b *) c *) depth runs 1, 2, 1, 0 and the loop stops at the last pair.
                while (i < s.size()) {
                    if (s[i] == '(' && at(i + 1) == '*') { ++depth; i += 2; continue; }
                    if (s[i] == '*' && at(i + 1) == ')') { --depth; i += 2; if (depth == 0) break; continue; }
                    ++i;
                }
                if (depth != 0) diags.error(loc(start, start + 2), "unterminated comment");
                continue;
            }
            if (c == '/' && at(i + 1) == '*') {
                i += 2;
                bool closed = false;
                while (i < s.size()) {
                    if (s[i] == '*' && at(i + 1) == '/') { i += 2; closed = true; break; }
                    ++i;
                }
                if (!closed) diags.error(loc(start, start + 2), "unterminated comment");
                continue;
            }
            if (c == '/' && at(i + 1) == '/') {
                while (i < s.size() && s[i] != '\n') ++i;
                continue;
            }
            if (c == '{') {
                while (i < s.size() && s[i] != '}') ++i;
                if (i >= s.size()) diags.error(loc(start, start + 1), "unterminated pragma");
                else ++i;
                continue;
            }
            if (ident_start(c)) {
                while (ident_char(at(i))) ++i;
                std::string word = s.substr(start, i - start);
                std::string up = to_upper(word);
                // A word before '#' starts a typed literal if it is a known prefix, or if a
                // letter, an underscore or the end of the text follows, as in COLOR#RED.
                // Otherwise, as in X#5, it becomes an identifier and the '#' a token of its own.
                if (at(i) == '#' && (numeric_prefix(up) || time_prefix(up) || at(i + 1) == '\0' ||
                                     ident_start(at(i + 1)))) {
                    // Typed literal: TYPE#value.
                    ++i;
                    size_t vstart = i;
                    std::string value;
                    if (numeric_prefix(up)) {
                        if (at(i) == '+' || at(i) == '-') value += s[i++];
                        if (digit(at(i))) {
                            Tok k;
                            std::string v;
                            // This handles based values too: INT#16#FF gets the prefix INT and the
                            // value "16#FF".
                            scan_number(i, &k, &v);
                            value += v;
                        } else if (ident_start(at(i))) {  // BOOL#TRUE
                            while (ident_char(at(i))) value += s[i++];
                        }
                    } else if (time_prefix(up)) {
                        // A sign may lead the value, as in T#-5s. A later '-' belongs to it only
                        // when a letter, digit or underscore follows directly, as in D#2024-01-15;
                        // with a blank behind it, it is left as an operator.
                        while (i < s.size() && (ident_char(s[i]) || s[i] == '.' || s[i] == ':' ||
                                                (s[i] == '-' && (i == vstart || ident_char(at(i + 1)))) ||
                                                (s[i] == '+' && i == vstart)))
                            value += s[i++];
                    } else {
                        while (ident_char(at(i))) value += s[i++];
                    }
                    if (value.empty()) diags.error(loc(start, i), "missing value after '" + word + "#'");
                    push(Tok::typed, start);
                    out.back().prefix = up;
                    out.back().value = value;
                    continue;
                }
                push(Tok::identifier, start);
                out.back().upper = up;
                continue;
            }
            // Numbers carry no sign here: -5 is a minus token followed by the integer 5.
            if (digit(c)) {
                Tok kind;
                std::string value;
                scan_number(start, &kind, &value);
                push(kind, start);
                out.back().value = value;
                continue;
            }
            if (c == '\'') { scan_string(start); continue; }
            if (c == '"') {
                // Double-byte strings are not supported; lex as a string so
                // the parser can point at it.
                diags.error(loc(start, start + 1), "WSTRING literals are not supported");
                ++i;
                while (i < s.size() && s[i] != '"' && s[i] != '\n') ++i;
                if (at(i) == '"') ++i;
                continue;
            }
            if (c == '%') {
                ++i;
                while (ident_char(at(i)) || (at(i) == '.' && digit(at(i + 1)))) ++i;
                push(Tok::address, start);
                out.back().value = to_upper(s.substr(start + 1, i - start - 1));
                continue;
            }
            auto two = [&](char a, char b) { return c == a && at(i + 1) == b; };
            // Tok::end doubles as "nothing matched"; that is unambiguous because the real end
            // token is added only after the loop.
            Tok k = Tok::end;
            size_t len = 1;
            // Pairs are tested before single characters, so ':=' is one assign token and not a
            // colon followed by '='.
            if (two(':', '=')) { k = Tok::assign; len = 2; }
            else if (two('=', '>')) { k = Tok::arrow; len = 2; }
            else if (two('.', '.')) { k = Tok::range; len = 2; }
            else if (two('*', '*')) { k = Tok::power; len = 2; }
            else if (two('<', '>')) { k = Tok::ne; len = 2; }
            else if (two('<', '=')) { k = Tok::le; len = 2; }
            else if (two('>', '=')) { k = Tok::ge; len = 2; }
            else switch (c) {
                case ':': k = Tok::colon; break;
                case ';': k = Tok::semicolon; break;
                case ',': k = Tok::comma; break;
                case '.': k = Tok::dot; break;
                case '(': k = Tok::lparen; break;
                case ')': k = Tok::rparen; break;
                case '[': k = Tok::lbracket; break;
                case ']': k = Tok::rbracket; break;
                case '+': k = Tok::plus; break;
                case '-': k = Tok::minus; break;
                case '*': k = Tok::star; break;
                case '/': k = Tok::slash; break;
                case '&': k = Tok::amp; break;
                case '=': k = Tok::eq; break;
                case '<': k = Tok::lt; break;
                case '>': k = Tok::gt; break;
                case '#': k = Tok::hash; break;
                case '^': k = Tok::caret; break;
                default: break;
            }
            if (k == Tok::end) {
                unsigned char u = static_cast<unsigned char>(c);
                // Bytes outside printable ASCII are shown in hex, for instance \xc3, to keep the
                // message readable.
                std::string shown = (u >= 0x20 && u < 0x7f) ? std::string(1, c) : "\\x" + std::string(1, "0123456789abcdef"[u >> 4]) + "0123456789abcdef"[u & 15];
                diags.error(loc(start, start + 1), "unexpected character '" + shown + "'");
                ++i;
                continue;
            }
            i += len;
            push(k, start);
        }
        // Added even when the loop stopped early on diags.stopped(), so the result is never empty
        // and its last token has kind end. Its location is one past the last byte.
        Token e;
        e.kind = Tok::end;
        e.loc = Loc{file, static_cast<uint32_t>(s.size()), 1};
        out.push_back(e);
    }
};

}  // namespace

std::vector<Token> lex(uint32_t file, const std::string &text, Diagnostics &diags) {
    Lexer l{file, text, diags};
    l.run();
    // A member is not moved implicitly on return, so without std::move the whole vector would be
    // copied.
    return std::move(l.out);
}

// Gives wording for messages: fixed spellings come in quotes, token classes as plain words. The
// switch has no default, which lets compilers warn when a new Tok has no case; the final return
// covers values that match none.
const char *token_name(Tok kind) {
    switch (kind) {
        case Tok::end: return "end of file";
        case Tok::identifier: return "identifier";
        case Tok::integer: return "integer";
        case Tok::real: return "real number";
        case Tok::string: return "string";
        case Tok::typed: return "typed literal";
        case Tok::address: return "address";
        case Tok::assign: return "':='";
        case Tok::arrow: return "'=>'";
        case Tok::colon: return "':'";
        case Tok::semicolon: return "';'";
        case Tok::comma: return "','";
        case Tok::dot: return "'.'";
        case Tok::range: return "'..'";
        case Tok::lparen: return "'('";
        case Tok::rparen: return "')'";
        case Tok::lbracket: return "'['";
        case Tok::rbracket: return "']'";
        case Tok::plus: return "'+'";
        case Tok::minus: return "'-'";
        case Tok::star: return "'*'";
        case Tok::power: return "'**'";
        case Tok::slash: return "'/'";
        case Tok::amp: return "'&'";
        case Tok::eq: return "'='";
        case Tok::ne: return "'<>'";
        case Tok::lt: return "'<'";
        case Tok::le: return "'<='";
        case Tok::gt: return "'>'";
        case Tok::ge: return "'>='";
        case Tok::hash: return "'#'";
        case Tok::caret: return "'^'";
    }
    return "token";
}

}  // namespace plcb
