// units.cpp - the generated source as several translation units (units.h).
#include "units.h"

namespace plcb {

namespace {

// The globals' lines, as definitions or as extern declarations.
std::string globals(const EmitOutput &o, bool definitions) {
    const EmitLayout &l = o.layout;
    if (l.globals_end <= l.globals_begin) return "";
    std::string s = "namespace plc::module_globals {\n\n";
    size_t at = l.globals_begin;
    while (at < l.globals_end) {
        size_t nl = o.source.find('\n', at);
        if (nl == std::string::npos || nl > l.globals_end) nl = l.globals_end;
        if (!definitions) s += "extern ";
        s.append(o.source, at, nl - at);
        s += '\n';
        at = nl + 1;
    }
    return s + "\n}  // namespace plc::module_globals\n\nusing namespace plc::module_globals;\n\n";
}

}  // namespace

std::vector<CxxUnit> split_units(const EmitOutput &o, std::size_t unit_bytes) {
    const EmitLayout &l = o.layout;
    const std::string &s = o.source;
    // Everything before the pieces that every unit needs: the includes, the
    // internal namespace's declarations, the blocks' prototypes.
    auto declarations = [&](bool definitions) {
        std::string d = s.substr(0, l.definitions_begin) + globals(o, definitions);
        if (definitions) d.append(s, l.definitions_begin, l.local_begin - l.definitions_begin);
        d.append(s, l.local_begin, l.globals_begin - l.local_begin);
        d.append(s, l.globals_end, l.pous_begin - l.globals_end);
        return d;
    };
    std::string shared;
    for (const EmitPiece &p : l.pieces)
        if (p.kind == EmitPiece::shared) shared.append(s, p.begin, p.end - p.begin);

    std::vector<CxxUnit> units(1);
    units[0].text = declarations(true) + shared;
    const std::string head = declarations(false) + shared;
    std::string group;
    auto close = [&] {
        if (group.empty()) return;
        units.push_back({head + group});
        group.clear();
    };
    for (const EmitPiece &p : l.pieces) {
        if (p.kind != EmitPiece::movable) continue;
        group.append(s, p.begin, p.end - p.begin);
        if (group.size() >= unit_bytes) close();
    }
    close();
    units[0].text.append(s, l.pous_end, std::string::npos);
    return units;
}

std::string cache_text(const std::string &unit) {
    std::string t;
    t.reserve(unit.size());
    size_t at = 0;
    while (at < unit.size()) {
        size_t nl = unit.find('\n', at);
        if (nl == std::string::npos) nl = unit.size();
        size_t end = nl;
        // A line that is only a comment (the file's head names the sources).
        size_t first = unit.find_first_not_of(' ', at);
        if (first != std::string::npos && first + 1 < nl && unit[first] == '/' && unit[first + 1] == '/') {
            at = nl + 1;
            continue;
        }
        // The emitter ends a statement's line with " // FILE:LINE"; a string
        // literal holding those characters is followed by the rest of its
        // statement, which has a quote.
        size_t c = unit.rfind(" // ", nl);
        if (c != std::string::npos && c >= at && unit.find('"', c) >= nl) {
            size_t colon = unit.rfind(':', nl);
            bool digits = colon != std::string::npos && colon > c && colon + 1 < nl;
            for (size_t k = colon + 1; digits && k < nl; ++k) digits = unit[k] >= '0' && unit[k] <= '9';
            if (digits) end = c;
        }
        t.append(unit, at, end - at);
        t += '\n';
        at = nl + 1;
    }
    return t;
}

}  // namespace plcb
