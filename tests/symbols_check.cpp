// The shipped libplc_module.so exports exactly the module's interface: every
// function and datum a host may use, under its plain name, and nothing else.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

// The interface, by family.
const char *const kFunctions[] = {
    // lifecycle and time
    "startPLC", "stopPLC", "PlcLoop", "__init", "__run", "__cleanup", "PLC_GetTime",
    "PLC_SetTimer", "align_tick",
    // host synchronisation
    "AtomicCompareExchange", "AtomicCompareExchange64", "LockPython", "TryLockPython",
    "UnLockPython", "WaitPythonCommands", "UnBlockPythonCommands", "create_RT_to_nRT_signal",
    "delete_RT_to_nRT_signal", "wait_RT_to_nRT_signal", "unblock_RT_to_nRT_signal",
    "nRT_reschedule",
    // application
    "config_init__", "config_run__", "RES0_init__", "RES0_run__", "PROGRAM0_init__",
    "PROGRAM0_body__", "LOGGER_init__", "LOGGER_body__",
    // debugger
    "__for_each_variable_do", "RegisterDebugVariable", "ResetDebugVariables", "__init_debug",
    "__publish_debug", "__cleanup_debug", "__retrieve_debug", "TryEnterDebugSection",
    "LeaveDebugSection", "InitiateDebugTransfer", "suspendDebug", "resumeDebug", "WaitDebugData",
    "GetDebugData", "FreeDebugData",
    // retain
    "GenerateCRC32Sum", "InitRetain", "CheckFileCRC", "CheckFilehash", "CheckRetainFile",
    "CheckRetainBuffer", "CleanupRetain", "GetRetainSize", "ForceSaveRetainReq",
    "RetainSaveNeeded", "InValidateRetainBuffer", "Retain", "ValidateRetainBuffer", "Remind",
    // logging
    "LogMessage", "GetLogCount", "GetLogMessage", "ResetLogCount",
};

// Kept apart from kFunctions because the presence test accepts only nm's data letters for these
// names. A datum listed among the functions would be found there but fail on its type.
const char *const kData[] = {
    // runtime globals and handles
    "__tick", "greatest_tick_count__", "common_ticktime__", "__CURRENT_TIME", "timetmp",
    "__DEBUG", "PLC_ID", "PLC_shutdown", "PLC_timer", "PLC_thread", "Atomic64CS", "debug_sem",
    "debug_wait_sem", "python_sem", "python_wait_sem",
    // I/O image and pointer variables
    "var0", "var1", "var2", "var3", "var4", "var5", "var6", "var7", "var8", "var9", "var10",
    "var11", "var12", "var13", "var14", "var15", "var16", "var17", "var18", "__QX0_0",
    "__QX0_1", "__QX0_2", "__QX0_3", "__QX0_4", "__QX0_5", "__QX0_6", "__QX0_7", "__QX1_0",
    "__QX1_1", "__IX0_0", "__IX0_1", "__IX0_2", "__IX0_3", "__IX0_4", "__IX0_5", "__IX0_6",
    "__IX0_7", "__IX1_0",
    // application
    "TASK0", "RES0__INSTANCE0",
    // debugger
    "trace_buffer", "trace_list", "force_list", "force_buffer",
    // retain
    "retain_info", "retain_crc", "retain_buffer", "rb_file", "rb_file_bckp",
};

// Documented extensions beyond the interface above (see plc_module.h).
const char *const kExtensions[] = {
    "GetCycleStatistics",
    "ResetCycleStatistics",
    "PLC_SetRealtime",
    "PLC_PrepareRun",
    "PLC_BeginRunAt",
    "PLC_EndRunAfterCycle",
};

// One line of nm's listing without the address, which no test looks at.
struct symbol {
    char type;  // nm's letter: T text, D/B/R data
    std::string name;
};

// Runs nm through a shell pipe and turns each line into a symbol. It returns an empty vector when
// the pipe can't be opened, with the failure already recorded against the calling test.
std::vector<symbol> defined_dynamic_symbols() {
    // Undefined symbols must stay out: nm prints them without an address, so their fields would no
    // longer line up with the three read below.
    std::string command = std::string("nm -D --defined-only '") + PLC_MODULE_PATH + "'";
    std::FILE *pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    std::vector<symbol> result;
    // EXPECT_NE doesn't leave the function, and ASSERT_NE can't be used in one that returns a
    // value, so the null pipe is turned away by hand.
    if (pipe == nullptr) return result;
    std::array<char, 512> line{};
    while (std::fgets(line.data(), line.size(), pipe) != nullptr) {
        std::istringstream fields(line.data());
        std::string address, type, name;
        // A line such as "0000000000001139 T startPLC" gives 'T' and "startPLC"; a line with fewer
        // than three fields is skipped.
        if (!(fields >> address >> type >> name)) continue;
        result.push_back({type[0], name});
    }
    // popen succeeds as soon as the shell starts, so a missing nm or an unreadable library shows
    // only in this exit status.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return result;
}

// Symbols that toolchains put into every shared object, and the sanitizer
// runtimes' hooks in instrumented builds.
bool is_toolchain_symbol(const std::string &name) {
    // These match as prefixes, so "__asan" covers the whole family of hooks. "_init" doesn't cover
    // the module's own __init, whose second character is an underscore.
    static const char *const prefixes[] = {"_init", "_fini", "__bss_start", "_edata", "_end",
                                           "__asan", "__ubsan", "__tsan", "__sanitizer",
                                           "__lsan", "__odr_asan"};
    for (const char *p : prefixes) {
        // Searching backwards from position 0 can match only at the start of the name.
        if (name.rfind(p, 0) == 0) return true;
    }
    return false;
}

// Upper-case letters are global symbols; W is a weak one and i an indirect function.
bool is_function_type(char t) { return t == 'T' || t == 'W' || t == 'i'; }
// Whether a datum shows as D, B or R depends on its initialiser and constness, so all of them
// pass; V is a weak object, G and S are small-data sections.
bool is_data_type(char t) { return t == 'D' || t == 'B' || t == 'R' || t == 'V' || t == 'G' || t == 'S'; }

TEST(ModuleSymbols, EveryExportIsPresentWithItsKind) {
    auto symbols = defined_dynamic_symbols();
    ASSERT_FALSE(symbols.empty());
    // The pointer refers into symbols, which must not change while a result is in use.
    auto find = [&](const std::string &name) -> const symbol * {
        for (const auto &s : symbols)
            if (s.name == name) return &s;
        return nullptr;
    };
    for (const char *name : kFunctions) {
        const symbol *s = find(name);
        // Stops the test at the first missing name, since the next line dereferences s; a wrong
        // kind is only recorded and the loop goes on.
        ASSERT_NE(s, nullptr) << "function not exported: " << name;
        EXPECT_TRUE(is_function_type(s->type)) << name << " has type " << s->type;
    }
    // Extensions are all functions, so a datum added to that table would fail the type check here.
    for (const char *name : kExtensions) {
        const symbol *s = find(name);
        ASSERT_NE(s, nullptr) << "extension not exported: " << name;
        EXPECT_TRUE(is_function_type(s->type)) << name << " has type " << s->type;
    }
    for (const char *name : kData) {
        const symbol *s = find(name);
        ASSERT_NE(s, nullptr) << "datum not exported: " << name;
        EXPECT_TRUE(is_data_type(s->type)) << name << " has type " << s->type;
    }
}

// The reverse check: a new export fails here until its name is added to one of the three tables.
// The kind doesn't matter, as the test above covers it.
TEST(ModuleSymbols, NothingElseIsExported) {
    std::set<std::string> allowed(std::begin(kFunctions), std::end(kFunctions));
    allowed.insert(std::begin(kData), std::end(kData));
    allowed.insert(std::begin(kExtensions), std::end(kExtensions));
    for (const auto &s : defined_dynamic_symbols()) {
        if (is_toolchain_symbol(s.name)) continue;
        // A recorded failure, not a stop, so one run lists every stray export.
        EXPECT_TRUE(allowed.count(s.name)) << "unexpected export: " << s.type << " " << s.name;
    }
}

}  // namespace
