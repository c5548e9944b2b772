/*
 * plc_runtime.h - the fixed part of a module's C interface: the IEC
 * elementary types, the variable cells, and the runtime's exports (lifecycle,
 * host synchronisation, debugger, retain, logs). It holds no program's types:
 * each application adds its own header (plc_module.h for the shipped
 * PROGRAM0, a generated one for every module plc-build makes).
 *
 * The module holds one compiled IEC 61131-3 application (configuration
 * Config0, resource RES0, program instance RES0__INSTANCE0 of PROGRAM0)
 * together with the runtime that executes it. A host loads the module, may
 * set PLC_ID, common_ticktime__ and greatest_tick_count__, and then either
 *
 *   - runs it threaded:      startPLC() ... stopPLC(), or
 *   - drives every cycle:    __init(), then __run() per cycle, then __cleanup().
 *
 * Everything declared here is exported under its plain, undecorated name.
 * Nothing else of the module is visible to a host. The header is plain C99
 * and may be included from C and C++.
 *
 * Threads: any host thread may call any function here at any time unless the
 * comment says otherwise. Data that the cycle thread and host threads share
 * without a lock (the I/O image var0..var18, the cells of RES0__INSTANCE0,
 * __tick, __CURRENT_TIME) are single bytes or single aligned words; a host
 * that reads or writes them concurrently should do so with one access of the
 * declared width (in C11 an atomic_* access with relaxed order).
 */
#ifndef PLC_RUNTIME_H
#define PLC_RUNTIME_H

#include <stdint.h>
#include <stdio.h>

#if defined(__cplusplus)
#define PLC_EXTERN_C extern "C"
#define PLC_BEGIN_DECLS extern "C" {
#define PLC_END_DECLS }
#else
#define PLC_EXTERN_C
#define PLC_BEGIN_DECLS
#define PLC_END_DECLS
#endif

/* Marks a declaration as part of the module's exported interface. The module
 * itself is compiled with -fvisibility=hidden, so nothing else is exported. */
#if defined(PLC_BUILDING_MODULE)
#define PLC_API __attribute__((visibility("default")))
#else
#define PLC_API
#endif

PLC_BEGIN_DECLS

/* ------------------------------------------------------------------------ */
/* IEC elementary types used by this build                                   */
/* ------------------------------------------------------------------------ */

/* BOOL: one byte, FALSE 0, TRUE 1. Any non-zero byte reads as TRUE. */
typedef uint8_t IEC_BOOL;

/* TIME and wall-clock stamps: seconds, then nanoseconds. Every wall-clock
 * reading of the module holds the low 32 bits of the seconds since
 * 1970-01-01 00:00 UTC and the milliseconds x 1,000,000. */
typedef struct {
    int32_t tv_sec;
    int32_t tv_nsec;
} IEC_TIME;

/* STRING: one length byte (0 to 126), then 126 character bytes; 127 bytes. */
#define IEC_STRING_CAPACITY 126
typedef struct {
    int8_t len;
    uint8_t body[IEC_STRING_CAPACITY];
} IEC_STRING;

/* The other elementary types, by their IEC names. DATE, TOD and DT have the
 * representation of TIME: seconds since 1970-01-01 (DATE, DT) or since
 * midnight (TOD), then nanoseconds. */
typedef int8_t IEC_SINT;
typedef int16_t IEC_INT;
typedef int32_t IEC_DINT;
typedef int64_t IEC_LINT;
typedef uint8_t IEC_USINT;
typedef uint16_t IEC_UINT;
typedef uint32_t IEC_UDINT;
typedef uint64_t IEC_ULINT;
typedef float IEC_REAL;
typedef double IEC_LREAL;
typedef uint8_t IEC_BYTE;
typedef uint16_t IEC_WORD;
typedef uint32_t IEC_DWORD;
typedef uint64_t IEC_LWORD;
typedef IEC_TIME IEC_DATE;
typedef IEC_TIME IEC_TOD;
typedef IEC_TIME IEC_DT;

/* ------------------------------------------------------------------------ */
/* Variable cells                                                            */
/* ------------------------------------------------------------------------ */

/* Bits of a cell's flags byte. All other bits stay 0. */
#define FORCE_FLAG 0x02u  /* forced by the debugger: program writes are skipped */
#define RETAIN_FLAG 0x04u /* retained variable; set by init, never cleared */

/* value_cell: a variable stored in its owner; flags is the byte right after
 * the last byte of value. */
typedef struct {
    IEC_BOOL value;
    uint8_t flags;
} value_cell_BOOL;

typedef struct {
    IEC_STRING value;
    uint8_t flags; /* the 128th byte of the cell */
} value_cell_STRING;

/* The LOGGER block's LEVEL input: a 32-bit level number. */
typedef struct {
    int32_t value;
    uint8_t flags;
} value_cell_LEVEL;

/* pointer_cell: a located variable bound to a byte of the I/O image. While
 * FORCE_FLAG is clear its value is *pointer; while it is set, reads return
 * forced_value and pointer may aim at the debugger's force slot. */
typedef struct {
    IEC_BOOL *pointer;
    uint8_t flags;
    IEC_BOOL forced_value;
} pointer_cell_BOOL;

/* The cells of the other elementary types, the same two shapes. */
#define PLC_CELLS(T)                \
    typedef struct {                \
        IEC_##T value;              \
        uint8_t flags;              \
    } value_cell_##T;               \
    typedef struct {                \
        IEC_##T *pointer;           \
        uint8_t flags;              \
        IEC_##T forced_value;       \
    } pointer_cell_##T;
PLC_CELLS(SINT)
PLC_CELLS(INT)
PLC_CELLS(DINT)
PLC_CELLS(LINT)
PLC_CELLS(USINT)
PLC_CELLS(UINT)
PLC_CELLS(UDINT)
PLC_CELLS(ULINT)
PLC_CELLS(REAL)
PLC_CELLS(LREAL)
PLC_CELLS(TIME)
PLC_CELLS(BYTE)
PLC_CELLS(WORD)
PLC_CELLS(DWORD)
PLC_CELLS(LWORD)
PLC_CELLS(DATE)
PLC_CELLS(TOD)
PLC_CELLS(DT)
#undef PLC_CELLS

typedef struct {
    IEC_STRING *pointer;
    uint8_t flags;
    IEC_STRING forced_value;
} pointer_cell_STRING;

/* ------------------------------------------------------------------------ */
/* Platform objects (opaque to a host)                                       */
/* ------------------------------------------------------------------------ */

typedef struct plc_semaphore plc_semaphore;
typedef struct plc_timer plc_timer;
typedef struct plc_thread plc_thread;
typedef struct plc_critical_section plc_critical_section;

/* The cycle's wall-clock record: signed 64-bit seconds since 1970, the
 * milliseconds (0 to 999), and two fields nothing in the module reads. */
typedef struct {
    int64_t time;
    uint16_t millitm;
    int16_t timezone;
    int16_t dstflag;
} plc_timeb;

/* ------------------------------------------------------------------------ */
/* Lifecycle and time                                                        */
/* ------------------------------------------------------------------------ */

/* Cycle counter: raised by one at the start of every cycle, modulo
 * greatest_tick_count__ when that is non-zero. Written only by the thread
 * that runs the cycles. */
PLC_API extern uint32_t __tick;
/* Modulus of __tick; 0 means none. Read afresh in every cycle. */
PLC_API extern uint32_t greatest_tick_count__;
/* Base tick in nanoseconds, 20,000,000 in this build. startPLC and __init
 * replace 0 by 1,000,000. */
PLC_API extern uint64_t common_ticktime__;
/* Wall-clock time at the start of the current cycle. Stored as one aligned
 * 8-byte word, so a reader that loads it as one word sees a consistent pair. */
PLC_API extern IEC_TIME __CURRENT_TIME;
/* The cycle thread's latest wall-clock reading. */
PLC_API extern plc_timeb timetmp;
/* Debugger on (non-zero) or off. Changed by suspendDebug and resumeDebug. */
PLC_API extern uint8_t __DEBUG;
/* Identifier text of the program (pairs of hexadecimal digits), set by the
 * host before startPLC; compared with the identifier in the retain file. */
PLC_API extern char *PLC_ID;
/* 1 once a stop has been requested or the timer wait has failed. */
PLC_API extern int32_t PLC_shutdown;

/* Handles of the objects of one start-stop run; null when they don't exist. */
PLC_API extern plc_timer *PLC_timer;
PLC_API extern plc_thread *PLC_thread;
PLC_API extern plc_semaphore *debug_sem;      /* 1/1: the debug section   */
PLC_API extern plc_semaphore *debug_wait_sem; /* 0/1: a sample is ready   */
PLC_API extern plc_semaphore *python_sem;     /* 1/1: host scripts' lock  */
PLC_API extern plc_semaphore *python_wait_sem;/* 0/1: host commands' wake */
/* The module's only lock, alive from load to unload. */
PLC_API extern plc_critical_section Atomic64CS;

/* Starts the PLC threaded. 0 started; 1 not started (the reason is printed
 * on standard output, and nothing of the attempt is left behind). Returns 1
 * while the PLC already runs. */
PLC_API int startPLC(void);
/* Stops a threaded PLC: the cycle in progress, or one more complete cycle if
 * the thread was waiting, runs to its end; then the thread is joined and
 * every handle closed. Returns at once when the PLC is not running. */
PLC_API void stopPLC(void);
/* The cycle thread's procedure. The argument is ignored; so is the result. */
PLC_API uint32_t PlcLoop(void *unused);
/* Host-driven mode: prepare (always 0), run one cycle, clean up. No thread,
 * timer or semaphore exists in this mode. */
PLC_API int __init(void);
PLC_API void __run(void);
PLC_API void __cleanup(void);
/* Fills *now with the wall clock, computed as the cycle computes
 * __CURRENT_TIME. */
PLC_API void PLC_GetTime(IEC_TIME *now);
/* Re-arms the cycle timer: first expiry due_ns after the call (at once when
 * under 100 ns), then every period_ns / 1,000,000 whole milliseconds (at
 * least 1 ms). Prints "SetWaitableTimer failed (%d)" on failure. */
PLC_API void PLC_SetTimer(int64_t due_ns, uint64_t period_ns);
/* Tick alignment: a negative argument is a calibration event, zero or more a
 * synchronisation event with the wanted phase in percent. */
PLC_API void align_tick(int32_t phase_percent);

/* The application's entry points, which every module defines: the
 * runtime calls config_init__ once at each start and config_run__ once per
 * cycle with the new value of __tick. */
PLC_API void config_init__(void);
PLC_API void config_run__(uint32_t tick);

/* ------------------------------------------------------------------------ */
/* Host synchronisation                                                      */
/* ------------------------------------------------------------------------ */

/* Wait results passed through from the platform. */
#define PLC_WAIT_ACQUIRED 0
#define PLC_WAIT_FAILED (-1)

/* One atomic compare-and-swap with a full barrier. Returns the previous
 * value; the exchange happened exactly when it equals `compared`. */
PLC_API int32_t AtomicCompareExchange(int32_t volatile *atomicvar, int32_t compared,
                                      int32_t exchange);
/* The same on a 64-bit word under Atomic64CS: atomic only against other
 * updates made under Atomic64CS. */
PLC_API int64_t AtomicCompareExchange64(int64_t *atomicvar, int64_t compared, int64_t exchange);
/* The host scripts' lock: 0 when taken (PLC_WAIT_FAILED when the PLC isn't
 * started). */
PLC_API int LockPython(void);
/* 1 when the lock was taken without waiting, 0 otherwise. */
PLC_API int TryLockPython(void);
/* Non-zero when the count was raised; 0 when the lock was free already. */
PLC_API int UnLockPython(void);
/* Wait for one wake-up: 0 when consumed (PLC_WAIT_FAILED when not started). */
PLC_API int WaitPythonCommands(void);
/* Post one wake-up: non-zero when posted, 0 when one was pending already. */
PLC_API int UnBlockPythonCommands(void);
/* RT-to-nRT signals: a semaphore of count 1, maximum 1, owned by the caller. */
PLC_API void *create_RT_to_nRT_signal(char *name);
PLC_API void delete_RT_to_nRT_signal(void *handle);
PLC_API int wait_RT_to_nRT_signal(void *handle);
PLC_API int unblock_RT_to_nRT_signal(void *handle);
/* Gives up the rest of the time slice: non-zero when another thread ran. */
PLC_API int nRT_reschedule(void);

/* ------------------------------------------------------------------------ */
/* Debugger                                                                  */
/* ------------------------------------------------------------------------ */

/* Type codes: 20 x kind + element index. Kind 0: value_cell; kind 1:
 * pointer_cell of a located input; kind 2: pointer_cell of a located output
 * (whose bound location also receives the forced value in every published
 * cycle). */
typedef enum {
    REAL_VALUE = 0, LREAL_VALUE, SINT_VALUE, INT_VALUE, DINT_VALUE, LINT_VALUE,
    USINT_VALUE, UINT_VALUE, UDINT_VALUE, ULINT_VALUE, TIME_VALUE, BYTE_VALUE,
    WORD_VALUE, DWORD_VALUE, LWORD_VALUE, BOOL_VALUE, STRING_VALUE, DATE_VALUE,
    TOD_VALUE, DT_VALUE,
    REAL_POINTER = 20, LREAL_POINTER, SINT_POINTER, INT_POINTER, DINT_POINTER,
    LINT_POINTER, USINT_POINTER, UINT_POINTER, UDINT_POINTER, ULINT_POINTER,
    TIME_POINTER, BYTE_POINTER, WORD_POINTER, DWORD_POINTER, LWORD_POINTER,
    BOOL_POINTER, STRING_POINTER, DATE_POINTER, TOD_POINTER, DT_POINTER,
    REAL_OUTPUT = 40, LREAL_OUTPUT, SINT_OUTPUT, INT_OUTPUT, DINT_OUTPUT,
    LINT_OUTPUT, USINT_OUTPUT, UINT_OUTPUT, UDINT_OUTPUT, ULINT_OUTPUT,
    TIME_OUTPUT, BYTE_OUTPUT, WORD_OUTPUT, DWORD_OUTPUT, LWORD_OUTPUT,
    BOOL_OUTPUT, STRING_OUTPUT, DATE_OUTPUT, TOD_OUTPUT, DT_OUTPUT,
    NO_TYPE = 60
} var_type_code;

/* One debuggable variable: its cell and its var_type_code. */
typedef struct {
    void *cell;
    uint32_t type_code;
} dbgvardsc_row;

typedef void (*variable_visitor)(dbgvardsc_row *row);

/* Calls visitor for every row of the debug table whose code is not NO_TYPE,
 * in index order. */
PLC_API void __for_each_variable_do(variable_visitor visitor);

/* Results of RegisterDebugVariable. On 1 to 3 every registration has been
 * dropped, as by ResetDebugVariables. */
enum {
    REGISTER_OK = 0,
    TRACE_LIST_FULL = 1,
    FORCE_LIST_FULL = 2,
    FORCE_BUFFER_FULL = 3
};

typedef struct {
    uint32_t index;
    void *saved_pointer;
} force_entry;

#define TRACE_LIST_SIZE 1024
#define FORCE_LIST_SIZE 256
#define FORCE_BUFFER_SIZE 1024
#define TRACE_BUFFER_SIZE 4096

PLC_API extern uint32_t trace_list[TRACE_LIST_SIZE];
PLC_API extern force_entry force_list[FORCE_LIST_SIZE];
PLC_API extern uint8_t force_buffer[FORCE_BUFFER_SIZE];
/* One sample: the traced values back to back, in registration order. */
PLC_API extern uint8_t trace_buffer[TRACE_BUFFER_SIZE];

/* Must be called between suspendDebug(0) and resumeDebug(). `force` null:
 * trace only; otherwise the variable is also forced to the element read at
 * `force` (its full element size). A start or stop by another thread ends
 * the caller's hold: its calls then store nothing (RegisterDebugVariable
 * returns TRACE_LIST_FULL) until it calls suspendDebug(0) again. */
PLC_API int32_t RegisterDebugVariable(uint32_t index, void *force);
PLC_API void ResetDebugVariables(void);

PLC_API void __init_debug(void);
PLC_API void __publish_debug(void);
PLC_API void __cleanup_debug(void);
PLC_API void __retrieve_debug(void);
PLC_API int32_t TryEnterDebugSection(void);
PLC_API void LeaveDebugSection(void);
PLC_API void InitiateDebugTransfer(void);
/* 0: take the debug section and switch the debugger on (returns holding it);
 * non-zero: switch the debugger off. Always returns 0. */
PLC_API int32_t suspendDebug(int32_t disable);
PLC_API void resumeDebug(void);
/* Wait for a sample: 0 ready, 1 the wait failed (or the PLC isn't started).
 * *tick receives the sample's cycle tick in both cases. */
PLC_API int32_t WaitDebugData(uint32_t *tick);
/* As WaitDebugData, and on 0 the sample's size and address. */
PLC_API int32_t GetDebugData(uint32_t *tick, uint32_t *size, void **buffer);
/* Releases the sample so that a later cycle may publish the next one. Only
 * the thread whose wait took the sample releases it; from another thread it
 * drops at most a sample that no collector took. */
PLC_API void FreeDebugData(void);

/* ------------------------------------------------------------------------ */
/* Retained variables                                                        */
/* ------------------------------------------------------------------------ */

typedef struct {
    uint32_t retain_size;   /* bytes of retained data */
    uint32_t hash_size;     /* bytes of the identifier parsed from PLC_ID */
    uint8_t *hash;          /* the identifier bytes */
    uint32_t header_offset; /* 8 + hash_size */
    uint32_t header_crc;    /* CRC-32 of the header a save writes now */
} retain_info_t;

PLC_API extern retain_info_t retain_info;
PLC_API extern uint32_t retain_crc;
PLC_API extern FILE *retain_buffer;
PLC_API extern const char rb_file[];      /* "retain_buffer_file"     */
PLC_API extern const char rb_file_bckp[]; /* "retain_buffer_file.bak" */

PLC_API uint32_t GenerateCRC32Sum(const void *p, uint32_t len, uint32_t init);
PLC_API void InitRetain(void);
PLC_API int CheckFileCRC(FILE *file_buffer);
PLC_API int CheckFilehash(void);
PLC_API int CheckRetainFile(const char *file);
PLC_API int CheckRetainBuffer(void);
PLC_API void CleanupRetain(void);
PLC_API uint32_t GetRetainSize(void);
PLC_API int ForceSaveRetainReq(void);
PLC_API int RetainSaveNeeded(void);
PLC_API void InValidateRetainBuffer(void);
PLC_API void Retain(uint32_t offset, uint32_t count, void *p);
PLC_API void ValidateRetainBuffer(void);
PLC_API int Remind(uint32_t offset, uint32_t count, void *p);

/* ------------------------------------------------------------------------ */
/* Logs                                                                      */
/* ------------------------------------------------------------------------ */

#define LOG_LEVELS 4
#define LOG_BUFFER_SIZE 16384

/* Appends a message at level 0..3: 1 stored, 0 refused. */
PLC_API int LogMessage(uint8_t level, char *buf, uint32_t size);
PLC_API uint32_t GetLogCount(uint8_t level);
/* Copies up to max_size text bytes of message msgidx (no terminator) and
 * returns its full size; 0 when it can't be found. */
PLC_API uint32_t GetLogMessage(uint8_t level, uint32_t msgidx, char *buf, uint32_t max_size,
                               uint32_t *tick, uint32_t *tv_sec, uint32_t *tv_nsec);
PLC_API void ResetLogCount(void);

/* ------------------------------------------------------------------------ */
/* Extensions: cycle-time monitoring and real-time settings                  */
/* (beyond the module's original interface; nothing above depends on them)   */
/* ------------------------------------------------------------------------ */

/* Cycle-time monitoring. The cycle thread measures every cycle on
 * CLOCK_MONOTONIC, with no lock, no allocation and no system call beyond its
 * clock readings:
 *   wakeup_latency  the moment the thread returned from its timer wait minus
 *                   the moment the oldest timer expiry it consumed was due
 *                   (after an overrun, the expiry the cycle should have
 *                   started at, so the whole lateness shows);
 *   execution       program plus publication: the end of the publication
 *                   minus that wake-up;
 *   period          from one wake-up to the next.
 * Not measured: a cycle woken by stopPLC alone (counted in `cycles`, but it
 * has no due time and no period), and the latency of a cycle that wakes while
 * the timer is being re-armed (PLC_SetTimer, align_tick). Host-driven cycles
 * (__run) are not measured. The statistics accumulate from load, across stops
 * and starts, until ResetCycleStatistics.
 *
 * Histogram of one measured duration: bin i (0 <= i < 11) counts values below
 * bound i and not below bound i - 1; bin 11 counts values at or above the last
 * bound. The bounds, in microseconds, as an initialiser:
 *   static const uint32_t bounds[] = PLC_CYCLE_HISTOGRAM_BOUNDS_US;         */
#define PLC_CYCLE_HISTOGRAM_BINS 12
#define PLC_CYCLE_HISTOGRAM_BOUNDS_US \
    { 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000 }

typedef struct {
    uint64_t count;  /* measurements taken */
    int64_t min_ns;  /* min, max and mean are 0 while count is 0 */
    int64_t max_ns;
    int64_t mean_ns; /* truncated toward zero */
    uint64_t histogram[PLC_CYCLE_HISTOGRAM_BINS];
} plc_duration_statistics;

typedef struct {
    uint64_t cycles;          /* cycles run by the cycle thread since the reset */
    uint64_t overruns;        /* wake-ups that found more than one expiry elapsed */
    uint64_t missed_expiries; /* expiries lost in those overruns */
    plc_duration_statistics wakeup_latency; /* wake-up minus the oldest expiry's due time */
    plc_duration_statistics execution;      /* program plus publication */
    plc_duration_statistics period;         /* start of a cycle to the start of the next */
} plc_cycle_statistics;

/* Copies a consistent snapshot of the statistics (any thread, any time; it
 * never delays the cycle). While a cycle runs, execution.count may be one
 * less than cycles. `out` null: nothing happens. */
PLC_API void GetCycleStatistics(plc_cycle_statistics *out);
/* Sets every statistic to zero, at once for every reader; the cycle thread
 * clears its own counters at its next wake-up. */
PLC_API void ResetCycleStatistics(void);

/* Asks for the cycle thread to run under SCHED_FIFO at `priority` (1-99;
 * 0 = normal scheduling) and, when lock_memory is non-zero, for the process's
 * memory to be locked (mlockall of current and future pages). Call it before
 * startPLC: every later startPLC applies the request, right after it has
 * created the cycle thread, until it is changed. A refusal by the system is
 * reported on standard output ("PLC_SetRealtime: ... refused (errno), ...")
 * and the PLC runs on with normal scheduling. Returns 0, or 1 for a priority
 * outside 0-99 (the earlier request then stays). */
PLC_API int PLC_SetRealtime(int32_t priority, int32_t lock_memory);

/* ------------------------------------------------------------------------ */
/* Extensions: handing a running PLC over to another module                  */
/* (beyond the module's original interface; a host that never calls them    */
/* sees startPLC and stopPLC exactly as above)                               */
/* ------------------------------------------------------------------------ */

/* A host that replaces one module by another while the machine runs (online
 * change) ends the old run after a normal cycle and begins the new one in
 * the very next slot of the same grid, with __tick continuing:
 *
 *   new: PLC_PrepareRun()                         (off the cycle, old runs on)
 *   old: PLC_EndRunAfterCycle(&tick, &next_due)   (the boundary)
 *        ... the host copies the old state into the new module ...
 *   new: PLC_BeginRunAt(tick, next_due)
 *   old: stopPLC()                                (closes; runs no cycle)
 *
 * Due times are on CLOCK_MONOTONIC, the clock of the program's timers, so a
 * timer's elapsed time carries over with its start time. */

/* startPLC's steps up to the timer's arming: the semaphores, the timer,
 * config_init__ and __init_debug (with the retain check). No thread exists
 * and no cycle runs; the debugger's registration works as in a started PLC.
 * 0 prepared; 1 not (the reason printed as startPLC prints it), also while a
 * run exists. stopPLC ends a prepared run without running any cycle. */
PLC_API int PLC_PrepareRun(void);
/* Begins a prepared run, or again one ended by PLC_EndRunAfterCycle (a host
 * whose replacement failed to begin goes on with the old one, its state
 * untouched): __tick is set to `tick` (the first cycle sees the
 * next value), the first expiry falls at `first_due_ns` on CLOCK_MONOTONIC
 * (at once when that has passed, and that cycle's clock is then the slot of
 * the grid it falls in), then one every common_ticktime__, and the cycle
 * thread is created. 0 begun; 1 when no run is prepared or ended, or when the timer
 * can't be armed or the thread created (the message is printed and the run
 * is closed as by stopPLC). */
PLC_API int PLC_BeginRunAt(uint32_t tick, int64_t first_due_ns);
/* Ends a threaded run after a normal cycle: the cycle in progress, or the
 * next one when the thread waits. PLC_shutdown is never set, so that cycle
 * makes no forced retain save, and no closing cycle follows: nothing of the
 * module runs after it. Waits until the thread has ended (at most a period
 * and a cycle). *last_tick receives __tick of that cycle and *next_due_ns the
 * due time of the slot after it (either may be null). The sample of the last
 * cycle stays for the collector; stopPLC then closes the run without a cycle.
 * 0 ended; 1 when no thread runs (nothing happens). */
PLC_API int PLC_EndRunAfterCycle(uint32_t *last_tick, int64_t *next_due_ns);

PLC_END_DECLS

#endif /* PLC_RUNTIME_H */
