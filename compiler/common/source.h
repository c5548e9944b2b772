// source.h - source files and the diagnostics engine every stage writes to.
//
// A location is a file index and a byte offset; line and column are worked
// out only when a diagnostic is printed. Diagnostics are kept in the order
// they are reported, so the output is the same on every run.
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

struct Diagnostic {
    Severity severity;
    Loc loc;
    std::string message;
    bool has_loc = true;
};

class Diagnostics {
public:
    explicit Diagnostics(const std::vector<SourceFile> &files) : files_(files) {}
    void error(Loc at, std::string message);
    void warning(Loc at, std::string message);
    void note(Loc at, std::string message);
    void error_noloc(std::string message);
    bool has_errors() const { return errors_ > 0; }
    uint32_t error_count() const { return errors_; }
    // file:line:col: error: message, the source line, and a caret under the
    // range; one block per diagnostic, in report order.
    std::string render() const;
    const std::vector<Diagnostic> &all() const { return list_; }

private:
    const std::vector<SourceFile> &files_;
    std::vector<Diagnostic> list_;
    uint32_t errors_ = 0;
};

// The name closest to `wanted` among `candidates` by edit distance
// (case-insensitive), or "" when none is close enough to be a likely typo.
std::string closest_name(std::string_view wanted, const std::vector<std::string> &candidates);

std::string to_upper(std::string_view s);

}  // namespace plcb
