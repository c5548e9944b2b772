// bounded_read.cpp - see bounded_read.h.
#include "bounded_read.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "interrupt.h"

namespace plc_host {

namespace {

// Bounds how long a signal delivered to another thread can go unnoticed, since it does not wake
// this thread's poll().
constexpr int kPollMs = 100;

std::string size_text(std::size_t bytes) {
    // Whole multiples of 2^20 print as MiB: 8388608 gives "8 MiB", while 1000000 gives "1000000
    // bytes".
    if (bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// One read of at most `room` bytes into `buf`: >0 bytes, 0 end, -1 error
// (errno set), -2 interrupted.
ssize_t read_some(int fd, char *buf, std::size_t room) {
    while (true) {
        // Tested before every wait, so a signal that breaks poll() with EINTR comes back here and
        // is reported as -2, not as an error.
        if (interrupted()) return -2;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, kPollMs);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) continue;
        ssize_t n = read(fd, buf, room);
        // A non-blocking descriptor can report EAGAIN even after poll() announced data; waiting
        // again keeps that from looking like an error.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return n;
    }
}

}  // namespace

// Whatever stops the read early also clears the text, so a caller never receives part of a file as
// if it were whole.
read_result read_bounded(int fd, const std::string &name, const char *what, std::size_t cap,
                         std::size_t line_limit) {
    read_result out;
    char buf[65536];
    // Line length and number are kept across reads, because one line may span several buffers.
    std::size_t line_length = 0;
    std::size_t line_no = 1;
    while (true) {
        ssize_t n = read_some(fd, buf, sizeof buf);
        if (n == -2) {
            out.status = read_status::interrupted;
            out.text.clear();
            return out;
        }
        if (n < 0) {
            out.status = read_status::refused;
            out.error = name + ": cannot read: " + std::strerror(errno);
            out.text.clear();
            return out;
        }
        if (n == 0) return out;
        for (ssize_t i = 0; i < n; ++i) {
            // The newline itself is not counted: with a limit of 16384, a line of 16384 bytes
            // passes and the next byte refuses it. A limit of 0 skips the counting.
            if (buf[i] == '\n') {
                line_length = 0;
                ++line_no;
            } else if (line_limit != 0 && ++line_length > line_limit) {
                out.status = read_status::refused;
                out.error = name + ":" + std::to_string(line_no) + ": expected a line of at most " +
                            std::to_string(line_limit) + " characters (nothing more was read)";
                out.text.clear();
                return out;
            }
        }
        // Tested before appending, so the text never outgrows the cap; input of exactly cap bytes
        // is accepted.
        if (out.text.size() + static_cast<std::size_t>(n) > cap) {
            out.status = read_status::refused;
            out.error = name + ": too large for " + what + ": at most " + size_text(cap) +
                        " are read (nothing more was read)";
            out.text.clear();
            return out;
        }
        out.text.append(buf, static_cast<std::size_t>(n));
    }
}

read_result read_file_bounded(const std::string &path, const char *what, std::size_t cap,
                              std::size_t line_limit) {
    read_result out;
    // O_NONBLOCK: opening a FIFO with no writer must not hang before the
    // interrupt flag is looked at; reads then wait in poll().
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        out.status = read_status::refused;
        out.error = "cannot read " + path + ": " + std::strerror(errno);
        return out;
    }
    struct stat st {};
    // Opening a directory for reading succeeds, so it is caught here to give a clear message. If
    // fstat() fails, the read goes ahead and reports its own error.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        out.status = read_status::refused;
        out.error = "cannot read " + path + ": it is a directory, not " + std::string(what);
        return out;
    }
    out = read_bounded(fd, path, what, cap, line_limit);
    close(fd);
    return out;
}

// Serves lines already buffered before reading again, since one read may bring several. A too_long
// result leaves pending_ as it is, so calling again gives the same answer.
line_reader::status line_reader::next(std::string *line) {
    while (true) {
        std::size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            if (nl > limit_) return status::too_long;
            line->assign(pending_, 0, nl);
            pending_.erase(0, nl + 1);
            return status::line;
        }
        // No newline has come yet and the limit is already passed, so reading stops. This keeps
        // pending_ within one buffer of the limit.
        if (pending_.size() > limit_) return status::too_long;
        if (eof_) {
            if (pending_.empty()) return status::end;
            // Hands out the unterminated last line; the following call finds pending_ empty and
            // returns end. The clear() drops the caller's old text that the swap brought in.
            line->swap(pending_);
            pending_.clear();
            return status::line;
        }
        char buf[4096];
        ssize_t n = read_some(fd_, buf, sizeof buf);
        if (n == -2) return status::interrupted;
        if (n < 0) return status::error;
        if (n == 0) eof_ = true;
        else pending_.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace plc_host
