// parser.cpp - the grammar of the accepted language, one function per rule.
#include "parser.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace plcb {

namespace {

// Constructs nested inside each other (parentheses, calls, unary operators,
// statements, array types): the parser recurses once per level.
constexpr int max_depth = 200;
// The longest token spelling a message quotes.
constexpr size_t max_quoted = 40;

// Recursive descent over one file's tokens. A rule method starts with cur() on its first token
// and, when it succeeds, leaves p just past its last one. Results go into `unit` and errors into
// `diags`, and parsing goes on after an error with placeholder nodes and a skip to a known token.
// The token vector must end with a Tok::end token: cur() indexes without a check and relies on
// advance() stopping there.
struct Parser {
    // Held by reference, like `unit` and `diags`, so all three must outlive the parser.
    const std::vector<Token> &t;
    uint32_t file;
    bool prelude;
    // The rules only append to its vectors, so declarations already in the unit stay, and several
    // token vectors can be parsed into one.
    Unit &unit;
    Diagnostics &diags;
    // Index of the current token. No rule moves it backwards: choices are made by looking ahead
    // with peek(), so nothing built or reported has to be undone.
    size_t p = 0;
    // Count of the Nest objects alive. guard_depth() compares it with max_depth, and its return to
    // 0 is what ends `quiet`.
    int depth = 0;
    // Set when a construct was refused as too deep or too long: the errors
    // of the levels around it would only repeat that one (a missing ')' at
    // each level), so they are not reported until the parser is back at the
    // outermost level.
    bool quiet = false;

    // One level of nesting for as long as it lives.
    struct Nest {
        // Rules that recurse call guard_depth() and then hold a Nest while the inner rule runs.
        // Because the destructor takes the level off, an early return cannot leave the count too
        // high. Reaching 0 means the outermost construct has been left, and errors count again
        // from there.
        Parser &p;
        explicit Nest(Parser &parser) : p(parser) { ++p.depth; }
        ~Nest() {
            if (--p.depth == 0) p.quiet = false;
        }
        // A copy would take off a level in its destructor that no constructor had added.
        Nest(const Nest &) = delete;
        Nest &operator=(const Nest &) = delete;
    };

    // The gate that applies `quiet`. Code that calls `diags` directly, as missing_at_line_end()
    // and close_kw() do, has to test `quiet` itself.
    void report(Loc at, std::string message) {
        if (!quiet) diags.error(at, std::move(message));
    }

    const Token &cur() const { return t[p]; }
    // One past the last byte of the token just consumed.
    uint32_t end_of_previous() const { return p == 0 ? 0 : t[p - 1].loc.offset + t[p - 1].loc.length; }
    // Clamped to the last token, so looking ahead near the end of the input yields the end token
    // instead of reading past the vector.
    const Token &peek(size_t k = 1) const { return t[std::min(p + k, t.size() - 1)]; }
    bool at_end() const { return cur().kind == Tok::end; }
    // Does nothing on the end token. A loop that skips tokens must therefore test at_end() as
    // well, or it would spin there.
    void advance() { if (!at_end()) ++p; }

    // `kw` must be given in upper case, as it is compared with the upper-cased spelling. The whole
    // word is compared, so "VAR" does not match VAR_INPUT, and the kind test keeps a string
    // literal from passing as a keyword.
    bool is_kw(const char *kw) const { return cur().kind == Tok::identifier && cur().upper == kw; }
    bool accept_kw(const char *kw) {
        if (is_kw(kw)) { advance(); return true; }
        return false;
    }
    bool accept(Tok k) {
        if (cur().kind == k) { advance(); return true; }
        return false;
    }
    std::string describe(const Token &tok) const {
        if (tok.kind == Tok::end) return "end of file";
        // The cut keeps one long literal from filling the message: a token of 41 bytes is shown as
        // its first 40 and three dots.
        if (tok.text.size() > max_quoted) return "'" + tok.text.substr(0, max_quoted) + "...'";
        return "'" + tok.text + "'";
    }
    void error_expected(const std::string &what) {
        report(cur().loc, "expected " + what + ", found " + describe(cur()));
    }
    // On false the unexpected token is still current, so the caller can sync() or let an outer
    // rule look at it. True does not prove that a token was consumed: a ';' missing at a line end
    // is reported and then treated as present.
    bool expect(Tok k, const char *what = nullptr) {
        if (accept(k)) return true;
        // Reported with its mend, the ';' counts as inserted: what follows
        // on the next line is parsed as it stands.
        if (k == Tok::semicolon && missing_at_line_end()) return true;
        error_expected(what ? what : token_name(k));
        return false;
    }
    // A ';' missing at the end of a line is the previous token's fault: the
    // error points just after it, with the ';' to insert, rather than at the
    // start of the next line, which is correct as it stands.
    bool missing_at_line_end() {
        // `quiet` is tested here because the error below bypasses report(). The file index is
        // tested because the source text is needed to find the line break.
        if (p == 0 || quiet || file >= diags.files().size()) return false;
        const Token &prev = t[p - 1];
        // An unterminated string runs to the end of its line and has had its
        // error: no ';' would mend it.
        if (prev.kind == Tok::string && (prev.text.size() < 2 || prev.text.back() != prev.text.front())) return false;
        uint32_t end = prev.loc.offset + prev.loc.length;
        const std::string &text = diags.files()[file].text;
        // The fix applies only when a line break lies between the two tokens. With "x := 1", a
        // newline and "y := 2;", the first statement ends at offset 6, the newline is at 6 and y
        // at 7, so the error goes to 6. With "x := 1 y := 2;" on one line no newline comes before
        // y, and expect() reports the unexpected token instead. When find() has no match it
        // returns npos, which also fails the test.
        if (cur().loc.offset < end || cur().loc.offset > text.size() ||
            text.find('\n', end) >= cur().loc.offset)
            return false;
        diags.error_fixit(Loc{file, end, 1}, "expected ';' after " + describe(prev), ";");
        return true;
    }
    bool expect_kw(const char *kw) {
        if (accept_kw(kw)) return true;
        error_expected(std::string("'") + kw + "'");
        return false;
    }

    // The keyword that closes a statement; when it is missing, a note shows
    // the statement it would close, which may stand far above.
    void close_kw(const char *kw, Loc opened, const char *opener) {
        // The note only makes sense directly after the error that expect_kw() has reported, so it
        // is left out when the keyword was found and when errors are being held back.
        if (expect_kw(kw) || quiet) return;
        opened.length = static_cast<uint32_t>(std::string_view(opener).size());
        diags.note(opened, std::string("this ") + opener + " has no " + kw);
    }

    // `u` must be upper-cased. The list decides which words name() refuses, not which words the
    // grammar knows: METHOD, INTERFACE, VAR_CONFIG or READ_ONLY are recognised by is_kw() where
    // they may stand and remain usable as names elsewhere. Adding a word here takes it away from
    // existing programs.
    static bool reserved(const std::string &u) {
        static const std::set<std::string> words = {
            "PROGRAM", "END_PROGRAM", "FUNCTION_BLOCK", "END_FUNCTION_BLOCK", "FUNCTION", "END_FUNCTION",
            "VAR", "VAR_INPUT", "VAR_OUTPUT", "VAR_IN_OUT", "VAR_TEMP", "VAR_EXTERNAL", "VAR_GLOBAL",
            "VAR_ACCESS", "END_VAR", "CONSTANT", "RETAIN", "NON_RETAIN", "AT", "IF", "THEN", "ELSIF",
            "ELSE", "END_IF", "CASE", "OF", "END_CASE", "FOR", "TO", "BY", "DO", "END_FOR", "WHILE",
            "END_WHILE", "REPEAT", "UNTIL", "END_REPEAT", "EXIT", "CONTINUE", "RETURN", "NOT", "AND",
            "OR", "XOR", "MOD", "TRUE", "FALSE", "TYPE", "END_TYPE", "STRUCT", "END_STRUCT", "ARRAY",
            "CONFIGURATION", "END_CONFIGURATION", "RESOURCE", "END_RESOURCE", "TASK", "WITH", "ON"};
        return words.count(u) != 0;
    }

    // On failure `*out` is left as it was and no token is consumed, so a caller in a loop has to
    // skip something itself before it tries again.
    bool name(Name *out, const char *what) {
        if (cur().kind == Tok::identifier && !reserved(cur().upper)) {
            *out = Name{cur().text, cur().upper, cur().loc};
            advance();
            return true;
        }
        error_expected(what);
        return false;
    }

    // Skips to just after the next ';' or to one of the stop keywords.
    void sync(std::initializer_list<const char *> stops) {
        // The two ways to stop differ: a ';' is consumed, so the next declaration or statement is
        // current, while a stop keyword is left for the caller to match. With an empty list only a
        // ';' or the end of the input stops the skip.
        while (!at_end()) {
            if (cur().kind == Tok::semicolon) { advance(); return; }
            if (cur().kind == Tok::identifier)
                for (const char *s : stops)
                    if (cur().upper == s) return;
            advance();
        }
    }

    // ------------------------------------------------------------ types ---

    // `DWORD (` followed by an enumerator: an enumeration with a base type,
    // where `INT (0..100)` is a subrange.
    bool typed_enum_ahead() const {
        // The fourth token decides when the third is a name. `DWORD (A := 1, B)` has ':=' there
        // and is an enumeration; `INT (LOW..HIGH)` has '..' and is a subrange. `INT (0..100)`
        // already fails on the third token, a number.
        if (cur().kind != Tok::identifier || peek().kind != Tok::lparen || peek(2).kind != Tok::identifier) return false;
        Tok after = peek(3).kind;
        return after == Tok::assign || after == Tok::comma || after == Tok::rparen;
    }

    // The enumerators after '(' up to the closing ')', each with its value
    // or null. A list in a wrong form gets one error and is skipped to its
    // ')', so the declaration around it reads on.
    void enum_list(std::vector<Name> &names, std::vector<ExprP> &values) {
        // The two lists grow together, one value slot per name, and keep equal lengths on the
        // error paths too. Later code can thus pair them by index, with null meaning that no value
        // was written.
        do {
            Name n;
            if (!name(&n, "an enumerator")) { skip_enum_list(); return; }
            names.push_back(n);
            values.emplace_back();
            if (accept(Tok::assign)) {
                // Caught before expr() so that the message can name the enumerator that lacks its
                // value.
                if (cur().kind == Tok::comma || cur().kind == Tok::rparen) {
                    error_expected("the value of enumerator '" + n.name + "'");
                    skip_enum_list();
                    return;
                }
                values.back() = expr();
            }
        } while (accept(Tok::comma));
        if (cur().kind != Tok::rparen) {
            error_expected("',' or ')' in the list of enumerators");
            skip_enum_list();
            return;
        }
        advance();
    }

    // Past the ')' that closes an enumeration's list, stopping at a ';' or
    // the keyword that ends the declarations.
    void skip_enum_list() {
        // `open` counts parentheses opened during the skip, so only the list's own ')' ends it.
        // For the rest "3 (x) )" it goes to 1 at '(' and back to 0 at the first ')', and the
        // second ')' is consumed as the closing one. A ';' or an END keyword is left in place for
        // the caller.
        int open = 0;
        while (!at_end() && cur().kind != Tok::semicolon && !is_kw("END_TYPE") && !is_kw("END_VAR")) {
            if (cur().kind == Tok::lparen) ++open;
            if (cur().kind == Tok::rparen && open-- == 0) { advance(); return; }
            advance();
        }
    }

    std::unique_ptr<TypeRef> type_ref() {
        // The result is not null even after an error. A type name that could not be read gives
        // kind `named` with an empty key.
        auto r = std::make_unique<TypeRef>();
        r->loc = cur().loc;
        if (cur().kind == Tok::lparen) {  // inline enumeration
            advance();
            r->kind = TypeRef::inline_enum;
            enum_list(r->enumerators, r->enum_values);
            return r;
        }
        if (accept_kw("ARRAY")) {
            r->kind = TypeRef::array;
            expect(Tok::lbracket);
            do {
                ExprP lo = expr();
                expect(Tok::range);
                ExprP hi = expr();
                r->dims.emplace_back(std::move(lo), std::move(hi));
            } while (accept(Tok::comma));
            expect(Tok::rbracket);
            expect_kw("OF");
            // Each ARRAY OF inside another recurses once, so the element type counts as a nesting
            // level.
            if (!guard_depth()) {
                // An element type like the one a missing type name leaves.
                r->element = std::make_unique<TypeRef>();
                r->element->loc = cur().loc;
                sync({"END_VAR", "END_STRUCT", "END_TYPE"});
                return r;
            }
            Nest n(*this);
            r->element = type_ref();
            return r;
        }
        // Read before the general name rule because of the form STRING(n): there a '(' after a
        // type name opens a subrange and a '..' would be demanded. Without a size the kind stays
        // `named`.
        if (cur().kind == Tok::identifier && (cur().upper == "STRING") ) {
            r->name = Name{cur().text, cur().upper, cur().loc};
            advance();
            if (accept(Tok::lbracket)) {
                r->kind = TypeRef::string_sized;
                r->size = expr();
                expect(Tok::rbracket);
            } else if (cur().kind == Tok::lparen) {
                advance();
                r->kind = TypeRef::string_sized;
                r->size = expr();
                expect(Tok::rparen);
            }
            return r;
        }
        if (!name(&r->name, "a type name")) return r;
        if (r->name.key == "REF_TO" || r->name.key == "WSTRING") {
            // Read whole so that the one error for a type this build does
            // not have is the only one: REF_TO T, WSTRING[n].
            if (r->name.key == "REF_TO") {
                Nest n(*this);
                if (guard_depth()) (void)type_ref();
            } else if (accept(Tok::lbracket)) {
                (void)expr();
                expect(Tok::rbracket);
            }
            return r;
        }
        if (cur().kind == Tok::lparen) {  // subrange INT(0..100)
            advance();
            r->kind = TypeRef::subrange;
            r->low = expr();
            expect(Tok::range);
            r->high = expr();
            expect(Tok::rparen);
        }
        return r;
    }

    // ------------------------------------------------------ declarations ---

    // Initial value of a declaration: an expression, an array list or a
    // structure list.
    // [v, n(v), n(v1, v2, ...), ...] at '[': the values in row-major order,
    // each repetition written out, so the later stages see one value per
    // element. A repetition's values are expressions, so n(1, 2) repeats
    // the pair.
    void array_initial(std::vector<ExprP> &out, std::vector<std::vector<std::pair<Name, ExprP>>> *structs = nullptr) {
        // Must be called on '['. `structs` is given only for the outermost list of a variable.
        // Nested lists and structure members pass none, so a structure value in them becomes a
        // tree node through init_element() and lands in `out`.
        advance();
        if (cur().kind != Tok::rbracket) {
            do {
                // Three tokens of lookahead tell a structure value `(x := 1)` from an expression
                // in parentheses such as `(x + 1)`.
                if (structs && cur().kind == Tok::lparen && peek().kind == Tok::identifier && peek(2).kind == Tok::assign) {
                    structs->emplace_back();
                    member_values(structs->back());
                } else if (cur().kind == Tok::integer && peek().kind == Tok::lparen) {
                    // primary() takes just the number. The '(' after it opens the repeated values,
                    // and postfix() would not read it as a call either, since a literal cannot be
                    // called.
                    ExprP count = primary();
                    expect(Tok::lparen);
                    std::vector<ExprP> values;
                    std::vector<std::vector<std::pair<Name, ExprP>>> members;  // n((a := 1), ...)
                    do {
                        if (structs && cur().kind == Tok::lparen && peek().kind == Tok::identifier && peek(2).kind == Tok::assign) {
                            members.emplace_back();
                            member_values(members.back());
                        } else {
                            values.push_back(init_element());
                        }
                    } while (accept(Tok::comma));
                    expect(Tok::rparen);
                    long long n = 0;
                    try { n = std::stoll(count->text); } catch (...) { n = 0; }
                    // Every repeated value is a node of its own: the count
                    // bounds what a few characters of source can allocate.
                    size_t nodes = members.size();
                    // With plain values the limit is on nodes, not on the count: `60000(1, 2)` has
                    // two nodes per round, 100000 / 2 is 50000, and 60000 is refused. Dividing the
                    // limit instead of multiplying the count keeps a huge count from overflowing.
                    // A refused count becomes 0, so the list reads on without these elements.
                    for (const ExprP &v : values) nodes += init_nodes(v.get());
                    if (n > 100000 / static_cast<long long>(std::max<size_t>(nodes, 1))) { report(count->loc, "repeat count too large"); n = 0; }
                    for (long long k = 0; k < n; ++k) {
                        // A node has one owner, so every round needs its own copies. The values of
                        // a round stay together: `2(1, 2)` appends 1, 2, 1, 2.
                        for (const ExprP &v : values) out.push_back(clone(v.get()));
                        for (const auto &el : members) {
                            structs->emplace_back();
                            for (const auto &[name, v] : el) structs->back().emplace_back(name, clone(v.get()));
                        }
                    }
                } else {
                    out.push_back(init_element());
                }
            } while (accept(Tok::comma));
        }
        expect(Tok::rbracket);
    }

    // An element of a list of initial values, or the value of a member in
    // one: a nested list `[..]` for an array, `(m := v, ..)` for a structure
    // (the nodes ast.h describes), else an expression.
    ExprP init_element() {
        // Both tests only look ahead. A plain value goes to expr(), which does its own depth
        // check, so the one below concerns the aggregate forms.
        const bool list = cur().kind == Tok::lbracket;
        const bool members = cur().kind == Tok::lparen && peek().kind == Tok::identifier && peek(2).kind == Tok::assign;
        if (!list && !members) return expr();
        if (!guard_depth()) {
            skip_nested();
            return error_expr();
        }
        Nest nest(*this);
        auto e = std::make_unique<Expr>();
        e->loc = cur().loc;
        if (list) {
            e->kind = ExprKind::index;
            e->text = "[";
            array_initial(e->args);
        } else {
            e->kind = ExprKind::call;
            std::vector<std::pair<Name, ExprP>> values;
            member_values(values);
            // Members are stored as formal arguments, with the call's name and base left empty.
            // That emptiness is what is_init_members() tests, so neither may be filled in here.
            for (auto &[n, v] : values) {
                Arg a;
                a.formal = n;
                a.loc = n.loc;
                a.value = std::move(v);
                e->call_args.push_back(std::move(a));
            }
        }
        return e;
    }

    // The nodes of an initial value tree (a plain value is one).
    static size_t init_nodes(const Expr *e) {
        // A nested list counts itself and its contents: `[1, 2]` is 3 nodes, so `10([1, 2])`
        // accounts for 30 of them. An ordinary expression counts as one whatever its size.
        if (!is_init_list(e) && !is_init_members(e)) return 1;
        size_t n = 1;
        for (const auto &a : e->args) n += init_nodes(a.get());
        for (const auto &a : e->call_args) n += init_nodes(a.value.get());
        return n;
    }

    // (member := value, ...) at '('.
    void member_values(std::vector<std::pair<Name, ExprP>> &out) {
        // Must be called on '('. A value goes through init_element(), so a member may itself be a
        // list or a structure, and the pairs keep the order in which they were written.
        advance();
        do {
            Name n;
            if (!name(&n, "a member name")) break;
            expect(Tok::assign);
            out.emplace_back(n, init_element());
        } while (accept(Tok::comma));
        expect(Tok::rparen);
    }

    void initial_value(VarDecl &d) {
        // The form is chosen by lookahead and decides which field of the declaration is filled:
        // the two list fields for '[', `struct_init` for a structure, `init` for the rest.
        if (cur().kind == Tok::lbracket) {
            array_initial(d.init_list, &d.element_inits);
            // Structures and plain values were collected in separate vectors, so their relative
            // order is lost. A list that mixes them could not be matched to elements, hence the
            // refusal.
            if (!d.init_list.empty() && !d.element_inits.empty()) report(d.init_list[0]->loc, "a list of initial values is of structures or of values, not both");
            return;
        }
        if (cur().kind == Tok::lparen && peek().kind == Tok::identifier && peek(2).kind == Tok::assign) {
            member_values(d.struct_init);
            return;
        }
        d.init = expr();
    }

    // A deep copy; null gives null, so optional parts can be passed without a test. `depth` and
    // the written range are not copied and keep their defaults in the copy. A field added to Expr
    // has to be added here too, or repeated values and variables that share a declaration would
    // lose it.
    static ExprP clone(const Expr *e) {
        if (!e) return nullptr;
        auto c = std::make_unique<Expr>();
        c->kind = e->kind;
        c->loc = e->loc;
        c->op = e->op;
        c->ident = e->ident;
        c->text = e->text;
        c->prefix = e->prefix;
        for (const auto &a : e->args) c->args.push_back(clone(a.get()));
        c->base = clone(e->base.get());
        for (const auto &a : e->call_args) {
            Arg n;
            n.formal = a.formal;
            n.output = a.output;
            n.negated = a.negated;
            n.value = clone(a.value.get());
            n.loc = a.loc;
            c->call_args.push_back(std::move(n));
        }
        return c;
    }

    // VAR ... END_VAR with its qualifiers.
    void var_block(VarSection section, std::vector<VarDecl> &out) {
        // Called with the section keyword already consumed. The qualifiers may come in any order
        // and hold for every variable of the section.
        bool constant = false, retain = false, non_retain = false;
        for (;;) {
            if (accept_kw("CONSTANT")) constant = true;
            else if (accept_kw("RETAIN")) retain = true;
            else if (accept_kw("NON_RETAIN")) non_retain = true;
            else break;
        }
        while (!at_end() && !is_kw("END_VAR")) {
            if (cur().kind != Tok::identifier || reserved(cur().upper)) {
                error_expected("a variable name or 'END_VAR'");
                sync({"END_VAR", "BEGIN"});
                // A reserved word here means that the section was left open and something else,
                // perhaps the body, has begun. Returning without demanding END_VAR lets the caller
                // read on from that word and avoids a second error for the same mistake.
                if (cur().kind == Tok::identifier && reserved(cur().upper) && !is_kw("END_VAR")) return;
                continue;
            }
            // The names come before the type they share, so they are collected first and the
            // declaration is copied to them at the end of the round.
            std::vector<Name> names;
            Name n;
            name(&n, "a variable name");
            names.push_back(n);
            while (accept(Tok::comma)) {
                if (!name(&n, "a variable name")) break;
                names.push_back(n);
            }
            VarDecl d;
            d.section = section;
            d.constant = constant;
            d.retain = retain;
            d.non_retain = non_retain;
            if (accept_kw("AT")) {
                if (cur().kind == Tok::address) {
                    d.located = true;
                    d.address = cur().value;
                    d.address_loc = cur().loc;
                    advance();
                } else {
                    error_expected("a location such as %IX0.0");
                }
            }
            if (!expect(Tok::colon)) { sync({"END_VAR"}); continue; }
            d.type = type_ref();
            if (accept(Tok::assign)) initial_value(d);
            // When the ';' is only missing at the end of the line, expect() returns true and no
            // skip happens, so the declaration on the next line is kept.
            if (!expect(Tok::semicolon)) sync({"END_VAR"});
            // `d` serves as the pattern. `a, b : INT := 5;` yields two declarations, each with its
            // own copy of the type and the value, because the trees have one owner. A field added
            // to VarDecl must be copied here as well.
            for (size_t k = 0; k < names.size(); ++k) {
                VarDecl copy;
                copy.name = names[k];
                copy.section = d.section;
                copy.constant = d.constant;
                copy.retain = d.retain;
                copy.non_retain = d.non_retain;
                copy.located = d.located;
                copy.address = d.address;
                copy.address_loc = d.address_loc;
                copy.loc = names[k].loc;
                copy.type = clone_type(d.type.get());
                copy.init = clone(d.init.get());
                for (auto &e : d.init_list) copy.init_list.push_back(clone(e.get()));
                for (auto &si : d.struct_init) copy.struct_init.emplace_back(si.first, clone(si.second.get()));
                for (auto &el : d.element_inits) {
                    copy.element_inits.emplace_back();
                    for (auto &si : el) copy.element_inits.back().emplace_back(si.first, clone(si.second.get()));
                }
                // Testing for the second name gives one error however many names there are: `a, b,
                // c AT %IX0.0 : BOOL;` is reported once, at b.
                if (d.located && names.size() > 1 && k == 1)
                    report(names[k].loc, "a location belongs to one variable only");
                out.push_back(std::move(copy));
            }
        }
        expect_kw("END_VAR");
    }

    // Null gives null, which ends the recursion at a type without an element. Empty value slots of
    // an enumeration stay null in the copy, so the values still line up with the names.
    static std::unique_ptr<TypeRef> clone_type(const TypeRef *r) {
        if (!r) return nullptr;
        auto c = std::make_unique<TypeRef>();
        c->kind = r->kind;
        c->name = r->name;
        for (const auto &d : r->dims) c->dims.emplace_back(clone(d.first.get()), clone(d.second.get()));
        c->element = clone_type(r->element.get());
        c->low = clone(r->low.get());
        c->high = clone(r->high.get());
        c->size = clone(r->size.get());
        c->enumerators = r->enumerators;
        for (const auto &v : r->enum_values) c->enum_values.push_back(clone(v.get()));
        c->loc = r->loc;
        return c;
    }

    // Consumes the keyword only on a match, so callers can use it as a loop condition. is_kw()
    // compares whole words, so the order of the table has no influence.
    bool var_section_keyword(VarSection *s) {
        struct K { const char *kw; VarSection s; };
        static const K ks[] = {{"VAR", VarSection::var},           {"VAR_INPUT", VarSection::input},
                               {"VAR_OUTPUT", VarSection::output}, {"VAR_IN_OUT", VarSection::in_out},
                               {"VAR_TEMP", VarSection::temp},     {"VAR_EXTERNAL", VarSection::external},
                               {"VAR_GLOBAL", VarSection::global}, {"VAR_ACCESS", VarSection::access}};
        for (const K &k : ks)
            if (is_kw(k.kw)) { *s = k.s; advance(); return true; }
        return false;
    }

    void pou(PouKind kind, const char *end_kw) {
        Pou u;
        u.kind = kind;
        u.loc = cur().loc;
        u.file = file;
        u.prelude = prelude;
        advance();
        // The qualifiers stand before the name and the parents after it, so the order of these
        // calls follows the source. Both helpers are for blocks only; a program or function goes
        // straight to its name.
        if (kind == PouKind::function_block) block_qualifiers(u);
        name(&u.name, kind == PouKind::program ? "a program name" : kind == PouKind::function ? "a function name" : "a block name");
        if (kind == PouKind::function) {
            if (accept(Tok::colon)) u.return_type = type_ref();
            else error_expected("':' and the function's result type");
        }
        if (kind == PouKind::function_block) block_heritage(u);
        VarSection s;
        // In a function block, variable sections and methods may alternate. The first token that
        // starts neither begins the body.
        for (;;) {
            if (var_section_keyword(&s)) { var_block(s, u.vars); continue; }
            if (kind == PouKind::function_block && at_method()) { method(u.methods, false); continue; }
            break;
        }
        // statements() stops in front of the closing word without consuming it, and may stop at
        // another construct's keyword. expect_kw() then either consumes the right word or reports
        // it missing. The declaration is added to the unit in both cases.
        u.body = statements({end_kw});
        expect_kw(end_kw);
        unit.pous.push_back(std::move(u));
    }

    // ------------------------------------------------ object orientation ---
    // METHOD, INTERFACE, EXTENDS, IMPLEMENTS and the qualifiers are read by
    // their place rather than reserved, so that programs naming a variable
    // FINAL or INTERNAL keep compiling.

    // `METHOD name` (a statement can never begin with two names).
    bool at_method() const { return is_kw("METHOD") && peek().kind == Tok::identifier; }

    // FUNCTION_BLOCK ABSTRACT | FINAL name
    void block_qualifiers(Pou &u) {
        for (;;) {
            // A qualifier counts as one only while another possible name follows. In
            // `FUNCTION_BLOCK FINAL Motor` the word after FINAL is a name, so FINAL is a
            // qualifier; in `FUNCTION_BLOCK FINAL VAR` the next word is reserved, so the block
            // itself is called FINAL.
            if (peek().kind != Tok::identifier || reserved(peek().upper)) return;  // the block's own name
            if (accept_kw("ABSTRACT")) u.is_abstract = true;
            else if (accept_kw("FINAL")) u.is_final = true;
            else return;
        }
    }

    // EXTENDS parent, IMPLEMENTS I, J (an interface: EXTENDS I, J).
    void block_heritage(Pou &u) {
        // A block has one parent but may list several interfaces, and EXTENDS has to come before
        // IMPLEMENTS. A name that cannot be read leaves `extends` with its empty key, the same as
        // no parent.
        if (accept_kw("EXTENDS")) {
            Name n;
            if (name(&n, "the name of the block it extends")) u.extends = n;
        }
        if (accept_kw("IMPLEMENTS")) {
            do {
                Name n;
                if (!name(&n, "an interface name")) break;
                u.implements.push_back(n);
            } while (accept(Tok::comma));
        }
    }

    // METHOD [PUBLIC|PRIVATE|PROTECTED|INTERNAL] [ABSTRACT|FINAL] [OVERRIDE]
    //   name [: type] sections [body] END_METHOD
    // A prototype (in an interface) has no body.
    void method(std::vector<Pou> &out, bool prototype) {
        // Fills in the same Pou as a function, with `method` set. Called on METHOD; the result
        // goes to `out`, the method list of the enclosing block or interface, not to the unit.
        Pou u;
        u.kind = PouKind::function;
        u.method = true;
        u.loc = cur().loc;
        u.file = file;
        u.prelude = prelude;
        advance();  // METHOD
        for (;;) {
            // The same test as for blocks, here with more words. For `METHOD PUBLIC Run : BOOL`,
            // PUBLIC is followed by a name and is taken as the access; Run is followed by ':' and
            // ends the loop. Qualifiers may come in any order, and a later access word replaces an
            // earlier one.
            if (peek().kind != Tok::identifier || reserved(peek().upper)) break;  // only the name is left
            if (accept_kw("PUBLIC")) u.access = Access::public_;
            else if (accept_kw("PRIVATE")) u.access = Access::private_;
            else if (accept_kw("PROTECTED")) u.access = Access::protected_;
            else if (accept_kw("INTERNAL")) u.access = Access::internal;
            else if (accept_kw("ABSTRACT")) u.is_abstract = true;
            else if (accept_kw("FINAL")) u.is_final = true;
            else if (accept_kw("OVERRIDE")) u.is_override = true;
            else break;
        }
        name(&u.name, "a method name");
        // Optional, unlike a function's result type, so `return_type` may be null without an
        // error.
        if (accept(Tok::colon)) u.return_type = type_ref();
        VarSection s;
        while (var_section_keyword(&s)) var_block(s, u.vars);
        if (prototype) {
            if (!is_kw("END_METHOD")) report(cur().loc, "a method of an interface has no body");
            // In a correct prototype END_METHOD is already current and this returns at once.
            // Otherwise it skips from the unexpected body.
            sync({"END_METHOD", "END_INTERFACE"});
        } else {
            u.body = statements({"END_METHOD"});
        }
        expect_kw("END_METHOD");
        out.push_back(std::move(u));
    }

    // INTERFACE name [EXTENDS I, J] METHOD ... END_METHOD ... END_INTERFACE
    void interface_decl() {
        Pou u;
        // An interface is held in a Pou of this kind, and what sets it apart is the unit's
        // separate `interfaces` vector. The names after EXTENDS go to `implements`, since there
        // may be several, and `extends` stays empty.
        u.kind = PouKind::function_block;
        u.loc = cur().loc;
        u.file = file;
        u.prelude = prelude;
        advance();  // INTERFACE
        name(&u.name, "an interface name");
        if (accept_kw("EXTENDS")) {
            do {
                Name n;
                if (!name(&n, "an interface name")) break;
                u.implements.push_back(n);
            } while (accept(Tok::comma));
        }
        while (!at_end() && !is_kw("END_INTERFACE")) {
            if (at_method()) { method(u.methods, true); continue; }
            error_expected("METHOD or 'END_INTERFACE'");
            advance();  // past what was found, which may be METHOD itself
            sync({"END_INTERFACE", "METHOD"});
            if (!is_kw("METHOD")) break;
        }
        expect_kw("END_INTERFACE");
        unit.interfaces.push_back(std::move(u));
    }

    void type_block() {
        advance();  // TYPE
        // One TYPE block may hold several declarations. The error paths skip past a ';' or to
        // END_TYPE, so the loop either goes on with the next declaration or ends.
        while (!at_end() && !is_kw("END_TYPE")) {
            TypeDecl d;
            d.loc = cur().loc;
            if (!name(&d.name, "a type name")) { sync({"END_TYPE"}); continue; }
            if (!expect(Tok::colon)) { sync({"END_TYPE"}); continue; }
            if (accept_kw("STRUCT")) {
                d.kind = TypeDecl::structure;
                // END_TYPE ends a STRUCT left open too: the member loop must
                // not stay on it.
                while (!at_end() && !is_kw("END_STRUCT") && !is_kw("END_TYPE")) {
                    StructMember m;
                    if (!name(&m.name, "a member name")) { sync({"END_STRUCT", "END_TYPE"}); continue; }
                    if (!expect(Tok::colon)) { sync({"END_STRUCT"}); continue; }
                    m.type = type_ref();
                    if (accept(Tok::assign)) {
                        if (cur().kind == Tok::lbracket) array_initial(m.init_list);
                        else m.init = expr();
                    }
                    if (!expect(Tok::semicolon)) sync({"END_STRUCT"});
                    d.members.push_back(std::move(m));
                }
                // With END_STRUCT missing, the declaration is kept and END_TYPE is left for the
                // expect_kw() after the loop, which consumes it without complaint.
                if (!expect_kw("END_STRUCT") && is_kw("END_TYPE")) {
                    unit.types.push_back(std::move(d));  // one error for the missing END_STRUCT
                    break;
                }
            } else if (cur().kind == Tok::lparen || typed_enum_ahead()) {
                d.kind = TypeDecl::enumeration;
                // A base type name is present only in the form that typed_enum_ahead() recognised.
                // It is taken off first so that '(' is current in both forms, and enum_list()
                // starts after that '('.
                if (cur().kind != Tok::lparen) {
                    d.enum_base = Name{cur().text, cur().upper, cur().loc};
                    advance();
                }
                advance();
                enum_list(d.enumerators, d.enum_values);
                if (accept(Tok::assign)) name(&d.enum_default, "an enumerator");
            } else {
                // What is left: plain names, subranges, arrays and sized strings, all read by
                // type_ref().
                d.kind = TypeDecl::alias;
                d.alias_of = type_ref();
                if (accept(Tok::assign)) d.alias_init = expr();
            }
            if (!expect(Tok::semicolon)) sync({"END_TYPE"});
            unit.types.push_back(std::move(d));
        }
        expect_kw("END_TYPE");
    }

    // (INTERVAL := T#20ms, PRIORITY := 1)
    void task(ResourceDecl &r) {
        TaskDecl k;
        k.loc = cur().loc;
        advance();
        name(&k.name, "a task name");
        if (expect(Tok::lparen)) {
            if (cur().kind != Tok::rparen) {
                do {
                    Name n;
                    if (!name(&n, "INTERVAL, PRIORITY or SINGLE")) break;
                    expect(Tok::assign);
                    // The value is read before the property's name is examined, so an unknown
                    // property costs one error and the rest of the list is still parsed.
                    ExprP v = expr();
                    if (n.key == "INTERVAL") k.interval = std::move(v);
                    else if (n.key == "PRIORITY") k.priority = std::move(v);
                    else if (n.key == "SINGLE") k.single = std::move(v);
                    else report(n.loc, "unknown task property '" + n.name + "' (INTERVAL, PRIORITY)");
                } while (accept(Tok::comma));
            }
            expect(Tok::rparen);
        }
        expect(Tok::semicolon);
        r.tasks.push_back(std::move(k));
    }

    void program_instance(ResourceDecl &r) {
        ProgramInstance pi;
        pi.loc = cur().loc;
        advance();  // PROGRAM
        // The qualifier is accepted so that the instance parses, but nothing of it is recorded in
        // the ProgramInstance.
        if (accept_kw("RETAIN") || accept_kw("NON_RETAIN")) {}
        name(&pi.name, "an instance name");
        if (accept_kw("WITH")) name(&pi.task, "a task name");
        expect(Tok::colon);
        name(&pi.program, "a program type");
        if (accept(Tok::lparen)) {
            if (cur().kind != Tok::rparen) {
                do {
                    Arg a;
                    a.loc = cur().loc;
                    if (!name(&a.formal, "an input or output of the program")) break;
                    // The arrow marks an output of the program, with the variable written to on
                    // its right; ':=' marks an input. `output` is what tells the two apart later.
                    if (accept(Tok::arrow)) a.output = true;
                    else expect(Tok::assign);
                    a.value = expr();
                    pi.connections.push_back(std::move(a));
                } while (accept(Tok::comma));
            }
            expect(Tok::rparen);
        }
        expect(Tok::semicolon);
        r.instances.push_back(std::move(pi));
    }

    // The entries of VAR_CONFIG or VAR_ACCESS up to END_VAR, after the
    // keyword: `[name :] RES.INST.x [AT %loc] : type [:= value | READ_ONLY];`.
    void config_paths(bool access, std::vector<ConfigPath> &out) {
        while (!at_end() && !is_kw("END_VAR")) {
            ConfigPath c;
            c.loc = cur().loc;
            size_t before = p;
            // `ok` carries a failure past the remaining steps of the entry, so that recovery
            // happens in one place at the bottom of the loop. An entry is appended only after its
            // closing ';' was accepted, so a broken one is dropped whole.
            bool ok = true;
            if (access) ok = name(&c.access, "an access path name") && expect(Tok::colon);
            if (ok) {
                do {
                    Name n;
                    if (!name(&n, "a variable path")) { ok = false; break; }
                    c.path.push_back(n);
                } while (accept(Tok::dot));
            }
            if (ok && accept_kw("AT")) {
                if (cur().kind == Tok::address) {
                    c.address = cur().value;
                    c.address_loc = cur().loc;
                    advance();
                } else {
                    error_expected("a location");
                    ok = false;
                }
            }
            if (ok && expect(Tok::colon)) {
                c.type = type_ref();
                if (access) {
                    if (accept_kw("READ_ONLY")) c.read_only = true;
                    else accept_kw("READ_WRITE");
                } else if (accept(Tok::assign)) {
                    // init_element() and not initial_value(): a ConfigPath has a single `init`, so
                    // lists and structures have to be stored as tree nodes.
                    c.init = init_element();
                }
                if (expect(Tok::semicolon)) {
                    out.push_back(std::move(c));
                    continue;
                }
            }
            // Skips the rest of the broken entry. Whatever happens, the loop must not come round
            // with `p` unchanged, which is what the comparison with `before` ensures.
            sync({"END_VAR"});
            accept(Tok::semicolon);
            if (p == before) advance();
        }
        expect_kw("END_VAR");
    }

    // Access paths written inside a resource are stored in the configuration `c`, while globals,
    // tasks and instances stay in `r`.
    void resource_body(ResourceDecl &r, const char *end_kw, ConfigDecl &c) {
        while (!at_end() && !is_kw(end_kw)) {
            if (accept_kw("VAR_GLOBAL")) { var_block(VarSection::global, r.globals); continue; }
            if (accept_kw("VAR_ACCESS")) { config_paths(true, c.access); continue; }
            if (is_kw("TASK")) { task(r); continue; }
            if (is_kw("PROGRAM")) { program_instance(r); continue; }
            error_expected("TASK, PROGRAM, VAR_GLOBAL or '" + std::string(end_kw) + "'");
            sync({end_kw, "TASK", "PROGRAM", "VAR_GLOBAL", "RESOURCE", "END_CONFIGURATION"});
            // RESOURCE or END_CONFIGURATION here means that the closing keyword was left out. The
            // word stays current, so the caller reports the missing END_RESOURCE and then goes on
            // with it. The other stop words are handled by the loop itself.
            if (is_kw("RESOURCE") || is_kw("END_CONFIGURATION")) return;
        }
    }

    void configuration() {
        ConfigDecl c;
        c.loc = cur().loc;
        advance();
        name(&c.name, "a configuration name");
        while (!at_end() && !is_kw("END_CONFIGURATION")) {
            if (accept_kw("VAR_GLOBAL")) { var_block(VarSection::global, c.globals); continue; }
            if (accept_kw("VAR_CONFIG")) { config_paths(false, c.config_vars); continue; }
            if (accept_kw("VAR_ACCESS")) { config_paths(true, c.access); continue; }
            if (is_kw("RESOURCE")) {
                ResourceDecl r;
                r.loc = cur().loc;
                advance();
                name(&r.name, "a resource name");
                if (accept_kw("ON")) name(&r.on, "a processor type");
                resource_body(r, "END_RESOURCE", c);
                expect_kw("END_RESOURCE");
                c.resources.push_back(std::move(r));
                continue;
            }
            if (is_kw("TASK") || is_kw("PROGRAM")) {
                // A configuration without RESOURCE: one implicit resource.
                if (c.resources.empty() || c.resources.back().name.key != "") {
                    // The empty name marks the implicit resource. TASK and PROGRAM entries that
                    // follow one another share it, as the last resource then has an empty key; one
                    // that comes after a named RESOURCE starts another.
                    ResourceDecl r;
                    r.loc = cur().loc;
                    c.resources.push_back(std::move(r));
                }
                ResourceDecl &r = c.resources.back();
                if (is_kw("TASK")) task(r); else program_instance(r);
                continue;
            }
            error_expected("RESOURCE, VAR_GLOBAL, VAR_CONFIG, VAR_ACCESS or 'END_CONFIGURATION'");
            sync({"END_CONFIGURATION", "RESOURCE", "VAR_GLOBAL"});
        }
        expect_kw("END_CONFIGURATION");
        unit.configs.push_back(std::move(c));
    }

    void top() {
        // Once errors are dropped nothing more would be shown.
        while (!at_end() && !diags.stopped()) {
            if (is_kw("PROGRAM")) pou(PouKind::program, "END_PROGRAM");
            else if (is_kw("FUNCTION_BLOCK")) pou(PouKind::function_block, "END_FUNCTION_BLOCK");
            else if (is_kw("FUNCTION")) pou(PouKind::function, "END_FUNCTION");
            else if (is_kw("TYPE")) type_block();
            else if (is_kw("CONFIGURATION")) configuration();
            else if (is_kw("INTERFACE")) interface_decl();
            else {
                error_expected("PROGRAM, FUNCTION_BLOCK, FUNCTION, TYPE or CONFIGURATION");
                // Skip to the next declaration keyword.
                advance();
                // A single error covers everything up to the next declaration, however many stray
                // tokens there are.
                while (!at_end() && !(is_kw("PROGRAM") || is_kw("FUNCTION_BLOCK") || is_kw("FUNCTION") ||
                                      is_kw("TYPE") || is_kw("CONFIGURATION") || is_kw("INTERFACE")))
                    advance();
            }
        }
    }

    // ------------------------------------------------------ statements ---

    Block statements(std::initializer_list<const char *> stops) {
        // Stops in front of the closing word and leaves it for the caller. With `IF a THEN x := 1;
        // END_PROGRAM` the inner block ends at END_PROGRAM, close_kw() reports the missing END_IF,
        // and the program's own block and expect_kw() then find END_PROGRAM as usual, so there is
        // one error.
        Block b;
        while (!at_end() && !diags.stopped()) {
            if (cur().kind == Tok::identifier) {
                bool stop = false;
                for (const char *s : stops)
                    if (cur().upper == s) stop = true;
                if (stop) break;
                // End keywords of an enclosing construct end this block too,
                // so a missing END_IF is reported once, not cascaded.
                static const char *enders[] = {"END_PROGRAM", "END_FUNCTION_BLOCK", "END_FUNCTION", "END_IF",
                                               "END_CASE", "END_FOR", "END_WHILE", "END_REPEAT", "ELSE",
                                               "ELSIF", "UNTIL", "PROGRAM", "FUNCTION_BLOCK", "FUNCTION",
                                               "TYPE", "CONFIGURATION", "END_METHOD"};
                bool ender = false;
                for (const char *e : enders)
                    if (cur().upper == e) ender = true;
                if (ender) break;
            }
            size_t before = p;
            // A refused statement comes back as null and is left out of the block, so the blocks
            // built here hold no null entries.
            StmtP s = statement();
            if (s) b.push_back(std::move(s));
            if (p == before) advance();  // never loop without progress
        }
        return b;
    }

    bool guard_depth() {
        // To be called before the Nest is made: depths 0 to 199 pass and 200 is refused. `quiet`
        // is set after the report, so that this error is the last one shown until the outermost
        // Nest ends. A caller that gets false must skip input and return a substitute instead of
        // recursing.
        if (depth >= max_depth) {
            report(cur().loc, "nesting too deep (more than " + std::to_string(max_depth) + " levels)");
            quiet = true;
            return false;
        }
        return true;
    }

    // After a refused expression: skips the rest of it, up to the ')' or ']'
    // that closes the level it stands in, or to ';'. The levels around it
    // then find their closing brackets where they expect them.
    void skip_nested() {
        // Brackets opened during the skip are balanced by `open`, and the closing one of the level
        // itself is not consumed. On "a(b) + c)" the count goes to 1 and back to 0 at the first
        // ')', and the skip stops in front of the second, which the enclosing rule expects.
        size_t open = 0;
        while (!at_end()) {
            Tok k = cur().kind;
            if (k == Tok::semicolon) return;
            if (k == Tok::lparen || k == Tok::lbracket) ++open;
            if (k == Tok::rparen || k == Tok::rbracket) {
                if (open == 0) return;
                --open;
            }
            advance();
        }
    }

    StmtP statement() {
        if (!guard_depth()) { sync({}); return nullptr; }
        Nest n(*this);
        return statement_inner();
    }

    StmtP statement_inner() {
        auto s = std::make_unique<Stmt>();
        s->loc = cur().loc;
        if (accept(Tok::semicolon)) { s->kind = StmtKind::empty; return s; }
        if (is_kw("IF")) {
            advance();
            s->kind = StmtKind::if_;
            ExprP c = expr();
            expect_kw("THEN");
            Block b = statements({"ELSIF", "ELSE", "END_IF"});
            // The IF and its ELSIFs are stored alike, as pairs of condition and block in source
            // order. ELSE is kept apart with `has_else`, so an empty ELSE differs from none.
            s->branches.emplace_back(std::move(c), std::move(b));
            while (accept_kw("ELSIF")) {
                ExprP c2 = expr();
                expect_kw("THEN");
                Block b2 = statements({"ELSIF", "ELSE", "END_IF"});
                s->branches.emplace_back(std::move(c2), std::move(b2));
            }
            if (accept_kw("ELSE")) {
                s->has_else = true;
                s->else_body = statements({"END_IF"});
            }
            close_kw("END_IF", s->loc, "IF");
            // A ';' after the closing keyword is optional, here as after the other block
            // statements, so accept() is used and its absence is no error.
            accept(Tok::semicolon);
            return s;
        }
        if (is_kw("CASE")) {
            advance();
            s->kind = StmtKind::case_;
            s->value = expr();
            expect_kw("OF");
            // ends_unit() is needed because whatever else stands here is read as a label. Without
            // it a CASE with no END_CASE would try to parse END_PROGRAM as an expression.
            while (!at_end() && !is_kw("ELSE") && !is_kw("END_CASE") && !ends_unit()) {
                CaseArm arm;
                size_t before = p;
                // An arm may have several labels, as in `1, 3..5:`. That gives one label with low
                // 1 and no high, and one with low 3 and high 5.
                do {
                    CaseLabel l;
                    l.loc = cur().loc;
                    l.low = expr();
                    if (accept(Tok::range)) l.high = expr();
                    arm.labels.push_back(std::move(l));
                } while (accept(Tok::comma));
                if (!expect(Tok::colon)) { sync({"END_CASE", "ELSE"}); if (p == before) advance(); continue; }
                arm.body = case_arm_body();
                s->arms.push_back(std::move(arm));
            }
            if (accept_kw("ELSE")) {
                s->has_else = true;
                s->else_body = statements({"END_CASE"});
            }
            close_kw("END_CASE", s->loc, "CASE");
            accept(Tok::semicolon);
            return s;
        }
        if (is_kw("FOR")) {
            advance();
            s->kind = StmtKind::for_;
            Name n;
            Loc l = cur().loc;
            // The control variable is built by hand from a single name, so a member or an array
            // element is not accepted in its place. If the name is missing, `target` stays null.
            if (name(&n, "the control variable")) {
                s->target = std::make_unique<Expr>();
                s->target->kind = ExprKind::name;
                s->target->ident = n;
                s->target->loc = l;
            }
            expect(Tok::assign);
            s->value = expr();
            expect_kw("TO");
            s->to = expr();
            // Stays null when BY is absent, which keeps an omitted step distinguishable from a
            // written one.
            if (accept_kw("BY")) s->by = expr();
            expect_kw("DO");
            s->body = statements({"END_FOR"});
            close_kw("END_FOR", s->loc, "FOR");
            accept(Tok::semicolon);
            return s;
        }
        if (is_kw("WHILE")) {
            advance();
            s->kind = StmtKind::while_;
            s->value = expr();
            expect_kw("DO");
            s->body = statements({"END_WHILE"});
            close_kw("END_WHILE", s->loc, "WHILE");
            accept(Tok::semicolon);
            return s;
        }
        if (is_kw("REPEAT")) {
            advance();
            s->kind = StmtKind::repeat;
            // The body ends at UNTIL, not at END_REPEAT: the condition stands between the two. It
            // goes into `value`, the field WHILE uses as well.
            s->body = statements({"UNTIL"});
            expect_kw("UNTIL");
            s->value = expr();
            close_kw("END_REPEAT", s->loc, "REPEAT");
            accept(Tok::semicolon);
            return s;
        }
        if (accept_kw("EXIT")) { s->kind = StmtKind::exit_; expect(Tok::semicolon); return s; }
        if (accept_kw("CONTINUE")) { s->kind = StmtKind::continue_; expect(Tok::semicolon); return s; }
        if (accept_kw("RETURN")) { s->kind = StmtKind::return_; expect(Tok::semicolon); return s; }
        // Keeps a stray keyword such as THEN or END_VAR from being read as the start of an
        // assignment, and skips past the next ';'.
        if (cur().kind == Tok::identifier && reserved(cur().upper) && cur().upper != "NOT" &&
            cur().upper != "TRUE" && cur().upper != "FALSE") {
            error_expected("a statement");
            sync({});
            return nullptr;
        }
        // assignment or call
        ExprP lhs = postfix();
        if (!lhs) { sync({}); return nullptr; }
        // The left side was read by postfix() and not by expr(), which would have taken `a = 1` as
        // a comparison. As it is, '=' is still current and gets its own message below. Whether the
        // target is something that can be assigned to is not checked here.
        if (accept(Tok::assign)) {
            s->kind = StmtKind::assign;
            s->target = std::move(lhs);
            s->value = expr();
        } else if (lhs->kind == ExprKind::call) {
            s->kind = StmtKind::call;
            s->value = std::move(lhs);
        } else {
            if (cur().kind == Tok::eq)
                report(cur().loc, "expected ':=' for an assignment, found '='");
            else
                error_expected("':=' or a call");
            sync({});
            return nullptr;
        }
        if (!expect(Tok::semicolon)) sync({});
        return s;
    }

    // The statements of one CASE arm end where the next label list begins:
    // a literal, a name or '-' followed eventually by ':' before ';'.
    Block case_arm_body() {
        // A counterpart of statements() for CASE arms. It exists because the next arm starts with
        // a label and not with a keyword, so the scan ahead has to run before every statement.
        Block b;
        while (!at_end() && !is_kw("ELSE") && !is_kw("END_CASE")) {
            if (looks_like_label()) break;
            static const char *enders[] = {"END_PROGRAM", "END_FUNCTION_BLOCK", "END_FUNCTION", "END_IF",
                                           "END_FOR", "END_WHILE", "END_REPEAT", "UNTIL", "ELSIF"};
            bool ender = false;
            for (const char *e : enders)
                if (is_kw(e)) ender = true;
            if (ender) break;
            size_t before = p;
            StmtP s = statement();
            if (s) b.push_back(std::move(s));
            if (p == before) advance();
        }
        return b;
    }

    // The end of the program, block or function: no CASE label stands there,
    // so a CASE that reaches it lacks its END_CASE.
    bool ends_unit() const {
        return is_kw("END_PROGRAM") || is_kw("END_FUNCTION_BLOCK") || is_kw("END_FUNCTION");
    }

    bool looks_like_label() const {
        // Only looks, on an index of its own. For `3, 5..7:` it passes numbers, ',' and '..' and
        // finds the ':', so a label begins. For `x := 1;` it passes x and meets ':=', which is not
        // in the list, so a statement begins. `Motor(` fails at the '('. The dot lets a qualified
        // name through.
        size_t k = p;
        // A label is literals, names, '-', '..', ',' and '#'-typed literals up to ':'.
        bool any = false;
        while (k < t.size()) {
            Tok kind = t[k].kind;
            if (kind == Tok::colon) return any;
            if (kind == Tok::integer || kind == Tok::typed || kind == Tok::minus || kind == Tok::range ||
                kind == Tok::comma || kind == Tok::plus) { any = true; ++k; continue; }
            if (kind == Tok::identifier && !reserved(t[k].upper)) { any = true; ++k; continue; }
            if (kind == Tok::dot) { ++k; continue; }
            return false;
        }
        return false;
    }

    // ----------------------------------------------------- expressions ---

    // A chain of operators is parsed in a loop, but it still makes a tree
    // as high as the chain is long, and the later stages walk trees
    // recursively (on the stage thread's large stack). A tree higher than
    // max_expression_height is refused instead of being allowed to exhaust
    // that stack.
    ExprP bounded(ExprP e) {
        // The children already carry their heights, so one look at them is enough and no walk is
        // needed. In `a + b + c` the inner sum has height 2 and the whole 3. Operators, members,
        // indices and calls must be built through here, or the heights above them would be too
        // small. A refused tree is replaced by a leaf, so the chain can go on being read.
        uint32_t h = 0;
        for (const auto &a : e->args) h = std::max(h, a ? a->depth : 0);
        if (e->base) h = std::max(h, e->base->depth);
        for (const auto &a : e->call_args) h = std::max(h, a.value ? a.value->depth : 0);
        e->depth = h + 1;
        if (e->depth > max_expression_height) {
            report(e->loc, "expression too long (more than " + std::to_string(max_expression_height) +
                               " operations in a row); split it over several assignments");
            quiet = true;
            return error_expr();
        }
        return e;
    }

    // `l` is the position of the operator, so a message about the operation points there and not
    // at its left operand.
    ExprP make_binary(Op op, ExprP a, ExprP b, Loc l) {
        auto e = std::make_unique<Expr>();
        e->kind = ExprKind::binary;
        e->op = op;
        e->loc = l;
        e->args.push_back(std::move(a));
        e->args.push_back(std::move(b));
        return bounded(std::move(e));
    }

    ExprP error_expr() {
        // Stands in for an expression that could not be read, so that expr() does not return null
        // and the tree stays complete. The prefix tells it from a 0 in the source. It consumes
        // nothing.
        auto e = std::make_unique<Expr>();
        e->kind = ExprKind::literal_int;
        e->text = "0";
        e->loc = cur().loc;
        e->prefix = "<error>";
        return e;
    }

    ExprP expr() {
        // Entry to the ladder of operators, from the loosest binding to the tightest: OR, XOR,
        // AND, equality, comparison, sum, product, power, unary. `a OR b AND c` therefore becomes
        // a OR (b AND c). The ladder costs one nesting level per expr(), not one per rung.
        if (!guard_depth()) {
            skip_nested();
            return error_expr();
        }
        Nest n(*this);
        return or_expr();
    }

    ExprP or_expr() {
        ExprP a = xor_expr();
        // Wrapping the tree so far as the left operand makes the operator group to the left: `a OR
        // b OR c` is (a OR b) OR c. The other binary rules work the same way.
        while (is_kw("OR")) { Loc l = cur().loc; advance(); a = make_binary(Op::or_, std::move(a), xor_expr(), l); }
        return a;
    }
    ExprP xor_expr() {
        ExprP a = and_expr();
        while (is_kw("XOR")) { Loc l = cur().loc; advance(); a = make_binary(Op::xor_, std::move(a), and_expr(), l); }
        return a;
    }
    ExprP and_expr() {
        ExprP a = eq_expr();
        while (is_kw("AND") || cur().kind == Tok::amp) {
            Loc l = cur().loc;
            advance();
            a = make_binary(Op::and_, std::move(a), eq_expr(), l);
        }
        return a;
    }
    ExprP eq_expr() {
        ExprP a = cmp_expr();
        // Looser than '<' and its kin, so `a < b = c` compares the result of a < b with c.
        while (cur().kind == Tok::eq || cur().kind == Tok::ne) {
            Op op = cur().kind == Tok::eq ? Op::eq : Op::ne;
            Loc l = cur().loc;
            advance();
            a = make_binary(op, std::move(a), cmp_expr(), l);
        }
        return a;
    }
    ExprP cmp_expr() {
        ExprP a = add_expr();
        for (;;) {
            Op op = cur().kind == Tok::lt ? Op::lt : cur().kind == Tok::le ? Op::le : cur().kind == Tok::gt ? Op::gt : cur().kind == Tok::ge ? Op::ge : Op::none;
            if (op == Op::none) return a;
            Loc l = cur().loc;
            advance();
            a = make_binary(op, std::move(a), add_expr(), l);
        }
    }
    ExprP add_expr() {
        ExprP a = mul_expr();
        // After an operand a '-' is taken here as subtraction and does not reach the sign rule of
        // unary_expr(), so `a -1` is a minus 1. Grouping to the left makes `10 - 4 - 3` equal to
        // 3.
        while (cur().kind == Tok::plus || cur().kind == Tok::minus) {
            Op op = cur().kind == Tok::plus ? Op::add : Op::sub;
            Loc l = cur().loc;
            advance();
            a = make_binary(op, std::move(a), mul_expr(), l);
        }
        return a;
    }
    ExprP mul_expr() {
        ExprP a = power_expr();
        for (;;) {
            // MOD met after an operand is the operator, even when a '(' follows. Only primary(),
            // in operand position, reads it as a function's name.
            Op op = cur().kind == Tok::star ? Op::mul : cur().kind == Tok::slash ? Op::div : is_kw("MOD") ? Op::mod : Op::none;
            if (op == Op::none) return a;
            Loc l = cur().loc;
            advance();
            a = make_binary(op, std::move(a), power_expr(), l);
        }
    }
    // ** groups left to right, and each of its operands is a unary
    // expression: the sign and NOT bind tighter than **, so -2.0 ** 2.0 is
    // (-2.0) ** 2.0 and 2.0 ** -1.0 needs no parentheses.
    ExprP power_expr() {
        ExprP a = unary_expr();
        // Grouping to the left means that 2 ** 3 ** 2 is (2 ** 3) ** 2, which is 64 and not 512.
        while (cur().kind == Tok::power) {
            Loc l = cur().loc;
            advance();
            a = make_binary(Op::power, std::move(a), unary_expr(), l);
        }
        return a;
    }
    ExprP unary_expr() {
        if (cur().kind == Tok::minus || cur().kind == Tok::plus || is_kw("NOT")) {
            // A row of NOTs or signs recurses once per operator without passing through expr(), so
            // it needs a check of its own.
            if (!guard_depth()) {
                skip_nested();
                return error_expr();
            }
            Op op = cur().kind == Tok::minus ? Op::neg : cur().kind == Tok::plus ? Op::plus : Op::not_;
            Loc l = cur().loc;
            advance();
            // A minus directly before a number is part of the literal, so
            // that -128 is a SINT and the most negative values are written.
            if (op == Op::neg && (cur().kind == Tok::integer || cur().kind == Tok::real)) {
                // The sign goes into the text, so `-128` is a literal with text "-128" and no
                // unary node above it. The location is moved back to the sign and widened by one
                // byte.
                ExprP lit = primary();
                lit->text = "-" + lit->text;
                lit->loc.offset = l.offset;
                lit->loc.length += 1;
                return lit;
            }
            ExprP operand;
            {
                Nest n(*this);
                operand = unary_expr();
            }
            auto e = std::make_unique<Expr>();
            e->kind = ExprKind::unary;
            e->op = op;
            e->loc = l;
            e->args.push_back(std::move(operand));
            return bounded(std::move(e));
        }
        return postfix();
    }

    ExprP postfix() {
        // Each round wraps what has been read so far as the base of a new node. `m.tab[2].x` ends
        // as member x of the index of member tab of m, with the last step at the top.
        ExprP e = primary();
        for (;;) {
            if (cur().kind == Tok::dot) {
                advance();
                auto m = std::make_unique<Expr>();
                m->kind = ExprKind::member;
                m->loc = cur().loc;
                if (cur().kind == Tok::integer) {  // bit access x.3
                    // The digits serve as both name and key. An identifier cannot start with a
                    // digit, so the first character of the key is enough to tell a bit from a
                    // member, as the method test below does.
                    m->ident = Name{cur().text, cur().text, cur().loc};
                    advance();
                } else if (!name(&m->ident, "a member name")) {
                    // `e` has not been moved into the new node yet, so what was read before the
                    // dot is still whole and can be returned.
                    return e;
                }
                m->base = std::move(e);
                e = bounded(std::move(m));
                continue;
            }
            if (cur().kind == Tok::lbracket) {
                auto ix = std::make_unique<Expr>();
                ix->kind = ExprKind::index;
                ix->loc = cur().loc;
                advance();
                // Indices separated by commas go into one node, whereas `a[i][j]` makes two, one
                // on top of the other.
                do ix->args.push_back(expr()); while (accept(Tok::comma));
                expect(Tok::rbracket);
                ix->written_to = end_of_previous();
                ix->base = std::move(e);
                e = bounded(std::move(ix));
                continue;
            }
            const bool method_call = e->kind == ExprKind::member && !e->ident.key.empty() &&
                                     !std::isdigit(static_cast<unsigned char>(e->ident.key[0]));
            // Only a name, an element or a member can be called. A number cannot, which leaves the
            // '(' of a repetition such as `3(0)` to array_initial(), and the result of a call
            // cannot be called again.
            if (cur().kind == Tok::lparen && (e->kind == ExprKind::name || e->kind == ExprKind::index || method_call)) {
                auto c = std::make_unique<Expr>();
                c->kind = ExprKind::call;
                c->loc = e->loc;
                // Which fields are set tells the later stages what is called: only `ident` for a
                // function or a named instance, `ident` and `base` for a method, only `base` for
                // an element of an array of instances.
                if (e->kind == ExprKind::name) c->ident = e->ident;
                else if (method_call) {
                    // inst.M(...): the method M of the object inst.
                    c->ident = e->ident;
                    c->base = std::move(e->base);
                } else c->base = std::move(e);  // an element of an array of block instances
                advance();
                if (cur().kind != Tok::rparen) {
                    do {
                        Arg a;
                        a.loc = cur().loc;
                        // Two tokens decide between a named argument and a plain expression, so
                        // nothing has been consumed when it turns out to be the latter. The formal
                        // name is not checked against the reserved words.
                        if (cur().kind == Tok::identifier && (peek().kind == Tok::assign || peek().kind == Tok::arrow)) {
                            a.formal = Name{cur().text, cur().upper, cur().loc};
                            advance();
                            a.output = cur().kind == Tok::arrow;
                            advance();
                        } else if (is_kw("NOT") && peek().kind == Tok::identifier && peek(2).kind == Tok::arrow) {
                            // Without the look at the arrow, NOT would be taken as the start of an
                            // ordinary expression. Three tokens go by here: NOT, the name and the
                            // arrow.
                            advance();
                            a.formal = Name{cur().text, cur().upper, cur().loc};
                            advance();
                            advance();
                            a.output = true;
                            a.negated = true;
                        }
                        a.value = expr();
                        c->call_args.push_back(std::move(a));
                    } while (accept(Tok::comma));
                }
                expect(Tok::rparen);
                c->written_to = end_of_previous();
                e = bounded(std::move(c));
                continue;
            }
            return e;
        }
    }

    ExprP primary() {
        auto e = std::make_unique<Expr>();
        e->loc = cur().loc;
        const Token &k = cur();
        switch (k.kind) {
            case Tok::integer: e->kind = ExprKind::literal_int; e->text = k.value; advance(); return e;
            case Tok::real: e->kind = ExprKind::literal_real; e->text = k.value; advance(); return e;
            case Tok::string: e->kind = ExprKind::literal_string; e->text = k.value; advance(); return e;
            case Tok::typed: e->kind = ExprKind::literal_typed; e->text = k.value; e->prefix = k.prefix; advance(); return e;
            case Tok::lparen: {
                // Parentheses make no node of their own; their effect is already in the shape of
                // the tree. Only the range is noted on the inner expression, and for `((a))` the
                // outer pair, finished last, overwrites the range of the inner one.
                uint32_t open = cur().loc.offset;
                advance();
                ExprP inner = expr();
                expect(Tok::rparen);
                if (inner) {
                    inner->written_from = open;
                    inner->written_to = end_of_previous();
                }
                return inner;
            }
            case Tok::identifier:
                if (k.upper == "TRUE" || k.upper == "FALSE") {
                    e->kind = ExprKind::literal_bool;
                    e->text = k.upper == "TRUE" ? "1" : "0";
                    advance();
                    return e;
                }
                // MOD is an operator keyword and also a standard function;
                // followed by '(' in operand position it can only be the call.
                // THIS^ and SUPER^: the instance a body runs on, as itself
                // and as its parent.
                if ((k.upper == "THIS" || k.upper == "SUPER") && peek().kind == Tok::caret) {
                    // Both tokens become a single name whose key ends in '^'. The caret is a token
                    // of its own, so no ordinary identifier has such a key and a variable cannot
                    // be mistaken for it.
                    e->kind = ExprKind::name;
                    e->ident = Name{k.text + "^", k.upper + "^", k.loc};
                    e->ident.loc.length += 1;
                    e->loc = e->ident.loc;
                    advance();
                    advance();
                    return e;
                }
                if (!reserved(k.upper) || (k.upper == "MOD" && peek().kind == Tok::lparen)) {
                    e->kind = ExprKind::name;
                    e->ident = Name{k.text, k.upper, k.loc};
                    advance();
                    return e;
                }
                break;
            case Tok::address:
                // Consumed after the report, so the expression around it can go on from the next
                // token.
                report(k.loc, "a location can only be given in a declaration with AT");
                advance();
                return error_expr();
            default: break;
        }
        // The unexpected token is left in place, since it may be the ')' or ';' that an outer rule
        // waits for. Loops that reach this must make progress by themselves.
        error_expected("an expression");
        return error_expr();
    }
};

}  // namespace

// Returns nothing: the result is what was appended to `unit`, and whether it is usable shows in
// `diags`.
void parse(const std::vector<Token> &tokens, uint32_t file, bool prelude, Unit &unit, Diagnostics &diags) {
    // Aggregate initialisation, so the order here must follow the order in which Parser declares
    // its members. The position, the depth and `quiet` take their defaults, so no state carries
    // over from one call to the next.
    Parser p{tokens, file, prelude, unit, diags};
    p.top();
}

}  // namespace plcb
