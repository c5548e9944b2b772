// plc-host - loads libplc_module.so and lets a person run, watch, force,
// trace, log and test it from the command line. With no subcommand it plays
// the built-in demo and exits 0 when the program did what the demo expects.
// The commands are in commands.cpp; docs/plc-host.md describes them.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "interrupt.h"
#include "state_dir.h"

int main(int argc, char **argv) {
    using namespace plc_host;
    CLI::App app{"plc-host: run, watch, force, trace, log and test the PLC module.\n"
                 "Without a command it plays the built-in demo (plc-host run).",
                 "plc-host"};
    app.footer("Exit status: 0 every expectation held, 1 one failed or the module could not be run, "
               "2 usage error, 3 the task watchdog ended the run, 130 interrupted.\nSee docs/plc-host.md.");
    app.set_version_flag("--version", PLC_HOST_VERSION);
    app.fallthrough();  // global options may follow the subcommand
    app.require_subcommand(0, 1);

    global_options g;
    CLI::Option *module_opt =
        app.add_option("--module", g.module, "the module to load (default: the one installed or built with plc-host)");
    CLI::Option *map_opt = app.add_option("--map", g.map, "the variable map, a JSON file (default: the application's own)");
    CLI::Option *plc_id_opt = app.add_option("--plc-id", g.plc_id, "HEX: written to PLC_ID before the start");
    CLI::Option *tick_opt =
        app.add_option("--tick-ms", g.tick_ms, "N: base tick in milliseconds, written to common_ticktime__")
            ->check(CLI::Range(1u, 60000u));
    CLI::Option *rt_opt = app.add_option("--rt-priority", g.rt_priority,
                                         "N: run the cycle thread under SCHED_FIFO at priority N (1-99); a refusal "
                                         "is reported and the PLC runs with normal scheduling")
                              ->check(CLI::Range(1, 99));
    CLI::Option *lock_opt = app.add_flag("--lock-memory", g.lock_memory, "lock the process's memory (real-time use)");
    CLI::Option *state_opt = app.add_option(
        "--state-dir", g.state_dir,
        "DIR: keep the retain files and the control socket in DIR (made when missing) instead of the current "
        "directory; relative paths given still count from the current directory");
    CLI::Option *no_retain_opt = app.add_flag(
        "--no-retain", g.no_retain,
        "keep no retained values: read no retain file and throw away what the PLC saves (for tests)");
    CLI::Option *latency_opt = app.add_option(
        "--cpu-latency-us", g.cpu_latency_us,
        "N or off: with --rt-priority, hold /dev/cpu_dma_latency at N microseconds for the run (default 0), which "
        "keeps the processors out of deep idle states; off holds nothing");
    app.add_option("--config", g.config,
                   "FILE: a TOML configuration file; options given on the command line override its settings");
    // A subcommand's --help shows its own options: it names these too.
    const std::string globals =
        "Global options (before or after the command): --module PATH, --map PATH, --plc-id HEX, --tick-ms N, "
        "--rt-priority N, --lock-memory, --cpu-latency-us N, --state-dir DIR, --no-retain, --config FILE, --help, --version.\n";

    std::vector<std::pair<CLI::App *, std::unique_ptr<command>>> subs;
    for (const command_entry &e : commands()) {
        CLI::App *sub = app.add_subcommand(e.name, e.help);
        sub->footer(globals);
        std::unique_ptr<command> c = e.make();
        c->define(*sub);
        subs.emplace_back(sub, std::move(c));
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return exit_usage;
    }

    install_interrupt_handlers();
    command *chosen = nullptr;
    for (auto &[sub, c] : subs)
        if (sub->parsed()) chosen = c.get();
    for (auto &[sub, c] : subs)
        if (chosen == nullptr && sub->get_name() == default_command()) chosen = c.get();
    if (chosen == nullptr) return exit_usage;
    if (!g.config.empty()) {
        std::string error;
        std::optional<config_file> c = load_config(g.config, &error);
        if (!c) {
            std::fprintf(stderr, "plc-host: %s\n", error.c_str());
            // A stop asked for while the file was read is no usage error.
            if (interrupted()) return terminated() ? exit_failed : exit_interrupted;
            return exit_usage;
        }
        if (module_opt->count() == 0 && c->module) g.module = *c->module;
        if (map_opt->count() == 0 && c->map) g.map = *c->map;
        if (plc_id_opt->count() == 0 && c->plc_id) g.plc_id = *c->plc_id;
        if (tick_opt->count() == 0 && c->tick_ms) g.tick_ms = *c->tick_ms;
        if (rt_opt->count() == 0 && c->rt_priority) g.rt_priority = *c->rt_priority;
        if (lock_opt->count() == 0 && c->lock_memory) g.lock_memory = *c->lock_memory;
        if (state_opt->count() == 0 && c->state_dir) g.state_dir = *c->state_dir;
        if (no_retain_opt->count() == 0 && c->no_retain) g.no_retain = *c->no_retain;
        if (latency_opt->count() == 0 && c->cpu_latency_us) g.cpu_latency_us = *c->cpu_latency_us;
        chosen->configure(*c);
    }
    if (std::string error; !state::configure({g.state_dir, g.no_retain}, &error)) {
        std::fprintf(stderr, "plc-host: %s\n", error.c_str());
        return exit_usage;
    }
    return chosen->execute(g);
}
