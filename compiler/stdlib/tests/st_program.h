// st_program.h - drives a program that plc-build compiled into this test
// executable: host-driven cycles on the test platform's program clock, and
// access to every debug-table row by its name in the variable map.
//
// Values are read and written as text in their ST literal form, converted by
// the standard library's own STRING conversions, so a table of cases reads
// like the program ("T#100ms", "TRUE", "-5").
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fake/fake_platform.h"
#include "iec_functions.h"
#include "plc_runtime.h"

namespace plc::test {

class st_program {
public:
    explicit st_program(const char *map_path) {
        std::ifstream in(map_path);
        nlohmann::json map = nlohmann::json::parse(in);
        for (const auto &v : map.at("variables")) {
            index_[v.at("name").get<std::string>()] = v.at("index").get<uint32_t>();
        }
        rows_.clear();
        __for_each_variable_do([](dbgvardsc_row *row) { rows_.push_back(*row); });
    }

    // Starts the program host-driven, with the program clock at `start_ms`.
    void start(int64_t start_ms = 1000000) {
        plc::fake::set_program_clock_ns(start_ms * 1000000);
        ASSERT_EQ(__init(), 0);
    }
    void stop() { __cleanup(); }

    // One cycle, `advance_ms` after the previous one.
    void cycle(int64_t advance_ms) {
        plc::fake::advance_program_clock_ms(advance_ms);
        __run();
    }

    bool has(const std::string &name) const { return index_.count(name) != 0; }

    // The row's cell and the address of its value, for layout checks and for
    // bytes no literal can write (a STRING length byte a host forces).
    void *cell(const std::string &name) const {
        const dbgvardsc_row *row = find(name);
        return row == nullptr ? nullptr : row->cell;
    }
    void *value(const std::string &name) const {
        const dbgvardsc_row *row = find(name);
        return row == nullptr ? nullptr : value_address(*row);
    }
    uint32_t type_code(const std::string &name) const {
        const dbgvardsc_row *row = find(name);
        return row == nullptr ? NO_TYPE : row->type_code;
    }

    // The row's value as text; "?" for a name the map doesn't hold.
    std::string get(const std::string &name) const {
        const dbgvardsc_row *row = find(name);
        if (row == nullptr) return "?";
        return text_of(row->type_code % 20, value_address(*row));
    }

    // Writes the row's value (as the debugger writes a forced value: into the
    // cell, whatever the program does); false when the text is no value of
    // the row's type.
    bool set(const std::string &name, const std::string &text) {
        const dbgvardsc_row *row = find(name);
        if (row == nullptr) return false;
        return write_text(row->type_code % 20, value_address(*row), text);
    }

    // The canonical text of `text` read as the row's type, for comparing.
    std::string normalised(const std::string &name, const std::string &text) const {
        const dbgvardsc_row *row = find(name);
        if (row == nullptr) return "?";
        unsigned char buf[sizeof(IEC_STRING)] = {};
        if (!write_text(row->type_code % 20, buf, text)) return "not a value: " + text;
        return text_of(row->type_code % 20, buf);
    }

private:
    static inline std::vector<dbgvardsc_row> rows_;
    std::map<std::string, uint32_t> index_;

    const dbgvardsc_row *find(const std::string &name) const {
        auto it = index_.find(name);
        if (it == index_.end() || it->second >= rows_.size()) {
            ADD_FAILURE() << "no row named " << name;
            return nullptr;
        }
        return &rows_[it->second];
    }

    static void *value_address(const dbgvardsc_row &row) {
        if (row.type_code / 20 == 0) return row.cell;
        void *pointer = nullptr;
        std::memcpy(&pointer, row.cell, sizeof pointer);
        return pointer;
    }

    template <class T>
    static T load_as(const void *p) {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }

    static std::string str(const IEC_STRING &s) {
        return std::string(reinterpret_cast<const char *>(s.body),
                           static_cast<std::size_t>(std::clamp<int>(s.len, 0, IEC_STRING_CAPACITY)));
    }

    static std::string text_of(uint32_t element, const void *p) {
        using namespace plc::stdfn;
        switch (element) {
            case 0: return str(REAL_TO_STRING(load_as<REAL>(p)));
            case 1: return str(LREAL_TO_STRING(load_as<LREAL>(p)));
            case 2: return str(SINT_TO_STRING(load_as<SINT>(p)));
            case 3: return str(INT_TO_STRING(load_as<INT>(p)));
            case 4: return str(DINT_TO_STRING(load_as<DINT>(p)));
            case 5: return str(LINT_TO_STRING(load_as<LINT>(p)));
            case 6: return str(USINT_TO_STRING(load_as<USINT>(p)));
            case 7: return str(UINT_TO_STRING(load_as<UINT>(p)));
            case 8: return str(UDINT_TO_STRING(load_as<UDINT>(p)));
            case 9: return str(ULINT_TO_STRING(load_as<ULINT>(p)));
            case 10: return str(TIME_TO_STRING(load_as<TIME>(p)));
            case 11: return str(BYTE_TO_STRING(load_as<BYTE>(p)));
            case 12: return str(WORD_TO_STRING(load_as<WORD>(p)));
            case 13: return str(DWORD_TO_STRING(load_as<DWORD>(p)));
            case 14: return str(LWORD_TO_STRING(load_as<LWORD>(p)));
            case 15: return str(BOOL_TO_STRING(load_as<BOOL>(p)));
            case 16: return str(load_as<IEC_STRING>(p));
            case 17: return str(DATE_TO_STRING(load_as<DATE>(p)));
            case 18: return str(TOD_TO_STRING(load_as<TOD>(p)));
            case 19: return str(DT_TO_STRING(load_as<DT>(p)));
        }
        return "?";
    }

    template <class T>
    static bool store(void *p, T v) {
        std::memcpy(p, &v, sizeof v);
        return true;
    }

    // Parses with the STRING_TO_* conversions and tells a bad text by the
    // fault they report.
    static bool write_text(uint32_t element, void *p, const std::string &text) {
        using namespace plc::stdfn;
        if (element == 16) {
            return store(p, make_string(text.data(), text.size()));
        }
        IEC_STRING s = make_string(text.data(), text.size());
        uint32_t before = reported_faults();
        detail::faults_reported.store(before & ~(1u << static_cast<unsigned>(fault::string_conversion)));
        bool ok = false;
        switch (element) {
            case 0: ok = store(p, STRING_TO_REAL(s)); break;
            case 1: ok = store(p, STRING_TO_LREAL(s)); break;
            case 2: ok = store(p, STRING_TO_SINT(s)); break;
            case 3: ok = store(p, STRING_TO_INT(s)); break;
            case 4: ok = store(p, STRING_TO_DINT(s)); break;
            case 5: ok = store(p, STRING_TO_LINT(s)); break;
            case 6: ok = store(p, STRING_TO_USINT(s)); break;
            case 7: ok = store(p, STRING_TO_UINT(s)); break;
            case 8: ok = store(p, STRING_TO_UDINT(s)); break;
            case 9: ok = store(p, STRING_TO_ULINT(s)); break;
            case 10: ok = store(p, STRING_TO_TIME(s)); break;
            case 11: ok = store(p, STRING_TO_BYTE(s)); break;
            case 12: ok = store(p, STRING_TO_WORD(s)); break;
            case 13: ok = store(p, STRING_TO_DWORD(s)); break;
            case 14: ok = store(p, STRING_TO_LWORD(s)); break;
            case 15: ok = store(p, STRING_TO_BOOL(s)); break;
            case 17: ok = store(p, STRING_TO_DATE(s)); break;
            case 18: ok = store(p, STRING_TO_TOD(s)); break;
            case 19: ok = store(p, STRING_TO_DT(s)); break;
        }
        bool bad = (reported_faults() & (1u << static_cast<unsigned>(fault::string_conversion))) != 0;
        // Leave the program's own fault record as it was.
        detail::faults_reported.store(before);
        return ok && !bad;
    }
};

// A table of cycles: each step sets some rows, runs one cycle `advance_ms`
// after the previous one, and expects some rows. "A=1 B=T#5s" lists; names
// are relative to `prefix` (an instance name, or "" for the program).
struct step {
    int64_t advance_ms;
    const char *set;
    const char *expect;
};

inline std::vector<std::pair<std::string, std::string>> assignments(const char *list) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(list);
    std::string item;
    while (in >> item) {
        auto eq = item.find('=');
        if (eq == std::string::npos) {
            ADD_FAILURE() << "malformed assignment " << item;
            continue;
        }
        out.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
    return out;
}

inline void play(st_program &program, const std::string &prefix, const std::vector<step> &steps) {
    int n = 0;
    for (const step &s : steps) {
        ++n;
        SCOPED_TRACE("step " + std::to_string(n) + ": set " + s.set + ", expect " + s.expect);
        for (const auto &[name, value] : assignments(s.set)) {
            EXPECT_TRUE(program.set(prefix + name, value)) << name << " := " << value;
        }
        program.cycle(s.advance_ms);
        for (const auto &[name, value] : assignments(s.expect)) {
            EXPECT_EQ(program.get(prefix + name), program.normalised(prefix + name, value)) << name;
        }
    }
}

}  // namespace plc::test
