/* A shared library that exports none of the module's interface: what
 * plc-host must refuse, naming the exports it lacks. */
int plc_host_test_not_a_module(void) { return 0; }
