// gen.h - random well-typed ST programs from a seed, for differential
// testing of plc-build against the reference interpreter and as a fuzzer of
// the back end.
//
// A program is one PROGRAM (run as INSTANCE0 on the default task), or
// several run by a CONFIGURATION's tasks, with functions and function
// blocks of its own: every elementary type, the
// statement forms, expressions with mixed widening operands and literals,
// calls with side effects (in-outs and outputs), the conversions, the
// standard blocks, strings, times and dates, derived types,
// enumerations, arrays, structures, bit access and located variables. The
// same seed and features give the same text on every machine: the random
// source is the standard's fully specified mt19937_64, and nothing reads a
// distribution whose output the standard leaves open.
//
// Outcomes the language leaves undefined are kept out on purpose (endless
// loops, recursion); the ones it defines are generated freely (division by
// zero, wrapping, clamping conversions, strings cut at their size).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plcg {

// What a program may use. A feature is switched off where today's compiler
// has a known fault in it, so that a campaign stays green until the fix is
// merged; each one names the fault it stands for.
struct Features {
    // Literals beyond the other operand's type (`i < 40000`, `d := i +
    // 70000`, `us > -1`), typed as the widening of that operand.
    bool wide_literals = true;
    // Several calls with side effects in one expression, where only
    // left-to-right evaluation gives the standard's result.
    bool left_to_right = true;
    // STRING[n] variables, parameters and results, cut at n on assignment.
    bool sized_strings = true;
    // One variable bound to two in-outs, or to an in-out and an output, of
    // one call: only passing by reference gives the standard's result.
    bool inout_aliasing = true;
    // Conversions from a bit string to a signed integer, or to a narrower
    // integer: binary transfers of the bits.
    bool bit_to_int_transfer = true;
    // Unary minus on TIME.
    bool time_negation = true;
    // Integers next to real literals (`i * 2.5`) under the widening rule.
    bool int_real_literals = true;
    // Names that are also C++ or runtime names (`class`, `errno`, `INT_MAX`).
    bool cxx_names = true;
    // REAL and LREAL to STRING, as ST literal text.
    bool real_to_string = true;
    // Unary operands of `**` without parentheses (`-x ** 2.0`, `2.0 ** -y`).
    bool power_unary = true;
    // Integer literals of any size next to a REAL or LREAL operand.
    bool big_int_literal_real = true;
    // Subrange variables without an initial value, which start at their
    // lower limit.
    bool subrange_defaults = true;
    // A typed REAL literal as an operand next to an LREAL one.
    bool typed_real_widening = true;
    // TYPE declarations of elementary types: aliases (of each other too),
    // sized strings and subranges, with or without an initial value of
    // their own that their variables take when they declare none.
    bool derived_types = true;
    // Enumerations with or without an initial enumerator: variables of
    // them, assigned bare or qualified (`E#A`) enumerators, compared with
    // = and <>, and CASE over them.
    bool enumerations = true;
    // Arrays of one to three dimensions with any lower bounds, of
    // elementary, derived, enumerated and structure types: initial values
    // with repetitions, constant and computed indexes (out of the bounds
    // too: clamped), whole assignments, block parameters of array type.
    bool arrays = true;
    // Structures with member initial values, nested, in arrays, assigned
    // as a whole, as block parameters.
    bool structures = true;
    // Reading one bit of an integer or a bit string (`w.3`).
    bool bit_access = true;
    // Program variables at %I, %Q and %M locations; the inputs are written
    // by the harness before every cycle.
    bool located = true;
    // A CONFIGURATION with two or three periodic tasks of different
    // intervals and priorities running several program instances, which
    // share globals through VAR_EXTERNAL of programs and blocks.
    bool tasks = true;
    // Enumerations declared with their variable (`s : (A, B) := B;`).
    bool inline_enums = true;
    // EN and ENO bound in block and function calls, and ENO written in
    // block bodies.
    bool en_eno = true;
    // REAL_TO_TIME and LREAL_TO_TIME, with rounding below a nanosecond and
    // values beyond the TIME range.
    bool real_to_time = true;
    // STRING_TO_* of every type from literals, near misses and any text.
    bool string_to_any = true;
    // Literal bases with variable exponents (`r := 2.0 ** l`).
    bool power_forms = true;
    // The typed counters CTU_DINT .. CTUD_ULINT beside CTU, CTD and CTUD.
    bool typed_counters = true;
    // Single-bit writes (`w.3 := c`) of integers and bit strings, array
    // elements, structure members and located outputs, and output
    // bindings to one bit (`Q => w.2`); with bit_access only.
    bool bit_writes = true;
    // BOOL outputs bound negated (`t(IN := a, NOT Q => x)`).
    bool negated_outputs = true;
    // Initial values of the array members of structures (`k : ARRAY[0..3]
    // OF INT := [2(5)]`) and of arrays of structures (`[(a := 1), 2((a :=
    // 2, b := FALSE))]`).
    bool aggregate_inits = true;
    // LN, LOG, EXP and the trigonometric functions; GT .. NE called as
    // functions, with two or three inputs; REAL_TRUNC_INT and the like.
    bool more_functions = true;
    // LOGGER instances, called like the other standard blocks.
    bool logger = true;
    // CASE over a bit string (`CASE w OF 1: ...`).
    bool case_bit_strings = true;
    // Arrays of block instances, called and read through their elements
    // (`ia[2](IN := x)`, `ia[ix].Q`); with arrays only.
    bool block_arrays = true;
    // Standard functions called with formal inputs in any order
    // (`LIMIT(MX := 9, IN := x, MN := 0)`), evaluated as written.
    bool std_formal = true;
    // Globals of array and structure types, with initial values, reached
    // through VAR_EXTERNAL; with tasks and arrays or structures only.
    bool aggregate_globals = true;
    // Standard block instances as globals, called from the programs and
    // blocks that reach them through VAR_EXTERNAL; with tasks only.
    bool block_globals = true;
    // TIME multiplied and divided by integers of every type and size
    // (`t * u`, `MUL_TIME(t, l)`), products beyond 64 bits of nanoseconds.
    bool time_factors = true;
    // Globals at %I, %Q and %M locations (with located and tasks); those
    // at %I are written by the harness before every cycle.
    bool located_globals = true;

    // Every switch by name, for command lines and reports.
    static std::vector<std::string> names();
    bool *find(const std::string &name);
    // "name=on,name=off" of every switch.
    std::string describe() const;
};

// The campaign's features: everything on, but for a switch whose fault is
// still being fixed in the compiler (none at present).
Features campaign_features();

struct Program {
    std::string source;
    int cycles = 0;  // how many cycles to run it
};

Program generate(uint64_t seed, const Features &features);

}  // namespace plcg
