// retain.cpp - retained-variable persistence: the retain file, its start-up
// check, the save made at most once a second and at shutdown, and reading
// retained values back.
//
// Files: "retain_buffer_file" and its backup "retain_buffer_file.bak", both
// relative to the process's current directory; layout in retain_format.h.
// The directory may be shared: platform::file_open follows no symbolic link,
// opens only a regular file (to write, one with no second name) and creates
// it with mode 0600, so a save never writes outside this directory. A name
// it refuses is a file that can't be created ("Failed to create retain
// file") for a save, and a rejected file for the start-up check.
//
// Threads and shared data:
//   retain_info, the identifier block   written by InitRetain and CleanupRetain
//                            on the thread that starts or cleans up the PLC,
//                            read by the thread that runs the cycles. Ordered
//                            by the start creating the cycle thread and the
//                            stop joining it; no lock.
//   retain_buffer, retain_crc, last_save and the private save state
//                            written by the start-up check (start thread, before
//                            the cycle thread exists) and afterwards only by the
//                            thread that runs the cycles. No lock.
//   PLC_shutdown             written by stopPLC on another thread; read here
//                            with one sequentially consistent atomic load.
//
// The cycle thread's cost: between saves one wall-clock reading and a
// comparison (nothing at all while the retained size is 0). A save renames the
// main file, creates the new one and fills it through a static buffer in
// ascending order without seeking, then syncs and closes it.
//
// Nothing the save does on the cycle thread takes a lock another thread can
// hold: the file is a plain descriptor (open, write, fdatasync, rename,
// close through platform::save_file_*), never a stdio stream, whose creation,
// flush and close take the C library's stream locks; its one message goes
// out with a single write(2); nothing is allocated. The read stream of the
// start-up check is a stdio stream, but it lives on the starting thread only:
// __init_debug closes it once the values are restored.
//
// Crash safety: a save moves the main file to the backup name only when that
// main file is known to be complete (the start-up check accepted it, or the
// save that wrote it succeeded). A main file that was rejected, or a save that
// failed or was cut short, never replaces a good backup; that backup then stays
// the fallback until a new main file has been written completely.
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform.h"
#include "plc_module.h"
#include "retain_format.h"
#include "runtime_internal.h"

extern "C" {

// What the running program expects in a file. Filled by InitRetain at every
// start; hash freed by CleanupRetain.
retain_info_t retain_info = {0, 0, nullptr, 0, 0};
// Running CRC of the save in progress: from the header written by
// InValidateRetainBuffer through every Retain call, written out by
// ValidateRetainBuffer. Thread that runs the cycles only.
uint32_t retain_crc = 0;
// The read stream of the file the start-up check accepted, from the check to
// the end of the restore (or the first save); null otherwise. A save writes
// through a descriptor of its own.
FILE *retain_buffer = nullptr;
// Relative names, resolved against the process's current directory.
#define PLC_RETAIN_FILE_NAME "retain_buffer_file"
const char rb_file[] = PLC_RETAIN_FILE_NAME;
const char rb_file_bckp[] = "retain_buffer_file.bak";

}  // extern "C"

namespace {

using namespace plc;
namespace platform = plc::platform;
namespace layout = plc::retain;

// The CRC-32 lookup table, computed at compile time into read-only data.
constexpr std::array<uint32_t, 256> crc32_table = layout::make_crc32_table();
static_assert(crc32_table[0] == 0x00000000u);
static_assert(crc32_table[1] == 0x77073096u);
static_assert(crc32_table[128] == 0xEDB88320u);
static_assert(crc32_table[255] == 0x2D02EF8Du);

// Folds bytes into a CRC register (preset and final inversion are the
// caller's).
uint32_t crc32_update(uint32_t reg, const uint8_t *data, std::size_t length) noexcept {
    for (std::size_t i = 0; i < length; ++i) {
        reg = (reg >> 8) ^ crc32_table[(reg ^ data[i]) & 0xFFu];
    }
    return reg;
}

// Time of the latest save decision that answered yes; zero at load, never
// reset. Cycle thread only.
IEC_TIME last_save = {0, 0};
// False until the first save decision since load has answered yes. The first
// decision always saves, whatever the clock says: comparing with the zero of
// last_save would not give a positive time once the 32-bit seconds have
// passed 2^31 (in 2038), nor on a clock that starts at 1970.
bool saved_since_load = false;

// The identifier block that InitRetain allocated. retain_info mirrors it; the
// module uses the identifier only while the mirror still matches, so a
// changed or missing block can never be read past its end or freed twice.
uint8_t *owned_hash = nullptr;
uint32_t owned_hash_size = 0;

bool identifier_usable() noexcept {
    return owned_hash != nullptr && retain_info.hash == owned_hash &&
           retain_info.hash_size == owned_hash_size;
}

// What is open: retain_buffer for reading, or save_fd for a save.
enum class stream_state { none, reading, writing };
stream_state buffer_state = stream_state::none;

// The file a save is writing (while buffer_state is writing), or -1.
int save_fd = -1;
// Bytes of the save not yet written to save_fd: they go at the file
// position save.position - save_pending. Static, so a save allocates nothing.
uint8_t save_out[4096];
std::size_t save_pending = 0;

// The message of a save whose file can't be created, complete, so that it
// goes out with one write and no formatting.
constexpr char create_failed_message[] = "Failed to create retain file : " PLC_RETAIN_FILE_NAME "\n";

// Bytes of retained data in the file the start-up check accepted: from the
// end of its header to its CRC. Remind reads nothing beyond it.
uint64_t restored_area_size = 0;

// True while "retain_buffer_file" is known to be a complete, valid file: the
// start-up check accepted it, or the save that wrote it succeeded. Only then
// does a save move it over the backup.
bool main_file_valid = false;

// The save in progress (while buffer_state is writing).
struct save_progress {
    uint64_t position;     // stream position
    uint64_t end;          // end of the file: the furthest byte written
    uint64_t next_offset;  // where the next Retain must begin to keep order
    bool in_order;         // every Retain so far began where the last ended
    bool failed;           // a write or seek failed
};
save_progress save = {0, 0, 0, true, false};

int32_t shutdown_flag() noexcept {
    return std::atomic_ref<int32_t>(PLC_shutdown).load(std::memory_order_seq_cst);
}

// 1 when the latest publication began with PLC_shutdown set: its save (if
// anything is retained) was the forced one. Written at the start of every
// publication by the thread that runs the cycles, read by the cycle thread
// at the end of the cycle; relaxed, as one thread at a time runs cycles.
uint8_t publication_stopping = 0;

void close_stream() noexcept {
    if (retain_buffer != nullptr) platform::file_close(retain_buffer);
    retain_buffer = nullptr;
    if (buffer_state == stream_state::reading) buffer_state = stream_state::none;
}

// Writes out what the save holds in save_out.
void flush_save() noexcept {
    if (save_pending == 0) return;
    if (!platform::save_file_write(save_fd, save_out, save_pending)) save.failed = true;
    save_pending = 0;
}

// Closes the save's file, marking the save failed when a write, the sync or
// the close failed. A save that is abandoned (never completed) is closed
// without writing out or syncing what it holds: its file is rejected anyway.
void close_save(bool complete) noexcept {
    if (save_fd < 0) return;
    if (complete) {
        flush_save();
        if (!platform::save_file_sync(save_fd)) save.failed = true;
    }
    save_pending = 0;
    if (!platform::save_file_close(save_fd)) save.failed = true;
    save_fd = -1;
    buffer_state = stream_state::none;
}

// The value of a hexadecimal digit, or -1.
int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Byte i of the identifier, from the two characters at text[0] and text[1]:
// both digits give their value, a digit followed by anything else gives that
// digit, anything else gives 0. Blanks, signs and "0x" are not digits.
uint8_t parse_identifier_byte(const char *text) noexcept {
    int high = hex_digit(text[0]);
    if (high < 0) return 0;
    int low = hex_digit(text[1]);
    if (low < 0) return static_cast<uint8_t>(high);
    return static_cast<uint8_t>(high * 16 + low);
}

// Runs the residue test on the stream from its position to its end. On
// success *length is the number of bytes read. A read error ends the test and
// fails it.
bool residue_test(std::FILE *file, uint64_t *length) noexcept {
    if (file == nullptr) return false;
    uint8_t chunk[512];
    uint32_t reg = 0xFFFFFFFFu;
    uint64_t total = 0;
    for (;;) {
        std::size_t got = platform::file_read(chunk, sizeof chunk, file);
        reg = crc32_update(reg, chunk, got);
        total += got;
        if (got < sizeof chunk) break;
    }
    if (platform::file_error(file)) return false;
    if (length != nullptr) *length = total;
    return ~reg == layout::crc32_residue;
}

bool seek_to(uint64_t position) noexcept {
    if (position > static_cast<uint64_t>(LONG_MAX)) return false;
    return platform::file_seek(retain_buffer, static_cast<long>(position), SEEK_SET) == 0;
}

// Moves the save's file position (after writing out what is pending).
bool save_seek(uint64_t position) noexcept {
    flush_save();
    if (!platform::save_file_seek(save_fd, position)) return false;
    save.position = position;
    return true;
}

// Appends bytes to the save in progress at its current position.
void save_write(const void *data, std::size_t size) noexcept {
    if (size > sizeof save_out - save_pending) flush_save();
    if (size >= sizeof save_out) {
        if (!platform::save_file_write(save_fd, data, size)) save.failed = true;
    } else {
        std::memcpy(save_out + save_pending, data, size);
        save_pending += size;
    }
    save.position += size;
    if (save.position > save.end) save.end = save.position;
}

}  // namespace

namespace plc::runtime {

bool publication_saw_shutdown() noexcept { return relaxed_load(&publication_stopping) != 0; }

void end_retain_restore() noexcept { close_stream(); }

bool retain_save_open() noexcept { return buffer_state == stream_state::writing; }

}  // namespace plc::runtime

extern "C" {

uint32_t GenerateCRC32Sum(const void *p, uint32_t len, uint32_t init) {
    if (p == nullptr || len == 0) return init;
    return ~crc32_update(~init, static_cast<const uint8_t *>(p), len);
}

void InitRetain(void) {
    // A second InitRetain without CleanupRetain must not leak the old block.
    platform::heap_free(owned_hash);
    owned_hash = nullptr;
    owned_hash_size = 0;

    retain_info.retain_size = GetRetainSize();

    const char *id = PLC_ID;
    std::size_t length = id != nullptr ? std::strlen(id) : 0;
    std::size_t pairs = length / 2;  // an odd last character is ignored

    // An identifier that can't be held leaves no identifier at all: the
    // start-up check then rejects every file and no save is made, rather
    // than restoring or writing under a wrong identifier.
    uint8_t *block = nullptr;
    if (pairs <= layout::max_hash_size) {
        block = static_cast<uint8_t *>(platform::heap_alloc(pairs));
    }
    uint32_t hash_size = pairs <= layout::max_hash_size ? static_cast<uint32_t>(pairs)
                                                     : layout::max_hash_size;
    if (block != nullptr) {
        for (std::size_t i = 0; i < pairs; ++i) block[i] = parse_identifier_byte(id + 2 * i);
        owned_hash = block;
        owned_hash_size = hash_size;
    }

    retain_info.hash_size = hash_size;
    retain_info.hash = block;
    retain_info.header_offset = static_cast<uint32_t>(layout::header_size(hash_size));

    uint32_t crc = 0;
    if (block != nullptr) {
        uint8_t fields[layout::fixed_header_size];
        layout::store_le32(fields + layout::retained_size_offset, retain_info.retain_size);
        layout::store_le32(fields + layout::identifier_length_offset, hash_size);
        crc = GenerateCRC32Sum(fields, sizeof fields, 0);
        crc = GenerateCRC32Sum(block, hash_size, crc);
    }
    retain_info.header_crc = crc;
}

int CheckFileCRC(FILE *file_buffer) { return residue_test(file_buffer, nullptr) ? 1 : 0; }

int CheckFilehash(void) {
    if (retain_buffer == nullptr || !identifier_usable()) return 0;
    platform::file_rewind(retain_buffer);
    if (platform::file_seek(retain_buffer, layout::identifier_length_offset, SEEK_SET) != 0) return 0;

    // Every byte judged here has been read: a file too short for its
    // identifier length, its identifier or the CRC behind them is rejected.
    uint8_t field[4];
    if (platform::file_read(field, sizeof field, retain_buffer) != sizeof field) return 0;
    if (layout::load_le32(field) != retain_info.hash_size) return 0;

    uint8_t chunk[64];
    for (uint32_t done = 0; done < retain_info.hash_size;) {
        uint32_t want = retain_info.hash_size - done;
        if (want > sizeof chunk) want = sizeof chunk;
        if (platform::file_read(chunk, want, retain_buffer) != want) return 0;
        if (std::memcmp(chunk, retain_info.hash + done, want) != 0) return 0;
        done += want;
    }

    // A file whose identifier runs into its own CRC was not written by a save.
    if (platform::file_read(field, sizeof field, retain_buffer) != sizeof field) return 0;
    return 1;
}

int CheckRetainFile(const char *file) {
    close_stream();
    if (file == nullptr) return 0;
    retain_buffer = platform::file_open(file, "rb");
    if (retain_buffer == nullptr) return 0;

    uint64_t length = 0;
    if (residue_test(retain_buffer, &length) && CheckFilehash() == 1) {
        buffer_state = stream_state::reading;
        // CheckFilehash has seen header and CRC, so the subtraction can't wrap.
        restored_area_size = length - layout::header_size(retain_info.hash_size) - layout::crc_size;
        return 1;
    }
    close_stream();
    return 0;
}

int CheckRetainBuffer(void) {
    // A stream left open by an earlier run (a check whose values were never
    // replaced by a save) is closed, not dropped.
    close_stream();
    main_file_valid = false;
    restored_area_size = 0;
    if (retain_info.retain_size == 0) return 1;
    if (CheckRetainFile(rb_file) == 1) {
        main_file_valid = true;
        return 1;
    }
    return CheckRetainFile(rb_file_bckp);
}

void CleanupRetain(void) {
    if (retain_info.hash == owned_hash) retain_info.hash = nullptr;
    platform::heap_free(owned_hash);
    owned_hash = nullptr;
    owned_hash_size = 0;
}

int ForceSaveRetainReq(void) { return shutdown_flag(); }

int RetainSaveNeeded(void) {
    // Without an identifier a save would be written under a wrong one.
    if (retain_info.retain_size == 0 || !identifier_usable()) return 0;

    const IEC_TIME now = runtime::to_iec_time(platform::wall_clock());

    // Differences in signed 32-bit arithmetic, wrapping as the seconds do.
    auto wrap = [](int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); };
    constexpr int32_t G = 1000000000;
    int32_t ds = wrap(int64_t{now.tv_sec} - last_save.tv_sec);
    int32_t dn = wrap(int64_t{now.tv_nsec} - last_save.tv_nsec);
    auto borrow = [&] {
        ds = wrap(int64_t{ds} - 1);
        dn = wrap(int64_t{dn} + G);
    };
    auto carry = [&] {
        ds = wrap(int64_t{ds} + 1);
        dn = wrap(int64_t{dn} - G);
    };
    // Bring the nanoseconds to the sign of the seconds.
    if (dn < -G) {
        borrow();
    } else if (ds > 0) {
        if (dn < 0) {
            borrow();
        } else if (dn > G) {
            carry();
        }
    } else if (dn > G || (ds < 0 && dn > 0)) {
        carry();
    }
    const double elapsed = dn * 1e-9 + ds;

    // After the wall clock is set back the elapsed time is negative, and no
    // timed save comes until the clock passes the last save by more than a
    // second; a stop still saves.
    bool due = !saved_since_load || elapsed > 1.0 || shutdown_flag() != 0;
    if (!due) return 0;
    last_save = now;
    saved_since_load = true;
    return 1;
}

void InValidateRetainBuffer(void) {
    // A stop raised just after this read still forces the save below; the
    // cycle thread then runs one more cycle, which saves once more.
    relaxed_store(&publication_stopping, static_cast<uint8_t>(shutdown_flag() != 0 ? 1 : 0));
    if (RetainSaveNeeded() == 0) return;

    if (buffer_state == stream_state::writing) {
        // The previous save never completed: its file has no CRC, so it must
        // not become the backup.
        close_save(false);
        main_file_valid = false;
    }
    // The read stream of the start-up check is done with once a save begins;
    // close it before its file is renamed. (The module's start has closed it
    // already; only a host that calls these functions itself gets here with
    // it open.)
    close_stream();

    if (main_file_valid) platform::file_rename(rb_file, rb_file_bckp);
    // From here until this save completes, the main file is incomplete.
    main_file_valid = false;

    save_fd = platform::save_file_create(rb_file);
    if (save_fd < 0) {
        platform::write_stderr(create_failed_message, sizeof create_failed_message - 1);
        return;
    }
    buffer_state = stream_state::writing;
    save = save_progress{0, 0, 0, true, false};
    save_pending = 0;

    // The running CRC covers exactly the header bytes written here; it equals
    // header_crc as InitRetain computed it for the same retain_info.
    uint8_t fields[layout::fixed_header_size];
    layout::store_le32(fields + layout::retained_size_offset, retain_info.retain_size);
    layout::store_le32(fields + layout::identifier_length_offset, retain_info.hash_size);
    retain_crc = GenerateCRC32Sum(fields, sizeof fields, 0);
    retain_crc = GenerateCRC32Sum(retain_info.hash, retain_info.hash_size, retain_crc);
    save_write(fields, sizeof fields);
    if (retain_info.hash_size != 0) save_write(retain_info.hash, retain_info.hash_size);
}

void Retain(uint32_t offset, uint32_t count, void *p) {
    if (buffer_state != stream_state::writing) return;
    if (count == 0 || p == nullptr) return;
    // Nothing is written outside the retained area.
    if (uint64_t{offset} + count > retain_info.retain_size) return;

    retain_crc = GenerateCRC32Sum(p, count, retain_crc);
    if (offset != save.next_offset) save.in_order = false;
    save.next_offset = uint64_t{offset} + count;

    // Values written in order follow each other in the file: no seek, which
    // would write out the buffer on every call.
    uint64_t target = layout::header_size(retain_info.hash_size) + offset;
    if (target != save.position && !save_seek(target)) {
        save.failed = true;
        return;
    }
    save_write(p, count);
}

void ValidateRetainBuffer(void) {
    if (buffer_state != stream_state::writing) return;

    if (save.position != save.end && !save_seek(save.end)) save.failed = true;
    uint8_t crc[layout::crc_size];
    layout::store_le32(crc, retain_crc);
    save_write(crc, sizeof crc);
    // Synced before it is closed: the next save moves this file over the
    // backup, which it must only do with a file that a crash can't empty.
    close_save(true);

    // Values written out of order leave a file whose CRC doesn't match.
    main_file_valid = !save.failed && save.in_order;
}

int Remind(uint32_t offset, uint32_t count, void *p) {
    // Only the read stream of an accepted file holds values to read back.
    if (buffer_state != stream_state::reading || retain_buffer == nullptr) return 0;
    if (uint64_t{offset} + count > restored_area_size) return 0;
    if (count == 0) return 1;
    if (p == nullptr) return 0;
    if (!seek_to(layout::header_size(retain_info.hash_size) + offset)) return 0;
    return platform::file_read(p, count, retain_buffer) == count ? 1 : 0;
}

}  // extern "C"
