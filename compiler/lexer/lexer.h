// lexer.h - Structured Text source to tokens.
//
// Keywords and identifiers are case-insensitive: `upper` holds the
// upper-cased spelling that every later stage compares, `text` the spelling
// as written. Comments ((* *), /* */, //) and pragmas ({...}) are skipped.
// An unterminated comment or string, or a character that starts no token,
// is reported once and lexing goes on, so that later errors are found too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../common/source.h"

namespace plcb {

enum class Tok : uint8_t {
    end,
    identifier,   // also keywords: the parser compares `upper`
    integer,      // 42, 16#FF, 2#1010 (underscores removed in `value`)
    real,         // 1.5, 1.0E-3
    string,       // 'text' (`value` holds the decoded bytes)
    typed,        // INT#-5, T#1s, TOD#12:00:00, COLOR#RED: `prefix` and `value`
    address,      // %IX0.0, %QW3, %MD10 (`value` holds the text after %)
    // punctuation
    assign,       // :=
    arrow,        // =>
    colon, semicolon, comma, dot, range,  // : ; , . ..
    lparen, rparen, lbracket, rbracket,
    plus, minus, star, power, slash,      // + - * ** /
    amp,                                  // &
    eq, ne, lt, le, gt, ge,               // = <> < <= > >=
    hash,
    caret,                                // ^
};

struct Token {
    Tok kind = Tok::end;
    Loc loc;
    std::string text;    // as written
    std::string upper;   // identifiers: upper case
    std::string value;   // literal payload (see Tok)
    std::string prefix;  // typed literals: the type part, upper case
};

std::vector<Token> lex(uint32_t file, const std::string &text, Diagnostics &diags);

const char *token_name(Tok kind);

}  // namespace plcb
