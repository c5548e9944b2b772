// Fuzzes force and trace registration: any sequence of registrations (any
// index, with or without a force value of any bytes), resets and publications,
// over one of two tables:
//   - the module's own table (46 BOOL rows of PROGRAM0), through the exported
//     RegisterDebugVariable, ResetDebugVariables and __publish_debug, with
//     program cycles (__run) in between and the inputs set from the input;
//   - a table of our own with a row of every kind for awkward types (STRING,
//     8-byte and TIME values, a row without a type), so that the force buffer
//     can fill up and STRING lengths go out of range.
// After every step the module's lists, cursors and cells are checked against
// a model of the registrations that succeeded:
//   - trace_list holds the registered indices in order; force_list one entry
//     per forced row with a type, in order;
//   - the force buffer holds one slot per located entry, back to back, the
//     cursor right behind the last; every slot of a cell holds the value it
//     was last forced to;
//   - FORCE_FLAG is set exactly on the forced cells, no other flag bit moves;
//     a forced located cell points at its newest slot and its forced_value
//     holds the value, a forced value cell holds it in place;
//   - every entry's saved pointer is the cell's binding before its first
//     force, and a reset (or a failed registration, result 1 to 3 exactly
//     when a list or the buffer is full) binds every cell there again;
//   - a publication lays out the sample value after value by the type rules
//     (STRING length clamped to 126, cut before 4096 bytes), forced values in
//     it and forced outputs written to their bound locations.
// Every input starts from a clean state: the registrations of the previous
// input are reset and the cells initialised again.
//
// Input: [table: bit 0 clear the module's, set our own] [our own: a seed for
// the cells' contents], then steps, each an op byte (taken modulo 8; bit 7
// is a flag) and its arguments:
//   0-2  register      [row: < 0xF0 modulo the rows, < 0xFF just beyond the
//                      table, else an index u32] [with bit 7: the force
//                      value, the element's size in bytes]
//   3    many at once  [count = 1 + 5 x byte] [first row]; forced with bit 7
//   4    reset
//   5, 6 publication   (module table, bit 7: a program cycle first, with the
//                      inputs from [u16])
//   7    our own table: the program writes every unforced cell [value]
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "debug_table.h"
#include "fake/fake_platform.h"
#include "plc_module.h"
#include "publication.h"
#include "registration.h"

namespace {

namespace dbg = plc::debugger;

[[noreturn]] void fail(const char *what, long detail = -1) {
    std::fprintf(stderr, "debugger registration invariant broken: %s (%ld)\n", what, detail);
    std::abort();
}

// Outcomes seen, printed at exit when PLC_FUZZ_STATS is set.
unsigned long long results[4] = {}, publications = 0, cut_samples = 0;
void print_stats() {
    if (std::getenv("PLC_FUZZ_STATS") != nullptr)
        std::fprintf(stderr,
                     "debugger registration: results 0/1/2/3: %llu/%llu/%llu/%llu, %llu publications "
                     "(%llu samples cut)\n",
                     results[0], results[1], results[2], results[3], publications, cut_samples);
}

class input {
public:
    input(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(byte()) << (8 * i);
        return v;
    }

private:
    const uint8_t *data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// --------------------------------------------------------- type rules ---

// The rules of the type codes and cell layouts, written out here on their own
// so that the checks don't lean on the module's version of them. A code is
// 20 x kind + element; kinds: value cell, located input, located output; 60
// has no type. A value cell is the value then the flags byte; a located cell
// is the 8-byte pointer, the flags byte, then forced_value at the element's
// alignment. A STRING is a length byte and 126 characters; a sample holds its
// length byte and that many characters, a length above 126 counting as 126.
namespace rules {

enum class kind { value, pointer, output, none };
constexpr uint8_t kSize[20] = {4, 8, 1, 2, 4, 8, 1, 2, 4, 8, 8, 1, 2, 4, 8, 1, 127, 8, 8, 8};
constexpr uint8_t kAlign[20] = {4, 8, 1, 2, 4, 8, 1, 2, 4, 8, 4, 1, 2, 4, 8, 1, 1, 4, 4, 4};
constexpr std::size_t string_size = 127;

constexpr kind kind_of(uint32_t code) {
    return code < 20 ? kind::value : code < 40 ? kind::pointer : code < 60 ? kind::output : kind::none;
}
constexpr bool located(uint32_t code) { return kind_of(code) == kind::pointer || kind_of(code) == kind::output; }
constexpr bool is_string(uint32_t code) { return code < 60 && code % 20 == 16; }
constexpr std::size_t size(uint32_t code) { return code < 60 ? kSize[code % 20] : 0; }
constexpr std::size_t flags_at(uint32_t code) { return kind_of(code) == kind::value ? size(code) : 8; }
constexpr std::size_t forced_at(uint32_t code) {
    std::size_t a = code < 60 ? kAlign[code % 20] : 1;
    return (9 + a - 1) / a * a;
}
constexpr std::size_t traced(uint32_t code, uint8_t length_byte) {
    return is_string(code) ? (length_byte > 126 ? 126u : length_byte) + 1u : size(code);
}
inline uint8_t *flags_of(const dbgvardsc_row &row) { return static_cast<uint8_t *>(row.cell) + flags_at(row.type_code); }
inline void *pointer_of(const dbgvardsc_row &row) {
    void *p = nullptr;
    std::memcpy(&p, row.cell, sizeof p);
    return p;
}
inline uint8_t *forced_value_of(const dbgvardsc_row &row) {
    return static_cast<uint8_t *>(row.cell) + forced_at(row.type_code);
}
inline const void *current(const dbgvardsc_row &row) {
    return kind_of(row.type_code) == kind::value ? row.cell : pointer_of(row);
}

}  // namespace rules

// ------------------------------------------------ a table of every kind ---

struct own_row {
    uint32_t code;
};
constexpr own_row kOwnRows[] = {
    {BOOL_VALUE},   {LINT_VALUE},    {STRING_VALUE},   {TIME_VALUE},    {BOOL_POINTER},
    {LREAL_POINTER}, {STRING_POINTER}, {INT_POINTER},   {BOOL_OUTPUT},  {UDINT_OUTPUT},
    {STRING_OUTPUT}, {DT_OUTPUT},     {NO_TYPE},        {STRING_OUTPUT}, {SINT_VALUE},
};
constexpr std::size_t kOwnCount = sizeof kOwnRows / sizeof kOwnRows[0];

// Cells laid out as the type rules place value, flags, pointer and
// forced_value; each located cell bound to a location of its own.
struct own_application {
    alignas(16) uint8_t cells[kOwnCount][160];
    alignas(16) uint8_t bound[kOwnCount][128];
    dbgvardsc_row rows[kOwnCount];

    void initialise(uint8_t seed) {
        std::memset(cells, 0, sizeof cells);
        for (std::size_t r = 0; r < kOwnCount; ++r) {
            uint32_t code = kOwnRows[r].code;
            for (std::size_t i = 0; i < sizeof bound[r]; ++i)
                bound[r][i] = static_cast<uint8_t>(seed * 13u + r * 29u + i);
            if (rules::kind_of(code) == rules::kind::value) {
                for (std::size_t i = 0; i < rules::size(code); ++i)
                    cells[r][i] = static_cast<uint8_t>(seed * 7u + r * 3u + i);
            } else if (rules::located(code)) {
                void *target = bound[r];
                std::memcpy(cells[r], &target, sizeof target);
            }
            // The retain bit stays put through every force and reset.
            if (rules::kind_of(code) != rules::kind::none && (seed + r) % 3 == 0)
                cells[r][rules::flags_at(code)] = RETAIN_FLAG;
            rows[r] = dbgvardsc_row{rules::kind_of(code) == rules::kind::none ? nullptr : cells[r], code};
        }
    }
};
own_application own;

// ------------------------------------------------------------- the model ---

struct model_entry {
    uint32_t index;
    std::vector<uint8_t> value;  // element-sized
};

struct model {
    std::span<const dbgvardsc_row> table;
    std::vector<uint32_t> trace;
    std::vector<model_entry> forces;      // entries of rows with a type
    std::vector<void *> original_binding;  // per row, null for value cells
    std::vector<uint8_t> other_flags;      // per row, the flag bits beside FORCE_FLAG
    std::vector<int> last_entry;           // per row, its newest entry in forces, or -1
    uint32_t buffer_used = 0;

    void reset() {
        trace.clear();
        forces.clear();
        last_entry.assign(table.size(), -1);
        buffer_used = 0;
    }
    // The last value a row was forced to, or null.
    const std::vector<uint8_t> *forced(uint32_t index) const {
        int e = last_entry[index];
        return e < 0 ? nullptr : &forces[static_cast<std::size_t>(e)].value;
    }
};

const dbgvardsc_row &row_of(const model &m, uint32_t index) { return m.table[index]; }

void capture_originals(model &m) {
    m.original_binding.assign(m.table.size(), nullptr);
    m.other_flags.assign(m.table.size(), 0);
    for (uint32_t i = 0; i < m.table.size(); ++i) {
        const dbgvardsc_row &row = m.table[i];
        if (rules::kind_of(row.type_code) == rules::kind::none) continue;
        if (rules::located(row.type_code)) m.original_binding[i] = rules::pointer_of(row);
        uint8_t flags = *rules::flags_of(row);
        if ((flags & FORCE_FLAG) != 0) fail("a cell is forced at the start of an input", i);
        m.other_flags[i] = flags;
    }
}

// What register_variable must return and do, applied to the model.
int32_t model_register(model &m, uint32_t index, const std::vector<uint8_t> *force) {
    if (index >= m.table.size()) return REGISTER_OK;
    if (m.trace.size() >= TRACE_LIST_SIZE) {
        m.reset();
        return TRACE_LIST_FULL;
    }
    m.trace.push_back(index);
    if (force == nullptr) return REGISTER_OK;
    uint32_t code = row_of(m, index).type_code;
    if (rules::kind_of(code) == rules::kind::none) return REGISTER_OK;
    if (m.forces.size() >= FORCE_LIST_SIZE) {
        m.reset();
        return FORCE_LIST_FULL;
    }
    std::size_t size = rules::size(code);
    if (rules::located(code)) {
        if (m.buffer_used + size > FORCE_BUFFER_SIZE) {
            m.reset();
            return FORCE_BUFFER_FULL;
        }
        m.buffer_used += static_cast<uint32_t>(size);
    }
    // Forcing a cell again gives every earlier entry of it the new value: the
    // model keeps the newest one, which forced() answers for all of them.
    std::vector<uint8_t> value(force->begin(), force->begin() + static_cast<std::ptrdiff_t>(size));
    m.last_entry[index] = static_cast<int>(m.forces.size());
    m.forces.push_back(model_entry{index, std::move(value)});
    return REGISTER_OK;
}

void check_state(const model &m) {
    if (dbg::trace_list_addvar_cursor != m.trace.size()) fail("trace cursor", dbg::trace_list_addvar_cursor);
    for (std::size_t i = 0; i < m.trace.size(); ++i)
        if (trace_list[i] != m.trace[i]) fail("trace_list entry", static_cast<long>(i));
    if (dbg::force_list_addvar_cursor != m.forces.size()) fail("force cursor", dbg::force_list_addvar_cursor);
    if (dbg::force_buffer_cursor != m.buffer_used) fail("force buffer cursor", dbg::force_buffer_cursor);

    // Entries and slots, one to one and in order.
    std::vector<const uint8_t *> newest_slot(m.table.size(), nullptr);
    uint32_t slot = 0;
    for (std::size_t e = 0; e < m.forces.size(); ++e) {
        const model_entry &me = m.forces[e];
        if (force_list[e].index != me.index) fail("force_list entry index", static_cast<long>(e));
        uint32_t code = row_of(m, me.index).type_code;
        if (!rules::located(code)) continue;
        if (force_list[e].saved_pointer != m.original_binding[me.index])
            fail("saved_pointer is not the binding before the first force", static_cast<long>(e));
        std::size_t size = rules::size(code);
        const std::vector<uint8_t> *last = m.forced(me.index);
        if (std::memcmp(force_buffer + slot, last->data(), size) != 0)
            fail("a slot does not hold its cell's forced value", static_cast<long>(e));
        newest_slot[me.index] = force_buffer + slot;
        slot += static_cast<uint32_t>(size);
    }

    // The cells.
    for (uint32_t i = 0; i < m.table.size(); ++i) {
        const dbgvardsc_row &row = m.table[i];
        uint32_t code = row.type_code;
        if (rules::kind_of(code) == rules::kind::none) continue;
        uint8_t flags = *rules::flags_of(row);
        const std::vector<uint8_t> *value = m.forced(i);
        if (((flags & FORCE_FLAG) != 0) != (value != nullptr)) fail("FORCE_FLAG on a cell", i);
        if ((flags & ~FORCE_FLAG) != m.other_flags[i]) fail("a flag bit other than FORCE_FLAG moved", i);
        std::size_t size = rules::size(code);
        if (rules::located(code)) {
            const void *pointer = rules::pointer_of(row);
            if (value == nullptr) {
                if (pointer != m.original_binding[i]) fail("an unforced cell is not bound where it was", i);
            } else {
                if (pointer != newest_slot[i]) fail("a forced cell does not point at its newest slot", i);
                if (std::memcmp(rules::forced_value_of(row), value->data(), size) != 0)
                    fail("forced_value differs from the forced value", i);
            }
        } else if (value != nullptr && std::memcmp(row.cell, value->data(), size) != 0) {
            fail("a forced value cell does not hold the forced value", i);
        }
    }
}

// The sample the trace pass must produce from the memory as it is now.
std::vector<uint8_t> expected_sample(const model &m) {
    std::vector<uint8_t> out;
    for (uint32_t index : m.trace) {
        const dbgvardsc_row &row = m.table[index];
        uint32_t code = row.type_code;
        if (rules::kind_of(code) == rules::kind::none) continue;
        const auto *source = static_cast<const uint8_t *>(rules::current(row));
        std::size_t count = rules::traced(code, rules::is_string(code) ? source[0] : 0);
        if (out.size() + count >= TRACE_BUFFER_SIZE) break;
        if (rules::is_string(code)) {
            out.push_back(static_cast<uint8_t>(count - 1));
            out.insert(out.end(), source + 1, source + count);
        } else {
            out.insert(out.end(), source, source + count);
        }
    }
    return out;
}

void check_sample_and_outputs(const model &m, const std::vector<uint8_t> &expected) {
    uint32_t size = dbg::sample_size();
    if (size != expected.size()) fail("sample size", size);
    ++publications;
    if (size != 0 && std::memcmp(trace_buffer, expected.data(), size) != 0) fail("sample bytes");
    // Forced values in the sample, whatever the program did.
    std::size_t at = 0;
    for (uint32_t index : m.trace) {
        const dbgvardsc_row &row = m.table[index];
        uint32_t code = row.type_code;
        if (rules::kind_of(code) == rules::kind::none) continue;
        const auto *source = static_cast<const uint8_t *>(rules::current(row));
        std::size_t count = rules::traced(code, rules::is_string(code) ? source[0] : 0);
        if (at + count >= TRACE_BUFFER_SIZE) {
            ++cut_samples;
            break;
        }
        if (const std::vector<uint8_t> *value = m.forced(index)) {
            bool shown = rules::is_string(code)
                             ? count == rules::traced(code, (*value)[0]) &&
                                   std::memcmp(trace_buffer + at + 1, value->data() + 1, count - 1) == 0
                             : std::memcmp(trace_buffer + at, value->data(), count) == 0;
            if (!shown) fail("a forced value is missing from the sample", index);
        }
        at += count;
    }
    // Forced outputs' bound locations hold the forced value.
    for (std::size_t e = 0; e < m.forces.size(); ++e) {
        uint32_t index = m.forces[e].index;
        uint32_t code = m.table[index].type_code;
        if (rules::kind_of(code) != rules::kind::output) continue;
        const std::vector<uint8_t> *value = m.forced(index);
        if (std::memcmp(m.original_binding[index], value->data(), value->size()) != 0)
            fail("a forced output's location does not hold the forced value", index);
    }
}

// ----------------------------------------------------------- the two APIs ---

struct api {
    bool module_table;
    int32_t reg(uint32_t index, const void *force) const {
        return module_table ? RegisterDebugVariable(index, const_cast<void *>(force))
                            : dbg::register_variable(own.rows, index, force);
    }
    void reset() const {
        if (module_table) {
            ResetDebugVariables();
        } else {
            dbg::reset_variables(own.rows);
        }
    }
};

void set_inputs(uint16_t bits) {
    IEC_BOOL *inputs[] = {&var10, &var11, &var12, &var13, &var14, &var15, &var16, &var17, &var18};
    for (int i = 0; i < 9; ++i) *inputs[i] = static_cast<IEC_BOOL>((bits >> i) & 1u);
}

bool started_module = false;


}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::atexit(print_stats);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    plc::fake::reset();
    input in(data, size);
    const api a{(in.byte() & 1u) == 0};

    // A clean start: what the previous input registered is released, then
    // the cells are initialised and the lists emptied.
    model m;
    if (started_module) {
        ResetDebugVariables();
        __cleanup();
        started_module = false;
    }
    dbg::reset_variables(own.rows);
    if (a.module_table) {
        __init();
        started_module = true;
        resumeDebug();  // the debugger on; no section to give back when host-driven
        m.table = dbg::module_table();
    } else {
        own.initialise(in.byte());
        dbg::forget_registrations();
        dbg::start_publication();
        __DEBUG = 1;
        m.table = own.rows;
    }
    capture_originals(m);
    m.reset();
    check_state(m);

    const uint32_t rows = static_cast<uint32_t>(m.table.size());
    std::vector<uint8_t> force(rules::string_size);
    while (!in.done()) {
        uint8_t op = in.byte();
        switch (op % 8) {
            case 0:
            case 1:
            case 2: {
                // Register; the index mostly within the table, a force value
                // made of the next bytes of the input.
                uint8_t which = in.byte();
                uint32_t index = which < 0xF0 ? which % rows : which < 0xFF ? rows + (which & 0xF) : in.u32();
                bool forced = (op & 0x80) != 0;
                for (uint8_t &b : force) b = 0;
                if (forced) {
                    uint32_t code = index < rows ? m.table[index].type_code : BOOL_VALUE;
                    std::size_t n = rules::size(code);
                    for (std::size_t i = 0; i < n; ++i) force[i] = in.byte();
                }
                int32_t expected = model_register(m, index, forced ? &force : nullptr);
                int32_t got = a.reg(index, forced ? force.data() : nullptr);
                if (got != expected) fail("RegisterDebugVariable result", got);
                ++results[expected];
                break;
            }
            case 3: {
                // Many registrations at once, to reach the limits quickly.
                uint32_t count = 1 + in.byte() * 5u;
                uint8_t start = in.byte();
                bool forced = (op & 0x80) != 0;
                for (uint32_t k = 0; k < count; ++k) {
                    uint32_t index = (start + k * 7u) % rows;
                    std::size_t n = rules::size(m.table[index].type_code);
                    for (std::size_t i = 0; i < n; ++i) force[i] = static_cast<uint8_t>(start + k + i);
                    int32_t expected = model_register(m, index, forced ? &force : nullptr);
                    int32_t got = a.reg(index, forced ? force.data() : nullptr);
                    if (got != expected) fail("RegisterDebugVariable result in a run", got);
                    ++results[expected];
                }
                break;
            }
            case 4:
                a.reset();
                m.reset();
                break;
            case 5:
            case 6: {
                // A publication; on the module table sometimes a whole cycle
                // of the program with new inputs first.
                bool cycle = a.module_table && (op & 0x80) != 0;
                if (cycle) {
                    uint16_t bits = static_cast<uint16_t>(in.byte() | in.byte() << 8);
                    set_inputs(bits);
                    config_run__(__tick + 1);  // the program alone
                }
                if (a.module_table) {
                    // The force pass runs first and puts forced values back in
                    // place, so the sample is compared with memory afterwards.
                    __publish_debug();
                    check_sample_and_outputs(m, expected_sample(m));
                    FreeDebugData();
                } else {
                    dbg::force_pass(own.rows);
                    std::vector<uint8_t> expected = expected_sample(m);
                    dbg::trace_pass(own.rows);
                    check_sample_and_outputs(m, expected);
                }
                break;
            }
            default:
                if (!a.module_table) {
                    // The program of our own table writes its unforced cells
                    // and outputs (as generated code would, skipping forced
                    // ones), and changes a STRING's length byte to anything.
                    uint8_t v = in.byte();
                    for (uint32_t i = 0; i < rows; ++i) {
                        const dbgvardsc_row &row = m.table[i];
                        uint32_t code = row.type_code;
                        if (rules::kind_of(code) == rules::kind::none) continue;
                        if ((*rules::flags_of(row) & FORCE_FLAG) != 0) continue;
                        auto *target = static_cast<uint8_t *>(rules::kind_of(code) == rules::kind::value
                                                                  ? row.cell
                                                                  : rules::pointer_of(row));
                        if (rules::kind_of(code) == rules::kind::pointer) continue;  // inputs: the host's
                        target[0] = static_cast<uint8_t>(v + i);
                    }
                }
                break;
        }
        check_state(m);
    }
    a.reset();
    m.reset();
    check_state(m);
    return 0;
}
