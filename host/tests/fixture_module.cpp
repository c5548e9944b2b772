// A module with an application of its own, for plc-host's tests: the
// runtime and the debugger of the real module around two program instances
// whose variables cover every kind of cell (value, pointer, output), every
// size of located variable, arrays, a struct, an enumeration, a subrange,
// STRING, LREAL, the times and dates, and a configuration global. Its map,
// fixture_module.json, is copied beside the built module as plc-build puts
// OUT.json beside OUT.so.
//
//   CONFIGURATION C  VAR_GLOBAL LIMIT : INT := 50; END_VAR
//   RESOURCE RES0: TASK FAST (every tick) runs M : MAIN; TASK SLOW (every
//   second tick) runs S : SLOW.
//
//   MAIN:  LAMP AT %QX0.0 := RUN (AT %IX0.0);  VALVE AT %QD2 := LEVEL (AT %IW3) / 10.0;
//          TOTAL AT %MD4 := TOTAL + LEVEL;  STATE: IDLE -> RUNNING when RUN,
//          RUNNING -> DONE when ELAPSED >= T#100ms;  while RUN: A[i] += i,
//          P.X += 0.5, ELAPSED += T#20ms, PCT := MIN(PCT + 10, 100);
//          P.Y := P.X * 2;  MSG := 'idle' / 'running' / 'done';  W := UI;  DW := UD.
//   SLOW:  RATIO_OK := LIMIT > 10;  STATE := STATE + 1 (a UDINT counter);
//          LOG : ARRAY[1..40] OF STRING, 'entry 1' ... 'entry 40' at the start,
//          LOG[40] := 'odd' or 'even' by STATE. Forty STRINGs are more than
//          one trace sample holds (4095 bytes), so plc-host traces the map
//          in part.
//
// Every cell is read and written through one relaxed atomic access, as the
// generated code does, and never written while the debugger forces it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "debug_table.h"
#include "plc_runtime.h"
#include "relaxed_bytes.h"

template <class T>
struct vcell {
    T value;
    uint8_t flags;
};
template <class T>
struct pcell {
    T *pointer;
    uint8_t flags;
    T forced_value;
};

namespace {

using plc::relaxed_copy;
using plc::relaxed_load;
using plc::relaxed_store;

bool forced(const uint8_t &flags) {
    return (std::atomic_ref<uint8_t>(const_cast<uint8_t &>(flags)).load(std::memory_order_acquire) & FORCE_FLAG) != 0;
}
template <class T>
T get(const vcell<T> &c) {
    return relaxed_load(&c.value);
}
template <class T>
void put(vcell<T> &c, T v) {
    if (!forced(c.flags)) relaxed_store(&c.value, v);
}
template <class T>
T get(const pcell<T> &c) {
    if (forced(c.flags)) return relaxed_load(&c.forced_value);
    return relaxed_load(relaxed_load(&c.pointer));
}
template <class T>
void put(pcell<T> &c, T v) {
    if (!forced(c.flags)) relaxed_store(relaxed_load(&c.pointer), v);
}
template <class T>
void bind(pcell<T> &c, T *const &pointer_variable, T initial) {
    T *bound = relaxed_load(&pointer_variable);
    relaxed_store(&c.pointer, bound);
    relaxed_store(bound, initial);
}

// TIME, DATE, TOD, DT as one word: seconds in the low half, nanoseconds in the high.
constexpr uint64_t pair(int32_t sec, int32_t nsec) {
    return static_cast<uint64_t>(static_cast<uint32_t>(sec)) | (static_cast<uint64_t>(static_cast<uint32_t>(nsec)) << 32);
}
int64_t ns_of(uint64_t w) {
    return static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(w))) * 1000000000 +
           static_cast<int32_t>(static_cast<uint32_t>(w >> 32));
}
uint64_t of_ns(int64_t ns) {
    int64_t sec = ns / 1000000000, nsec = ns % 1000000000;
    if (nsec < 0) nsec += 1000000000, --sec;
    return pair(static_cast<int32_t>(sec), static_cast<int32_t>(nsec));
}

void put_string(vcell<IEC_STRING> &c, const char *text) {
    if (forced(c.flags)) return;
    IEC_STRING s{};
    const std::size_t n = std::strlen(text);
    s.len = static_cast<int8_t>(n);
    std::memcpy(s.body, text, n);
    relaxed_copy(&c.value, &s, sizeof s);
}

}  // namespace

namespace fixture {

struct MAIN {
    pcell<IEC_BOOL> LAMP;
    pcell<float> VALVE;
    pcell<IEC_BOOL> RUN;
    pcell<int16_t> LEVEL;
    pcell<int32_t> TOTAL;
    vcell<int32_t> A[3];
    struct {
        vcell<double> X, Y;
    } P;
    vcell<int16_t> STATE;
    vcell<uint8_t> PCT;
    vcell<IEC_STRING> MSG;
    vcell<uint64_t> ELAPSED, DAY, NOON, STAMP;
    vcell<int8_t> SI;
    vcell<uint16_t> UI;
    vcell<uint32_t> UD;
    vcell<uint64_t> UL;
    vcell<int64_t> LI;
    vcell<uint8_t> B;
    vcell<uint16_t> W;
    vcell<uint32_t> DW;
    vcell<uint64_t> LW;
};

struct SLOW {
    vcell<IEC_BOOL> RATIO_OK;
    vcell<uint32_t> STATE;
    vcell<IEC_STRING> LOG[40];
};

}  // namespace fixture

using fixture::MAIN;
using fixture::SLOW;

#define EXPORT __attribute__((visibility("default")))

extern "C" {

// The I/O image, numbered in the order of declaration, and its pointer
// variables.
EXPORT IEC_BOOL var0 = 0;
EXPORT float var1 = 0;
EXPORT IEC_BOOL var2 = 0;
EXPORT int16_t var3 = 0;
EXPORT int32_t var4 = 0;
EXPORT IEC_BOOL *__QX0_0 = &var0;
EXPORT float *__QD2 = &var1;
EXPORT IEC_BOOL *__IX0_0 = &var2;
EXPORT int16_t *__IW3 = &var3;
EXPORT int32_t *__MD4 = &var4;

EXPORT MAIN RES0__M;
EXPORT SLOW RES0__S;
EXPORT vcell<int16_t> CONFIG__LIMIT;

EXPORT uint64_t common_ticktime__ = 20000000ULL;
EXPORT uint32_t greatest_tick_count__ = 0;

// Nothing of this application is retained.
EXPORT uint32_t GetRetainSize(void) { return 0; }

}  // extern "C"

namespace {

void MAIN_init(MAIN &m) {
    bind(m.LAMP, __QX0_0, IEC_BOOL{0});
    bind(m.VALVE, __QD2, 0.0f);
    bind(m.RUN, __IX0_0, IEC_BOOL{0});
    bind(m.LEVEL, __IW3, int16_t{0});
    bind(m.TOTAL, __MD4, int32_t{0});
    for (auto &a : m.A) relaxed_store(&a.value, int32_t{0});
    relaxed_store(&m.P.X.value, 0.0);
    relaxed_store(&m.P.Y.value, 0.0);
    relaxed_store(&m.STATE.value, int16_t{0});
    relaxed_store(&m.PCT.value, uint8_t{0});
    relaxed_copy(&m.MSG.value, "\4idle", 5);
    relaxed_store(&m.ELAPSED.value, uint64_t{0});
    relaxed_store(&m.DAY.value, pair(1798070400, 0));          // D#2026-12-24
    relaxed_store(&m.NOON.value, pair(43200, 500000000));      // TOD#12:00:00.5
    relaxed_store(&m.STAMP.value, pair(1798113600, 0));        // DT#2026-12-24-12:00:00
    relaxed_store(&m.SI.value, int8_t{-128});
    relaxed_store(&m.UI.value, uint16_t{65535});
    relaxed_store(&m.UD.value, uint32_t{4000000000u});
    relaxed_store(&m.UL.value, ~uint64_t{0});
    relaxed_store(&m.LI.value, int64_t{-5});
    relaxed_store(&m.B.value, uint8_t{0xf0});
    relaxed_store(&m.W.value, uint16_t{0});
    relaxed_store(&m.DW.value, uint32_t{0});
    relaxed_store(&m.LW.value, uint64_t{0x8000000000000001ull});
}

void MAIN_body(MAIN &m) {
    const IEC_BOOL run = get(m.RUN);
    put(m.LAMP, run);
    const int16_t level = get(m.LEVEL);
    put(m.VALVE, static_cast<float>(level) / 10.0f);
    put(m.TOTAL, static_cast<int32_t>(static_cast<uint32_t>(get(m.TOTAL)) + static_cast<uint32_t>(level)));
    if (run) {
        for (int i = 0; i < 3; ++i) put(m.A[i], get(m.A[i]) + i + 1);
        put(m.P.X, get(m.P.X) + 0.5);
        put(m.ELAPSED, of_ns(ns_of(get(m.ELAPSED)) + 20000000));
        put(m.PCT, static_cast<uint8_t>(get(m.PCT) + 10 > 100 ? 100 : get(m.PCT) + 10));
    }
    put(m.P.Y, get(m.P.X) * 2);
    const int16_t state = get(m.STATE);
    if (state == 0 && run) put(m.STATE, int16_t{1});
    if (state == 1 && ns_of(get(m.ELAPSED)) >= 100000000) put(m.STATE, int16_t{2});
    const int16_t now = get(m.STATE);
    put_string(m.MSG, now == 0 ? "idle" : now == 1 ? "running" : "done");
    put(m.W, get(m.UI));
    put(m.DW, get(m.UD));
}

void SLOW_init(SLOW &s) {
    relaxed_store(&s.RATIO_OK.value, IEC_BOOL{0});
    relaxed_store(&s.STATE.value, uint32_t{0});
    for (int i = 0; i < 40; ++i) {
        const std::string text = "entry " + std::to_string(i + 1);
        IEC_STRING v{};
        v.len = static_cast<int8_t>(text.size());
        std::memcpy(v.body, text.data(), text.size());
        relaxed_copy(&s.LOG[i].value, &v, sizeof v);
    }
}

void SLOW_body(SLOW &s) {
    put(s.RATIO_OK, static_cast<IEC_BOOL>(get(CONFIG__LIMIT) > 10 ? 1 : 0));
    put(s.STATE, get(s.STATE) + 1);
    put_string(s.LOG[39], get(s.STATE) % 2 == 1 ? "odd" : "even");
}

#define ROW(cell, code) dbgvardsc_row{static_cast<void *>(&(cell)), code}

const dbgvardsc_row kRows[] = {
    ROW(RES0__M.LAMP, BOOL_OUTPUT),     ROW(RES0__M.VALVE, REAL_OUTPUT),  ROW(RES0__M.RUN, BOOL_POINTER),
    ROW(RES0__M.LEVEL, INT_POINTER),    ROW(RES0__M.TOTAL, DINT_OUTPUT),  ROW(RES0__M.A[0], DINT_VALUE),
    ROW(RES0__M.A[1], DINT_VALUE),      ROW(RES0__M.A[2], DINT_VALUE),    ROW(RES0__M.P.X, LREAL_VALUE),
    ROW(RES0__M.P.Y, LREAL_VALUE),      ROW(RES0__M.STATE, INT_VALUE),    ROW(RES0__M.PCT, USINT_VALUE),
    ROW(RES0__M.MSG, STRING_VALUE),     ROW(RES0__M.ELAPSED, TIME_VALUE), ROW(RES0__M.DAY, DATE_VALUE),
    ROW(RES0__M.NOON, TOD_VALUE),       ROW(RES0__M.STAMP, DT_VALUE),     ROW(RES0__M.SI, SINT_VALUE),
    ROW(RES0__M.UI, UINT_VALUE),        ROW(RES0__M.UD, UDINT_VALUE),     ROW(RES0__M.UL, ULINT_VALUE),
    ROW(RES0__M.LI, LINT_VALUE),        ROW(RES0__M.B, BYTE_VALUE),       ROW(RES0__M.W, WORD_VALUE),
    ROW(RES0__M.DW, DWORD_VALUE),       ROW(RES0__M.LW, LWORD_VALUE),     ROW(RES0__S.RATIO_OK, BOOL_VALUE),
    ROW(RES0__S.STATE, UDINT_VALUE),
#define LOG_ROW(i) ROW(RES0__S.LOG[i], STRING_VALUE)
    LOG_ROW(0),  LOG_ROW(1),  LOG_ROW(2),  LOG_ROW(3),  LOG_ROW(4),  LOG_ROW(5),  LOG_ROW(6),  LOG_ROW(7),
    LOG_ROW(8),  LOG_ROW(9),  LOG_ROW(10), LOG_ROW(11), LOG_ROW(12), LOG_ROW(13), LOG_ROW(14), LOG_ROW(15),
    LOG_ROW(16), LOG_ROW(17), LOG_ROW(18), LOG_ROW(19), LOG_ROW(20), LOG_ROW(21), LOG_ROW(22), LOG_ROW(23),
    LOG_ROW(24), LOG_ROW(25), LOG_ROW(26), LOG_ROW(27), LOG_ROW(28), LOG_ROW(29), LOG_ROW(30), LOG_ROW(31),
    LOG_ROW(32), LOG_ROW(33), LOG_ROW(34), LOG_ROW(35), LOG_ROW(36), LOG_ROW(37), LOG_ROW(38), LOG_ROW(39),
#undef LOG_ROW
    ROW(CONFIG__LIMIT, INT_VALUE),
};

}  // namespace

namespace plc::debugger {
std::span<const dbgvardsc_row> module_table() noexcept { return kRows; }
void save_retained() noexcept {}
void restore_retained() noexcept {}
}  // namespace plc::debugger

extern "C" EXPORT void config_init__(void) {
    MAIN_init(RES0__M);
    SLOW_init(RES0__S);
    relaxed_store(&CONFIG__LIMIT.value, int16_t{50});
}

extern "C" EXPORT void config_run__(uint32_t tick) {
    MAIN_body(RES0__M);
    if (tick % 2 == 0) SLOW_body(RES0__S);
}
