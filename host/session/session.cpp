// session.cpp - starting, tracing, forcing, collecting, stopping.
//
// Registration. Every traced variable (the whole map when it fits one
// sample) is registered once, in index order, so the first bytes of every
// sample always hold the variables in that order and a sample never needs
// the registration it was taken under to be read; a STRING takes its length
// byte and the characters it counts.
// A new force is appended as one more registration (its trace entry repeats
// a value the sample already has at its own place), which leaves every other
// force installed. Changing or releasing a force needs ResetDebugVariables
// and a new registration of everything; the cycle keeps running meanwhile,
// so for the few microseconds between the reset and the re-registration the
// program may see a force that stays as unforced.
#include "session.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>

#include "online_change.h"
#include "tick_change.h"

namespace plc_host {

namespace {

static_assert(std::endian::native == std::endian::little,
              "values travel as little-endian words between plc-host and the module");

constexpr std::size_t kQueueLimit = 100000;
constexpr uint64_t kHoldNs = 3600ull * 1000000000ull;
constexpr unsigned kLogStallPolls = 50;
constexpr const char *rb_file_name = "retain_buffer_file";
constexpr const char *rb_file_old_name = "retain_buffer_file.old";

const char *register_error(int32_t r) {
    switch (r) {
        case TRACE_LIST_FULL: return "the trace list is full";
        case FORCE_LIST_FULL: return "the force list is full";
        case FORCE_BUFFER_FULL: return "the force buffer is full";
        default: return "unknown result";
    }
}

// Runs `f` with standard output sent to a temporary file and returns the
// lines written there (at most 64 KiB of them). Used around startPLC, which
// prints its refusals on standard output, while no other thread of plc-host
// writes there yet.
std::vector<std::string> capture_stdout(const std::function<void()> &f) {
    std::fflush(stdout);
    std::FILE *tmp = std::tmpfile();
    int saved = tmp != nullptr ? dup(STDOUT_FILENO) : -1;
    if (saved < 0 || dup2(fileno(tmp), STDOUT_FILENO) < 0) {
        if (saved >= 0) close(saved);
        if (tmp != nullptr) std::fclose(tmp);
        f();
        return {};
    }
    f();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::vector<std::string> lines;
    std::rewind(tmp);
    std::string text(65536, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), tmp));
    std::fclose(tmp);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (!line.empty()) lines.push_back(line);
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return lines;
}

int64_t wall_ms_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Bytes a variable may take in a sample: a STRING up to its length byte and
// 126 characters.
std::size_t traced_bytes(const variable &v) { return v.element().size; }

}  // namespace

session::session(const module &m, const variable_map &map) : mod_(&m), api_(&m.api()), map_(&map) { choose_traced({}); }

void session::choose_traced(const std::vector<const variable *> &first) {
    choose_traced_in(*map_, first, &traced_, &traced_set_);
}

void session::choose_traced_in(const variable_map &map, const std::vector<const variable *> &first,
                               std::vector<const variable *> *traced, std::vector<bool> *set) {
    // One sample holds at most TRACE_LIST_SIZE values and TRACE_BUFFER_SIZE - 1
    // bytes (a value that would end at the last byte is cut). A map that
    // fits is traced whole; a bigger one has `first` and then the others in
    // index order, as long as they fit.
    std::vector<bool> chosen(map.size(), false);
    std::size_t bytes = 0, count = 0;
    auto take = [&](const variable &v) {
        if (chosen[v.index] || !v.traceable() || count == TRACE_LIST_SIZE ||
            bytes + traced_bytes(v) > TRACE_BUFFER_SIZE - 1)
            return;
        chosen[v.index] = true;
        bytes += traced_bytes(v);
        ++count;
    };
    for (const variable *v : first) take(*v);
    for (const variable &v : map.all()) take(v);
    traced->clear();
    for (const variable &v : map.all())
        if (chosen[v.index]) traced->push_back(&v);
    *set = std::move(chosen);
}

void session::trace_first(const std::vector<const variable *> &first) {
    if (!running_) choose_traced(first);
}

bool session::traces(const variable &v) const {
    // Under the sample lock: an online change replaces the set.
    std::lock_guard lock(mutex_);
    return v.index < traced_set_.size() && traced_set_[v.index];
}

session::~session() { stop(); }

bool session::start(const session_settings &settings, std::string *error) {
    if (running_) {
        *error = "the PLC runs already";
        return false;
    }
    if (!settings.plc_id.empty()) {
        plc_id_ = settings.plc_id;
        previous_plc_id_ = module::load(mod_->api().plc_id);
        plc_id_set_ = true;
        mod_->set_plc_id(plc_id_.data());
    }
    // The retain file must hold this program's layout before the module reads it.
    if (!retained::prepare_module(*mod_, *map_, settings.plc_id, &retain_report_, error)) {
        restore_plc_id();
        return false;
    }
    ticktime_ = settings.ticktime_ns != 0 ? settings.ticktime_ns : mod_->ticktime_ns();
    if (ticktime_ == 0) ticktime_ = 1000000;  // as startPLC replaces 0
    // startPLC arms the timer with common_ticktime__: an hour holds the first
    // cycle back until begin_cycles() re-arms it (a stop before that still
    // ends at once: it makes the timer expire).
    mod_->set_ticktime_ns(kHoldNs);
    held_ = true;
    queue_ = settings.queue_samples;
    modulus_ = mod_->tick_modulus();
    start_tick_ = mod_->tick();
    stopping_ = false;
    collector_done_ = false;
    collected_tick_ = start_tick_;
    collected_cycles_ = 0;
    tick_override_ = settings.ticktime_ns != 0;
    if (settings.rt_priority != 0 || settings.lock_memory) {
        if (api_->PLC_SetRealtime == nullptr) {
            *error = "the module offers no real-time settings (PLC_SetRealtime)";
            return false;
        }
        // A refusal by the system is printed by the module at startPLC; the
        // PLC then runs with normal scheduling.
        api_->PLC_SetRealtime(settings.rt_priority, settings.lock_memory ? 1 : 0);
    }
    int started = 1;
    start_messages_ = capture_stdout([&] { started = api_->startPLC(); });
    if (started != 0) {
        *error = "the PLC did not start (startPLC returned 1; its reason is printed above)";
        mod_->set_ticktime_ns(ticktime_);
        held_ = false;
        restore_plc_id();
        return false;
    }
    if (std::string note = tick_change_note(*map_, settings.ticktime_ns); !note.empty())
        start_messages_.push_back(std::move(note));
    t0_ = steady::now();
    running_ = true;
    if (!register_all(error)) {
        api_->stopPLC();
        running_ = false;
        mod_->set_ticktime_ns(ticktime_);
        held_ = false;
        restore_plc_id();
        return false;
    }
    collector_ = std::thread([this] { collect(); });
    // Named for top -H and chrt -p (at most 15 characters).
    pthread_setname_np(collector_.native_handle(), "plc-collector");
    return true;
}

void session::begin_cycles() {
    if (!running_ || !held_) return;
    mod_->set_ticktime_ns(ticktime_);
    t0_ = steady::now();
    wall0_ms_ = wall_ms_now();
    held_ = false;
    if (paused_) return;
    // Counted cycles run one single shot at a time (see count_cycle).
    if (duration_limit_ != 0) {
        std::lock_guard lock(arm_mutex_);
        arm(ticktime_, kHoldNs);
        armed_for_ = 1;
    } else {
        arm(ticktime_, ticktime_);
    }
}

// A cycle limit is kept exactly by arming each cycle as a single shot only
// once the cycle before it has been seen: a periodic timer would go on
// starting cycles while the collector is late (a loaded machine), and no
// hold armed afterwards could take them back. The cycles are then a base
// tick apart from one sample to the next rather than on a fixed grid.
// `cycle` is the last cycle known to have begun.
void session::count_cycle(uint64_t cycle, uint64_t limit) {
    std::lock_guard lock(arm_mutex_);
    if (paused_.load()) return;
    if (cycle >= limit) {
        arm(kHoldNs, kHoldNs);
    } else if (cycle >= armed_for_) {
        // Not yet armed for cycle + 1: a rescue may have done it already,
        // and a second arming after that cycle began would add one.
        arm(ticktime_, kHoldNs);
        armed_for_ = cycle + 1;
    }
}

// A cycle that ran while a host held the debug section published nothing,
// so no sample re-arms the next one: the count goes on from the cycles the
// tick says have begun. Arming once the armed cycle has begun never passes
// the limit, whether its sample comes later or never. Owner's thread (from
// next_sample, whose waits for samples are the ones that run dry).
void session::keep_counting() {
    const uint64_t limit = duration_limit_.load();
    if (limit == 0 || !running_ || held_) return;
    const uint64_t begun = cycles_between(start_tick_, mod_->tick());
    {
        std::lock_guard lock(arm_mutex_);
        if (begun < armed_for_) return;
    }
    count_cycle(begun, limit);
}

void session::arm(uint64_t due_ns, uint64_t period_ns) {
    holding_ = due_ns == kHoldNs && period_ns == kHoldNs;
    api_->PLC_SetTimer(static_cast<int64_t>(due_ns), period_ns);
}

uint64_t session::cycles_now() const {
    std::lock_guard lock(mutex_);
    uint32_t now = mod_->tick();
    return latest_ ? latest_->cycle + cycles_between(latest_->tick, now) : cycles_between(start_tick_, now);
}

uint64_t session::cycles_run() const { return running_ ? cycles_now() : stats().cycles; }

bool session::paused() const { return paused_.load(); }

uint64_t session::pause() {
    std::lock_guard control(control_mutex_);
    {
        // Under the arming lock, so that no counted cycle is armed after it.
        std::lock_guard lock(arm_mutex_);
        paused_ = true;
        step_limit_ = 0;
        if (!held_) arm(kHoldNs, kHoldNs);
    }
    // A cycle that had begun (its tick counted, its sample not yet here)
    // ends; its sample tells where the run stands.
    uint64_t now = cycles_now();
    uint64_t sampled = 0;
    {
        std::lock_guard lock(mutex_);
        if (latest_) sampled = latest_->cycle;
    }
    if (!held_ && now > sampled) sample_at_least(now, std::chrono::seconds(2));
    return cycles_now();
}

uint64_t session::step(uint64_t n, const std::function<bool()> &cancel) {
    std::unique_lock control(control_mutex_);
    {
        std::lock_guard lock(arm_mutex_);
        paused_ = true;
    }
    if (n == 0 || held_) return cycles_now();
    uint64_t now = cycles_now();
    uint64_t target = now + n;
    step_limit_ = target;
    arm(ticktime_, kHoldNs);
    control.unlock();
    // Every cycle's sample re-arms the next single shot (collect()). A
    // sample the debugger dropped (its section was held) re-arms nothing:
    // when a whole slice passes without a cycle, the shot is armed again.
    const auto slice = std::chrono::milliseconds(50 + 4 * (ticktime_ / 1000000));
    const auto bound = steady::now() + std::chrono::milliseconds(2000) + n * slice;
    uint64_t seen = now;
    while (steady::now() < bound && !(cancel && cancel()) && !sample_at_least(target, slice)) {
        uint64_t at = cycles_now();
        if (at >= target || !running_) break;
        if (at == seen && paused_.load() && step_limit_.load() == target) arm(ticktime_, kHoldNs);
        seen = at;
    }
    return cycles_now();
}

void session::resume() {
    std::lock_guard control(control_mutex_);
    if (!paused_) return;
    paused_ = false;
    step_limit_ = 0;
    if (held_) return;
    if (const uint64_t limit = duration_limit_.load(); limit != 0) {
        {
            std::lock_guard lock(arm_mutex_);
            armed_for_ = 0;
        }
        count_cycle(cycles_now(), limit);
    } else {
        arm(ticktime_, ticktime_);
    }
}

uint64_t session::cycle_of_tick(uint32_t tick) const {
    uint64_t n = cycles_between(start_tick_, tick);
    // A tick from before the start (a message logged earlier) wraps round.
    return n > (1ull << 31) ? 0 : n;
}

double session::time_of_wall(uint32_t sec, uint32_t nsec) const {
    // The module keeps the low 32 bits of the seconds: take the difference
    // in that ring.
    const int64_t start_ms = wall0_ms_;
    const uint32_t start_sec = static_cast<uint32_t>(start_ms / 1000);
    const int32_t dsec = static_cast<int32_t>(sec - start_sec);
    const int64_t ms = static_cast<int64_t>(dsec) * 1000 + static_cast<int64_t>(nsec / 1000000) - start_ms % 1000;
    return static_cast<double>(ms) / 1000.0;
}

void session::stop() {
    if (!running_) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    arrived_.notify_all();
    // Let the collector leave on the next sample, so that no thread waits in
    // GetDebugData while stopPLC closes the semaphores. If no sample comes
    // soon (a very long tick), the empty sample of the stop wakes it instead.
    // With the timer held no sample comes: the stop's own wakes the collector.
    auto tick_ms = std::chrono::milliseconds(held_ || holding_ ? 0 : ticktime_ / 1000000);
    auto limit = held_ || holding_ ? std::chrono::milliseconds(0)
                                   : std::min<std::chrono::milliseconds>(2 * tick_ms + std::chrono::milliseconds(50),
                                                                         std::chrono::milliseconds(500));
    {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, limit, [this] { return collector_done_; });
    }
    // The cycles of the run end here: the stop runs one more (closing) cycle,
    // which is not counted and whose sample nobody looks at.
    final_tick_ = mod_->tick();
    api_->stopPLC();
    collector_.join();
    running_ = false;
    if (held_) mod_->set_ticktime_ns(ticktime_);
    held_ = false;
    restore_plc_id();
}

// PLC_ID must not keep pointing at this session's copy once it is gone.
void session::restore_plc_id() {
    if (!plc_id_set_) return;
    mod_->set_plc_id(previous_plc_id_);
    plc_id_set_ = false;
}

uint64_t session::cycles_between(uint32_t from, uint32_t to) const {
    if (modulus_ == 0) return static_cast<uint32_t>(to - from);
    return (static_cast<uint64_t>(to) + modulus_ - from % modulus_) % modulus_;
}

bool session::register_all(std::string *error) { return register_in(*api_, traced_, forced_, error); }

bool session::register_in(const module_api &api, const std::vector<const variable *> &traced,
                          const std::map<uint32_t, raw_value> &forced, std::string *error) {
    api.suspendDebug(0);
    api.ResetDebugVariables();
    int32_t result = REGISTER_OK;
    for (const variable *v : traced) {
        auto f = forced.find(v->index);
        // The debugger reads the element's full size (127 bytes for a STRING).
        uint8_t value[sizeof(IEC_STRING)] = {};
        if (f != forced.end()) f->second.to_bytes(v->vtype.element, value);
        result = api.RegisterDebugVariable(v->index, f == forced.end() ? nullptr : value);
        if (result != REGISTER_OK) break;
    }
    api.resumeDebug();
    if (result != REGISTER_OK) {
        // The debugger has dropped every registration: nothing is traced.
        *error = std::string("the debugger refused a registration: ") + register_error(result);
        return false;
    }
    return true;
}

void session::collect() {
    std::vector<uint8_t> bytes(TRACE_BUFFER_SIZE);
    // Carried over an online change: the new program's ticks continue the old's.
    uint32_t last_tick = collected_tick_;
    uint64_t cycle = collected_cycles_;
    {
        // After a change, the new program's samples wait until the swap has
        // been published: every subscriber reads them with the new map.
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [this] { return !collector_gated_ || stopping_.load(); });
    }
    while (!stopping_.load()) {
        uint32_t tick = 0, size = 0;
        void *buffer = nullptr;
        if (api_->GetDebugData(&tick, &size, &buffer) != 0) break;
        if (stopping_.load()) {
            // A sample of the stop (or after the run's last cycle): no part
            // of the run.
            api_->FreeDebugData();
            break;
        }
        // The cycle thread wrote the sample before it released the semaphore
        // the wait took; it does not touch it again until FreeDebugData.
        std::size_t n = std::min<std::size_t>(size, bytes.size());
        const auto *src = static_cast<const uint8_t *>(buffer);
        for (std::size_t i = 0; i < n && src != nullptr; ++i) bytes[i] = module::load(const_cast<uint8_t *>(src + i));
        api_->FreeDebugData();
        if (src == nullptr) continue;
        // The values in registration order; a STRING takes its length byte
        // and the characters it counts.
        std::vector<raw_value> values(map_->size());
        std::size_t at = 0;
        bool whole = true;
        for (const variable *v : traced_) {
            const uint32_t e = v->vtype.element;
            std::size_t w = v->element().size;
            if (e == elem_string && at < n) w = std::min<std::size_t>(bytes[at], string_capacity) + 1;
            if (at + w > n) {
                whole = false;  // the empty sample of a stop
                break;
            }
            values[v->index] = raw_value::from_bytes(e, bytes.data() + at, w);
            at += w;
        }
        if (!whole) continue;
        uint64_t delta = cycles_between(last_tick, tick);
        if (delta == 0) continue;
        last_tick = tick;
        cycle += delta;
        // Stepped and counted cycles: each armed as a single shot from the
        // sample before it, the timer held after the last.
        const uint64_t step_to = step_limit_.load();
        if (paused_.load()) {
            if (step_to != 0 && cycle >= step_to) {
                arm(kHoldNs, kHoldNs);
            } else if (step_to != 0) {
                arm(ticktime_, kHoldNs);
                // A collector that lagged a whole tick behind: the cycle armed
                // for may have come from the periodic timer already.
                if (cycles_between(start_tick_, mod_->tick()) >= step_to) arm(kHoldNs, kHoldNs);
            }
        } else if (const uint64_t limit = duration_limit_.load(); limit != 0) {
            count_cycle(cycle, limit);
        }
        sample s;
        s.tick = tick;
        s.cycle = cycle;
        s.time = std::chrono::duration<double>(steady::now() - t0_).count();
        s.values = std::move(values);
        if (events_.wanted(events::k_cycle)) {
            // Lent to the event for the call and taken back: no copy of the values.
            events::body lent{events::cycle{std::move(s)}};
            events_.publish(lent);
            s = std::move(std::get<events::cycle>(lent).s);
        }
        {
            std::lock_guard lock(mutex_);
            ++samples_;
            dropped_ += delta - 1;
            latest_ = s;
            if (queue_) {
                if (queue_samples_.size() >= kQueueLimit) {
                    queue_samples_.pop_front();
                    ++overflow_;
                }
                queue_samples_.push_back(std::move(s));
            }
        }
        arrived_.notify_all();
        // The old program's last cycle, when it hands over: nothing follows.
        if (handing_over_.load() && tick == handover_tick_.load()) break;
    }
    collected_tick_ = last_tick;
    collected_cycles_ = cycle;
    {
        std::lock_guard lock(mutex_);
        collector_done_ = true;
    }
    arrived_.notify_all();
}

void session::record(bool forced, const variable &v, const raw_value &value) {
    force_event e;
    e.forced = forced;
    e.var = &v;
    e.value = value;
    e.time = running_ && !held_ ? elapsed() : 0;
    e.tick = mod_->tick();
    e.cycle = running_ ? cycles_now() : 0;
    force_events_.push_back(e);
}

std::map<uint32_t, raw_value> session::forces() const {
    std::lock_guard control(control_mutex_);
    return forced_;
}

bool session::forced(uint32_t index) const {
    std::lock_guard control(control_mutex_);
    return forced_.count(index) != 0;
}

void session::add_force_listener(force_listener listener) {
    std::lock_guard control(control_mutex_);
    listener(forced_);
    force_listeners_.push_back(std::move(listener));
}

std::vector<force_event> session::take_force_events() {
    std::lock_guard control(control_mutex_);
    std::vector<force_event> out;
    out.swap(force_events_);
    return out;
}

void session::set_byte(const variable &v, const raw_value &value) { mod_->write_cell(v, value.word()); }

bool session::force(const variable &v, const raw_value &value, std::string *error) {
    if (!traces(v)) {
        *error = untraced_message(v);
        return false;
    }
    std::lock_guard control(control_mutex_);
    auto was = forced_.find(v.index);
    if (was != forced_.end()) {
        if (was->second == value) return true;  // forced to that value already
        was->second = value;
        record(true, v, value);
        forces_changed();
        return register_all(error);
    }
    forced_[v.index] = value;
    record(true, v, value);
    forces_changed();
    api_->suspendDebug(0);
    uint8_t forced[sizeof(IEC_STRING)] = {};
    value.to_bytes(v.vtype.element, forced);
    int32_t result = api_->RegisterDebugVariable(v.index, forced);
    api_->resumeDebug();
    if (result == REGISTER_OK) return true;
    // The failed registration dropped everything: register it all again.
    return register_all(error);
}

bool session::release(const std::vector<const variable *> &which, std::string *error) {
    std::lock_guard control(control_mutex_);
    if (which.empty()) {
        for (const auto &[index, value] : forced_) record(false, map_->all()[index], value);
        forced_.clear();
        forces_changed();
    } else {
        std::string not_forced;
        for (const variable *v : which) {
            auto f = forced_.find(v->index);
            if (f == forced_.end()) {
                not_forced += (not_forced.empty() ? "" : ", ") + v->name;
                continue;
            }
            record(false, *v, f->second);
            forced_.erase(f);
        }
        forces_changed();
        if (!not_forced.empty()) {
            if (!register_all(error)) return false;
            *error = "not forced: " + not_forced;
            return false;
        }
    }
    return register_all(error);
}

std::string session::untraced_message(const variable &v) const {
    std::lock_guard lock(mutex_);
    return v.label() + " is not in the trace samples: one sample holds " + std::to_string(traced_.size()) + " of the " +
           std::to_string(map_->size()) + " variables, and those named at the start come first";
}

bool session::log(uint8_t level, const std::string &text) {
    std::string copy = text;  // LogMessage takes a non-const pointer
    return api_->LogMessage(level, copy.data(), static_cast<uint32_t>(copy.size())) == 1;
}

std::optional<sample> session::next_sample(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, timeout, [this] { return !queue_samples_.empty() || collector_done_; });
    if (queue_samples_.empty()) {
        lock.unlock();
        keep_counting();
        return std::nullopt;
    }
    sample s = std::move(queue_samples_.front());
    queue_samples_.pop_front();
    return s;
}

std::optional<sample> session::latest() {
    std::lock_guard lock(mutex_);
    return latest_;
}

std::optional<sample> session::sample_at_least(uint64_t cycle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, timeout, [&] { return (latest_ && latest_->cycle >= cycle) || collector_done_; });
    if (latest_ && latest_->cycle >= cycle) return latest_;
    return std::nullopt;
}

std::optional<sample> session::fresh_sample(std::chrono::milliseconds timeout) {
    uint64_t target;
    {
        std::lock_guard lock(mutex_);
        // The cycle in progress now may have read the I/O before the caller's
        // last action; the one after it cannot have.
        uint32_t now = mod_->tick();
        target = latest_ ? latest_->cycle + cycles_between(latest_->tick, now) + 1
                         : cycles_between(start_tick_, now) + 1;
    }
    return sample_at_least(target, timeout);
}

void session::poll_logs() {
    std::lock_guard logs(logs_mutex_);
    read_logs(*api_);
}

void session::read_logs(const module_api &api) {
    auto on = [this](const log_entry &e) {
        events_.publish(events::log{{time_of_wall(e.sec, e.nsec), e.tick, cycle_of_tick(e.tick)}, e});
    };
    std::vector<char> buffer(LOG_BUFFER_SIZE);
    auto read = [&](uint8_t level, uint32_t index, log_entry *out) {
        uint32_t tick = 0, sec = 0, nsec = UINT32_MAX;  // nsec never reaches UINT32_MAX
        uint32_t size = api.GetLogMessage(level, index, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                           &tick, &sec, &nsec);
        // A message of size 0 reads back as 0 but still reports its stamp.
        if (size == 0 && nsec == UINT32_MAX) return false;
        if (out != nullptr) {
            std::size_t n = std::min<std::size_t>(size, buffer.size());
            while (n > 0 && buffer[n - 1] == '\0') --n;
            out->level = level;
            out->index = index;
            out->tick = tick;
            out->sec = sec;
            out->nsec = nsec;
            out->text.assign(buffer.data(), n);
        }
        return true;
    };
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
        uint32_t count = api.GetLogCount(level);
        uint32_t &next = next_log_[level];
        if (count < next) next = 0;  // the numbering was restarted
        while (next != count) {
            log_entry entry;
            if (read(level, next, &entry)) {
                stalled_polls_[level] = 0;
                on(entry);
                ++next;
                continue;
            }
            // Overwritten by newer messages, or not completely written yet.
            if (next + 1 != count && read(level, count - 1, nullptr)) {
                // The readable messages are the newest ones: find the oldest.
                uint32_t lo = next + 1, hi = count - 1;
                while (lo < hi) {
                    uint32_t mid = lo + (hi - lo) / 2;
                    if (read(level, mid, nullptr)) hi = mid;
                    else lo = mid + 1;
                }
                lost_logs_ += lo - next;
                next = lo;
                continue;
            }
            if (++stalled_polls_[level] > kLogStallPolls) {
                ++lost_logs_;
                ++next;
                stalled_polls_[level] = 0;
            }
            break;
        }
    }
}

double session::elapsed() const { return std::chrono::duration<double>(steady::now() - t0_).count(); }

session::counters session::stats() const {
    counters c;
    std::optional<sample> last;
    {
        std::lock_guard lock(mutex_);
        c.samples = samples_;
        c.dropped = dropped_ + overflow_;
        last = latest_;
    }
    uint32_t now = running_ ? mod_->tick() : final_tick_;
    c.cycles = last ? last->cycle + cycles_between(last->tick, now) : cycles_between(start_tick_, now);
    // A cycle limit holds the timer after it, and no cycle past it is armed.
    // The stop's closing cycle is not among the counted ones.
    // Dropped counts only the samples known lost: a gap in the cycle numbers
    // of those received, or the queue's overflow. The cycles after the last
    // sample received are not among them: while the PLC runs their samples
    // are on the way, and at the stop it is the cycle begun before the stop,
    // whose sample the stop ends the collector before. A run that ends on
    // time thus reports 0 dropped, and the count never goes down.
    c.lost_logs = lost_logs_;
    for (uint8_t level = 0; level < LOG_LEVELS; ++level)
        c.logs[level] = api_->GetLogCount ? api_->GetLogCount(level) : 0;
    return c;
}

// ---- online change ----

// The forces of the running program that the new map has under the same name
// and type, by the new map's indices; the others are named in *lost.
std::map<uint32_t, raw_value> session::forces_for(const variable_map &next, std::vector<std::string> *lost) const {
    std::map<uint32_t, raw_value> out;
    for (const auto &[index, value] : forced_) {
        const variable &old = map_->all()[index];
        const variable *now = next.find(old.name);
        if (now != nullptr && now->name == old.name && now->type == old.type && now->type_code == old.type_code)
            out[now->index] = value;
        else if (lost != nullptr)
            lost->push_back(old.name);
    }
    return out;
}

change_report session::preview_change(const variable_map &map, const std::string &plc_id) const {
    change_plan plan = plan_change(*map_, map);
    if (!plc_id_.empty()) plan.report.from_id = plc_id_;
    if (!plc_id.empty()) plan.report.to_id = plc_id;
    std::vector<std::string> lost;
    {
        std::lock_guard control(control_mutex_);
        forces_for(map, &lost);
    }
    for (const std::string &n : lost) plan.report.warnings.push_back("the force of " + n + " is released: the new program has no " + n + " of its type");
    return plan.report;
}

// A program with another retained layout saves its own file from its first
// cycle on, over the old one: the old program's file is kept beside it. Called
// at the boundary, when the old run has ended (its file is complete) and the
// new one has not begun.
void session::keep_old_retain_file(change_report &report) const {
    if (report.from_id == report.to_id) return;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(rb_file_name, ec)) return;
    std::filesystem::copy_file(rb_file_name, rb_file_old_name, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec)
        report.warnings.push_back(std::string("the old retained data could not be kept as ") + rb_file_old_name + ": " +
                                  ec.message());
    else
        report.warnings.push_back(std::string("the old retained data is kept as ") + rb_file_old_name);
}

bool session::change_program(program_change next, change_report *report, std::string *error) {
    if (!next.mod || !next.map) {
        *error = "no program to change to";
        return false;
    }
    std::unique_lock control(control_mutex_);
    if (!running_ || held_) {
        *error = "the PLC is not running";
        return false;
    }
    if (paused_.load() || step_limit_.load() != 0 || duration_limit_.load() != 0) {
        *error = "the program is changed only while the cycles run freely (not paused, stepped or counted): resume first";
        return false;
    }
    const module &next_mod = *next.mod;
    const module_api &next_api = next_mod.api();
    if (!mod_->can_hand_over() || !next_mod.can_hand_over()) {
        *error = "the module does not offer online change (PLC_PrepareRun, PLC_BeginRunAt, PLC_EndRunAfterCycle)";
        return false;
    }
    // One grid: the new program's base tick must be the running one, unless
    // the run sets the tick itself (--tick), which it then keeps.
    const uint64_t next_tick = next_mod.ticktime_ns() == 0 ? 1000000 : next_mod.ticktime_ns();
    if (!tick_override_ && next_tick != ticktime_) {
        *error = "the new program's base tick of " + std::to_string(next_tick / 1000000) + " ms (" +
                 std::to_string(next_tick) + " ns) cannot share the running grid of " + std::to_string(ticktime_) +
                 " ns";
        return false;
    }

    change_plan plan = plan_change(*map_, *next.map);
    if (!plc_id_.empty()) plan.report.from_id = plc_id_;
    if (!next.plc_id.empty()) plan.report.to_id = next.plc_id;
    std::vector<std::string> lost;
    std::map<uint32_t, raw_value> next_forces = forces_for(*next.map, &lost);
    for (const std::string &n : lost)
        plan.report.warnings.push_back("the force of " + n + " is released: the new program has no " + n +
                                       " of its type");
    // The names traced first stay first.
    std::vector<const variable *> first, next_traced;
    std::vector<bool> next_set;
    for (const variable *v : traced_)
        if (const variable *w = next.map->find(v->name); w != nullptr && w->name == v->name) first.push_back(w);
    choose_traced_in(*next.map, first, &next_traced, &next_set);

    // Prepare the new program beside the old one, which runs on.
    std::string next_id = next.plc_id;
    char *next_previous_id = module::load(next_api.plc_id);
    if (!next_id.empty()) next_mod.set_plc_id(next_id.data());
    next_mod.set_ticktime_ns(ticktime_);
    auto undo_next = [&] {
        next_api.stopPLC();
        next_mod.set_plc_id(next_previous_id);
    };
    if (next_api.PLC_PrepareRun() != 0) {
        next_mod.set_plc_id(next_previous_id);
        *error = "the new program could not be prepared (PLC_PrepareRun refused; its reason is printed above)";
        return false;
    }
    // What the new module logged while it was prepared (its retain check
    // against the old program's file) is not news: its state is the old
    // program's, copied at the boundary. Its log is read from here on.
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) log_start_[level] = next_api.GetLogCount(level);
    if (!register_in(next_api, next_traced, next_forces, error)) {
        undo_next();
        *error = "the new program's debugger: " + *error;
        return false;
    }

    // The boundary: the old program ends after a normal cycle, the state is
    // copied, the new one runs in the next slot.
    uint32_t tick = 0;
    int64_t due = 0;
    std::unique_lock arm(arm_mutex_);
    handover_tick_ = mod_->tick();
    handing_over_ = false;
    if (api_->PLC_EndRunAfterCycle(&tick, &due) != 0) {
        arm.unlock();
        undo_next();
        *error = "the running program could not be ended at a cycle boundary";
        return false;
    }
    copy_state(*mod_, *map_, next_mod, *next.map, plan);
    keep_old_retain_file(plan.report);
    if (next_api.PLC_BeginRunAt(tick, due) != 0) {
        // The old program goes on in the slot it was to hand over.
        api_->PLC_BeginRunAt(tick, due);
        arm.unlock();
        undo_next();
        *error = "the new program could not begin (its reason is printed above); the old one runs on";
        return false;
    }
    arm.unlock();

    // The old program's last sample, then its run closes (no cycle runs).
    handover_tick_ = tick;
    handing_over_ = true;
    {
        std::unique_lock lock(mutex_);
        // Normally at once; a collector kept off the processor gets a while
        // (the new program runs meanwhile, its first sample kept for later).
        const auto bound = std::chrono::milliseconds(std::min<uint64_t>(1000, std::max<uint64_t>(250, 4 * ticktime_ / 1000000)));
        arrived_.wait_for(lock, bound, [this] { return collector_done_ || (latest_ && latest_->tick == handover_tick_.load()); });
    }
    const module *old_mod = mod_.get();
    api_->stopPLC();
    collector_.join();
    handing_over_ = false;
    // What the old program logged and the owner has not read yet is read
    // now, before its rings give way to the new program's: its last cycles'
    // messages are not lost with it. The owner's poll waits meanwhile, and
    // reads the new rings from where they stood once the new program runs.
    std::unique_lock logs(logs_mutex_);
    read_logs(*api_);
    if (plc_id_set_) old_mod->set_plc_id(previous_plc_id_);

    {
        std::lock_guard lock(mutex_);
        // Samples kept for readers take the new map's indices.
        auto remap = [&](sample &smp) {
            std::vector<raw_value> values(next.map->size());
            for (auto [f, t] : plan.copies)
                if (f < smp.values.size()) values[t] = smp.values[f];
            smp.values = std::move(values);
        };
        if (latest_) remap(*latest_);
        for (sample &smp : queue_samples_) remap(smp);
        mod_ = next.mod.get();
        api_ = &next_mod.api();
        map_ = next.map.get();
        traced_ = std::move(next_traced);
        traced_set_ = std::move(next_set);
        modulus_ = next_mod.tick_modulus();
        collector_done_ = false;
    }
    forced_ = std::move(next_forces);
    plc_id_ = std::move(next_id);
    previous_plc_id_ = next_previous_id;
    plc_id_set_ = !plc_id_.empty();
    if (plc_id_set_) next_mod.set_plc_id(plc_id_.data());
    for (uint8_t level = 0; level < LOG_LEVELS; ++level)
        next_log_[level] = log_start_[level].load(), stalled_polls_[level] = 0;
    logs.unlock();
    {
        std::lock_guard lock(mutex_);
        collector_gated_ = true;
    }
    collector_ = std::thread([this] { collect(); });
    pthread_setname_np(collector_.native_handle(), "plc-collector");
    forces_changed();

    // The old module is unloaded one change later, the old map kept.
    retired_mods_.clear();
    if (owned_mod_) retired_mods_.push_back(std::move(owned_mod_));
    if (owned_map_) retired_maps_.push_back(std::move(owned_map_));
    owned_mod_ = std::move(next.mod);
    owned_map_ = std::move(next.map);
    generation_.fetch_add(1);
    const uint64_t cycle = collected_cycles_;
    control.unlock();

    *report = plan.report;
    events::swap e;
    e.at = {elapsed(), tick, cycle};
    e.cycle = cycle + 1;
    e.mod = mod_.get();
    e.map = map_.get();
    e.report = plan.report;
    events_.publish(e);
    {
        std::lock_guard lock(mutex_);
        collector_gated_ = false;
    }
    arrived_.notify_all();
    return true;
}

}  // namespace plc_host
