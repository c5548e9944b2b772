/* register_module.c - a small module with word, double-word and long located
 * variables, REAL and LREAL among them, for the Modbus tests of plc-host
 * (register_module.json is its variable map). It has the module's interface
 * that plc-host uses: the threaded lifecycle with a re-armable timer, a
 * debug table with traces and forces, and log rings; its program is
 *
 *   LEVEL_OUT := RAW_LEVEL * 2;       (%QW0 := %IW0 * 2, INT)
 *   COUNT_OUT := COUNT_IN + 1;        (%QD2 := %ID2 + 1, DINT)
 *   FLOW      := FLOW_RAW * SCALE;    (%QD4 := %ID4 * %MD16, REAL)
 *   TOTAL     := TOTAL + FLOW;        (%QL8, LREAL, while RUN)
 *   MOTOR     := START AND RUN;       (%QX0.0 := %IX0.0 AND %MX1.0)
 *   BIG_OUT   := BIG_IN;              (%QL12 := %IL8, LINT)
 *
 * Every located variable's value lives in its image cell varN; the program
 * reads an input through its force, and an output that is forced keeps the
 * forced value in its cell. Cells are touched with relaxed atomics.
 */
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

/* The module interface's types and constants, written out here: the public
 * header also declares this build's own image (var0..var18 as BOOL bytes),
 * which this module replaces with cells of other types. */
typedef struct {
    void *cell;
    uint32_t type_code;
} dbgvardsc_row;
typedef void (*variable_visitor)(dbgvardsc_row *row);
enum {
    REAL_POINTER = 20, LREAL_POINTER, SINT_POINTER, INT_POINTER, DINT_POINTER, LINT_POINTER,
    BOOL_POINTER = 35,
    REAL_OUTPUT = 40, LREAL_OUTPUT, SINT_OUTPUT, INT_OUTPUT, DINT_OUTPUT, LINT_OUTPUT,
    BOOL_OUTPUT = 55
};
enum { REGISTER_OK = 0, TRACE_LIST_FULL = 1 };
#define TRACE_BUFFER_SIZE 4096
#define LOG_LEVELS 4

#define EXPORT __attribute__((visibility("default")))
#define LOAD(p) __atomic_load_n((p), __ATOMIC_RELAXED)
#define STORE(p, v) __atomic_store_n((p), (v), __ATOMIC_RELAXED)

/* ---- the image: var0..var12 in declaration order ---- */
EXPORT int16_t var0;   /* %IW0  RAW_LEVEL INT */
EXPORT int32_t var1;   /* %ID2  COUNT_IN DINT */
EXPORT float var2;     /* %ID4  FLOW_RAW REAL */
EXPORT int64_t var3;   /* %IL8  BIG_IN LINT */
EXPORT uint8_t var4;   /* %IX0.0 START BOOL */
EXPORT int16_t var5;   /* %QW0  LEVEL_OUT INT */
EXPORT int32_t var6;   /* %QD2  COUNT_OUT DINT */
EXPORT float var7;     /* %QD4  FLOW REAL */
EXPORT double var8;    /* %QL8  TOTAL LREAL */
EXPORT int64_t var9;   /* %QL12 BIG_OUT LINT */
EXPORT uint8_t var10;  /* %QX0.0 MOTOR BOOL */
EXPORT float var11;    /* %MD16 SCALE REAL */
EXPORT uint8_t var12;  /* %MX1.0 RUN BOOL */
EXPORT int16_t var13;  /* %MW20 SPARE_W INT (-10..100) */
EXPORT int64_t var14;  /* %ML24 SPARE_L LINT */
EXPORT int8_t var15;   /* %MB30 SMALL SINT */

/* Pointer variables, as a generated module has them. */
EXPORT int16_t *__IW0 = &var0;
EXPORT int32_t *__ID2 = &var1;
EXPORT float *__ID4 = &var2;
EXPORT int64_t *__IL8 = &var3;
EXPORT uint8_t *__IX0_0 = &var4;
EXPORT int16_t *__QW0 = &var5;
EXPORT int32_t *__QD2 = &var6;
EXPORT float *__QD4 = &var7;
EXPORT double *__QL8 = &var8;
EXPORT int64_t *__QL12 = &var9;
EXPORT uint8_t *__QX0_0 = &var10;
EXPORT float *__MD16 = &var11;
EXPORT uint8_t *__MX1_0 = &var12;
EXPORT int16_t *__MW20 = &var13;
EXPORT int64_t *__ML24 = &var14;
EXPORT int8_t *__MB30 = &var15;

#define NVARS 16
static void *const cells[NVARS] = {&var0, &var1, &var2, &var3, &var4, &var5, &var6, &var7,
                                   &var8, &var9, &var10, &var11, &var12, &var13, &var14, &var15};
static const uint32_t sizes[NVARS] = {2, 4, 4, 8, 1, 2, 4, 4, 8, 8, 1, 4, 1, 2, 8, 1};
/* Inputs and memory: pointer-cell codes; outputs: output-cell codes. */
static const uint32_t codes[NVARS] = {INT_POINTER, DINT_POINTER, REAL_POINTER, LINT_POINTER, BOOL_POINTER, INT_OUTPUT,
                                      DINT_OUTPUT, REAL_OUTPUT, LREAL_OUTPUT, LINT_OUTPUT, BOOL_OUTPUT, REAL_POINTER,
                                      BOOL_POINTER, INT_POINTER, LINT_POINTER, SINT_POINTER};

EXPORT uint8_t trace_buffer[TRACE_BUFFER_SIZE];

/* ---- lifecycle ---- */
EXPORT uint32_t __tick;
EXPORT uint32_t greatest_tick_count__;
EXPORT uint64_t common_ticktime__ = 20000000;
EXPORT char *PLC_ID;

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake = PTHREAD_COND_INITIALIZER;   /* timer re-armed, stop */
static pthread_cond_t sample = PTHREAD_COND_INITIALIZER; /* a sample, or the stop */
static pthread_t thread;
static int running, shutting_down;
static struct timespec due;
static uint64_t period_ns;

/* Debugger state, under lock. */
static uint32_t traced[NVARS * 4];
static uint32_t ntraced;
static int forced[NVARS];
static uint64_t forced_value[NVARS];
static int sample_ready, sample_taken = 1;
static uint32_t sample_tick, sample_size;

static void add_ns(struct timespec *t, uint64_t ns) {
    t->tv_sec += (time_t)(ns / 1000000000u);
    t->tv_nsec += (long)(ns % 1000000000u);
    if (t->tv_nsec >= 1000000000L) {
        t->tv_sec += 1;
        t->tv_nsec -= 1000000000L;
    }
}

static uint64_t get(int i) {
    uint64_t v = 0;
    switch (sizes[i]) {
    case 1: v = LOAD((uint8_t *)cells[i]); break;
    case 2: v = LOAD((uint16_t *)cells[i]); break;
    case 4: v = LOAD((uint32_t *)cells[i]); break;
    default: v = LOAD((uint64_t *)cells[i]); break;
    }
    return v;
}

static void put(int i, uint64_t v) {
    switch (sizes[i]) {
    case 1: STORE((uint8_t *)cells[i], (uint8_t)v); break;
    case 2: STORE((uint16_t *)cells[i], (uint16_t)v); break;
    case 4: STORE((uint32_t *)cells[i], (uint32_t)v); break;
    default: STORE((uint64_t *)cells[i], v); break;
    }
}

/* What the program reads: the force while one holds (caller holds lock). */
static uint64_t in(int i) { return forced[i] ? forced_value[i] : get(i); }
static void out(int i, uint64_t v) {
    if (!forced[i]) put(i, v);
}
static float f32(uint64_t v) {
    float f;
    uint32_t b = (uint32_t)v;
    memcpy(&f, &b, 4);
    return f;
}
static uint64_t bits32(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}
static double f64(uint64_t v) {
    double d;
    memcpy(&d, &v, 8);
    return d;
}
static uint64_t bits64(double d) {
    uint64_t b;
    memcpy(&b, &d, 8);
    return b;
}

static void cycle(void) {
    STORE(&__tick, LOAD(&__tick) + 1);
    pthread_mutex_lock(&lock);
    out(5, (uint16_t)(int16_t)((int16_t)in(0) * 2));
    out(6, (uint32_t)((int32_t)in(1) + 1));
    const float flow = f32(in(2)) * f32(in(11));
    out(7, bits32(flow));
    if (in(12) & 0xFF) out(8, bits64(f64(in(8)) + flow));
    out(10, ((in(4) & 0xFF) && (in(12) & 0xFF)) ? 1 : 0);
    out(9, in(3));
    for (int i = 0; i < NVARS; ++i)
        if (forced[i]) put(i, forced_value[i]);
    if (sample_taken) {
        uint32_t at = 0;
        for (uint32_t k = 0; k < ntraced && at + 8 <= TRACE_BUFFER_SIZE; ++k) {
            const uint64_t v = in((int)traced[k]);
            memcpy(trace_buffer + at, &v, sizes[traced[k]]);
            at += sizes[traced[k]];
        }
        sample_tick = LOAD(&__tick);
        sample_size = at;
        sample_ready = 1;
        sample_taken = 0;
        pthread_cond_broadcast(&sample);
    }
    pthread_mutex_unlock(&lock);
}

static void *loop(void *arg) {
    (void)arg;
    pthread_mutex_lock(&lock);
    while (!shutting_down) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > due.tv_sec || (now.tv_sec == due.tv_sec && now.tv_nsec >= due.tv_nsec)) {
            add_ns(&due, period_ns);
            pthread_mutex_unlock(&lock);
            cycle();
            pthread_mutex_lock(&lock);
            continue;
        }
        pthread_cond_timedwait(&wake, &lock, &due);
    }
    pthread_mutex_unlock(&lock);
    return 0;
}

EXPORT void PLC_SetTimer(int64_t delay, uint64_t period) {
    pthread_mutex_lock(&lock);
    clock_gettime(CLOCK_MONOTONIC, &due);
    add_ns(&due, delay > 0 ? (uint64_t)delay : 0);
    period_ns = period != 0 ? period : 1000000;
    pthread_cond_broadcast(&wake);
    pthread_mutex_unlock(&lock);
}

EXPORT int startPLC(void) {
    if (running) return 1;
    uint64_t tick = LOAD(&common_ticktime__);
    if (tick == 0) tick = 1000000;
    STORE((uint32_t *)&var11, (uint32_t)bits32(1.0f)); /* SCALE */
    shutting_down = 0;
    sample_taken = 1;
    sample_ready = 0;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&wake, &attr);
    PLC_SetTimer((int64_t)tick, tick);
    if (pthread_create(&thread, 0, loop, 0) != 0) return 1;
    running = 1;
    return 0;
}

EXPORT void stopPLC(void) {
    if (!running) return;
    pthread_mutex_lock(&lock);
    shutting_down = 1;
    sample_ready = 1; /* an empty sample wakes a waiting collector */
    sample_size = 0;
    pthread_cond_broadcast(&wake);
    pthread_cond_broadcast(&sample);
    pthread_mutex_unlock(&lock);
    pthread_join(thread, 0);
    running = 0;
}

/* ---- debugger ---- */

EXPORT void __for_each_variable_do(variable_visitor visitor) {
    for (int i = 0; i < NVARS; ++i) {
        dbgvardsc_row row = {cells[i], codes[i]};
        visitor(&row);
    }
}

EXPORT int32_t suspendDebug(int32_t disable) {
    (void)disable;
    return 0;
}
EXPORT void resumeDebug(void) {}

EXPORT void ResetDebugVariables(void) {
    pthread_mutex_lock(&lock);
    ntraced = 0;
    memset(forced, 0, sizeof forced);
    pthread_mutex_unlock(&lock);
}

EXPORT int32_t RegisterDebugVariable(uint32_t index, void *force) {
    if (index >= NVARS) return REGISTER_OK;
    pthread_mutex_lock(&lock);
    int32_t r = REGISTER_OK;
    if (ntraced >= sizeof traced / sizeof traced[0]) {
        r = TRACE_LIST_FULL;
    } else {
        traced[ntraced++] = index;
        if (force != 0) {
            uint64_t v = 0;
            memcpy(&v, force, sizes[index]);
            forced_value[index] = v;
            forced[index] = 1;
        }
    }
    pthread_mutex_unlock(&lock);
    return r;
}

EXPORT int32_t GetDebugData(uint32_t *tick, uint32_t *size, void **buffer) {
    pthread_mutex_lock(&lock);
    while (!sample_ready && running) pthread_cond_wait(&sample, &lock);
    *tick = sample_tick;
    *size = sample_size;
    *buffer = trace_buffer;
    const int stopped = shutting_down || !running;
    sample_ready = 0;
    pthread_mutex_unlock(&lock);
    return stopped && *size == 0 ? 1 : 0;
}

EXPORT void FreeDebugData(void) {
    pthread_mutex_lock(&lock);
    sample_taken = 1;
    pthread_mutex_unlock(&lock);
}

/* ---- logs: a short list per level ---- */
#define LOG_KEEP 256
#define LOG_TEXT 200
static struct {
    uint32_t count;
    struct {
        uint32_t size, tick, sec, nsec;
        char text[LOG_TEXT];
    } m[LOG_KEEP];
} logs[LOG_LEVELS];

EXPORT int LogMessage(uint8_t level, char *buf, uint32_t size) {
    if (level >= LOG_LEVELS) return 0;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    pthread_mutex_lock(&lock);
    const uint32_t k = logs[level].count % LOG_KEEP;
    if (size > LOG_TEXT) size = LOG_TEXT;
    memcpy(logs[level].m[k].text, buf, size);
    logs[level].m[k].size = size;
    logs[level].m[k].tick = LOAD(&__tick);
    logs[level].m[k].sec = (uint32_t)now.tv_sec;
    logs[level].m[k].nsec = (uint32_t)(now.tv_nsec / 1000000 * 1000000);
    logs[level].count++;
    pthread_mutex_unlock(&lock);
    return 1;
}

EXPORT uint32_t GetLogCount(uint8_t level) {
    if (level >= LOG_LEVELS) return 0;
    pthread_mutex_lock(&lock);
    const uint32_t n = logs[level].count;
    pthread_mutex_unlock(&lock);
    return n;
}

EXPORT uint32_t GetLogMessage(uint8_t level, uint32_t msgidx, char *buf, uint32_t max_size,
                              uint32_t *tick, uint32_t *tv_sec, uint32_t *tv_nsec) {
    if (level >= LOG_LEVELS) return 0;
    pthread_mutex_lock(&lock);
    uint32_t size = 0;
    if (msgidx < logs[level].count && logs[level].count - msgidx <= LOG_KEEP) {
        const uint32_t k = msgidx % LOG_KEEP;
        size = logs[level].m[k].size;
        memcpy(buf, logs[level].m[k].text, size < max_size ? size : max_size);
        *tick = logs[level].m[k].tick;
        *tv_sec = logs[level].m[k].sec;
        *tv_nsec = logs[level].m[k].nsec;
    }
    pthread_mutex_unlock(&lock);
    return size;
}
