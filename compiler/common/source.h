// source.h - source files and the diagnostics engine every stage writes to.
//
// A location is a file index and a byte offset; line and column are worked
// out only when a diagnostic is printed. Diagnostics are kept in the order
// they are reported, so the output is the same on every run, and shown in
// source order (a note stays with the diagnostic it explains). After
// `max_errors` errors the engine keeps nothing more: the next error is
// dropped, the engine says so once, and the stages stop (`stopped()`). A
// flood of errors from one mistake helps nobody.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plcb {

struct SourceFile {
    std::string name;  // as given on the command line
    std::string text;
    std::vector<uint32_t> line_starts;  // byte offset of each line

    SourceFile(std::string n, std::string t);
    // 1-based line and column (columns count bytes) of an offset.
    void position(uint32_t offset, uint32_t *line, uint32_t *column) const;
    std::string_view line_text(uint32_t line) const;
};

struct Loc {
    uint32_t file = 0;
    uint32_t offset = 0;
    uint32_t length = 1;
};

enum class Severity { error, warning, note };

// What becomes of a warning: shown (it fails nothing), made an error
// (-Werror), or dropped with its notes (-w).
enum class WarningMode { shown, errors, silenced };

// The errors shown before "too many errors emitted, stopping now".
inline constexpr uint32_t max_errors = 20;
// How much of a source line a diagnostic shows: a longer line is cut to a
// window of this many bytes around the caret, marked with "..." at each cut.
inline constexpr uint32_t max_shown_line = 100;
// How much of a message is shown (a message may quote a name or a token of
// any length).
inline constexpr uint32_t max_shown_message = 300;

struct Diagnostic {
    Severity severity;
    Loc loc;
    std::string message;
    bool has_loc = true;
    // Text to insert at the caret that would mend the error, shown on a
    // line of its own under the caret; empty for none.
    std::string fixit = {};
    // Further ranges the diagnostic is about (the operands of an operator,
    // say), underlined with '~' where they stand on the caret's line.
    std::vector<Loc> ranges = {};
};

class Diagnostics {
public:
    explicit Diagnostics(const std::vector<SourceFile> &files) : files_(files) {}
    void error(Loc at, std::string message);
    void warning(Loc at, std::string message);
    void note(Loc at, std::string message);
    void error_noloc(std::string message);
    // An error whose mend is inserting `insert` at `at`.
    void error_fixit(Loc at, std::string message, std::string insert);
    // An error at `at` that underlines `ranges` too.
    void error_ranges(Loc at, std::string message, std::vector<Loc> ranges);
    void set_warning_mode(WarningMode m) { warning_mode_ = m; }
    bool has_errors() const { return errors_ > 0; }
    // The errors kept (at most max_errors).
    uint32_t error_count() const { return errors_; }
    uint32_t warning_count() const { return warnings_; }
    const std::vector<SourceFile> &files() const { return files_; }
    // An error past max_errors was dropped: the stages stop, since nothing
    // more they find would be shown.
    bool stopped() const { return dropped_; }
    // file:line:col: error: message, the source line (or a window of it)
    // and a caret under the range; one block per diagnostic, in
    // source order, then "too many errors" if errors were dropped. Bytes that are
    // not printable UTF-8 are shown as \xNN.
    std::string render() const;
    const std::vector<Diagnostic> &all() const { return list_; }

private:
    const std::vector<SourceFile> &files_;
    void add(Diagnostic d);

    std::vector<Diagnostic> list_;
    uint32_t errors_ = 0;
    uint32_t warnings_ = 0;
    WarningMode warning_mode_ = WarningMode::shown;
    bool dropped_ = false;       // an error was dropped: the notice is shown
    bool dropping_notes_ = false;  // the last error was dropped, and so are its notes
};

// The name closest to `wanted` among `candidates` by edit distance
// (case-insensitive), or "" when none is close enough to be a likely typo.
std::string closest_name(std::string_view wanted, const std::vector<std::string> &candidates);

std::string to_upper(std::string_view s);

}  // namespace plcb
