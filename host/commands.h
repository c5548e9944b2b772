// commands.h - the subcommands of plc-host, in one table.
//
// A subcommand defines its own options on its CLI11 sub-app and then runs
// with the global options. To add one, write a class derived from `command`
// and add a row to the table in commands.cpp.
#pragma once

#include <memory>
#include <span>
#include <string>

#include <CLI/CLI.hpp>

#include "config_file.h"

namespace plc_host {

// Exit statuses of every subcommand.
enum exit_status : int {
    exit_ok = 0,        // every expectation held / the command did its work
    exit_failed = 1,    // an expectation failed, or the module can't be loaded or run
    exit_usage = 2,     // bad command line, scenario, variable name or map file
    exit_watchdog_fault = 3,  // the task watchdog ended the run (--watchdog)
    exit_interrupted = 130,
};

// Options given before or after the subcommand.
struct global_options {
    std::string module;   // empty: the module built with plc-host
    std::string map;      // empty: the variable map built into plc-host
    std::string plc_id;   // empty: PLC_ID is left alone
    unsigned tick_ms = 0; // 0: the module's own base tick
    int rt_priority = 0;  // 1-99: SCHED_FIFO for the cycle thread; 0: normal scheduling
    bool lock_memory = false;  // lock the process's memory (with --rt-priority)
    std::string cpu_latency_us = "0";  // held in /dev/cpu_dma_latency with --rt-priority; "off": not
    std::string config;        // --config FILE, read before the command runs
    std::string state_dir;     // --state-dir DIR: retain files and control socket there (see state_dir.h)
    bool no_retain = false;    // --no-retain: no retained values read or kept
};

class command {
public:
    virtual ~command() = default;
    virtual void define(CLI::App &sub) = 0;
    // Takes the configuration file's settings for the options that the
    // command line left out.
    virtual void configure(const config_file &) {}
    virtual int execute(const global_options &g) = 0;
};

struct command_entry {
    const char *name;
    const char *help;
    std::unique_ptr<command> (*make)();
};

std::span<const command_entry> commands();
// The subcommand that runs when none is named: run, with its defaults.
const char *default_command();

}  // namespace plc_host
