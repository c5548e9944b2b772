// plc-build's speed: on a generated program of 10,000 lines, the front end
// (lex, parse, check, emit; in this process) against the C++ compiler on its
// output (plc-build end to end, less its front end); goal: at most 10%.
//
// (The generated PROGRAM0's cycle was measured against the hand-written
// application it replaced, side by side with both modules loaded, before
// that application was removed: __run 1.005x, PROGRAM0_body__ 1.046x.)
//
//   plc_build_bench [rounds, default 15]
//
// Prints medians and ratios; the machine is shared, so only the ratios of
// one run mean anything.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/frontend.h"

extern char **environ;

namespace {

using clock_type = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A program of about `lines` lines: blocks with arithmetic, conditions,
// loops, CASE and calls, and a program that runs them all.
std::string big_program(int lines) {
    std::ostringstream s;
    int written = 0, block = 0;
    std::vector<std::string> blocks;
    while (written < lines - 40) {
        std::string name = "BLOCK_" + std::to_string(block++);
        blocks.push_back(name);
        s << "FUNCTION_BLOCK " << name << "\nVAR_INPUT x : INT; f : REAL; END_VAR\nVAR_OUTPUT y : DINT; z : REAL; END_VAR\n"
          << "VAR i : INT; acc : DINT; a : ARRAY[0..15] OF INT; t : TON; s : STRING; END_VAR\n";
        written += 4;
        for (int k = 0; k < 40; ++k) {
            s << "    acc := acc + x * " << k << " - (acc / 7) MOD 13;\n"
              << "    IF acc > " << k * 100 << " AND x < 50 THEN\n        y := acc - " << k << ";\n    ELSIF acc < 0 THEN\n        y := -acc;\n    ELSE\n        y := y + 1;\n    END_IF;\n"
              << "    FOR i := 0 TO 15 DO a[i] := a[i] + i * " << (k % 5) << "; END_FOR;\n"
              << "    CASE x MOD 4 OF 0: z := f * 2.0; 1, 2: z := SQRT(ABS(f)) + " << k << ".5; ELSE z := LIMIT(0.0, f, 100.0); END_CASE;\n"
              << "    t(IN := acc > 10, PT := T#" << (k + 1) * 10 << "ms);\n";
            written += 11;
        }
        s << "    s := CONCAT('block ', INT_TO_STRING(x));\nEND_FUNCTION_BLOCK\n\n";
        written += 3;
    }
    s << "PROGRAM MAIN\nVAR\n";
    for (const auto &b : blocks) s << "    i_" << b << " : " << b << ";\n";
    s << "    n : INT;\nEND_VAR\n    n := n + 1;\n";
    for (const auto &b : blocks) s << "    i_" << b << "(x := n, f := INT_TO_REAL(n));\n";
    s << "END_PROGRAM\n";
    return s.str();
}

double run_plc_build(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {PLC_BUILD_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> a;
    for (auto &x : argv) a.push_back(x.data());
    a.push_back(nullptr);
    auto start = clock_type::now();
    pid_t pid;
    if (posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), environ) != 0) std::exit(1);
    int status = 0;
    waitpid(pid, &status, 0);
    double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "plc-build failed\n");
        std::exit(1);
    }
    return seconds;
}

void frontend_bench(int rounds) {
    std::string dir = (std::filesystem::temp_directory_path() / "plc_build_bench_XXXXXX").string();
    if (!mkdtemp(dir.data())) std::exit(1);
    std::string text = big_program(10000);
    int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    std::ofstream(dir + "/big.st") << text;
    std::vector<std::string> prelude;
    for (auto &e : std::filesystem::directory_iterator(std::string(PLC_SOURCE_DIR) + "/compiler/stdlib"))
        if (e.path().extension() == ".st") prelude.push_back(e.path().string());
    std::sort(prelude.begin(), prelude.end());
    std::vector<double> front;
    size_t generated = 0;
    for (int r = 0; r < rounds; ++r) {
        std::vector<plcb::SourceFile> files;
        for (const auto &p : prelude) {
            std::ifstream f(p);
            std::stringstream ss;
            ss << f.rdbuf();
            files.emplace_back(p, ss.str());
        }
        size_t n = files.size();
        files.emplace_back("big.st", text);
        auto start = clock_type::now();
        auto c = plcb::compile(std::move(files), n);
        plcb::EmitOutput out = plcb::emit_module(*c, "big_application.h");
        front.push_back(std::chrono::duration<double>(clock_type::now() - start).count());
        if (c->diags->has_errors()) {
            std::fprintf(stderr, "%s", c->diags->render().c_str());
            std::exit(1);
        }
        generated = out.source.size();
    }
    std::vector<double> whole;
    int builds = std::max(3, rounds / 5);
    for (int r = 0; r < builds; ++r) whole.push_back(run_plc_build({"-o", dir + "/big.so", dir + "/big.st"}));
    double f = median(front), w = median(whole);
    std::printf("%d-line program: front end %.3f s (median of %d), plc-build end to end %.3f s (median of %d), "
                "C++ compiler about %.3f s; front end / C++ compiler %.3f; %zu bytes of C++\n",
                lines, f, rounds, w, builds, w - f, f / (w - f), generated);
    std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
    frontend_bench(rounds);
    return 0;
}
