// source.cpp - line tables, rendering of diagnostics, and name suggestions.
#include "source.h"

#include "escape.h"

#include <algorithm>
#include <cctype>

#include "iec_text.h"

namespace plcb {

// Turns byte offsets into readable positions and collects what the compiler stages report. The
// constructor builds the table of line starts once, and position and line_text look lines up in
// it. Reports are appended to one list, and only the two error methods raise the count behind
// has_errors. render walks that list and asks the SourceFile named by each location for its line.
// The name helpers at the end share no state with the rest.
SourceFile::SourceFile(std::string n, std::string t) : name(std::move(n)), text(std::move(t)) {
    line_starts.push_back(0);
    for (uint32_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') line_starts.push_back(i + 1);
}

void SourceFile::position(uint32_t offset, uint32_t *line, uint32_t *column) const {
    auto it = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
    uint32_t index = static_cast<uint32_t>(it - line_starts.begin()) - 1;
    *line = index + 1;
    *column = offset - line_starts[index] + 1;
}

std::string_view SourceFile::line_text(uint32_t line) const {
    if (line == 0 || line > line_starts.size()) return {};
    uint32_t start = line_starts[line - 1];
    uint32_t end = line < line_starts.size() ? line_starts[line] : static_cast<uint32_t>(text.size());
    std::string_view v(text.data() + start, end - start);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
    return v;
}

void Diagnostics::add(Diagnostic d) {
    if (d.severity == Severity::warning) {
        if (warning_mode_ == WarningMode::silenced) {
            dropping_notes_ = true;
            return;
        }
        if (warning_mode_ == WarningMode::errors) d.severity = Severity::error;
    }
    if (d.severity == Severity::note) {
        if (!dropping_notes_) list_.push_back(std::move(d));
        return;
    }
    if (errors_ >= max_errors) {
        // A note belongs to the diagnostic before it: drop it with it.
        dropping_notes_ = true;
        if (d.severity == Severity::error) dropped_ = true;
        return;
    }
    dropping_notes_ = false;
    if (d.severity == Severity::error) ++errors_;
    if (d.severity == Severity::warning) ++warnings_;
    list_.push_back(std::move(d));
}

void Diagnostics::error(Loc at, std::string message) { add({Severity::error, at, std::move(message)}); }
void Diagnostics::warning(Loc at, std::string message) { add({Severity::warning, at, std::move(message)}); }
void Diagnostics::note(Loc at, std::string message) { add({Severity::note, at, std::move(message)}); }
void Diagnostics::error_noloc(std::string message) { add({Severity::error, {}, std::move(message), false}); }
void Diagnostics::error_ranges(Loc at, std::string message, std::vector<Loc> ranges) {
    add({Severity::error, at, std::move(message), true, {}, std::move(ranges)});
}
void Diagnostics::error_fixit(Loc at, std::string message, std::string insert) {
    add({Severity::error, at, std::move(message), true, std::move(insert)});
}

namespace {

// A message as shown: escaped, and cut if it is long.
std::string shown_message(const std::string &m) {
    std::string_view v(m);
    bool cut = v.size() > max_shown_message;
    if (cut) {
        v = v.substr(0, max_shown_message);
        // Never end inside a UTF-8 sequence: the cut would show as bad bytes.
        while (!v.empty() && (static_cast<unsigned char>(v.back()) & 0xC0) == 0x80) v.remove_suffix(1);
        if (!v.empty() && static_cast<unsigned char>(v.back()) >= 0xC0) v.remove_suffix(1);
    }
    return printable(v) + (cut ? "..." : "");
}

// The source line and the caret line under it for a range that starts at
// byte `at` of `text` and is `length` bytes long. A line longer than
// max_shown_line shows only a window around the caret. Every shown character
// takes one column (a tab shows as a space); a byte that is escaped takes
// the four of its \xNN.
// `extra` are further [begin, end) byte ranges of the line, underlined with
// '~' as far as they are in the window. Returns the caret's column in the
// shown line.
size_t show_line(std::string_view text, size_t at, size_t length, std::string &out,
                 const std::vector<std::pair<size_t, size_t>> &extra = {}) {
    // A range that starts in the line break (trailing '\r's are not shown)
    // is shown at the end of the line.
    at = std::min(at, text.size());
    size_t from = 0, to = text.size();
    if (text.size() > max_shown_line) {
        from = at > max_shown_line / 2 ? at - max_shown_line / 2 : 0;
        to = std::min(text.size(), from + max_shown_line);
        if (to - from < max_shown_line) from = to - max_shown_line;
        // Move the cuts off continuation bytes so no character is split.
        auto cont = [&](size_t i) { return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
        while (from < at && cont(from)) ++from;
        while (to > at && cont(to)) --to;
    }
    std::string line = from > 0 ? "..." : "";
    size_t caret = std::string::npos, underline_end = std::string::npos;
    size_t end = length > 1 ? at + length : at + 1;  // one past the underlined bytes
    size_t col = line.size();
    std::vector<size_t> col_of(to - from + 1, 0);  // the column of each shown byte
    for (size_t i = from; i < to;) {
        for (size_t k = i; k < to && (k == i || (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80); ++k)
            col_of[k - from] = col;
        if (i == at) caret = col;
        if (i >= end && underline_end == std::string::npos) underline_end = col;
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = 1;
        if (c == '\t') line += ' ';
        else if (c >= 0x20 && c < 0x7F) line += static_cast<char>(c);
        else if ((n = utf8_sequence(text.substr(i, to - i))) != 0) line.append(text.substr(i, n));
        else {
            n = 1;
            std::string e = printable(text.substr(i, 1));
            line += e;
            col += e.size() - 1;
        }
        i += n;
        ++col;
    }
    // The caret may stand just after the last byte (at the end of the line or
    // of the file); the underline ends at the window's edge.
    if (caret == std::string::npos) caret = col;
    if (underline_end == std::string::npos) underline_end = col;
    col_of[to - from] = col;
    if (to < text.size()) line += "...";
    std::string marks(std::max(col, caret + 1), ' ');
    for (auto [b, e] : extra) {
        b = std::max(b, from);
        e = std::min(e, to);
        if (b >= e) continue;
        for (size_t c = col_of[b - from]; c < col_of[e - from]; ++c) marks[c] = '~';
    }
    marks[caret] = '^';
    if (length > 1)
        for (size_t c = caret + 1; c < underline_end; ++c) marks[c] = '~';
    while (!marks.empty() && marks.back() == ' ') marks.pop_back();
    out += "  " + line + "\n  " + marks + "\n";
    return caret;
}

}  // namespace

std::string Diagnostics::render() const {
    // Each error or warning with the notes after it is one group; groups are
    // shown in source order (stages report in their own order: the parser's
    // errors of a file come before the checker's). Those without a place
    // come last, in report order.
    struct Group { uint32_t file, offset; size_t first, end; };
    std::vector<Group> groups;
    for (size_t i = 0; i < list_.size(); ++i) {
        const Diagnostic &d = list_[i];
        if (d.severity == Severity::note && !groups.empty()) { groups.back().end = i + 1; continue; }
        bool placed = d.has_loc && d.loc.file < files_.size();
        groups.push_back({placed ? d.loc.file : UINT32_MAX, placed ? d.loc.offset : UINT32_MAX, i, i + 1});
    }
    std::stable_sort(groups.begin(), groups.end(), [](const Group &a, const Group &b) {
        return a.file != b.file ? a.file < b.file : a.offset < b.offset;
    });
    std::string out;
    for (const Group &g : groups) for (size_t i = g.first; i < g.end; ++i) {
        const Diagnostic &d = list_[i];
        const char *word = d.severity == Severity::error     ? "error"
                           : d.severity == Severity::warning ? "warning"
                                                             : "note";
        if (!d.has_loc || d.loc.file >= files_.size()) {
            out += "plc-build: ";
            out += word;
            out += ": " + shown_message(d.message) + "\n";
            continue;
        }
        const SourceFile &f = files_[d.loc.file];
        uint32_t line = 0, column = 0;
        f.position(std::min<uint32_t>(d.loc.offset, static_cast<uint32_t>(f.text.size())), &line, &column);
        out += printable(f.name) + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + word + ": " +
               shown_message(d.message) + "\n";
        // Only the parts of further ranges on the caret's line are shown.
        std::vector<std::pair<size_t, size_t>> extra;
        uint32_t line_start = f.line_starts[line - 1];
        size_t line_length = f.line_text(line).size();
        for (const Loc &r : d.ranges) {
            if (r.file != d.loc.file) continue;
            size_t b = std::max(r.offset, line_start), e = std::min<size_t>(size_t{r.offset} + r.length, line_start + line_length);
            if (b < e) extra.emplace_back(b - line_start, e - line_start);
        }
        size_t caret = show_line(f.line_text(line), column - 1, d.loc.length, out, extra);
        if (!d.fixit.empty()) out += "  " + std::string(caret, ' ') + printable(d.fixit) + "\n";
    }
    if (dropped_) out += "plc-build: error: too many errors emitted, stopping now\n";
    return out;
}

std::string to_upper(std::string_view s) {
    std::string r(s);
    for (char &c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return r;
}

std::string closest_name(std::string_view wanted, const std::vector<std::string> &candidates) {
    return iec::closest_name(wanted, candidates);
}

}  // namespace plcb
