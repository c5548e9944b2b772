// application/variables.json against the built module: the rows that
// __for_each_variable_do walks, the members of PROGRAM0 that their cells
// are, and the I/O bytes that the located ones are bound to.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <cstddef>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "embedded.h"
#include "module.h"
#include "plc_module.h"
#include "variables.h"

namespace {

using namespace plc_host;

// Where each variable of the program lies in PROGRAM0, by its program name.
#define MEMBER(path) {#path, offsetof(PROGRAM0, path)}
// The key is the path as text, so a nested path such as IX0_0_OFF_EDGE.Q becomes the same dotted
// name that the map uses, while offsetof gives its distance in bytes from the start of PROGRAM0. A
// variable added to the program has to be added here too, or the lookup and the size comparison in
// the first test fail.
const std::map<std::string, std::size_t> kMembers = {
    MEMBER(QX0_0), MEMBER(QX0_1), MEMBER(QX0_2), MEMBER(QX0_3), MEMBER(QX0_4), MEMBER(QX0_5), MEMBER(QX0_6),
    MEMBER(QX0_7), MEMBER(QX1_0), MEMBER(QX1_1), MEMBER(IX0_0), MEMBER(IX0_1), MEMBER(IX0_2), MEMBER(IX0_3),
    MEMBER(IX0_4), MEMBER(IX0_5), MEMBER(IX0_6), MEMBER(IX0_7), MEMBER(IX1_0), MEMBER(IX0_0_OFF),
    MEMBER(IX0_0_FELL), MEMBER(IX0_1_OFF), MEMBER(IX0_1_FELL), MEMBER(IX0_2_ROSE), MEMBER(IX0_3_ROSE),
    MEMBER(ENABLE_LATCH),
    MEMBER(IX0_0_OFF_EDGE.EN), MEMBER(IX0_0_OFF_EDGE.ENO), MEMBER(IX0_0_OFF_EDGE.CLK), MEMBER(IX0_0_OFF_EDGE.Q),
    MEMBER(IX0_0_OFF_EDGE.M), MEMBER(IX0_1_OFF_EDGE.EN), MEMBER(IX0_1_OFF_EDGE.ENO), MEMBER(IX0_1_OFF_EDGE.CLK),
    MEMBER(IX0_1_OFF_EDGE.Q), MEMBER(IX0_1_OFF_EDGE.M), MEMBER(IX0_2_EDGE.EN), MEMBER(IX0_2_EDGE.ENO),
    MEMBER(IX0_2_EDGE.CLK), MEMBER(IX0_2_EDGE.Q), MEMBER(IX0_2_EDGE.M), MEMBER(IX0_3_EDGE.EN),
    MEMBER(IX0_3_EDGE.ENO), MEMBER(IX0_3_EDGE.CLK), MEMBER(IX0_3_EDGE.Q), MEMBER(IX0_3_EDGE.M),
};
#undef MEMBER

// The visitor is a plain function pointer without a context argument, so the rows have to be
// gathered in a global. collect copies the row itself, not its address.
std::vector<dbgvardsc_row> g_rows;
void collect(dbgvardsc_row *row) { g_rows.push_back(*row); }

// Loads the built module for each test and looks up its exports by name, so that the map is
// compared with what the module really contains and not with plc-host's view of it.
class MapAgainstModule : public testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW resolves the undefined functions at load time, so a missing one fails here with
        // the text of dlerror and not at the first call. RTLD_LOCAL keeps the module's symbols out
        // of the global lookup, which is why the tests go through this handle.
        handle_ = dlopen(PLC_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }
    // A missing symbol fails the test but still returns null, because a fatal ASSERT cannot be
    // used in a function that returns a value. Callers check the result before they follow it.
    void *sym(const char *name) {
        void *p = dlsym(handle_, name);
        EXPECT_NE(p, nullptr) << name;
        return p;
    }
    // Returns the rows in the order of the walk, and a row's position is then used as the
    // variable's index. Clearing first keeps the rows of an earlier walk out. Without the export
    // the result is empty, which the size checks of the tests catch.
    std::vector<dbgvardsc_row> rows() {
        g_rows.clear();
        auto walk = reinterpret_cast<void (*)(variable_visitor)>(sym("__for_each_variable_do"));
        if (walk != nullptr) walk(collect);
        return g_rows;
    }
    void *handle_ = nullptr;
};

TEST_F(MapAgainstModule, EveryRowIsTheMapsVariableWithItsTypeCode) {
    const variable_map &map = variable_map::builtin();
    std::vector<dbgvardsc_row> table = rows();
    // This check has to be fatal: v.index is used as a subscript into the table below.
    ASSERT_EQ(table.size(), map.size());
    // A char pointer, so that adding an offsetof value moves by bytes.
    auto *instance = static_cast<char *>(sym("RES0__INSTANCE0"));
    ASSERT_NE(instance, nullptr);
    for (const variable &v : map.all()) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(table[v.index].type_code, v.type_code);
        auto member = kMembers.find(v.name);
        ASSERT_NE(member, kMembers.end()) << "not a member of PROGRAM0";
        EXPECT_EQ(static_cast<char *>(table[v.index].cell), instance + member->second);
    }
    // The loop shows that each variable of the map is a listed member. Equal sizes add the other
    // direction: no listed member is absent from the map.
    EXPECT_EQ(kMembers.size(), map.size());
}

TEST_F(MapAgainstModule, LocatedVariablesAreBoundToTheBytesOfTheirAddresses) {
    const variable_map &map = variable_map::builtin();
    // dlsym returns an untyped pointer, so the signatures written here have to match the module's
    // functions.
    auto init = reinterpret_cast<int (*)()>(sym("__init"));
    auto cleanup = reinterpret_cast<void (*)()>(sym("__cleanup"));
    ASSERT_TRUE(init && cleanup);
    ASSERT_EQ(init(), 0);  // binds every located cell to its byte
    // The rows are taken after init because the cells' pointers are followed below.
    std::vector<dbgvardsc_row> table = rows();
    ASSERT_EQ(table.size(), map.size());
    for (const variable &v : map.all()) {
        // Variables without an address have no pointer variable to compare, and their cells are
        // not read as pointer cells.
        if (!v.located()) continue;
        SCOPED_TRACE(v.label());
        // The exported symbol is itself a pointer variable, so dlsym yields the address of a
        // pointer. The symbol follows from the address: %IX7.7 would give __IX7_7.
        auto **pointer_variable = static_cast<IEC_BOOL **>(sym(v.pointer_symbol().c_str()));
        ASSERT_NE(pointer_variable, nullptr);
        // The cast relies on the located variables of this program being BOOLs. A located variable
        // of another type would need its own cell type here.
        const auto *cell = static_cast<const pointer_cell_BOOL *>(table[v.index].cell);
        // Three routes have to end at the same byte: the pointer in the program's cell, the
        // exported pointer variable, and the exported byte var<index>.
        EXPECT_EQ(cell->pointer, *pointer_variable);
        // The I/O image: outputs var0..var9, inputs var10..var18, in map order.
        EXPECT_EQ(cell->pointer, sym(("var" + std::to_string(v.index)).c_str()));
    }
    cleanup();
}

// plc-host's own check when it binds the map to the module.
std::string bind_error(const std::string &map_text) {
    std::string error;
    // A text that does not parse or a module that does not open fails the test, since neither is
    // what the callers want to look at. A refusal by bind is handed back as text without a
    // failure, and an empty string means that the map was bound.
    std::optional<variable_map> map = variable_map::parse(map_text, &error);
    EXPECT_TRUE(map.has_value()) << error;
    if (!map) return error;
    std::unique_ptr<module> m = module::open(PLC_MODULE_PATH, need_lifecycle | need_debugger | need_logs, &error);
    EXPECT_NE(m, nullptr) << error;
    if (!m) return error;
    return m->bind(*map, &error) ? std::string() : error;
}

// Each altered copy starts from the built-in map and breaks one thing, so the message can be tied
// to that change. The copies must still parse, because bind_error reports a parser's refusal as a
// failure.
TEST(MapBinding, TheBuiltInMapBindsAndAMismatchedOneIsRefused) {
    EXPECT_EQ(bind_error(embedded::variable_map_json), "");

    nlohmann::json doc = nlohmann::json::parse(embedded::variable_map_json);
    nlohmann::json retyped = doc;
    // Entry 12 is IX0_2: ten outputs hold the indices 0 to 9 and the inputs begin at 10. It loses
    // its address together with its type code, and bind then objects to the code.
    retyped["variables"][12]["address"] = nullptr;
    retyped["variables"][12]["type_code"] = 15;
    EXPECT_NE(bind_error(retyped.dump()).find("variable 12 (IX0_2) has type code 35 in the module, 15 in the map"),
              std::string::npos);

    nlohmann::json shorter = doc;
    // Index 45 is the last of the 46 entries, so the remaining ones still run from 0 to 44 without
    // a gap and the count is what differs.
    shorter["variables"].erase(45);
    EXPECT_NE(bind_error(shorter.dump()).find("the module has 46 debug variables, the map 45"), std::string::npos);

    nlohmann::json elsewhere = doc;
    // The entry stays a located input with a well-formed address. What fails is the lookup of the
    // symbol derived from that address.
    elsewhere["variables"][18]["address"] = "%IX7.7";
    EXPECT_NE(bind_error(elsewhere.dump()).find("does not export the pointer variables __IX7_7"), std::string::npos);
}

TEST(MapBinding, AModuleWithoutTheExportsIsRefusedNamingThem) {
    std::string error;
    // The refusal collects the missing exports of the three requested groups into one message
    // instead of stopping at the first.
    EXPECT_EQ(module::open(PLC_EMPTY_MODULE_PATH, need_lifecycle | need_debugger | need_logs, &error), nullptr);
    for (const char *name : {"startPLC", "__tick", "PLC_ID", "RegisterDebugVariable", "GetDebugData", "LogMessage",
                             "GetLogMessage"})
        EXPECT_NE(error.find(name), std::string::npos) << name << " in: " << error;
    EXPECT_EQ(error.find("GetCycleStatistics"), std::string::npos);  // optional

    // A file that cannot be loaded at all gets a message of its own, with the path in it.
    EXPECT_EQ(module::open("/nonexistent/libplc_module.so", need_lifecycle, &error), nullptr);
    EXPECT_NE(error.find("cannot load the module /nonexistent/libplc_module.so"), std::string::npos) << error;
}

// A module of other located variables: the map names each I/O image cell
// ("symbol"), and plc-host writes and reads it with one access of its width.
TEST(MapBinding, LocatedCellsOfEverySizeAreFoundByTheirSymbol) {
    std::string error, text;
    {
        std::ifstream in(PLC_FIXTURE_MAP_PATH);
        std::ostringstream s;
        s << in.rdbuf();
        text = s.str();
    }
    std::optional<variable_map> map = variable_map::parse(text, &error);
    ASSERT_TRUE(map.has_value()) << error;
    std::unique_ptr<module> m = module::open(PLC_FIXTURE_MODULE_PATH, need_lifecycle | need_debugger | need_logs, &error);
    ASSERT_NE(m, nullptr) << error;
    ASSERT_TRUE(m->bind(*map, &error)) << error;
    // RTLD_NOLOAD loads nothing. It returns a handle only if the library is already resident, so
    // the addresses looked up below belong to the copy that m works on.
    void *handle = dlopen(PLC_FIXTURE_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    // find takes a program name as well as an address. The results are dereferenced at once, so
    // the fixture map has to contain these three.
    const variable &level = *map->find("M.LEVEL"), &valve = *map->find("%QD2"), &total = *map->find("%MD4");
    EXPECT_EQ(m->io_byte(level), dlsym(handle, "var3"));
    EXPECT_EQ(m->io_byte(valve), dlsym(handle, "var1"));
    // -123 in 16 bits is 65536 - 123 = 65413, which is 0xff85. Reading var3 as int16_t shows that
    // both bytes of the cell were written.
    ASSERT_TRUE(m->write_cell(level, 0xff85));  // INT#-123
    EXPECT_EQ(*static_cast<int16_t *>(dlsym(handle, "var3")), -123);
    *static_cast<int32_t *>(dlsym(handle, "var4")) = -70000;
    // read_cell gives the raw word. The cast takes its low 32 bits and restores the sign.
    EXPECT_EQ(static_cast<int32_t>(m->read_cell(total)), -70000);
    EXPECT_FALSE(m->write_cell(*map->find("M.MSG"), 1));  // not located: no cell

    nlohmann::json doc = nlohmann::json::parse(text);
    // The changed symbol is well formed, so the map parses. Bind looks it up and refuses, although
    // the same module has accepted the unaltered map before.
    doc["variables"][3]["symbol"] = "var9";
    std::optional<variable_map> wrong = variable_map::parse(doc.dump(), &error);
    ASSERT_TRUE(wrong.has_value()) << error;
    EXPECT_FALSE(m->bind(*wrong, &error));
    EXPECT_NE(error.find("does not export the pointer variables var9"), std::string::npos) << error;
}

}  // namespace
