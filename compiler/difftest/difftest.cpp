// difftest.cpp - differential testing of plc-build against the reference
// interpreter.
//
//   plc-difftest --plc-build EXE --work DIR [--regressions DIR]
//                [--features NAME=on|off,...] [--all-features]
//                (SEED | FROM..TO)... | --program FILE.st...
//
// For each seed: generate a program, build it with the real plc-build into
// a module, and run it in a child process (every module has its own static
// state, so each gets a fresh process): __init, then host-driven __run
// cycles, comparing every variable of the map after __init and after every
// cycle with the interpreter's. A program the checker refuses or the C++
// compiler fails on is a finding too: generated programs are well typed.
// A finding prints the seed, the program, the first differing variable and
// cycle, and writes the program into the regression folder.
//
// The cycle clock: cycle k of a run is scheduled at T0 + k * tick. The
// child answers the module's CLOCK_MONOTONIC readings with that time (this
// executable defines clock_gettime, which a module's calls resolve to), so
// timers in the module and in the interpreter see the same instants.
//
// Exit status: 0 when every program agreed, 1 when any did not, 2 for a
// usage error.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../gen/gen.h"
#include "../interp/interp.h"
#include "../interp/value.h"
#include "../lexer/lexer.h"
#include "../parser/parser.h"
#include "st_module.h"

extern char **environ;

// ---- the driven clock --------------------------------------------------------

namespace {
std::atomic<bool> clock_driven{false};
std::atomic<int64_t> clock_value{0};
}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec *ts) {
    if (id == CLOCK_MONOTONIC && clock_driven.load(std::memory_order_relaxed)) {
        int64_t ns = clock_value.load(std::memory_order_relaxed);
        ts->tv_sec = static_cast<time_t>(ns / 1000000000);
        ts->tv_nsec = static_cast<long>(ns % 1000000000);
        return 0;
    }
    return static_cast<int>(syscall(SYS_clock_gettime, id, ts));
}

namespace {

constexpr int64_t kT0 = 1000LL * 1000000000LL;  // the first cycle's clock

struct Options {
    std::string plc_build, work, regressions;
    plcg::Features features = plcg::campaign_features();
    std::vector<uint64_t> seeds;
    std::vector<std::string> programs;
    bool keep = false;
};

std::string read_file(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string upper(std::string s) {
    for (auto &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

int run(const std::vector<std::string> &args, std::string *err) {
    std::string errfile = std::filesystem::path(args[2]).parent_path().string() + "/build.err";
    std::vector<char *> a;
    std::vector<std::string> copy = args;
    for (auto &s : copy) a.push_back(s.data());
    a.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, a[0], &actions, nullptr, a.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {}
    *err = read_file(errfile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// TIME, DATE, TOD and DT are held as 32-bit seconds and nanoseconds: the
// seconds wrap modulo 2^32.
int64_t as_stored_time(int64_t ns) {
    int64_t sec = ns / 1000000000, rem = ns % 1000000000;
    if (rem < 0) { rem += 1000000000; --sec; }
    return static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sec)))) * 1000000000 + rem;
}

bool time_type(const std::string &t) {
    return t == "TIME" || t == "DATE" || t == "TOD" || t == "TIME_OF_DAY" || t == "DT" || t == "DATE_AND_TIME";
}

std::string canonical_type(const std::string &t) {
    if (t == "TIME_OF_DAY") return "TOD";
    if (t == "DATE_AND_TIME") return "DT";
    return t;
}

std::string show(const plci::Shown &v) {
    if (v.type == "STRING") return "'" + v.s + "'";
    if (v.type == "REAL" || v.type == "LREAL") {
        std::ostringstream o;
        o.precision(17);
        o << v.r;
        return o.str();
    }
    return std::to_string(v.i);
}

// A row's value, read by its index: with several program instances two
// rows may share a name, which only the instance tells apart.
struct Cell {
    const plc::sttest::Module &m;
    const nlohmann::json &row;
    const uint8_t *at() const { return static_cast<const uint8_t *>(m.value_address(row["index"].get<uint32_t>())); }
    int64_t integer(const std::string &type) const {
        int size = row["size"].get<int>();
        uint64_t u = 0;
        std::memcpy(&u, at(), static_cast<size_t>(size));
        bool is_signed = type == "SINT" || type == "INT" || type == "DINT" || type == "LINT";
        if (is_signed && size < 8 && ((u >> (8 * size - 1)) & 1)) u |= ~uint64_t{0} << (8 * size);
        return static_cast<int64_t>(u);
    }
    double real(const std::string &type) const {
        if (type == "REAL") {
            float f;
            std::memcpy(&f, at(), 4);
            return f;
        }
        double d;
        std::memcpy(&d, at(), 8);
        return d;
    }
    int64_t time_ns() const {
        int32_t sec, nsec;
        std::memcpy(&sec, at(), 4);
        std::memcpy(&nsec, at() + 4, 4);
        return static_cast<int64_t>(sec) * 1000000000 + nsec;
    }
    std::string text() const {
        int len = static_cast<int8_t>(at()[0]);
        len = std::clamp(len, 0, plci::kMaxString);
        return std::string(reinterpret_cast<const char *>(at() + 1), static_cast<size_t>(len));
    }
};

// Compares the module's map variables with the interpreter's; the first
// difference in *what.
bool compare(const plc::sttest::Module &m, const plci::Interpreter &in, std::string *what) {
    std::vector<std::string> skipped;
    auto snap = in.snapshot(&skipped);
    std::map<std::string, const plci::Shown *> by_path;
    for (const auto &s : snap) by_path[s.path] = &s;
    std::map<std::string, bool> skip;
    for (const auto &s : skipped) skip[s] = true;
    std::map<std::string, bool> seen;
    for (const auto &v : m.map()["variables"]) {
        std::string name = v["name"].get<std::string>();
        // A configuration's program variables are INSTANCE.NAME, its globals NAME.
        if (in.configured() && v["instance"].is_string()) name = v["instance"].get<std::string>() + "." + name;
        std::string path = upper(name);
        const Cell cell{m, v};
        if (skip.count(path)) continue;
        auto it = by_path.find(path);
        if (it == by_path.end()) {
            *what = "the map has " + name + ", which the interpreter does not know";
            return false;
        }
        seen[path] = true;
        const plci::Shown &s = *it->second;
        std::string type = canonical_type(v["type"].get<std::string>());
        if (type != s.type) {
            *what = name + ": type " + type + " in the map, " + s.type + " in the interpreter";
            return false;
        }
        // Every STRING has the same 127-byte cell, which is what the host
        // checks "size" against; the declared n is in "length".
        if (type == "STRING" && (v["size"].get<int>() != plci::kMaxString + 1 || !v.contains("length") ||
                                 v["length"].get<int>() != s.size - 1)) {
            *what = name + ": size " + v["size"].dump() + ", length " + (v.contains("length") ? v["length"].dump() : "none") +
                    " in the map, length " + std::to_string(s.size - 1) + " declared";
            return false;
        }
        std::string got, want = show(s);
        bool same;
        if (type == "STRING") {
            std::string x = cell.text();
            got = "'" + x + "'";
            same = x == s.s;
        } else if (type == "REAL" || type == "LREAL") {
            double x = cell.real(type);
            plci::Shown t = s;
            t.r = x;
            got = show(t);
            same = (std::isnan(x) && std::isnan(s.r)) || (x == s.r && std::signbit(x) == std::signbit(s.r));
        } else if (time_type(type)) {
            int64_t x = cell.time_ns();
            got = std::to_string(x);
            want = std::to_string(as_stored_time(s.i));
            same = x == as_stored_time(s.i);
        } else {
            int64_t x = cell.integer(type);
            got = std::to_string(x);
            same = x == s.i;
        }
        if (!same) {
            *what = name + " (" + type + "): module " + got + ", interpreter " + want;
            return false;
        }
    }
    for (const auto &s : snap)
        if (!seen.count(s.path)) {
            *what = s.path + " is missing from the map";
            return false;
        }
    return true;
}

// The value an I/O driver writes to located input `path` before cycle k:
// pseudo-random but fixed by the path and the cycle, a value of the type
// (bounds, small values, anything).
plci::Shown input_value(const plci::Shown &in, int k) {
    uint64_t h = 1469598103934665603ull ^ static_cast<uint64_t>(k) * 0x9E3779B97F4A7C15ull;
    for (char c : in.path) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    plci::Shown v = in;
    plci::K t = plci::type_by_name(in.type);
    if (plci::is_real(t)) {
        static const double reals[] = {0.0, 1.5, -2.25, 1.0e10, -0.5, 3.0e-3, 100.0, 65535.0, -1.0e-7, 7.75};
        v.r = reals[h % std::size(reals)];
    } else if (t == plci::K::TIME) {
        v.i = (static_cast<int64_t>(h % 2000001) - 1000000) * 1000000;  // within +-1000 s, in whole ms
    } else if (t == plci::K::BOOL) {
        v.i = static_cast<int64_t>(h & 1);
    } else {
        __int128 lo = plci::min_of(t), hi = plci::max_of(t), x;
        switch (h % 4) {
            case 0: x = (h >> 8) & 1 ? lo : hi; break;
            case 1: x = std::max(lo, std::min(hi, static_cast<__int128>((h >> 8) % 21) - 10)); break;
            default: x = lo + static_cast<__int128>((h >> 8) % static_cast<uint64_t>(std::min<__int128>(hi - lo, (__int128{1} << 56))));
        }
        v.i = static_cast<int64_t>(static_cast<uint64_t>(x));
    }
    return v;
}

// Writes the inputs of cycle k to the module's image and to the
// interpreter, the same values in both.
void drive_inputs(plc::sttest::Module &m, plci::Interpreter &in, const std::map<std::string, std::string> &names, int k) {
    for (const auto &i : in.inputs()) {
        plci::Shown v = input_value(i, k);
        const std::string &name = names.at(v.path);
        plci::K t = plci::type_by_name(v.type);
        if (plci::is_real(t)) m.set_real(name, v.r);
        else if (t == plci::K::TIME) m.set_time_ns(name, v.i);
        else m.set_int(name, v.i);
        in.set_input(v);
    }
}

// The child: load the module, run the cycles, compare. Prints its verdict
// on stdout; exit 0 agreed, 1 differed.
int child(const std::string &so, const plcb::Unit &unit, int cycles) {
    std::string err;
    auto m = plc::sttest::Module::load(so, &err);
    if (!m) {
        std::printf("cannot load the module: %s\n", err.c_str());
        return 1;
    }
    plci::Interpreter in;
    std::string why;
    if (!in.load(unit, &why)) {
        std::printf("interpreter refused: %s\n", why.c_str());
        return 1;
    }
    int64_t tick = m->map().value("tick_ns", int64_t{20000000});
    if (tick != in.tick_ns()) {
        std::printf("base tick: %lld ns in the map, %lld ns in the interpreter\n", static_cast<long long>(tick),
                    static_cast<long long>(in.tick_ns()));
        return 1;
    }
    clock_value.store(kT0);
    clock_driven.store(true);
    m->init();
    in.init();
    std::string what;
    if (!compare(*m, in, &what)) {
        std::printf("after __init: %s\n", what.c_str());
        return 1;
    }
    std::map<std::string, std::string> names;
    for (const auto &v : m->map()["variables"]) names[upper(v["name"].get<std::string>())] = v["name"].get<std::string>();
    for (const auto &i : in.inputs())
        if (!names.count(i.path)) {
            std::printf("input %s is missing from the map\n", i.path.c_str());
            return 1;
        }
    for (int k = 0; k < cycles; ++k) {
        int64_t t = kT0 + k * tick;
        drive_inputs(*m, in, names, k);
        clock_value.store(t);
        m->cycle(1);
        in.cycle(t);
        if (!compare(*m, in, &what)) {
            std::printf("after cycle %d: %s\n", k + 1, what.c_str());
            return 1;
        }
    }
    std::printf("agreed over %d cycles\n", cycles);
    return 0;
}

struct Outcome {
    bool ok = true;
    std::string kind, detail;
};

Outcome check_program(const Options &o, const std::string &label, const std::string &source, int cycles) {
    Outcome r;
    std::string dir = o.work + "/" + label;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string st = dir + "/" + label + ".st";
    {
        std::ofstream f(st, std::ios::binary);
        f << source;
    }
    // The interpreter first: a generated program it refuses is a fault of
    // the generator (or of the interpreter), not of plc-build.
    std::vector<plcb::SourceFile> files{plcb::SourceFile(st, source)};
    plcb::Diagnostics diags(files);
    auto tokens = plcb::lex(0, source, diags);
    plcb::Unit unit;
    plcb::parse(tokens, 0, false, unit, diags);
    if (diags.has_errors()) {
        r = {false, "parse error", diags.render()};
        return r;
    }
    {
        plci::Interpreter probe;
        std::string why;
        if (!probe.load(unit, &why)) {
            size_t at = why.rfind("(at byte ");
            if (at != std::string::npos) {
                size_t offset = std::strtoul(why.c_str() + at + 9, nullptr, 10);
                uint32_t line, col;
                files[0].position(static_cast<uint32_t>(std::min(offset, source.size())), &line, &col);
                why += " line " + std::to_string(line) + ": " + std::string(files[0].line_text(line));
            }
            r = {false, "interpreter refused", why};
            return r;
        }
    }
    std::string so = dir + "/" + label + ".so", err;
    int rc = run({o.plc_build, "-o", so, st}, &err);
    if (rc != 0) {
        bool cxx = err.find(".cpp:") != std::string::npos || err.find("C++") != std::string::npos;
        r = {false, cxx ? "C++ compiler error" : "plc-build refused", err.substr(0, 4000)};
        return r;
    }
    // For a debugger: the child's work in this process.
    if (std::getenv("PLC_DIFFTEST_NO_FORK")) return child(so, unit, cycles) == 0 ? r : Outcome{false, "values differ", ""};
    int pipefd[2];
    if (pipe(pipefd) != 0) return {false, "pipe", std::strerror(errno)};
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        dup2(pipefd[1], 1);
        int code = child(so, unit, cycles);
        std::fflush(stdout);
        _exit(code);
    }
    close(pipefd[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {}
    if (!WIFEXITED(status)) return {false, "module crashed", "signal " + std::to_string(WTERMSIG(status)) + "\n" + out};
    if (WEXITSTATUS(status) != 0) return {false, "values differ", out};
    if (!o.keep) std::filesystem::remove_all(dir);
    return r;
}

void save_regression(const Options &o, const std::string &label, const std::string &source, int cycles,
                     const Outcome &r) {
    if (o.regressions.empty()) return;
    std::filesystem::create_directories(o.regressions);
    std::ofstream f(o.regressions + "/" + label + ".st", std::ios::binary);
    std::string first = r.detail.substr(0, r.detail.find('\n'));
    f << "(* difftest: " << r.kind << ": " << first << " *)\n(* cycles: " << cycles << " *)\n" << source;
}

bool parse_args(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--plc-build") o.plc_build = value();
        else if (a == "--work") o.work = value();
        else if (a == "--regressions") o.regressions = value();
        else if (a == "--keep") o.keep = true;
        else if (a == "--all-features") o.features = plcg::Features{};
        else if (a == "--features") {
            std::stringstream s(value());
            std::string item;
            while (std::getline(s, item, ',')) {
                size_t eq = item.find('=');
                bool *f = o.features.find(item.substr(0, eq));
                if (!f || eq == std::string::npos) {
                    std::cerr << "plc-difftest: unknown feature " << item << "\n";
                    return false;
                }
                *f = item.substr(eq + 1) == "on";
            }
        } else if (a == "--program") {
            while (i + 1 < argc && argv[i + 1][0] != '-') o.programs.push_back(argv[++i]);
        } else {
            size_t dots = a.find("..");
            char *end;
            if (dots != std::string::npos) {
                uint64_t from = std::strtoull(a.substr(0, dots).c_str(), &end, 10);
                uint64_t to = std::strtoull(a.substr(dots + 2).c_str(), &end, 10);
                for (uint64_t s = from; s <= to; ++s) o.seeds.push_back(s);
            } else {
                o.seeds.push_back(std::strtoull(a.c_str(), &end, 10));
                if (*end) {
                    std::cerr << "plc-difftest: not a seed: " << a << "\n";
                    return false;
                }
            }
        }
    }
    return !o.plc_build.empty() && !o.work.empty() && (!o.seeds.empty() || !o.programs.empty());
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse_args(argc, argv, o)) {
        std::cerr << "usage: plc-difftest --plc-build EXE --work DIR [--regressions DIR] [--keep]\n"
                     "                    [--features NAME=on|off,...] [--all-features]\n"
                     "                    (SEED | FROM..TO)... | --program FILE.st...\n";
        return 2;
    }
    std::filesystem::create_directories(o.work);
    int failed = 0, total = 0;
    auto report = [&](const std::string &label, const std::string &what, const std::string &source, int cycles,
                      const Outcome &r) {
        ++total;
        if (r.ok) return;
        ++failed;
        std::cout << "=== " << what << ": " << r.kind << "\n" << r.detail << "\n--- program (" << o.features.describe()
                  << ")\n" << source << "===\n";
        save_regression(o, label, source, cycles, r);
    };
    for (uint64_t seed : o.seeds) {
        plcg::Program p = plcg::generate(seed, o.features);
        std::string label = "seed_" + std::to_string(seed);
        report(label, "seed " + std::to_string(seed), p.source, p.cycles, check_program(o, label, p.source, p.cycles));
    }
    for (const auto &file : o.programs) {
        std::string source = read_file(file);
        std::string label = std::filesystem::path(file).stem().string();
        // A regression runs as many cycles as its header asks, 20 by default.
        int cycles = 20;
        size_t at = source.find("(* cycles: ");
        if (at != std::string::npos) cycles = std::atoi(source.c_str() + at + 11);
        Outcome r = check_program(o, label, source, cycles);
        ++total;
        // A program marked "(* known fault: NAME ...": it passes while it
        // still shows a difference between the two implementations (values,
        // or a build that fails), and fails once they agree, so that the
        // marker is dropped and the feature switched on with the fix.
        size_t known = source.find("(* known fault: ");
        if (known != std::string::npos && known == source.find("(*")) {
            std::string name = source.substr(known + 16, source.find_first_of(" *", known + 16) - known - 16);
            bool shows = r.kind == "values differ" || r.kind == "C++ compiler error" || r.kind == "plc-build refused" ||
                         r.kind == "parse error";
            if (r.ok) {
                ++failed;
                std::cout << "=== " << file << ": agrees now: known fault " << name
                          << " is fixed; drop the marker and switch the feature on\n";
            } else if (!shows) {
                ++failed;
                std::cout << "=== " << file << ": " << r.kind << "\n" << r.detail << "\n===\n";
            } else {
                std::cout << file << ": still shows known fault " << name << " (" << r.kind << ")\n";
            }
            continue;
        }
        if (!r.ok) {
            ++failed;
            std::cout << "=== " << file << ": " << r.kind << "\n" << r.detail << "\n===\n";
        }
    }
    std::cout << total - failed << " of " << total << " programs passed\n";
    return failed ? 1 : 0;
}
