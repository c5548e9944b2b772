// The retain file: CRC-32, the identifier taken from PLC_ID, the start-up
// check of the main file and its backup, the save decision, saving and
// reading values back.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "runtime_internal.h"
#include "support/module_fixture.h"

namespace {

using namespace plc::test;
using plc::fake::op;

using bytes = std::vector<uint8_t>;

// Bit-at-a-time CRC-32 (reflected 0xEDB88320, preset and final inversion),
// written without a table so it doesn't share a mistake with the module's.
inline uint32_t reference_crc32(const bytes &data) {
    // The register starts at all ones and is inverted at the end, so empty input gives 0, the
    // value the empty-string case below expects. Without the preset, leading zero bytes would
    // leave the register unchanged and their number would go unnoticed.
    uint32_t reg = 0xFFFFFFFFu;
    for (uint8_t b : data) {
        reg ^= b;
        // The lowest bit leaves first, which is the order that goes with the reflected constant.
        // Whenever the bit shifted out was 1, the constant is folded into what remains.
        for (int i = 0; i < 8; ++i) reg = (reg & 1u) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
    }
    return ~reg;
}

inline bytes le32(uint32_t v) {
    // Built with shifts, so the byte order is the same on every host: 0x0102 becomes 02 01 00 00.
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

inline bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// data followed by its CRC-32, little-endian.
inline bytes with_crc(bytes data) {
    // Computed before the insert, since the CRC must not cover itself. For empty data the CRC is
    // 0, so with_crc({}) is four zero bytes, a file that passes the residue test although it holds
    // nothing; several tests below use it.
    bytes crc = le32(reference_crc32(data));
    data.insert(data.end(), crc.begin(), crc.end());
    return data;
}

// A complete retain file as a save writes it.
inline bytes retain_file(uint32_t size_field, const bytes &id, const bytes &data) {
    // For a size field of 6, a one-byte identifier and six data bytes this gives 4 + 4 + 1 + 6 + 4
    // = 19 bytes. The length field follows id.size(), so tests that need a wrong length put the
    // file together by hand.
    return with_crc(concat({le32(size_field), le32(static_cast<uint32_t>(id.size())), id, data}));
}

inline bytes read_file(const std::string &name) {
    // A file that can't be opened gives an empty result, the same as an empty file. Tests that
    // must tell the two apart ask file_exists as well.
    std::ifstream in(name, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string &name, const bytes &content) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(content.data()),
              static_cast<std::streamsize>(content.size()));
    // A fatal failure leaves this helper, not the test that called it, so the test goes on and its
    // own checks still run.
    ASSERT_TRUE(out.good()) << name;
}

inline bool file_exists(const std::string &name) { return std::filesystem::exists(name); }

inline bytes pattern(std::size_t n, uint8_t seed) {
    bytes out(n);
    // With 37 * i alone the bytes would repeat every 256. The i >> 3 term adds 32 over that
    // distance, so a piece read 256 bytes away doesn't match by chance. Example for seed 0x40 and
    // i = 9: 64 + 333 + 1 = 398, stored as 398 - 256 = 142, or 0x8E.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + 37 * i + (i >> 3));
    return out;
}

// Every test runs in a fresh temporary directory, since the retain files are
// relative names, with the driven wall clock and no PLC_ID.
class retain_test : public module_test {
protected:
    void SetUp() override {
        module_test::SetUp();
        // Taken before the ASSERT below, because gtest calls TearDown even after a fatal failure
        // in SetUp, and TearDown changes back to this directory.
        original_dir_ = std::filesystem::current_path();
        std::string templ = (std::filesystem::temp_directory_path() / "retain_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        std::filesystem::current_path(dir_);
        plc::fake::set_wall_clock(1700000000, 0);
    }
    void TearDown() override {
        // A test may end with the stream of an accepted file still open, or in the middle of a
        // save. A later start closes an earlier stream that it finds here, so the pointer has to
        // be cleared along with the close.
        if (retain_buffer != nullptr) std::fclose(retain_buffer);
        retain_buffer = nullptr;
        CleanupRetain();
        // PLC_ID points into id_text_, which ends with this fixture object.
        PLC_ID = nullptr;
        // Some tests end with the shutdown request still set. Left at 1, it would make every save
        // decision of the next test in this process a yes.
        std::atomic_ref<int32_t>(PLC_shutdown).store(0);
        // Go back first, so the process isn't left in a directory that no longer exists. The
        // removal takes an error_code, so a failure there can't throw out of TearDown.
        std::filesystem::current_path(original_dir_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        module_test::TearDown();
    }

    // What a start does: take the identifier, then (as this build's
    // GetRetainSize is 0) the retained size a program with retained
    // variables would have.
    void init(uint32_t retain_size, const char *id) {
        if (id != nullptr) {
            // The copy gives PLC_ID writable characters that live as long as the fixture. A new
            // text may move the string's storage, so the pointer is set again after each
            // assignment.
            id_text_ = id;
            PLC_ID = id_text_.data();
        } else {
            PLC_ID = nullptr;
        }
        InitRetain();
        retain_info.retain_size = retain_size;
    }
    int start(uint32_t retain_size, const char *id) {
        // The result is 1 when a file was accepted, and then retain_buffer stays open on it for
        // Remind, or when the retained size is 0 and there is nothing to restore. It is 0 when
        // neither file will do, as on a first start; tests that expect that may ignore the result.
        init(retain_size, id);
        return CheckRetainBuffer();
    }

    // One complete save a second after the previous clock reading, the
    // values written in ascending order in pieces of at most `piece` bytes.
    void save(const bytes &data, std::size_t piece = 3) {
        // A save is due strictly more than 1000 ms after the last one, so 1000 would not be enough
        // here. The clock moves by itself nowhere in these tests.
        plc::fake::advance_wall_clock_ms(1001);
        InValidateRetainBuffer();
        ASSERT_TRUE(plc::runtime::retain_save_open()) << "the save did not start";
        write_values(data, piece);
        ValidateRetainBuffer();
        // Checked here so that it holds for each save made through this helper, including the one
        // whose write is made to fail.
        EXPECT_FALSE(plc::runtime::retain_save_open());
    }
    // Takes a copy, so Retain gets a writable pointer while callers can keep their data const.
    static void write_values(bytes data, std::size_t piece) {
        for (std::size_t at = 0; at < data.size(); at += piece) {
            // The last piece may be shorter: 10 bytes in pieces of 3 go out as 3, 3, 3 and 1. The
            // ascending order matters, because the CRC runs in the order of the Retain calls while
            // the bytes land at their offsets.
            std::size_t n = std::min(piece, data.size() - at);
            Retain(static_cast<uint32_t>(at), static_cast<uint32_t>(n), data.data() + at);
        }
    }

    // Reads n retained bytes back in small pieces; empty when a read fails.
    static bytes remind_all(std::size_t n) {
        bytes out(n);
        // Pieces of 2 are cut differently from the pieces of 3 that save() writes by default, so
        // the values must come back whatever the division was. The empty result of a failed read
        // can't equal the non-empty data the callers expect.
        for (std::size_t at = 0; at < n; at += 2) {
            uint32_t count = static_cast<uint32_t>(std::min<std::size_t>(2, n - at));
            if (Remind(static_cast<uint32_t>(at), count, out.data() + at) != 1) return {};
        }
        return out;
    }

    std::filesystem::path original_dir_;
    std::filesystem::path dir_;
    std::string id_text_;
};

// Open descriptors of this process.
int open_descriptors() {
    int n = 0;
    // The iterator's own descriptor is in the listing too, so the count is one higher than without
    // it. That is the same on each call, and the callers compare counts with each other.
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

void set_shutdown(int32_t v) { std::atomic_ref<int32_t>(PLC_shutdown).store(v); }

// A stream over bytes in memory, for the residue test on many small inputs.
// (An empty one is a temporary file: fmemopen refuses a size of 0.)
struct memory_stream {
    explicit memory_stream(bytes content) : data(std::move(content)) {
        // fmemopen reads from the buffer in place, so data has to stay unchanged and alive while
        // the stream is open. The destructor closes the stream in its body, before the members are
        // destroyed.
        file = data.empty() ? std::tmpfile() : fmemopen(data.data(), data.size(), "rb");
    }
    ~memory_stream() {
        if (file != nullptr) std::fclose(file);
    }
    bytes data;
    std::FILE *file = nullptr;
};

int crc_check_of(const bytes &content) {
    memory_stream s(content);
    // An ASSERT can't be used in a function that returns a value. With no stream the call below
    // gets a null pointer, for which CheckFileCRC returns 0.
    EXPECT_NE(s.file, nullptr);
    return CheckFileCRC(s.file);
}

// ---------------------------------------------------------------- CRC-32 ---

TEST(Crc32, MatchesTheStandardCheckValues) {
    // The text is a std::string so that its length comes from size(); as a plain character
    // pointer, the row of 32 zero bytes would end at its first byte. That row also shows that the
    // preset counts: zero bytes alone still give a CRC other than 0.
    struct {
        std::string text;
        uint32_t crc;
    } const cases[] = {
        {"123456789", 0xCBF43926u},  // the CRC-32/ISO-HDLC check value
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"abc", 0x352441C2u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {std::string(32, '\0'), 0x190A55ADu},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(GenerateCRC32Sum(c.text.data(), static_cast<uint32_t>(c.text.size()), 0), c.crc);
    }
}

TEST(Crc32, AgreesWithABitwiseComputationOnRandomData) {
    // A fixed seed gives the same data on each run, so a mismatch can be repeated.
    std::mt19937 rng(7);
    for (std::size_t n : {1u, 2u, 7u, 255u, 256u, 1000u, 4099u}) {
        bytes data(n);
        for (auto &b : data) b = static_cast<uint8_t>(rng());
        EXPECT_EQ(GenerateCRC32Sum(data.data(), static_cast<uint32_t>(n), 0), reference_crc32(data))
            << n << " bytes";
    }
}

TEST(Crc32, ContinuesPieceByPiece) {
    bytes data = pattern(64, 5);
    const uint32_t whole = GenerateCRC32Sum(data.data(), 64, 0);
    for (uint32_t split = 0; split <= 64; ++split) {
        // The middle piece starts out empty and grows by 7, and split 0 makes the first one empty
        // as well. With split 1 the last round has second = 1 + 9 * 7 = 64, which leaves nothing
        // for the third piece. Each cut must lead to the same CRC as one call over all 64 bytes.
        for (uint32_t second = split; second <= 64; second += 7) {
            uint32_t crc = GenerateCRC32Sum(data.data(), split, 0);
            crc = GenerateCRC32Sum(data.data() + split, second - split, crc);
            crc = GenerateCRC32Sum(data.data() + second, 64 - second, crc);
            ASSERT_EQ(crc, whole) << "pieces end at " << split << " and " << second;
        }
    }
}

TEST(Crc32, EmptyDataReturnsThePreviousValue) {
    for (uint32_t previous : {0u, 1u, 0xCBF43926u, 0xFFFFFFFFu}) {
        // A saved CRC must pass through unchanged when nothing is added, whatever its value, or an
        // empty piece would spoil a running sum. The null pointer comes with a count of 16, so
        // here the pointer, not the count, has to stop the read.
        EXPECT_EQ(GenerateCRC32Sum("x", 0, previous), previous);
        EXPECT_EQ(GenerateCRC32Sum(nullptr, 16, previous), previous) << "no data to read";
    }
}

// ----------------------------------------------------------- residue test ---

TEST(ResidueTest, AnyDataFollowedByItsCrcPasses) {
    std::mt19937 rng(11);
    // Lengths around the reader's 512-byte chunks included.
    for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 100u, 507u, 508u, 509u, 1020u, 5000u}) {
        bytes data(n);
        for (auto &b : data) b = static_cast<uint8_t>(rng());
        // with_crc adds 4 bytes, so 507, 508 and 509 data bytes make files of 511, 512 and 513:
        // just under, exactly at and just over one chunk. 1020 fills two chunks exactly, and 0
        // leaves the CRC alone.
        EXPECT_EQ(crc_check_of(with_crc(data)), 1) << n << " data bytes";
    }
}

TEST(ResidueTest, EverySingleFlippedBitFails) {
    const bytes good = with_crc(pattern(20, 9));
    ASSERT_EQ(crc_check_of(good), 1);
    for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
        bytes damaged = good;
        // Bit 13, for instance, is bit 5 of byte 1, the mask 0x20. The 24 bytes give 192 rounds,
        // and the last 32 of them damage the stored CRC instead of the data.
        damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        ASSERT_EQ(crc_check_of(damaged), 0) << "bit " << bit;
    }
}

TEST(ResidueTest, EmptyAndOneToThreeByteFilesFail) {
    EXPECT_EQ(crc_check_of({}), 0);
    // Files of one and two bytes are tried in full. They are too short to hold a CRC, so none may
    // pass, whatever the register comes to.
    for (int a = 0; a < 256; ++a) {
        ASSERT_EQ(crc_check_of({static_cast<uint8_t>(a)}), 0) << a;
        for (int b = 0; b < 256; ++b) {
            ASSERT_EQ(crc_check_of({static_cast<uint8_t>(a), static_cast<uint8_t>(b)}), 0)
                << a << " " << b;
        }
    }
    // Three bytes have 16,777,216 combinations, so these are sampled with a fixed seed instead of
    // being tried in full.
    std::mt19937 rng(3);
    for (int i = 0; i < 20000; ++i) {
        uint32_t v = rng();
        ASSERT_EQ(crc_check_of({static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                static_cast<uint8_t>(v >> 16)}),
                  0)
            << v;
    }
}

TEST(ResidueTest, ReadsFromTheStreamsPositionToItsEnd) {
    bytes content = concat({bytes{1, 2, 3}, with_crc(pattern(30, 1))});
    memory_stream s(content);
    ASSERT_NE(s.file, nullptr);
    // From byte 3 on, the stream holds 30 data bytes and their CRC and passes. After the rewind
    // the three bytes in front count as well and the same stream fails, which shows that the check
    // does not go to the start by itself.
    ASSERT_EQ(std::fseek(s.file, 3, SEEK_SET), 0);
    EXPECT_EQ(CheckFileCRC(s.file), 1);
    std::rewind(s.file);
    EXPECT_EQ(CheckFileCRC(s.file), 0);
}

TEST(ResidueTest, AReadErrorEndsTheTestAndRejects) {
    EXPECT_EQ(CheckFileCRC(nullptr), 0);

    std::string dir = (std::filesystem::temp_directory_path() / "retain_dir.XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::FILE *directory = std::fopen(dir.c_str(), "rb");  // opens, but every read fails
    ASSERT_NE(directory, nullptr);
    EXPECT_EQ(CheckFileCRC(directory), 0);
    std::fclose(directory);
    std::filesystem::remove(dir);

    std::string name = (std::filesystem::temp_directory_path() / "retain_wo.XXXXXX").string();
    int fd = mkstemp(name.data());
    ASSERT_GE(fd, 0);
    bytes good = with_crc({});  // four bytes that would pass if they were read
    ASSERT_EQ(write(fd, good.data(), good.size()), 4);
    close(fd);
    // Append mode keeps the four bytes in the file but gives a stream that can't be read. Mode
    // "wb" would empty the file, and the rejection would then prove nothing about read errors.
    std::FILE *w = std::fopen(name.c_str(), "ab");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(CheckFileCRC(w), 0);
    std::fclose(w);
    std::filesystem::remove(name);
}

// ------------------------------------------------------------ identifier ---

class Identifier : public retain_test {};

TEST_F(Identifier, IsParsedFromPairsOfCharacters) {
    // Each full pair gives one byte, and a pair whose first character is no digit gives 0 even
    // when the second is one, as "@A" shows. The last row splits its literal because the escape
    // \xA9 would otherwise take the 1 and the 2 after it as further hex digits.
    struct {
        const char *id;
        bytes expected;
    } const cases[] = {
        {nullptr, {}},
        {"", {}},
        {"A", {}},                      // shorter than a pair
        {"0a1B", {0x0A, 0x1B}},         // either case
        {"abc", {0xAB}},                // the odd last character is ignored
        {"FFff00", {0xFF, 0xFF, 0x00}},
        {"zz12", {0x00, 0x12}},         // a pair without a leading digit gives 0
        {"1z", {0x01}},                 // one digit, then something else: its value
        {"9:@A`aGg", {0x09, 0x00, 0x00, 0x00}},  // the neighbours of the digit ranges
        {" 1", {0x00}},                 // no skipping of blanks
        {"-1+1", {0x00, 0x00}},         // no signs
        {"0x12", {0x00, 0x12}},         // no "0x" prefix
        {"f\n", {0x0F}},
        {"\xC3\xA9" "12", {0x00, 0x12}},  // bytes above 127 are no digits
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id == nullptr ? "(null)" : c.id);
        init(0, c.id);
        ASSERT_EQ(retain_info.retain_size, 0u);
        ASSERT_EQ(retain_info.hash_size, c.expected.size());
        // An identifier of no bytes still has a block. A null hash stands for a failed allocation
        // or a finished cleanup, and in that state a program with retained data neither restores
        // nor saves.
        ASSERT_NE(retain_info.hash, nullptr);
        EXPECT_EQ(bytes(retain_info.hash, retain_info.hash + retain_info.hash_size), c.expected);
        EXPECT_EQ(retain_info.header_offset, 8u + c.expected.size());
        // For "0a1B" the CRC covers ten bytes: 00 00 00 00, 02 00 00 00, 0A 1B. These are the
        // bytes in front of header_offset, and the size field is 0 because init was given 0.
        EXPECT_EQ(retain_info.header_crc,
                  reference_crc32(concat({le32(0), le32(static_cast<uint32_t>(c.expected.size())),
                                          c.expected})));
        CleanupRetain();
        EXPECT_EQ(retain_info.hash, nullptr);
    }
}

TEST_F(Identifier, SecondInitWithoutCleanupReplacesTheBlock) {
    // Leak detection in the sanitizer run catches a block that is dropped.
    init(0, "0102");
    init(0, "0A0B0C");
    EXPECT_EQ(bytes(retain_info.hash, retain_info.hash + 3), (bytes{0x0A, 0x0B, 0x0C}));
    CleanupRetain();
    CleanupRetain();  // nothing left to free
    EXPECT_EQ(retain_info.hash, nullptr);
}

TEST_F(Identifier, ABlockThatCantBeAllocatedNeitherRestoresNorSaves) {
    const bytes id = {0xC0, 0xDE};
    // Both files are complete and carry the right identifier, so a normal start would accept them.
    // Whatever is refused below is refused because the block is missing.
    const bytes file = retain_file(4, id, {1, 2, 3, 4});
    write_file(rb_file, file);
    write_file(rb_file_bckp, file);

    plc::fake::fail_call(op::heap_alloc, ENOMEM);
    init(4, "C0DE");
    EXPECT_EQ(retain_info.hash, nullptr);
    EXPECT_EQ(CheckRetainBuffer(), 0) << "the file can't be matched to the program";
    EXPECT_EQ(retain_buffer, nullptr);

    // A shutdown request is the strongest reason to save, and it must not get past the missing
    // block either. Otherwise the save would move or replace two good files under an identifier
    // the module doesn't have.
    set_shutdown(1);
    EXPECT_EQ(RetainSaveNeeded(), 0);
    InValidateRetainBuffer();
    uint8_t value[4] = {9, 9, 9, 9};
    Retain(0, 4, value);
    ValidateRetainBuffer();
    EXPECT_EQ(read_file(rb_file), file);
    EXPECT_EQ(read_file(rb_file_bckp), file);

    retain_info.retain_size = 0;
    EXPECT_EQ(CheckRetainBuffer(), 1) << "nothing to restore";
}

TEST_F(Identifier, NoSaveOrRestoreAfterCleanup) {
    EXPECT_EQ(start(4, "01"), 0);
    CleanupRetain();
    // After an init this first decision would be a yes, as FirstDecision shows, so the 0 comes
    // from the cleanup.
    EXPECT_EQ(RetainSaveNeeded(), 0);
    InValidateRetainBuffer();
    EXPECT_FALSE(file_exists(rb_file));
}

// ------------------------------------------------------- start-up check ---

class StartupCheck : public retain_test {};

TEST_F(StartupCheck, RetainedSizeZeroOpensNoFileAndSavesNothing) {
    // Five arbitrary bytes would fail the check if they were read. The start still returns 1,
    // because with nothing retained there is nothing to restore and so nothing that could fail.
    const bytes junk = {1, 2, 3, 4, 5};
    write_file(rb_file, junk);
    write_file(rb_file_bckp, junk);
    testing::internal::CaptureStderr();
    stdout_capture out;

    EXPECT_EQ(start(0, "0102"), 1);
    EXPECT_EQ(retain_buffer, nullptr);
    EXPECT_EQ(plc::fake::calls(op::file_open), 0);

    set_shutdown(1);
    int clock_reads = plc::fake::calls(op::wall_clock);
    EXPECT_EQ(RetainSaveNeeded(), 0) << "not even at shutdown";
    InValidateRetainBuffer();
    uint8_t v = 7;
    Retain(0, 1, &v);
    ValidateRetainBuffer();
    EXPECT_EQ(plc::fake::calls(op::wall_clock), clock_reads) << "the clock is not read";
    EXPECT_EQ(plc::fake::calls(op::file_open), 0);
    EXPECT_EQ(retain_buffer, nullptr);
    EXPECT_EQ(read_file(rb_file), junk);
    EXPECT_EQ(read_file(rb_file_bckp), junk);
    // Counts the entries of the directory: the two junk files and nothing else, so no file under a
    // third name was created either.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."),
                            std::filesystem::directory_iterator()),
              2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(out.text(), "");
}

TEST_F(StartupCheck, ACompleteSaveIsAcceptedAndEveryValueReadsBack) {
    const bytes data = pattern(10, 0x40);
    EXPECT_EQ(start(10, "0a1B"), 0) << "no file yet";
    save(data);
    // 4 + 4 + 2 + 10 + 4 = 24 bytes. save() passed the values in four calls, and no trace of that
    // division may show in the file.
    EXPECT_EQ(read_file(rb_file), retain_file(10, {0x0A, 0x1B}, data)) << "byte for byte";
    EXPECT_FALSE(file_exists(rb_file_bckp)) << "the first save has nothing to back up";

    ASSERT_EQ(start(10, "0a1B"), 1);
    ASSERT_NE(retain_buffer, nullptr);
    EXPECT_EQ(remind_all(10), data);
    bytes whole(10);
    // The earlier reads have already gone through the whole area. Reading it again, and then one
    // byte at offset 9, shows that each Remind goes by its offset and not by where the last read
    // ended.
    EXPECT_EQ(Remind(0, 10, whole.data()), 1);
    EXPECT_EQ(whole, data);
    uint8_t last = 0;
    EXPECT_EQ(Remind(9, 1, &last), 1);
    EXPECT_EQ(last, data[9]);
}

TEST_F(StartupCheck, EachSaveMovesTheLastCompleteFileToTheBackup) {
    const bytes first = pattern(6, 1), second = pattern(6, 2), third = pattern(6, 3);
    start(6, "77");
    save(first);
    save(second);
    EXPECT_EQ(read_file(rb_file_bckp), retain_file(6, {0x77}, first));
    // Two generations are kept: the third save puts the second over the first, which is then gone.
    save(third);
    EXPECT_EQ(read_file(rb_file), retain_file(6, {0x77}, third));
    EXPECT_EQ(read_file(rb_file_bckp), retain_file(6, {0x77}, second));
}

TEST_F(StartupCheck, TheBackupIsUsedWhenTheMainFileIsRejected) {
    const bytes id = {0x12, 0x34};
    // The backup and the main file hold different values, so what reads back tells which of the
    // two was used.
    const bytes backup_data = pattern(8, 0x10);
    const bytes main_good = retain_file(8, id, pattern(8, 0x20));
    const bytes backup = retain_file(8, id, backup_data);

    struct damage {
        const char *what;
        std::optional<bytes> main;  // nullopt: a directory in its place
    };
    bytes flipped = main_good;
    // The data starts at byte 8 + 2 = 10, so this is data byte 4. Lengths and identifier stay
    // right, and the CRC alone can show the damage.
    flipped[14] ^= 0x10;
    bytes truncated(main_good.begin(), main_good.end() - 1);
    bytes no_crc(main_good.begin(), main_good.end() - 4);
    // The rows "missing" and "empty" hold the same bytes. The loop tells them apart by name and
    // writes no main file at all for the first.
    const damage cases[] = {
        {"missing", bytes{}},
        {"one flipped bit", flipped},
        {"last byte cut off", truncated},
        {"no CRC (a save cut short)", no_crc},
        {"empty", bytes{}},
        {"another identifier", retain_file(8, {0x12, 0x35}, pattern(8, 0x20))},
        {"another identifier length", retain_file(8, {0x12, 0x34, 0x00}, pattern(8, 0x20))},
        {"a directory", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(rb_file);
        if (!c.main) {
            std::filesystem::create_directory(rb_file);
        } else if (std::string(c.what) != "missing") {
            write_file(rb_file, *c.main);
        }
        write_file(rb_file_bckp, backup);

        ASSERT_EQ(start(8, "1234"), 1);
        ASSERT_NE(retain_buffer, nullptr);
        EXPECT_EQ(remind_all(8), backup_data) << "read from the backup";
        if (!c.main) {
            EXPECT_TRUE(std::filesystem::is_directory(rb_file));
        } else if (std::string(c.what) != "missing") {
            EXPECT_EQ(read_file(rb_file), *c.main) << "a rejected file is left as it was";
        }
        EXPECT_EQ(read_file(rb_file_bckp), backup);
        CleanupRetain();
    }
}

TEST_F(StartupCheck, FilesForAnotherIdentifierAreBothRejected) {
    // The stored files are complete and their CRCs are right, so the comparison of identifiers has
    // to reject them. The last two rows differ in length alone, no byte against one zero byte, so
    // a missing identifier must not pass for a zero one.
    struct {
        const char *what;
        const char *current;
        bytes stored;
    } const cases[] = {
        {"one byte differs", "ABCD", {0xAB, 0xCE}},
        {"first byte differs", "ABCD", {0xAC, 0xCD}},
        {"longer identifier stored", "AB", {0xAB, 0xCD}},
        {"shorter identifier stored", "ABCD", {0xAB}},
        {"identifier where none is expected", nullptr, {0x00}},
        {"none stored where one is expected", "00", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const bytes main = retain_file(4, c.stored, {1, 2, 3, 4});
        const bytes backup = retain_file(4, c.stored, {5, 6, 7, 8});
        write_file(rb_file, main);
        write_file(rb_file_bckp, backup);
        EXPECT_EQ(start(4, c.current), 0);
        EXPECT_EQ(retain_buffer, nullptr);
        EXPECT_EQ(read_file(rb_file), main);
        EXPECT_EQ(read_file(rb_file_bckp), backup);
        CleanupRetain();
    }
}

TEST_F(StartupCheck, NoIdentifierMatchesAFileWithZeroLength) {
    write_file(rb_file, retain_file(2, {}, {0xAA, 0xBB}));
    ASSERT_EQ(start(2, "7"), 1) << "one character makes no pair";
    uint8_t v[2] = {};
    EXPECT_EQ(Remind(0, 2, v), 1);
    EXPECT_EQ(v[1], 0xBB);
}

TEST_F(StartupCheck, ADifferentRetainedSizeFieldIsStillAccepted) {
    // 999 against a retained size of 10: the field is not compared, so a program whose retained
    // size has changed still gets its values back. What Remind may read is bounded by the file
    // itself, as the next test shows.
    write_file(rb_file, retain_file(999, {0x01}, pattern(10, 4)));
    ASSERT_EQ(start(10, "01"), 1);
    EXPECT_EQ(remind_all(10), pattern(10, 4));
}

TEST_F(StartupCheck, RemindReadsNothingBeyondTheFilesDataArea) {
    // The file holds 4 data bytes; the program now retains 10.
    write_file(rb_file, retain_file(4, {0x01}, {1, 2, 3, 4}));
    ASSERT_EQ(start(10, "01"), 1);
    // The file is 4 + 4 + 1 + 4 + 4 = 17 bytes, with the data in bytes 9 to 12. Data offset 4
    // would be byte 13, the first of the CRC. The wrapping case adds up to 1 in 32 bits, which
    // would look like a range inside the four data bytes.
    uint8_t buf[10];
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(Remind(0, 4, buf), 1);
    EXPECT_EQ(Remind(2, 2, buf), 1);
    EXPECT_EQ(Remind(4, 1, buf), 0) << "that would be the CRC";
    EXPECT_EQ(Remind(0, 10, buf), 0);
    EXPECT_EQ(Remind(3, 2, buf), 0);
    EXPECT_EQ(Remind(0xFFFFFFFFu, 2, buf), 0) << "offset + count wraps";
    EXPECT_EQ(Remind(4, 0, buf), 1) << "nothing to read";
    EXPECT_EQ(Remind(0, 1, nullptr), 0);
    EXPECT_EQ(buf[4], 0xEE) << "a refused read leaves the caller's bytes alone";
}

// A 12-byte file of retained size s, identifier length 2 and its CRC: the
// identifier it claims would be the first two bytes of its own CRC. Chosen so
// that those two bytes are 0xAB 0xCD.
bytes identifier_inside_the_crc() {
    // The loop needs no limit: with the other bytes fixed, different values of s give different
    // CRCs, so each 32-bit CRC occurs for some s. Two of the four CRC bytes are prescribed, which
    // takes about 65,536 tries on average.
    for (uint32_t s = 0;; ++s) {
        bytes f = with_crc(concat({le32(s), le32(2)}));
        if (f[8] == 0xAB && f[9] == 0xCD) return f;
    }
}

TEST_F(StartupCheck, AFileTooShortForItsHeaderIsRejected) {
    struct {
        const char *what;
        const char *id;
        bytes file;
    } const cases[] = {
        {"four zero bytes, no identifier expected", nullptr, with_crc({})},
        {"four zero bytes, identifier expected", "01", with_crc({})},
        {"retained size only", nullptr, with_crc(le32(0))},
        {"identifier length, no identifier", "ABCD", with_crc(concat({le32(0), le32(2)}))},
        {"one identifier byte of two", "ABCD", with_crc(concat({le32(0), le32(2), {0xAB}}))},
        {"identifier overlapping the CRC", "ABCD", identifier_inside_the_crc()},
        {"identifier length beyond the file", "ABCD",
         with_crc(concat({le32(0), le32(0xFFFFFFFFu), {0xAB, 0xCD}}))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Shows that the CRC is right, so each rejection below must come from the lengths or the
        // identifier. In the last row 8 + 0xFFFFFFFF would come to 7 in 32 bits and seem to fit a
        // file of 18 - 4 = 14 bytes.
        ASSERT_EQ(crc_check_of(c.file), 1) << "passes the residue test";
        write_file(rb_file, c.file);
        write_file(rb_file_bckp, c.file);
        EXPECT_EQ(start(4, c.id), 0);
        EXPECT_EQ(retain_buffer, nullptr);
        EXPECT_EQ(read_file(rb_file), c.file);
        CleanupRetain();
    }
    // The shortest file a save writes: header without identifier, no data.
    write_file(rb_file, retain_file(0, {}, {}));
    // 8 + 0 + 4 = 12 bytes, the least that can be accepted. It passes although the program retains
    // 4 bytes and the file holds none; a read from such a file is refused by Remind.
    EXPECT_EQ(start(4, nullptr), 1);
}

TEST_F(StartupCheck, ArbitraryBytesAreRejectedWithoutHarm) {
    std::mt19937 rng(2024);
    for (int round = 0; round < 300; ++round) {
        bytes content(rng() % 64);
        for (auto &b : content) b = static_cast<uint8_t>(rng());
        // Half the files carry a correct CRC, so the identifier test sees them.
        if (round % 2 == 1) content = with_crc(content);
        write_file(rb_file, content);
        write_file(rb_file_bckp, content);
        // To be accepted, a file would need 02 00 00 00 5A 5A in bytes 4 to 9 as well as a right
        // CRC. The fixed seed makes the 300 files the same on each run.
        ASSERT_EQ(start(4, "5A5A"), 0) << "round " << round;
        ASSERT_EQ(retain_buffer, nullptr);
        ASSERT_EQ(read_file(rb_file), content);
        CleanupRetain();
    }
}

TEST_F(StartupCheck, NoStreamIsLeftOpenBetweenChecksAndSaves) {
    write_file(rb_file, retain_file(4, {0x01}, {1, 2, 3, 4}));
    const int baseline = open_descriptors();
    ASSERT_EQ(start(4, "01"), 1);
    EXPECT_EQ(open_descriptors(), baseline + 1) << "the accepted file stays open for Remind";
    ASSERT_EQ(start(4, "01"), 1);
    EXPECT_EQ(open_descriptors(), baseline + 1) << "the earlier stream was closed";

    // No save of this process wrote the main file. It becomes the backup because the start
    // accepted it, so an accepted file counts as complete just like one a save has finished.
    save({5, 6, 7, 8});
    EXPECT_EQ(open_descriptors(), baseline) << "the read stream was closed by the save";
    EXPECT_EQ(read_file(rb_file_bckp), retain_file(4, {0x01}, {1, 2, 3, 4}));
    EXPECT_EQ(read_file(rb_file), retain_file(4, {0x01}, {5, 6, 7, 8}));
}

// ------------------------------------------------------ the save decision ---

class SaveDecision : public retain_test {
protected:
    void SetUp() override {
        retain_test::SetUp();
        // A retained size other than 0 is needed here, since with 0 each decision would be a no.
        init(4, "01");
    }
    // Makes `at` the time of the latest yes.
    static void saved_at(int64_t seconds, uint16_t ms) {
        plc::fake::set_wall_clock(seconds, ms);
        // The request forces a yes whatever the clock says. The rows of a table may therefore go
        // back in time, from 4294967295 to 100, and still start from the moment they name.
        set_shutdown(1);
        ASSERT_EQ(RetainSaveNeeded(), 1);
        set_shutdown(0);
    }
    static int decision_at(int64_t seconds, uint16_t ms) {
        plc::fake::set_wall_clock(seconds, ms);
        return RetainSaveNeeded();
    }
};

class FirstDecision : public SaveDecision, public testing::WithParamInterface<int64_t> {};

TEST_P(FirstDecision, TheFirstDecisionAfterLoadSaves) {
    // The low 32 bits of the seconds, read as signed, are negative from 2038
    // on; the first save must come all the same.
    plc::fake::set_wall_clock(GetParam(), 300);
    EXPECT_EQ(RetainSaveNeeded(), 1);
    EXPECT_EQ(RetainSaveNeeded(), 0);
    // Exactly 1000 ms after the yes is still a no, and the millisecond after it turns the answer.
    // For the parameter 4294967295 the step also crosses to 4294967296, where the low 32 bits of
    // the seconds start again at 0.
    plc::fake::advance_wall_clock_ms(1000);
    EXPECT_EQ(RetainSaveNeeded(), 0);
    plc::fake::advance_wall_clock_ms(1);
    EXPECT_EQ(RetainSaveNeeded(), 1);
}

INSTANTIATE_TEST_SUITE_P(ClockValues, FirstDecision,
                         testing::Values(int64_t{1700000000}, int64_t{0}, int64_t{1},
                                         int64_t{2208988800} /* 2040 */,
                                         int64_t{4294967295} /* just before the 32-bit wrap */));

TEST_F(SaveDecision, SavesOnlyMoreThanOneSecondAfterTheLastSave) {
    // Seconds and milliseconds have to be taken together. From 100.999 to 102.000 is 2000 - 999 =
    // 1001 ms and due, while from 100.900 to 101.800 the seconds also differ but 900 ms have
    // passed.
    struct {
        int64_t last_s;
        uint16_t last_ms;
        int64_t now_s;
        uint16_t now_ms;
        int expected;
    } const cases[] = {
        {100, 0, 100, 0, 0},        // same reading
        {100, 0, 101, 0, 0},        // exactly 1.000 s
        {100, 0, 101, 1, 1},        // 1.001 s
        {100, 999, 101, 999, 0},    // 1.000 s
        {100, 999, 102, 0, 1},      // 1.001 s, the milliseconds borrow
        {100, 900, 101, 800, 0},    // 0.900 s
        {100, 900, 101, 950, 1},    // 1.050 s
        {100, 1, 102, 0, 1},        // 1.999 s
        {2147483647, 500, 2147483648, 500, 0},  // across 2^31 seconds
        {2147483647, 500, 2147483648, 501, 1},
        {4294967295, 500, 4294967296, 500, 0},  // across the 32-bit wrap
        {4294967295, 500, 4294967296, 501, 1},
        {100, 0, 1100, 0, 1},       // long ago
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.last_s << "." << c.last_ms << " -> " << c.now_s
                                        << "." << c.now_ms);
        saved_at(c.last_s, c.last_ms);
        EXPECT_EQ(decision_at(c.now_s, c.now_ms), c.expected);
    }
}

TEST_F(SaveDecision, OnlyAYesMovesTheTimeOfTheLastSave) {
    saved_at(500, 0);
    EXPECT_EQ(decision_at(500, 600), 0);
    EXPECT_EQ(decision_at(501, 0), 0);
    // 1001 ms after the save at 500.000. Had the no at 501.000 moved the time, 1 ms would have
    // passed and the answer would be 0; with cycles shorter than a second no save would ever come
    // due.
    EXPECT_EQ(decision_at(501, 1), 1) << "measured from the save, not from the last no";
    EXPECT_EQ(decision_at(502, 1), 0);
    EXPECT_EQ(decision_at(502, 2), 1);
}

TEST_F(SaveDecision, ATwentyMillisecondCycleSavesEveryFiftyFirstCycle) {
    saved_at(1000, 0);
    std::vector<int> saving_cycles;
    for (int cycle = 1; cycle <= 200; ++cycle) {
        plc::fake::advance_wall_clock_ms(20);
        if (RetainSaveNeeded() == 1) saving_cycles.push_back(cycle);
    }
    // 50 cycles of 20 ms are exactly 1000 ms and not enough, so the 51st, at 1020 ms, saves. The
    // next ones follow 51 cycles apart, and the one at 204 lies beyond the loop.
    EXPECT_EQ(saving_cycles, (std::vector<int>{51, 102, 153}));
}

TEST_F(SaveDecision, AClockSetBackWaitsUntilItPassesTheLastSaveButAStopStillSaves) {
    // The elapsed time has to be signed: at 1400.500 it is -3599.5 seconds, which as an unsigned
    // number would be huge and count as due.
    saved_at(5000, 0);
    EXPECT_EQ(decision_at(5000, 500), 0);
    // The clock goes back an hour: the elapsed time is negative.
    EXPECT_EQ(decision_at(1400, 500), 0);
    EXPECT_EQ(decision_at(4999, 999), 0);
    EXPECT_EQ(decision_at(5001, 0), 0) << "exactly one second after the last save";
    EXPECT_EQ(decision_at(5001, 1), 1);
    // Set back again: a stop saves whatever the clock says.
    EXPECT_EQ(decision_at(3000, 0), 0);
    set_shutdown(1);
    EXPECT_EQ(decision_at(3000, 0), 1);
    set_shutdown(0);
}

TEST_F(SaveDecision, ShutdownForcesASaveEvenJustAfterOne) {
    saved_at(700, 0);
    EXPECT_EQ(ForceSaveRetainReq(), 0);
    EXPECT_EQ(decision_at(700, 10), 0);
    set_shutdown(1);
    EXPECT_EQ(ForceSaveRetainReq(), 1);
    EXPECT_EQ(decision_at(700, 20), 1);
    // Asked twice at the same reading: while the request stands, no time has to pass between two
    // yeses. The last yes, at 700.020, is what the decisions below are measured from.
    EXPECT_EQ(decision_at(700, 20), 1);
    set_shutdown(0);
    EXPECT_EQ(decision_at(701, 20), 0) << "measured from the shutdown save";
    EXPECT_EQ(decision_at(701, 21), 1);
}

// -------------------------------------------------------------- the save ---

class Save : public retain_test {};

TEST_F(Save, AFileThatCantBeCreatedIsReportedAndNothingIsWritten) {
    const bytes data = {1, 2, 3, 4};
    start(4, "01");
    save(data);

    plc::fake::fail_call(op::file_open, EACCES);
    plc::fake::advance_wall_clock_ms(1001);
    testing::internal::CaptureStderr();
    InValidateRetainBuffer();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to create retain file : retain_buffer_file\n");
    EXPECT_FALSE(plc::runtime::retain_save_open());
    // The running CRC serves as a witness: if Retain took the values although no save is open, it
    // would change.
    uint32_t crc = retain_crc;
    uint8_t other[4] = {9, 9, 9, 9};
    Retain(0, 4, other);
    EXPECT_EQ(retain_crc, crc);
    ValidateRetainBuffer();
    EXPECT_FALSE(file_exists(rb_file)) << "moved to the backup before the attempt";
    EXPECT_EQ(read_file(rb_file_bckp), retain_file(4, {0x01}, data));

    plc::fake::advance_wall_clock_ms(500);
    // The attempt has taken its time stamp although it failed, so a name that can't be created is
    // tried, and reported, about once a second and not on each cycle.
    EXPECT_EQ(RetainSaveNeeded(), 0) << "the failed attempt counts as the save of its second";

    ASSERT_EQ(start(4, "01"), 1);
    EXPECT_EQ(remind_all(4), data);
}

TEST_F(Save, RetainWritesOnlyInsideTheAreaOfASaveInProgress) {
    start(6, "01");
    uint8_t v[8] = {1, 2, 3, 4, 5, 6, 7, 8};

    uint32_t before = retain_crc;
    Retain(0, 6, v);
    EXPECT_EQ(retain_crc, before) << "no save in progress";
    EXPECT_FALSE(file_exists(rb_file));

    plc::fake::advance_wall_clock_ms(1001);
    InValidateRetainBuffer();
    ASSERT_TRUE(plc::runtime::retain_save_open());
    uint32_t header = retain_crc;
    // The running CRC starts with the header, 06 00 00 00, 01 00 00 00, 01, and uses the size set
    // after InitRetain.
    EXPECT_EQ(header, reference_crc32(concat({le32(6), le32(1), {0x01}})));
    Retain(0, 0, v);
    Retain(2, 0, nullptr);
    EXPECT_EQ(retain_crc, header) << "count 0";
    // Each call breaks one rule: 0 + 7 and 6 + 1 go past the 6 bytes, 0xFFFFFFFF + 2 comes to 1 in
    // 32 bits, and the last has no data. The two valid calls after them must give a file as if
    // these had not been made.
    Retain(0, 7, v);
    Retain(6, 1, v);
    Retain(0xFFFFFFFFu, 2, v);
    Retain(0, 2, nullptr);
    EXPECT_EQ(retain_crc, header) << "outside the area, or no data";
    Retain(0, 2, v);
    Retain(2, 4, v + 2);
    ValidateRetainBuffer();
    EXPECT_EQ(read_file(rb_file), retain_file(6, {0x01}, {1, 2, 3, 4, 5, 6}));
}

TEST_F(Save, RemindWorksOnlyOnTheStreamOfAnAcceptedFile) {
    uint8_t v[2] = {0xEE, 0xEE};
    EXPECT_EQ(Remind(0, 1, v), 0) << "before any check";
    EXPECT_EQ(start(2, "01"), 0);
    EXPECT_EQ(Remind(0, 1, v), 0) << "after a rejection";
    plc::fake::advance_wall_clock_ms(1001);
    InValidateRetainBuffer();
    ASSERT_TRUE(plc::runtime::retain_save_open());
    EXPECT_EQ(Remind(0, 1, v), 0) << "on the stream a save is writing";
    // Stores the two 0xEE bytes themselves, so the file that the next start accepts is complete
    // and the reads after it can succeed.
    Retain(0, 2, v);
    ValidateRetainBuffer();
    EXPECT_EQ(Remind(0, 1, v), 0) << "after the save";
    EXPECT_EQ(v[0], 0xEE);

    ASSERT_EQ(start(2, "01"), 1);
    EXPECT_EQ(Remind(0, 2, v), 1);
    save({3, 4});
    EXPECT_EQ(Remind(0, 2, v), 0) << "the first save ends the read stream";
}

TEST_F(Save, AnIncompleteMainFileNeverReplacesAGoodBackup) {
    const bytes id = {0x42};
    const bytes kept = pattern(5, 0x61);
    write_file(rb_file, bytes{1, 2, 3});  // damaged
    write_file(rb_file_bckp, retain_file(5, id, kept));

    // Restored from the backup; the first save is cut short.
    ASSERT_EQ(start(5, "42"), 1);
    plc::fake::advance_wall_clock_ms(1001);
    // The start fell back to the backup, so the main file is known to be bad. Moving it now would
    // put three damaged bytes over the one good copy.
    InValidateRetainBuffer();
    ASSERT_TRUE(plc::runtime::retain_save_open());
    uint8_t part[2] = {7, 7};
    // Two of five bytes and no ValidateRetainBuffer: the main file is left without its CRC, as if
    // the process had ended here.
    Retain(0, 2, part);
    EXPECT_EQ(read_file(rb_file_bckp), retain_file(5, id, kept))
        << "the rejected main file was not moved over the backup";

    // The next start finds the backup again; its first save completes.
    ASSERT_EQ(start(5, "42"), 1);
    EXPECT_EQ(remind_all(5), kept);
    const bytes fresh = pattern(5, 0x70);
    save(fresh);
    EXPECT_EQ(read_file(rb_file), retain_file(5, id, fresh));
    EXPECT_EQ(read_file(rb_file_bckp), retain_file(5, id, kept));

    // From a complete main file on, each save backs the last one up.
    save(pattern(5, 0x71));
    EXPECT_EQ(read_file(rb_file_bckp), retain_file(5, id, fresh));
}

TEST_F(Save, ASaveThatNeverCompletedIsNotBackedUp) {
    const bytes id = {0x42};
    start(3, "42");
    save({1, 2, 3});
    const bytes good = read_file(rb_file);

    plc::fake::advance_wall_clock_ms(1001);
    // This call has already moved the good file to the backup. If the save that follows moved the
    // main file again, a file without a CRC would replace the last complete one.
    InValidateRetainBuffer();  // completed by nothing
    uint8_t v[3] = {4, 5, 6};
    Retain(0, 3, v);
    save({7, 8, 9});
    EXPECT_EQ(read_file(rb_file_bckp), good) << "the unfinished file went nowhere";
    EXPECT_EQ(read_file(rb_file), retain_file(3, id, {7, 8, 9}));
}

// A save whose write fails (a full disk) leaves a main file that never
// replaces the backup, and the save after it writes a complete file again.
TEST_F(Save, ASaveWhoseWriteFailedIsNotBackedUp) {
    const bytes id = {0x42};
    start(3, "42");
    save({1, 2, 3});
    const bytes good = read_file(rb_file);

    plc::fake::fail_call(op::file_write, ENOSPC);
    // All steps of the save run to their end although the write fails, and the next save has to
    // know that the main file is not complete.
    save({4, 5, 6});
    // The first good save and the failed one make one call each, so the whole file goes out in a
    // single write.
    EXPECT_EQ(plc::fake::calls(op::file_write), 2) << "one write per save";
    EXPECT_NE(read_file(rb_file), retain_file(3, id, {4, 5, 6}));
    save({7, 8, 9});
    EXPECT_EQ(read_file(rb_file_bckp), good) << "the failed file became the backup";
    EXPECT_EQ(read_file(rb_file), retain_file(3, id, {7, 8, 9}));
}

TEST_F(Save, ValuesWrittenOutOfOrderGiveARejectedFileThatIsNotBackedUp) {
    const bytes id = {0x42};
    start(4, "42");
    save({1, 2, 3, 4});
    const bytes good = read_file(rb_file);

    plc::fake::advance_wall_clock_ms(1001);
    InValidateRetainBuffer();
    uint8_t v[4] = {5, 6, 7, 8};
    // The bytes land by offset, the first two at 8 + 1 + 2 = 11, but the CRC takes them as 7 8 5
    // 6. The file holds 5 6 7 8, so the residue test fails, which is why values have to be passed
    // in ascending order.
    Retain(2, 2, v + 2);
    Retain(0, 2, v);
    ValidateRetainBuffer();
    EXPECT_EQ(read_file(rb_file), concat({le32(4), le32(1), id, {5, 6, 7, 8}, le32(retain_crc)}))
        << "written where asked, the CRC in call order";
    EXPECT_EQ(start(4, "42"), 1) << "the main file fails, the backup is used";
    EXPECT_EQ(remind_all(4), (bytes{1, 2, 3, 4}));
    save({9, 9, 9, 9});
    EXPECT_EQ(read_file(rb_file_bckp), good);
}

TEST_F(Save, ASaveWithoutValuesWritesTheHeaderAndTheCrc) {
    start(3, "AB");
    plc::fake::advance_wall_clock_ms(1001);
    InValidateRetainBuffer();
    ValidateRetainBuffer();
    // 4 + 4 + 1 + 4 = 13 bytes. The file counts as complete, so the start accepts it, although
    // there is no value to read.
    EXPECT_EQ(read_file(rb_file), retain_file(3, {0xAB}, {}));
    ASSERT_EQ(start(3, "AB"), 1);
    uint8_t v = 0;
    EXPECT_EQ(Remind(0, 1, &v), 0) << "no data in the file";
}

TEST_F(Save, ALongIdentifierAndALargeAreaRoundTrip) {
    std::string id;
    bytes id_bytes;
    for (int i = 0; i < 300; ++i) {
        // Two digits and the terminating zero. The mask keeps each number below 256, so it always
        // takes exactly two digits.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", (i * 7) & 0xFF);
        id += pair;
        id_bytes.push_back(static_cast<uint8_t>((i * 7) & 0xFF));
    }
    const bytes data = pattern(20000, 0x33);
    start(20000, id.c_str());
    save(data, 1000);
    // The file is 8 + 300 + 20000 + 4 = 20312 bytes, so neither the header nor the data fits in
    // one 512-byte chunk or ends on such a boundary.
    EXPECT_EQ(read_file(rb_file), retain_file(20000, id_bytes, data));
    ASSERT_EQ(start(20000, id.c_str()), 1);
    bytes back(20000);
    EXPECT_EQ(Remind(0, 20000, back.data()), 1);
    EXPECT_EQ(back, data);
}

// ------------------------------------------------------------ file safety ---
//
// The retain files are fixed names in a directory that other users may share.
// Whatever stands at those names, the module writes only a regular file of
// its own under that name, created with mode 0600, and reads only a regular
// file: a link to elsewhere, a directory, a FIFO or a second name of another
// file is refused. Refusing to write prints the creation message.

enum class hostile { symlink_to_file, dangling_symlink, directory, fifo, hard_link };

struct hostile_case {
    const char *name;
    hostile kind;
};

// gtest uses this to print the parameter. Without it the raw bytes of the struct would be shown,
// and with them a pointer that can differ from run to run.
void PrintTo(const hostile_case &c, std::ostream *os) { *os << c.name; }

class RetainFileSafety : public retain_test, public testing::WithParamInterface<hostile_case> {
protected:
    void SetUp() override {
        retain_test::SetUp();
        // A directory of its own, outside the working directory, so that a write which follows the
        // planted name shows up in a place where nothing else writes.
        std::string templ = (std::filesystem::temp_directory_path() / "retain_elsewhere.XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        elsewhere_ = templ;
        victim_ = (elsewhere_ / "victim").string();
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(elsewhere_, ignored);
        retain_test::TearDown();
    }

    // Puts the hostile entry at `name`; the file elsewhere (if any) holds
    // `content`.
    void plant(const char *name, const bytes &content) {
        switch (GetParam().kind) {
        case hostile::symlink_to_file:
            write_file(victim_, content);
            ASSERT_EQ(symlink(victim_.c_str(), name), 0);
            break;
        case hostile::dangling_symlink:
            // The victim is not created here. If the name were followed when a file is created,
            // the victim would come into being, and expect_elsewhere_untouched looks for that.
            ASSERT_EQ(symlink(victim_.c_str(), name), 0);
            break;
        case hostile::directory:
            ASSERT_EQ(mkdir(name, 0700), 0);
            break;
        case hostile::fifo:
            // A plain open of a FIFO waits until someone opens the other end. Code that did so
            // would make the test hang instead of fail.
            ASSERT_EQ(mkfifo(name, 0600), 0);
            break;
        case hostile::hard_link:
            write_file(victim_, content);
            // A hard link needs both names on one file system; both directories are made under the
            // same temporary directory.
            ASSERT_EQ(link(victim_.c_str(), name), 0);
            break;
        }
    }
    // The file elsewhere is as planted: unchanged, or still absent.
    void expect_elsewhere_untouched(const bytes &content) {
        hostile k = GetParam().kind;
        if (k == hostile::symlink_to_file || k == hostile::hard_link) {
            EXPECT_EQ(read_file(victim_), content) << "written through the name";
        } else {
            EXPECT_FALSE(file_exists(victim_)) << "created through the name";
        }
    }

    std::filesystem::path elsewhere_;
    std::string victim_;
};

TEST_P(RetainFileSafety, ASaveRefusesTheNameAndWritesNothingElsewhere) {
    const bytes outside = {'k', 'e', 'e', 'p'};
    plant(rb_file, outside);
    // The four planted bytes are no retain file, so the start rejects them. The name is therefore
    // not moved to the backup and is still in the way when the save begins.
    start(4, "01");
    plc::fake::advance_wall_clock_ms(1001);
    testing::internal::CaptureStderr();
    InValidateRetainBuffer();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to create retain file : retain_buffer_file\n");
    EXPECT_FALSE(plc::runtime::retain_save_open());
    uint8_t values[4] = {1, 2, 3, 4};
    Retain(0, 4, values);
    ValidateRetainBuffer();
    expect_elsewhere_untouched(outside);
}

// A second name of a file may be read (reading changes nothing), so only the
// hard link's values are taken; the save after it still writes nothing
// through that name.
TEST_P(RetainFileSafety, TheStartUpCheckRefusesTheNameAndFallsBackToTheBackup) {
    const bytes data = {5, 6, 7, 8};
    // Elsewhere a valid file for this program: read through the name it
    // would be accepted.
    const bytes planted = retain_file(4, {0x01}, {9, 9, 9, 9});
    plant(rb_file, planted);
    write_file(rb_file_bckp, retain_file(4, {0x01}, data));
    ASSERT_EQ(start(4, "01"), 1);
    if (GetParam().kind != hostile::hard_link) {
        EXPECT_EQ(remind_all(4), data) << "the backup's values";
        return;
    }
    EXPECT_EQ(remind_all(4), bytes({9, 9, 9, 9}));
    // The accepted name moves to the backup; the new main file is the
    // module's own.
    save({1, 1, 1, 1});
    // The first save moved the planted link to the backup name, and this one replaces it there
    // with the module's own file. Neither step writes to the linked file, so the one elsewhere
    // must still hold its old bytes.
    save({2, 2, 2, 2});
    expect_elsewhere_untouched(planted);
    EXPECT_EQ(read_file(rb_file), retain_file(4, {0x01}, {2, 2, 2, 2}));
}

TEST_P(RetainFileSafety, ASaveMovesAGoodFileOverAHostileBackupName) {
    const bytes data = {1, 2, 3, 4};
    const bytes outside = {'k', 'e', 'e', 'p'};
    plant(rb_file_bckp, outside);
    start(4, "01");
    // There is no main file yet, so nothing is moved and the planted backup entry is still there
    // afterwards. The next save is the one that meets it.
    save(data);
    if (GetParam().kind == hostile::directory) {
        // rename can't replace a directory: the main file stays where it is.
        EXPECT_EQ(read_file(rb_file), retain_file(4, {0x01}, data));
        return;
    }
    save(data);  // renames the complete main file over the backup name
    EXPECT_EQ(read_file(rb_file_bckp), retain_file(4, {0x01}, data));
    // rename replaces the name itself and doesn't follow a link that stands there, so the backup
    // is now a file of its own and the link's target is unchanged.
    EXPECT_FALSE(std::filesystem::is_symlink(rb_file_bckp));
    expect_elsewhere_untouched(outside);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, RetainFileSafety,
    testing::Values(hostile_case{"SymlinkToAFileElsewhere", hostile::symlink_to_file},
                    hostile_case{"DanglingSymlink", hostile::dangling_symlink},
                    hostile_case{"Directory", hostile::directory},
                    hostile_case{"Fifo", hostile::fifo},
                    hostile_case{"HardLinkToAFileElsewhere", hostile::hard_link}),
    [](const testing::TestParamInfo<hostile_case> &p) { return std::string(p.param.name); });

TEST_F(Save, CreatedFilesAreTheOwnersAlone) {
    // With no mask in force the files get exactly the mode the module asks for. A strict mask such
    // as 077 would hide a mode that is too wide.
    mode_t old_mask = umask(0);
    start(4, "01");
    save({1, 2, 3, 4});
    // The second save moves the first file to the backup, so that both names exist for the check
    // below.
    save({1, 2, 3, 4});
    umask(old_mask);
    for (const char *name : {rb_file, rb_file_bckp}) {
        SCOPED_TRACE(name);
        auto perms = std::filesystem::status(name).permissions();
        EXPECT_EQ(perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
}

}  // namespace
