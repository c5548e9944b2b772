// types.cpp - facts about the elementary types and the implicit widening.
#include "types.h"

#include <algorithm>

namespace plcb {

namespace {
struct ElemFacts {
    const char *name;
    const char *ctype;
    uint32_t size;
};
const ElemFacts facts[elem_count] = {
    {"REAL", "IEC_REAL", 4},   {"LREAL", "IEC_LREAL", 8}, {"SINT", "IEC_SINT", 1},   {"INT", "IEC_INT", 2},
    {"DINT", "IEC_DINT", 4},   {"LINT", "IEC_LINT", 8},   {"USINT", "IEC_USINT", 1}, {"UINT", "IEC_UINT", 2},
    {"UDINT", "IEC_UDINT", 4}, {"ULINT", "IEC_ULINT", 8}, {"TIME", "IEC_TIME", 8},   {"BYTE", "IEC_BYTE", 1},
    {"WORD", "IEC_WORD", 2},   {"DWORD", "IEC_DWORD", 4}, {"LWORD", "IEC_LWORD", 8}, {"BOOL", "IEC_BOOL", 1},
    {"STRING", "IEC_STRING", 127}, {"DATE", "IEC_DATE", 8}, {"TOD", "IEC_TOD", 8},   {"DT", "IEC_DT", 8},
};
}  // namespace

const char *elem_name(Elem e) { return facts[static_cast<int>(e)].name; }
const char *elem_ctype(Elem e) { return facts[static_cast<int>(e)].ctype; }
uint32_t elem_size(Elem e) { return facts[static_cast<int>(e)].size; }

bool elem_from_name(const std::string &u, Elem *out) {
    for (int i = 0; i < elem_count; ++i)
        if (u == facts[i].name) { *out = static_cast<Elem>(i); return true; }
    if (u == "TIME_OF_DAY") { *out = Elem::TOD; return true; }
    if (u == "DATE_AND_TIME") { *out = Elem::DT; return true; }
    return false;
}

bool is_signed_int(Elem e) { return e == Elem::SINT || e == Elem::INT || e == Elem::DINT || e == Elem::LINT; }
bool is_unsigned_int(Elem e) { return e == Elem::USINT || e == Elem::UINT || e == Elem::UDINT || e == Elem::ULINT; }
bool is_bits(Elem e) { return e == Elem::BYTE || e == Elem::WORD || e == Elem::DWORD || e == Elem::LWORD; }
bool is_real(Elem e) { return e == Elem::REAL || e == Elem::LREAL; }
bool is_time_like(Elem e) { return e == Elem::TIME || e == Elem::DATE || e == Elem::TOD || e == Elem::DT; }

uint32_t int_bits(Elem e) {
    switch (e) {
        case Elem::BOOL: return 1;
        case Elem::SINT: case Elem::USINT: case Elem::BYTE: return 8;
        case Elem::INT: case Elem::UINT: case Elem::WORD: return 16;
        case Elem::DINT: case Elem::UDINT: case Elem::DWORD: return 32;
        case Elem::LINT: case Elem::ULINT: case Elem::LWORD: return 64;
        default: return 0;
    }
}

// The implicit conversions of the standard: a value converts without a
// written conversion only where every value of the source is exactly a value
// of the target.
bool widens(Elem f, Elem t) {
    using E = Elem;
    switch (f) {
        case E::SINT: return t == E::INT || t == E::DINT || t == E::LINT || t == E::REAL || t == E::LREAL;
        case E::INT: return t == E::DINT || t == E::LINT || t == E::REAL || t == E::LREAL;
        case E::DINT: return t == E::LINT || t == E::LREAL;
        case E::USINT:
            return t == E::UINT || t == E::UDINT || t == E::ULINT || t == E::INT || t == E::DINT || t == E::LINT ||
                   t == E::REAL || t == E::LREAL;
        case E::UINT: return t == E::UDINT || t == E::ULINT || t == E::DINT || t == E::LINT || t == E::REAL || t == E::LREAL;
        case E::UDINT: return t == E::ULINT || t == E::LINT || t == E::LREAL;
        case E::REAL: return t == E::LREAL;
        case E::BYTE: return t == E::WORD || t == E::DWORD || t == E::LWORD;
        case E::WORD: return t == E::DWORD || t == E::LWORD;
        case E::DWORD: return t == E::LWORD;
        default: return false;
    }
}

std::string Type::display() const {
    switch (kind) {
        case elem:
            if (!name.empty()) return name;
            if (max_length) return "STRING[" + std::to_string(max_length) + "]";
            return elem_name(e);
        case array: return name.empty() ? "ARRAY OF " + element->display() : name;
        case structure: return name;
        case enumeration: return name.empty() ? "enumeration" : name;
        case block: return name;
        case int_literal: return "integer literal";
        case real_literal: return "real literal";
        case error: return "<error>";
        case none: return "nothing";
    }
    return "?";
}

TypeTable::TypeTable() {
    for (int i = 0; i < elem_count; ++i) {
        Type *t = make();
        t->kind = Type::elem;
        t->e = static_cast<Elem>(i);
        elems_[i] = t;
    }
    Type *t = make(); t->kind = Type::error; error_ = t;
    t = make(); t->kind = Type::none; none_ = t;
    t = make(); t->kind = Type::int_literal; int_lit_ = t;
    t = make(); t->kind = Type::real_literal; real_lit_ = t;
}

Range elem_range(Elem e) {
    __int128 one = 1;
    switch (e) {
        case Elem::SINT: return {-128, 127};
        case Elem::INT: return {-32768, 32767};
        case Elem::DINT: return {-(one << 31), (one << 31) - 1};
        case Elem::LINT: return {-(one << 63), (one << 63) - 1};
        case Elem::USINT: case Elem::BYTE: return {0, 255};
        case Elem::UINT: case Elem::WORD: return {0, 65535};
        case Elem::UDINT: case Elem::DWORD: return {0, (one << 32) - 1};
        case Elem::ULINT: case Elem::LWORD: return {0, (one << 64) - 1};
        case Elem::BOOL: return {0, 1};
        default: return {0, 0};
    }
}

bool fits(__int128 v, const Type *t) {
    if (!t->is_elem()) return false;
    if (t->subrange) return v >= t->lo && v <= t->hi;
    if (is_real(t->e)) return true;
    Range r = elem_range(t->e);
    return v >= r.lo && v <= r.hi;
}

bool same_type(const Type *a, const Type *b) {
    if (a == b) return true;
    if (a->kind == Type::error || b->kind == Type::error) return true;
    // STRING[n] is its own type where a variable stands for another (an
    // in-out, an external, an array element): a write must keep its n.
    if (a->kind == Type::elem && b->kind == Type::elem) return a->e == b->e && a->max_length == b->max_length;
    if (a->kind == Type::array && b->kind == Type::array) return a->dims == b->dims && same_type(a->element, b->element);
    return false;
}

bool widen_for_literal(Elem e, __int128 lo, __int128 hi, Elem *out) {
    static const Elem by_size[] = {Elem::SINT, Elem::USINT, Elem::BYTE, Elem::INT, Elem::UINT, Elem::WORD, Elem::DINT,
                                   Elem::UDINT, Elem::DWORD, Elem::LINT, Elem::ULINT, Elem::LWORD};
    std::vector<Elem> candidates;
    for (int pass = 0; pass < 2; ++pass)
        for (Elem c : by_size)
            if (widens(e, c) && (pass == 0) == (is_signed_int(c) == is_signed_int(e))) candidates.push_back(c);
    std::stable_sort(candidates.begin(), candidates.end(), [](Elem x, Elem y) { return elem_size(x) < elem_size(y); });
    candidates.insert(candidates.begin(), e);
    for (Elem c : candidates) {
        Range r = elem_range(c);
        if (lo >= r.lo && hi <= r.hi) {
            *out = c;
            return true;
        }
    }
    return false;
}

__int128 wrap_to(Elem e, __int128 v) {
    uint32_t bits = int_bits(e);
    if (bits >= 64 && !is_signed_int(e)) return static_cast<__int128>(static_cast<uint64_t>(v));
    if (bits >= 64) return static_cast<__int128>(static_cast<int64_t>(static_cast<uint64_t>(v)));
    __int128 span = static_cast<__int128>(1) << bits;
    __int128 r = v % span;
    if (r < 0) r += span;
    if (is_signed_int(e) && r >= span / 2) r -= span;
    return r;
}

}  // namespace plcb
