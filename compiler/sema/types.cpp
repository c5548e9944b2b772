// types.cpp - facts about the elementary types and the implicit widening.
#include "types.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "iec_value.h"

namespace plcb {

// The elementary types' names, sizes and ranges are the IEC value library's
// table, the one the module and plc-host use: the compiler keeps no copy.
namespace {
// The cast is valid only while both enums number the types alike, which the static_assert below
// enforces. Most queries in these functions rest on it.
const iec::type_info &facts(Elem e) { return iec::info(static_cast<iec::elem>(e)); }
iec::category category_of(Elem e) { return facts(e).cat; }

// The compiler's Elem numbers the types as the library's elem does.
constexpr bool same_numbering() {
    using E = Elem;
    using L = iec::elem;
    const std::pair<E, L> pairs[] = {
        {E::REAL, L::REAL}, {E::LREAL, L::LREAL}, {E::SINT, L::SINT},   {E::INT, L::INT},     {E::DINT, L::DINT},
        {E::LINT, L::LINT}, {E::USINT, L::USINT}, {E::UINT, L::UINT},   {E::UDINT, L::UDINT}, {E::ULINT, L::ULINT},
        {E::TIME, L::TIME}, {E::BYTE, L::BYTE},   {E::WORD, L::WORD},   {E::DWORD, L::DWORD}, {E::LWORD, L::LWORD},
        {E::BOOL, L::BOOL}, {E::STRING, L::STRING}, {E::DATE, L::DATE}, {E::TOD, L::TOD},     {E::DT, L::DT},
    };
    // Compares each pair by number, so reordering either enum stops the build instead of making
    // facts return another type's row.
    for (const auto &[e, l] : pairs)
        if (static_cast<unsigned>(e) != static_cast<unsigned>(l)) return false;
    // The pair count must equal both enum counts. A type added on one side only, or added on both
    // without a row here, fails the build.
    return std::size(pairs) == iec::elem_count && static_cast<unsigned>(elem_count) == iec::elem_count;
}
static_assert(same_numbering());
}  // namespace

const char *elem_name(Elem e) { return facts(e).name; }

// Returns a pointer into strings built once and never changed, so callers may keep it; a string
// made per call would leave it dangling.
const char *elem_ctype(Elem e) {
    // The module's C type of each element is IEC_ and its name.
    static const auto names = [] {
        std::array<std::string, elem_count> n;
        for (int i = 0; i < elem_count; ++i) n[static_cast<size_t>(i)] = std::string("IEC_") + iec::types[i].name;
        return n;
    }();
    return names[static_cast<size_t>(e)].c_str();
}

uint32_t elem_size(Elem e) { return facts(e).size; }

// Writes out only on success, so a caller must not read it after false.
bool elem_from_name(const std::string &u, Elem *out) {
    iec::elem e;
    if (!iec::elem_named(u, &e)) return false;
    *out = static_cast<Elem>(e);
    return true;
}

bool is_signed_int(Elem e) { return category_of(e) == iec::category::signed_int; }
bool is_unsigned_int(Elem e) { return category_of(e) == iec::category::unsigned_int; }
bool is_bits(Elem e) { return category_of(e) == iec::category::bits; }
bool is_real(Elem e) { return category_of(e) == iec::category::real; }
bool is_time_like(Elem e) { return iec::is_time_like(static_cast<iec::elem>(e)); }

// Gives the width wrap_to works with: 16 for INT or WORD, and 0 for types that are neither
// integers nor bit strings, such as REAL or TIME.
uint32_t int_bits(Elem e) {
    // Comes before the next test, which would give 0 because is_bits excludes BOOL. The width is
    // the one value bit, not the storage size.
    if (e == Elem::BOOL) return 1;
    if (!is_int(e) && !is_bits(e)) return 0;
    return 8u * facts(e).size;
}

// The implicit conversions of the standard: a value converts without a
// written conversion only where every value of the source is exactly a value
// of the target.
bool widens(Elem f, Elem t) {
    using E = Elem;
    // INT goes to REAL but DINT does not, since a 32-bit integer can exceed the 24 significant
    // bits of a REAL. Bit strings widen only to longer bit strings. A type does not widen to
    // itself, so callers test equality separately.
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

// The text for a type in messages. A declared name wins over the structure; an anonymous array is
// spelled out, for example ARRAY[1..3, 0..7] OF INT, and recurses into its element until it meets
// a name or a type that is no array.
std::string Type::display() const {
    switch (kind) {
        case elem:
            if (!name.empty()) return name;
            if (max_length) return "STRING[" + std::to_string(max_length) + "]";
            return elem_name(e);
        case array: {
            if (!name.empty()) return name;
            std::string bounds;
            for (const auto &[lo, hi] : dims) bounds += (bounds.empty() ? "" : ", ") + std::to_string(lo) + ".." + std::to_string(hi);
            return "ARRAY[" + bounds + "] OF " + element->display();
        }
        case structure: return name;
        case enumeration: return name.empty() ? "enumeration" : name;
        case block: return name;
        case int_literal: return "integer literal";
        case real_literal: return "real literal";
        case error: return "<error>";
        case none: return "nothing";
        case ltime: return name.empty() ? "LTIME" : name;
        case interface_: return name;
    }
    return "?";
}

// Makes the one shared object for each elementary and special type. elem() indexes elems_ by the
// enum's number, so the loop must fill every slot in that order.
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
    // LTIME is stored as a LINT, so storage() answers correctly, while the separate kind keeps it
    // from mixing with integers.
    t = make(); t->kind = Type::ltime; t->e = Elem::LINT; ltime_ = t;
}

// Types without an integer range give 0..0, which is also a real range, so callers must check the
// type first.
Range elem_range(Elem e) {
    if (!is_int(e) && !is_bits(e) && e != Elem::BOOL) return {0, 0};
    const iec::type_info &t = facts(e);
    // The library keeps the minimum as a magnitude and a flag. Widening before negating keeps the
    // lowest LINT, whose magnitude is 2 to the 63rd, from overflowing.
    const __int128 lo = t.negative_min ? -static_cast<__int128>(t.min_magnitude) : 0;
    return {lo, static_cast<__int128>(t.max)};
}

bool fits(__int128 v, const Type *t) {
    if (!t->is_elem()) return false;
    // The declared bounds replace those of the base type: for an INT limited to 0..10, the value
    // 11 fails although INT holds it.
    if (t->subrange) return v >= t->lo && v <= t->hi;
    // Any integer value is accepted for a real, with no test of whether it is represented exactly.
    if (is_real(t->e)) return true;
    Range r = elem_range(t->e);
    return v >= r.lo && v <= r.hi;
}

// Elementary types compare by e and string length, ignoring name and subrange; arrays need equal
// bounds and matching elements. Structures, enumerations, blocks and interfaces match only as the
// same object, so two declarations with identical members stay different types.
bool same_type(const Type *a, const Type *b) {
    if (a == b) return true;
    if (a->kind == Type::error || b->kind == Type::error) return true;
    // STRING[n] is its own type where a variable stands for another (an
    // in-out, an external, an array element): a write must keep its n.
    if (a->kind == Type::elem && b->kind == Type::elem) return a->e == b->e && a->max_length == b->max_length;
    if (a->kind == Type::array && b->kind == Type::array) return a->dims == b->dims && same_type(a->element, b->element);
    if (a->kind == Type::ltime && b->kind == Type::ltime) return true;
    return false;
}

bool widen_for_literal(Elem e, __int128 lo, __int128 hi, Elem *out) {
    static const Elem by_size[] = {Elem::SINT, Elem::USINT, Elem::BYTE, Elem::INT, Elem::UINT, Elem::WORD, Elem::DINT,
                                   Elem::UDINT, Elem::DWORD, Elem::LINT, Elem::ULINT, Elem::LWORD};
    std::vector<Elem> candidates;
    // The first pass collects targets with the signedness of e, the second the rest. The sort must
    // be stable to keep that order within each size: USINT yields UINT, INT, UDINT, DINT, ULINT,
    // LINT.
    for (int pass = 0; pass < 2; ++pass)
        for (Elem c : by_size)
            if (widens(e, c) && (pass == 0) == (is_signed_int(c) == is_signed_int(e))) candidates.push_back(c);
    std::stable_sort(candidates.begin(), candidates.end(), [](Elem x, Elem y) { return elem_size(x) < elem_size(y); });
    // e goes in front after the sort, so it wins whenever it holds the values. Beside a USINT, 300
    // then takes UINT, while -5 skips UINT and takes INT.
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

// Expects an integer, bit string or BOOL; any other type has width 0 and would reduce every value
// to 0.
__int128 wrap_to(Elem e, __int128 v) {
    uint32_t bits = int_bits(e);
    // At 64 bits the casts themselves reduce the value modulo 2 to the 64th, and the signed case
    // below then reads the same bits as signed.
    if (bits >= 64 && !is_signed_int(e)) return static_cast<__int128>(static_cast<uint64_t>(v));
    if (bits >= 64) return static_cast<__int128>(static_cast<int64_t>(static_cast<uint64_t>(v)));
    __int128 span = static_cast<__int128>(1) << bits;
    __int128 r = v % span;
    // The remainder takes the sign of v, so it is moved into 0..span-1 first: -1 as USINT becomes
    // 255.
    if (r < 0) r += span;
    // The upper half stands for the negative values: 200 as SINT is at least 128, so it becomes
    // 200 - 256 = -56.
    if (is_signed_int(e) && r >= span / 2) r -= span;
    return r;
}

}  // namespace plcb
