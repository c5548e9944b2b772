// plc_debugger.cpp - the debugger's hooks into the lifecycle and the cycle,
// and the exported walk over the debug table.
//
// __init_debug runs on the starting thread before any cycle (startPLC,
// __init), ending a debug section another host thread holds; __publish_debug on the thread that runs the cycles; __cleanup_debug
// on the stopping thread after the cycle thread has ended (stopPLC,
// __cleanup). The data they touch are described in registration.h and
// publication.h.
#include "plc_debugger.h"

#include "debug_table.h"
#include "plc_module.h"
#include "publication.h"
#include "registration.h"
#include "runtime_internal.h"
#include "section.h"

namespace plc::debugger {

void report_retain_check(int check_result) noexcept {
    // LogMessage takes a mutable buffer; the text is counted with its
    // terminating zero, as every built-in log text is.
    static char message[] = "RETAIN memory invalid - defaults used";
    static_assert(sizeof message == 38);
    if (check_result == 0) LogMessage(1, message, sizeof message);
}

}  // namespace plc::debugger

extern "C" {

void __init_debug(void) {
    // The lists are emptied inside the debug section of a new run, so that
    // a control thread registering meanwhile begins after, and the new run
    // starts with sound lists. startPLC and __init already hold it (around
    // config_init__ too); a direct call begins the new run here.
    namespace section = plc::debugger::section;
    const bool own = section::held_by_this_thread() || section::take_for_new_run();
    plc::debugger::start_publication();
    plc::debugger::forget_registrations();
    if (!own) section::leave_host();
    InitRetain();
    const int retain_valid = CheckRetainBuffer();
    plc::debugger::report_retain_check(retain_valid);
    if (retain_valid != 0) plc::debugger::restore_retained();
    plc::runtime::end_retain_restore();
}

void __publish_debug(void) { plc::debugger::publish(plc::debugger::module_table()); }

void __cleanup_debug(void) {
    plc::debugger::stop_publication();
    CleanupRetain();
}

void __retrieve_debug(void) {}

void __for_each_variable_do(variable_visitor visitor) {
    plc::debugger::for_each_variable(plc::debugger::module_table(), visitor);
}

}  // extern "C"
