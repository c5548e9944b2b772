// program_pair.h - two compiled programs loaded side by side, for the tests
// of what follows a program swapped in while plc-host runs: each module
// (its own .so, so its own globals) bound to the variable map plc-build put
// beside it, and the swap event that the session publishes at the boundary.
#pragma once

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "events.h"
#include "module.h"
#include "variables.h"

namespace plc_host::testing {

struct loaded_program {
    std::unique_ptr<module> mod;
    std::optional<variable_map> map;

    // Opens OUT.so and binds it to OUT.json; on failure a test failure and
    // mod stays null.
    static loaded_program open(const std::string &so, unsigned what = need_lifecycle) {
        loaded_program p;
        std::string error;
        const std::string json_path = so.substr(0, so.size() - 3) + ".json";
        std::ifstream in(json_path);
        std::stringstream text;
        text << in.rdbuf();
        p.map = variable_map::parse(text.str(), &error);
        if (!p.map) {
            ADD_FAILURE() << json_path << ": " << error;
            return p;
        }
        p.mod = module::open(so, what, &error);
        if (!p.mod) {
            ADD_FAILURE() << error;
            return p;
        }
        if (!p.mod->bind(*p.map, &error)) {
            ADD_FAILURE() << error;
            p.mod.reset();
        }
        return p;
    }
    const variable &var(const char *name) const {
        const variable *v = map->find(name);
        if (v == nullptr) throw std::runtime_error(std::string("no variable ") + name);
        return *v;
    }
    // The swap event that makes this program the one running.
    events::swap swap_to(uint64_t cycle = 1) const {
        events::swap e;
        e.cycle = cycle;
        e.mod = mod.get();
        e.map = &*map;
        return e;
    }
};

}  // namespace plc_host::testing
