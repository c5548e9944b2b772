// parts_test.cpp - the OPC UA server's parts that need no network: the tree
// worked out from a variable map, and the values to and from OPC UA.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "address_space.h"
#include "convert.h"
#include "variables.h"

namespace plc_host::opcua {
namespace {

// Wraps the given rows in a whole map document and parses it. `head` is spliced in raw between two
// members, so a non-empty one must end with its own comma. A parse error is recorded as a failure
// without ending the test, which then goes on with an empty map.
variable_map map_of(const std::string &variables, const std::string &head = "") {
    std::string error;
    std::optional<variable_map> m = variable_map::parse(
        R"({"program": "MAIN", "instance": "RES0__M", )" + head + R"("variables": [)" + variables + "]}", &error);
    EXPECT_TRUE(m) << error;
    return m ? *m : variable_map{};
}

// `instance` goes in as raw JSON, so a name needs its own quotes, as the default "M" has, and a
// variable without an instance passes the bare word null. `name` and `type` are quoted here but
// not escaped.
std::string row(int index, const std::string &name, const std::string &type, int code,
                const std::string &instance = R"("M")", const std::string &kind = "internal") {
    return R"({"index": )" + std::to_string(index) + R"(, "name": ")" + name + R"(", "address": null, "kind": ")" +
           kind + R"(", "type": ")" + type + R"(", "type_code": )" + std::to_string(code) +
           R"(, "instance": )" + instance + "}";
}

// Nine rows give eight nodes: A[1] and A[2] follow each other without a gap and become one array
// node, while the rest keep a node each.
TEST(OpcUaAddressSpace, PathsBecomeFoldersAndStableIds) {
    const variable_map map = map_of(
        row(0, "T1.ET", "TIME", 10) + "," + row(1, "P.X", "LREAL", 1) + "," + row(2, "A[1]", "DINT", 4) + "," +
            row(3, "A[2]", "DINT", 4) + "," + row(4, "PTS[1].X", "INT", 3) + "," + row(5, "G", "INT", 3, "null", "global") + "," +
            row(6, "B[1,2]", "INT", 3) + "," + row(7, "C[1]", "INT", 3) + "," + row(8, "C[3]", "INT", 3),
        R"("instances": [{"name": "M", "resource": "RES1"}], )");
    const address_space space = plan_address_space(map);
    std::vector<std::string> folders;
    for (const folder_node &f : space.folders) folders.push_back(f.id + "<" + f.parent);
    // The order counts as well as the content: the configuration, the resource and the instance
    // come first, then the folders inside the instance as the rows first need them. A, B and C
    // need none, since an index at the end of a path opens no folder; PTS[1] is one because a
    // member follows it.
    EXPECT_EQ(folders, (std::vector<std::string>{"PLC/Config0<PLC", "PLC/Config0/RES1<PLC/Config0",
                                                 "M<PLC/Config0/RES1", "M.T1<M", "M.P<M", "M.PTS[1]<M"}));
    struct expect {
        const char *id, *parent, *name, *iec;
        bool array;
    };
    // Listed in the order of the rows. G has a null instance, so it hangs under the configuration
    // and its id has no "M." in front. B[1,2] has two indices and stays a single variable under
    // its full name.
    const expect want[] = {
        {"M.T1.ET", "M.T1", "ET", "TIME", false},
        {"M.P.X", "M.P", "X", "LREAL", false},
        {"M.A", "M", "A", "ARRAY [1..2] OF DINT", true},
        {"M.PTS[1].X", "M.PTS[1]", "X", "INT", false},
        {"G", "PLC/Config0", "G", "INT", false},
        {"M.B[1,2]", "M", "B[1,2]", "INT", false},
        // Elements with a gap are no array: each stays a variable.
        {"M.C[1]", "M", "C[1]", "INT", false},
        {"M.C[3]", "M", "C[3]", "INT", false},
    };
    // Fatal on purpose: the loop below indexes space.variables by the positions of `want`.
    ASSERT_EQ(space.variables.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(want[i].id);
        EXPECT_EQ(space.variables[i].id, want[i].id);
        EXPECT_EQ(space.variables[i].parent, want[i].parent);
        EXPECT_EQ(space.variables[i].name, want[i].name);
        EXPECT_EQ(space.variables[i].iec_type, want[i].iec);
        EXPECT_EQ(space.variables[i].array, want[i].array);
    }
    // The way back from a row to its node. Row 3 is A[2]: the array is the third node, so node 2,
    // and A[2] is its second element, so element 1, counted from 0 although the declared bounds
    // start at 1.
    const std::vector<node_place> places = places_by_index(space, map.size());
    EXPECT_EQ(places[3].node, 2u);
    EXPECT_EQ(places[3].element, 1u);
}

TEST(OpcUaAddressSpace, TheBuiltInMapNamesItsInstanceBySymbol) {
    const address_space space = plan_address_space(variable_map::builtin());
    // Stops the test before folders[1] and folders[2] are read from a shorter list.
    ASSERT_GE(space.folders.size(), 3u);
    EXPECT_EQ(space.folders[1].id, "PLC/Config0/RES0");
    EXPECT_EQ(space.folders[2].id, "INSTANCE0");
    EXPECT_EQ(space.variables.front().id, "INSTANCE0." + variable_map::builtin().all().front().path);
}

// ---- values ----

value_type of(uint32_t element) {
    // Sets the element code alone; a test that needs a subrange or enumerators adds them to the
    // result.
    value_type t;
    t.element = element;
    return t;
}

// One value on its way to a variant and back: `raw` is both the input and the expected result,
// `ua_kind` the kind the variant must have in between.
struct round_trip {
    const char *what;
    value_type type;
    raw_value raw;
    int ua_kind;  // UA_DATATYPEKIND_*
};

TEST(OpcUaValues, EachTypeGoesOutAndComesBackTheSame) {
    value_type subrange = of(3);  // INT (0..100)
    subrange.range = std::make_pair(whole::of(0), whole::of(100));
    // Three names on a DINT make 0, 1 and 2 the values with an enumerator; the row below uses 2,
    // the last of them.
    value_type enumeration = of(4);
    enumeration.enumerators = {"IDLE", "RUNNING", "DONE"};
    // Raw values are bit patterns, so the signed rows test the sign: 0x80 is -128 as SINT, 0xFED4
    // is -300 as INT and 0xFFFEEE90 is -70000 as DINT. Times hold seconds in the low 32 bits and
    // nanoseconds in the high 32. The nanoseconds count upwards even when the seconds are
    // negative: -2 s and 500,000,000 ns make -1.5 s.
    const round_trip rows[] = {
        {"BOOL", of(elem_bool), raw_value(1), UA_DATATYPEKIND_BOOLEAN},
        {"SINT", of(2), raw_value(0x80), UA_DATATYPEKIND_SBYTE},
        {"INT", of(3), raw_value(0xFED4), UA_DATATYPEKIND_INT16},
        {"DINT", of(4), raw_value(0xFFFEEE90), UA_DATATYPEKIND_INT32},
        {"LINT", of(5), raw_value(~uint64_t{0}), UA_DATATYPEKIND_INT64},
        {"USINT", of(6), raw_value(255), UA_DATATYPEKIND_BYTE},
        {"ULINT", of(9), raw_value(~uint64_t{0}), UA_DATATYPEKIND_UINT64},
        {"WORD", of(12), raw_value(0xABCD), UA_DATATYPEKIND_UINT16},
        {"REAL", of(elem_real), raw_value(0x3FC00000), UA_DATATYPEKIND_FLOAT},
        {"LREAL", of(elem_lreal), raw_value(0xC002000000000000), UA_DATATYPEKIND_DOUBLE},
        {"STRING", of(elem_string), raw_value::text("hello"), UA_DATATYPEKIND_STRING},
        // T#1s500ms: 1 s and 500,000,000 ns.
        {"TIME", of(elem_time), raw_value(1 | (uint64_t{500000000} << 32)), UA_DATATYPEKIND_DOUBLE},
        {"TIME negative", of(elem_time), raw_value(0xFFFFFFFE | (uint64_t{500000000} << 32)), UA_DATATYPEKIND_DOUBLE},
        {"TOD", of(elem_tod), raw_value(43200 | (uint64_t{500000000} << 32)), UA_DATATYPEKIND_DOUBLE},
        {"DATE", of(elem_date), raw_value(1798070400), UA_DATATYPEKIND_DATETIME},
        {"DT before 1970", of(elem_dt), raw_value(static_cast<uint32_t>(-86401)), UA_DATATYPEKIND_DATETIME},
        {"subrange", subrange, raw_value(42), UA_DATATYPEKIND_INT16},
        {"enumeration", enumeration, raw_value(2), UA_DATATYPEKIND_INT32},
    };
    for (const round_trip &r : rows) {
        SCOPED_TRACE(r.what);
        UA_Variant v;
        UA_Variant_init(&v);
        // Fatal, because the next line follows v.type, which stays null in a variant that was not
        // filled.
        ASSERT_TRUE(to_variant(r.type, r.raw, &v));
        EXPECT_EQ(v.type->typeKind, r.ua_kind);
        raw_value back;
        EXPECT_EQ(from_variant(r.type, v, &back), UA_STATUSCODE_GOOD);
        // Compared by type through same_value, with the value that came back shown on failure.
        EXPECT_TRUE(same_value(r.type, back, r.raw)) << format_value(r.type, back);
        UA_Variant_clear(&v);
    }
}

TEST(OpcUaValues, TimesAreMillisecondsAndDatesAreInstants) {
    UA_Variant v;
    UA_Variant_init(&v);
    // 1 s is 1000 ms and 500,000,000 ns are 500 ms, so exactly 1500.0 is expected; a double holds
    // it without rounding.
    ASSERT_TRUE(to_variant(of(elem_time), raw_value(1 | (uint64_t{500000000} << 32)), &v));
    EXPECT_EQ(*static_cast<UA_Double *>(v.data), 1500.0);
    // Clearing frees the value and leaves the variant empty, so the same `v` can be filled again.
    UA_Variant_clear(&v);
    // Raw 0 is the start of 1970, but a UA_DateTime counts from 1601, so the expected number is
    // the offset between the two and not 0.
    ASSERT_TRUE(to_variant(of(elem_dt), raw_value(0), &v));
    EXPECT_EQ(*static_cast<UA_DateTime *>(v.data), UA_DATETIME_UNIX_EPOCH);
    UA_Variant_clear(&v);
}

// `make` fills an initialised variant with data of the variant's own, which the test loop clears
// afterwards.
struct refusal {
    const char *what;
    value_type type;
    std::function<void(UA_Variant *)> make;
    UA_StatusCode status;
};

template <class T>
std::function<void(UA_Variant *)> scalar(T value, int type_index) {
    // The value is captured by copy because the function runs later, in the test loop. Nothing
    // checks that `type_index` describes T; a mismatch would make the copy read the wrong layout.
    return [value, type_index](UA_Variant *v) { UA_Variant_setScalarCopy(v, &value, &UA_TYPES[type_index]); };
}

TEST(OpcUaValues, AClientsValueOutsideTheVariableIsRefused) {
    value_type subrange = of(3);
    // The bounds belong to the range, so the rows try 101 and -6, the first values outside on
    // either side.
    subrange.range = std::make_pair(whole::of(-5), whole::of(100));
    value_type enumeration = of(4);
    enumeration.enumerators = {"A", "B"};
    // Must outlive the loop: UA_String holds only a pointer to these characters, and they are
    // copied when `make` runs.
    const std::string long_text(127, 'x');
    UA_String too_long{long_text.size(), reinterpret_cast<UA_Byte *>(const_cast<char *>(long_text.data()))};
    // Most rows sit just past a limit. 2147483648000 ms are 2^31 seconds, one more than a signed
    // 32-bit count holds, and the DT row uses the same number of seconds after 1970. 86400000 ms
    // are a full 24 hours, while a time of day must stay below that. A DATE must fall on midnight,
    // so noon is refused. The array row has the right element type and fails for its shape alone.
    const refusal rows[] = {
        {"another type", of(3), scalar<UA_Int32>(1, UA_TYPES_INT32), UA_STATUSCODE_BADTYPEMISMATCH},
        {"an array", of(3), [](UA_Variant *v) { UA_Int16 a[2] = {1, 2}; UA_Variant_setArrayCopy(v, a, 2, &UA_TYPES[UA_TYPES_INT16]); },
         UA_STATUSCODE_BADTYPEMISMATCH},
        {"above the subrange", subrange, scalar<UA_Int16>(101, UA_TYPES_INT16), UA_STATUSCODE_BADOUTOFRANGE},
        {"below the subrange", subrange, scalar<UA_Int16>(-6, UA_TYPES_INT16), UA_STATUSCODE_BADOUTOFRANGE},
        {"no enumerator", enumeration, scalar<UA_Int32>(2, UA_TYPES_INT32), UA_STATUSCODE_BADOUTOFRANGE},
        {"negative enumerator", enumeration, scalar<UA_Int32>(-1, UA_TYPES_INT32), UA_STATUSCODE_BADOUTOFRANGE},
        {"a STRING of 127", of(elem_string), scalar<UA_String>(too_long, UA_TYPES_STRING), UA_STATUSCODE_BADOUTOFRANGE},
        {"TIME not a number", of(elem_time), scalar<UA_Double>(std::nan(""), UA_TYPES_DOUBLE), UA_STATUSCODE_BADOUTOFRANGE},
        {"TIME past 32-bit seconds", of(elem_time), scalar<UA_Double>(2147483648000.0, UA_TYPES_DOUBLE),
         UA_STATUSCODE_BADOUTOFRANGE},
        {"TOD of a day", of(elem_tod), scalar<UA_Double>(86400000.0, UA_TYPES_DOUBLE), UA_STATUSCODE_BADOUTOFRANGE},
        {"TOD negative", of(elem_tod), scalar<UA_Double>(-1.0, UA_TYPES_DOUBLE), UA_STATUSCODE_BADOUTOFRANGE},
        {"DATE at noon", of(elem_date), scalar<UA_DateTime>(UA_DATETIME_UNIX_EPOCH + 12 * 3600 * UA_DATETIME_SEC, UA_TYPES_DATETIME),
         UA_STATUSCODE_BADOUTOFRANGE},
        {"DT past 2038", of(elem_dt), scalar<UA_DateTime>(UA_DATETIME_UNIX_EPOCH + 2147483648LL * UA_DATETIME_SEC, UA_TYPES_DATETIME),
         UA_STATUSCODE_BADOUTOFRANGE},
        {"DT at the end of time", of(elem_dt), scalar<UA_DateTime>(std::numeric_limits<UA_DateTime>::max(), UA_TYPES_DATETIME),
         UA_STATUSCODE_BADOUTOFRANGE},
    };
    for (const refusal &r : rows) {
        SCOPED_TRACE(r.what);
        UA_Variant v;
        UA_Variant_init(&v);
        r.make(&v);
        raw_value out(77);
        EXPECT_EQ(from_variant(r.type, v, &out), r.status);
        UA_Variant_clear(&v);
    }
}

}  // namespace
}  // namespace plc_host::opcua
