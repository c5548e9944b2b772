// client_test.cpp - plc-host's OPC UA server against a real client.
//
// Each test runs plc-host with a program compiled by plc-build
// (opcua_module.st) and --opcua on a free loopback port, then node-opcua
// (client/client.js) with a plan of steps; the client prints what it found
// as JSON lines and these tests judge them. Without node-opcua in the build
// tree (no npm) the tests skip, except in CI (CI=true), where they fail.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string temp_name(const std::string &what) {
    static std::atomic<int> counter = 0;
    return testing::TempDir() + "plc_opcua_" + what + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A loopback port nobody listens on now (the system's pick).
uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Runs argv with stdout and stderr into `out`; the child's pid.
// Its standard input is the file `in`.
pid_t spawn(const std::vector<std::string> &args, const std::string &out,
            const std::vector<std::pair<std::string, std::string>> &env = {}, const std::string &in = "/dev/null") {
    pid_t pid = fork();
    if (pid == 0) {
        for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = open(in.c_str(), O_RDONLY);
        dup2(null, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int wait_exit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// plc-host serving the test program over OPC UA, for one test.
class served_plc {
public:
    // serve: the PLC runs idle (no scenario), Modbus on any free port.
    explicit served_plc(std::vector<std::string> extra = {})
        : served_plc({"serve", "--listen", "127.0.0.1:0", "--no-control", "--duration", "100s"}, std::move(extra)) {}
    // plc-host COMMAND... --opcua 127.0.0.1:PORT EXTRA...
    served_plc(std::vector<std::string> command, std::vector<std::string> extra,
               const std::vector<std::pair<std::string, std::string>> &env = {})
        : port_(free_port()), out_(temp_name("host")) {
        std::vector<std::string> args = {PLC_HOST_BINARY, "--module", PLC_OPCUA_MODULE, "--no-retain"};
        args.insert(args.end(), command.begin(), command.end());
        args.insert(args.end(), {"--opcua", "127.0.0.1:" + std::to_string(port_)});
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = spawn(args, out_, env);
    }
    ~served_plc() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait_exit(pid_);
        }
        std::filesystem::remove(out_);
    }
    bool listening() const {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (output().find("opcua: listening on") == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    std::string endpoint() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }
    pid_t pid() const { return pid_; }
    std::string output() const { return read_file(out_); }
    // SIGTERM: a normal stop; the exit status.
    int stop() {
        kill(pid_, SIGTERM);
        const int rc = wait_exit(pid_);
        pid_ = -1;
        return rc;
    }

private:
    uint16_t port_;
    std::string out_;
    pid_t pid_ = -1;
};

// What the client found: one JSON object per step of the plan.
struct client_run {
    int status = -1;
    std::vector<json> steps;
    std::string output;
};

// How the client connects: a security policy and mode, and a user, each
// optional; the client's certificate store is `pki` when given (it is kept),
// else a fresh one.
struct client_login {
    json security = json::object();
    std::string password;
    std::string pki;
};

// The client running a plan, started and not yet waited for.
class client_process {
public:
    client_process(const std::string &endpoint, const json &plan, const client_login &login = {})
        : out_(temp_name("client")), pki_(login.pki.empty() ? temp_name("pki") : login.pki),
          own_pki_(login.pki.empty()) {
        pid_ = spawn({"node", PLC_OPCUA_CLIENT_SCRIPT, endpoint, plan.dump(), login.security.dump()}, out_,
                     {{"NODE_PATH", PLC_OPCUA_NODE_PATH}, {"PLC_OPCUA_PKI", pki_},
                      {"PLC_OPCUA_PASSWORD", login.password}});
    }
    ~client_process() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait_exit(pid_);
        }
        std::filesystem::remove(out_);
        if (own_pki_) std::filesystem::remove_all(pki_);
    }
    client_process(const client_process &) = delete;
    client_process &operator=(const client_process &) = delete;

    // Waits (up to 60 s) until the client printed `text`.
    bool said(const std::string &text) const {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (read_file(out_).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    // Waits for its end: what it found, one object per step (announcements
    // such as {"subscribed": ...} left out).
    client_run wait() {
        client_run r;
        r.status = wait_exit(pid_);
        pid_ = -1;
        r.output = read_file(out_);
        std::istringstream lines(r.output);
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line.front() != '{') continue;
            json j = json::parse(line, nullptr, false);
            if (!j.is_object() || !j.contains("subscribed")) r.steps.push_back(std::move(j));
        }
        return r;
    }

private:
    std::string out_, pki_;
    bool own_pki_;
    pid_t pid_ = -1;
};

client_run run_client(const std::string &endpoint, const json &plan, const client_login &login = {}) {
    return client_process(endpoint, plan, login).wait();
}

class OpcUaClient : public testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(PLC_OPCUA_NODE_PATH "/.plc-installed")) {
            const char *ci = std::getenv("CI");
            if (ci != nullptr && std::string(ci) == "true") FAIL() << "node-opcua is not installed (npm missing?)";
            GTEST_SKIP() << "node-opcua is not installed in the build tree (needs npm)";
        }
    }

    // Runs the plan against `plc`, expecting every step to have run.
    client_run plan(const served_plc &plc, const std::vector<json> &list, const client_login &login = {}) {
        const json steps = json(list);
        client_run r = run_client(plc.endpoint(), steps, login);
        EXPECT_EQ(r.status, 0) << r.output << "\nplc-host:\n" << plc.output();
        EXPECT_EQ(r.steps.size(), steps.size()) << r.output;
        while (r.steps.size() < steps.size()) r.steps.push_back(json::object());
        return r;
    }
};

json write_step(const std::string &id, const std::string &type, const json &value) {
    return {{"op", "write"}, {"id", id}, {"type", type}, {"value", value}};
}
json call_step(const std::string &method, json args = json::array()) {
    return {{"op", "call"}, {"method", method}, {"args", std::move(args)}};
}
json read_step(std::vector<std::string> ids) { return {{"op", "read"}, {"ids", std::move(ids)}}; }
json sleep_step(int ms) { return {{"op", "sleep"}, {"ms", ms}}; }
json arg(const std::string &type, const json &value) { return {{"type", type}, {"value", value}}; }

// The id of the thread named `name` in process `pid`; 0 when there is none.
pid_t thread_named(pid_t pid, const std::string &name) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto &t : std::filesystem::directory_iterator(tasks, ec)) {
        std::string comm = read_file(t.path().string() + "/comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) return static_cast<pid_t>(std::stol(t.path().filename().string()));
    }
    return 0;
}

// Whether thread `tid` sits in a wait for its sockets or timers (not inside
// a lock it shares with another thread).
bool waiting_for_events(pid_t pid, pid_t tid) {
    const std::string line = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
    char *end = nullptr;
    const long nr = std::strtol(line.c_str(), &end, 10);
    if (end == line.c_str()) return false;  // "running"
    const long waits[] = {
#ifdef SYS_epoll_wait
        SYS_epoll_wait,
#endif
#ifdef SYS_epoll_pwait
        SYS_epoll_pwait,
#endif
#ifdef SYS_epoll_pwait2
        SYS_epoll_pwait2,
#endif
#ifdef SYS_poll
        SYS_poll,
#endif
        SYS_ppoll,
    };
    return std::find(std::begin(waits), std::end(waits), nr) != std::end(waits);
}

// Holds one thread of a child process still for `how_long` (ptrace stops a
// single thread, the others run on), stopped while it waits for events so
// it holds no lock the others need. False, with why, when it could not.
bool hold_thread(pid_t pid, const std::string &name, std::chrono::milliseconds how_long, std::string *why) {
    const pid_t tid = thread_named(pid, name);
    if (tid == 0) {
        *why = "no thread " + name;
        return false;
    }
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
            *why = std::string("ptrace: ") + std::strerror(errno);
            return false;
        }
        int status = 0;
        if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 || waitpid(tid, &status, __WALL) != tid) {
            *why = std::string("ptrace interrupt: ") + std::strerror(errno);
            ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
            return false;
        }
        const bool held = waiting_for_events(pid, tid);
        if (held) std::this_thread::sleep_for(how_long);
        ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
        if (held) return true;
        std::this_thread::sleep_for(1ms);
    }
    *why = name + " was never found waiting";
    return false;
}

// The differences between neighbours of a list of counts.
std::vector<int64_t> steps_between(const json &values) {
    std::vector<int64_t> d;
    for (std::size_t i = 1; i < values.size(); ++i)
        d.push_back(values[i].get<int64_t>() - values[i - 1].get<int64_t>());
    return d;
}

// Needs no client: a port that another server holds fails the start.
TEST(OpcUaServer, APortInUseIsAFailedStart) {
    served_plc first;
    ASSERT_TRUE(first.listening()) << first.output();
    const std::string port = first.endpoint().substr(first.endpoint().rfind(':') + 1);
    const std::string out = temp_name("second");
    pid_t pid = spawn({PLC_HOST_BINARY, "--module", PLC_OPCUA_MODULE, "--no-retain", "serve", "--listen", "127.0.0.1:0",
                       "--no-control", "--duration", "5s", "--opcua", "127.0.0.1:" + port},
                      out);
    EXPECT_EQ(wait_exit(pid), 1);
    const std::string said = read_file(out);
    EXPECT_NE(said.find("opcua: cannot listen on opc.tcp://127.0.0.1:" + port + ": Address already in use"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("opcua: listening"), std::string::npos) << said;
    std::filesystem::remove(out);
}

TEST_F(OpcUaClient, BrowsingShowsTheProgramAsATreeWithTheMappedTypes) {
    served_plc plc;
    ASSERT_TRUE(plc.listening()) << plc.output();
    client_run r = plan(plc, {{{"op", "browse"}},
                              read_step({"M.A#IecType", "M.LEVEL#Address", "M.PCT#SubrangeMax", "PLC#PlcId",
                                         "PLC#Application"})});
    std::map<std::string, json> by_path;
    for (const json &n : r.steps[0]["nodes"]) by_path[n["path"]] = n;
    // Each object with its type: our own for the PLC's parts, FolderType for
    // a structure, a block instance and the diagnostics.
    const std::pair<const char *, const char *> objects[] = {
        {"PLC", "ns=1;s=Types/PlcType"},
        {"PLC/Config0", "ns=1;s=Types/ConfigurationType"},
        {"PLC/Config0/RES0", "ns=1;s=Types/ResourceType"},
        {"PLC/Config0/RES0/M", "ns=1;s=Types/ProgramInstanceType"},
        {"PLC/Config0/RES0/M/P", "ns=0;i=61"},
        {"PLC/Config0/RES0/M/T1", "ns=0;i=61"},
        {"PLC/Diagnostics", "ns=0;i=61"},
    };
    for (const auto &[path, type] : objects) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(by_path.count(path));
        EXPECT_EQ(by_path[path]["class"], "Object");
        EXPECT_EQ(by_path[path]["typeDefinition"], type);
    }
    // name, NodeId, data type (namespace 0 numbers), value rank, writable
    struct row {
        const char *name, *id;
        int type, rank;
        bool writable;
    };
    const row rows[] = {
        {"B", "M.B", 1, -1, false},         {"SI", "M.SI", 2, -1, false},      {"USI", "M.USI", 3, -1, false},
        {"I", "M.I", 4, -1, false},         {"UI", "M.UI", 5, -1, false},      {"DI", "M.DI", 6, -1, false},
        {"UDI", "M.UDI", 7, -1, false},     {"LI", "M.LI", 8, -1, false},      {"ULI", "M.ULI", 9, -1, false},
        {"R", "M.R", 10, -1, false},        {"LR", "M.LR", 11, -1, false},     {"MSG", "M.MSG", 12, -1, false},
        {"STAMP", "M.STAMP", 13, -1, false}, {"DAY", "M.DAY", 13, -1, false},  {"DELAY", "M.DELAY", 290, -1, false},
        {"NOON", "M.NOON", 290, -1, false}, {"BT", "M.BT", 3, -1, false},      {"WO", "M.WO", 5, -1, false},
        {"DW", "M.DW", 7, -1, false},       {"LW", "M.LW", 9, -1, false},      {"STATE", "M.STATE", 6, -1, false},
        {"A", "M.A", 6, 1, false},          {"P/X", "M.P.X", 11, -1, false},   {"T1/ET", "M.T1.ET", 290, -1, false},
        {"LEVEL", "M.LEVEL", 4, -1, true},  {"LAMP", "M.LAMP", 1, -1, true},   {"TOTAL", "M.TOTAL", 6, -1, true},
    };
    for (const row &x : rows) {
        SCOPED_TRACE(x.name);
        const std::string path = std::string("PLC/Config0/RES0/M/") + x.name;
        ASSERT_TRUE(by_path.count(path));
        const json &n = by_path[path];
        EXPECT_EQ(n["id"], std::string("ns=1;s=") + x.id);
        EXPECT_EQ(n["dataType"], "ns=0;i=" + std::to_string(x.type));
        EXPECT_EQ(n["valueRank"], x.rank);
        EXPECT_EQ((n["accessLevel"].get<int>() & 2) != 0, x.writable);
    }
    EXPECT_EQ(by_path["PLC/Config0/RES0/M/A"]["arrayDimensions"], json::array({3}));
    const json &props = r.steps[1]["values"];
    EXPECT_EQ(props[0]["value"], "ARRAY [1..3] OF DINT");
    EXPECT_EQ(props[1]["value"], "%IW2");
    EXPECT_EQ(props[2]["value"], "100");
    EXPECT_EQ(props[3]["value"], "cbf29ce484222325") << "the module's plc_id";
    EXPECT_EQ(props[4]["value"], "MAIN");
}

TEST_F(OpcUaClient, ReadingGivesEachTypeItsValue) {
    served_plc plc;
    ASSERT_TRUE(plc.listening()) << plc.output();
    const std::vector<std::pair<std::string, json>> expected = {
        {"M.B", true},
        {"M.SI", -128},
        {"M.I", -300},
        {"M.DI", -70000},
        {"M.LI", "-5000000000"},
        {"M.USI", 255},
        {"M.UI", 65535},
        {"M.UDI", 4000000000u},
        {"M.ULI", "18446744073709551615"},
        {"M.BT", 0xAB},
        {"M.WO", 0xABCD},
        {"M.DW", 0xDEADBEEFu},
        {"M.LW", "81985529216486895"},
        {"M.R", 1.5},
        {"M.LR", -2.25},
        {"M.MSG", "hello"},
        {"M.DELAY", 1500.0},
        {"M.NOON", 43200500.0},
        {"M.DAY", "2026-12-24T00:00:00.000Z"},
        {"M.STAMP", "2026-12-24T12:00:00.000Z"},
        {"M.STATE", 1},
        {"M.PCT", 42},
        {"M.A", json::array({10, 20, 30})},
        {"M.P.Y", 1.0},
        {"M.T1.PT", 100.0},
    };
    std::vector<std::string> ids;
    for (const auto &[id, v] : expected) ids.push_back(id);
    client_run r = plan(plc, {read_step(ids)});
    const json &values = r.steps[0]["values"];
    ASSERT_EQ(values.size(), expected.size()) << r.output;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(values[i]["status"], "Good");
        EXPECT_EQ(values[i]["value"], expected[i].second);
        // Every value of one request is of one cycle.
        EXPECT_EQ(values[i]["sourceTimestamp"], values[0]["sourceTimestamp"]);
    }
}

TEST_F(OpcUaClient, TheValuesOfOneReadAreOfOneCycle) {
    // SLOW counts every fifth cycle of TICKS: read apart from each other,
    // the two would disagree now and then.
    served_plc plc;
    ASSERT_TRUE(plc.listening()) << plc.output();
    std::vector<json> steps;
    for (int i = 0; i < 60; ++i) {
        steps.push_back(read_step({"M.TICKS", "M.SLOW"}));
        steps.push_back(sleep_step(3));
    }
    client_run r = plan(plc, steps);
    int checked = 0;
    for (const json &s : r.steps) {
        if (s.value("op", "") != "read") continue;
        const uint64_t ticks = s["values"][0]["value"], slow = s["values"][1]["value"];
        EXPECT_EQ(slow, ticks / 5) << s.dump();
        ++checked;
    }
    EXPECT_EQ(checked, 60);
}

TEST_F(OpcUaClient, AWrittenInputReachesTheProgramsOutputs) {
    served_plc plc({"--opcua-anonymous-writes"});
    ASSERT_TRUE(plc.listening()) << plc.output();
    client_run r = plan(plc, {write_step("M.LEVEL", "Int16", 21), write_step("M.START", "Boolean", true),
                              write_step("M.TOTAL", "Int32", -7), sleep_step(200),
                              read_step({"M.DOUBLED", "M.LAMP", "M.TOTAL"})});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.steps[i]["status"], "Good") << r.steps[i].dump();
    const json &v = r.steps[4]["values"];
    EXPECT_EQ(v[0]["value"], 42);
    EXPECT_EQ(v[1]["value"], true);
    EXPECT_EQ(v[2]["value"], -7);
}

TEST_F(OpcUaClient, WritesAreRefusedWithTheirReason) {
    struct row {
        const char *what;
        std::vector<std::string> options;
        std::vector<json> steps;  // the last step is the write judged
        const char *status;
    };
    const std::vector<row> rows = {
        {"anonymous, by default", {}, {write_step("M.LEVEL", "Int16", 3)}, "BadUserAccessDenied"},
        {"a forced variable", {"--opcua-anonymous-writes"},
         {call_step("Force", {arg("NodeId", "M.LEVEL"), arg("Int16", 5)}), write_step("M.LEVEL", "Int16", 3)},
         "BadNotWritable"},
        {"out of the subrange", {"--opcua-anonymous-writes"}, {write_step("M.SETPOINT", "Int16", 101)},
         "BadOutOfRange"},
        {"of another type", {"--opcua-anonymous-writes"}, {write_step("M.LEVEL", "Int32", 3)}, "BadTypeMismatch"},
        {"not located", {"--opcua-anonymous-writes"}, {write_step("M.PCT", "Int16", 3)}, "BadUserAccessDenied"},
    };
    for (const row &x : rows) {
        SCOPED_TRACE(x.what);
        served_plc plc(x.options);
        ASSERT_TRUE(plc.listening()) << plc.output();
        std::vector<json> steps(x.steps.begin(), x.steps.end());
        steps.push_back(sleep_step(100));
        steps.push_back(read_step({"M.LEVEL", "M.SETPOINT"}));
        client_run r = plan(plc, steps);
        EXPECT_EQ(r.steps[x.steps.size() - 1]["status"], x.status) << r.output;
        // Nothing of the refused write arrived.
        const json &after = r.steps.back()["values"];
        EXPECT_NE(after[0]["value"], 3);
        EXPECT_EQ(after[1]["value"], 0);
    }
}

TEST_F(OpcUaClient, ForceHoldsAValueUntilReleased) {
    served_plc plc({"--opcua-anonymous-writes"});
    ASSERT_TRUE(plc.listening()) << plc.output();
    client_run r = plan(plc, {call_step("Force", {arg("NodeId", "M.LEVEL"), arg("Int16", 7)}), sleep_step(150),
                              read_step({"M.LEVEL", "M.DOUBLED"}),
                              call_step("Force", {arg("NodeId", "M.PCT"), arg("Int16", 101)}),
                              call_step("Release", {arg("NodeId", "M.LEVEL")}),
                              write_step("M.LEVEL", "Int16", 4), sleep_step(150),
                              read_step({"M.LEVEL", "M.DOUBLED"}),
                              call_step("Force", {arg("NodeId", "M.DOUBLED"), arg("Int16", 99)}),
                              call_step("ReleaseAll"), sleep_step(150), read_step({"M.DOUBLED"})});
    EXPECT_EQ(r.steps[0]["status"], "Good") << r.output;
    EXPECT_EQ(r.steps[2]["values"][0]["value"], 7);
    EXPECT_EQ(r.steps[2]["values"][1]["value"], 14);
    EXPECT_EQ(r.steps[3]["status"], "BadOutOfRange") << "a PERCENT holds 0 to 100";
    EXPECT_EQ(r.steps[4]["status"], "Good");
    EXPECT_EQ(r.steps[5]["status"], "Good") << "released: writable again";
    EXPECT_EQ(r.steps[7]["values"][0]["value"], 4);
    EXPECT_EQ(r.steps[7]["values"][1]["value"], 8);
    EXPECT_EQ(r.steps[8]["status"], "Good");
    EXPECT_EQ(r.steps[9]["status"], "Good");
    EXPECT_EQ(r.steps[11]["values"][0]["value"], 8) << "the program computes DOUBLED again once every force is released";
}

TEST_F(OpcUaClient, AnonymousSessionsCallNoMethodByDefault) {
    served_plc plc;
    ASSERT_TRUE(plc.listening()) << plc.output();
    client_run r = plan(plc, {call_step("Force", {arg("NodeId", "M.LEVEL"), arg("Int16", 7)}), call_step("Pause"),
                              sleep_step(100), read_step({"M.LEVEL"})});
    EXPECT_EQ(r.steps[0]["status"], "BadUserAccessDenied");
    EXPECT_EQ(r.steps[1]["status"], "BadUserAccessDenied");
    EXPECT_EQ(r.steps[3]["values"][0]["value"], 0);
}

TEST_F(OpcUaClient, PauseStepAndResumeDriveTheCycles) {
    served_plc plc({"--opcua-anonymous-writes"});
    ASSERT_TRUE(plc.listening()) << plc.output();
    client_run r = plan(plc, {call_step("Pause"), sleep_step(50), read_step({"M.TICKS"}), sleep_step(150),
                              read_step({"M.TICKS"}), call_step("Step", {arg("UInt32", 3)}), sleep_step(50),
                              read_step({"M.TICKS"}), call_step("Resume"), sleep_step(200),
                              read_step({"M.TICKS"})});
    EXPECT_EQ(r.steps[0]["status"], "Good") << r.output;
    const uint64_t paused = r.steps[2]["values"][0]["value"];
    EXPECT_EQ(r.steps[4]["values"][0]["value"], paused) << "no cycle runs while paused";
    EXPECT_EQ(r.steps[5]["status"], "Good");
    EXPECT_EQ(r.steps[7]["values"][0]["value"], paused + 3);
    EXPECT_GT(r.steps[10]["values"][0]["value"].get<uint64_t>(), paused + 3);
}

TEST_F(OpcUaClient, AStepLeavesTheServerAnsweringOthers) {
    // One client steps 500 cycles (five seconds); another reads TICKS
    // meanwhile and sees the cycles of the step go by.
    served_plc plc({"--opcua-anonymous-writes"});
    ASSERT_TRUE(plc.listening()) << plc.output();
    client_process stepper(plc.endpoint(), json::array({call_step("Pause"), sleep_step(50), read_step({"M.TICKS"}),
                                                        call_step("Step", {arg("UInt32", 500)}),
                                                        read_step({"M.TICKS"})}));
    std::vector<json> reads;
    for (int i = 0; i < 40; ++i) {
        reads.push_back(read_step({"M.TICKS"}));
        reads.push_back(sleep_step(100));
    }
    client_run other = run_client(plc.endpoint(), json(reads));
    client_run r = stepper.wait();
    ASSERT_EQ(r.status, 0) << r.output << "\nplc-host:\n" << plc.output();
    ASSERT_EQ(r.steps.size(), 5u) << r.output;
    ASSERT_EQ(other.status, 0) << other.output;
    const uint64_t paused = r.steps[2]["values"][0]["value"];
    EXPECT_EQ(r.steps[3]["status"], "Good") << r.output;
    EXPECT_EQ(r.steps[3]["outputs"][0]["value"], std::to_string(paused + 500)) << "LastCycle: the step's end";
    EXPECT_EQ(r.steps[4]["values"][0]["value"], paused + 500);
    std::size_t during = 0;
    for (const json &s : other.steps) {
        if (s.value("op", "") != "read") continue;
        const uint64_t v = s["values"][0]["value"];
        during += v > paused && v < paused + 500;
    }
    EXPECT_GE(during, 3u) << "reads answered while the step ran\n" << other.output;
}

TEST_F(OpcUaClient, AWholeArrayIsForcedAllOrNothing) {
    served_plc plc({"--opcua-anonymous-writes"});
    ASSERT_TRUE(plc.listening()) << plc.output();
    client_run r = plan(plc, {call_step("Force", {arg("NodeId", "M.A"), arg("Int32", json::array({7, 8, 9}))}),
                              call_step("Force", {arg("NodeId", "M.PCTS"), arg("Int16", json::array({5, 101}))}),
                              call_step("Force", {arg("NodeId", "M.A"), arg("Int32", json::array({1, 2}))}),
                              call_step("Force", {arg("NodeId", "M.A"), arg("Int16", json::array({1, 2, 3}))}),
                              call_step("Force", {arg("NodeId", "M.A"), arg("Int32", 4)}),
                              sleep_step(100), read_step({"M.A", "M.PCTS"}),
                              call_step("Release", {arg("NodeId", "M.A")}),
                              call_step("Release", {arg("NodeId", "M.A")})});
    EXPECT_EQ(r.steps[0]["status"], "Good") << r.output;
    EXPECT_EQ(r.steps[1]["status"], "BadOutOfRange") << "101 is no PERCENT";
    EXPECT_EQ(r.steps[2]["status"], "BadOutOfRange") << "two values for three elements";
    EXPECT_EQ(r.steps[3]["status"], "BadTypeMismatch");
    EXPECT_EQ(r.steps[4]["status"], "BadTypeMismatch") << "one value for an array";
    EXPECT_EQ(r.steps[6]["values"][0]["value"], json::array({7, 8, 9})) << "the refused forces changed nothing";
    EXPECT_EQ(r.steps[6]["values"][1]["value"], json::array({1, 2})) << "not even the PERCENT that fits";
    EXPECT_EQ(r.steps[7]["status"], "Good");
    EXPECT_NE(r.steps[8]["status"], "Good") << "nothing is forced any more";
}

TEST_F(OpcUaClient, ASubscriptionReceivesEveryChange) {
    // SLOW moves every fifth cycle: sampled once a cycle, each of its values
    // arrives, in order, exactly once. The base tick is 40 ms, so a value
    // holds for 200 ms: a server thread held up by a loaded machine (the
    // sanitizer builds beside a parallel test run) still samples it.
    served_plc plc({"--tick-ms", "40"});
    ASSERT_TRUE(plc.listening()) << plc.output();
    client_run r = plan(plc, {{{"op", "subscribe"}, {"id", "M.SLOW"}, {"sampling", 40}, {"publishing", 40},
                               {"ms", 2500}}});
    const json &values = r.steps[0]["values"];
    ASSERT_GE(values.size(), 6u) << r.output;
    for (std::size_t i = 1; i < values.size(); ++i)
        EXPECT_EQ(values[i].get<uint64_t>(), values[i - 1].get<uint64_t>() + 1) << r.steps[0].dump();
}

TEST_F(OpcUaClient, ASubscriptionReceivesEveryChangeAtTheModulesTick) {
    // The same at the program's own 10 ms tick: a value holds for 50 ms.
    // Every cycle is sampled from the server's queue, so a server thread
    // that a loaded machine holds up a while still sends each value.
    served_plc plc;
    ASSERT_TRUE(plc.listening()) << plc.output();
    client_run r = plan(plc, {{{"op", "subscribe"}, {"id", "M.SLOW"}, {"sampling", 10}, {"publishing", 10},
                               {"ms", 2500}, {"queue", 1000}}});
    const json &values = r.steps[0]["values"];
    ASSERT_GE(values.size(), 20u) << r.output;
    for (int64_t d : steps_between(values)) EXPECT_EQ(d, 1) << r.steps[0].dump();
}

TEST_F(OpcUaClient, NoValueIsLostWhileTheServerThreadIsHeldUp) {
    // The server thread is held for a second (ptrace: that thread alone)
    // while the PLC runs on: SLOW moves twenty times meanwhile, and every
    // one of its values still arrives, in order, once the thread goes on.
    served_plc plc;
    ASSERT_TRUE(plc.listening()) << plc.output();
    client_process client(plc.endpoint(),
                          json::array({{{"op", "subscribe"}, {"id", "M.SLOW"}, {"sampling", 10}, {"publishing", 10},
                                        {"ms", 2500}, {"queue", 1000}, {"announce", true}}}));
    ASSERT_TRUE(client.said("subscribed")) << plc.output();
    std::this_thread::sleep_for(300ms);
    std::string why;
    const bool held = hold_thread(plc.pid(), "plc-opcua", 1000ms, &why);
    client_run r = client.wait();
    if (!held) GTEST_SKIP() << "the server thread cannot be held: " << why;
    ASSERT_EQ(r.status, 0) << r.output << "\nplc-host:\n" << plc.output();
    ASSERT_EQ(r.steps.size(), 1u) << r.output;
    const json &values = r.steps[0]["values"];
    // 2.5 s of a value every 50 ms, the second held included.
    ASSERT_GE(values.size(), 30u) << r.output;
    for (int64_t d : steps_between(values)) EXPECT_EQ(d, 1) << r.steps[0].dump();
}

TEST_F(OpcUaClient, ASamplingIntervalIsCountedInCycles) {
    // 100 ms at a 10 ms tick: every tenth cycle is sampled (TICKS counts the
    // cycles), not every cycle and not whichever cycle a timer met.
    served_plc plc;
    ASSERT_TRUE(plc.listening()) << plc.output();
    client_run r = plan(plc, {{{"op", "subscribe"}, {"id", "M.TICKS"}, {"sampling", 100}, {"publishing", 100},
                               {"ms", 2000}}});
    const std::vector<int64_t> d = steps_between(r.steps[0]["values"]);
    ASSERT_GE(d.size(), 8u) << r.output;
    // A cycle whose sample the collector dropped moves the next sample one
    // cycle on; none comes sooner than ten cycles after the last.
    std::size_t exact = 0;
    for (int64_t x : d) {
        EXPECT_GE(x, 10) << r.steps[0].dump();
        exact += x == 10;
    }
    EXPECT_GE(exact * 5, d.size() * 4) << r.steps[0].dump();
}

TEST_F(OpcUaClient, AnAbsoluteDeadbandLeavesOutSmallChanges) {
    served_plc plc;
    ASSERT_TRUE(plc.listening()) << plc.output();
    client_run r = plan(plc, {{{"op", "subscribe"}, {"id", "M.TICKS"}, {"sampling", 10}, {"publishing", 10},
                               {"ms", 1000}, {"deadband", {{"kind", "absolute"}, {"value", 10}}}}});
    const json &values = r.steps[0]["values"];
    ASSERT_GE(values.size(), 3u) << r.output;
    for (std::size_t i = 1; i < values.size(); ++i)
        EXPECT_GT(values[i].get<double>() - values[i - 1].get<double>(), 10.0) << r.steps[0].dump();
}

TEST_F(OpcUaClient, APercentDeadbandIsAShareOfTheSubrange) {
    // WAVE ramps over 0..999 by one a cycle: 5 % of that range is 49.95.
    served_plc plc;
    ASSERT_TRUE(plc.listening()) << plc.output();
    client_run r = plan(plc, {read_step({"M.WAVE#EURange"}),
                              {{"op", "subscribe"}, {"id", "M.WAVE"}, {"sampling", 10}, {"publishing", 10},
                               {"ms", 1500}, {"deadband", {{"kind", "percent"}, {"value", 5}}}}});
    EXPECT_EQ(r.steps[0]["values"][0]["status"], "Good") << r.output;
    const json &values = r.steps[1]["values"];
    ASSERT_GE(values.size(), 3u) << r.output;
    for (std::size_t i = 1; i < values.size(); ++i) {
        const double moved = std::abs(values[i].get<double>() - values[i - 1].get<double>());
        EXPECT_GT(moved, 49.95) << r.steps[1].dump();
    }
}

TEST_F(OpcUaClient, AClientThatVanishesMidSubscriptionLeavesTheServerServing) {
    served_plc plc;
    ASSERT_TRUE(plc.listening()) << plc.output();
    for (int i = 0; i < 3; ++i) {
        client_run gone = run_client(plc.endpoint(), json::array({{{"op", "abandon"}, {"id", "M.TICKS"}}}));
        EXPECT_EQ(gone.status, 0) << gone.output;
    }
    client_run r = plan(plc, {read_step({"M.TICKS"}), sleep_step(100), read_step({"M.TICKS"})});
    EXPECT_EQ(r.steps[0]["values"][0]["status"], "Good");
    EXPECT_GT(r.steps[2]["values"][0]["value"].get<uint64_t>(), r.steps[0]["values"][0]["value"].get<uint64_t>());
    EXPECT_EQ(plc.stop(), 0) << plc.output();
}

TEST_F(OpcUaClient, WarningsOfTheProgramAreEventsAndStatisticsAreVariables) {
    served_plc plc({"--opcua-anonymous-writes"});
    ASSERT_TRUE(plc.listening()) << plc.output();
    client_run r = plan(plc, {{{"op", "events"}, {"ms", 500}, {"then", json::array({write_step("M.ALARM", "Boolean", true)})}},
                              read_step({"PLC/Diagnostics/Cycles"}), sleep_step(600),
                              read_step({"PLC/Diagnostics/Cycles", "PLC/Diagnostics/WatchdogFault"})});
    const json &events = r.steps[0]["events"];
    ASSERT_EQ(events.size(), 1u) << r.output;
    EXPECT_EQ(events[0]["message"], "alarm raised");
    EXPECT_EQ(events[0]["severity"], 600);
    // UInt64 values come as their decimal text.
    const uint64_t before = std::stoull(r.steps[1]["values"][0]["value"].get<std::string>());
    EXPECT_GT(std::stoull(r.steps[3]["values"][0]["value"].get<std::string>()), before);
    EXPECT_EQ(r.steps[3]["values"][1]["value"], "") << "no watchdog fault";
}

// A user made with `plc-host passwd` and a client certificate in the trust
// folder, against plc-host run --idle. The client's certificate is the one
// node-opcua makes for itself; the server reads its trust folder at its
// start, so the certificate is placed there first.
class OpcUaSecuredClient : public OpcUaClient {
protected:
    void SetUp() override {
        OpcUaClient::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        namespace fs = std::filesystem;
        scratch_ = temp_name("secured");
        fs::create_directories(scratch_ + "/state/opcua/trusted");
        fs::permissions(scratch_ + "/state", fs::perms::owner_all);
        pki_ = scratch_ + "/pki";

        const std::string made = scratch_ + "/certificate.out";
        const int rc = wait_exit(spawn({"node", PLC_OPCUA_CLIENT_SCRIPT, "--certificate"}, made,
                                       {{"NODE_PATH", PLC_OPCUA_NODE_PATH}, {"PLC_OPCUA_PKI", pki_}}));
        const std::string said = read_file(made);
        ASSERT_EQ(rc, 0) << said;
        std::string certificate;
        std::istringstream lines(said);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line.front() == '{') certificate = json::parse(line).value("certificate", "");
        ASSERT_TRUE(fs::exists(certificate)) << said;
        fs::copy_file(certificate, scratch_ + "/state/opcua/trusted/client.pem");

        // The password reaches passwd on its standard input, as a script
        // gives it; the table it prints goes into the configuration as is.
        const std::string input = scratch_ + "/password.in", table = scratch_ + "/passwd.out";
        std::ofstream(input) << password << "\n";
        ASSERT_EQ(wait_exit(spawn({PLC_HOST_BINARY, "passwd", "operator", "--role", "write", "--iterations", "100000"},
                                  table, {}, input)),
                  0)
            << read_file(table);
        std::filesystem::remove(input);
        const std::string user = read_file(table);
        ASSERT_NE(user.find("[[opcua.user]]"), std::string::npos) << user;
        ASSERT_EQ(user.find(password), std::string::npos) << "passwd printed the password";
        config_ = scratch_ + "/plc.toml";
        std::ofstream(config_) << user;
    }
    void TearDown() override {
        if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
    }

    // The stack takes its server and timer locks in one order while it
    // starts and in the other while its loop runs timers; the loop's thread
    // begins only once the start is over, so the two never overlap. These
    // tests check plc-host's exit status, which ThreadSanitizer's lock-order
    // report would fail: that check alone is off, race detection stays on.
    static std::vector<std::pair<std::string, std::string>> host_env() {
        const char *t = std::getenv("TSAN_OPTIONS");
        return {{"TSAN_OPTIONS", (t != nullptr && *t != '\0' ? std::string(t) + ":" : "") + "detect_deadlocks=0"}};
    }
    std::vector<std::string> run_options() const {
        return {"run", "--idle", "--duration", "100s", "--state-dir", scratch_ + "/state", "--config", config_};
    }
    client_login login(const std::string &user, const std::string &pass) const {
        client_login l;
        l.security = {{"policy", "Basic256Sha256"}, {"mode", "SignAndEncrypt"}};
        if (!user.empty()) l.security["user"] = user;
        l.password = pass;
        l.pki = pki_;
        return l;
    }

    static constexpr const char *password = "op pass \u00e9 42";
    std::string scratch_, config_, pki_;
};

// Also: with --no-retain the server's identity and trust folder are still
// those of --state-dir, not of the run's throwaway folder.
TEST_F(OpcUaSecuredClient, AUserWithTheWriteRoleWritesAnInputOverSignAndEncrypt) {
    served_plc plc(run_options(), {}, host_env());
    ASSERT_TRUE(plc.listening()) << plc.output();
    EXPECT_TRUE(std::filesystem::exists(scratch_ + "/state/opcua/own/certificate.der")) << plc.output();
    client_run r = plan(plc, {write_step("M.LEVEL", "Int16", 21), sleep_step(200), read_step({"M.DOUBLED"})},
                        login("operator", password));
    EXPECT_EQ(r.steps[0]["status"], "Good") << r.steps[0].dump();
    EXPECT_EQ(r.steps[2]["values"][0]["value"], 42) << r.steps[2].dump();
    EXPECT_EQ(plc.stop(), 0) << plc.output();
}

TEST_F(OpcUaSecuredClient, TheSameClientAnonymousIsRefusedTheWrite) {
    served_plc plc(run_options(), {}, host_env());
    ASSERT_TRUE(plc.listening()) << plc.output();
    client_run r =
        plan(plc, {write_step("M.LEVEL", "Int16", 21), sleep_step(200), read_step({"M.DOUBLED"})}, login("", ""));
    EXPECT_EQ(r.steps[0]["status"], "BadUserAccessDenied") << r.steps[0].dump();
    EXPECT_EQ(r.steps[2]["values"][0]["status"], "Good") << r.steps[2].dump();
    EXPECT_EQ(r.steps[2]["values"][0]["value"], 0) << "a refused write reached the PLC";
}

TEST_F(OpcUaSecuredClient, ARefusedCertificateIsKeptForTheOperatorToTrust) {
    // The client's certificate is not trusted: its channel is refused, and
    // the certificate lands in rejected/. Moved to trusted/, it is trusted
    // from the next start on.
    namespace fs = std::filesystem;
    const std::string opcua = scratch_ + "/state/opcua";
    fs::remove(opcua + "/trusted/client.pem");
    fs::path kept;
    {
        served_plc plc(run_options(), {}, host_env());
        ASSERT_TRUE(plc.listening()) << plc.output();
        client_run r = run_client(plc.endpoint(), json::array({read_step({"M.TICKS"})}), login("", ""));
        EXPECT_NE(r.status, 0) << "an untrusted certificate was given a channel\n" << r.output;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (kept.empty() && std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            for (const auto &e : fs::directory_iterator(opcua + "/rejected", ec))
                if (e.path().extension() == ".der") kept = e.path();
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_FALSE(kept.empty()) << plc.output();
        EXPECT_EQ(kept.stem().string().size(), 40u) << "named by its SHA-1 thumbprint: " << kept;
        EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_NE(plc.output().find("rejected/"), std::string::npos) << plc.output();
        EXPECT_EQ(plc.stop(), 0) << plc.output();
    }
    fs::rename(kept, opcua + "/trusted/" + kept.filename().string());
    served_plc plc(run_options(), {}, host_env());
    ASSERT_TRUE(plc.listening()) << plc.output();
    client_run r = plan(plc, {read_step({"M.TICKS"})}, login("", ""));
    EXPECT_EQ(r.steps[0]["values"][0]["status"], "Good") << r.output;
    EXPECT_EQ(plc.stop(), 0) << plc.output();
}

TEST_F(OpcUaSecuredClient, AWrongPasswordGetsNoSession) {
    served_plc plc(run_options(), {}, host_env());
    ASSERT_TRUE(plc.listening()) << plc.output();
    client_run r = run_client(plc.endpoint(), json::array({write_step("M.LEVEL", "Int16", 5)}),
                              login("operator", "op pass"));
    EXPECT_EQ(r.status, 2) << r.output;
    ASSERT_EQ(r.steps.size(), 1u) << r.output;
    const std::string error = r.steps[0].value("error", "");
    EXPECT_TRUE(error.find("BadUserAccessDenied") != std::string::npos ||
                error.find("BadIdentityTokenRejected") != std::string::npos ||
                error.find("BadIdentityTokenInvalid") != std::string::npos)
        << r.output << "\nplc-host:\n" << plc.output();
    EXPECT_EQ(plc.stop(), 0) << plc.output();
}

}  // namespace
