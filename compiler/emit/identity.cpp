// identity.cpp - canonical retained layout and its hash (see identity.h).
#include "identity.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace plcb {

std::string canonical_layout(const std::vector<RetainedSlot> &slots) {
    std::vector<const RetainedSlot *> order;
    order.reserve(slots.size());
    for (const RetainedSlot &s : slots) order.push_back(&s);
    // Offsets are unique in a real layout; the path breaks ties so that the
    // text never depends on the order the slots came in.
    std::stable_sort(order.begin(), order.end(), [](const RetainedSlot *a, const RetainedSlot *b) {
        return a->offset != b->offset ? a->offset < b->offset : a->path < b->path;
    });
    std::string text;
    for (const RetainedSlot *s : order) {
        text += std::to_string(s->offset) + ' ' + std::to_string(s->size) + ' ';
        for (char c : s->type) text += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        text += ' ';
        for (char c : s->path) text += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        text += '\n';
    }
    return text;
}

std::string layout_identifier(const std::vector<RetainedSlot> &slots) {
    // No cryptographic need: the identifier tells layouts apart, nothing
    // is secret and nobody forges one.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : canonical_layout(slots)) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

}  // namespace plcb
