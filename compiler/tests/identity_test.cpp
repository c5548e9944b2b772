// A module's identifier: the hash of its retained layout (emit/identity.h),
// and the map's plc_id and retain_offset fields that plc-host relies on to
// carry retained values over when a program changes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "emit/identity.h"
#include "st_module.h"

namespace {

using plcb::RetainedSlot;
namespace fs = std::filesystem;

// Fields are path, type, size and offset. The two slots touch: A fills bytes 0 to 1 and B bytes 2
// to 3, so the next free offset is 4.
const std::vector<RetainedSlot> kLayout = {{"INSTANCE0.A", "INT", 2, 0}, {"INSTANCE0.B", "INT", 2, 2}};

TEST(LayoutIdentifier, IsSixteenHexDigitsAndStable) {
    const std::string id = plcb::layout_identifier(kLayout);
    ASSERT_EQ(id.size(), 16u);
    for (char c : id) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c))) << id;
    EXPECT_EQ(plcb::layout_identifier(kLayout), id);
    // No retained variable: the FNV-1a 64 offset basis, the hash of nothing.
    EXPECT_EQ(plcb::layout_identifier({}), "cbf29ce484222325");
}

TEST(LayoutIdentifier, ChangesWithEveryPartOfTheLayoutAndNothingElse) {
    const std::string id = plcb::layout_identifier(kLayout);
    // Each edit works on a fresh copy of kLayout, so every expectation below differs from the
    // reference in exactly one respect.
    auto changed = [&](auto edit) {
        std::vector<RetainedSlot> l = kLayout;
        edit(l);
        return plcb::layout_identifier(l);
    };
    EXPECT_NE(changed([](auto &l) { l[1].path = "INSTANCE0.C"; }), id);
    EXPECT_NE(changed([](auto &l) { l[1].type = "WORD"; }), id);
    EXPECT_NE(changed([](auto &l) { l[1].size = 4; }), id);
    EXPECT_NE(changed([](auto &l) { l[1].offset = 4; }), id);
    // Only the paths trade places, so each name lands on the other's offset. Swapping whole slots,
    // further down, leaves every name at its offset and must keep the identifier.
    EXPECT_NE(changed([](auto &l) { std::swap(l[0].path, l[1].path); }), id);  // swapped declarations
    EXPECT_NE(changed([](auto &l) { l.pop_back(); }), id);
    EXPECT_NE(changed([](auto &l) { l.push_back({"INSTANCE0.D", "BOOL", 1, 4}); }), id);
    // The same layout however it is listed or spelled.
    EXPECT_EQ(changed([](auto &l) { std::swap(l[0], l[1]); }), id);
    EXPECT_EQ(changed([](auto &l) { l[0].path = "instance0.a"; }), id);
}

TEST(LayoutIdentifier, CanonicalTextIsOneLinePerSlotInOffsetOrder) {
    // The slots go in reversed to show that the text is sorted. A line reads offset, size, type,
    // path.
    EXPECT_EQ(plcb::canonical_layout({kLayout[1], kLayout[0]}), "0 2 INT INSTANCE0.A\n2 2 INT INSTANCE0.B\n");
    EXPECT_EQ(plcb::canonical_layout({}), "");
}

// ---- the map plc-build writes ----

class Map : public testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests that run in parallel out of each other's
        // directory.
        dir = fs::temp_directory_path() / ("plc_identity_" + std::to_string(getpid()) + "_" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // The stem p0, p1 and so on ties each source to the map built from it, so one test can build
    // several programs. The build is checked with EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    nlohmann::json map_of(const std::string &source) {
        const std::string name = "p" + std::to_string(count++);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before plc-build reads it.
        std::ofstream((dir / (name + ".st")).string()) << source;
        std::string err;
        EXPECT_EQ(plc::sttest::run_plc_build({"--emit-cpp", dir.string(), (dir / (name + ".st")).string()}, &err), 0)
            << err;
        std::ifstream in(dir / (name + ".json"));
        // With exceptions off, bad or absent JSON gives a discarded value, which the caller's
        // is_object() check catches.
        return nlohmann::json::parse(in, nullptr, false);
    }
    fs::path dir;
    int count = 0;
};

// Two variables must stay out of the retained layout: plain, which is not RETAIN, and q, which is
// RETAIN but bound to an output address.
const char *kRetained = R"(
TYPE PAIR : STRUCT x : INT; y : REAL; END_STRUCT; END_TYPE
PROGRAM P
VAR RETAIN a : INT; b : DINT; t : ARRAY[1..2] OF WORD; s : PAIR; END_VAR
VAR plain : INT; END_VAR
VAR RETAIN q AT %QX0.0 : BOOL; END_VAR
    plain := a;
END_PROGRAM
)";

TEST_F(Map, RetainedRowsCarryTheirOffsetsAndTheIdentifierIsTheirHash) {
    nlohmann::json m = map_of(kRetained);
    ASSERT_TRUE(m.is_object());
    std::vector<RetainedSlot> slots;
    // The offset the next saved row must have: the sum of the sizes before it. With a at 0 and two
    // bytes long, b must start at 2.
    uint32_t next = 0;
    for (const auto &row : m["variables"]) {
        SCOPED_TRACE(row.dump());
        const bool saved = row["retain"].get<bool>() && row["address"].is_null();
        // Checks both directions, and stops the test before a missing key is read through the
        // const row.
        ASSERT_EQ(row.contains("retain_offset"), saved);
        if (!saved) continue;
        // In declaration order, one after the other.
        EXPECT_EQ(row["retain_offset"].get<uint32_t>(), next);
        next += row["size"].get<uint32_t>();
        // The slots are rebuilt from the map's own rows, so the final comparison proves that
        // plc_id can be recomputed from the map alone.
        slots.push_back({row["instance"].get<std::string>() + "." + row["name"].get<std::string>(),
                         row["type"].get<std::string>(), row["size"].get<uint32_t>(),
                         row["retain_offset"].get<uint32_t>()});
    }
    EXPECT_EQ(slots.size(), 6u);  // a, b, t[1], t[2], s.x, s.y
    // Equality here means no padding between the saved variables or after the last one.
    EXPECT_EQ(next, m["retain_size"].get<uint32_t>());
    EXPECT_EQ(m["plc_id"], plcb::layout_identifier(slots));
}

TEST_F(Map, IdentifierFollowsTheLayoutNotTheCode) {
    const std::string v1 = map_of("PROGRAM P VAR RETAIN a : INT; b : INT; END_VAR a := 1; END_PROGRAM")["plc_id"];
    // Adds an unretained variable and changes the statements; the retained a and b keep their
    // offsets.
    const std::string body = map_of("PROGRAM P VAR RETAIN a : INT; b : INT; END_VAR VAR n : LREAL; END_VAR "
                                    "b := a + 2; n := 1.5; END_PROGRAM")["plc_id"];
    // Both are INT, so sizes and offsets match v1 and only the names at them differ.
    const std::string swapped = map_of("PROGRAM P VAR RETAIN b : INT; a : INT; END_VAR a := 1; END_PROGRAM")["plc_id"];
    // The DINT in front moves a from 0 to 4 and b from 2 to 6.
    const std::string in_front =
        map_of("PROGRAM P VAR RETAIN d : DINT; a : INT; b : INT; END_VAR a := 1; END_PROGRAM")["plc_id"];
    const std::string none = map_of("PROGRAM P VAR a : INT; END_VAR a := 1; END_PROGRAM")["plc_id"];
    EXPECT_EQ(body, v1);
    EXPECT_NE(swapped, v1);
    EXPECT_NE(in_front, v1);
    // A program that retains nothing still gets a plc_id, the one of the empty layout.
    EXPECT_EQ(none, plcb::layout_identifier({}));
}

}  // namespace
