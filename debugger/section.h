// section.h - the debug section: the one lock of the debugger, in the
// threaded and in the host-driven mode alike.
//
// It keeps the registration of a host control thread (between suspendDebug(0)
// and resumeDebug) and the cycle's force and trace passes from ever
// overlapping, and two control threads from registering at once. It is one
// 32-bit word: the state in bits 0-1
//   0 free, 1 held by a host thread, 2 held by a publication,
//   3 held by a host thread that is inside a registration call right now,
// and in bits 2-31 a number that every start, stop and __init moves on, and
// so does every host thread's entry: it names the run and the host hold the
// state belongs to.
// The cycle (or the thread calling __run) only ever tries it: one
// compare-exchange, and one compare-exchange to leave, followed by a
// FUTEX_WAKE only when a thread sleeps on the word. It never waits for it.
// Host threads that find it held sleep on the word (platform::word_wait).
//
// A hold belongs to the run in which it was taken. Every start and stop (and
// __init) begins a new run of the section: whatever another thread held ends
// there, and its later resumeDebug or registration calls act on nothing. So
// a control thread that holds the section, or died holding it, never makes
// a start or a stop wait. The only thing a start or stop waits for is a
// registration call that is executing at that moment (it changes the lists
// the start is about to empty), which never blocks and ends in microseconds.
// The thread that starts or stops from inside its own section keeps it
// into the new run.
#pragma once

#include <cstdint>

namespace plc::debugger::section {

// The cycle's side: true when the section was free and is now held by the
// caller's publication; never waits.
bool try_enter_publication() noexcept;
// Ends the calling thread's publication hold, if a new run has not ended it
// already; nothing when the thread holds none.
void leave_publication() noexcept;

// A host thread's side: waits, as long as it takes, until the section is
// free, and takes it.
void enter_host() noexcept;
// Ends a hold by a host thread; nothing when the section is not so held.
void leave_host() noexcept;

// True when the calling thread took the section with enter_host in the
// current run and has not left it.
bool held_by_this_thread() noexcept;

// The start, stop and __init side (under the lifecycle lock): begins a new
// run of the section, ending any hold of another thread, and leaves it held
// by the calling thread. Returns true when the caller held it already (it
// keeps it: the caller leaves it as it would have); false when the caller
// must leave it with leave_host once its work is done.
bool take_for_new_run() noexcept;

// Brackets one registration call (RegisterDebugVariable,
// ResetDebugVariables). What a call may do:
enum class call_access {
    held,      // the caller holds the section: it may change the lists
    unguarded, // the caller never took it (a host outside the documented
               // pattern): it changes the lists as it always has
    ended,     // the caller's hold was ended by a start or stop: the call
               // must change nothing
};
// Marks the caller's hold as inside a call (held) so that a start waits for
// the call to end instead of emptying the lists under it.
call_access begin_call() noexcept;
// Ends what begin_call began (nothing unless it returned held).
void end_call(call_access access) noexcept;

// 0 free, 1 host (inside a call or not), 2 publication: for tests.
uint32_t state() noexcept;

}  // namespace plc::debugger::section
