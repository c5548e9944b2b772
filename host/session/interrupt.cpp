// interrupt.cpp - the signal handlers behind interrupt.h.
#include "interrupt.h"

#include <signal.h>

#include <atomic>

namespace plc_host {

namespace {

// Written by the signal handler, read by the command's loop: 0, or the
// number of the latest of SIGINT and SIGTERM.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void on_signal(int number) { g_signal.store(number); }

}  // namespace

void install_interrupt_handlers() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking read on the main thread returns EINTR.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

bool interrupted() { return g_signal.load() != 0; }
bool terminated() { return g_signal.load() == SIGTERM; }
void clear_interrupt() { g_signal.store(0); }

}  // namespace plc_host
