// convert.cpp - plc-host's values as OPC UA values, and back (see convert.h).
#include "convert.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace plc_host::opcua {

namespace {

// Turns a variable's raw word or text into an OPC UA variant, and checks and packs a client's
// variant back. data_type_of picks the type on the wire and both directions follow its answer, so
// it and the two conversions have to change together. Outgoing integers pass through whole_of and
// word_of, incoming ones through a whole and within, which applies the bounds. Times pass through
// a count of nanoseconds both ways, with instant_ns and word_of_instant as the inverse pair.
// Nothing is kept between calls.
constexpr int64_t ns_per_ms = 1000000;
constexpr int64_t ns_per_s = 1000000000;
constexpr int64_t ns_per_day = 86400 * ns_per_s;

// The module stores TIME, DATE, TOD and DT as two signed 32-bit words:
// seconds (low word), then nanoseconds.
int64_t instant_ns(uint64_t word) {
    // The cast to int32_t restores the sign before widening. A low word of 0xFFFFFFFF is -1 s, and
    // with 500,000,000 in the high word the instant is -500,000,000 ns.
    const int64_t nsec = static_cast<int32_t>(static_cast<uint32_t>(word >> 32));
    const int64_t sec = static_cast<int32_t>(static_cast<uint32_t>(word));
    // Cannot overflow: 2^31 seconds are about 2.1e18 ns, well inside an int64.
    return sec * ns_per_s + nsec;
}

// The pair of an instant, the nanoseconds in 0..999,999,999; false when the
// seconds do not fit the module's 32 bits.
bool word_of_instant(int64_t ns, uint64_t *word) {
    int64_t sec = ns / ns_per_s, nsec = ns % ns_per_s;
    // Division truncates toward zero, so a negative instant leaves a negative remainder. -1 ns
    // gives sec 0 and nsec -1, which becomes sec -1 and nsec 999,999,999.
    if (nsec < 0) nsec += ns_per_s, --sec;
    if (sec < std::numeric_limits<int32_t>::min() || sec > std::numeric_limits<int32_t>::max()) return false;
    *word = static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int32_t>(sec))) |
            (static_cast<uint64_t>(static_cast<uint32_t>(nsec)) << 32);
    return true;
}

// Milliseconds (a Duration) as nanoseconds; false for NaN, infinities and
// what an int64 of nanoseconds cannot hold.
bool ns_of_ms(double ms, int64_t *ns) {
    if (!std::isfinite(ms)) return false;
    // Rounds to the nearest nanosecond, since a decimal fraction of a millisecond is seldom exact
    // in a double. 1.5 ms gives 1,500,000.
    const double v = std::round(ms * static_cast<double>(ns_per_ms));
    // Converting a double outside int64's range is undefined, so the limit sits a little inside
    // 2^63 (about 9.223e18).
    if (!(v > -9.2e18 && v < 9.2e18)) return false;
    *ns = static_cast<int64_t>(v);
    return true;
}

bool is_enumeration(const value_type &t) { return !t.enumerators.empty(); }

// The element as a whole number (a bit string's and BOOL's bytes unsigned).
whole whole_of(const value_type &t, const raw_value &v) {
    if (t.info().is_signed) return whole::of(signed_value(t, v));
    // A BOOL is read as one byte whatever size its type information gives.
    const std::size_t bits = t.element == elem_bool ? 8 : t.info().size * 8;
    // Shifting a 64-bit value by 64 is undefined, hence the separate case for eight-byte elements.
    // Two bytes give the mask 0xFFFF.
    const uint64_t mask = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    return whole::of_unsigned(v.word() & mask);
}

// The word of a whole number within the element's size.
uint64_t word_of(const whole &w) { return w.negative ? ~w.magnitude + 1 : w.magnitude; }

// Checks w against the element's bounds, or the subrange's where there is one, and stores it cut
// to the element's size. *out is left untouched when the value is refused.
UA_StatusCode within(const value_type &t, const whole &w, raw_value *out) {
    const element_type &e = t.info();
    const std::size_t bits = e.size * 8;
    whole lo, hi;
    if (e.is_signed) {
        // A whole keeps sign and magnitude apart, so the lowest value is written as a negative
        // magnitude. For 16 bits the bounds are -32768 and 32767.
        lo = {true, uint64_t{1} << (bits - 1)};
        hi = whole::of_unsigned((uint64_t{1} << (bits - 1)) - 1);
    } else {
        lo = whole::of_unsigned(0);
        hi = whole::of_unsigned(bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1);
    }
    // A subrange replaces the element's own bounds, it is not intersected with them.
    if (t.range) lo = t.range->first, hi = t.range->second;
    if (w < lo || hi < w) return UA_STATUSCODE_BADOUTOFRANGE;
    // Drops the sign extension above the element's size: -1 in a 16-bit element is stored as
    // 0xFFFF, not as 64 set bits.
    const uint64_t mask = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    *out = raw_value(word_of(w) & mask);
    return UA_STATUSCODE_GOOD;
}

// The variant gets its own heap copy, so handing over the address of the parameter v is fine. T
// must be the C type that `type` describes, because the copy takes its size from `type`.
template <class T>
bool set_scalar(UA_Variant *out, T v, const UA_DataType *type) {
    return UA_Variant_setScalarCopy(out, &v, type) == UA_STATUSCODE_GOOD;
}

}  // namespace

UA_DateTime date_time_of_unix_ns(int64_t ns) {
    // Floor division: an instant before 1970 stays on its 100 ns step.
    int64_t ticks = ns / 100;
    // For -150 ns the division gives -1 and the remainder is -50, so the result is tick -2, the
    // step that begins before the instant.
    if (ns % 100 < 0) --ticks;
    return ticks + UA_DATETIME_UNIX_EPOCH;
}

const UA_DataType *data_type_of(const value_type &t) {
    // Comes before the look at the element, so an enumerated type is an Int32 whatever integer it
    // is stored in.
    if (is_enumeration(t)) return &UA_TYPES[UA_TYPES_INT32];
    const element_type &e = t.info();
    switch (t.element) {
        case elem_bool: return &UA_TYPES[UA_TYPES_BOOLEAN];
        case elem_real: return &UA_TYPES[UA_TYPES_FLOAT];
        case elem_lreal: return &UA_TYPES[UA_TYPES_DOUBLE];
        case elem_string: return &UA_TYPES[UA_TYPES_STRING];
        case elem_time:
        case elem_tod: return &UA_TYPES[UA_TYPES_DURATION];
        case elem_date:
        case elem_dt: return &UA_TYPES[UA_TYPES_DATETIME];
        default: break;
    }
    // What is left are integers and bit strings, told apart by size and sign alone.
    switch (e.size) {
        case 1: return &UA_TYPES[e.is_signed ? UA_TYPES_SBYTE : UA_TYPES_BYTE];
        case 2: return &UA_TYPES[e.is_signed ? UA_TYPES_INT16 : UA_TYPES_UINT16];
        case 4: return &UA_TYPES[e.is_signed ? UA_TYPES_INT32 : UA_TYPES_UINT32];
        default: return &UA_TYPES[e.is_signed ? UA_TYPES_INT64 : UA_TYPES_UINT64];
    }
}

bool to_variant(const value_type &t, const raw_value &value, UA_Variant *out) {
    const UA_DataType *type = data_type_of(t);
    // signed_value yields the stored position; the check against the list of enumerators is made
    // in from_variant, not here.
    if (is_enumeration(t)) return set_scalar<UA_Int32>(out, static_cast<UA_Int32>(signed_value(t, value)), type);
    switch (t.element) {
        // Any nonzero byte counts as true, and the bits above the byte are ignored.
        case elem_bool: return set_scalar<UA_Boolean>(out, (value.word() & 0xff) != 0, type);
        case elem_real: return set_scalar<UA_Float>(out, std::bit_cast<float>(static_cast<uint32_t>(value.word())), type);
        case elem_lreal: return set_scalar<UA_Double>(out, std::bit_cast<double>(value.word()), type);
        case elem_string: {
            const std::string &s = value.chars();
            // Borrows the characters of `value` without copying. The const_cast is harmless
            // because setScalarCopy only reads them and makes a deep copy for the variant.
            UA_String text{s.size(), reinterpret_cast<UA_Byte *>(const_cast<char *>(s.data()))};
            return UA_Variant_setScalarCopy(out, &text, type) == UA_STATUSCODE_GOOD;
        }
        case elem_time:
        case elem_tod:
            // The division is done in double, so fractions of a millisecond survive: 1,500,000 ns
            // becomes 1.5.
            return set_scalar<UA_Double>(out, static_cast<double>(instant_ns(value.word())) / ns_per_ms, type);
        case elem_date:
        case elem_dt: return set_scalar<UA_DateTime>(out, date_time_of_unix_ns(instant_ns(value.word())), type);
        default: break;
    }
    const whole w = whole_of(t, value);
    const uint64_t word = word_of(w);
    // The casts keep the low bytes of the two's complement word, which gives back the signed
    // value: a word of 64 set bits cast to Int16 is -1.
    switch (type->typeKind) {
        case UA_DATATYPEKIND_SBYTE: return set_scalar<UA_SByte>(out, static_cast<UA_SByte>(word), type);
        case UA_DATATYPEKIND_BYTE: return set_scalar<UA_Byte>(out, static_cast<UA_Byte>(word), type);
        case UA_DATATYPEKIND_INT16: return set_scalar<UA_Int16>(out, static_cast<UA_Int16>(word), type);
        case UA_DATATYPEKIND_UINT16: return set_scalar<UA_UInt16>(out, static_cast<UA_UInt16>(word), type);
        case UA_DATATYPEKIND_INT32: return set_scalar<UA_Int32>(out, static_cast<UA_Int32>(word), type);
        case UA_DATATYPEKIND_UINT32: return set_scalar<UA_UInt32>(out, static_cast<UA_UInt32>(word), type);
        case UA_DATATYPEKIND_INT64: return set_scalar<UA_Int64>(out, static_cast<UA_Int64>(word), type);
        default: return set_scalar<UA_UInt64>(out, static_cast<UA_UInt64>(word), type);
    }
}

// Converts the elements one by one with to_variant and gathers them in one array. On failure
// nothing is left allocated and *out is not touched.
bool to_array_variant(const value_type &t, std::span<const raw_value *const> values, UA_Variant *out) {
    const UA_DataType *type = data_type_of(t);
    void *data = UA_Array_new(values.size(), type);
    if (data == nullptr && !values.empty()) return false;
    for (std::size_t i = 0; i < values.size(); ++i) {
        UA_Variant one;
        UA_Variant_init(&one);
        if (!to_variant(t, *values[i], &one)) {
            // UA_Array_new zeroes its memory, so the slots not yet filled can be deleted along
            // with the filled ones.
            UA_Array_delete(data, values.size(), type);
            return false;
        }
        // Move the scalar's contents into the array slot.
        std::memcpy(static_cast<char *>(data) + i * type->memSize, one.data, type->memSize);
        // Frees just the scalar's outer block. Clearing the variant instead would also free a
        // String's characters, which the array slot now owns.
        UA_free(one.data);
    }
    // Hands `data` to the variant without a copy; from here on, clearing the variant frees the
    // array.
    UA_Variant_setArray(out, data, values.size(), type);
    return true;
}

UA_StatusCode from_variant(const value_type &t, const UA_Variant &in, raw_value *out) {
    const UA_DataType *type = data_type_of(t);
    // A Duration travels as a Double: variants carry built-in types only.
    const bool same = in.type == type || (type == &UA_TYPES[UA_TYPES_DURATION] && in.type == &UA_TYPES[UA_TYPES_DOUBLE]);
    // This check has to come first: the casts below read in.data as the C type that belongs to
    // `type`.
    if (!UA_Variant_isScalar(&in) || !same || in.data == nullptr) return UA_STATUSCODE_BADTYPEMISMATCH;
    if (is_enumeration(t)) {
        const UA_Int32 v = *static_cast<const UA_Int32 *>(in.data);
        // With three enumerators the positions 0, 1 and 2 pass, while 3 and -1 are refused.
        if (v < 0 || static_cast<std::size_t>(v) >= t.enumerators.size()) return UA_STATUSCODE_BADOUTOFRANGE;
        return within(t, whole::of(v), out);
    }
    switch (t.element) {
        case elem_bool: *out = raw_value(*static_cast<const UA_Boolean *>(in.data) ? 1u : 0u); return UA_STATUSCODE_GOOD;
        case elem_real: {
            const float f = *static_cast<const UA_Float *>(in.data);
            *out = raw_value(std::bit_cast<uint32_t>(f));
            return UA_STATUSCODE_GOOD;
        }
        case elem_lreal: *out = raw_value(std::bit_cast<uint64_t>(*static_cast<const UA_Double *>(in.data))); return UA_STATUSCODE_GOOD;
        case elem_string: {
            const UA_String &s = *static_cast<const UA_String *>(in.data);
            // Checked before the copy, so an overlong text is refused rather than cut.
            if (s.length > string_capacity) return UA_STATUSCODE_BADOUTOFRANGE;
            *out = raw_value::text(std::string(reinterpret_cast<const char *>(s.data), s.length));
            return UA_STATUSCODE_GOOD;
        }
        case elem_time:
        case elem_tod: {
            int64_t ns = 0;
            if (!ns_of_ms(*static_cast<const UA_Double *>(in.data), &ns)) return UA_STATUSCODE_BADOUTOFRANGE;
            // A time of day stops short of 24 hours: 86,399,999 ms passes, 86,400,000 ms does not.
            if (t.element == elem_tod && (ns < 0 || ns >= ns_per_day)) return UA_STATUSCODE_BADOUTOFRANGE;
            uint64_t word = 0;
            if (!word_of_instant(ns, &word)) return UA_STATUSCODE_BADOUTOFRANGE;
            *out = raw_value(word);
            return UA_STATUSCODE_GOOD;
        }
        case elem_date:
        case elem_dt: {
            const UA_DateTime d = *static_cast<const UA_DateTime *>(in.data);
            const int64_t ticks = d - UA_DATETIME_UNIX_EPOCH;  // no overflow: both are int64 in the same era
            // Keeps the multiplication by 100 below from overflowing; DateTime spans far more
            // years than an int64 of nanoseconds.
            if (ticks > std::numeric_limits<int64_t>::max() / 100 || ticks < std::numeric_limits<int64_t>::min() / 100)
                return UA_STATUSCODE_BADOUTOFRANGE;
            const int64_t ns = ticks * 100;
            // The remainder is zero at midnight before 1970 as well, so the test needs no case for
            // negative instants.
            if (t.element == elem_date && ns % ns_per_day != 0) return UA_STATUSCODE_BADOUTOFRANGE;
            uint64_t word = 0;
            if (!word_of_instant(ns, &word)) return UA_STATUSCODE_BADOUTOFRANGE;
            *out = raw_value(word);
            return UA_STATUSCODE_GOOD;
        }
        default: break;
    }
    // A whole holds both the lowest Int64 and the highest UInt64, so one comparison in within
    // serves all the integer types.
    whole w;
    switch (type->typeKind) {
        case UA_DATATYPEKIND_SBYTE: w = whole::of(*static_cast<const UA_SByte *>(in.data)); break;
        case UA_DATATYPEKIND_BYTE: w = whole::of_unsigned(*static_cast<const UA_Byte *>(in.data)); break;
        case UA_DATATYPEKIND_INT16: w = whole::of(*static_cast<const UA_Int16 *>(in.data)); break;
        case UA_DATATYPEKIND_UINT16: w = whole::of_unsigned(*static_cast<const UA_UInt16 *>(in.data)); break;
        case UA_DATATYPEKIND_INT32: w = whole::of(*static_cast<const UA_Int32 *>(in.data)); break;
        case UA_DATATYPEKIND_UINT32: w = whole::of_unsigned(*static_cast<const UA_UInt32 *>(in.data)); break;
        case UA_DATATYPEKIND_INT64: w = whole::of(*static_cast<const UA_Int64 *>(in.data)); break;
        default: w = whole::of_unsigned(*static_cast<const UA_UInt64 *>(in.data)); break;
    }
    return within(t, w, out);
}

}  // namespace plc_host::opcua
