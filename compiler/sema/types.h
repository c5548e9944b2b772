// types.h - the types of the language as the checker and the emitter see them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plcb {

// The 20 elementary types, numbered as the debugger's element index.
enum class Elem : uint8_t {
    REAL = 0, LREAL, SINT, INT, DINT, LINT, USINT, UINT, UDINT, ULINT,
    TIME, BYTE, WORD, DWORD, LWORD, BOOL, STRING, DATE, TOD, DT,
};

inline constexpr int elem_count = 20;

const char *elem_name(Elem e);          // "INT"
const char *elem_ctype(Elem e);         // "IEC_INT"
uint32_t elem_size(Elem e);             // bytes of the value
bool elem_from_name(const std::string &upper, Elem *out);  // also TIME_OF_DAY etc.

bool is_signed_int(Elem e);
bool is_unsigned_int(Elem e);
inline bool is_int(Elem e) { return is_signed_int(e) || is_unsigned_int(e); }
bool is_bits(Elem e);   // BYTE..LWORD (BOOL separately)
bool is_real(Elem e);
bool is_time_like(Elem e);  // TIME DATE TOD DT
uint32_t int_bits(Elem e);  // 8..64 for ints and bit strings, 1 for BOOL
// Implicit widening the language allows (from -> to, not equal).
bool widens(Elem from, Elem to);

struct FbInfo;
struct PouInfo;

struct Type {
    // ltime: LTIME, a signed 64-bit count of nanoseconds stored as a LINT
    // (`e`), its own type: it mixes only with itself and with the factors
    // and divisors of its arithmetic.
    // interface_: a reference to an instance of a block that implements
    // `pou` (an interface), or to none.
    enum Kind { elem, array, structure, enumeration, block, int_literal, real_literal, error, none, ltime, interface_ } kind = error;
    Elem e = Elem::DINT;  // elem; storage of enumerations
    // Subrange of an integer type (inclusive bounds).
    bool subrange = false;
    int64_t lo = 0, hi = 0;
    std::string name;  // declared name of a named type; "" for anonymous
    // STRING[n]: the most characters it holds (0: STRING, 126). Storage
    // is the same for every length; n bounds what an assignment keeps.
    uint32_t max_length = 0;
    // A declared type's own initial value (const Expr*), which its
    // variables, members and elements take when they give none.
    const void *init = nullptr;
    // int_literal: the values the literal expression takes, when known
    // (literals and constant expressions of them).
    bool lit_known = false;
    __int128 lit_lo = 0, lit_hi = 0;
    // array
    std::vector<std::pair<int64_t, int64_t>> dims;
    const Type *element = nullptr;
    // structure
    struct Member {
        std::string name, key;
        const Type *type;
        const void *init;  // const Expr*
        // An array member's initial values (const std::vector<ExprP>*, in
        // row-major order); null when it has none.
        const void *init_list = nullptr;
    };
    std::vector<Member> members;
    // enumeration: its enumerators, the value of each (0, 1, ... where none
    // is written), and the value its variables start with. Stored as `e`:
    // DINT for a plain list, INT for a list with values, else the base type.
    std::vector<std::string> enumerators;
    std::vector<__int128> enum_values;
    __int128 enum_default = 0;
    // Its values are its enumerators' positions (0, 1, ...): the variable
    // map can name them in order.
    bool enum_ordinal() const {
        for (size_t k = 0; k < enum_values.size(); ++k)
            if (enum_values[k] != static_cast<__int128>(k)) return false;
        return true;
    }
    // block
    const PouInfo *pou = nullptr;

    bool is_elem() const { return kind == elem; }
    bool is_scalar() const { return kind == elem || kind == enumeration || kind == ltime; }
    // Elementary storage of a scalar (an enumeration's is its base type).
    Elem storage() const { return e; }
    std::string display() const;
};

// What an array holds at its last level (an array of arrays holds arrays);
// t itself when it is no array.
inline const Type *leaf_element(const Type *t) {
    while (t->kind == Type::array) t = t->element;
    return t;
}

// Owner of every Type; pointers stay valid for the whole build.
class TypeTable {
public:
    TypeTable();
    const Type *elem(Elem e) const { return elems_[static_cast<int>(e)]; }
    const Type *error() const { return error_; }
    const Type *none() const { return none_; }
    const Type *int_lit() const { return int_lit_; }
    // The type of an integer literal expression whose values are lo..hi.
    const Type *int_lit(__int128 lo, __int128 hi) {
        Type *t = make();
        t->kind = Type::int_literal;
        t->lit_known = true;
        t->lit_lo = lo;
        t->lit_hi = hi;
        return t;
    }
    const Type *real_lit() const { return real_lit_; }
    const Type *ltime() const { return ltime_; }
    Type *make() {
        store_.push_back(std::make_unique<Type>());
        return store_.back().get();
    }

private:
    std::vector<std::unique_ptr<Type>> store_;
    const Type *elems_[elem_count];
    const Type *error_, *none_, *int_lit_, *real_lit_, *ltime_;
};

// The values an integer, bit string or BOOL holds (inclusive).
struct Range {
    __int128 lo, hi;
};
Range elem_range(Elem e);
// Whether v is a value of the scalar type t (its subrange, if any).
bool fits(__int128 v, const Type *t);
// The integer or bit-string type an integer literal of values lo..hi takes
// beside an operand of type e: e itself when it holds them, else the
// narrowest type e widens to that does (by size, e's signedness first at
// each size). False when none does.
bool widen_for_literal(Elem e, __int128 lo, __int128 hi, Elem *out);
// v reduced to the values of the integer or bit-string type e, as its
// arithmetic wraps.
__int128 wrap_to(Elem e, __int128 v);
// The same type for assignment of whole values; an error type matches all.
bool same_type(const Type *a, const Type *b);

}  // namespace plcb
