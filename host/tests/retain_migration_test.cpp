// Carrying retained values between layouts (retain_migration.h), and what
// plc-host does with the retain files before a start (retain_start.h), on
// tables of layouts and on files in a scratch directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <strings.h>

#include "output.h"
#include "retain_migration.h"
#include "retain_start.h"

namespace {

using namespace plc_host::retained;
namespace fs = std::filesystem;

// A layout from "PATH:TYPE:SIZE" items laid out one after the other, as
// plc-build lays out retained variables in declaration order.
layout laid_out(const std::string &id, std::vector<std::string> items) {
    layout l;
    l.plc_id = id;
    for (const std::string &item : items) {
        // The path ends at the first colon and the size starts after the last one, with the type
        // between them. "A:INT:2" gives path A, type INT, size 2, so a path in these tests must
        // hold no colon.
        const auto a = item.find(':'), b = item.rfind(':');
        // The size summed so far is the offset of the next slot, with no padding: "D:DINT:4",
        // "A:INT:2", "B:INT:2" land at 0, 4 and 6, and the layout ends up 8 bytes long.
        slot s{item.substr(0, a), item.substr(a + 1, b - a - 1), l.size,
               static_cast<uint32_t>(std::stoul(item.substr(b + 1)))};
        l.size += s.size;
        l.slots.push_back(s);
    }
    return l;
}

// An area whose every variable holds bytes 0xV0, 0xV1, ... where V is the
// variable's number in `numbers` (by path), to see where each value went.
std::vector<uint8_t> marked(const layout &l, const std::map<std::string, uint8_t> &numbers) {
    std::vector<uint8_t> area(l.size, 0);
    // Variable 1 of two bytes gets 0x10, 0x11 and variable 2 gets 0x20, 0x21. From the 17th byte
    // on, the index runs into the high four bits, so a long string's bytes no longer show its
    // number but still differ from one place to the next. A path missing from `numbers` makes at()
    // throw.
    for (const slot &s : l.slots)
        for (uint32_t i = 0; i < s.size; ++i) area[s.offset + i] = static_cast<uint8_t>(numbers.at(s.path) << 4 | i);
    return area;
}

// Paths are compared exactly here, case included, so a caller must pass the spelling used in this
// very layout. An unknown path fails the test and yields no bytes, and the test runs on.
std::vector<uint8_t> bytes_of(const layout &l, const std::vector<uint8_t> &area, const std::string &path) {
    for (const slot &s : l.slots)
        if (s.path == path) return {area.begin() + s.offset, area.begin() + s.offset + s.size};
    ADD_FAILURE() << "no " << path;
    return {};
}

// A type change shows in the text, as in "A was INT", while an entry without an old type is its
// bare path. One list of strings can then check both which variables are listed and why.
std::vector<std::string> paths(const std::vector<entry> &entries) {
    std::vector<std::string> out;
    for (const entry &e : entries) out.push_back(e.path + (e.old_type.empty() ? "" : " was " + e.old_type));
    return out;
}

// `before` and `after` are items for laid_out(), and the other three lists are expected results in
// the form paths() gives. Their order counts: carried variables are expected in the order of the
// new layout, so the swapped case lists B before A.
struct migration_case {
    const char *name;
    std::vector<std::string> before, after;
    std::vector<std::string> carried, reset, dropped;
};

class Migration : public testing::TestWithParam<migration_case> {};

// Marks the old area by variable, migrates it over recognisable initial values, then checks the
// report first and the bytes of the reported variables after it. A value copied from the wrong
// offset shows up as another variable's mark.
TEST_P(Migration, CarriesByPathAndTypeAndNeverByOffset) {
    const migration_case &c = GetParam();
    const layout from = laid_out("01", c.before), to = laid_out("02", c.after);
    std::map<std::string, uint8_t> numbers;
    uint8_t n = 1;
    // Numbering starts at 1 so that the first variable's mark differs from the zero bytes an
    // untouched area would hold.
    for (const slot &s : from.slots) numbers[s.path] = n++;
    const std::vector<uint8_t> old_area = marked(from, numbers);
    // The initial values: 0xEE everywhere, so a reset variable is seen.
    const std::vector<uint8_t> initial(to.size, 0xEE);
    report r;
    auto area = migrate(from, old_area, to, initial, &r);
    // Both checks are fatal because the loops below dereference the result and read it at the new
    // layout's offsets, which would run past the end of a shorter area.
    ASSERT_TRUE(area);
    ASSERT_EQ(area->size(), to.size);
    EXPECT_EQ(paths(r.carried), c.carried);
    EXPECT_EQ(paths(r.reset), c.reset);
    EXPECT_EQ(paths(r.dropped), c.dropped);
    // The report spells a path as the new layout does. For "Count" turned into "COUNT" the old
    // spelling has to be looked up without regard to case before bytes_of() can find it in the old
    // layout.
    for (const entry &e : r.carried) {
        std::string old_path;
        for (const slot &s : from.slots)
            if (strcasecmp(s.path.c_str(), e.path.c_str()) == 0) old_path = s.path;
        EXPECT_EQ(bytes_of(to, *area, e.path), bytes_of(from, old_area, old_path)) << e.path;
    }
    // A reset variable must hold its initial value whole. When A grows from INT to DINT, all four
    // bytes are 0xEE, not two old bytes followed by two initial ones.
    for (const entry &e : r.reset)
        EXPECT_EQ(bytes_of(to, *area, e.path), std::vector<uint8_t>(bytes_of(to, *area, e.path).size(), 0xEE)) << e.path;
}

// A variable whose type changed is expected under reset and not also under dropped, even when INT
// becomes WORD and the size stays 2. In ArrayShrunkAndMoved, T[1] moves from offset 4 to offset 2,
// where T[0] used to be, so a copy by offset would give it T[0]'s value. The case names become
// test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Migration,
    testing::Values(
        migration_case{"SwappedDeclarations", {"A:INT:2", "B:INT:2"}, {"B:INT:2", "A:INT:2"}, {"B", "A"}, {}, {}},
        migration_case{"DintAddedInFront", {"A:INT:2", "B:INT:2"}, {"D:DINT:4", "A:INT:2", "B:INT:2"}, {"A", "B"},
                       {"D"}, {}},
        migration_case{"TypeChanged", {"A:INT:2", "B:INT:2"}, {"A:DINT:4", "B:INT:2"}, {"B"}, {"A was INT"}, {}},
        migration_case{"SameSizeOtherType", {"A:INT:2"}, {"A:WORD:2"}, {}, {"A was INT"}, {}},
        migration_case{"Removed", {"A:INT:2", "B:INT:2", "C:LREAL:8"}, {"A:INT:2", "C:LREAL:8"}, {"A", "C"}, {},
                       {"B"}},
        migration_case{"ArrayGrown", {"T[1]:REAL:4", "T[2]:REAL:4", "N:UINT:2"},
                       {"T[1]:REAL:4", "T[2]:REAL:4", "T[3]:REAL:4", "N:UINT:2"}, {"T[1]", "T[2]", "N"}, {"T[3]"}, {}},
        migration_case{"ArrayShrunkAndMoved", {"N:UINT:2", "T[0]:INT:2", "T[1]:INT:2", "T[2]:INT:2"},
                       {"T[0]:INT:2", "T[1]:INT:2", "N:UINT:2"}, {"T[0]", "T[1]", "N"}, {}, {"T[2]"}},
        migration_case{"PathsWithoutRegardToCase", {"Count:UDINT:4"}, {"COUNT:UDINT:4"}, {"COUNT"}, {}, {}},
        migration_case{"BlockMembersAndStrings", {"K.N:DINT:4", "LABEL:STRING:127"},
                       {"LABEL:STRING:127", "K.UP:BOOL:1", "K.N:DINT:4"}, {"LABEL", "K.N"}, {"K.UP"}, {}},
        migration_case{"EverythingNew", {"A:INT:2"}, {"X:BOOL:1"}, {}, {"X"}, {"A"}},
        migration_case{"ToNothing", {"A:INT:2"}, {}, {}, {}, {"A"}}),
    [](const testing::TestParamInfo<migration_case> &p) { return std::string(p.param.name); });

TEST(Migration, RefusesAreasAndLayoutsThatDontAgree) {
    const layout from = laid_out("01", {"A:INT:2", "B:INT:2"}), to = laid_out("02", {"B:INT:2"});
    const std::vector<uint8_t> old_area(4, 1), initial(2, 0);
    // The old layout needs 4 bytes and gets 3; the next call passes 4 initial bytes for a new
    // layout of 2.
    EXPECT_FALSE(migrate(from, std::vector<uint8_t>(3, 1), to, initial, nullptr));
    EXPECT_FALSE(migrate(from, old_area, to, std::vector<uint8_t>(4, 0), nullptr));
    layout overlapping = from;
    // A takes bytes 0 and 1, so B moved to offset 1 shares byte 1 with it while still fitting in
    // the area.
    overlapping.slots[1].offset = 1;
    EXPECT_FALSE(migrate(overlapping, old_area, to, initial, nullptr));
    // The same arguments without a fault are accepted, which shows that the refusals above come
    // from the one thing changed in each call. It also shows that the report may be null.
    EXPECT_TRUE(migrate(from, old_area, to, initial, nullptr));
}

// Each case breaks one rule. In "outside", B starts at 3 and ends at 5 in an area of 4; in
// "twice", "A" and "a" count as one path because paths ignore case.
TEST(Layout, CheckFindsWhatMakesALayoutUnusable) {
    struct {
        const char *what;
        layout l;
    } cases[] = {
        {"outside", layout{"01", 4, {{"A", "INT", 0, 2}, {"B", "INT", 3, 2}}}},
        {"overlap", layout{"01", 4, {{"A", "DINT", 0, 4}, {"B", "INT", 2, 2}}}},
        {"twice", layout{"01", 4, {{"A", "INT", 0, 2}, {"a", "INT", 2, 2}}}},
        {"empty slot", layout{"01", 4, {{"A", "INT", 0, 0}}}},
        {"no path", layout{"01", 4, {{"", "INT", 0, 2}}}},
    };
    for (const auto &c : cases) {
        std::string why;
        EXPECT_FALSE(check(c.l, &why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
    // Slots may be listed out of order and may leave gaps: A fills bytes 0 to 3, bytes 4 and 5
    // belong to nobody, and B takes 6 and 7. The reason pointer may be null.
    EXPECT_TRUE(check(layout{"01", 8, {{"B", "INT", 6, 2}, {"A", "DINT", 0, 4}}}, nullptr));
}

TEST(Layout, FileTextRoundTripsAndRefusesBrokenFiles) {
    // The second path holds a quote and a backslash, two characters that JSON must escape, so the
    // round trip also covers the escaping.
    const layout l = laid_out("0a1b", {"INSTANCE0.A:INT:2", "INSTANCE0.\"q\\:STRING:127"});
    std::string why;
    auto back = parse(format(l), &why);
    ASSERT_TRUE(back) << why;
    EXPECT_EQ(back->plc_id, "0a1b");
    EXPECT_TRUE(same_slots(*back, l));
    EXPECT_EQ(format(*back), format(l));
    // In turn: no text, an array instead of an object, no retain_size, a variable that ends at
    // byte 3 of a 2-byte area, and a plc_id that is a number instead of a string.
    for (const char *bad : {"", "[]", "{\"plc_id\": \"01\", \"variables\": []}",
                            "{\"plc_id\": \"01\", \"retain_size\": 2, \"variables\": [{\"path\": \"A\", \"type\": \"INT\", "
                            "\"offset\": 1, \"size\": 2}]}",
                            "{\"plc_id\": 1, \"retain_size\": 0, \"variables\": []}"})
        EXPECT_FALSE(parse(bad, &why)) << bad;
}

TEST(Layout, SameSlotsIgnoresOrderButNotOffsetsTypesOrSize) {
    const layout a = laid_out("01", {"A:INT:2", "B:INT:2"});
    layout reordered = a;
    // Swapping the list entries leaves their offsets alone, so the layout is the same. Declaring B
    // first, as two lines below, gives B offset 0 and A offset 2, which is a different layout.
    std::swap(reordered.slots[0], reordered.slots[1]);
    EXPECT_TRUE(same_slots(a, reordered));
    EXPECT_FALSE(same_slots(a, laid_out("01", {"B:INT:2", "A:INT:2"})));
    EXPECT_FALSE(same_slots(a, laid_out("01", {"A:INT:2", "B:WORD:2"})));
    EXPECT_FALSE(same_slots(a, laid_out("01", {"A:INT:2", "B:INT:2", "C:BOOL:1"})));
}

// ---- the retain file ----

// The standard CRC-32 bit by bit: an implementation apart from the table the
// module and plc-host share.
uint32_t bitwise_crc32(const std::vector<uint8_t> &bytes) {
    // The register starts as all ones and is inverted at the end. Bits go in lowest first, which
    // is why the shift is to the right and the polynomial is in its reflected form.
    uint32_t reg = 0xFFFFFFFFu;
    for (uint8_t b : bytes) {
        reg ^= b;
        for (int i = 0; i < 8; ++i) reg = (reg & 1u) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
    }
    return ~reg;
}

// Appends the CRC-32, low byte first, to a body written by hand. A test can so build a file whose
// checksum is right and whose header is wrong, and decode() has to refuse it for the header.
std::vector<uint8_t> closed(std::vector<uint8_t> body) {
    const uint32_t crc = bitwise_crc32(body);
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return body;
}

TEST(RetainFile, IdentifierIsParsedAsTheModuleParsesPlcId) {
    EXPECT_EQ(identifier_of("0a1B"), (std::vector<uint8_t>{0x0A, 0x1B}));
    // Two digits make one byte, so the odd last digit of "0a1" is dropped and 0x0A is left.
    EXPECT_EQ(identifier_of("0a1"), (std::vector<uint8_t>{0x0A}));
    EXPECT_TRUE(identifier_of("").empty());
    EXPECT_EQ(hex_of(identifier_of("283547f2357c4760")), "283547f2357c4760");
}

TEST(RetainFile, EncodedFileHasTheModulesLayoutAndDecodesBack) {
    // 0xCBF43926 is the well-known CRC-32 check value of the digits 1 to 9. If the helper were
    // wrong, the comparisons below would prove nothing, so the test stops here.
    ASSERT_EQ(bitwise_crc32({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xCBF43926u);
    const std::vector<uint8_t> id = {0xAB, 0xCD}, area = {1, 2, 3};
    const std::vector<uint8_t> file = encode(id, area);
    // Retained size, identifier length, identifier, area, then the CRC-32
    // of all before it, little-endian.
    EXPECT_EQ(file, closed({3, 0, 0, 0, 2, 0, 0, 0, 0xAB, 0xCD, 1, 2, 3}));
    auto back = decode(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->identifier, id);
    EXPECT_EQ(back->area, area);
    EXPECT_EQ(back->retained_size, 3u);
    // The file has 8 + 2 + 3 + 4 = 17 bytes, or 136 bits. A step of 5 flips 28 of them one at a
    // time, spread over header, identifier, area and checksum, and since 5 and 8 share no factor,
    // each bit position within a byte gets its turn.
    for (std::size_t bit = 0; bit < file.size() * 8; bit += 5) {
        std::vector<uint8_t> damaged = file;
        damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(decode(damaged)) << "bit " << bit;
    }
    EXPECT_FALSE(decode({}));
    EXPECT_FALSE(decode(std::vector<uint8_t>(file.begin(), file.end() - 1)));
    EXPECT_FALSE(decode(closed({})));  // four bytes that pass the CRC alone
}

TEST(RetainFile, HeaderThatDoesNotFitItsFileIsRefused) {
    // The header claims an identifier of 200 bytes where two follow.
    EXPECT_FALSE(decode(closed({0, 0, 0, 0, 200, 0, 0, 0, 1, 2})));
    // The largest possible identifier length: 8 + 0xFFFFFFFF wraps to 7 in 32 bits, which would
    // pass for a length that fits, so the bounds check must not overflow.
    EXPECT_FALSE(decode(closed({0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})));
    // A retained size of 0 is valid: the file is accepted with its identifier and an empty area.
    auto empty = decode(closed({0, 0, 0, 0, 2, 0, 0, 0, 1, 2}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->area.empty());
}

// ---- before a start: the files in a scratch directory ----

class Files : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "plc-retain-XXXXXX").string();
        // mkdtemp writes the unique name over the X characters in the string itself, so `dir` can
        // be set from it only after the call has succeeded.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    // A file that is missing or can't be opened reads as no bytes, which decode() refuses. Tests
    // that need to tell missing from empty use exists().
    std::vector<uint8_t> read(const char *name) const {
        std::ifstream f(fs::path(dir) / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    void write(const char *name, const std::vector<uint8_t> &bytes) const {
        std::ofstream f(fs::path(dir) / name, std::ios::binary);
        f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    void write_text(const char *name, const std::string &text) const {
        write(name, std::vector<uint8_t>(text.begin(), text.end()));
    }
    std::string text(const char *name) const {
        const std::vector<uint8_t> bytes = read(name);
        return {bytes.begin(), bytes.end()};
    }
    bool exists(const char *name) const { return fs::exists(fs::path(dir) / name); }

    // A retain file as the module of layout l saves it.
    void saved(const char *name, const layout &l, const std::vector<uint8_t> &area) const {
        write(name, encode(identifier_of(l.plc_id), area));
    }
    // Stands for one start of plc-host with layout `l`. Initial values default to 0xEE bytes of
    // the layout's size, and prepare() gets them through a callback that may also return nothing.
    // The report and the error land in the fixture's `r` and `error`.
    bool start(const layout &l, std::optional<std::vector<uint8_t>> initial = std::nullopt) {
        if (!initial) initial = std::vector<uint8_t>(l.size, 0xEE);
        error.clear();
        return prepare(dir, l, [&] { return initial; }, &r, &error);
    }
    // Yields an empty area for a file that is missing or damaged, so comparing it with expected
    // bytes also checks that the file decodes.
    std::vector<uint8_t> area_of(const char *name) const {
        auto f = decode(read(name));
        return f ? f->area : std::vector<uint8_t>{};
    }

    std::string dir, error;
    start_report r;
    // The same A and B at different offsets: v1 has A at 0 and B at 2, v2 has B at 0 and A at 2,
    // and v3 puts D at 0, A at 4 and B at 6. The identifiers are hex digits because saved() turns
    // them into the bytes of the file's header.
    const layout v1 = laid_out("1111111111111111", {"A:INT:2", "B:INT:2"});
    const layout v2 = laid_out("2222222222222222", {"B:INT:2", "A:INT:2"});
    const layout v3 = laid_out("3333333333333333", {"D:DINT:4", "A:INT:2", "B:INT:2"});
};

TEST_F(Files, FirstStartWritesTheLayoutAndTouchesNoRetainFile) {
    ASSERT_TRUE(start(v1)) << error;
    EXPECT_EQ(r.what, start_report::outcome::none);
    EXPECT_TRUE(r.message.empty());
    auto stored = parse(text(layout_file), nullptr);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(same_slots(*stored, v1));
    EXPECT_EQ(stored->plc_id, v1.plc_id);
    EXPECT_FALSE(exists(main_file));
    EXPECT_FALSE(exists(old_file));
    // A start must leave no file with ".tmp" in its name behind.
    for (const auto &e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos);
}

TEST_F(Files, SameLayoutLeavesTheFilesAsTheyAre) {
    // The first start stores the layout, saved() then plays the module's save on stop, and the
    // next start meets both files. Most tests below follow this order; without the first start
    // there would be no layout beside the retain file.
    ASSERT_TRUE(start(v1));
    saved(main_file, v1, {1, 2, 3, 4});
    const auto before = read(main_file);
    ASSERT_TRUE(start(v1)) << error;
    EXPECT_EQ(r.what, start_report::outcome::none);
    EXPECT_EQ(read(main_file), before);
    EXPECT_FALSE(exists(old_file));
}

TEST_F(Files, ChangedLayoutIsMigratedIntoBothFilesAndTheOldOneKept) {
    ASSERT_TRUE(start(v1));
    saved(main_file, v1, {0x11, 0x12, 0x21, 0x22});  // A, then B
    // The backup differs from the main file, so the values found below prove that an intact main
    // file is the one migrated.
    saved(backup_file, v1, {0, 0, 0, 0});
    const auto original = read(main_file);
    ASSERT_TRUE(start(v3)) << error;
    EXPECT_EQ(r.what, start_report::outcome::migrated);
    EXPECT_EQ(r.from_id, v1.plc_id);
    EXPECT_EQ(r.to_id, v3.plc_id);
    EXPECT_EQ(paths(r.changes.carried), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(paths(r.changes.reset), (std::vector<std::string>{"D"}));
    EXPECT_NE(r.message.find(old_file), std::string::npos);
    // D is new and keeps its four initial bytes, then A's 0x11, 0x12 move from offset 0 to 4 and
    // B's 0x21, 0x22 from 2 to 6.
    const std::vector<uint8_t> expected = {0xEE, 0xEE, 0xEE, 0xEE, 0x11, 0x12, 0x21, 0x22};
    // Both files must be in the new layout, or a later fall back on the backup would bring old
    // offsets under the new program.
    for (const char *name : {main_file, backup_file}) {
        auto f = decode(read(name));
        ASSERT_TRUE(f) << name;
        EXPECT_EQ(f->identifier, identifier_of(v3.plc_id)) << name;
        EXPECT_EQ(f->area, expected) << name;
    }
    EXPECT_EQ(read(old_file), original);
    auto stored = parse(text(layout_file), nullptr);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(same_slots(*stored, v3));
    // The next start finds its own layout: nothing more to do.
    ASSERT_TRUE(start(v3));
    EXPECT_EQ(r.what, start_report::outcome::none);
}

TEST_F(Files, DamagedMainFileFallsBackOnTheBackupLikeTheModule) {
    ASSERT_TRUE(start(v1));
    saved(backup_file, v1, {0x11, 0x12, 0x21, 0x22});
    // Three bytes can't even hold the two header fields, so the main file fails to decode and the
    // backup has to supply the values.
    write(main_file, {1, 2, 3});  // a save cut short
    ASSERT_TRUE(start(v2)) << error;
    EXPECT_EQ(r.what, start_report::outcome::migrated);
    // v2 puts B first, so B's 0x21, 0x22 come before A's 0x11, 0x12.
    EXPECT_EQ(area_of(main_file), (std::vector<uint8_t>{0x21, 0x22, 0x11, 0x12}));
    // What is kept aside is the file the values came from, here the backup, and not the damaged
    // main file.
    EXPECT_EQ(read(old_file), encode(identifier_of(v1.plc_id), std::vector<uint8_t>{0x11, 0x12, 0x21, 0x22}));
}

TEST_F(Files, DamagedFileWithoutBackupIsKeptAsideNotGuessed) {
    ASSERT_TRUE(start(v1));
    // Read as a header, these bytes announce an identifier of 0x09090909 bytes in a file of 13.
    // The layout is the same at both starts, so the damage alone leads to not_loaded, and the
    // start itself still succeeds.
    const std::vector<uint8_t> damaged = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    write(main_file, damaged);
    ASSERT_TRUE(start(v1)) << error;
    EXPECT_EQ(r.what, start_report::outcome::not_loaded);
    EXPECT_NE(r.message.find("damaged"), std::string::npos);
    EXPECT_EQ(read(old_file), damaged);
    EXPECT_EQ(read(main_file), damaged);  // the module's own start rejects it
}

TEST_F(Files, ForeignFileWithoutLayoutIsKeptAsideNotGuessed) {
    // Written before layouts were kept (no layout file), by another program.
    saved(main_file, v1, {1, 2, 3, 4});
    const auto original = read(main_file);
    ASSERT_TRUE(start(v3)) << error;
    EXPECT_EQ(r.what, start_report::outcome::not_loaded);
    EXPECT_EQ(read(old_file), original);
    EXPECT_EQ(read(main_file), original);  // rejected by its identifier at the start, not rewritten
    // The message names the layout file, so the user learns what was lacking.
    EXPECT_NE(r.message.find(layout_file), std::string::npos);
}

TEST_F(Files, LayoutOfAnotherFileIsNotTrusted) {
    // The layout names v2, the file is v1's: its offsets are unknown.
    ASSERT_TRUE(start(v2));
    saved(main_file, v1, {1, 2, 3, 4});
    ASSERT_TRUE(start(v3)) << error;
    EXPECT_EQ(r.what, start_report::outcome::not_loaded);
    EXPECT_TRUE(exists(old_file));
    // A layout of the right identifier but another size is as foreign.
    fs::remove(fs::path(dir) / old_file);
    // The slots still fit in 6 bytes, so this layout is valid in itself. It is turned down because
    // the retain file's area has 4 bytes.
    layout wrong_size = v1;
    wrong_size.size = 6;
    write_text(layout_file, format(wrong_size));
    ASSERT_TRUE(start(v3)) << error;
    EXPECT_EQ(r.what, start_report::outcome::not_loaded);
}

// There is no stored layout here either, but the file carries the identifier of the layout being
// started, and that is enough to leave it alone. The layout is written beside it for the next
// start.
TEST_F(Files, LegacyFileOfThisIdentifierIsLoadedAsItStands) {
    saved(main_file, v1, {1, 2, 3, 4});
    const auto original = read(main_file);
    ASSERT_TRUE(start(v1)) << error;
    EXPECT_EQ(r.what, start_report::outcome::none);
    EXPECT_EQ(read(main_file), original);
    EXPECT_TRUE(exists(layout_file));
}

TEST_F(Files, FixedIdentifierOverAChangedLayoutIsStillMigrated) {
    // --plc-id kept the same while the program changed: the module would
    // accept the file, so plc-host must rewrite it in the new layout.
    layout fixed_v1 = v1, fixed_v2 = v2;
    // With equal identifiers, the difference between the stored slots and the new ones is all that
    // can reveal the change.
    fixed_v1.plc_id = fixed_v2.plc_id = "0a1b";
    ASSERT_TRUE(start(fixed_v1));
    saved(main_file, fixed_v1, {0x11, 0x12, 0x21, 0x22});
    ASSERT_TRUE(start(fixed_v2)) << error;
    EXPECT_EQ(r.what, start_report::outcome::migrated);
    EXPECT_EQ(area_of(main_file), (std::vector<uint8_t>{0x21, 0x22, 0x11, 0x12}));
    // No backup existed before this start; the migration creates one.
    EXPECT_EQ(area_of(backup_file), (std::vector<uint8_t>{0x21, 0x22, 0x11, 0x12}));
}

TEST_F(Files, NoInitialValuesRefusesTheStartAndTouchesNothing) {
    layout fixed_v1 = v1, fixed_v2 = v2;
    fixed_v1.plc_id = fixed_v2.plc_id = "0a1b";
    ASSERT_TRUE(start(fixed_v1));
    saved(main_file, fixed_v1, {1, 2, 3, 4});
    const auto original = read(main_file);
    error.clear();
    // The slots differ, so a migration is due, but the callback has no initial values to give. The
    // start is refused with the saved values still in place, instead of filling variables with
    // made-up bytes.
    EXPECT_FALSE(prepare(dir, fixed_v2, [] { return std::optional<std::vector<uint8_t>>(); }, &r, &error));
    EXPECT_NE(error.find("initial values"), std::string::npos);
    EXPECT_EQ(read(main_file), original);
}

TEST_F(Files, OldFileThatCannotBeWrittenRefusesTheStart) {
    ASSERT_TRUE(start(v1));
    saved(main_file, v1, {1, 2, 3, 4});
    const auto original = read(main_file);
    // A directory of that name makes opening the copy for writing fail. The main file must then
    // stay untouched, since rewriting it first would destroy the one good set of old values.
    fs::create_directory(fs::path(dir) / old_file);  // where the copy would go
    EXPECT_FALSE(start(v3));
    EXPECT_NE(error.find(old_file), std::string::npos);
    EXPECT_EQ(read(main_file), original);
}

TEST_F(Files, HugeLayoutFileIsNotReadAndMigrationFallsBackOnKeepingTheFile) {
    ASSERT_TRUE(start(v1));
    saved(main_file, v1, {1, 2, 3, 4});
    // 65 MiB is just over the limit of 64 MiB. The file grows without data being written, so the
    // test needs hardly any disk space.
    fs::resize_file(fs::path(dir) / layout_file, std::uintmax_t{65} << 20);  // sparse
    ASSERT_TRUE(start(v3)) << error;
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_NE(r.warnings[0].find("larger than 64 MiB"), std::string::npos) << r.warnings[0];
    // With the layout unread, the offsets in v1's file are unknown, so it is treated like a file
    // that has no layout.
    EXPECT_EQ(r.what, start_report::outcome::not_loaded);
    EXPECT_TRUE(exists(old_file));
}

TEST_F(Files, BrokenLayoutFileIsIgnoredWithAWarningAndReplaced) {
    write_text(layout_file, "{not json");
    ASSERT_TRUE(start(v1)) << error;
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_NE(r.warnings[0].find("not a valid layout"), std::string::npos);
    // The broken text has been replaced by a layout that parses, so the next start has one to
    // compare with.
    EXPECT_TRUE(parse(text(layout_file), nullptr));
}

// ---- the report ----

std::string reported(const start_report &r, bool json) {
    std::FILE *f = std::tmpfile();
    // The reporter is a temporary, gone at the end of this statement. The rewind after it is also
    // what C requires between writing to a stream and reading from it.
    plc_host::reporter(json, f).retained(r);
    std::rewind(f);
    std::string text;
    // `c` is an int so that EOF stays distinct from a byte 0xFF.
    for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
    std::fclose(f);
    return text;
}

TEST(Report, ListsWhatWasCarriedResetAndDroppedAsTextAndJson) {
    start_report r;
    r.what = start_report::outcome::migrated;
    r.from_id = "01";
    r.to_id = "02";
    r.message = "the retained layout changed";
    r.changes.carried = {{"A", "INT", ""}};
    // An empty old type marks a variable that is new, shown as "new" in the text and as null in
    // JSON; B had another type before, so its old type is shown.
    r.changes.reset = {{"D", "DINT", ""}, {"B", "DINT", "INT"}};
    r.changes.dropped = {{"C", "LREAL", ""}};
    EXPECT_EQ(reported(r, false),
              "retained data: the retained layout changed\n"
              "  carried over: A (INT)\n"
              "  reset: D (DINT, new), B (DINT, was INT)\n"
              "  dropped: C (LREAL)\n");
    // parse() throws on anything after the first value, so the whole output must be a single JSON
    // object.
    nlohmann::json j = nlohmann::json::parse(reported(r, true));
    EXPECT_EQ(j["event"], "retain");
    EXPECT_EQ(j["outcome"], "migrated");
    EXPECT_EQ(j["from"], "01");
    EXPECT_EQ(j["to"], "02");
    // Lists are compared whole, so an extra key such as "was" on a carried variable would fail the
    // test.
    EXPECT_EQ(j["carried"], nlohmann::json::parse(R"([{"name": "A", "type": "INT"}])"));
    EXPECT_EQ(j["reset"], nlohmann::json::parse(
                              R"([{"name": "D", "type": "DINT", "was": null}, {"name": "B", "type": "DINT", "was": "INT"}])"));
    EXPECT_EQ(j["dropped"], nlohmann::json::parse(R"([{"name": "C", "type": "LREAL"}])"));
}

TEST(Report, SaysNothingWhenNothingWasDoneAndOnlyTheMessageWhenNotLoaded) {
    EXPECT_EQ(reported(start_report{}, false), "");
    EXPECT_EQ(reported(start_report{}, true), "");
    // After not_loaded there are no per-variable lists: the text is one line, and the JSON leaves
    // the key "carried" out instead of giving an empty list.
    start_report r;
    r.what = start_report::outcome::not_loaded;
    r.message = "kept aside";
    EXPECT_EQ(reported(r, false), "retained data: kept aside\n");
    nlohmann::json j = nlohmann::json::parse(reported(r, true));
    EXPECT_EQ(j["outcome"], "not loaded");
    EXPECT_FALSE(j.contains("carried"));
}

}  // namespace
