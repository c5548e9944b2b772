// main.cpp - plc-build: ST sources to a module (OUT.so and OUT.json).
//
//   plc-build -o OUT.so [--emit-cpp DIR] [--no-prelude] [-Werror | -w]
//             [-j N] [--debug] [--cache-dir DIR | --no-cache] FILE.st...
//   plc-build --check [--no-prelude] [-Werror | -w] FILE.st...
//
// The generated C++ is compiled as several translation units at once (-j,
// default: the processors this process may use), each unit's object kept in
// a cache folder and reused while the unit, the compile command and the
// toolchain are the same (build.h). Without --debug no debug information is
// generated.
//
// Warnings are shown and fail nothing; -Werror makes them errors, -w drops
// them.
//
// Exit status: 0 built or checked, 1 errors in the sources or in building,
// 2 a usage error (a directory given as a source is one). A source larger
// than max_source_bytes is refused unread past that point, and so is a
// program whose variable map plc-host would refuse to read (module_size.h).
// Writes nothing but OUT.so, OUT.json, the objects it adds to the cache
// folder and, when asked, the C++ in DIR; intermediate files live in a
// private directory beside OUT.so that is removed before exit.
#include <dirent.h>
#include <sched.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "../common/escape.h"
#include "build.h"
#include "frontend.h"
#include "module_size.h"
#include "plc_build_config.h"

// Drives a whole build from the command line. real_main parses the options, loads the standard
// library sources ahead of the user's, and hands them all to compile; any error in the diagnostics
// ends the run there. It then either stops, writes the generated C++ and map, or runs the C++
// compiler in a temporary directory and moves the finished module into place. The helpers report
// failure by return value, and real_main turns that into a message and an exit status.
extern char **environ;

namespace {

using namespace plcb;

void usage(std::ostream &o) {
    o << "usage: plc-build -o OUT.so [--emit-cpp DIR] [--no-prelude] [-Werror | -w] FILE.st...\n"
         "       plc-build --check [--no-prelude] [-Werror | -w] FILE.st...\n"
         "       plc-build --emit-cpp DIR FILE.st...   (the C++ and the map only)\n"
         "  -o OUT.so        build the module OUT.so and its variable map OUT.json\n"
         "  --emit-cpp DIR   also keep the generated C++ in DIR\n"
         "  --check          check the sources only\n"
         "  --no-prelude     leave out the standard library blocks\n"
         "  -Werror          report warnings as errors (they fail the build)\n"
         "  -w               show no warnings\n"
         "  -j N             run N compilers at once (default: one per processor)\n"
         "  --debug          generate debug information for the module's code\n"
         "  --cache-dir DIR  keep compiled units in DIR (default: $PLC_BUILD_CACHE,\n"
         "                   else $XDG_CACHE_HOME/plc-build or ~/.cache/plc-build)\n"
         "  --no-cache       compile every unit, keep nothing\n";
}

// C++ text of one translation unit: small enough that the units of a large
// program keep every processor busy, large enough that the headers each
// unit parses stay a small share.
constexpr size_t unit_bytes = 256 * 1024;

// The largest source file read. Offsets into a file are 32-bit, and no
// program needs more; /dev/zero or a wrong file given by mistake ends here
// instead of filling the memory.
constexpr size_t max_source_bytes = size_t{16} << 20;

enum class Read { ok, failed, directory, too_large };

// Reads at most max_source_bytes of `path` into `out`; on failure `*why` is
// the message (with the path escaped for the terminal).
Read read_source(const std::string &path, std::string *out, std::string *why) {
    const std::string shown = printable(path);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *why = "cannot read " + shown + ": " + std::strerror(errno);
        return Read::failed;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        *why = shown + " is a directory; give the .st files in it";
        return Read::directory;
    }
    out->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = "cannot read " + shown + ": " + std::strerror(errno);
            close(fd);
            return Read::failed;
        }
        if (n == 0) break;
        if (out->size() + static_cast<size_t>(n) > max_source_bytes) {
            *why = shown + ": larger than " + std::to_string(max_source_bytes >> 20) +
                   " MiB, the most a source file may hold (nothing more was read)";
            close(fd);
            out->clear();
            return Read::too_large;
        }
        out->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return Read::ok;
}

bool is_dir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool is_file(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Works on the text alone: "a/b" gives "a", "/b" gives "/", and a bare name gives ".".
std::string dir_of(const std::string &p) {
    size_t s = p.find_last_of('/');
    if (s == std::string::npos) return ".";
    if (s == 0) return "/";
    return p.substr(0, s);
}

// Empty pieces are dropped, so "a;;b" gives two entries and an empty string gives none.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> v;
    std::string cur;
    for (char c : s) {
        if (c == sep) { if (!cur.empty()) v.push_back(cur); cur.clear(); }
        else cur += c;
    }
    if (!cur.empty()) v.push_back(cur);
    return v;
}

// Where the runtime lives: an installed prefix beside the executable, else
// the build tree this plc-build was built in.
struct Toolchain {
    std::vector<std::string> includes;
    std::string archive;
    std::string prelude;
};

Toolchain locate() {
    Toolchain t;
    char self[4096];
    // readlink does not terminate its result, so one byte is held back for the zero added below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = 0;
        // Strips the file name and then its directory: /usr/local/bin/plc-build gives /usr/local.
        std::string prefix = dir_of(dir_of(self));
        std::string inc = prefix + "/" PLC_INSTALL_INCLUDE_SUBDIR;
        std::string lib = prefix + "/" PLC_INSTALL_ARCHIVE;
        std::string pre = prefix + "/" PLC_INSTALL_PRELUDE_SUBDIR;
        // All three parts must be present, so an installed header is never paired with the build
        // tree's archive or library sources.
        if (is_file(inc + "/plc_runtime.h") && is_file(lib) && is_dir(pre)) {
            t.includes = {inc};
            t.archive = lib;
            t.prelude = pre;
            return t;
        }
    }
    t.includes = split(PLC_BUILD_TREE_INCLUDES, ';');
    t.archive = PLC_BUILD_TREE_ARCHIVE;
    t.prelude = PLC_BUILD_TREE_PRELUDE;
    return t;
}

std::vector<std::string> prelude_files(const std::string &dir) {
    std::vector<std::string> v;
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened yields an empty list, not an error.
    if (!d) return v;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 3 && n.compare(n.size() - 3, 3, ".st") == 0) v.push_back(dir + "/" + n);
    }
    closedir(d);
    std::sort(v.begin(), v.end());  // a fixed order: the output is deterministic
    return v;
}

// Goes one level deep, which suffices because real_main puts only plain files in the work
// directory. rmdir needs the directory empty, so the files go first.
void remove_tree(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (d) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            unlink((dir + "/" + n).c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

int real_main(int argc, char **argv) {
    std::string out, emit_dir, cache_dir;
    bool check_only = false, no_prelude = false, debug = false, no_cache = false;
    unsigned jobs = 0;
    WarningMode warnings = WarningMode::shown;
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-o" || a == "--emit-cpp") {
            if (i + 1 >= argc) { std::cerr << "plc-build: " << a << " needs an argument\n"; usage(std::cerr); return 2; }
            (a == "-o" ? out : emit_dir) = argv[++i];
        } else if (a == "-j" || a == "--cache-dir") {
            if (i + 1 >= argc) { std::cerr << "plc-build: " << a << " needs an argument\n"; usage(std::cerr); return 2; }
            std::string v = argv[++i];
            if (a == "--cache-dir") {
                if (v.empty()) { std::cerr << "plc-build: --cache-dir needs a folder\n"; return 2; }
                cache_dir = v;
                continue;
            }
            char *end = nullptr;
            errno = 0;
            unsigned long n = std::strtoul(v.c_str(), &end, 10);
            if (v.empty() || v[0] == '-' || *end != 0 || errno != 0 || n < 1 || n > 256) {
                std::cerr << "plc-build: -j needs a number of compilers from 1 to 256\n";
                return 2;
            }
            jobs = static_cast<unsigned>(n);
        } else if (a == "--debug") debug = true;
        else if (a == "--no-cache") no_cache = true;
        else if (a == "--check") check_only = true;
        else if (a == "--no-prelude") no_prelude = true;
        else if (a == "-Werror") warnings = WarningMode::errors;
        else if (a == "-w") warnings = WarningMode::silenced;
        else if (a == "-h" || a == "--help") { usage(std::cout); return 0; }
        else if (a == "--show-toolchain") {
            // Where this plc-build takes the runtime from (for the tests).
            Toolchain tc = locate();
            for (const auto &i : tc.includes) std::cout << "include " << i << "\n";
            std::cout << "archive " << tc.archive << "\nprelude " << tc.prelude << "\n";
            return 0;
        }
        else if (!a.empty() && a[0] == '-') { std::cerr << "plc-build: unknown option " << a << "\n"; usage(std::cerr); return 2; }
        else inputs.push_back(a);
    }
    if (inputs.empty()) { std::cerr << "plc-build: no input files\n"; usage(std::cerr); return 2; }
    // --emit-cpp alone generates the C++ (named after the first source) and
    // builds nothing: the project compiles its own PROGRAM0 that way.
    bool emit_only = out.empty() && !check_only && !emit_dir.empty();
    if (!emit_only && check_only == !out.empty()) {
        std::cerr << "plc-build: give either -o OUT.so or --check\n";
        usage(std::cerr);
        return 2;
    }
    if (!out.empty() && (out.size() < 4 || out.compare(out.size() - 3, 3, ".so") != 0)) {
        std::cerr << "plc-build: the output must be a .so file\n";
        return 2;
    }
    // The generated source includes its header by this name: a quote, a
    // backslash or a control character in it would end the #include's
    // string or line and make the rest of the name code.
    if (!check_only) {
        std::string named = out.empty() ? inputs[0] : out;
        std::string base = named.substr(named.find_last_of('/') + 1);
        for (char ch : base) {
            unsigned char b = static_cast<unsigned char>(ch);
            if (b < 0x20 || b == 0x7F || b == '"' || b == '\\') {
                std::cerr << "plc-build: " << (out.empty() ? "the first source" : "the output")
                          << " names the generated code, and its file name may not hold control characters, '\"' or '\\'\n";
                return 2;
            }
        }
    }
    Toolchain tc = locate();
    std::vector<SourceFile> files;
    size_t prelude_count = 0;
    if (!no_prelude) {
        for (const std::string &p : prelude_files(tc.prelude)) {
            std::string text, why;
            if (read_source(p, &text, &why) != Read::ok) { std::cerr << "plc-build: error: " << why << "\n"; return 1; }
            size_t s = p.find_last_of('/');
            files.emplace_back("stdlib/" + p.substr(s + 1), text);
        }
        prelude_count = files.size();
    }
    for (const std::string &p : inputs) {
        std::string text, why;
        Read r = read_source(p, &text, &why);
        if (r == Read::directory) { std::cerr << "plc-build: " << why << "\n"; usage(std::cerr); return 2; }
        if (r != Read::ok) { std::cerr << "plc-build: error: " << why << "\n"; return 1; }
        files.emplace_back(p, std::move(text));
    }
    auto c = compile(std::move(files), prelude_count, warnings);
    // A module plc-host would not load is refused before anything of it is
    // generated: its size is known from the checked types.
    if (!c->diags->has_errors()) {
        std::string too_big = map_entries_refusal(map_entry_count(c->model));
        if (!too_big.empty()) c->diags->error_noloc(too_big);
    }
    std::cerr << c->diags->render();
    uint32_t nw = c->diags->warning_count();
    std::string warned = nw == 0 ? "" : std::to_string(nw) + (nw == 1 ? " warning" : " warnings");
    if (c->diags->has_errors()) {
        uint32_t n = c->diags->error_count();
        std::cerr << (warned.empty() ? "" : warned + " and ") << n << (n == 1 ? " error" : " errors") << " generated.\n";
        return 1;
    }
    if (!warned.empty()) std::cerr << warned << " generated.\n";
    if (check_only) {
        // The map's exact size is known only once it is written; a check
        // says what a build would say.
        if (std::string too_big = map_size_refusal(emit_module(*c, "check_application.h").map.size()); !too_big.empty()) {
            std::cerr << "plc-build: error: " << too_big << "\n";
            return 1;
        }
        return 0;
    }
    if (emit_only) {
        std::string first = inputs[0];
        size_t sl = first.find_last_of('/');
        std::string b = sl == std::string::npos ? first : first.substr(sl + 1);
        if (b.size() > 3 && b.compare(b.size() - 3, 3, ".st") == 0) b.resize(b.size() - 3);
        EmitOutput o = emit_module(*c, b + "_application.h");
        if (std::string too_big = map_size_refusal(o.map.size()); !too_big.empty()) {
            std::cerr << "plc-build: error: " << too_big << "\n";
            return 1;
        }
        mkdir(emit_dir.c_str(), 0777);
        if (!write_file(emit_dir + "/" + b + "_application.cpp", o.source) || !write_file(emit_dir + "/" + b + "_application.h", o.header) ||
            !write_file(emit_dir + "/" + b + ".json", o.map)) {
            std::cerr << "plc-build: error: cannot write to " << emit_dir << "\n";
            return 1;
        }
        return 0;
    }

    std::string stem = out.substr(0, out.size() - 3);
    size_t slash = stem.find_last_of('/');
    std::string base = slash == std::string::npos ? stem : stem.substr(slash + 1);
    std::string header_name = base + "_application.h";
    EmitOutput o = emit_module(*c, header_name);
    if (std::string too_big = map_size_refusal(o.map.size()); !too_big.empty()) {
        std::cerr << "plc-build: error: " << too_big << "\n";
        return 1;
    }

    std::string work = out + ".tmpXXXXXX";
    std::vector<char> tmpl(work.begin(), work.end());
    tmpl.push_back(0);
    if (!mkdtemp(tmpl.data())) { std::cerr << "plc-build: error: cannot create a work directory beside " << out << ": " << std::strerror(errno) << "\n"; return 1; }
    work = tmpl.data();
    std::string so = work + "/" + base + ".so";
    if (!emit_dir.empty()) {
        mkdir(emit_dir.c_str(), 0777);
        if (!write_file(emit_dir + "/" + base + "_application.cpp", o.source) || !write_file(emit_dir + "/" + header_name, o.header)) {
            std::cerr << "plc-build: error: cannot write to " << emit_dir << "\n";
            remove_tree(work);
            return 1;
        }
    }
    BuildRequest req;
    req.compiler = PLC_BUILD_CXX;
    // The build's own flags, with debug information only when asked for.
    bool has_g = false;
    for (const std::string &f : split(PLC_BUILD_CXX_FLAGS, ' ')) {
        if (f.compare(0, 2, "-g") == 0) {
            has_g = true;
            if (!debug) continue;
        }
        req.flags.push_back(f);
    }
    if (debug && !has_g) req.flags.push_back("-g");
    req.includes = tc.includes;
    req.archive = tc.archive;
    req.work = work;
    req.header_name = header_name;
    req.header = o.header;
    if (jobs == 0) {
        cpu_set_t set;
        jobs = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
    }
    req.jobs = jobs;
    if (!no_cache) {
        std::string dir = cache_dir.empty() ? default_cache_dir() : cache_dir;
        std::string why = prepare_cache_dir(dir);
        if (why.empty()) req.cache = dir;
        else if (!cache_dir.empty()) {
            // Asked for by name: a folder that can't be used is an error.
            std::cerr << "plc-build: error: cannot use the cache folder " << printable(dir) << ": " << why << "\n";
            remove_tree(work);
            return 1;
        }
    }
    BuildResult built = build_units(req, split_units(o, unit_bytes), so);
    if (!built.ok) {
        std::cerr << "plc-build: error: " << built.error << "\n";
        remove_tree(work);
        return 1;
    }
    std::string json = stem + ".json";
    if (!write_file(json, o.map) || std::rename(so.c_str(), out.c_str()) != 0) {
        std::cerr << "plc-build: error: cannot write " << out << " or " << json << "\n";
        remove_tree(work);
        return 1;
    }
    remove_tree(work);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // An exception that escapes real_main becomes a message and status 1 instead of ending the
    // process abnormally.
    try {
        return real_main(argc, argv);
    } catch (const std::exception &e) {
        std::cerr << "plc-build: internal error: " << e.what() << "\n";
        return 1;
    }
}
