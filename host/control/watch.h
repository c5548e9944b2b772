// watch.h - plc-host run --watch FILE.st...: the edit-and-see loop. The ST
// sources are polled for a save (their modification time and size, a few
// times a second), rebuilt with plc-build into a module of their own, and
// the result is swapped into the running PLC with the load command; a build
// that fails prints plc-build's diagnostics and leaves the program running.
//
// Threads: the runner's owner thread calls every member of `watcher` (as a
// run companion); the swap events it follows come on whichever thread made
// the swap (the program running is under program_mutex_); a build runs
// plc-build on a thread of its own, whose only shared state is the result
// it hands over (under mutex_).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "runner.h"

namespace plc_host::watch {

using steady = std::chrono::steady_clock;

// A set of files as polling sees them. due() is true once they differ from
// what was last built and have then held still for `settle`, so a save that
// an editor makes in several writes (or several files saved together) is
// built once.
class sources {
public:
    explicit sources(std::vector<std::string> files, std::chrono::milliseconds settle = std::chrono::milliseconds(300));
    bool due(steady::time_point now);
    // What due() saw last is what the build took.
    void taken() { built_ = seen_; }
    const std::vector<std::string> &files() const { return files_; }

private:
    struct stamp {
        bool exists = false;
        std::filesystem::file_time_type mtime{};
        std::uintmax_t size = 0;
        bool operator==(const stamp &) const = default;
    };
    std::vector<stamp> read() const;

    std::vector<std::string> files_;
    std::chrono::milliseconds settle_;
    std::vector<stamp> built_, seen_;
    steady::time_point seen_since_{};
};

struct build_result {
    bool ok = false;
    std::string module;       // OUT.so (its map beside it as OUT.json)
    std::string diagnostics;  // what plc-build printed, or why it could not run
};

// Runs `plc_build` -o OUT FILES... (no shell: the names are passed as they
// are) and waits for it.
build_result build(const std::string &plc_build, const std::vector<std::string> &files, const std::string &out);

// plc-build beside plc-host (installed, or in the build tree); "plc-build"
// (found on the PATH) when neither has it.
std::string plc_build_path();

// The swap itself: the load command of the running plc-host, on the owner's
// thread, for the module that a build made; its reply (the change report,
// or why nothing was swapped).
reply load_built_module(const std::string &module_path, command_context &ctx);

class watcher final : public run_companion {
public:
    // `files`: the ST sources; builds go into a private directory made by
    // first_build() and removed with the watcher.
    watcher(std::vector<std::string> files, std::string plc_build);
    ~watcher() override;
    watcher(const watcher &) = delete;
    watcher &operator=(const watcher &) = delete;

    // Before the run: builds the sources once, synchronously; the module to
    // start with, or nullopt with plc-build's diagnostics in *error.
    std::optional<std::string> first_build(std::string *error);
    // The program the run starts with (the first build's, once opened).
    void running(const module &m, const variable_map &map) {
        std::lock_guard lock(program_mutex_);
        mod_ = &m;
        map_ = &map;
    }

    bool start(std::string *) override { return true; }
    bool poll(reporter &out, const session &s, std::string *error) override;
    void stop() override;
    void attach(session &s) override;

private:
    std::string next_output();
    void start_build();

    sources sources_;
    std::string plc_build_;
    std::filesystem::path dir_;
    unsigned builds_ = 0;
    session *session_ = nullptr;
    // The program running: replaced by each swap, on whichever thread
    // publishes it.
    std::mutex program_mutex_;
    const module *mod_ = nullptr;  // guarded by program_mutex_, as is map_
    const variable_map *map_ = nullptr;
    std::thread builder_;
    bool building_ = false;
    steady::time_point last_look_{};
    std::mutex mutex_;
    std::optional<build_result> done_;  // guarded by mutex_
    events::subscription swaps_;
};

}  // namespace plc_host::watch
