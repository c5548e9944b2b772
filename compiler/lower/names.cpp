// names.cpp - which ST names generated code may spell as they are.
#include "names.h"

#include <cctype>
#include <set>

namespace plcb {

namespace {

const std::set<std::string> &cpp_keywords() {
    static const std::set<std::string> k = {
        "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case", "catch",
        "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept", "const", "consteval", "constexpr",
        "constinit", "const_cast", "continue", "co_await", "co_return", "co_yield", "decltype", "default", "delete",
        "do", "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern", "false", "float", "for",
        "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
        "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register", "reinterpret_cast",
        "requires", "return", "short", "signed", "sizeof", "static", "static_assert", "static_cast", "struct",
        "switch", "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid", "typename",
        "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq",
        // Names the generated code itself gives meaning to inside a body.
        "data__", "retain", "flags", "value", "pointer", "forced_value", "tick", "due",
        // The runtime's namespaces and names that are not macros.
        "plc", "std", "NO_TYPE", "REGISTER_OK", "FILE", "dbgvardsc", "dbgvardsc_row"};
    return k;
}

// Object-like macros of the headers every module includes, taken from the
// compiler at configure time.
const std::set<std::string> &macros() {
    static const std::set<std::string> k = {
#include "cpp_macros.inc"
        "NULL", "EOF", "errno", "stdin", "stdout", "stderr", "assert", "linux", "unix", "INT8_MAX", "SIZE_MAX",
        "INT_MAX", "INT_MIN", "CHAR_BIT", "BUFSIZ", "EXIT_SUCCESS", "EXIT_FAILURE", "RAND_MAX", "INFINITY", "NAN",
        "HUGE_VAL", "FORCE_FLAG", "RETAIN_FLAG", "IEC_STRING_CAPACITY"};
    return k;
}

bool starts(const std::string &s, const char *p) { return s.rfind(p, 0) == 0; }

bool ends(const std::string &s, const char *p) {
    std::string q(p);
    return s.size() >= q.size() && s.compare(s.size() - q.size(), q.size(), q) == 0;
}

bool taken(const std::string &n, NameScope scope) {
    if (n.empty()) return false;
    if (n.find("__") != std::string::npos || n.front() == '_' || n.back() == '_') return true;
    if (cpp_keywords().count(n) || macros().count(n)) return true;
    // The runtime's types, cells and exports by family.
    for (const char *p : {"IEC_", "PLC_", "value_cell_", "pointer_cell_", "in_out_cell_", "plc_"})
        if (starts(n, p)) return true;
    for (const char *s : {"_VALUE", "_OUTPUT", "_POINTER", "_MAX", "_MIN", "_C", "_t"})
        if (ends(n, s)) return true;
    // The I/O image cells var0, var1, ...
    if (starts(n, "var") && n.size() > 3 && n.find_first_not_of("0123456789", 3) == std::string::npos) return true;
    if (scope == NameScope::namespace_)
        for (char c : n)
            if (std::islower(static_cast<unsigned char>(c))) return true;
    return false;
}

}  // namespace

std::string cpp_name(const std::string &st_name, NameScope scope) {
    return taken(st_name, scope) ? st_name + "__st" : st_name;
}

}  // namespace plcb
