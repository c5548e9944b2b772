// convert.h - plc-host's values as OPC UA values, and back.
//
// The mapping, one elementary type at a time:
//   BOOL -> Boolean; SINT, INT, DINT, LINT -> SByte, Int16, Int32, Int64;
//   USINT, UINT, UDINT, ULINT and BYTE, WORD, DWORD, LWORD -> Byte, UInt16,
//   UInt32, UInt64; REAL, LREAL -> Float, Double; STRING -> String;
//   TIME -> Duration (milliseconds as a Double); TOD -> Duration since
//   midnight; DATE, DT -> DateTime; an enumerated type -> Int32, the
//   enumerator's position.
// A value from a client must be of exactly that type (else Bad_TypeMismatch)
// and within what the variable holds: the element's range, a subrange's
// bounds, an enumerator's position, a STRING's 126 characters, a time the
// module's 32-bit seconds reach, a DATE at midnight (else Bad_OutOfRange).
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>

#include <open62541/types.h>

#include "values.h"

namespace plc_host::opcua {

// The OPC UA data type (namespace 0) that values of `t` have.
const UA_DataType *data_type_of(const value_type &t);

// `value` as a scalar of t's data type into *out (which the caller clears).
// False only when memory ran out.
bool to_variant(const value_type &t, const raw_value &value, UA_Variant *out);
// The values of a one-dimensional array's elements, in order, as one array.
bool to_array_variant(const value_type &t, std::span<const raw_value *const> values, UA_Variant *out);

// A client's value for a variable of type t: UA_STATUSCODE_GOOD with the
// value in *out, UA_STATUSCODE_BADTYPEMISMATCH or UA_STATUSCODE_BADOUTOFRANGE.
UA_StatusCode from_variant(const value_type &t, const UA_Variant &in, raw_value *out);

// Nanoseconds since the Unix epoch as an OPC UA DateTime (100 ns since 1601).
UA_DateTime date_time_of_unix_ns(int64_t ns);

}  // namespace plc_host::opcua
