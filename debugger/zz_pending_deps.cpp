// zz_pending_deps.cpp - TEMPORARY stand-ins for the logging, host-sync and
// retain functions the debugger calls, so this branch links before those
// subsystems land. Removed as soon as the real definitions are merged; none
// of these is the real behaviour.
#include "plc_module.h"

extern "C" {

int LogMessage(uint8_t level, char *buf, uint32_t size) { return 1; }

int32_t AtomicCompareExchange(int32_t volatile *atomicvar, int32_t compared, int32_t exchange) {
    int32_t expected = compared;
    __atomic_compare_exchange_n(atomicvar, &expected, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return expected;
}

void InitRetain(void) {}
int CheckRetainBuffer(void) { return 1; }
void CleanupRetain(void) {}
void InValidateRetainBuffer(void) {}
void ValidateRetainBuffer(void) {}

}  // extern "C"
