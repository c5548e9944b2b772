// st_module.h - compile a small ST program into a module and drive it.
//
// The harness for tests of the language and of the standard library:
//
//   std::string diagnostics;
//   auto m = plc::sttest::Module::build(R"(PROGRAM P ... END_PROGRAM)", &diagnostics);
//   ASSERT_TRUE(m) << diagnostics;
//   m->init();                    // __init: config_init__, the debugger
//   m->cycle(3);                  // three host-driven cycles (__run)
//   EXPECT_EQ(m->get_int("COUNT"), 3);
//
// A program without a CONFIGURATION runs as INSTANCE0 of RES0 on TASK0
// (20 ms). Variables are named as in the variable map: "X", "T1.Q",
// "A[2]", "M[1,2]", "S.X"; with several program instances "INST.NAME".
// Values are read and written where the debugger finds them (the row's
// cell, or for a located variable the I/O cell it is bound to), so a set
// between cycles is what a host or an I/O driver would do.
//
// One module per test process: the module's state is static, and every test
// case runs in its own process.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plc::sttest {

// Runs plc-build with `args`; returns its exit status, standard error in *err.
int run_plc_build(const std::vector<std::string> &args, std::string *err);

class Module {
public:
    // Writes `source` to prog.st in a fresh directory and builds it there;
    // null on failure, with plc-build's messages in *diagnostics.
    static std::unique_ptr<Module> build(const std::string &source, std::string *diagnostics = nullptr);
    // Loads a module already built (OUT.json beside it).
    static std::unique_ptr<Module> load(const std::string &so_path, std::string *error = nullptr);
    ~Module();
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    void init();           // __init
    void cycle(int n = 1); // __run, n times
    void cleanup();        // __cleanup (also done by the destructor after init)

    int64_t get_int(const std::string &name) const;   // integers, BOOL, bit strings, enumerations
    uint64_t get_uint(const std::string &name) const;
    double get_real(const std::string &name) const;   // REAL, LREAL
    int64_t get_time_ns(const std::string &name) const;  // TIME, DATE, TOD, DT
    std::string get_string(const std::string &name) const;
    void set_int(const std::string &name, int64_t v);
    void set_real(const std::string &name, double v);
    void set_time_ns(const std::string &name, int64_t ns);

    // The map entry of a variable (throws std::runtime_error when unknown).
    const nlohmann::json &variable(const std::string &name) const;
    uint32_t index_of(const std::string &name) const;
    const nlohmann::json &map() const { return map_; }
    // Address of the value the debugger reads for row `index`.
    void *value_address(uint32_t index) const;
    void *cell_address(uint32_t index) const;
    uint32_t type_code(uint32_t index) const;
    size_t rows() const;
    void *symbol(const char *name) const;  // dlsym, null when absent
    template <class F>
    F *function(const char *name) const { return reinterpret_cast<F *>(symbol(name)); }
    const std::string &directory() const { return dir_; }

private:
    Module() = default;
    bool open(const std::string &so, std::string *error);
    void *handle_ = nullptr;
    std::string dir_;
    bool owns_dir_ = false;
    bool initialised_ = false;
    nlohmann::json map_;
    std::vector<std::pair<void *, uint32_t>> rows_;
};

}  // namespace plc::sttest
