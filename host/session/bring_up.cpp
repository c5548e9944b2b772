// bring_up.cpp - see bring_up.h for the order of a run.
#include "bring_up.h"

namespace plc_host {

// Takes a PLC session and its companions through one run, from preparation to shutdown. The
// companions are prepared before the session starts and opened before the cycles begin. The count
// of started companions decides which of them are polled and stopped, and the closed flag lets
// close() or abandon(), whichever comes first, do the shutdown once; the destructor falls back on
// abandon().
bring_up::bring_up(const module &m, const variable_map &map, std::vector<run_companion *> companions)
    : session_(m, map) {
    for (run_companion *c : companions)
        if (c != nullptr) companions_.push_back(c);
}

bring_up::~bring_up() { abandon(); }

bool bring_up::prepare(const session_settings &settings, reporter &out) {
    for (run_companion *c : companions_) c->prepare(session_);
    std::string error;
    if (session_.start(settings, &error)) return true;
    for (const std::string &line : session_.start_messages()) out.error(explain_start_message(line));
    out.error(error);
    return false;
}

std::vector<std::string> bring_up::start_warnings() const {
    std::vector<std::string> out;
    for (const std::string &line : session_.start_messages()) out.push_back(explain_start_message(line));
    return out;
}

bool bring_up::force(const std::vector<std::pair<const variable *, raw_value>> &forces, reporter &out) {
    bool ok = true;
    std::string error;
    for (const auto &[v, value] : forces) {
        // A refusal doesn't end the loop, so one call reports all the refused forces.
        if (!session_.force(*v, value, &error)) {
            out.error("cannot force " + v->label() + ": " + error);
            ok = false;
        }
    }
    session_.take_force_events();
    return ok;
}

bool bring_up::open(std::string *error) {
    for (; started_ < companions_.size(); ++started_) {
        run_companion *c = companions_[started_];
        c->attach(session_);
        // On failure started_ still points at this companion, so it is neither polled nor stopped
        // later, while those before it are.
        if (!c->start(error)) return false;
    }
    return true;
}

bool bring_up::poll(reporter &out) {
    bool ok = true;
    std::string error;
    for (std::size_t i = 0; i < started_; ++i)
        if (!companions_[i]->poll(out, session_, &error)) {
            out.error(error);
            ok = false;
        }
    return ok;
}

void bring_up::stop_companions() {
    if (companions_stopped_) return;
    companions_stopped_ = true;
    // The index is tested before it is lowered, so the unsigned counter ends cleanly at zero: 3
    // started gives 2, 1, 0.
    for (std::size_t i = started_; i-- > 0;) companions_[i]->stop();
}

bool bring_up::close(reporter &out, const std::function<void()> &between) {
    if (closed_) return true;
    closed_ = true;
    stop_companions();
    if (between) between();
    // Their last words (a Modbus server's closing lines, the I/O devices'
    // final state), once they have stopped.
    const bool ok = poll(out);
    // Comes after the last poll, which still hands the session to the companions.
    session_.stop();
    return ok;
}

void bring_up::abandon() {
    if (closed_) return;
    closed_ = true;
    stop_companions();
    session_.stop();
}

}  // namespace plc_host
