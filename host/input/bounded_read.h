// bounded_read.h - reading what a user hands plc-host (a scenario, a map, a
// configuration file, console lines) without trusting its size.
//
// Every read is bounded while it happens: a line may not grow past its limit
// and a file past its cap, so `plc-host run /dev/zero` or an endless line on
// a pipe ends with a message instead of filling the memory. Reads wait in
// poll() with a short time-out and look at the interrupt flag in between, so
// Ctrl-C and SIGTERM end them whichever thread the signal went to.
#pragma once

#include <cstddef>
#include <string>

#include "plc_limits.h"

namespace plc_host {

// The longest line of a scenario or of the console.
inline constexpr std::size_t max_line_chars = 16384;
// The largest files plc-host reads.
inline constexpr std::size_t max_scenario_bytes = std::size_t{8} << 20;
// plc-build refuses a module whose map would be larger.
inline constexpr std::size_t max_map_bytes = plc::limits::max_map_bytes;
inline constexpr std::size_t max_config_bytes = std::size_t{1} << 20;

enum class read_status { ok, refused, interrupted };

struct read_result {
    read_status status = read_status::ok;
    std::string text;   // ok: what was read
    std::string error;  // refused: the whole message, "NAME: ..." or "NAME:LINE: ..."
};

// Reads `fd` to its end. `name` names it in messages; `what` says what it is
// ("a scenario"); `cap` bounds the total; `line_limit` (0: none) bounds each
// line, counted in bytes without the newline.
read_result read_bounded(int fd, const std::string &name, const char *what, std::size_t cap,
                         std::size_t line_limit);
// Opens `path` (refusing a directory or anything unreadable) and reads it so.
read_result read_file_bounded(const std::string &path, const char *what, std::size_t cap,
                              std::size_t line_limit);

// Lines one at a time from a descriptor, for the console.
class line_reader {
public:
    line_reader(int fd, std::size_t limit) : fd_(fd), limit_(limit) {}
    enum class status { line, end, too_long, interrupted, error };
    // The next line without its newline (a last line without one counts).
    status next(std::string *line);

private:
    int fd_;
    std::size_t limit_;
    std::string pending_;
    bool eof_ = false;
};

}  // namespace plc_host
