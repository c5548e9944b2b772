// source.cpp - line tables, rendering of diagnostics, and name suggestions.
#include "source.h"

#include <algorithm>
#include <cctype>

#include "iec_text.h"

namespace plcb {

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

void Diagnostics::error(Loc at, std::string message) {
    list_.push_back({Severity::error, at, std::move(message)});
    ++errors_;
}
void Diagnostics::warning(Loc at, std::string message) {
    list_.push_back({Severity::warning, at, std::move(message)});
}
void Diagnostics::note(Loc at, std::string message) {
    list_.push_back({Severity::note, at, std::move(message)});
}
void Diagnostics::error_noloc(std::string message) {
    list_.push_back({Severity::error, {}, std::move(message), false});
    ++errors_;
}

std::string Diagnostics::render() const {
    std::string out;
    for (const Diagnostic &d : list_) {
        const char *word = d.severity == Severity::error     ? "error"
                           : d.severity == Severity::warning ? "warning"
                                                             : "note";
        if (!d.has_loc || d.loc.file >= files_.size()) {
            out += "plc-build: ";
            out += word;
            out += ": " + d.message + "\n";
            continue;
        }
        const SourceFile &f = files_[d.loc.file];
        uint32_t line = 0, column = 0;
        f.position(std::min<uint32_t>(d.loc.offset, static_cast<uint32_t>(f.text.size())), &line, &column);
        out += f.name + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + word + ": " +
               d.message + "\n";
        std::string_view text = f.line_text(line);
        out += "  ";
        for (char c : text) out += (c == '\t') ? ' ' : c;
        out += "\n  ";
        for (uint32_t i = 1; i < column && i <= text.size(); ++i) out += ' ';
        out += '^';
        uint32_t room = text.size() >= column ? static_cast<uint32_t>(text.size()) - column : 0;
        uint32_t tildes = d.loc.length > 1 ? std::min(d.loc.length - 1, room) : 0;
        out.append(tildes, '~');
        out += "\n";
    }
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
