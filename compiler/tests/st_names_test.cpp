// ST names that C++, the C library or the runtime already use, in every role
// a name has in a program: each role gets one module that declares every
// such name in it, which must build and compute as any other name would.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "st_module.h"

namespace {

using plc::sttest::Module;

// Keywords, macros of the C and C++ libraries, the runtime's types, cells
// and exports, and names of the generator's own making.
const std::vector<std::string> colliding = {
    "INT8_MAX", "SIZE_MAX", "PLC_API", "value_cell_INT", "class", "NULL", "std", "errno", "EOF",
    "INT_MAX", "plc", "uint32_t", "IEC_INT", "config_run__", "RES0__INSTANCE0", "LOGGER_body__",
    "P_body__", "linux", "printf", "var0", "data__", "GetRetainSize", "TASK0",
};

struct Role {
    const char *name;
    // The module source declaring every name in this role, and the
    // variable/value each name's use must leave after one cycle.
    std::function<std::string()> source;
    std::function<std::pair<std::string, int64_t>(size_t k, const std::string &n)> expect;
};

std::string join(const std::function<std::string(size_t, const std::string &)> &f) {
    std::string s;
    for (size_t k = 0; k < colliding.size(); ++k) s += f(k, colliding[k]);
    return s;
}

// A program counting every global, one resource per name, each with one
// task and one instance: `names(k, name)` gives resource, task and instance.
std::string counting_configuration(const std::function<std::array<std::string, 3>(size_t, const std::string &)> &names) {
    return "PROGRAM P\nVAR_EXTERNAL\n" + join([](size_t, const std::string &n) { return "    " + n + " : INT;\n"; }) + "END_VAR\n" +
           join([](size_t, const std::string &n) { return "    " + n + " := " + n + " + 1;\n"; }) + "END_PROGRAM\nCONFIGURATION C\nVAR_GLOBAL\n" +
           join([](size_t, const std::string &n) { return "    " + n + " : INT;\n"; }) + "END_VAR\n" + join([&](size_t k, const std::string &n) {
               auto [resource, task, instance] = names(k, n);
               return "    RESOURCE " + resource + " ON PLC\n        TASK " + task + "(INTERVAL := T#20ms, PRIORITY := 0);\n        PROGRAM " +
                      instance + " WITH " + task + " : P;\n    END_RESOURCE\n";
           }) +
           "END_CONFIGURATION\n";
}

const Role roles[] = {
    {"Variable",
     [] {
         return "PROGRAM P\nVAR\n" + join([](size_t, const std::string &n) { return "    " + n + " : INT;\n"; }) + "END_VAR\n" +
                join([](size_t k, const std::string &n) { return "    " + n + " := " + std::to_string(k + 1) + ";\n"; }) + "END_PROGRAM\n";
     },
     [](size_t k, const std::string &n) { return std::pair{n, static_cast<int64_t>(k + 1)}; }},
    {"FunctionAndParameter",
     [] {
         // One function per name, and one whose inputs have every name.
         return join([](size_t, const std::string &n) {
                    return "FUNCTION " + n + " : INT\nVAR_INPUT a : INT; END_VAR\n    " + n + " := a + 1;\nEND_FUNCTION\n";
                }) +
                "FUNCTION SUM_ALL : INT\nVAR_INPUT\n" + join([](size_t, const std::string &n) { return "    " + n + " : INT;\n"; }) +
                "END_VAR\n    SUM_ALL := 0" + join([](size_t, const std::string &n) { return " + " + n; }) + ";\nEND_FUNCTION\n" +
                "PROGRAM P\nVAR\n    total : INT;\n" +
                join([](size_t k, const std::string &) { return "    r" + std::to_string(k) + " : INT;\n"; }) + "END_VAR\n" +
                join([](size_t k, const std::string &n) { return "    r" + std::to_string(k) + " := " + n + "(" + std::to_string(k) + ");\n"; }) +
                "    total := SUM_ALL(" + join([](size_t k, const std::string &) { return (k ? ", " : "") + std::to_string(k + 1); }) +
                ");\nEND_PROGRAM\n";
     },
     [](size_t k, const std::string &) {
         // The last name also checks the sum 1 + 2 + ... of SUM_ALL.
         if (k + 1 == colliding.size()) return std::pair{std::string("total"), static_cast<int64_t>(k + 1) * static_cast<int64_t>(k + 2) / 2};
         return std::pair{"r" + std::to_string(k), static_cast<int64_t>(k + 1)};
     }},
    {"BlockTypeAndItsMembers",
     [] {
         return join([](size_t, const std::string &n) {
                    return "FUNCTION_BLOCK " + n + "\nVAR_INPUT " + n + "_in : INT; END_VAR\nVAR_OUTPUT " + n + "_out : INT; END_VAR\n    " + n +
                           "_out := " + n + "_in * 2;\nEND_FUNCTION_BLOCK\n";
                }) +
                "PROGRAM P\nVAR\n" +
                join([](size_t k, const std::string &n) { return "    b" + std::to_string(k) + " : " + n + ";\n    r" + std::to_string(k) + " : INT;\n"; }) +
                "END_VAR\n" + join([](size_t k, const std::string &n) {
                    std::string b = "b" + std::to_string(k);
                    return "    " + b + "(" + n + "_in := " + std::to_string(k) + ");\n    r" + std::to_string(k) + " := " + b + "." + n + "_out;\n";
                }) +
                "END_PROGRAM\n";
     },
     [](size_t k, const std::string &) { return std::pair{"r" + std::to_string(k), static_cast<int64_t>(2 * k)}; }},
    {"StructureTypeAndMember",
     [] {
         return "TYPE\n" +
                join([](size_t, const std::string &n) { return "    " + n + " : STRUCT " + n + "_m : INT; " + "END_STRUCT;\n"; }) +
                "    S : STRUCT\n" + join([](size_t, const std::string &n) { return "        " + n + " : INT;\n"; }) +
                "    END_STRUCT;\nEND_TYPE\nPROGRAM P\nVAR\n    s : S;\n" +
                join([](size_t k, const std::string &n) { return "    v" + std::to_string(k) + " : " + n + ";\n"; }) + "END_VAR\n" +
                join([](size_t k, const std::string &n) {
                    std::string v = "v" + std::to_string(k);
                    return "    " + v + "." + n + "_m := " + std::to_string(k) + ";\n    s." + n + " := " + v + "." + n + "_m + 1;\n";
                }) +
                "END_PROGRAM\n";
     },
     [](size_t k, const std::string &n) { return std::pair{"s." + n, static_cast<int64_t>(k + 1)}; }},
    {"ProgramTypeAndInstance",
     [] {
         return join([](size_t, const std::string &n) { return "PROGRAM " + n + "\nVAR n : INT; END_VAR\n    n := n + 1;\nEND_PROGRAM\n"; }) +
                "CONFIGURATION C\n    RESOURCE R ON PLC\n        TASK T(INTERVAL := T#20ms, PRIORITY := 0);\n" +
                join([](size_t, const std::string &n) { return "        PROGRAM " + n + " WITH T : " + n + ";\n"; }) +
                "    END_RESOURCE\nEND_CONFIGURATION\n";
     },
     [](size_t, const std::string &n) { return std::pair{n + ".n", int64_t{1}}; }},
    // Each resource runs one instance on its task; every instance counts
    // every global, so each global ends at the number of resources.
    {"TaskInstanceAndGlobal",
     [] { return counting_configuration([](size_t k, const std::string &n) { return std::array<std::string, 3>{"R" + std::to_string(k), n, n}; }); },
     [](size_t, const std::string &n) { return std::pair{n, static_cast<int64_t>(colliding.size())}; }},
    {"Resource",
     [] {
         return counting_configuration([](size_t k, const std::string &n) {
             return std::array<std::string, 3>{n, "T" + std::to_string(k), "i" + std::to_string(k)};
         });
     },
     [](size_t, const std::string &n) { return std::pair{n, static_cast<int64_t>(colliding.size())}; }},
};

void PrintTo(const Role &r, std::ostream *os) { *os << r.name; }

class CollidingNames : public testing::TestWithParam<Role> {};

TEST_P(CollidingNames, BuildAndComputeInEveryRole) {
    const Role &role = GetParam();
    std::string source = role.source();
    std::string diagnostics;
    auto m = Module::build(source, &diagnostics);
    ASSERT_TRUE(m) << diagnostics << "\n" << source;
    m->init();
    m->cycle(1);
    for (size_t k = 0; k < colliding.size(); ++k) {
        auto [name, value] = role.expect(k, colliding[k]);
        EXPECT_EQ(m->get_int(name), value) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Roles, CollidingNames, testing::ValuesIn(roles),
                         [](const testing::TestParamInfo<Role> &info) { return std::string(info.param.name); });

}  // namespace
