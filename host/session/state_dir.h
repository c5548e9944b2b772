// state_dir.h - where a run keeps its state: the retain files and the
// control socket (--state-dir DIR, [state] dir), or nowhere lasting
// (--no-retain, [state] no_retain). Whatever else a run must keep across
// restarts (certificates, say) belongs in dir() too.
//
// The module opens its retain files by fixed names relative to the
// process's working directory, and plc-host keeps its own files beside them
// (retained::prepare). So a state directory is the working directory of the
// run: plc-host changes into it just before the PLC starts and back when the
// run is over. Every relative path the user gave (a JUnit report, a waveform
// file, a control socket, a console's `vcd FILE`) still counts from the
// directory plc-host was started in: user_path() resolves it against that.
// With no_retain the working directory of the run is a fresh folder that is
// removed when the run is over, so no retain file of anyone is read, and
// what the module saves is thrown away.
//
// Owner's thread only: configure() once after the options are read, enter()
// before the start, the scope's end after the stop.
#pragma once

#include <optional>
#include <string>

namespace plc_host::state {

struct settings {
    std::string dir;         // empty: the current directory, as without the option
    bool no_retain = false;  // keep no retained values: read none, keep no save
};

// Remembers the settings and the directory plc-host was started in; a
// relative dir counts from there. False with *error when that directory
// cannot be named.
bool configure(const settings &s, std::string *error);
// The state directory as an absolute path; empty when none was given.
const std::string &dir();
bool no_retain();
// `path` as the user meant it: once a state directory or no_retain is in
// use, a relative path is made absolute against the directory plc-host was
// started in; otherwise it is returned as it is.
std::string user_path(const std::string &path);
// What the start banner says about where the state is; empty when nothing
// was asked for.
std::string description();

// The run's working directory while it lives: the state directory (made,
// mode 0700, when it is missing), the throwaway folder of no_retain, or the
// current directory when neither was asked for. Its end changes back to
// the directory plc-host was started in and removes a throwaway folder.
class scope {
public:
    scope() = default;
    scope(scope &&other) noexcept;
    scope &operator=(scope &&) = delete;
    ~scope();
    // Where the retain files go during the run.
    const std::string &retain_dir() const { return retain_dir_; }

private:
    friend std::optional<scope> enter(std::string *error);
    bool changed_ = false;
    std::string retain_dir_;
    std::string throwaway_;
};

// Makes and enters the run's working directory; nullopt with *error when it
// cannot be had (then nothing was changed).
std::optional<scope> enter(std::string *error);

}  // namespace plc_host::state
