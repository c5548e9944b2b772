// Object-oriented blocks as small programs built into modules and run:
// methods, EXTENDS with overrides, SUPER^ and THIS^, interfaces with calls
// picked by the instance's class, ABSTRACT and FINAL; then what the checker
// refuses, each with its message.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "st_module.h"

namespace {

using plc::sttest::Module;

// A variable and the value it must hold once the cycles have run. The name is the path handed to
// Module::get_int: "r" for a variable of the program, "c.n" for a member of an instance it
// declares. A BOOL is compared as a number, so TRUE is written as 1, as for "src.ok".
struct Expect {
    const char *name;
    int64_t value;
};

// One row of the table that the Objects suite runs. The row owns only its vector: `name` and
// `source` are bare pointers, so the text behind them must live until the tests have run. The rows
// use string literals and the buffers of std::string constants at namespace level.
struct Case {
    const char *name;
    const char *source;
    // The expected values hold for exactly this many cycles, because instances keep their data
    // from one cycle to the next. In `nested`, one cycle fills the row twice and leaves a total of
    // 6 + 12 = 18; a second cycle would add 18 + 24 and make it 60.
    int cycles;
    std::vector<Expect> expect;
};

// GoogleTest finds this overload through the namespace of its argument, so it has to stay in the
// namespace that holds Case. Without it, a failing row would be shown as the raw bytes of the
// struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// The fixture has no state and only ties Case to TEST_P. GoogleTest puts the prefix of the
// instantiation before the suite's name, so the rows run as Programs/Objects, while the plain
// TEST(Objects, ...) tests further down form a separate suite called Objects. A filter on one does
// not select the other.
class Objects : public testing::TestWithParam<Case> {};

// Each row builds a module of its own, so no row sees the variables another one left behind.
TEST_P(Objects, ValuesAfterCycles) {
    const Case &c = GetParam();
    std::string diagnostics;
    auto m = Module::build(c.source, &diagnostics);
    // This has to be an ASSERT: it leaves the test when the build gave no module, and the lines
    // below dereference `m`. The diagnostics are streamed because they tell why the program was
    // rejected.
    ASSERT_TRUE(m) << diagnostics;
    m->init();
    m->cycle(c.cycles);
    // EXPECT lets the loop go on after a mismatch, so one run shows all wrong values of a program.
    // The name is streamed because the failures of a row share this source line.
    for (const Expect &e : c.expect) EXPECT_EQ(m->get_int(e.name), e.value) << e.name;
}

// A counter with a method of each shape, and a child that doubles its steps.
const char *const counters = R"(
FUNCTION_BLOCK Counter
    VAR_INPUT start : INT; END_VAR
    VAR_OUTPUT n : INT; calls : INT; END_VAR
    VAR hidden : INT; END_VAR
    METHOD Inc : INT
        VAR_INPUT step : INT := 1; END_VAR
        VAR seen : INT; END_VAR
        seen := seen + 1;          (* a method's VAR starts anew in every call *)
        n := n + step * seen;
        calls := calls + 1;
        Inc := n;
    END_METHOD
    METHOD Reset
        n := start;
    END_METHOD
    METHOD Split : INT
        VAR_OUTPUT low : INT; END_VAR
        VAR_IN_OUT total : INT; END_VAR
        low := n MOD 10;
        total := total + n;
        Split := n / 10;
    END_METHOD
    METHOD PROTECTED Bump
        hidden := hidden + 1;
    END_METHOD
    Bump();
END_FUNCTION_BLOCK

FUNCTION_BLOCK Double EXTENDS Counter
    VAR_OUTPUT doubled : INT; END_VAR
    METHOD Inc : INT
        VAR_INPUT step : INT := 1; END_VAR
        doubled := doubled + 1;
        Inc := SUPER^.Inc(step * 2);
    END_METHOD
    SUPER^();
    THIS^.Bump();
END_FUNCTION_BLOCK
)";

// Puts the shared Counter and Double blocks in front of a program. The result is a new string, so
// a caller that needs only a pointer must first keep the string somewhere: the three constants
// below do so for the table, as c_str() on the temporary itself would dangle.
std::string with_counters(const char *program) { return std::string(counters) + program; }

// Shows that `seen` starts at 0 in each call: the second Inc adds 1 * 1 and gives 4, where a kept
// `seen` would add 1 * 2 and give 5. Split then works on n = 14: low is 4, the result is 1, and
// total goes from 5 to 19 through the in-out. The body of `c` is never called, so Bump does not
// run and `hidden` stays 0.
const std::string method_calls = with_counters(R"(
PROGRAM P
    VAR c : Counter := (start := 40); r : INT; q : INT; low : INT; total : INT := 5; END_VAR
    r := c.Inc(3) + c.Inc();      (* 3, then 4: left to right *)
    c.Inc(step := 10);
    q := c.Split(low => low, total := total);
END_PROGRAM
)");

// Inc leaves n at 7, which `before` records, and Reset then copies `start`, 40, into n. The two
// values differ, so the test can tell that Reset ran and that it ran after the copy to `before`.
const std::string reset_statement = with_counters(R"(
PROGRAM P
    VAR c : Counter := (start := 40); before : INT; END_VAR
    c.Inc(7);
    before := c.n;
    c.Reset();
END_PROGRAM
)");

// The last two calls run bodies, not methods. d(start := 7) runs Counter's body through SUPER^(),
// which bumps `hidden` to 1, and then THIS^.Bump() makes it 2. It sets `start` but leaves n at 4,
// since only Reset copies one to the other. c() runs the parent's body alone, so its `hidden` is
// 1.
const std::string inheritance = with_counters(R"(
PROGRAM P
    VAR d : Double := (start := 2); c : Counter; r : INT; END_VAR
    r := d.Inc(5);                (* the child's: 10 *)
    d.Reset();                    (* the parent's, on the child *)
    d.Inc(1);
    d(start := 7);                (* the parent's body runs through SUPER^() *)
    c();
END_PROGRAM
)");

// A parent's body calls a method a child overrides: the child's runs, on
// an instance of the child, and the parent's on the parent's.
const char *const virtual_from_parent = R"(
FUNCTION_BLOCK Animal
    VAR_OUTPUT sound : INT; legs : INT; END_VAR
    METHOD Speak : INT
        Speak := 1;
    END_METHOD
    METHOD CountLegs : INT
        CountLegs := 4;
    END_METHOD
    sound := THIS^.Speak();
    legs := CountLegs();
END_FUNCTION_BLOCK
FUNCTION_BLOCK Bird EXTENDS Animal
    METHOD Speak : INT
        Speak := 2;
    END_METHOD
    METHOD CountLegs : INT
        CountLegs := SUPER^.CountLegs() - 2;
    END_METHOD
    SUPER^();
END_FUNCTION_BLOCK
FUNCTION_BLOCK Owl EXTENDS Bird
    METHOD Speak : INT
        Speak := 3;
    END_METHOD
    SUPER^();
END_FUNCTION_BLOCK
PROGRAM P
    VAR a : Animal; b : Bird; o : Owl; END_VAR
    a();
    b();
    o();
END_PROGRAM
)";

// Calls through an interface reference run the method of the instance it
// refers to now; an interface that extends another answers to both.
const char *const interfaces = R"(
INTERFACE IShape
    METHOD Area : DINT END_METHOD
END_INTERFACE
INTERFACE ISized EXTENDS IShape
    METHOD Grow
        VAR_INPUT amount : DINT; END_VAR
    END_METHOD
END_INTERFACE
FUNCTION_BLOCK Square IMPLEMENTS ISized
    VAR_INPUT side : DINT; END_VAR
    METHOD Area : DINT
        Area := side * side;
    END_METHOD
    METHOD Grow
        VAR_INPUT amount : DINT; END_VAR
        side := side + amount;
    END_METHOD
END_FUNCTION_BLOCK
FUNCTION_BLOCK Rect EXTENDS Square
    VAR_INPUT other : DINT; END_VAR
    METHOD Area : DINT
        Area := side * other;
    END_METHOD
END_FUNCTION_BLOCK
FUNCTION_BLOCK Circle IMPLEMENTS IShape
    VAR_INPUT r : DINT; END_VAR
    METHOD Area : DINT
        Area := 3 * r * r;
    END_METHOD
END_FUNCTION_BLOCK
PROGRAM P
    VAR
        sq : Square := (side := 3); re : Rect := (side := 2, other := 5); ci : Circle := (r := 2);
        s : IShape; z : ISized;
        a1 : DINT; a2 : DINT; a3 : DINT; a4 : DINT; a5 : DINT;
    END_VAR
    s := sq;   a1 := s.Area();
    s := re;   a2 := s.Area();
    s := ci;   a3 := s.Area();
    z := re;   z.Grow(amount := 1);
    s := z;    a4 := s.Area();   (* an ISized is an IShape *)
    z := sq;   z.Grow(1);        a5 := z.Area();
END_PROGRAM
)";

// A block takes the instance it works with as an interface input.
const char *const interface_input = R"(
INTERFACE ISink
    METHOD Put : BOOL
        VAR_INPUT v : INT; END_VAR
    END_METHOD
END_INTERFACE
FUNCTION_BLOCK Summer IMPLEMENTS ISink
    VAR_OUTPUT sum : INT; END_VAR
    METHOD Put : BOOL
        VAR_INPUT v : INT; END_VAR
        sum := sum + v;
        Put := TRUE;
    END_METHOD
END_FUNCTION_BLOCK
FUNCTION_BLOCK Source
    VAR_INPUT sink : ISink; value : INT; END_VAR
    VAR_OUTPUT ok : BOOL; used : ISink; END_VAR
    ok := sink.Put(value);
    used := sink;
END_FUNCTION_BLOCK
PROGRAM P
    VAR s : Summer; src : Source; back : ISink; other : BOOL; END_VAR
    src(sink := s, value := 4, used => back);
    other := back.Put(100);
END_PROGRAM
)";

// An input left out of a call takes the initial value the called
// declaration gives it: the prototype's through an interface.
const char *const defaults = R"(
INTERFACE IStep
    METHOD Step : INT
        VAR_INPUT k : INT := 5; END_VAR
    END_METHOD
END_INTERFACE
FUNCTION_BLOCK S IMPLEMENTS IStep
    METHOD Step : INT
        VAR_INPUT k : INT := 7; END_VAR
        Step := k;
    END_METHOD
END_FUNCTION_BLOCK
PROGRAM P
    VAR s : S; i : IStep; direct : INT; through : INT; END_VAR
    i := s;
    direct := s.Step();
    through := i.Step();
END_PROGRAM
)";

// A method takes the instance it works with as an interface input, from
// an instance, from another reference, or left out (no instance).
const char *const interface_parameter = R"(
INTERFACE IGauge
    METHOD Read : INT END_METHOD
END_INTERFACE
FUNCTION_BLOCK Fixed IMPLEMENTS IGauge
    VAR_INPUT v : INT; END_VAR
    METHOD Read : INT
        Read := v;
    END_METHOD
END_FUNCTION_BLOCK
FUNCTION F : INT VAR_INPUT k : INT; END_VAR F := k * 1000; END_FUNCTION
FUNCTION_BLOCK Panel
    VAR_OUTPUT shown : INT; END_VAR
    METHOD Show : INT
        VAR_INPUT g : IGauge; scale : INT := 1; END_VAR
        shown := g.Read() * scale;
        Show := shown;
    END_METHOD
    METHOD Through : INT
        VAR_INPUT g : IGauge; END_VAR
        Through := Show(g, 10);
    END_METHOD
END_FUNCTION_BLOCK
PROGRAM P
    VAR a : Fixed := (v := 3); b : Fixed := (v := 4); ref : IGauge; p : Panel; r1 : INT; r2 : INT; r3 : INT; r4 : INT; END_VAR
    r1 := p.Show(a);
    ref := b;
    r2 := p.Show(g := ref, scale := F(2));
    r3 := p.Through(a);
    r4 := p.Show();
END_PROGRAM
)";

// An interface that refers to no instance yet: the call runs nothing and
// gives its result type's initial value, and its bound outputs theirs.
const char *const unassigned = R"(
INTERFACE IValue
    METHOD Get : INT
        VAR_OUTPUT extra : INT; END_VAR
    END_METHOD
END_INTERFACE
FUNCTION_BLOCK Seven IMPLEMENTS IValue
    METHOD Get : INT
        VAR_OUTPUT extra : INT; END_VAR
        extra := 1;
        Get := 7;
    END_METHOD
END_FUNCTION_BLOCK
PROGRAM P
    VAR v : IValue; s : Seven; r : INT := 5; x : INT := 9; later : INT; k : INT; END_VAR
    r := v.Get(extra => x);
    k := k + 1;
    IF k = 2 THEN v := s; END_IF;
    later := v.Get();
END_PROGRAM
)";

// ABSTRACT blocks leave methods to the blocks that extend them.
const char *const abstract_blocks = R"(
FUNCTION_BLOCK ABSTRACT Base
    VAR_OUTPUT out : INT; END_VAR
    METHOD ABSTRACT Value : INT END_METHOD
    METHOD FINAL Twice : INT
        Twice := 2 * Value();
    END_METHOD
    out := Twice();
END_FUNCTION_BLOCK
FUNCTION_BLOCK FINAL Three EXTENDS Base
    METHOD Value : INT
        Value := 3;
    END_METHOD
    SUPER^();
END_FUNCTION_BLOCK
PROGRAM P
    VAR t : Three; direct : INT; END_VAR
    t();
    direct := t.Twice();
END_PROGRAM
)";

// Block instances of object blocks in arrays and in another block, and a
// method that calls a held instance.
const char *const nested = R"(
FUNCTION_BLOCK Cell
    VAR_OUTPUT v : INT; END_VAR
    METHOD Add : INT
        VAR_INPUT k : INT; END_VAR
        v := v + k;
        Add := v;
    END_METHOD
END_FUNCTION_BLOCK
FUNCTION_BLOCK Row
    VAR cells : ARRAY[1..3] OF Cell; END_VAR
    VAR_OUTPUT total : INT; END_VAR
    METHOD Fill
        VAR i : INT; END_VAR
        FOR i := 1 TO 3 DO
            total := total + cells[i].Add(i);
        END_FOR;
    END_METHOD
END_FUNCTION_BLOCK
PROGRAM P
    VAR r : Row; last : INT; END_VAR
    r.Fill();
    r.Fill();
    last := r.total;
END_PROGRAM
)";

// A child declared before its parent, in-outs of a block and of methods
// (through an interface too), a method's VAR_TEMP and STRING input, THIS^
// held in an interface, a standard block extended, a method of an array
// element beside a function that changes the same in-out, EN and ENO of a
// method call.
const char *const mixed = R"(
FUNCTION_BLOCK Late EXTENDS Early
    VAR_OUTPUT mine : INT; END_VAR
    METHOD Put : INT
        VAR_IN_OUT acc : INT; END_VAR
        VAR_INPUT s : STRING; END_VAR
        VAR_TEMP t : INT; END_VAR
        t := LEN(s);
        acc := acc + t * 100;
        Put := acc;
    END_METHOD
    SUPER^();
    mine := io + 1;
END_FUNCTION_BLOCK
INTERFACE IPut
    METHOD Put : INT
        VAR_IN_OUT acc : INT; END_VAR
        VAR_INPUT s : STRING; END_VAR
    END_METHOD
    METHOD Noop END_METHOD
END_INTERFACE
FUNCTION_BLOCK Early IMPLEMENTS IPut
    VAR_IN_OUT io : INT; END_VAR
    VAR self : IPut; END_VAR
    METHOD Put : INT
        VAR_IN_OUT acc : INT; END_VAR
        VAR_INPUT s : STRING; END_VAR
        acc := acc + 1;
        Put := acc;
    END_METHOD
    METHOD Noop END_METHOD
    self := THIS^;
    io := io + self.Put(io, 'ab');
    self.Noop();
END_FUNCTION_BLOCK
FUNCTION_BLOCK MyCtu EXTENDS CTU
    VAR_OUTPUT tens : INT; END_VAR
    SUPER^();
    tens := CV * 10;
END_FUNCTION_BLOCK
FUNCTION F : INT VAR_IN_OUT k : INT; END_VAR k := k + 1; F := k; END_FUNCTION
PROGRAM main
    VAR l : Late; e : Early; x : INT := 1; y : INT := 1; c : MyCtu; tog : BOOL; arr : ARRAY[1..2] OF Late; i : INT := 2; r : INT; ok : BOOL; z : INT; END_VAR
    l(io := x);
    e(io := y);
    tog := NOT tog;
    c(CU := tog, PV := 3);
    r := arr[i].Put(z, 'abc') + F(z);
    r := r + l.Put(EN := tog, ENO => ok, acc := z, s := 'x');
END_PROGRAM
)";

// This table must stay below the std::string constants it takes c_str() from: objects at namespace
// level are initialised in the order they are defined, and a row placed earlier would read a
// string that is not yet built. The densest row is `mixed`. For l(io := x), Late's Put turns 1
// into 1 + 2 * 100 = 201, and the 1 read before the call is added, giving 202. For `r`, Put gives
// 300, F(z) 301, and the last Put 401, together 1002.
const Case cases[] = {
    // 0 + 3 = 3, then 3 + 1 = 4 (the default step), then 4 + 10 = 14.
    {"MethodsInExpressionsAndStatements", method_calls.c_str(), 1,
     {{"r", 7}, {"c.n", 14}, {"c.calls", 3}, {"q", 1}, {"low", 4}, {"total", 19}, {"c.hidden", 0}}},
    {"AMethodWithoutResultIsAStatement", reset_statement.c_str(), 1, {{"before", 7}, {"c.n", 40}}},
    // d.Inc(5): the child's adds 10; Reset sets start 2; Inc(1): 2 + 2 = 4.
    {"ExtendsInheritsOverridesAndCallsTheParent", inheritance.c_str(), 1,
     {{"r", 10}, {"d.n", 4}, {"d.doubled", 2}, {"d.calls", 2}, {"d.start", 7}, {"d.hidden", 2}, {"c.calls", 0}, {"c.hidden", 1}}},
    {"AParentsBodyCallsTheChildsOverride", virtual_from_parent, 1,
     {{"a.sound", 1}, {"a.legs", 4}, {"b.sound", 2}, {"b.legs", 2}, {"o.sound", 3}, {"o.legs", 2}}},
    {"InterfaceCallsFollowTheInstance", interfaces, 1,
     {{"a1", 9}, {"a2", 10}, {"a3", 12}, {"a4", 15}, {"a5", 16}, {"re.side", 3}, {"sq.side", 4}}},
    {"AnInterfaceAsABlocksInputAndOutput", interface_input, 1, {{"s.sum", 104}, {"src.ok", 1}, {"other", 1}}},
    {"ABlockOfAnAbstractParent", abstract_blocks, 1, {{"t.out", 6}, {"direct", 6}}},
    {"MethodsOfInstancesInArrays", nested, 1, {{"r.total", 18}, {"last", 18}}},
    {"LeftOutInputsTakeTheCalledDeclarationsValue", defaults, 1, {{"direct", 7}, {"through", 5}}},
    {"AnInterfaceAsAMethodsInput", interface_parameter, 1, {{"r1", 3}, {"r2", 8000}, {"r3", 30}, {"r4", 0}, {"p.shown", 0}}},
    {"AMixOfEverything", mixed, 1,
     {{"x", 202}, {"l.mine", 203}, {"y", 3}, {"c.tens", 10}, {"c.CV", 1}, {"z", 401}, {"r", 1002}, {"ok", 1}}},
};

// The row's name becomes the last part of the test's name. GoogleTest accepts only letters, digits
// and underscores there, and each name must be unique within the table, so a new row needs a name
// such as "InterfaceCallsFollowTheInstance", without spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Programs, Objects, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// Reads one message of log level 0 as a string. The module's export is looked up by name and
// called through the signature spelled out here, so this type has to agree with the exported
// function; the compiler cannot check it across the lookup. The tick and the time that come with
// the message are dropped.
std::string level0(const Module &m, uint32_t index) {
    auto get = m.function<uint32_t(uint8_t, uint32_t, char *, uint32_t, uint32_t *, uint32_t *, uint32_t *)>("GetLogMessage");
    char buf[160];
    uint32_t tick, sec, nsec;
    uint32_t n = get(0, index, buf, sizeof buf, &tick, &sec, &nsec);
    // The string is built from a length, so it needs no terminating zero in `buf`. The returned
    // count is limited to the size of the buffer: a count of 200 would give 160 characters and not
    // read past the end. The explicit uint32_t is needed because `n` and sizeof have different
    // types.
    return std::string(buf, std::min<uint32_t>(n, sizeof buf));
}

// Follows one reference from unassigned to assigned. `v` refers to nothing until the program
// assigns it in its second cycle, so the test looks at the variables once before that point and
// once after it, and then at what the faults left in the log.
TEST(Objects, ACallThroughAnUnassignedInterfaceIsALoggedFault) {
    std::string diagnostics;
    auto m = Module::build(unassigned, &diagnostics);
    ASSERT_TRUE(m) << diagnostics;
    m->init();
    m->cycle(1);
    // `r` is declared with 5 and `x` with 9, so a 0 in both shows that the call through the empty
    // reference wrote the result and the bound output. Had it merely been skipped, 5 and 9 would
    // still be there.
    EXPECT_EQ(m->get_int("r"), 0);
    EXPECT_EQ(m->get_int("x"), 0);
    EXPECT_EQ(m->get_int("later"), 0);
    // Two more cycles are needed, not one. In the second, the first Get still finds no instance,
    // then k reaches 2, `v` is assigned and the last Get gives 7. Only in the third does the first
    // Get reach the instance and set `x` to 1. By then three calls have faulted, two in the first
    // cycle and one in the second, which is what the single log entry below is measured against.
    m->cycle(2);
    EXPECT_EQ(m->get_int("later"), 7);
    EXPECT_EQ(m->get_int("x"), 1);
    // Logged once however often it happens.
    ASSERT_EQ(m->function<uint32_t(uint8_t)>("GetLogCount")(0), 1u);
    // rfind with a start position of 0 can match only at the beginning, so this tests for a prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(level0(*m, 0).rfind("Run-time fault : method called through an interface that refers to no instance", 0), 0u) << level0(*m, 0);
}

// The map lists a child's inherited variables under the instance, with
// their own paths, before its own; a retained child saves all of them.
TEST(Objects, TheMapHoldsInheritedMembers) {
    // Checks the same instance twice: first as the map describes it, which needs only a built
    // module, and then in a run, where d.n is read and written by its path in the map.
    std::string diagnostics;
    auto m = Module::build(with_counters(R"(
PROGRAM P
    VAR RETAIN d : Double; END_VAR
    d.Inc(1);
END_PROGRAM
)"),
                           &diagnostics);
    ASSERT_TRUE(m) << diagnostics;
    std::vector<std::string> names;
    for (const auto &v : m->map()["variables"]) names.push_back(v["name"]);
    // The order is part of the check: EN and ENO, then Counter's variables as declared, then
    // Double's own. What belongs to a method, such as `step` and `seen` of Inc, is not listed,
    // since it does not outlast a call.
    const std::vector<std::string> want = {"d.EN", "d.ENO", "d.start", "d.n", "d.calls", "d.hidden", "d.doubled"};
    EXPECT_EQ(names, want);
    for (const auto &v : m->map()["variables"]) EXPECT_TRUE(v["retain"].get<bool>()) << v["name"];
    // The seven variables add up to this size: five INTs of two bytes, `start`, `n`, `calls`,
    // `hidden` and `doubled`, and the two BOOLs EN and ENO at one byte each, so 10 + 2 = 12. A
    // variable added to Counter or Double changes this number as well as the list above.
    EXPECT_EQ(m->map()["retain_size"], 12);
    // The retain file is read from the working directory: the module's own
    // fresh one, so that no earlier run's values come back.
    const std::filesystem::path old_dir = std::filesystem::current_path();
    // The switch must come before init(). The working directory belongs to the whole process, so
    // it has to be put back at the end of the test; that is why the checks in between are EXPECTs,
    // which do not leave the function when they fail.
    std::filesystem::current_path(m->directory());
    m->init();
    m->cycle(1);
    // Double's Inc passes step * 2 to the parent, so Inc(1) adds 2 in each cycle: 0 becomes 2
    // here, and the 40 written below becomes 42.
    EXPECT_EQ(m->get_int("d.n"), 2);
    m->set_int("d.n", 40);  // a host's write to an inherited member reaches the parent's part
    m->cycle(1);
    EXPECT_EQ(m->get_int("d.n"), 42);
    m->cleanup();
    // Restored only after cleanup(), so that the module still has its own directory as the working
    // directory while it shuts down.
    std::filesystem::current_path(old_dir);
}

// Tasks of their own for two program instances of one program with objects.
TEST(Objects, ObjectsInAConfigurationWithTwoTasks) {
    // Puts a configuration behind a source that already holds program P. Variables are then
    // reached through the program instance, as in "one.sq.side", where the same program without a
    // configuration gives plain "sq.side".
    std::string diagnostics;
    auto m = Module::build(std::string(interfaces) + R"(
CONFIGURATION C
    RESOURCE R ON PLC
        TASK FAST(INTERVAL := T#10ms, PRIORITY := 0);
        TASK SLOW(INTERVAL := T#20ms, PRIORITY := 1);
        PROGRAM one WITH FAST : P;
        PROGRAM two WITH SLOW : P;
    END_RESOURCE
END_CONFIGURATION
)",
                           &diagnostics);
    ASSERT_TRUE(m) << diagnostics;
    m->init();
    m->cycle(4);
    EXPECT_EQ(m->get_int("one.sq.side"), 3 + 4);  // four runs, one Grow each
    // SLOW has twice the interval of FAST, so it runs in two of the four cycles and the side goes
    // from 3 to 5. The two sums also show that the instances share no data: with a single `sq`,
    // six calls of Grow would have made the side 9.
    EXPECT_EQ(m->get_int("two.sq.side"), 3 + 2);
    // a1 is computed at the start of a run, before that run's Grow. The first run gives 3 * 3 = 9
    // and leaves the side at 4, and the second gives 4 * 4 = 16, although the side is 5 when the
    // test reads it.
    EXPECT_EQ(m->get_int("two.a1"), 16);
}

// A source that must not build, with the text its diagnostics must contain. Both are bare pointers
// to string literals. The message is matched as a substring, so a row can leave out the part that
// is not its point, as "extends itself through" does.
struct Refused {
    const char *name;
    const char *source;
    const char *message;  // a part of plc-build's diagnostics
};

void PrintTo(const Refused &r, std::ostream *os) { *os << r.name; }

// Like Objects, this fixture only names the parameter type. Its rows run as
// Programs/ObjectsRefused, apart from the plain TEST(ObjectsRefused, ...) tests at the end, which
// check positions in the source as well as the wording.
class ObjectsRefused : public testing::TestWithParam<Refused> {};

// The checker refuses these with a message of its own; none of them may get
// as far as the C++ compiler.
TEST_P(ObjectsRefused, WithItsMessage) {
    const Refused &r = GetParam();
    std::string diagnostics;
    auto m = Module::build(r.source, &diagnostics);
    // An EXPECT is enough, as nothing below uses `m`. If a source builds by mistake, the two
    // searches still run and print whatever diagnostics there are.
    EXPECT_FALSE(m);
    EXPECT_NE(diagnostics.find(r.message), std::string::npos) << diagnostics;
    // The text "C++" stands for a failure that came from the compiler behind the checker. A
    // checker message that contained these characters would therefore fail its row here, even with
    // the right wording.
    EXPECT_EQ(diagnostics.find("C++"), std::string::npos) << diagnostics;
}

// A macro and not a constant, because the rows join it to their own text as adjacent string
// literals, which works only for literals. Several rows rest on its details: `x` is the name a
// child must not declare again, and `k` belongs to method M only, so a.k is not a member of A.
#define FB_A "FUNCTION_BLOCK A VAR_OUTPUT x : INT; END_VAR METHOD M : INT VAR_INPUT k : INT; END_VAR M := k; END_METHOD END_FUNCTION_BLOCK\n"
// M has the same signature here as in FB_A. The row that uses both shows that a matching method is
// not enough: A does not name the interface after IMPLEMENTS, so assigning it to `i` is refused.
#define IFACE "INTERFACE I METHOD M : INT VAR_INPUT k : INT; END_VAR END_METHOD END_INTERFACE\n"

const Refused refused[] = {
    {"APrivateMethodFromOutside",
     "FUNCTION_BLOCK A METHOD PRIVATE M : INT M := 1; END_METHOD END_FUNCTION_BLOCK\n"
     "PROGRAM P VAR a : A; r : INT; END_VAR r := a.M(); END_PROGRAM",
     "method 'M' of A is PRIVATE; only A can call it"},
    {"APrivateMethodFromAChild",
     "FUNCTION_BLOCK A METHOD PRIVATE M : INT M := 1; END_METHOD END_FUNCTION_BLOCK\n"
     "FUNCTION_BLOCK B EXTENDS A VAR r : INT; END_VAR r := M(); END_FUNCTION_BLOCK PROGRAM P VAR b : B; END_VAR b(); END_PROGRAM",
     "method 'M' of A is PRIVATE"},
    {"AProtectedMethodFromOutside",
     "FUNCTION_BLOCK A METHOD PROTECTED M M := 1; END_METHOD END_FUNCTION_BLOCK\n"
     "PROGRAM P VAR a : A; END_VAR a.M(); END_PROGRAM",
     "method 'M' of A is PROTECTED; only A and the blocks that extend it can call it"},
    {"AnUnknownMethod", FB_A "PROGRAM P VAR a : A; r : INT; END_VAR r := a.N(1); END_PROGRAM", "A has no method 'N'"},
    {"AMethodWithoutResultInAnExpression",
     "FUNCTION_BLOCK A METHOD M END_METHOD END_FUNCTION_BLOCK PROGRAM P VAR a : A; r : INT; END_VAR r := a.M(); END_PROGRAM",
     "method 'M' has no result; call it as a statement"},
    {"AMethodReadAsAVariable", FB_A "PROGRAM P VAR a : A; r : INT; END_VAR r := a.M; END_PROGRAM",
     "'M' is a method of A; call it as M(...)"},
    {"AMethodsArgumentOfTheWrongType", FB_A "PROGRAM P VAR a : A; r : INT; END_VAR r := a.M(TRUE); END_PROGRAM",
     "cannot pass BOOL to INT"},
    {"AMethodNamedLikeAVariable", "FUNCTION_BLOCK A VAR M : INT; END_VAR METHOD M END_METHOD END_FUNCTION_BLOCK",
     "method 'M' has the name of a variable of 'A'"},
    {"AMethodDeclaredTwice", "FUNCTION_BLOCK A METHOD M END_METHOD METHOD m END_METHOD END_FUNCTION_BLOCK",
     "method 'm' is declared twice"},
    {"AnOverrideOfAnotherSignature", FB_A "FUNCTION_BLOCK B EXTENDS A METHOD M : DINT VAR_INPUT k : INT; END_VAR M := k; END_METHOD END_FUNCTION_BLOCK",
     "method 'M' does not match the method of 'A' it overrides"},
    {"AnOverrideWithOtherParameters", FB_A "FUNCTION_BLOCK B EXTENDS A METHOD M : INT VAR_INPUT j : INT; END_VAR M := j; END_METHOD END_FUNCTION_BLOCK",
     "method 'M' does not match the method of 'A' it overrides"},
    {"OverrideOfNothing", "FUNCTION_BLOCK A METHOD OVERRIDE M END_METHOD END_FUNCTION_BLOCK",
     "method 'M' is marked OVERRIDE, but no block that 'A' extends has a method 'M'"},
    {"AFinalMethodOverridden",
     "FUNCTION_BLOCK A METHOD FINAL M END_METHOD END_FUNCTION_BLOCK FUNCTION_BLOCK B EXTENDS A METHOD M END_METHOD END_FUNCTION_BLOCK",
     "method 'M' of 'A' is FINAL and cannot be overridden"},
    {"AFinalBlockExtended", "FUNCTION_BLOCK FINAL A END_FUNCTION_BLOCK FUNCTION_BLOCK B EXTENDS A END_FUNCTION_BLOCK",
     "block 'A' is FINAL and cannot be extended"},
    {"ExtendingAnUnknownBlock", "FUNCTION_BLOCK B EXTENDS Nothing END_FUNCTION_BLOCK", "unknown block 'Nothing'"},
    {"ExtendingAFunction", "FUNCTION F : INT F := 1; END_FUNCTION FUNCTION_BLOCK B EXTENDS F END_FUNCTION_BLOCK",
     "'F' is a function; a block extends a block"},
    {"ExtendingAnInterface", IFACE "FUNCTION_BLOCK B EXTENDS I END_FUNCTION_BLOCK", "'I' is an interface; a block IMPLEMENTS it"},
    {"ExtendingTheLogger", "FUNCTION_BLOCK B EXTENDS LOGGER END_FUNCTION_BLOCK", "block 'LOGGER' is exported by the module and cannot be extended"},
    {"ExtendingItself", "FUNCTION_BLOCK B EXTENDS B END_FUNCTION_BLOCK", "block 'B' cannot extend itself"},
    {"ACycleOfExtends", "FUNCTION_BLOCK A EXTENDS B END_FUNCTION_BLOCK FUNCTION_BLOCK B EXTENDS A END_FUNCTION_BLOCK",
     "extends itself through"},
    {"AVariableOfTheParentDeclaredAgain", FB_A "FUNCTION_BLOCK B EXTENDS A VAR x : INT; END_VAR END_FUNCTION_BLOCK",
     "variable 'x' is already declared in 'A', which 'B' extends"},
    {"SuperWithoutParent", "FUNCTION_BLOCK A VAR r : INT; END_VAR r := SUPER^.x; END_FUNCTION_BLOCK", "'A' extends no block; there is no SUPER^"},
    {"SuperBodyWithoutParent", "FUNCTION_BLOCK A SUPER^(); END_FUNCTION_BLOCK", "SUPER^() runs the parent's body"},
    {"SuperBodyInAnExpression", FB_A "FUNCTION_BLOCK B EXTENDS A VAR r : INT; END_VAR r := SUPER^(); END_FUNCTION_BLOCK",
     "SUPER^() has no value"},
    {"ThisInAProgram", "PROGRAM P VAR r : INT; END_VAR r := THIS^.r; END_PROGRAM", "THIS^ belongs to the body and the methods of a block"},
    {"ThisInAFunction", "FUNCTION F : INT F := THIS^.x; END_FUNCTION", "THIS^ belongs to the body and the methods of a block"},
    {"ThisCalled", "FUNCTION_BLOCK A THIS^(); END_FUNCTION_BLOCK", "THIS^ is not called"},
    {"TheInternalsOfAnotherInstance", FB_A "FUNCTION_BLOCK B VAR a : A; h : INT; END_VAR h := a.k; END_FUNCTION_BLOCK",
     "A has no member 'k'"},
    {"AnAbstractBlocksInstance", "FUNCTION_BLOCK ABSTRACT A END_FUNCTION_BLOCK PROGRAM P VAR a : A; END_VAR END_PROGRAM",
     "block 'A' is ABSTRACT; declare an instance of a block that extends it"},
    {"AnAbstractMethodWithABody", "FUNCTION_BLOCK ABSTRACT A METHOD ABSTRACT M : INT M := 1; END_METHOD END_FUNCTION_BLOCK",
     "ABSTRACT method 'M' has no body"},
    {"AnAbstractMethodInAConcreteBlock", "FUNCTION_BLOCK A METHOD ABSTRACT M END_METHOD END_FUNCTION_BLOCK",
     "ABSTRACT method 'M' belongs to an ABSTRACT block"},
    {"AnAbstractMethodLeftOut",
     "FUNCTION_BLOCK ABSTRACT A METHOD ABSTRACT M : INT END_METHOD END_FUNCTION_BLOCK FUNCTION_BLOCK B EXTENDS A END_FUNCTION_BLOCK",
     "block 'B' must implement ABSTRACT method 'M' of 'A'"},
    {"AnAbstractMethodCalledThroughSuper",
     "FUNCTION_BLOCK ABSTRACT A METHOD ABSTRACT M : INT END_METHOD END_FUNCTION_BLOCK\n"
     "FUNCTION_BLOCK B EXTENDS A VAR r : INT; END_VAR METHOD M : INT M := SUPER^.M(); END_METHOD END_FUNCTION_BLOCK",
     "method 'M' of A is ABSTRACT; it has no body to call"},
    {"AbstractAndFinal", "FUNCTION_BLOCK ABSTRACT FINAL A END_FUNCTION_BLOCK", "a block cannot be both ABSTRACT and FINAL"},
    {"AnInterfaceMethodLeftOut", IFACE "FUNCTION_BLOCK B IMPLEMENTS I END_FUNCTION_BLOCK",
     "block 'B' does not implement method 'M' of interface 'I'"},
    {"AnInterfaceMethodOfAnotherSignature", IFACE "FUNCTION_BLOCK B IMPLEMENTS I METHOD M : INT VAR_INPUT k : DINT; END_VAR END_METHOD END_FUNCTION_BLOCK",
     "method 'M' of 'B' does not match its prototype in interface 'I'"},
    {"AParentsInterfaceLeftOut", IFACE "FUNCTION_BLOCK ABSTRACT A IMPLEMENTS I END_FUNCTION_BLOCK FUNCTION_BLOCK B EXTENDS A END_FUNCTION_BLOCK",
     "block 'B' does not implement method 'M' of interface 'I' (which 'A' implements)"},
    {"ImplementingABlock", FB_A "FUNCTION_BLOCK B IMPLEMENTS A END_FUNCTION_BLOCK", "'A' is a block, not an interface"},
    {"ImplementingAnUnknownInterface", "FUNCTION_BLOCK B IMPLEMENTS Nope END_FUNCTION_BLOCK", "unknown interface 'Nope'"},
    {"AnInterfaceMethodWithABody", "INTERFACE I METHOD M : INT M := 1; END_METHOD END_INTERFACE", "a method of an interface has no body"},
    {"AMethodWithoutANameInAnInterface", "INTERFACE I METHOD ; METHOD ; END_INTERFACE", "expected METHOD or 'END_INTERFACE'"},
    {"AnInterfaceExtendingItself", "INTERFACE I EXTENDS J END_INTERFACE INTERFACE J EXTENDS I END_INTERFACE", "extends itself through"},
    {"AnInterfaceNamedLikeABlock", FB_A "INTERFACE A END_INTERFACE", "'A' is already a block"},
    {"AnInstanceThatDoesNotImplement", IFACE FB_A "PROGRAM P VAR a : A; i : I; END_VAR i := a; END_PROGRAM",
     "cannot assign A to I; 'A' does not implement 'I'"},
    {"AnInterfaceIntoAnInstance", IFACE "FUNCTION_BLOCK B IMPLEMENTS I METHOD M : INT VAR_INPUT k : INT; END_VAR END_METHOD END_FUNCTION_BLOCK\n"
     "PROGRAM P VAR b : B; i : I; END_VAR b := i; END_PROGRAM",
     "cannot assign to a block instance"},
    {"AnIntegerIntoAnInterface", IFACE "PROGRAM P VAR i : I; END_VAR i := 5; END_PROGRAM", "cannot assign integer literal to I"},
    {"AnInterfacesMember", IFACE "PROGRAM P VAR i : I; r : INT; END_VAR r := i.k; END_PROGRAM", "an interface reference has only methods"},
    {"AnInterfaceWithoutTheMethod", IFACE "PROGRAM P VAR i : I; r : INT; END_VAR r := i.N(); END_PROGRAM", "I has no method 'N'"},
    {"AnInterfaceInAFunction", IFACE "FUNCTION F : INT VAR i : I; END_VAR F := 1; END_FUNCTION",
     "an interface reference belongs to a program or a block, not a function"},
    {"AnInterfaceInAMethod", IFACE "FUNCTION_BLOCK B METHOD N VAR i : I; END_VAR END_METHOD END_FUNCTION_BLOCK",
     "an interface reference of a method is a VAR_INPUT without an initial value"},
    {"AnInterfaceAsAFunctionsInput", IFACE "FUNCTION F : INT VAR_INPUT i : I; END_VAR F := 1; END_FUNCTION",
     "an interface reference belongs to a program or a block, not a function"},
    {"AnInterfaceOutputOfAMethod", IFACE "FUNCTION_BLOCK B METHOD N VAR_OUTPUT i : I; END_VAR END_METHOD END_FUNCTION_BLOCK",
     "an interface reference of a method is a VAR_INPUT without an initial value"},
    {"AnInterfaceGlobal", IFACE "CONFIGURATION C VAR_GLOBAL g : I; END_VAR RESOURCE R ON PLC END_RESOURCE END_CONFIGURATION",
     "an interface reference belongs to a program or a block, not a global"},
    {"AnArrayOfInterfaces", IFACE "PROGRAM P VAR a : ARRAY[0..1] OF I; END_VAR END_PROGRAM", "an array cannot hold interface references"},
    {"AnInterfaceInAStructure", IFACE "TYPE S : STRUCT i : I; END_STRUCT; END_TYPE", "a structure cannot hold an interface reference"},
    {"AnInterfaceInAnInOut", IFACE "FUNCTION_BLOCK B VAR_IN_OUT i : I; END_VAR END_FUNCTION_BLOCK",
     "an interface reference is declared in VAR, VAR_INPUT or VAR_OUTPUT"},
    {"RecursionThroughAnInterface", IFACE
     "FUNCTION_BLOCK B IMPLEMENTS I VAR other : I; END_VAR METHOD M : INT VAR_INPUT k : INT; END_VAR M := other.M(k); END_METHOD END_FUNCTION_BLOCK",
     "recursive call of 'M'"},
    {"RecursionThroughABlockBody", IFACE
     "FUNCTION_BLOCK B IMPLEMENTS I VAR c : C; END_VAR METHOD M : INT VAR_INPUT k : INT; END_VAR c(); END_METHOD END_FUNCTION_BLOCK\n"
     "FUNCTION_BLOCK C VAR i : I; r : INT; END_VAR r := i.M(1); END_FUNCTION_BLOCK",
     "recursive call of"},
    {"AMethodCallingItself", "FUNCTION_BLOCK A METHOD M : INT M := M() + 1; END_METHOD END_FUNCTION_BLOCK", "recursive call of 'M'"},
    {"AMethodHoldingAnInstance", "FUNCTION_BLOCK A METHOD M VAR t : TON; END_VAR END_METHOD END_FUNCTION_BLOCK",
     "cannot hold a block instance"},
};

// The names follow the same rule as in the table above: unique, and made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Programs, ObjectsRefused, testing::ValuesIn(refused),
                         [](const testing::TestParamInfo<Refused> &i) { return std::string(i.param.name); });

// A refused call of a PRIVATE method shows where the method is declared.
TEST(ObjectsRefused, APrivateMethodHasANoteAtItsDeclaration) {
    std::string diagnostics;
    EXPECT_FALSE(Module::build("FUNCTION_BLOCK A\nMETHOD PRIVATE M : INT M := 1; END_METHOD\nEND_FUNCTION_BLOCK\n"
                               "PROGRAM P VAR a : A; r : INT; END_VAR r := a.M(); END_PROGRAM",
                               &diagnostics));
    EXPECT_NE(diagnostics.find("prog.st:4:"), std::string::npos) << diagnostics;
    // Column 16 is the method's name, not the start of its declaration: "METHOD PRIVATE " takes 15
    // characters. The error itself is checked only down to its line.
    EXPECT_NE(diagnostics.find("prog.st:2:16: note: declared PRIVATE here"), std::string::npos) << diagnostics;
}

// A method missing from an implementation points at the prototype.
TEST(ObjectsRefused, AMissingImplementationHasANoteAtThePrototype) {
    std::string diagnostics;
    EXPECT_FALSE(Module::build("INTERFACE I\nMETHOD M : INT END_METHOD\nEND_INTERFACE\nFUNCTION_BLOCK B IMPLEMENTS I END_FUNCTION_BLOCK",
                               &diagnostics));
    EXPECT_NE(diagnostics.find("prog.st:4:16: error: block 'B' does not implement method 'M' of interface 'I'"), std::string::npos)
        << diagnostics;
    EXPECT_NE(diagnostics.find("prog.st:2:8: note: declared here"), std::string::npos) << diagnostics;
}

// Programs may keep naming variables with the words of this part.
TEST(Objects, TheNewWordsStayUsableAsNames) {
    // Uses the words where they are easiest to mistake: FINAL directly after FUNCTION_BLOCK, where
    // it could also be a modifier, METHOD at the start of a statement, and THIS and SUPER without
    // the ^ that marks the references.
    std::string diagnostics;
    auto m = Module::build(R"(
FUNCTION_BLOCK FINAL
    VAR_OUTPUT INTERNAL : INT; END_VAR
    INTERNAL := INTERNAL + 1;
END_FUNCTION_BLOCK
PROGRAM P
    VAR METHOD : INT; EXTENDS : INT; ABSTRACT : FINAL; PUBLIC : BOOL; THIS : INT; SUPER : INT; INTERFACE : INT; END_VAR
    METHOD := 1; EXTENDS := 2; ABSTRACT(); THIS := 3; SUPER := THIS + 1; INTERFACE := SUPER;
END_PROGRAM
)",
                           &diagnostics);
    ASSERT_TRUE(m) << diagnostics;
    m->init();
    m->cycle(2);
    // The instance named ABSTRACT is called once in each cycle and keeps its count, so two cycles
    // give 2. The other variables are set anew each time: THIS is 3, SUPER is 3 + 1, and INTERFACE
    // copies that 4.
    EXPECT_EQ(m->get_int("ABSTRACT.INTERNAL"), 2);
    EXPECT_EQ(m->get_int("INTERFACE"), 4);
}

}  // namespace
