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
#include "setting_options.h"

// Control runs in a fixed order: the commands define their options, the command line is parsed,
// the configuration file fills in what the command line left open, the state directory is set up,
// and the chosen command runs with the merged options.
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
    // The option handles are kept because their count() tells, after the parse, whether a value
    // was given on the command line or is still the default.
    CLI::Option *module_opt = add_setting(app, "--module", g.module);
    CLI::Option *map_opt = add_setting(app, "--map", g.map);
    CLI::Option *plc_id_opt = add_setting(app, "--plc-id", g.plc_id);
    CLI::Option *tick_opt = add_setting(app, "--tick-ms", g.tick_ms);
    CLI::Option *rt_opt = add_setting(app, "--rt-priority", g.rt_priority);
    CLI::Option *lock_opt = add_setting(app, "--lock-memory", g.lock_memory);
    CLI::Option *latency_opt = add_setting(app, "--cpu-latency-us", g.cpu_latency_us);
    CLI::Option *state_opt = add_setting(app, "--state-dir", g.state_dir);
    CLI::Option *no_retain_opt = add_setting(app, "--no-retain", g.no_retain);
    add_setting(app, "--config", g.config);
    // A subcommand's --help shows its own options: it names these too.
    std::string globals = "Global options (before or after the command): ";
    // Each entry ends with a comma and a space, so the fixed text added after the loop continues
    // the list.
    for (const setting &s : settings())
        if (s.scope == setting_scope::global && !s.flag.empty())
            globals += std::string(s.flag) + (s.value_name.empty() ? "" : " " + std::string(s.value_name)) + ", ";
    globals += "--help, --version.\n";

    std::vector<std::pair<CLI::App *, std::unique_ptr<command>>> subs;
    for (const command_entry &e : commands()) {
        CLI::App *sub = app.add_subcommand(e.name, e.help);
        sub->footer(globals);
        // The command object is held by pointer, so its address stays the same while the vector
        // grows. It has to exist before the parse, since define() adds its options to the
        // subcommand, and it lives until execute().
        std::unique_ptr<command> c = e.make();
        c->define(*sub);
        subs.emplace_back(sub, std::move(c));
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        // Help and version requests are thrown as exceptions that CLI11 derives from ParseError,
        // so they must be caught before it; otherwise --help would end with the usage error
        // status.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // Called for the message it prints; CLI11's own status is dropped in favour of this
        // program's.
        app.exit(e);
        return exit_usage;
    }

    // Installed before the configuration file is read, so that a stop during the reading is
    // noticed in the failure branch below.
    install_interrupt_handlers();
    command *chosen = nullptr;
    for (auto &[sub, c] : subs)
        if (sub->parsed()) chosen = c.get();
    // Reached with a choice still open only when no subcommand was given; the default is then
    // looked up by name.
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
        // The command line wins over the file, and the file over the default. With --tick-ms 5 and
        // a file that says 10, count() is 1 and 5 stays, and this holds even when the value typed
        // equals the default.
        if (module_opt->count() == 0 && c->module) g.module = *c->module;
        if (map_opt->count() == 0 && c->map) g.map = *c->map;
        if (plc_id_opt->count() == 0 && c->plc_id) g.plc_id = *c->plc_id;
        if (tick_opt->count() == 0 && c->tick_ms) g.tick_ms = *c->tick_ms;
        if (rt_opt->count() == 0 && c->rt_priority) g.rt_priority = *c->rt_priority;
        if (lock_opt->count() == 0 && c->lock_memory) g.lock_memory = *c->lock_memory;
        if (state_opt->count() == 0 && c->state_dir) g.state_dir = *c->state_dir;
        if (no_retain_opt->count() == 0 && c->no_retain) g.no_retain = *c->no_retain;
        if (latency_opt->count() == 0 && c->cpu_latency_us) g.cpu_latency_us = *c->cpu_latency_us;
        // Only the chosen command gets the file's settings.
        chosen->configure(*c);
    }
    // Has to follow the merge above, because the state directory and the no-retain switch may come
    // from the file, and precede execute().
    if (std::string error; !state::configure({g.state_dir, g.no_retain}, &error)) {
        std::fprintf(stderr, "plc-host: %s\n", error.c_str());
        return exit_usage;
    }
    return chosen->execute(g);
}
