// The text timeline and the JSON events of the reporter, written to a file
// and read back.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "output.h"

namespace {

using namespace plc_host;

std::string written(std::FILE *f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
}

// Lines that arrive late (a log message stamped by the module's clock, an I/O
// line from the master's thread) carry a time before the line printed above
// them.
void late_lines(reporter &r) {
    const variable &v = *variable_map::builtin().find("QX0_1");
    log_entry early;
    early.text = "logged while the PLC started";
    r.log({-0.001, 0, 0}, early);  // before cycle 1: its own time, below zero
    r.change({0.011, 6, 6}, v, raw_value(0), raw_value(1));
    log_entry e;
    e.level = 2;
    e.index = 1;
    e.tick = 5;
    e.text = "logged in cycle 5";
    r.log({0.010, 5, 5}, e);
    r.io({0.0105, 5, 5}, "127.0.0.1:502 unit 1: connected");
    r.modbus({0.012, 6, 6}, "listening");
}

TEST(Timeline, TextTimesNeverGoBackwards) {
    std::FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    reporter r(false, f);
    late_lines(r);
    std::istringstream in(written(f));
    std::vector<double> times;
    std::vector<unsigned> cycles;
    for (std::string line; std::getline(in, line);) {
        double t = 0;
        unsigned c = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lfs cycle %u", &t, &c), 2) << line;
        times.push_back(t);
        cycles.push_back(c);
    }
    EXPECT_EQ(times, (std::vector<double>{-0.001, 0.011, 0.011, 0.011, 0.012}));
    // The cycle each line belongs to stays as it was.
    EXPECT_EQ(cycles, (std::vector<unsigned>{0, 6, 5, 5, 6}));
}

TEST(Timeline, JsonKeepsEachEventsOwnTimeAndCycle) {
    std::FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    reporter r(true, f);
    late_lines(r);
    std::istringstream in(written(f));
    std::vector<nlohmann::json> events;
    for (std::string line; std::getline(in, line);) events.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[2]["event"], "log");
    EXPECT_DOUBLE_EQ(events[2]["time"].get<double>(), 0.010);
    EXPECT_EQ(events[3]["event"], "io");
    EXPECT_EQ(events[3]["cycle"], 5);
}

}  // namespace
