// names.h - the C++ spelling of ST names in generated code.
//
// An ST name keeps its declared spelling when nothing in C++ or in the
// headers the generated code includes can take it; otherwise it gets the
// suffix "__st". The spelling kept is what makes a program's exports and the
// members of its instances readable and stable (PROGRAM0, RES0__INSTANCE0,
// its cells), the suffix what keeps any other name from colliding:
//   - a name that contains "__" or begins or ends with '_' is always given
//     the suffix, so no suffixed name equals a kept one, and no ST name
//     equals a name the generator makes up (P_body__, data__, RES0__X);
//   - C++ keywords and alternative tokens, object-like macros of the
//     included headers (INT8_MAX, NULL, errno, linux), the runtime's own
//     names (IEC_INT, value_cell_INT, PLC_API, plc, std, var0);
//   - at namespace scope (POU and structure types, tasks, resources) also
//     every name with a lower-case letter: the C and C++ libraries declare
//     their functions and types there (printf, abs, uint32_t).
#pragma once

#include <string>

namespace plcb {

enum class NameScope : unsigned char {
    member,     // a member of a generated structure, a local or a parameter
    namespace_, // a type, a task variable, a resource's functions
};

std::string cpp_name(const std::string &st_name, NameScope scope);

}  // namespace plcb
