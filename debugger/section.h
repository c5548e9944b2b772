// section.h - the debug section: the one lock of the debugger, alive from
// load to unload, in the threaded and in the host-driven mode alike.
//
// It keeps the registration of a host control thread (between suspendDebug(0)
// and resumeDebug) and the cycle's force and trace passes from ever
// overlapping, and two control threads from registering at once, whether the
// PLC is started, stopped, being started, or driven by the host through
// __run. It is one 32-bit word:
//   0 free, 1 held by a host thread, 2 held by a publication.
// The cycle (or the thread calling __run) only ever tries it: one
// compare-exchange, and one store to leave, followed by a FUTEX_WAKE only
// when a host thread sleeps waiting for it. It never waits for it. Host
// threads that find it held sleep on the word (platform::word_wait).
//
// The run's debug_sem is still created and closed with every start and stop
// (hosts see its handle), but the section does not live in it: a lock that
// ends with the run cannot exclude registrations made while the PLC is
// stopped, nor hold a section across a start.
#pragma once

#include <cstdint>

namespace plc::debugger::section {

// The cycle's side: true when the section was free and is now held by the
// caller's publication; never waits.
bool try_enter_publication() noexcept;
// Ends a hold by a publication; nothing when the section is not so held.
void leave_publication() noexcept;

// A host thread's side: waits, as long as it takes, until the section is
// free, and takes it.
void enter_host() noexcept;
// Ends a hold by a host thread; nothing when the section is not so held.
void leave_host() noexcept;

// True when the calling thread took the section with enter_host and has not
// left it (a host that starts the PLC from inside its own section).
bool held_by_this_thread() noexcept;

// 0 free, 1 host, 2 publication: for tests.
uint32_t state() noexcept;

}  // namespace plc::debugger::section
