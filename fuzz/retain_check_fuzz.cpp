// Fuzzes the start-up check of the retain file: any PLC_ID, any bytes as the
// main file and as the backup (missing, well-formed, damaged, truncated or
// raw), then InitRetain and CheckRetainBuffer for a program that retains
// data. Checked on every input against an independent oracle:
//   - retain_info describes PLC_ID (identifier bytes, sizes, header CRC);
//   - GenerateCRC32Sum is the standard CRC-32, also when continued in pieces;
//   - CheckFileCRC passes exactly the files that end in their own CRC-32;
//   - a file is accepted only when its CRC is right, its identifier length
//     and bytes are the current ones and it holds the whole header before its
//     CRC; the main file wins over the backup, and the accepted file's data
//     area reads back through Remind byte for byte;
//   - nothing is accepted when the identifier block could not be allocated.
// The files live in a private temporary directory, created at start-up and
// removed at exit.
//
// Input: [flags: bit 0 PLC_ID null, 0xF0 all set: the identifier block can't
// be allocated] [PLC_ID length % 48] [PLC_ID bytes], then the main file and
// the backup, each [how] followed by what `how` asks for (see make_file), then
// one byte per file for where its CRC is split, then the retained size - 1.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fake/fake_platform.h"
#include "plc_module.h"

namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "retain check invariant broken: %s\n", what);
    std::abort();
}

class input {
public:
    input(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }
    void bytes(std::vector<uint8_t> &out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) out.push_back(byte());
    }

private:
    const uint8_t *data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// The CRC-32 bit by bit, without any table: reflected 0xEDB88320, preset and
// final inversion.
uint32_t crc32(const uint8_t *p, std::size_t n, uint32_t crc = 0) {
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put_le32(std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t get_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The identifier the module derives from PLC_ID: one byte per pair of
// characters (an odd last one ignored), two digits giving their value, a digit
// followed by a non-digit giving that digit, anything else 0.
std::vector<uint8_t> identifier_of(const char *id) {
    std::vector<uint8_t> bytes;
    if (id == nullptr) return bytes;
    std::size_t pairs = std::strlen(id) / 2;
    for (std::size_t i = 0; i < pairs; ++i) {
        int high = hex(id[2 * i]), low = hex(id[2 * i + 1]);
        bytes.push_back(high < 0 ? 0 : low < 0 ? static_cast<uint8_t>(high)
                                               : static_cast<uint8_t>(high * 16 + low));
    }
    return bytes;
}

struct candidate {
    bool present = false;
    std::vector<uint8_t> bytes;
};

// Builds one file from the input: missing, raw bytes, or a save's layout that
// the input may then damage.
candidate make_file(input &in, const std::vector<uint8_t> &identifier) {
    candidate c;
    uint8_t how = in.byte();
    if ((how & 1u) == 0) return c;
    c.present = true;
    std::vector<uint8_t> &f = c.bytes;
    if ((how & 2u) != 0) {
        put_le32(f, in.u32());  // retained size: covered by the CRC, never compared
        uint32_t length = static_cast<uint32_t>(identifier.size());
        if ((how & 4u) != 0) length += static_cast<uint32_t>(static_cast<int8_t>(in.byte()));
        put_le32(f, length);
        f.insert(f.end(), identifier.begin(), identifier.end());
        if ((how & 8u) != 0 && !identifier.empty()) f[8 + in.byte() % identifier.size()] ^= 1u + in.byte() % 255u;
        in.bytes(f, in.u16() % 600u);
    } else {
        in.bytes(f, in.u16() % 80u);
    }
    if ((how & 16u) != 0) {
        put_le32(f, crc32(f.data(), f.size()));
    } else {
        in.bytes(f, 4);
    }
    if ((how & 32u) != 0 && !f.empty()) f[in.u16() % f.size()] ^= static_cast<uint8_t>(1u << (in.byte() % 8u));
    if ((how & 64u) != 0) f.resize(f.size() - std::min<std::size_t>(f.size(), 1u + in.byte() % 16u));
    return c;
}

bool crc_valid(const std::vector<uint8_t> &f) {
    return f.size() >= 4 && crc32(f.data(), f.size() - 4) == get_le32(f.data() + f.size() - 4);
}

// What the start-up check must accept: a right CRC, the current identifier,
// and room for the whole header in front of the CRC.
bool acceptable(const candidate &c, const std::vector<uint8_t> &identifier) {
    if (!c.present || !crc_valid(c.bytes)) return false;
    const std::vector<uint8_t> &f = c.bytes;
    std::size_t header = 8 + identifier.size();
    if (f.size() < header + 4) return false;
    if (get_le32(f.data() + 4) != identifier.size()) return false;
    return identifier.empty() || std::memcmp(f.data() + 8, identifier.data(), identifier.size()) == 0;
}

void write_file(const char *name, const candidate &c) {
    std::remove(name);
    if (!c.present) return;
    std::FILE *f = std::fopen(name, "wb");
    if (f == nullptr) fail("can't write a test file");
    if (!c.bytes.empty() && std::fwrite(c.bytes.data(), 1, c.bytes.size(), f) != c.bytes.size())
        fail("can't write a test file");
    std::fclose(f);
}

void check_file_crc(const char *name, const candidate &c) {
    if (!c.present) return;
    std::FILE *f = std::fopen(name, "rb");
    if (f == nullptr) fail("can't reopen a test file");
    int passed = CheckFileCRC(f);
    std::fclose(f);
    if (passed != (crc_valid(c.bytes) ? 1 : 0)) fail("CheckFileCRC disagrees with the CRC-32");
}

std::string temp_dir;

// Outcomes seen, printed at exit when PLC_FUZZ_STATS is set: a run that never
// accepts a main file or a backup would check little.
unsigned long long accepted_main = 0, accepted_backup = 0, rejected = 0;
void print_stats() {
    if (std::getenv("PLC_FUZZ_STATS") != nullptr)
        std::fprintf(stderr, "retain check: %llu main files accepted, %llu backups, %llu both rejected\n",
                     accepted_main, accepted_backup, rejected);
}

void remove_temp_dir() {
    if (temp_dir.empty()) return;
    if (retain_buffer != nullptr) std::fclose(retain_buffer);
    retain_buffer = nullptr;
    std::remove(rb_file);
    std::remove(rb_file_bckp);
    if (chdir("/") == 0) rmdir(temp_dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/retain_fuzz.XXXXXX";
    if (mkdtemp(templ.data()) == nullptr || chdir(templ.c_str()) != 0) fail("no temporary directory");
    temp_dir = templ;
    std::atexit(remove_temp_dir);
    std::atexit(print_stats);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    plc::fake::reset();
    input in(data, size);

    uint8_t flags = in.byte();
    std::string id_text;
    for (uint8_t n = in.byte() % 48u; n > 0; --n) id_text.push_back(static_cast<char>(in.byte()));
    bool null_id = (flags & 1u) != 0;
    bool no_memory = (flags & 0xF0u) == 0xF0u;
    PLC_ID = null_id ? nullptr : id_text.data();
    std::vector<uint8_t> identifier = identifier_of(PLC_ID);

    candidate main_file = make_file(in, identifier);
    candidate backup = make_file(in, identifier);
    write_file(rb_file, main_file);
    write_file(rb_file_bckp, backup);

    // The CRC itself: whole, and continued from an arbitrary split.
    for (const candidate *c : {&main_file, &backup}) {
        const std::vector<uint8_t> &b = c->bytes;
        uint32_t whole = crc32(b.data(), b.size());
        if (GenerateCRC32Sum(b.data(), static_cast<uint32_t>(b.size()), 0) != whole)
            fail("GenerateCRC32Sum is not the CRC-32");
        std::size_t split = in.byte() % (b.size() + 1);
        uint32_t first = GenerateCRC32Sum(b.data(), static_cast<uint32_t>(split), 0);
        if (GenerateCRC32Sum(b.data() + split, static_cast<uint32_t>(b.size() - split), first) != whole)
            fail("GenerateCRC32Sum does not continue a CRC");
    }
    check_file_crc(rb_file, main_file);
    check_file_crc(rb_file_bckp, backup);

    if (no_memory) plc::fake::fail_call(plc::fake::op::heap_alloc, 12);
    InitRetain();
    plc::fake::reset();

    if (!no_memory) {
        if (retain_info.hash_size != identifier.size()) fail("hash_size is not half the length of PLC_ID");
        if (retain_info.header_offset != 8 + identifier.size()) fail("header_offset is not 8 + hash_size");
        if (!identifier.empty() &&
            (retain_info.hash == nullptr ||
             std::memcmp(retain_info.hash, identifier.data(), identifier.size()) != 0))
            fail("the identifier bytes differ from PLC_ID");
        std::vector<uint8_t> header;
        put_le32(header, retain_info.retain_size);
        put_le32(header, static_cast<uint32_t>(identifier.size()));
        header.insert(header.end(), identifier.begin(), identifier.end());
        if (retain_info.header_crc != crc32(header.data(), header.size())) fail("header_crc is wrong");
    }

    // A program that retains data, so that the check reads the files.
    retain_info.retain_size = 1u + in.byte();
    int result = CheckRetainBuffer();

    const candidate *accepted = nullptr;
    if (!no_memory) {
        if (acceptable(main_file, identifier)) {
            accepted = &main_file;
        } else if (acceptable(backup, identifier)) {
            accepted = &backup;
        }
    }
    if (result != (accepted != nullptr ? 1 : 0)) {
        fail(accepted != nullptr ? "a valid retain file was rejected"
                                 : "a retain file with a wrong CRC or identifier was accepted");
    }
    if ((retain_buffer != nullptr) != (result == 1)) fail("retain_buffer disagrees with the result");
    ++(accepted == &main_file ? accepted_main : accepted == &backup ? accepted_backup : rejected);

    if (accepted != nullptr) {
        // The data area between header and CRC reads back exactly.
        std::size_t header = 8 + identifier.size();
        std::size_t area = accepted->bytes.size() - header - 4;
        std::vector<uint8_t> back(area + 1, 0);
        if (Remind(0, static_cast<uint32_t>(area), back.data()) != 1) fail("Remind failed on an accepted file");
        if (area != 0 && std::memcmp(back.data(), accepted->bytes.data() + header, area) != 0)
            fail("Remind gave other bytes than the accepted file holds");
    }

    if (retain_buffer != nullptr) std::fclose(retain_buffer);
    retain_buffer = nullptr;
    CleanupRetain();
    PLC_ID = nullptr;
    return 0;
}
