/* A C host of the shipped module: the public header compiles as C99, and the
 * host-driven cycle works through it. Exits 0 on success. */
#include <stdio.h>

#include "plc_module.h"

static int failures = 0;

static void expect(int condition, const char *what) {
    if (!condition) {
        fprintf(stderr, "header_c_check: %s\n", what);
        ++failures;
    }
}

int main(void) {
    expect(sizeof(value_cell_BOOL) == 2, "value_cell_BOOL is value + flags");
    expect(sizeof(IEC_STRING) == 127, "IEC_STRING is 127 bytes");
    expect(__QX0_1 == &var1 && __IX0_4 == &var14, "pointer variables aim at their bytes");

    var10 = 1; /* host input set before init: init clears it */
    expect(__init() == 0, "__init returns 0");
    expect(var10 == 0, "init clears the inputs");

    /* %IX0.0 off, %IX0.1 on, raise %IX0.4: the enable latch, then QX0.1. */
    var10 = 0;
    var11 = 1;
    var14 = 1;
    uint32_t before = __tick;
    __run(); /* the first cycle sees %IX0.0 fall: enable latch cleared */
    __run(); /* enable latch set */
    __run(); /* QX0.1 set */
    expect(__tick == before + 3, "__run advances __tick");
    expect(RES0__INSTANCE0.ENABLE_LATCH.value == 1, "enable latch set");
    expect(var1 == 1 && var6 == 1, "QX0.1 and its copy QX0.6 set");
    __cleanup();

    if (failures == 0) printf("header_c_check: 1 passed, 0 failed\n");
    return failures == 0 ? 0 : 1;
}
