// plc-host - loads libplc_module.so and lets a person run, watch, force,
// trace, log and test it from the command line. With no subcommand it plays
// the built-in demo and exits 0 when the program did what the demo expects.
// The commands are in commands.cpp; docs/plc-host.md describes them.
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "interrupt.h"

int main(int argc, char **argv) {
    using namespace plc_host;
    CLI::App app{"plc-host: run, watch, force, trace, log and test the PLC module.\n"
                 "Without a command it plays the built-in demo (plc-host run).",
                 "plc-host"};
    app.footer("Exit status: 0 every expectation held, 1 one failed or the module could not be run, "
               "2 usage error, 130 interrupted.\nSee docs/plc-host.md.");
    app.set_version_flag("--version", PLC_HOST_VERSION);
    app.fallthrough();  // global options may follow the subcommand
    app.require_subcommand(0, 1);

    global_options g;
    app.add_option("--module", g.module, "the module to load (default: the one built with plc-host)");
    app.add_option("--map", g.map, "the variable map, a JSON file (default: the application's own)");
    app.add_option("--plc-id", g.plc_id, "HEX: written to PLC_ID before the start");
    app.add_option("--tick-ms", g.tick_ms, "N: base tick in milliseconds, written to common_ticktime__")
        ->check(CLI::Range(1u, 60000u));
    app.add_option("--rt-priority", g.rt_priority,
                   "N: run the cycle thread under SCHED_FIFO at priority N (1-99); a refusal is "
                   "reported and the PLC runs with normal scheduling")
        ->check(CLI::Range(1, 99));
    app.add_flag("--lock-memory", g.lock_memory, "lock the process's memory (real-time use)");

    std::vector<std::pair<CLI::App *, std::unique_ptr<command>>> subs;
    for (const command_entry &e : commands()) {
        CLI::App *sub = app.add_subcommand(e.name, e.help);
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
    for (auto &[sub, c] : subs)
        if (sub->parsed()) return c->execute(g);
    for (auto &[sub, c] : subs)
        if (sub->get_name() == default_command()) return c->execute(g);
    return exit_usage;
}
