// retain_start.cpp - the retain file before a start (see retain_start.h).
#include "retain_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

#include "../../runtime/retain_format.h"
#include "bounded_read.h"
#include "module.h"
#include "variables.h"

namespace plc_host::retained {

namespace {

namespace fmt = plc::retain;

// Bytes of the largest retain file read here: far beyond any retained area
// a module can have, and a bound on what a stray file makes plc-host read.
constexpr uint64_t max_file_bytes = uint64_t{1} << 30;

// An empty dir and "." both mean the working directory and give the bare name.
std::string path_in(const std::string &dir, const char *name) {
    return dir.empty() || dir == "." ? std::string(name) : dir + "/" + name;
}

// absent is kept apart from unreadable because a missing file is normal on a first start, while
// one that exists but can't be read is worth a warning.
enum class read_status { absent, ok, unreadable };

read_status read_all(const std::string &path, std::vector<uint8_t> *out, std::string *why,
                     uint64_t cap = max_file_bytes) {
    // O_NOFOLLOW makes a symbolic link in the last path component fail to open, and O_NONBLOCK
    // keeps a FIFO from blocking the open until a writer appears; the type check below then turns
    // the FIFO away.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return read_status::absent;
        *why = std::strerror(errno);
        return read_status::unreadable;
    }
    struct stat st {};
    read_status status = read_status::ok;
    if (fstat(fd, &st) != 0) {
        *why = std::strerror(errno);
        status = read_status::unreadable;
    } else if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        status = read_status::unreadable;
    } else if (static_cast<uint64_t>(st.st_size) > cap) {
        *why = "larger than " + std::to_string(cap >> 20) + " MiB";
        status = read_status::unreadable;
    } else {
        // The size is fixed by fstat before reading. A file that grows meanwhile is read up to
        // that size, and one that shrinks ends the loop early and is reported as unreadable. An
        // empty file counts as ok with no bytes.
        out->assign(static_cast<std::size_t>(st.st_size), 0);
        std::size_t done = 0;
        while (done < out->size()) {
            ssize_t n = read(fd, out->data() + done, out->size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        if (done != out->size()) {
            *why = "it could not be read whole";
            status = read_status::unreadable;
        }
    }
    close(fd);
    return status;
}

// Writes the bytes to NAME.tmp, flushes them to the disk, renames the
// temporary over NAME and flushes the directory: a crash leaves the old file
// or the new one.
bool write_atomic(const std::string &dir, const char *name, std::span<const uint8_t> bytes, std::string *error) {
    const std::string target = path_in(dir, name);
    const std::string temporary = target + ".tmp";
    // errno is saved first, since close and unlink may change it before the message is built. fd
    // is -1 where there is no descriptor left to close.
    auto fail = [&](const char *step, int fd) {
        const int code = errno;
        if (fd >= 0) close(fd);
        unlink(temporary.c_str());
        *error = std::string("cannot write ") + name + " (" + step + "): " + std::strerror(code);
        return false;
    };
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) return fail("create", -1);
    struct stat st {};
    if (fstat(fd, &st) != 0) return fail("stat", fd);
    // The temporary must be a regular file with a single name, as a second hard link would share
    // the bytes written here. fstat succeeded, so errno is set by hand to give fail something to
    // report.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        errno = EMLINK;
        return fail("create", fd);
    }
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped and retries
    // when a signal interrupts it.
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("write", fd);
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the target
    // name on a file whose contents were never written.
    if (fsync(fd) != 0) return fail("sync", fd);
    if (close(fd) != 0) return fail("close", -1);
    if (rename(temporary.c_str(), target.c_str()) != 0) return fail("rename", -1);
    // The rename has already taken effect here, so a directory that can't be opened or flushed
    // does not turn the result into a failure.
    int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

bool write_text(const std::string &dir, const char *name, const std::string &text, std::string *error) {
    return write_atomic(dir, name, {reinterpret_cast<const uint8_t *>(text.data()), text.size()}, error);
}

// Table-driven CRC, one byte a step, with the register starting at all ones and inverted at the
// end; no bytes at all give 0. encode uses it to make the checksum and decode to verify it.
uint32_t crc32(std::span<const uint8_t> bytes) {
    static constexpr std::array<uint32_t, 256> table = fmt::make_crc32_table();
    uint32_t reg = 0xFFFFFFFFu;
    for (uint8_t b : bytes) reg = (reg >> 8) ^ table[(reg ^ b) & 0xFFu];
    return ~reg;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Reads two digits a byte: "0A1B" gives 10 and 27. A last digit without a partner is not used. A
// pair with a bad first character gives 0, and one with a bad second character gives the first
// digit's value, so "7G" gives 7.
std::vector<uint8_t> identifier_of(std::string_view plc_id) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < plc_id.size(); i += 2) {
        const int high = hex_digit(plc_id[i]), low = hex_digit(plc_id[i + 1]);
        out.push_back(static_cast<uint8_t>(high < 0 ? 0 : low < 0 ? high : high * 16 + low));
    }
    return out;
}

// Writes lower-case digits, so its text can differ in case from the plc_id it came from. That is
// why prepare compares identifiers as bytes, not as text.
std::string hex_of(std::span<const uint8_t> identifier) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : identifier) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Splits a file into header, identifier and area, or returns nullopt when it is too short or its
// CRC is wrong. The area is whatever lies between the header and the CRC, and prepare goes by that
// length.
std::optional<file_image> decode(std::span<const uint8_t> bytes) {
    // Guarantees that the two header fields read below lie inside the buffer.
    if (bytes.size() < fmt::fixed_header_size + fmt::crc_size) return std::nullopt;
    // The CRC is run over the whole file, its own stored CRC included; for an intact file that
    // gives a fixed residue, so the stored value need not be extracted and compared.
    if (crc32(bytes) != fmt::crc32_residue) return std::nullopt;
    file_image f;
    f.retained_size = fmt::load_le32(bytes.data() + fmt::retained_size_offset);
    const uint32_t hash_size = fmt::load_le32(bytes.data() + fmt::identifier_length_offset);
    // The identifier length comes from the file itself, so it must be shown to fit before it is
    // used to form iterators.
    if (fmt::header_size(hash_size) + fmt::crc_size > bytes.size()) return std::nullopt;
    const std::size_t header = static_cast<std::size_t>(fmt::header_size(hash_size));
    f.identifier.assign(bytes.begin() + fmt::identifier_offset, bytes.begin() + static_cast<std::ptrdiff_t>(header));
    f.area.assign(bytes.begin() + static_cast<std::ptrdiff_t>(header), bytes.end() - fmt::crc_size);
    return f;
}

// The counterpart of decode: fills in the two length fields, the identifier and the area, then the
// CRC, which must come last because it covers everything before it.
std::vector<uint8_t> encode(std::span<const uint8_t> identifier, std::span<const uint8_t> area) {
    std::vector<uint8_t> out(static_cast<std::size_t>(
        fmt::complete_file_size(static_cast<uint32_t>(identifier.size()), static_cast<uint32_t>(area.size()))));
    fmt::store_le32(out.data() + fmt::retained_size_offset, static_cast<uint32_t>(area.size()));
    fmt::store_le32(out.data() + fmt::identifier_length_offset, static_cast<uint32_t>(identifier.size()));
    std::memcpy(out.data() + fmt::identifier_offset, identifier.data(), identifier.size());
    const std::size_t header = static_cast<std::size_t>(fmt::header_size(static_cast<uint32_t>(identifier.size())));
    if (!area.empty()) std::memcpy(out.data() + header, area.data(), area.size());
    const std::size_t body = out.size() - fmt::crc_size;
    fmt::store_le32(out.data() + body, crc32({out.data(), body}));
    return out;
}

// Decides what happens to the retain files before a start: leave them, set them aside, or rewrite
// them in the current layout. True means the start may go on, even when the old values could not
// be used; false means it must not, with the reason in *error. `initial` is called on the
// migration path alone, as producing the values may run code in the module.
bool prepare(const std::string &dir, const layout &current,
             const std::function<std::optional<std::vector<uint8_t>>()> &initial, start_report *out,
             std::string *error) {
    *out = start_report{};
    out->to_id = current.plc_id;
    const std::vector<uint8_t> id = identifier_of(current.plc_id);

    // The layout beside the files: what their bytes mean.
    std::optional<layout> stored;
    {
        std::vector<uint8_t> text;
        std::string why;
        // A layout is no bigger than the map it came from.
        read_status s = read_all(path_in(dir, layout_file), &text, &why, max_map_bytes);
        if (s == read_status::ok) {
            // The failed parse leaves `stored` empty, and from then on an invalid layout is
            // treated like a missing one.
            stored = parse({reinterpret_cast<const char *>(text.data()), text.size()}, &why);
            if (!stored) out->warnings.push_back(std::string(layout_file) + " is not a valid layout (" + why + "): it is ignored");
        } else if (s == read_status::unreadable) {
            out->warnings.push_back(std::string("cannot read ") + layout_file + " (" + why + "): it is ignored");
        }
    }
    // Brings the layout file up to date, skipping the write when its content would be the same. A
    // failure is a warning, because this start does not depend on it. Each path calls it last:
    // until the retain files are settled, the layout on disk must go on describing the old ones.
    auto keep_layout = [&] {
        const std::string text = format(current);
        if (stored && format(*stored) == text) return;
        std::string why;
        if (!write_text(dir, layout_file, text, &why))
            out->warnings.push_back(why + "; a later change of the program cannot carry the retained values over");
    };

    // The file the module's start-up check would accept, by its CRC: the
    // main file first, then the backup.
    std::vector<uint8_t> main_bytes, backup_bytes;
    std::string main_why, backup_why;
    const read_status main_status = read_all(path_in(dir, main_file), &main_bytes, &main_why);
    const read_status backup_status = read_all(path_in(dir, backup_file), &backup_bytes, &backup_why);
    if (main_status == read_status::unreadable)
        out->warnings.push_back(std::string("cannot read ") + main_file + " (" + main_why + ")");
    if (backup_status == read_status::unreadable)
        out->warnings.push_back(std::string("cannot read ") + backup_file + " (" + backup_why + ")");
    std::optional<file_image> image;
    const std::vector<uint8_t> *source = nullptr;
    const char *source_name = nullptr;
    // The assignment inside the condition is intended: image keeps the decoded file, and a failed
    // decode leaves it empty for the backup to be tried.
    if (main_status == read_status::ok && (image = decode(main_bytes))) {
        source = &main_bytes;
        source_name = main_file;
    } else if (backup_status == read_status::ok && (image = decode(backup_bytes))) {
        source = &backup_bytes;
        source_name = backup_file;
    }

    // Copies the bytes to old_file before anything may overwrite them. Failure stops the start,
    // since going on could destroy the last copy of the values.
    auto keep_old = [&](const std::vector<uint8_t> &bytes) {
        std::string why;
        if (write_atomic(dir, old_file, bytes, &why)) return true;
        *error = why + ": the retained values would be lost, so the PLC is not started";
        return false;
    };

    // Neither file decoded. With no main file there is nothing to set aside, and the start goes on
    // without a message.
    if (image == std::nullopt) {
        // A damaged main file with no valid backup: the module starts with
        // initial values and its first save overwrites the file, so it is
        // kept aside first. (A damaged main file beside a valid backup is
        // what a save cut short leaves; the module falls back on the backup.)
        if (main_status == read_status::ok) {
            if (!keep_old(main_bytes)) return false;
            out->what = start_report::outcome::not_loaded;
            out->message = std::string(main_file) + " is damaged (its CRC does not match) and there is no valid " +
                           backup_file + ": it is kept as " + old_file +
                           ", and the retained variables start with their initial values";
        }
        keep_layout();
        return true;
    }
    out->from_id = hex_of(image->identifier);

    // The stored layout describes this file only if it names the file's
    // identifier and size.
    const bool described = stored && identifier_of(stored->plc_id) == image->identifier &&
                           stored->size == image->area.size();
    const bool same_identity = image->identifier == id;
    // With the right identifier and no usable description the file is left as it is. With a
    // description, the slots must match too: an equal identifier with moved or retyped slots goes
    // on to the migration.
    if (same_identity && (!described || same_slots(*stored, current))) {
        // The module accepts the file and reads it in this layout.
        keep_layout();
        return true;
    }
    if (!described) {
        // Written for another identifier, and nothing says what its bytes
        // mean: the module rejects it and its first save overwrites it.
        if (!keep_old(*source)) return false;
        out->what = start_report::outcome::not_loaded;
        out->message = std::string(source_name) + " was written for the identifier " +
                       (out->from_id.empty() ? std::string("(none)") : out->from_id) + " and " + layout_file +
                       " does not describe it, so its values can't be matched to variables: it is kept as " +
                       old_file + ", and the retained variables start with their initial values";
        keep_layout();
        return true;
    }

    // Reached when the stored layout describes the file but either the identifier or the slots
    // differ from the current ones.
    std::optional<std::vector<uint8_t>> start_values = initial();
    std::optional<std::vector<uint8_t>> area;
    if (start_values && start_values->size() == current.size)
        area = migrate(*stored, image->area, current, *start_values, &out->changes);
    if (!area) {
        *error = std::string("cannot carry the retained values of ") + source_name +
                 " over to the changed program: the module's initial values could not be read";
        return false;
    }
    // From here the files are replaced, so the copy of the source must exist first.
    if (!keep_old(*source)) return false;
    // Both files in the new layout: the backup is what the module falls back
    // on, and must never hold the old layout under an identifier it accepts.
    const std::vector<uint8_t> file = encode(id, *area);
    // The backup goes first. If writing the main file then fails, an intact old main file and the
    // old layout file are still in place, and since the main file is tried first, the next start
    // can repeat the migration from it.
    if (!write_atomic(dir, backup_file, file, error) || !write_atomic(dir, main_file, file, error)) {
        *error += "; the retained values are kept in " + std::string(old_file);
        return false;
    }
    out->what = start_report::outcome::migrated;
    out->message = "the retained layout changed (identifier " + out->from_id + " to " + current.plc_id + "): " +
                   std::to_string(out->changes.carried.size()) + " carried over, " +
                   std::to_string(out->changes.reset.size()) + " reset to their initial values, " +
                   std::to_string(out->changes.dropped.size()) + " dropped; the old file is kept as " + old_file;
    keep_layout();
    return true;
}

namespace {

// The walk's callback receives a row and no context pointer, so the destination has to be a
// global. It is set around a single walk in prepare_module; two walks at once would mix their
// rows.
std::vector<dbgvardsc_row> *g_walk = nullptr;
void collect(dbgvardsc_row *row) {
    // The copy is bounded at 1048576 rows. Rows beyond that are dropped, and the count is compared
    // with the map's afterwards.
    if (g_walk != nullptr && g_walk->size() < (1u << 20)) g_walk->push_back(*row);
}

}  // namespace

// Builds the current layout from the variable map, checks it against the module, and hands it to
// prepare together with a way to obtain the initial values. A program without an identifier or
// without retained variables returns true at once and no file is touched.
bool prepare_module(const module &m, const variable_map &map, const std::string &plc_id, start_report *out,
                    std::string *error) {
    *out = start_report{};
    if (plc_id.empty() || map.plc_id().empty() || !map.retain_size() || *map.retain_size() == 0) return true;
    // A file of the map's size must be one the module reads whole.
    if (m.api().GetRetainSize != nullptr && m.api().GetRetainSize() != *map.retain_size()) {
        *error = "the variable map does not match the module " + m.path() + ": its retained size is " +
                 std::to_string(*map.retain_size()) + " bytes, the module's " +
                 std::to_string(m.api().GetRetainSize());
        return false;
    }
    layout current;
    current.plc_id = plc_id;
    current.size = *map.retain_size();
    // holders[i] is the variable behind current.slots[i]; the two are filled together and must
    // stay in step, because the initial values are placed by that shared index.
    std::vector<const variable *> holders;
    for (const variable &v : map.all()) {
        if (!v.retain_offset) continue;
        current.slots.push_back({v.instance.empty() ? v.path : v.instance + "." + v.path, v.type, *v.retain_offset,
                                 static_cast<uint32_t>(v.element().size)});
        holders.push_back(&v);
    }
    std::string why;
    uint64_t covered = 0;
    // check rules out overlaps and slots outside the area, so a sum equal to the size proves that
    // there are no gaps. Slots of 2 bytes at 0 and 4 bytes at 4 pass check in an area of 8, but
    // cover 6 and are refused.
    for (const slot &s : current.slots) covered += s.size;
    if (!check(current, &why) || covered != current.size) {
        *error = "the variable map's retained variables don't make up its retained size of " +
                 std::to_string(current.size) + " bytes" + (why.empty() ? "" : " (" + why + ")");
        return false;
    }
    auto initial = [&]() -> std::optional<std::vector<uint8_t>> {
        const module_api &api = m.api();
        if (api.config_init == nullptr || api.variable_walk == nullptr) return std::nullopt;
        // The PLC is not running: config_init__ gives every variable its
        // initial value, as startPLC will again.
        api.config_init();
        std::vector<dbgvardsc_row> rows;
        g_walk = &rows;
        api.variable_walk(collect);
        g_walk = nullptr;
        // Rows are looked up by the variable's index, which makes sense only if the walk delivered
        // one row for each variable of the map.
        if (rows.size() != map.size()) return std::nullopt;
        std::vector<uint8_t> area(current.size, 0);
        for (std::size_t i = 0; i < holders.size(); ++i) {
            const dbgvardsc_row &row = rows[holders[i]->index];
            // A differing type code means that the row and the map entry are not the same
            // variable, so no values are returned and prepare refuses the migration.
            if (row.cell == nullptr || row.type_code != holders[i]->type_code) return std::nullopt;
            // A value cell begins with its value.
            std::memcpy(area.data() + current.slots[i].offset, row.cell, current.slots[i].size);
        }
        return area;
    };
    // Works in the current directory. The lambda refers to locals of this function, which is fine
    // because prepare calls it before returning.
    if (!prepare(".", current, initial, out, error)) return false;
    // The report names variables as plc-host shows them: without the
    // instance in front when the module has one program instance.
    if (!map.qualified()) {
        std::string instance;
        for (const variable &v : map.all())
            if (!v.instance.empty()) instance = v.instance + ".";
        // With the instance "MAIN", "MAIN.COUNT" becomes "COUNT". The comparison ignores case
        // because old paths may be spelled differently, and the length test keeps a name from
        // being erased completely. Paths without the prefix stay whole.
        for (auto *list : {&out->changes.carried, &out->changes.reset, &out->changes.dropped})
            for (entry &e : *list)
                if (!instance.empty() && e.path.size() > instance.size() &&
                    strncasecmp(e.path.c_str(), instance.c_str(), instance.size()) == 0)
                    e.path.erase(0, instance.size());
    }
    return true;
}

}  // namespace plc_host::retained
