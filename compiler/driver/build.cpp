// build.cpp - parallel, cached compiling of the generated units (build.h).
#include "build.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

// Turns the generated units into one shared object by running the compiler and the linker as child
// processes. build_units writes the header, gives each unit either an object found in the cache or
// a place on the compile list, runs that list, stores the new objects and links everything with
// the runtime archive. The cache key joins command, toolchain and text, so a change in one of them
// leads to another object name. An empty cache path turns caching off.
extern char **environ;

namespace plcb {

namespace {

// Two lowercase digits per byte, high half first: 0xAF gives "af". Returns "" when hashing fails;
// build_units then compiles the unit and stores nothing for it.
std::string sha256_hex(const std::string &data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) return "";
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (unsigned int k = 0; k < n; ++k) {
        s += hex[md[k] >> 4];
        s += hex[md[k] & 15];
    }
    return s;
}

bool read_file(const std::string &path, std::string *out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}


// What the objects depend on besides their unit: the compiler binary (a new
// version of it is a new file) and every header the units may include.
std::string toolchain_stamp(const BuildRequest &r) {
    std::string s = r.compiler + "\n";
    struct stat st;
    // Size, modification time and inode stand in for the compiler's contents, which are not read.
    // stat follows a symlink, so the numbers are the target's.
    if (stat(r.compiler.c_str(), &st) == 0)
        s += std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
             std::to_string(st.st_ino) + "\n";
    for (const std::string &dir : r.includes) {
        std::vector<std::string> names;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n.size() > 2 && n.compare(n.size() - 2, 2, ".h") == 0) names.push_back(n);
            }
            closedir(d);
        }
        // readdir promises no order; unsorted, the same headers could give a different hash.
        std::sort(names.begin(), names.end());
        for (const std::string &n : names) {
            std::string text;
            read_file(dir + "/" + n, &text);
            // The length before the text fixes where each header ends, so text moved from one
            // header to the next changes the stamp.
            s += dir + "/" + n + "\n" + std::to_string(text.size()) + "\n" + text;
        }
    }
    return sha256_hex(s);
}

pid_t spawn(const std::vector<std::string> &argv) {
    std::vector<char *> a;
    for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    pid_t pid;
    // posix_spawnp returns an error number instead of setting errno, and searches PATH when the
    // name has no slash.
    if (posix_spawnp(&pid, a[0], nullptr, nullptr, a.data(), environ) != 0) return -1;
    return pid;
}

// Waits for one of the children; returns its pid and whether it succeeded.
pid_t wait_one(bool *ok) {
    int status = 0;
    pid_t pid;
    // -1 waits for any child of the process, so a child started elsewhere could be returned here
    // too.
    while ((pid = waitpid(-1, &status, 0)) < 0)
        if (errno != EINTR) return -1;
    *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return pid;
}

// Copies the object into the cache under `name`: written beside it, then
// renamed, so that a reader never finds half an object. A failure only
// means the next build compiles the unit again.
void store_in_cache(const std::string &cache, const std::string &name, const std::string &object) {
    std::string bytes;
    if (!read_file(object, &bytes)) return;
    // mkstemp replaces the X's with a unique ending, so two builds storing the same key don't
    // share a temporary file. It stays in the cache folder because rename cannot cross file
    // systems.
    std::string tmpl = cache + "/" + name + ".tmpXXXXXX";
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back(0);
    int fd = mkstemp(t.data());
    if (fd < 0) return;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Synced before the rename, so that a crash doesn't leave the final name on data that never
    // reached the disk.
    bool ok = done == bytes.size() && fsync(fd) == 0;
    // close stands first so that it runs even when ok is already false.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(t.data(), (cache + "/" + name).c_str()) != 0) unlink(t.data());
}

}  // namespace

bool write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f << text;
    // Buffered text may reach the disk only here, so a full disk can show up as late as this;
    // fail() is tested afterwards.
    f.close();
    return !f.fail();
}

std::string default_cache_dir() {
    if (const char *e = std::getenv("PLC_BUILD_CACHE"); e && *e) return e;
    if (const char *x = std::getenv("XDG_CACHE_HOME"); x && *x == '/') return std::string(x) + "/plc-build";
    if (const char *h = std::getenv("HOME"); h && *h) return std::string(h) + "/.cache/plc-build";
    return "";
}

std::string prepare_cache_dir(const std::string &dir) {
    if (dir.empty()) return "no cache folder (HOME is not set)";
    // Parents as a user's mkdir -p would make them; the folder itself private.
    for (size_t s = dir.find('/', 1); s != std::string::npos; s = dir.find('/', s + 1)) mkdir(dir.substr(0, s).c_str(), 0755);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::string("cannot create it: ") + std::strerror(errno);
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) return std::string("cannot read it: ") + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "it is not a folder";
    if (st.st_uid != geteuid()) return "it belongs to another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "others may write to it";
    if (access(dir.c_str(), R_OK | W_OK | X_OK) != 0) return std::string("cannot use it: ") + std::strerror(errno);
    return "";
}

BuildResult build_units(const BuildRequest &r, const std::vector<CxxUnit> &units, const std::string &so) {
    BuildResult res;
    if (!write_file(r.work + "/" + r.header_name, r.header)) {
        res.error = "cannot write the generated C++";
        return res;
    }
    // These arguments also open the cache key, so changing one gives every unit a new key.
    std::vector<std::string> base = {r.compiler, "-std=c++20", "-fPIC", "-fvisibility=hidden", "-fvisibility-inlines-hidden",
                                     "-DPLC_BUILDING_MODULE", "-w"};
    base.insert(base.end(), r.flags.begin(), r.flags.end());
    for (const std::string &i : r.includes) base.push_back("-I" + i);
    std::string key_base;
    if (!r.cache.empty()) {
        // The zero byte keeps arguments apart: "-a", "b" and "-ab" must not give the same key.
        for (const std::string &a : base) key_base += a + '\0';
        key_base += toolchain_stamp(r) + '\0' + r.header + '\0';
    }

    std::vector<std::string> objects(units.size()), keys(units.size());
    std::vector<size_t> todo;
    for (size_t k = 0; k < units.size(); ++k) {
        const std::string cpp = r.work + "/unit" + std::to_string(k) + ".cpp";
        if (!r.cache.empty()) {
            // The header's name follows the module's; its text is in the key.
            std::string text = cache_text(units[k].text);
            const std::string include = "#include \"" + r.header_name + "\"\n";
            if (size_t at = text.find(include); at != std::string::npos) text.replace(at, include.size(), "#include <application header>\n");
            keys[k] = sha256_hex(key_base + text);
            std::string cached = r.cache + "/" + keys[k] + ".o";
            if (!keys[k].empty() && access(cached.c_str(), R_OK) == 0) {
                objects[k] = cached;
                ++res.reused;
                continue;
            }
        }
        // Writes the unit's full text; the cache_text form serves only the key.
        if (!write_file(cpp, units[k].text)) {
            res.error = "cannot write the generated C++";
            return res;
        }
        objects[k] = r.work + "/unit" + std::to_string(k) + ".o";
        todo.push_back(k);
    }

    // At most `jobs` compilers at once; after a failure no new one starts.
    auto compile = [&](const std::vector<size_t> &which) {
        std::map<pid_t, size_t> running;
        bool failed = false;
        size_t next = 0;
        while (next < which.size() || !running.empty()) {
            // Zero jobs counts as one; otherwise nothing would start and the loop would end as if
            // all had compiled.
            while (!failed && next < which.size() && running.size() < std::max(1u, r.jobs)) {
                const size_t k = which[next++];
                std::vector<std::string> cmd = base;
                // The work folder's paths stay out of base: they would enter the key, and a work
                // folder with a new name would then never find a cached object.
                cmd.insert(cmd.end(), {"-I" + r.work, "-c", r.work + "/unit" + std::to_string(k) + ".cpp", "-o", r.work + "/unit" + std::to_string(k) + ".o"});
                pid_t pid = spawn(cmd);
                if (pid < 0) { failed = true; break; }
                running[pid] = k;
            }
            // Reached with nothing running when a spawn fails; there is no child to wait for.
            // Otherwise the loop goes on after a failure until every started compiler has been
            // reaped.
            if (running.empty()) break;
            bool ok = false;
            pid_t pid = wait_one(&ok);
            if (pid < 0) return false;
            auto it = running.find(pid);
            if (it == running.end()) continue;
            const size_t k = it->second;
            running.erase(it);
            if (!ok) failed = true;
            else if (!r.cache.empty() && !keys[k].empty()) store_in_cache(r.cache, keys[k] + ".o", objects[k]);
        }
        return !failed;
    };
    if (!compile(todo)) {
        res.error = "the C++ compiler failed on the generated code";
        return res;
    }
    res.compiled = static_cast<unsigned>(todo.size());

    auto link = [&] {
        std::vector<std::string> cmd = {r.compiler, "-shared"};
        cmd.insert(cmd.end(), r.flags.begin(), r.flags.end());
        cmd.insert(cmd.end(), objects.begin(), objects.end());
        // Without --whole-archive the linker would take only the runtime members that something
        // refers to. --no-undefined makes a missing symbol fail here instead of when the module is
        // loaded.
        cmd.insert(cmd.end(), {"-Wl,--whole-archive", r.archive, "-Wl,--no-whole-archive", "-pthread", "-Wl,--no-undefined", "-o", so});
        pid_t pid = spawn(cmd);
        bool ok = false;
        return pid >= 0 && wait_one(&ok) == pid && ok;
    };
    if (!link()) {
        // An object of the cache that a link refuses (damaged, or removed
        // meanwhile) is compiled again from its unit.
        std::vector<size_t> again;
        for (size_t k = 0; k < units.size(); ++k) {
            // Objects in the work folder were compiled by this call, so only cached ones go on;
            // the + 1 covers the slash.
            if (objects[k].compare(0, r.work.size() + 1, r.work + "/") == 0) continue;
            if (!write_file(r.work + "/unit" + std::to_string(k) + ".cpp", units[k].text)) {
                res.error = "cannot write the generated C++";
                return res;
            }
            objects[k] = r.work + "/unit" + std::to_string(k) + ".o";
            again.push_back(k);
        }
        // With no cached object to replace, a second link would get the same input, so the failure
        // stands. compile also stores the fresh objects under their old keys, replacing damaged
        // ones.
        if (again.empty() || !compile(again) || !link()) {
            res.error = "linking the module failed";
            return res;
        }
        res.compiled += static_cast<unsigned>(again.size());
        // With 2 compiled and 5 reused, all 5 are compiled again, leaving 7 and 0.
        res.reused -= static_cast<unsigned>(again.size());
    }
    res.ok = true;
    return res;
}

}  // namespace plcb
