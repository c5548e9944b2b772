// vcd.cpp - the VCD writer and its recording thread.
#include "vcd.h"

#include <bit>
#include <cinttypes>
#include <cstring>
#include <map>

namespace plc_host {

namespace {

// Enough for minutes of samples at a 1 ms tick while the disk stalls; beyond
// it samples are left out rather than held in memory without bound.
constexpr std::size_t kBacklog = 65536;

// A VCD reference may not hold blanks, and brackets would read as a bit
// select: A[3] becomes A(3).
std::string reference(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '[') out += '(';
        else if (c == ']') out += ')';
        else if (c == ' ' || c == '\t') out += '_';
        else out += c;
    }
    return out;
}

bool is_bool(const variable &v) { return v.element().size == 1 && std::strcmp(v.element().name, "BOOL") == 0; }
bool is_enum(const variable &v) { return !v.vtype.enumerators.empty(); }

bool is_real(const variable &v) {
    return std::strcmp(v.element().name, "REAL") == 0 || std::strcmp(v.element().name, "LREAL") == 0;
}

// The scope tree of dotted names, children in order of first appearance.
struct scope_node {
    // A vector searched in order, not a map, keeps the order of first appearance. Each child is
    // held by pointer, so its address stays good when the vector grows.
    std::vector<std::pair<std::string, std::unique_ptr<scope_node>>> children;
    std::vector<std::size_t> leaves;  // indices into the writer's variables
    scope_node *child(const std::string &name) {
        for (auto &[n, c] : children)
            if (n == name) return c.get();
        children.emplace_back(name, std::make_unique<scope_node>());
        return children.back().second.get();
    }
};

}  // namespace

// Strings are left out because value() writes numbers and enumerators only. The pointers lead into
// `map`, which must outlive a writer given them.
std::vector<const variable *> vcd_writer::recorded(const variable_map &map, const session &s) {
    std::vector<const variable *> out;
    for (const variable &v : map.all())
        if (v.traceable() && s.traces(v) && v.vtype.element != elem_string) out.push_back(&v);
    return out;
}

// ids_ and last_ run parallel to vars_. The zeros in last_ are never compared: the first add()
// overwrites them all. The writer does not close `out`; whoever opened it does, after finish().
vcd_writer::vcd_writer(std::FILE *out, std::string scope, std::vector<const variable *> vars, uint64_t tick_ns)
    : out_(out), scope_(std::move(scope)), vars_(std::move(vars)), scale_(timescale_of(tick_ns)) {
    for (std::size_t i = 0; i < vars_.size(); ++i) ids_.push_back(identifier(i));
    last_.assign(vars_.size(), 0);
}

// Takes the largest unit that divides the tick exactly, so that stamps are whole numbers. A 20 ms
// tick gives "10 ms" and 2 per cycle, and cycle 3 is then stamped #6.
vcd_writer::timescale vcd_writer::timescale_of(uint64_t tick_ns) {
    static const struct {
        uint64_t ns;
        const char *unit;
    } kUnits[] = {{1000000000, "1 s"}, {100000000, "100 ms"}, {10000000, "10 ms"}, {1000000, "1 ms"},
                  {100000, "100 us"},  {10000, "10 us"},       {1000, "1 us"},       {100, "100 ns"},
                  {10, "10 ns"},       {1, "1 ns"}};
    // Zero divides by every unit and would give 0 per cycle, putting all cycles at the same time.
    if (tick_ns == 0) tick_ns = 1;
    for (const auto &u : kUnits)
        if (tick_ns % u.ns == 0) return {u.unit, tick_ns / u.ns};
    return {"1 ns", tick_ns};
}

// Writes i in base 94 with the characters '!' to '~' as digits, lowest digit first, so each index
// gets its own short id without blanks: 0 is "!", 93 is "~" and 94 is "!" followed by a double
// quote.
std::string vcd_writer::identifier(std::size_t i) {
    std::string id;
    do {
        id += static_cast<char>('!' + i % 94);
        i /= 94;
    } while (i != 0);
    return id;
}

// The whole tree is built before anything is declared, so variables that share a prefix land in
// one scope even when they are not neighbours in vars_.
void vcd_writer::header() {
    std::fprintf(out_, "$comment plc-host: the traced variables, one sample per PLC cycle $end\n");
    std::fprintf(out_, "$timescale %s $end\n", scale_.unit.c_str());
    scope_node root;
    for (std::size_t i = 0; i < vars_.size(); ++i) {
        scope_node *at = &root;
        std::string_view name = vars_[i]->name;
        // Each part before a dot goes one scope down: for A.B.C the walk ends in B, inside A. The
        // last part is the leaf's own name, which is cut out again when it is declared.
        for (std::size_t dot; (dot = name.find('.')) != std::string_view::npos; name.remove_prefix(dot + 1))
            at = at->child(reference(name.substr(0, dot)));
        at->leaves.push_back(i);
    }
    // The lambda is passed to itself because it cannot name itself to recurse. A scope's own
    // variables come before its inner scopes.
    auto emit = [&](auto &self, const scope_node &node, const std::string &name) -> void {
        std::fprintf(out_, "$scope module %s $end\n", name.c_str());
        for (std::size_t i : node.leaves) {
            const variable &v = *vars_[i];
            std::string leaf = v.name.substr(v.name.rfind('.') == std::string::npos ? 0 : v.name.rfind('.') + 1);
            // An enumeration is a string signal, so that the viewer shows
            // RUNNING rather than the number behind it.
            const char *kind = is_enum(v) ? "string" : is_bool(v) ? "wire" : is_real(v) ? "real" : "wire";
            // Kind and width must agree with the form value() writes for the same variable; change
            // the two together.
            unsigned width = is_enum(v) || is_bool(v) ? 1
                             : is_real(v)             ? 64
                                                      : static_cast<unsigned>(v.element().size * 8);
            std::fprintf(out_, "$var %s %u %s %s $end\n", kind, width, ids_[i].c_str(), reference(leaf).c_str());
        }
        for (const auto &[n, c] : node.children) self(self, *c, n);
        std::fprintf(out_, "$upscope $end\n");
    };
    emit(emit, root, reference(scope_.empty() ? "PLC" : scope_));
    std::fprintf(out_, "$enddefinitions $end\n");
}

// The tests run in the same order as in header(). A single bit is followed by its id directly,
// while the other forms need a blank between value and id.
void vcd_writer::value(const variable &v, const raw_value &value, const std::string &id) {
    const uint64_t raw = value.word();
    if (is_enum(v)) {
        // The enumerator's name (an identifier, so no blank ends it early),
        // or the number of a value past the last one.
        std::fprintf(out_, "s%s %s\n", format_value(v, value).c_str(), id.c_str());
        return;
    }
    if (is_bool(v)) {
        std::fprintf(out_, "%c%s\n", raw != 0 ? '1' : '0', id.c_str());
        return;
    }
    if (is_real(v)) {
        // A REAL sits in the low 32 bits of the word. Widening it to double is exact, and 17
        // significant digits read back to the same double.
        double d = v.element().size == 4 ? static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(raw)))
                                         : std::bit_cast<double>(raw);
        std::fprintf(out_, "r%.17g %s\n", d, id.c_str());
        return;
    }
    const unsigned bits = static_cast<unsigned>(v.element().size * 8);
    // Room for 'b', 64 digits and the terminator. Only the low `bits` bits are looked at: a 16-bit
    // 5 is written b101, and 0 is written b0.
    char buf[80];
    std::size_t n = 0;
    buf[n++] = 'b';
    // Leading zeros may be left out in a VCD vector; one digit stays.
    int top = static_cast<int>(bits) - 1;
    while (top > 0 && ((raw >> top) & 1u) == 0) --top;
    for (int b = top; b >= 0; --b) buf[n++] = ((raw >> b) & 1u) ? '1' : '0';
    buf[n] = '\0';
    std::fprintf(out_, "%s %s\n", buf, id.c_str());
}

// The first sample writes the header and every value; later ones write only what changed. Samples
// must have a value at each recorded variable's index.
void vcd_writer::add(const sample &s) {
    if (!started_) {
        header();
        std::fprintf(out_, "#%" PRIu64 "\n$dumpvars\n", s.cycle * scale_.per_cycle);
        for (std::size_t i = 0; i < vars_.size(); ++i) {
            last_[i] = s.values[vars_[i]->index];
            value(*vars_[i], last_[i], ids_[i]);
        }
        std::fprintf(out_, "$end\n");
        started_ = true;
        last_cycle_ = s.cycle;
        return;
    }
    // Time in a VCD file may not run backwards, so a repeated or older cycle is dropped.
    if (s.cycle <= last_cycle_) return;
    // The stamp waits for the first change, so a cycle in which nothing changed writes nothing.
    bool stamped = false;
    for (std::size_t i = 0; i < vars_.size(); ++i) {
        const raw_value &now = s.values[vars_[i]->index];
        // A BOOL is compared as it is written, as 0 or 1: a raw byte going from 1 to 2 is no
        // change.
        if (is_bool(*vars_[i]) ? (now.word() != 0) == (last_[i].word() != 0) : now == last_[i]) continue;
        if (!stamped) {
            std::fprintf(out_, "#%" PRIu64 "\n", s.cycle * scale_.per_cycle);
            stamped = true;
        }
        last_[i] = now;
        value(*vars_[i], now, ids_[i]);
    }
    // Moves on even when nothing changed, since finish() derives the end time from it.
    last_cycle_ = s.cycle;
}

bool vcd_writer::finish() {
    // Without a sample the file still gets its declarations, so it is a readable, empty waveform.
    if (!started_) header();
    // The end of the last cycle seen: viewers show the last values up to it.
    else std::fprintf(out_, "#%" PRIu64 "\n", (last_cycle_ + 1) * scale_.per_cycle);
    // The results of the single prints are not checked; the stream's error flag remembers an
    // earlier failure.
    return std::fflush(out_) == 0 && std::ferror(out_) == 0;
}

// ---- vcd_recorder ----

vcd_recorder::~vcd_recorder() {
    // Destroying a thread that is still joinable would end the program, so a running recording is
    // finished here.
    std::string ignored;
    close(&ignored);
}

bool vcd_recorder::open(const std::string &path, std::string scope, std::vector<const variable *> vars,
                        uint64_t tick_ns, std::string *error) {
    if (recording()) {
        *error = "a waveform is being recorded already, into " + path_;
        return false;
    }
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    {
        // feed() may be called from another thread and acts as soon as active_ is set, so the
        // whole state changes under one lock.
        std::lock_guard lock(mutex_);
        file_ = f;
        writer_ = std::make_unique<vcd_writer>(f, std::move(scope), std::move(vars), tick_ns);
        queue_.clear();
        left_out_ = 0;
        closing_ = false;
        active_ = true;
    }
    path_ = path;
    // Started last, since write_loop() uses writer_. Samples fed before it runs wait in the queue.
    thread_ = std::thread([this] { write_loop(); });
    return true;
}

bool vcd_recorder::recording() const {
    std::lock_guard lock(mutex_);
    return active_;
}

uint64_t vcd_recorder::left_out() const {
    std::lock_guard lock(mutex_);
    return left_out_;
}

// The callback holds `this`, so the recorder must outlive the subscription. It may stay subscribed
// between recordings: feed() drops samples then.
events::subscription vcd_recorder::subscribe(event_stream &stream) {
    return stream.subscribe(events::k_cycle, [this](const events::body &b) { feed(std::get<events::cycle>(b).s); });
}

// Only copies the sample into the queue, so the thread that feeds it never waits for the disk.
void vcd_recorder::feed(const sample &s) {
    {
        std::lock_guard lock(mutex_);
        if (!active_ || closing_) return;
        // The newest samples are the ones left out; those already queued are kept and written.
        if (queue_.size() >= kBacklog) {
            ++left_out_;
            return;
        }
        queue_.push_back(s);
    }
    wake_.notify_one();
}

void vcd_recorder::write_loop() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return !queue_.empty() || closing_; });
        // Leaves only once the queue is empty, so samples queued before close() still reach the
        // file.
        if (queue_.empty() && closing_) return;
        std::deque<sample> batch;
        // The whole queue is taken at once and written unlocked, so feed() is not held up by the
        // disk. The backlog limit does not count the batch in hand.
        batch.swap(queue_);
        lock.unlock();
        for (const sample &s : batch) writer_->add(s);
        lock.lock();
    }
}

bool vcd_recorder::close(std::string *error) {
    {
        std::lock_guard lock(mutex_);
        if (!active_) return true;
        // From here feed() takes nothing more, but active_ stays set until the file is closed, so
        // recording() remains true and open() refuses.
        closing_ = true;
    }
    wake_.notify_one();
    // After the join no other thread uses writer_ or file_, so finishing and closing need no lock.
    thread_.join();
    bool ok = writer_->finish();
    // fclose() stands first so that it runs even when finish() failed; it can also report a write
    // error of its own.
    ok = std::fclose(file_) == 0 && ok;
    {
        std::lock_guard lock(mutex_);
        active_ = false;
        file_ = nullptr;
        writer_.reset();
    }
    if (!ok) *error = "writing " + path_ + " failed: " + std::strerror(errno);
    return ok;
}

}  // namespace plc_host
