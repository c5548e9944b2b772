// child_run.h - the end-to-end tests' way of running plc-host: as a child
// process, with a given standard input, collecting its standard output,
// standard error and exit status.
//
// The outputs are read as they come (poll), the input written as the child
// takes it, so that neither side can block the other however much it
// writes. A child that outlives its time limit is killed and the test fails.
//
// The test's thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace plc_test {

struct child_outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
    double seconds = 0;  // from the start to the exit
};

struct child_options {
    std::string input;              // written to standard input, which is then closed
    std::string dir;                // the child's working directory; empty: this one
    std::vector<std::string> env;   // NAME=VALUE added to the child's environment
    std::function<void()> setup;    // called in the child just before the exec (limits, say)
    // Called with the output so far each time more came; may act on the
    // child (signal it) once what it waits for is there, and returns true
    // when it has: it is not called again.
    std::function<bool(pid_t, const std::string &)> on_output;
    std::chrono::seconds limit{90};
};

// Runs `binary` with `args` and waits for it to end.
child_outcome run_child(const std::string &binary, const std::vector<std::string> &args,
                        const child_options &options = {});

}  // namespace plc_test
