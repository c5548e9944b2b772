// stdfuncs.cpp - the table of standard functions.
#include "stdfuncs.h"

#include <map>
#include <memory>

namespace plcb {

namespace {

using P = Param;

// Fills one map in passes: hand-written rows through add, typed conversions through conv, then the
// overloaded TRUNC_ and TO_ forms. In a row, parameters with the same letter share one generic
// type, and 0 means the class alone fixes the type, so a wrong letter changes a signature as much
// as a wrong class. Both helpers assign by name, so a later entry with an existing name silently
// replaces the earlier one.
std::map<std::string, StdFunction> build() {
    std::map<std::string, StdFunction> m;
    auto add = [&](const std::string &name, std::vector<Param> params, Result r, bool ext = false) {
        StdFunction f;
        f.name = name;
        f.params = std::move(params);
        f.result = r;
        f.extensible = ext;
        // The C++ callee is derived from the name, so SHL calls plc::stdfn::SHL. A new row needs a
        // function of that name there, unless cpp is overwritten after the add.
        f.cpp = "plc::stdfn::" + name;
        m[name] = f;
    };
    add("ABS", {{"IN", Class::any_num, 'T'}}, Result::same_T);
    for (const char *n : {"SQRT", "LN", "LOG", "EXP", "SIN", "COS", "TAN", "ASIN", "ACOS", "ATAN"})
        add(n, {{"IN", Class::any_real, 'T'}}, Result::same_T);
    // The exponent has its own letter, so its type need not match the base. The result follows T:
    // a REAL base with an INT exponent gives REAL.
    add("EXPT", {{"IN1", Class::any_real, 'T'}, {"IN2", Class::any_num, 'U'}}, Result::same_T);
    // any_magnitude admits TIME and LTIME beside the numbers. MUL uses any_num, which shuts both
    // out; scaling a duration has its own MUL_TIME and MUL_LTIME rows.
    add("ADD", {{"IN1", Class::any_magnitude, 'T'}, {"IN2", Class::any_magnitude, 'T'}}, Result::same_T, true);
    add("MUL", {{"IN1", Class::any_num, 'T'}, {"IN2", Class::any_num, 'T'}}, Result::same_T, true);
    add("SUB", {{"IN1", Class::any_magnitude, 'T'}, {"IN2", Class::any_magnitude, 'T'}}, Result::same_T);
    add("DIV", {{"IN1", Class::any_num, 'T'}, {"IN2", Class::any_num, 'T'}}, Result::same_T);
    add("MOD", {{"IN1", Class::any_int, 'T'}, {"IN2", Class::any_int, 'T'}}, Result::same_T);
    add("MOVE", {{"IN", Class::any_elementary, 'T'}}, Result::same_T);
    for (const char *n : {"SHL", "SHR", "ROL", "ROR"})
        add(n, {{"IN", Class::any_bit, 'T'}, {"N", Class::any_int, 'U'}}, Result::same_T);
    add("SEL", {{"G", Class::bool_, 0}, {"IN0", Class::any_elementary, 'T'}, {"IN1", Class::any_elementary, 'T'}}, Result::same_T);
    add("MAX", {{"IN1", Class::any_elementary, 'T'}, {"IN2", Class::any_elementary, 'T'}}, Result::same_T, true);
    add("MIN", {{"IN1", Class::any_elementary, 'T'}, {"IN2", Class::any_elementary, 'T'}}, Result::same_T, true);
    add("LIMIT", {{"MN", Class::any_elementary, 'T'}, {"IN", Class::any_elementary, 'T'}, {"MX", Class::any_elementary, 'T'}}, Result::same_T);
    // K has the letter U so that the selector's integer type has no bearing on T, the type of the
    // inputs and the result. Only the last parameter repeats, so further inputs continue from IN1
    // as IN2, IN3 and so on.
    add("MUX", {{"K", Class::any_int, 'U'}, {"IN0", Class::any_elementary, 'T'}, {"IN1", Class::any_elementary, 'T'}}, Result::same_T, true);
    for (const char *n : {"GT", "GE", "EQ", "LE", "LT"})
        add(n, {{"IN1", Class::any_elementary, 'T'}, {"IN2", Class::any_elementary, 'T'}}, Result::bool_, true);
    // Kept out of the loop above because it is not extensible: it takes exactly two inputs.
    add("NE", {{"IN1", Class::any_elementary, 'T'}, {"IN2", Class::any_elementary, 'T'}}, Result::bool_);
    add("TRUNC", {{"IN", Class::any_real, 'T'}}, Result::trunc);
    add("ADD_TIME", {{"IN1", Class::time, 0}, {"IN2", Class::time, 0}}, Result::time);
    add("SUB_TIME", {{"IN1", Class::time, 0}, {"IN2", Class::time, 0}}, Result::time);
    add("ADD_TOD_TIME", {{"IN1", Class::tod, 0}, {"IN2", Class::time, 0}}, Result::tod);
    add("ADD_DT_TIME", {{"IN1", Class::dt, 0}, {"IN2", Class::time, 0}}, Result::dt);
    add("SUB_TOD_TIME", {{"IN1", Class::tod, 0}, {"IN2", Class::time, 0}}, Result::tod);
    add("SUB_DT_TIME", {{"IN1", Class::dt, 0}, {"IN2", Class::time, 0}}, Result::dt);
    add("SUB_DATE_DATE", {{"IN1", Class::date, 0}, {"IN2", Class::date, 0}}, Result::time);
    add("SUB_TOD_TOD", {{"IN1", Class::tod, 0}, {"IN2", Class::tod, 0}}, Result::time);
    add("SUB_DT_DT", {{"IN1", Class::dt, 0}, {"IN2", Class::dt, 0}}, Result::time);
    add("MUL_TIME", {{"IN1", Class::time, 0}, {"IN2", Class::any_num, 'U'}}, Result::time);
    add("DIV_TIME", {{"IN1", Class::time, 0}, {"IN2", Class::any_num, 'U'}}, Result::time);
    add("CONCAT_DATE_TOD", {{"IN1", Class::date, 0}, {"IN2", Class::tod, 0}}, Result::dt);
    add("ADD_LTIME", {{"IN1", Class::ltime, 0}, {"IN2", Class::ltime, 0}}, Result::ltime);
    add("SUB_LTIME", {{"IN1", Class::ltime, 0}, {"IN2", Class::ltime, 0}}, Result::ltime);
    add("MUL_LTIME", {{"IN1", Class::ltime, 0}, {"IN2", Class::any_num, 'U'}}, Result::ltime);
    add("DIV_LTIME", {{"IN1", Class::ltime, 0}, {"IN2", Class::any_num, 'U'}}, Result::ltime);
    add("TIME_TO_LTIME", {{"IN", Class::time, 0}}, Result::ltime);
    add("LTIME_TO_TIME", {{"IN", Class::ltime, 0}}, Result::time);
    add("LTIME_TO_STRING", {{"IN", Class::ltime, 0}}, Result::string);
    add("STRING_TO_LTIME", {{"IN", Class::string, 0}}, Result::ltime);
    add("DT_TO_DATE", {{"IN", Class::dt, 0}}, Result::date);
    add("DT_TO_TOD", {{"IN", Class::dt, 0}}, Result::tod);
    add("LEN", {{"IN", Class::string, 0}}, Result::int_);
    add("LEFT", {{"IN", Class::string, 0}, {"L", Class::any_int, 'U'}}, Result::string);
    add("RIGHT", {{"IN", Class::string, 0}, {"L", Class::any_int, 'U'}}, Result::string);
    // L and P have different letters, so an INT length may go with a DINT position. One shared
    // letter would tie them to the same type.
    add("MID", {{"IN", Class::string, 0}, {"L", Class::any_int, 'U'}, {"P", Class::any_int, 'V'}}, Result::string);
    add("CONCAT", {{"IN1", Class::string, 0}, {"IN2", Class::string, 0}}, Result::string, true);
    add("INSERT", {{"IN1", Class::string, 0}, {"IN2", Class::string, 0}, {"P", Class::any_int, 'U'}}, Result::string);
    add("DELETE", {{"IN", Class::string, 0}, {"L", Class::any_int, 'U'}, {"P", Class::any_int, 'V'}}, Result::string);
    add("REPLACE", {{"IN1", Class::string, 0}, {"IN2", Class::string, 0}, {"L", Class::any_int, 'U'}, {"P", Class::any_int, 'V'}}, Result::string);
    add("FIND", {{"IN1", Class::string, 0}, {"IN2", Class::string, 0}}, Result::int_);
    // Intrinsics of the standard blocks.
    add("__CYCLE_TIME", {}, Result::time);
    // Replaces the callee that add derived from the name. This has to follow the add, which
    // overwrites the whole entry.
    m["__CYCLE_TIME"].cpp = "plc::stdfn::cycle_time";
    add("__LOG_MESSAGE", {{"LEVEL", Class::dint, 0}, {"MSG", Class::string, 0}}, Result::bool_);
    m["__LOG_MESSAGE"].cpp = "plc::stdfn::log_message";

    // Conversions: numbers, bit strings, BOOL and TIME each to each and to
    // and from STRING; DATE, TOD and DT to and from STRING.
    const Elem numeric[] = {Elem::BOOL, Elem::SINT, Elem::INT, Elem::DINT, Elem::LINT, Elem::USINT,
                            Elem::UINT, Elem::UDINT, Elem::ULINT, Elem::BYTE, Elem::WORD, Elem::DWORD,
                            Elem::LWORD, Elem::REAL, Elem::LREAL, Elem::TIME};
    // Adds one typed conversion, such as INT_TO_REAL. Its parameter class is any, which in_class
    // accepts for every type, so the source type that the name promises is recorded only in from.
    auto conv = [&](Elem a, Elem b) {
        StdFunction f;
        f.name = std::string(elem_name(a)) + "_TO_" + elem_name(b);
        f.params = {{"IN", Class::any, 0}};
        f.result = Result::conversion;
        f.from = a;
        f.to = b;
        f.cpp = "plc::stdfn::" + f.name;
        m[f.name] = f;
    };
    for (Elem a : numeric) {
        // Includes each type paired with itself, so INT_TO_INT exists and TO_INT of an INT
        // argument has a typed entry to resolve to. The 16 types give 256 names here, and the two
        // STRING lines add 32 more.
        for (Elem b : numeric) conv(a, b);
        conv(a, Elem::STRING);
        conv(Elem::STRING, a);
    }
    // These three convert only to and from STRING here. Taking a DT apart is done by the
    // DT_TO_DATE and DT_TO_TOD rows above.
    for (Elem a : {Elem::DATE, Elem::TOD, Elem::DT}) {
        conv(a, Elem::STRING);
        conv(Elem::STRING, a);
    }
    // Two real sources by eight integer targets give 16 names, such as LREAL_TRUNC_DINT. They are
    // the typed entries that the TRUNC_ overloads below stand for.
    for (Elem a : {Elem::REAL, Elem::LREAL})
        for (Elem b : {Elem::SINT, Elem::INT, Elem::DINT, Elem::LINT, Elem::USINT, Elem::UINT, Elem::UDINT, Elem::ULINT}) {
            StdFunction f;
            f.name = std::string(elem_name(a)) + "_TRUNC_" + elem_name(b);
            f.params = {{"IN", Class::any, 0}};
            f.result = Result::conversion;
            f.from = a;
            f.to = b;
            f.cpp = "plc::stdfn::" + f.name;
            m[f.name] = f;
        }
    // The forms that take any input and name only the result.
    for (Elem b : {Elem::SINT, Elem::INT, Elem::DINT, Elem::LINT, Elem::USINT, Elem::UINT, Elem::UDINT, Elem::ULINT}) {
        add(std::string("TRUNC_") + elem_name(b), {{"IN", Class::any_real, 'T'}}, Result::conversion);
        // add knows nothing of overloads and leaves overload, from and to at their defaults, so
        // overload and to are patched in afterwards. from stays BOOL and carries no meaning in
        // these entries, because the source is the type of the argument.
        m[std::string("TRUNC_") + elem_name(b)].overload = StdFunction::Overload::trunc_to;
        m[std::string("TRUNC_") + elem_name(b)].to = b;
    }
    // Runs over the same list as the typed conversions, which has no STRING, DATE, TOD or DT. So
    // TO_TIME is built here, but TO_STRING is not.
    for (Elem b : numeric) {
        add(std::string("TO_") + elem_name(b), {{"IN", Class::any_elementary, 'T'}}, Result::conversion);
        m[std::string("TO_") + elem_name(b)].overload = StdFunction::Overload::to;
        m[std::string("TO_") + elem_name(b)].to = b;
    }
    return m;
}

const std::map<std::string, StdFunction> &table() {
    // Built on the first call and constant from then on, so the pointers that find_std_function
    // returns into it stay valid while the program runs.
    static const std::map<std::string, StdFunction> t = build();
    return t;
}

}  // namespace

// Tries the name as given, then once more with the long time-type names shortened:
// DATE_AND_TIME_TO_STRING is found as DT_TO_STRING. Keys are compared exactly, so the caller must
// pass upper case. The entry returned carries the short name.
const StdFunction *find_std_function(const std::string &upper) {
    auto it = table().find(upper);
    if (it != table().end()) return &it->second;
    // The long spellings of the time types in conversion names.
    std::string alt = upper;
    auto replace = [&](const char *from, const char *to) {
        // Replaces every occurrence, not just the first. The loop ends because neither DT nor TOD
        // contains the text being searched for.
        size_t p;
        while ((p = alt.find(from)) != std::string::npos) alt.replace(p, std::string(from).size(), to);
    };
    replace("DATE_AND_TIME", "DT");
    replace("TIME_OF_DAY", "TOD");
    // An unchanged name has already missed, so a second search would be wasted.
    if (alt != upper) {
        it = table().find(alt);
        if (it != table().end()) return &it->second;
    }
    return nullptr;
}

// Tests one argument type against one parameter class. Kinds other than elem are settled first,
// because their e field is only storage or a default and must not reach the switch. Whether
// parameters with the same letter agree is not checked here.
bool in_class(Class c, const Type *t) {
    // An error type passes every class, so an argument that has already failed does not fail again
    // here.
    if (t->kind == Type::error) return true;
    // An untyped integer literal may stand for a number, a bit string or a real, but not for BOOL,
    // TIME or STRING. A literal 1 is therefore refused for the G input of SEL.
    if (t->kind == Type::int_literal)
        return c == Class::any || c == Class::any_elementary || c == Class::any_magnitude || c == Class::any_num ||
               c == Class::any_int || c == Class::any_bit || c == Class::dint || c == Class::any_real;
    if (t->kind == Type::real_literal)
        return c == Class::any || c == Class::any_elementary || c == Class::any_magnitude || c == Class::any_num ||
               c == Class::any_real;
    if (t->kind == Type::enumeration) return c == Class::any || c == Class::any_elementary;
    // LTIME counts as a magnitude but not as a number, so ADD takes it and MUL does not.
    if (t->kind == Type::ltime) return c == Class::any || c == Class::any_elementary || c == Class::any_magnitude || c == Class::ltime;
    // Arrays, structures, blocks and interfaces match nothing narrower than any.
    if (t->kind != Type::elem) return c == Class::any;
    Elem e = t->e;
    switch (c) {
        case Class::any: case Class::any_elementary: return true;
        // Of the time types only TIME is a magnitude; DATE, TOD and DT go through their own rows,
        // such as ADD_TOD_TIME.
        case Class::any_magnitude: return is_int(e) || is_real(e) || e == Elem::TIME;
        case Class::any_num: return is_int(e) || is_real(e);
        case Class::any_real: return is_real(e);
        case Class::any_int: return is_int(e);
        // is_bits leaves BOOL out, so it is added here.
        case Class::any_bit: return is_bits(e) || e == Elem::BOOL;
        case Class::bool_: return e == Elem::BOOL;
        case Class::string: return e == Elem::STRING;
        case Class::time: return e == Elem::TIME;
        case Class::date: return e == Elem::DATE;
        case Class::tod: return e == Elem::TOD;
        case Class::dt: return e == Elem::DT;
        // Accepts what widens to DINT without a written conversion: SINT, INT, USINT and UINT
        // pass, while UDINT and LINT do not.
        case Class::dint: return e == Elem::DINT || widens(e, Elem::DINT);
        // A real LTIME has its own kind and returned above. What arrives here is an elementary
        // type, and a plain LINT must not pass as LTIME although both share the same storage.
        case Class::ltime: return false;
    }
    return false;
}

// The spelling of a class for display. The switch has no default, so a new enumerator needs a case
// here and in in_class; without one this returns a question mark and in_class returns false.
const char *class_name(Class c) {
    switch (c) {
        case Class::any: return "ANY";
        case Class::any_elementary: return "ANY_ELEMENTARY";
        case Class::any_magnitude: return "ANY_MAGNITUDE";
        case Class::any_num: return "ANY_NUM";
        case Class::any_real: return "ANY_REAL";
        case Class::any_int: return "ANY_INT";
        case Class::any_bit: return "ANY_BIT";
        case Class::bool_: return "BOOL";
        case Class::string: return "STRING";
        case Class::time: return "TIME";
        case Class::date: return "DATE";
        case Class::tod: return "TOD";
        case Class::dt: return "DT";
        case Class::dint: return "DINT";
        case Class::ltime: return "LTIME";
    }
    return "?";
}

// Leaves out names that start with two underscores, so the intrinsics are never suggested although
// find_std_function still finds them. The order is the map's, sorted by name.
std::vector<std::string> std_function_names() {
    std::vector<std::string> v;
    for (const auto &kv : table())
        if (kv.first.rfind("__", 0) != 0) v.push_back(kv.first);
    return v;
}

}  // namespace plcb
