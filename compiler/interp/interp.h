// interp.h - the reference interpreter: runs the cycles of an ST program
// straight from the syntax tree, with no C++ compiler in the loop.
//
// It is the second implementation of the language that plc-build is checked
// against, so it shares nothing with the compiler's middle stage or emitter:
// names, types, literal typing, widening, conversions and the standard
// blocks are all worked out here again, from the IEC 61131-3 semantics
// (left-to-right evaluation, VAR_IN_OUT by reference, literals typed by
// their context, binary-transfer conversions between bit strings and
// integers). Where the language defines a run-time outcome (division by
// zero, wrapping, clamping) it follows docs/language.md. Where the standard
// leaves an order to the implementation (tasks of one priority, instances of
// one task, the cycle a task first runs in) it follows the runtime's
// scheduler; STRING_TO_* reads text with the value library's grammar
// (iec/iec_value.h), the one every part of the system shares.
//
// A program that uses something the interpreter does not model is refused
// at load with the reason (`Interpreter::load` returns false): it is never
// run with a guess.
//
// Threads: single-threaded; one Interpreter per program.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../parser/ast.h"

namespace plci {

// One elementary value as the map shows it, for comparison with a module.
struct Shown {
    std::string path;  // upper-cased map name: X, T1.Q, FB.INNER.Y
    std::string type;  // BOOL, INT, ..., STRING
    int64_t i = 0;     // integers, bit strings, BOOL (0/1), enumerations; TIME/DATE/TOD/DT in ns
    double r = 0;      // REAL, LREAL
    std::string s;     // STRING
    int size = 0;      // STRING: bytes in the map (the length byte and n characters)
};

class Interpreter {
public:
    Interpreter();
    ~Interpreter();
    Interpreter(const Interpreter &) = delete;
    Interpreter &operator=(const Interpreter &) = delete;

    // Takes the parsed sources: a single PROGRAM with its functions and
    // blocks, or programs run by one CONFIGURATION's tasks. False with the
    // reason in *why when the program uses something this interpreter does
    // not model or is not well typed.
    bool load(const plcb::Unit &unit, std::string *why);
    // Sets every variable to its initial value.
    void init();
    // Runs one cycle whose clock reads `clock_ns` (the cycle's scheduled
    // time) for TON, TOF and TP: the program alone, or the tasks due in it.
    void cycle(int64_t clock_ns);
    // Every elementary variable of the program instances and the globals,
    // in no set order.
    // *unmodelled gets the paths a module's map may list that are left out
    // on purpose: the standard blocks' private state (START, RUNNING, CU_M,
    // ...), whose layout is the library's own business, in-outs of blocks
    // (the caller's variables) and VAR_TEMP.
    std::vector<Shown> snapshot(std::vector<std::string> *unmodelled = nullptr) const;
    // The program's variables located in the input area (%I...), path and
    // type, in declaration order: what a host's I/O writes between cycles.
    std::vector<Shown> inputs() const;
    // Writes one of them (by `path`, from `i` or `r` as for a snapshot), as
    // an I/O driver would between cycles; false when it is no such input.
    bool set_input(const Shown &v);
    // Whether the program came with a CONFIGURATION: then a program
    // instance's variables are shown as INSTANCE.PATH (the map's
    // "instance" and "name"), and the globals by their names.
    bool configured() const;
    // The base tick: the greatest common divisor of the task intervals,
    // 20 ms for a program alone. Cycle k is due at k ticks.
    int64_t tick_ns() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace plci
