// cpu_latency.cpp - see cpu_latency.h.
#include "cpu_latency.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace plc_host {

// Holds a kernel latency limit by keeping a descriptor open after writing the value to it, and
// parses the option that supplies the value. The object owns at most one descriptor and closes it
// on destruction.
cpu_latency_hold::~cpu_latency_hold() { release(); }

bool cpu_latency_hold::hold(int32_t microseconds, std::string *error, const std::string &path) {
    // An earlier hold ends first, so a failure below leaves none in force.
    release();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    ssize_t n;
    do {
        n = ::write(fd, &microseconds, sizeof microseconds);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof microseconds)) {
        *error = "cannot write " + path + ": " + (n < 0 ? std::strerror(errno) : "a short write");
        ::close(fd);
        return false;
    }
    // Stored only after a complete write, so held() is never true for a failed attempt.
    fd_ = fd;
    return true;
}

void cpu_latency_hold::release() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
}

std::string parse_cpu_latency(const std::string &text, int32_t *value) {
    if (text == "off") {
        *value = -1;
        return "";
    }
    int64_t v = 0;
    const char *end = text.data() + text.size();
    auto [at, ec] = std::from_chars(text.data(), end, v);
    // Requiring the parse to reach the end refuses "50us" and "1.5"; *value stays untouched on an
    // error.
    if (text.empty() || ec != std::errc() || at != end || v < 0 || v > 1000000)
        return "expected a whole number of microseconds from 0 to 1000000, or off; found \"" + text + "\"";
    *value = static_cast<int32_t>(v);
    return "";
}

}  // namespace plc_host
