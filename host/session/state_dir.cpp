// state_dir.cpp - see state_dir.h.
#include "state_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace plc_host::state {

namespace {

namespace fs = std::filesystem;

struct configured {
    bool set = false;
    std::string start_dir;  // where plc-host was started: relative paths count from here
    std::string dir;        // absolute, or empty
    bool no_retain = false;
};

configured &current() {
    static configured c;
    return c;
}

// Makes every missing folder of `path` with mode 0700: a state directory
// holds the retained data and the control socket, which are this user's.
bool make_folders(const fs::path &path, std::string *error) {
    fs::path so_far;
    for (const fs::path &part : path) {
        so_far /= part;
        if (mkdir(so_far.c_str(), 0700) == 0 || errno == EEXIST) continue;
        *error = "cannot make " + so_far.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

bool configure(const settings &s, std::string *error) {
    configured &c = current();
    c = configured{};
    c.no_retain = s.no_retain;
    if (s.dir.empty() && !s.no_retain) return true;
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    if (ec) {
        *error = "the current directory cannot be named: " + ec.message();
        return false;
    }
    c.start_dir = here.string();
    if (!s.dir.empty()) c.dir = (here / s.dir).lexically_normal().string();
    // "DIR/" normalises to "DIR/": the banner and the socket path read better without.
    while (c.dir.size() > 1 && c.dir.back() == '/') c.dir.pop_back();
    c.set = true;
    return true;
}

const std::string &dir() { return current().dir; }
bool no_retain() { return current().no_retain; }

std::string user_path(const std::string &path) {
    const configured &c = current();
    if (!c.set || path.empty() || fs::path(path).is_absolute()) return path;
    return (fs::path(c.start_dir) / path).lexically_normal().string();
}

std::string description() {
    const configured &c = current();
    if (c.no_retain)
        return "retained values: none kept (--no-retain): the program starts from its initial values and its "
               "saves are thrown away at the end" +
               (c.dir.empty() ? std::string() : "; state directory " + c.dir + " (control socket)");
    if (!c.dir.empty()) return "state directory: " + c.dir + " (retain files, control socket)";
    return "";
}

scope::scope(scope &&other) noexcept
    : changed_(other.changed_), retain_dir_(std::move(other.retain_dir_)), throwaway_(std::move(other.throwaway_)) {
    other.changed_ = false;
    other.throwaway_.clear();
}

scope::~scope() {
    if (changed_ && chdir(current().start_dir.c_str()) != 0) {
        // Nothing relative is opened after the run; the folder is still removed.
    }
    if (!throwaway_.empty()) {
        std::error_code ec;
        fs::remove_all(throwaway_, ec);
    }
}

std::optional<scope> enter(std::string *error) {
    const configured &c = current();
    scope s;
    if (!c.set) {
        s.retain_dir_ = ".";
        return s;
    }
    if (!c.dir.empty()) {
        struct stat st {};
        if (stat(c.dir.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                *error = "--state-dir " + c.dir + ": not a folder";
                return std::nullopt;
            }
        } else if (!make_folders(c.dir, error)) {
            *error = "--state-dir: " + *error;
            return std::nullopt;
        }
        // The module's saves would fail one by one later; say it now.
        if (access(c.dir.c_str(), W_OK | X_OK) != 0) {
            *error = "--state-dir " + c.dir + ": " + std::strerror(errno);
            return std::nullopt;
        }
    }
    std::string target = c.dir;
    if (c.no_retain) {
        std::error_code ec;
        fs::path base = fs::temp_directory_path(ec);
        if (ec) base = "/tmp";
        std::string templ = (base / "plc-host-no-retain.XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) {
            *error = "--no-retain: cannot make a folder in " + base.string() + ": " + std::strerror(errno);
            return std::nullopt;
        }
        s.throwaway_ = templ;
        target = templ;
    }
    if (chdir(target.c_str()) != 0) {
        *error = "cannot change into " + target + ": " + std::strerror(errno);
        return std::nullopt;  // the scope's end removes a throwaway folder
    }
    s.changed_ = true;
    s.retain_dir_ = target;
    return s;
}

}  // namespace plc_host::state
