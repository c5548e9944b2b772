// junit.h - a JUnit XML report of a scenario run: one test case per
// expectation, so that a CI system shows which line held and which failed.
// A junit_recorder subscribes to a run's events and keeps the verdicts.
#pragma once

#include <string>
#include <vector>

#include "events.h"

namespace plc_host {

struct junit_case {
    std::string name;       // "line 8: expect QX0.5 1 within 3 cycles"
    enum { held, failed, not_reached } outcome = held;
    std::string message;    // for a failure: what was expected and seen
    double time = 0;        // seconds since the start when the verdict came
};

// Writes the report to `path` (replacing it through a temporary file, so a
// reader never sees half of one). False with the reason in *error.
bool write_junit(const std::string &path, const std::string &suite, const std::vector<junit_case> &cases,
                 double seconds, std::string *error);

// Collects a test case from every expectation event of `stream`, the lines
// the run ended before among them (a direct subscriber: the verdicts are
// published on the owner's thread, which also writes the report).
class junit_recorder {
public:
    explicit junit_recorder(event_stream &stream);
    const std::vector<junit_case> &cases() const { return cases_; }
    bool write(const std::string &path, const std::string &suite, double seconds, std::string *error) const {
        return write_junit(path, suite, cases_, seconds, error);
    }

private:
    std::vector<junit_case> cases_;
    events::subscription subscription_;
};

// The text with &, <, >, " and ' escaped and control bytes other than tab
// and newline replaced, for an XML attribute or element.
std::string xml_escape(const std::string &text);

}  // namespace plc_host
