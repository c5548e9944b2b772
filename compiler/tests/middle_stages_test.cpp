// The middle stage on its own: the plan that lowering makes of a checked
// program (names, evaluation order, constants) and the constant folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/frontend.h"
#include "lower/fold.h"
#include "lower/plan.h"
#include "sema/literals.h"

namespace {

using namespace plcb;

std::unique_ptr<Compilation> checked(const std::string &source) {
    std::vector<SourceFile> files;
    files.emplace_back("t.st", source);
    auto c = compile(std::move(files), 0);
    EXPECT_FALSE(c->diags->has_errors()) << c->diags->render();
    return c;
}

const PouInfo *pou(const Compilation &c, const std::string &key) { return c.model.pou_by_key.at(key); }

const VarInfo *var(const Compilation &c, const std::string &p, const std::string &key) { return pou(c, p)->by_key.at(key); }

// The value expression of the n-th statement of a POU's body.
const Expr *value_of(const Compilation &c, const std::string &p, size_t n) { return pou(c, p)->ast->body.at(n)->value.get(); }

TEST(Lowering, NamesKeepTheirSpellingUnlessSomethingInCppCanTakeThem) {
    auto c = checked(R"(
FUNCTION_BLOCK std
VAR_INPUT errno : INT; Level : INT; END_VAR
END_FUNCTION_BLOCK
PROGRAM PROGRAM0
VAR count : INT; NULL : BOOL; b : std; x__y : INT; END_VAR
END_PROGRAM)");
    Plan plan = lower(c->model);
    EXPECT_EQ(plan.pou(pou(*c, "PROGRAM0")), "PROGRAM0");
    EXPECT_EQ(plan.pou(pou(*c, "STD")), "std__st");  // a namespace, and lower case at namespace scope
    EXPECT_EQ(plan.var(var(*c, "PROGRAM0", "COUNT")), "count");
    EXPECT_EQ(plan.var(var(*c, "PROGRAM0", "NULL")), "NULL__st");
    EXPECT_EQ(plan.var(var(*c, "PROGRAM0", "X__Y")), "x__y__st");
    EXPECT_EQ(plan.var(var(*c, "STD", "ERRNO")), "errno__st");
    EXPECT_EQ(plan.var(var(*c, "STD", "LEVEL")), "Level");
    EXPECT_EQ(plan.var(var(*c, "STD", "EN")), "EN");
}

TEST(Lowering, OnlyOperandsThatCallAFunctionAreSequenced) {
    auto c = checked(R"(
FUNCTION F : DINT
VAR_IN_OUT c : DINT; END_VAR
    c := c + 1;
    F := c;
END_FUNCTION
PROGRAM P
VAR c, r, a : DINT; END_VAR
    r := F(c) - F(c);
    r := a + c;
    r := F(c);
    r := ADD(a, F(c), 1);
END_PROGRAM)");
    Plan plan = lower(c->model);
    EXPECT_TRUE(plan.sequenced.count(value_of(*c, "P", 0)));
    EXPECT_FALSE(plan.sequenced.count(value_of(*c, "P", 1)));
    EXPECT_FALSE(plan.sequenced.count(value_of(*c, "P", 2)));
    EXPECT_TRUE(plan.sequenced.count(value_of(*c, "P", 3)));
}

// An assignment whose target is selected by an index and which calls a
// function on either side computes its value first, whatever order the C++
// compiler gives a call's arguments.
TEST(Lowering, AnIndexedTargetBesideACallTakesItsValueFirst) {
    auto c = checked(R"(
FUNCTION NEXT : INT
VAR_IN_OUT c : INT; END_VAR
    c := c + 1;
    NEXT := c;
END_FUNCTION
PROGRAM P
VAR a : ARRAY[0..9] OF INT; c, x : INT; END_VAR
    a[NEXT(c)] := c;
    a[c] := NEXT(c);
    x := NEXT(c);
    a[c] := c + 1;
END_PROGRAM)");
    Plan plan = lower(c->model);
    const auto &body = pou(*c, "P")->ast->body;
    EXPECT_TRUE(plan.value_first.count(body.at(0).get()));
    EXPECT_TRUE(plan.value_first.count(body.at(1).get()));
    EXPECT_FALSE(plan.value_first.count(body.at(2).get()));
    EXPECT_FALSE(plan.value_first.count(body.at(3).get()));
}

TEST(Lowering, ConstantsAreFoldedOnceWithTheRunTimesRules) {
    auto c = checked(R"(
PROGRAM P
VAR CONSTANT s : SINT := 100; END_VAR
VAR k : DINT; x : SINT; END_VAR
    k := (100 + 100) / 2;
    x := s * 2;
    k := k + 1;
END_PROGRAM)");
    Plan plan = lower(c->model);
    __int128 v = 0;
    ASSERT_TRUE(plan.constant(value_of(*c, "P", 0), &v));
    EXPECT_EQ(static_cast<int64_t>(v), 100);
    ASSERT_TRUE(plan.constant(value_of(*c, "P", 1), &v));
    EXPECT_EQ(static_cast<int64_t>(v), -56);
    EXPECT_FALSE(plan.constant(value_of(*c, "P", 2), &v));
}

// The emitter takes each operator's helper from the plan: the logical one
// for BOOL operands, the bitwise one for bit strings and literals alone.
TEST(Lowering, EachOperatorHasItsHelperAsItsCallee) {
    auto c = checked(R"(
PROGRAM P
VAR a, b : BOOL; w, v : WORD; t : TIME; k : DINT; END_VAR
    a := a AND b;
    w := w OR v;
    k := 5 XOR 3;
    a := NOT a;
    w := NOT w;
    t := -t;
    k := -k;
    k := k + 1;
END_PROGRAM)");
    const Plan plan = lower(c->model);
    const struct {
        size_t statement;
        const char *callee;
    } cases[] = {{0, "plc::gen::AND"}, {1, "plc::gen::bor"},    {2, "plc::gen::bxor"},  {3, "plc::gen::NOT"},
                 {4, "plc::gen::bnot"}, {5, "plc::stdfn::SUB"}, {6, "plc::stdfn::NEG"}, {7, "plc::stdfn::ADD"}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.statement);
        EXPECT_EQ(plan.callee(value_of(*c, "P", k.statement)), k.callee);
    }
    EXPECT_TRUE(plan.expr(value_of(*c, "P", 5)).time_negation);
    EXPECT_FALSE(plan.expr(value_of(*c, "P", 6)).time_negation);
}

// A call's arguments are bound to parameters, and the plan keeps the order
// they are written in, which is the order they are evaluated in.
TEST(Lowering, CallArgumentsAreBoundToParametersInTheOrderWritten) {
    auto c = checked(R"(
FUNCTION F : DINT
VAR_INPUT a, b, d : DINT; END_VAR
    F := a - b + d;
END_FUNCTION
PROGRAM P
VAR x, y : DINT; END_VAR
    x := F(d := 3, b := y, a := x);
    x := F(x, y, 7);
END_PROGRAM)");
    const Plan plan = lower(c->model);
    const Expr *named = value_of(*c, "P", 0);
    const PlanExpr &n = plan.expr(named);
    ASSERT_EQ(n.args.size(), 3u);
    EXPECT_EQ(n.args[0], named->call_args[2].value.get());  // a := x
    EXPECT_EQ(n.args[1], named->call_args[1].value.get());  // b := y
    EXPECT_EQ(n.args[2], named->call_args[0].value.get());  // d := 3
    EXPECT_EQ(n.order, (std::vector<size_t>{2, 1, 0}));
    EXPECT_EQ(plan.expr(value_of(*c, "P", 1)).order, (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(plan.callee(named), plan.pou(pou(*c, "F")) + "_fn__");
}

// Literals are parsed once, in lowering: the emitter writes these values.
TEST(Lowering, LiteralsCarryTheirValues) {
    auto c = checked(R"(
PROGRAM P
VAR k : DINT; r : LREAL; b : BOOL; w : WORD; t : TIME; END_VAR
    k := 16#7F_FF;
    r := 2E3;
    b := BOOL#1;
    w := WORD#2#1010;
    t := T#1s5ms;
    r := LREAL#1.5E3;
END_PROGRAM)");
    const Plan plan = lower(c->model);
    EXPECT_EQ(static_cast<int64_t>(plan.expr(value_of(*c, "P", 0)).value), 0x7FFF);
    EXPECT_EQ(plan.expr(value_of(*c, "P", 1)).real_text, "2.0E3");
    EXPECT_EQ(static_cast<int64_t>(plan.expr(value_of(*c, "P", 2)).value), 1);
    EXPECT_EQ(static_cast<int64_t>(plan.expr(value_of(*c, "P", 3)).value), 10);
    EXPECT_EQ(static_cast<int64_t>(plan.expr(value_of(*c, "P", 4)).value), 1005000000);
    EXPECT_EQ(plan.expr(value_of(*c, "P", 5)).real_text, "1.5E3");
}

// The type an expression is computed in and the one it is converted to are
// the plan's: what its place asks (the target, the parameter, the other
// operand), else its own type or the literals' default.
TEST(Lowering, EachPlaceGivesItsExpressionItsTypes) {
    auto c = checked(R"(
FUNCTION F : INT
VAR_INPUT a : INT; END_VAR
VAR_OUTPUT o : REAL; END_VAR
    o := 1.5;
    F := a;
END_FUNCTION
PROGRAM P
VAR r : REAL; l : LREAL; k : DINT; i : INT; n : INT; b : BOOL; END_VAR
    r := 7 / 2;
    k := 7 / 2;
    l := i;
    r := 2 ** n;
    l := 2.0 ** l;
    b := 3 < 4;
    i := MAX(1, 2);
    l := REAL#1.5;
    i := F(a := 5, o => l);
    IF 2 ** n > 0.5 THEN k := 1; END_IF;
END_PROGRAM)");
    const Plan plan = lower(c->model);
    auto name = [](const Type *t) { return t && t->is_elem() ? std::string(elem_name(t->e)) : std::string("-"); };
    auto types = [&](const Expr *e) {
        const PlanExpr &x = plan.expr(e);
        return name(x.as) + (x.to ? " to " + name(x.to) : "") + (x.constant ? " constant " + int128_text(x.value) : "");
    };
    auto stmt = [&](size_t n) { return value_of(*c, "P", n); };
    const Expr *call = stmt(8);
    const Expr *condition = pou(*c, "P")->ast->body.at(9)->branches.at(0).first.get();
    const struct {
        const char *what;
        const Expr *e;
        const char *types;
    } cases[] = {
        {"7 / 2 for a REAL is done in REAL", stmt(0), "REAL"},
        {"its literals with it", stmt(0)->args[0].get(), "REAL constant 7"},
        {"7 / 2 for a DINT is the folded constant", stmt(1), "DINT constant 3"},
        {"a variable is widened to its target", stmt(2), "INT to LREAL"},
        {"a literal base with an integer exponent: the target's REAL", stmt(3), "REAL"},
        {"its base", stmt(3)->args[0].get(), "REAL constant 2"},
        {"its exponent keeps its type", stmt(3)->args[1].get(), "INT"},
        {"a literal base beside an LREAL exponent", stmt(4), "LREAL"},
        {"a comparison of constants", stmt(5), "BOOL constant 1"},
        {"a literal-typed call in its target's type", stmt(6), "INT"},
        {"and its literal arguments", plan.expr(stmt(6)).args.at(0), "INT constant 1"},
        {"a typed literal is its type, widened", stmt(7), "REAL to LREAL"},
        {"a function input in the parameter's type", call->call_args[0].value.get(), "INT constant 5"},
        {"an output bound to a wider variable", call->call_args[1].value.get(), "REAL to LREAL"},
        {"a literal power beside a REAL literal, in LREAL", condition->args[0].get(), "LREAL"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(types(k.e), k.types);
    }
}

// Each case: a CONSTANT's initial value, folded as the run time computes it.
TEST(Folder, TypedOperandsWrapAsTheirTypeDoes) {
    struct Case {
        const char *decl;
        int64_t value;
    };
    const Case cases[] = {
        {"c : INT := INT#32767 + 1", -32768},
        {"c : UINT := UINT#0 - 1", 65535},
        {"c : DINT := 16#FFFF + 1", 65536},                 // literals alone: exact
        {"c : DINT := DINT#-2147483648 / -1", -2147483648},  // the one division that overflows
        {"c : INT := -7 MOD 3", -1},                         // the dividend's sign
        {"c : INT := INT#-7 / 2", -3},                       // toward zero
        {"c : DINT := INT#30000 + 40000", 70000},            // the literal widens the INT to DINT
        {"c : USINT := USINT#200 + USINT#100", 44},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.decl);
        auto c = checked(std::string("PROGRAM P\nVAR CONSTANT ") + k.decl + "; END_VAR\nEND_PROGRAM\n");
        const VarInfo *v = var(*c, "P", "C");
        __int128 out = 0;
        ASSERT_TRUE(fold_int(c->model, pou(*c, "P"), v->decl->init.get(), &out));
        EXPECT_EQ(static_cast<int64_t>(out), k.value);
    }
}

}  // namespace
