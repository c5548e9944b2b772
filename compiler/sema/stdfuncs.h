// stdfuncs.h - the signatures of the standard functions, generic ones
// included, as the checker needs them. Their C++ lives in plc::stdfn.
#pragma once

#include <string>
#include <vector>

#include "types.h"

namespace plcb {

enum class Class : uint8_t {
    any, any_elementary, any_magnitude, any_num, any_real, any_int, any_bit, bool_, string, time, date, tod, dt,
    dint, ltime,
};

struct Param {
    const char *formal;
    Class cls;
    char var;  // 'T' or 'U': generic type variable shared by the parameters that name it; 0: own type
};

enum class Result : uint8_t { same_T, bool_, int_, string, time, tod, dt, date, trunc, conversion, ltime };

struct StdFunction {
    std::string name;
    std::vector<Param> params;
    bool extensible = false;  // the last parameter repeats (IN1, IN2, ...)
    Result result = Result::same_T;
    Elem from = Elem::BOOL, to = Elem::BOOL;  // conversions
    std::string cpp;  // C++ callee
    // TRUNC_DINT, TO_INT and the like: a conversion to `to` from the type of
    // the argument, which the checker resolves to the typed one
    // (LREAL_TRUNC_DINT, SINT_TO_INT).
    enum class Overload : uint8_t { none, trunc_to, to } overload = Overload::none;
};

// The function named `upper`, or null.
const StdFunction *find_std_function(const std::string &upper);
bool in_class(Class c, const Type *t);
const char *class_name(Class c);
// All names, for suggestions.
std::vector<std::string> std_function_names();

}  // namespace plcb
