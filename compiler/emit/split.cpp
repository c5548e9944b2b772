// split.cpp - a long body as a chain of part functions (see split.h).
#include "split.h"

namespace plcb {

bool contains_return(const Block &b) {
    for (const auto &s : b) {
        if (s->kind == StmtKind::return_) return true;
        for (const auto &br : s->branches)
            if (contains_return(br.second)) return true;
        for (const auto &arm : s->arms)
            if (contains_return(arm.body)) return true;
        if (contains_return(s->else_body) || contains_return(s->body)) return true;
    }
    return false;
}

BodyParts split_long_body(const std::string &function, const std::string &record, std::string &body, std::size_t begin,
                          const std::vector<std::size_t> &ends) {
    BodyParts parts;
    // One statement, however long, is one function whichever way.
    if (ends.size() < 2 || ends.back() - begin <= part_bytes) return parts;
    std::string calls;
    std::size_t from = begin;
    int n = 0;
    for (std::size_t k = 0; k < ends.size(); ++k) {
        const bool last = k + 1 == ends.size();
        // A part ends once it holds part_bytes, and with the last statement.
        if (ends[k] - from < part_bytes && !last) continue;
        const std::string name = function + "_part" + std::to_string(++n) + "__";
        // Kept out of line: merged back, the body would be one huge
        // function again.
        const std::string signature = "[[gnu::noinline]] void " + name + "(" + record + " *data__) noexcept";
        parts.prototypes += signature + ";\n";
        parts.definitions.push_back(signature + " {\n" + body.substr(from, ends[k] - from) + "}\n\n");
        calls += "    " + name + "(data__);\n";
        from = ends[k];
    }
    body.resize(begin);
    body += calls;
    return parts;
}

}  // namespace plcb
