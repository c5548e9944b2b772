// The stages of the front end on their own: the lexer's tokens, the
// parser's trees (precedence, recovery), the literal forms, and the
// language's implicit widening.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/escape.h"
#include "lexer/lexer.h"
#include "parser/parser.h"
#include "sema/literals.h"
#include "sema/types.h"

namespace {

using namespace plcb;

// Flattens the token stream into one line so a test can compare it as a string. Literals,
// addresses and identifiers get a prefix for their kind; everything else, such as `:=` or `..`,
// prints its source text through the default branch. Identifiers print their upper-case form, so
// `End_If` comes out as `id:END_IF`. When `errors` is given it is overwritten with the rendered
// diagnostics, so one string can serve several calls.
std::string tokens(const std::string &text, std::string *errors = nullptr) {
    std::vector<SourceFile> files;
    files.emplace_back("t.st", text);
    Diagnostics d(files);
    std::string out;
    for (const Token &t : lex(0, files[0].text, d)) {
        // The end marker stops the loop before the separator is added, so the result has no
        // trailing space and empty input gives an empty string.
        if (t.kind == Tok::end) break;
        if (!out.empty()) out += ' ';
        switch (t.kind) {
            case Tok::identifier: out += "id:" + t.upper; break;
            case Tok::integer: out += "int:" + t.value; break;
            case Tok::real: out += "real:" + t.value; break;
            case Tok::string: out += "str:" + t.value; break;
            case Tok::typed: out += "typed:" + t.prefix + "#" + t.value; break;
            case Tok::address: out += "at:" + t.value; break;
            default: out += t.text;
        }
    }
    if (errors) *errors = d.render();
    return out;
}

TEST(Lexer, LiteralsOperatorsAndComments) {
    struct Case { const char *in, *out; } cases[] = {
        {"16#FF 2#1010_1010 8#17 1_000", "int:16#FF int:2#10101010 int:8#17 int:1000"},
        {"1.5 1.5E-3 2E3 1.0e+2", "real:1.5 real:1.5E-3 real:2E3 real:1.0E+2"},
        {"T#1h2m3s t#-250ms TIME#1.5s", "typed:T#1h2m3s typed:T#-250ms typed:TIME#1.5s"},
        {"D#2024-01-31 TOD#12:30:15.5 DT#2024-01-31-12:00:00", "typed:D#2024-01-31 typed:TOD#12:30:15.5 typed:DT#2024-01-31-12:00:00"},
        {"INT#-5 BYTE#16#0F LIGHT#RED", "typed:INT#-5 typed:BYTE#16#0F typed:LIGHT#RED"},
        {"'it$'s $$5$N'", "str:it's $5\n"},
        {"%QX1.0 %iw3 %MD10", "at:QX1.0 at:IW3 at:MD10"},
        {"a:=b=>c..d**e<>f<=g>=h&i", "id:A := id:B => id:C .. id:D ** id:E <> id:F <= id:G >= id:H & id:I"},
        {"a (* x (* nested *) y *) b // line\n c /* block */ d {pragma} e", "id:A id:B id:C id:D id:E"},
        {"End_If eNd_iF", "id:END_IF id:END_IF"},
    };
    for (const Case &c : cases) {
        std::string err;
        EXPECT_EQ(tokens(c.in, &err), c.out) << c.in;
        // Matching tokens are not enough: valid input must also leave the diagnostics empty.
        EXPECT_EQ(err, "") << c.in;
    }
}

TEST(Lexer, BadInputIsReportedAndLexingGoesOn) {
    std::string err;
    EXPECT_EQ(tokens("a ? b", &err), "id:A id:B");
    EXPECT_NE(err.find("unexpected character '?'"), std::string::npos);
    // The space after `\x01` matters: a hex escape takes every hex digit that follows, so `\x01b`
    // would be the single character 0x1b.
    EXPECT_EQ(tokens(std::string("a \x01 b"), &err), "id:A id:B");
    EXPECT_NE(err.find("'\\x01'"), std::string::npos);
    tokens("'abc", &err);
    EXPECT_NE(err.find("unterminated string"), std::string::npos);
    tokens("x (* open", &err);
    EXPECT_NE(err.find("unterminated comment"), std::string::npos);
}

// The tree of an expression, fully bracketed.
std::string tree(const Expr *e) {
    // Indexed by the numeric value of the node's operator, so the order must follow that
    // enumeration exactly. `+` stands twice, at 2 beside the other unary operators and at 8 among
    // the binary ones. Inserting or moving an enumerator without changing this table makes the
    // trees print the wrong operator or reads past its end.
    static const char *ops[] = {"?", "neg", "+", "NOT", "**", "*", "/", "MOD", "+", "-", "<", "<=", ">", ">=", "=", "<>", "AND", "XOR", "OR"};
    switch (e->kind) {
        case ExprKind::name: return e->ident.name;
        // A literal prints its own text without brackets, which shows whether a sign became part
        // of it: `-5 + b` gives `(-5 + b)`, whereas `-a` gives `(neg a)`.
        case ExprKind::literal_int: case ExprKind::literal_real: return e->text;
        case ExprKind::unary: return "(" + std::string(ops[static_cast<int>(e->op)]) + " " + tree(e->args[0].get()) + ")";
        case ExprKind::binary:
            return "(" + tree(e->args[0].get()) + " " + ops[static_cast<int>(e->op)] + " " + tree(e->args[1].get()) + ")";
        case ExprKind::member: return tree(e->base.get()) + "." + e->ident.name;
        // Only the first index is printed, and a call below prints no arguments, so a test that
        // depends on further indices or on arguments can't use this text.
        case ExprKind::index: return tree(e->base.get()) + "[" + tree(e->args[0].get()) + "]";
        case ExprKind::call: return e->ident.name + "(...)";
        default: return "?";
    }
}

std::string parse_rhs(const std::string &expr, std::string *errors = nullptr) {
    std::vector<SourceFile> files;
    files.emplace_back("t.st", "PROGRAM P\n x := " + expr + ";\nEND_PROGRAM\n");
    Diagnostics d(files);
    Unit u;
    parse(lex(0, files[0].text, d), 0, false, u, d);
    if (errors) *errors = d.render();
    if (u.pous.empty() || u.pous[0].body.empty() || !u.pous[0].body[0]->value) return "<none>";
    return tree(u.pous[0].body[0]->value.get());
}

TEST(Parser, OperatorPrecedenceAndAssociativity) {
    struct Case { const char *in, *out; } cases[] = {
        {"a OR b AND c", "(a OR (b AND c))"},
        {"a XOR b OR c", "((a XOR b) OR c)"},
        {"a AND b XOR c", "((a AND b) XOR c)"},
        {"a & b = c", "(a AND (b = c))"},
        {"a = b < c", "(a = (b < c))"},
        {"a < b + c", "(a < (b + c))"},
        {"a + b * c", "(a + (b * c))"},
        {"a - b - c", "((a - b) - c)"},
        {"a * b MOD c", "((a * b) MOD c)"},
        {"NOT a AND b", "((NOT a) AND b)"},
        // The operands of ** are unary expressions: a sign or NOT binds tighter.
        {"-a ** b", "((neg a) ** b)"},
        {"-2.0 ** 2.0", "(-2.0 ** 2.0)"},
        {"2.0 ** -1.0", "(2.0 ** -1.0)"},
        {"a ** -b", "(a ** (neg b))"},
        {"NOT a ** b", "((NOT a) ** b)"},
        {"- -a ** b", "((neg (neg a)) ** b)"},
        {"-a * b ** c", "((neg a) * (b ** c))"},
        {"a ** b ** c", "((a ** b) ** c)"},
        {"-5 + b", "(-5 + b)"},
        {"t.Q AND arr[i + 1]", "(t.Q AND arr[(i + 1)])"},
        {"(a OR b) AND c", "((a OR b) AND c)"},
    };
    for (const Case &c : cases) {
        std::string err;
        EXPECT_EQ(parse_rhs(c.in, &err), c.out) << c.in;
        EXPECT_EQ(err, "") << c.in;
    }
}

// The errors of a statement, and whether it parsed.
std::string parse_body(const std::string &body) {
    std::vector<SourceFile> files;
    files.emplace_back("t.st", "PROGRAM P\n" + body + "\nEND_PROGRAM\n");
    Diagnostics d(files);
    Unit u;
    parse(lex(0, files[0].text, d), 0, false, u, d);
    return d.render();
}

TEST(Parser, DeepNestingIsRefusedNotOverflowed) {
    std::string err;
    parse_rhs(std::string(5000, '(') + "a" + std::string(5000, ')'), &err);
    EXPECT_NE(err.find("nesting too deep"), std::string::npos);
    std::string unary;
    // Each minus is a unary level of its own, so nesting is reached here without any bracket.
    for (int i = 0; i < 5000; ++i) unary += "- ";
    parse_rhs(unary + "a", &err);
    EXPECT_NE(err.find("nesting too deep"), std::string::npos);
    std::string ifs;
    for (int i = 0; i < 3000; ++i) ifs += "IF a THEN\n";
    EXPECT_NE(parse_body(ifs).find("nesting too deep"), std::string::npos);
    // The text lands directly after the PROGRAM line, where a VAR block may stand, so the same
    // helper also drives nesting in type declarations.
    std::string arrays = "VAR v : ";
    for (int i = 0; i < 3000; ++i) arrays += "ARRAY[1..2] OF ";
    EXPECT_NE(parse_body(arrays + "INT; END_VAR").find("nesting too deep"), std::string::npos);
}

// The levels around a refused one would each report their missing ')' or
// END_IF: one error stands for them all, and the statements after it are
// parsed as usual.
TEST(Parser, TooDeepNestingIsOneError) {
    const int n = 100000;
    struct Case { std::string name, body; } cases[] = {
        {"balanced parentheses", "x := " + std::string(n, '(') + "a" + std::string(n, ')') + ";"},
        {"parentheses never closed", "x := " + std::string(n, '(') + "a;"},
        {"brackets and calls", [] {
             std::string s = "x := ";
             // Each round opens a call and an index, so 300 rounds give 600 nested levels of
             // alternating kinds.
             for (int i = 0; i < 300; ++i) s += "f(a[";
             s += "1";
             for (int i = 0; i < 300; ++i) s += "])";
             return s + ";";
         }()},
        {"IF never closed", [] {
             std::string s;
             for (int i = 0; i < 300; ++i) s += "IF a THEN\n";
             return s;
         }()},
    };
    for (const Case &c : cases) {
        std::string err = parse_body(c.body + "\n y := 1 +;");
        SCOPED_TRACE(c.name);
        size_t deep = 0;
        // Counts every occurrence by restarting the search one character past the last hit.
        for (size_t at = err.find("nesting too deep"); at != std::string::npos; at = err.find("nesting too deep", at + 1)) ++deep;
        EXPECT_EQ(deep, 1u) << err.substr(0, 2000);
        // The size bound catches a cascade of other messages, which the count above would not
        // notice.
        EXPECT_LT(err.size(), 2000u) << err.substr(0, 2000);
    }
    // After the refused statement the next one is parsed and its error found.
    std::string err = parse_body("x := " + std::string(n, '(') + "a" + std::string(n, ')') + ";\n y := 1 +;");
    EXPECT_NE(err.find("t.st:3:10: error: expected an expression"), std::string::npos) << err.substr(0, 2000);
}

// A long chain of operators is parsed in a loop and accepted up to the tree
// height the later stages are sized for; past that it is refused as too
// long, once.
TEST(Parser, LongOperatorChains) {
    // `length` counts operators, so a chain has one operand more. With max_expression_height - 1
    // operators, the operator levels plus the leaf reach exactly that height.
    struct Case { const char *op; int length; bool accepted; } cases[] = {
        {" + ", 401, true},
        {" AND ", 5000, true},
        {" * ", static_cast<int>(max_expression_height) - 1, true},
        {" - ", static_cast<int>(max_expression_height) * 3, false},
    };
    for (const Case &c : cases) {
        std::string chain = "a";
        for (int i = 0; i < c.length; ++i) chain += std::string(c.op) + "a";
        std::vector<SourceFile> files;
        files.emplace_back("t.st", "PROGRAM P\n x := " + chain + ";\nEND_PROGRAM\n");
        Diagnostics d(files);
        Unit u;
        parse(lex(0, files[0].text, d), 0, false, u, d);
        std::string err = d.render();
        SCOPED_TRACE(std::string(c.op) + std::to_string(c.length));
        if (c.accepted) {
            EXPECT_EQ(err, "");
            ASSERT_EQ(u.pous.size(), 1u);
            ASSERT_EQ(u.pous[0].body.size(), 1u);
            // Grouped from the left: the left spine holds every operator.
            int spine = 0;
            // Walks down the left operands. Each right operand must be a plain name; if `a + a +
            // a` were grouped from the right, the first right operand would be a binary node and
            // the spine would be 1 instead of 2.
            for (const Expr *e = u.pous[0].body[0]->value.get(); e->kind == ExprKind::binary; e = e->args[0].get()) {
                EXPECT_EQ(e->args[1]->kind, ExprKind::name);
                ++spine;
            }
            EXPECT_EQ(spine, c.length);
        } else {
            EXPECT_EQ(err.find("too deeply nested"), std::string::npos);
            size_t at = err.find("error: expression too long (more than " + std::to_string(max_expression_height) +
                                 " operations in a row); split it over several assignments");
            EXPECT_NE(at, std::string::npos) << err.substr(0, 1000);
            // Starting at `at + 1` skips the message just found. Had it not been found, npos + 1
            // wraps to 0 and the whole text is searched.
            EXPECT_EQ(err.find("error:", at + 1), std::string::npos) << "reported once";
        }
    }
}

TEST(Parser, RecoveryFindsTheErrorsOfEveryStatement) {
    std::vector<SourceFile> files;
    files.emplace_back("t.st", "PROGRAM P\n x := ;\n y := 1 +;\n z := 2;\n w 3;\nEND_PROGRAM\n");
    Diagnostics d(files);
    Unit u;
    parse(lex(0, files[0].text, d), 0, false, u, d);
    // The statements for x, y and w are each wrong once; an exact 3 shows that none is missed and
    // none causes a follow-up error.
    EXPECT_EQ(d.error_count(), 3u) << d.render();
    ASSERT_EQ(u.pous.size(), 1u);
    bool z_parsed = false;
    for (const auto &s : u.pous[0].body)
        if (s && s->kind == StmtKind::assign && s->target->ident.key == "Z") z_parsed = true;
    EXPECT_TRUE(z_parsed) << "the good statement between bad ones is kept";
}

// Text from outside as it is shown on a terminal, and as it stands in a
// comment of the generated C++.
TEST(Escaping, TerminalAndCommentText) {
    // The two outputs differ in two ways: comment text doubles a backslash and escapes every
    // non-ASCII byte, while terminal text keeps both as long as the bytes are valid UTF-8. The
    // last row passes an explicit length because a string built from a plain literal would end at
    // the NUL.
    struct Case { std::string in, shown, comment; } cases[] = {
        {"plain.st", "plain.st", "plain.st"},
        {"a\n#error x\n.st", "a\\x0a#error x\\x0a.st", "a\\x0a#error x\\x0a.st"},
        {"tab\there\x1b[2J\x7f", "tab\\x09here\\x1b[2J\\x7f", "tab\\x09here\\x1b[2J\\x7f"},
        {"back\\slash", "back\\slash", "back\\\\slash"},
        {"caf\xc3\xa9", "caf\xc3\xa9", "caf\\xc3\\xa9"},            // UTF-8 is shown, not put in code
        {"\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80", "\\xe2\\x82\\xac\\xf0\\x9f\\x98\\x80"},
        {"\x80", "\\x80", "\\x80"},                             // a stray continuation byte
        {"\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},                 // an overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},     // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
        {"\xc3", "\\xc3", "\\xc3"},                             // cut short
        {std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(printable(c.in), c.shown) << c.shown;
        EXPECT_EQ(comment_text(c.in), c.comment) << c.shown;
        // A line break in the output would end a `//` comment and turn the rest into code.
        EXPECT_EQ(comment_text(c.in).find_first_of("\r\n"), std::string::npos);
    }
}

TEST(Literals, DurationsDatesAndTimesOfDay) {
    int64_t ns = 0;
    ASSERT_TRUE(parse_duration("1h2m3s4ms5us6ns", &ns));
    EXPECT_EQ(ns, ((3600 + 120 + 3) * 1000000000LL) + 4000000 + 5000 + 6);
    ASSERT_TRUE(parse_duration("1.5s", &ns));
    EXPECT_EQ(ns, 1500000000);
    ASSERT_TRUE(parse_duration("-250ms", &ns));
    EXPECT_EQ(ns, -250000000);
    ASSERT_TRUE(parse_duration("1d_2h", &ns));
    EXPECT_EQ(ns, 26 * 3600 * 1000000000LL);
    EXPECT_FALSE(parse_duration("5", &ns));
    EXPECT_FALSE(parse_duration("5x", &ns));
    EXPECT_FALSE(parse_duration("1.2.3s", &ns));
    // 100000000000 days are 8.64e15 seconds, far above the 2147483647 that signed 32 bits hold.
    EXPECT_FALSE(parse_duration("100000000000d", &ns)) << "beyond the 32-bit seconds";
    ASSERT_TRUE(parse_date("2024-02-29", &ns));
    EXPECT_EQ(ns, 1709164800LL * 1000000000);
    EXPECT_FALSE(parse_date("2023-02-29", &ns));
    EXPECT_FALSE(parse_date("2024-13-01", &ns));
    ASSERT_TRUE(parse_tod("23:59:59.999", &ns));
    EXPECT_EQ(ns, 86399999000000LL);
    EXPECT_FALSE(parse_tod("24:00:00", &ns));
    ASSERT_TRUE(parse_dt("1970-01-02-00:00:01", &ns));
    EXPECT_EQ(ns, 86401LL * 1000000000);
    __int128 v;
    ASSERT_TRUE(parse_int_literal("16#FFFF_FFFF_FFFF_FFFF", &v));
    EXPECT_TRUE(v == (static_cast<__int128>(1) << 64) - 1);
    // This is 2^64, one more than the largest value accepted above.
    EXPECT_FALSE(parse_int_literal("16#1_0000_0000_0000_0000", &v));
    // Both digits would be valid in base 3, so it is the base itself that is refused.
    EXPECT_FALSE(parse_int_literal("3#12", &v));
}

// INT fits REAL because 16 bits fit its mantissa, but a DINT such as 16777217 (2^24 + 1) would be
// rounded. INT and UINT have the same width yet neither holds the other: -1 has no UINT value and
// 40000 no INT value. The last three refusals show that range is not the only criterion: BOOL to
// BYTE, WORD to UINT and TIME to LINT are not implicit either.
TEST(Types, ImplicitWideningIsOnlyWhereNoValueIsLost) {
    EXPECT_TRUE(widens(Elem::SINT, Elem::INT));
    EXPECT_TRUE(widens(Elem::USINT, Elem::INT));
    EXPECT_TRUE(widens(Elem::INT, Elem::REAL));
    EXPECT_TRUE(widens(Elem::DINT, Elem::LREAL));
    EXPECT_TRUE(widens(Elem::BYTE, Elem::LWORD));
    EXPECT_FALSE(widens(Elem::DINT, Elem::REAL)) << "REAL has 24 bits of mantissa";
    EXPECT_FALSE(widens(Elem::INT, Elem::UINT));
    EXPECT_FALSE(widens(Elem::UINT, Elem::INT));
    EXPECT_FALSE(widens(Elem::LREAL, Elem::REAL));
    EXPECT_FALSE(widens(Elem::BOOL, Elem::BYTE));
    EXPECT_FALSE(widens(Elem::WORD, Elem::UINT));
    EXPECT_FALSE(widens(Elem::TIME, Elem::LINT));
}

}  // namespace
