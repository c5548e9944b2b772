// companion.cpp - the I/O master beside the runner (companion.h).
#include "companion.h"

#include <algorithm>

namespace plc_host {

namespace {
// Carries what the devices' threads report over to the runner's thread, and carries program swaps
// the other way. queue() stamps a line with the time and the module's tick, and poll() later takes
// the whole queue and prints it. A swap event reaches swapped(), which gives the master its new
// cells and then changes the module used for ticks and the log. module_mutex_ covers that module
// pointer and mutex_ the queue and its drop count; neither is taken while the other is held. The
// group at the end passes the same calls on to several companions.
constexpr std::size_t kLineLimit = 10000;
const std::string kPrefix = "io: ";
}  // namespace

std::vector<plc::io::cell_ref> io_cells(const module &m, const variable_map &map) {
    std::vector<plc::io::cell_ref> out;
    for (const variable &v : map.all()) {
        // A located variable for which the module has no byte is left out, so this list never
        // holds a null cell pointer.
        if (!v.located() || m.io_byte(v) == nullptr) continue;
        out.push_back({v.name, v.address, v.type, m.io_byte(v), static_cast<unsigned>(v.element().size)});
    }
    return out;
}

std::vector<plc::io::cell_ref> io_cells(const variable_map &map) {
    std::vector<plc::io::cell_ref> out;
    for (const variable &v : map.all())
        if (v.located()) out.push_back({v.name, v.address, v.type, nullptr, static_cast<unsigned>(v.element().size)});
    return out;
}

io_companion::io_companion(std::unique_ptr<plc::io::master> master, const module &m)
    : master_(std::move(master)), mod_(&m) {}

io_companion::~io_companion() {
    // The subscription goes first, so that no swap rebinds the master while it is being stopped.
    swaps_.reset();
    stop();
}

void io_companion::queue(const std::string &text) {
    uint32_t tick = 0;
    {
        std::lock_guard lock(module_mutex_);
        tick = mod_->tick();
    }
    // rfind from position 0 looks at the start alone: "io: lost" is stored as "lost", while an
    // "io: " further on stays.
    line l{steady::now(), tick, text.rfind(kPrefix, 0) == 0 ? text.substr(kPrefix.size()) : text};
    std::lock_guard lock(mutex_);
    // When the queue is full the new line is dropped and the older ones stay, so memory is bounded
    // however long poll() is away.
    if (lines_.size() < kLineLimit) lines_.push_back(std::move(l));
    else ++dropped_;
}

bool io_companion::start(std::string *error) {
    auto log0 = [this](const std::string &text) {
        std::string copy = text;
        // Held across the log call, so a swap cannot replace the module in the middle of it.
        std::lock_guard lock(module_mutex_);
        if (mod_->api().LogMessage != nullptr)
            mod_->api().LogMessage(0, copy.data(), static_cast<uint32_t>(copy.size()));
    };
    return master_->start([this](const std::string &text) { queue(text); }, log0, error, [this] {
        std::lock_guard lock(module_mutex_);
        return mod_->tick();
    });
}

void io_companion::attach(session &s) { follow_swaps(s.events()); }

void io_companion::follow_swaps(event_stream &events) {
    swaps_ = events.subscribe(events::k_swap, [this](const events::body &b) {
        const auto &e = std::get<events::swap>(b);
        if (e.mod != nullptr && e.map != nullptr) swapped(*e.mod, *e.map);
    });
}

void io_companion::swapped(const module &m, const variable_map &map) {
    const std::vector<std::string> gone = master_->rebind(io_cells(m, map));
    {
        // Until this block has run, the devices' threads still read the old module's tick, so that
        // module must stay loaded until then.
        std::lock_guard lock(module_mutex_);
        mod_ = &m;
    }
    // queue() locks module_mutex_ itself, and a std::mutex cannot be locked twice by one thread,
    // so this waits until the block above has released it.
    for (const std::string &g : gone) queue(g);
}

std::vector<std::string> io_companion::status_lines() const {
    std::vector<std::string> out;
    const auto now = steady::now();
    for (const plc::io::device_status &s : master_->status()) out.push_back(plc::io::status_text(s, now));
    return out;
}

bool io_companion::console_lines(const std::string &command, std::vector<std::string> *lines) {
    if (command != "io") return false;
    *lines = status_lines();
    return true;
}

std::string io_companion::status_json() const { return plc::io::status_json(master_->status(), steady::now()); }

bool io_companion::poll(reporter &out, const session &s, std::string *) {
    std::deque<line> taken;
    unsigned long long dropped = 0;
    {
        std::lock_guard lock(mutex_);
        // Swapping the queue out keeps the lock short: the devices' threads do not wait while the
        // lines are printed.
        taken.swap(lines_);
        dropped = std::exchange(dropped_, 0);
    }
    const steady::time_point now = steady::now();
    const double elapsed = s.elapsed();
    for (const line &l : taken) {
        // Turns the line's age into a place on the run's timeline: at 12.0 s elapsed, a line
        // queued 0.3 s ago is printed at 11.7. One from before the run's clock began is held at 0.
        const double ago = std::chrono::duration<double>(now - l.at).count();
        out.io({std::max(0.0, elapsed - ago), l.tick, s.cycle_of_tick(l.tick)}, l.text);
    }
    if (dropped > 0)
        out.io({elapsed, s.tick(), s.cycle_of_tick(s.tick())}, std::to_string(dropped) + " line(s) dropped: standard output did not keep up");
    // After the stop: every device's state, once, right before the summary.
    if (stopped_ && !reported_) {
        // Reached only if poll() is called again after stop(); without that call the final status
        // is not printed.
        reported_ = true;
        out.io_status(status_lines(), json_object::parse(status_json()));
    }
    return true;
}

void io_companion::stop() {
    // The destructor calls stop() too, so a second call has to do nothing.
    if (stopped_) return;
    // The status is taken after the threads have ended, so it is final.
    master_->stop();
    stopped_ = true;
}

bool companion_group::start(std::string *error) {
    for (run_companion *c : members_) {
        if (!c->start(error)) {
            // started_ counts the members that did start. If the third fails it is 2, and members
            // 1 and 0 are stopped, in that order; the one that failed is not.
            for (std::size_t i = started_; i-- > 0;) members_[i]->stop();
            return false;
        }
        ++started_;
    }
    return true;
}

bool companion_group::poll(reporter &out, const session &s, std::string *error) {
    bool ok = true;
    // A failing member does not end the loop, so the ones after it still get to print their lines.
    for (run_companion *c : members_)
        if (!c->poll(out, s, error)) ok = false;
    return ok;
}

bool companion_group::console_lines(const std::string &command, std::vector<std::string> *lines) {
    for (run_companion *c : members_)
        if (c->console_lines(command, lines)) return true;
    return false;
}

void companion_group::stop() {
    // Goes over all members, whether or not they were started, so a companion's stop() must cope
    // with never having run and with being called twice.
    for (std::size_t i = members_.size(); i-- > 0;) members_[i]->stop();
}

}  // namespace plc_host
