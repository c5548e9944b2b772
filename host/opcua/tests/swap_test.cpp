// swap_test.cpp - the OPC UA server across a program swapped in online: a
// client's session stays up, the nodes of variables that have gone read
// Bad_NodeIdUnknown, the new ones are there, and the PLC object names the
// new program. The server runs in this process; the client is the tests'
// node-opcua script, which reads once, sleeps while the test swaps, and
// reads again over the same session.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_run.h"
#include "opcua/address_space.h"
#include "opcua/server.h"
#include "program_pair.h"
#include "session.h"

namespace plc_host::opcua {
namespace {

using json = nlohmann::json;
using plc_host::testing::loaded_program;

uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at);
    socklen_t len = sizeof at;
    getsockname(fd, reinterpret_cast<sockaddr *>(&at), &len);
    close(fd);
    return ntohs(at.sin_port);
}

// The node id of the variable named `name` in the map's address space.
std::string node_of(const variable_map &map, const std::string &name) {
    for (const variable_node &n : plan_address_space(map).variables)
        if (n.name == name) return n.id;
    return "";
}

TEST(OpcuaSwap, GoneNodesAreUnknownNewOnesAppearAndTheClientsSessionGoesOn) {
    if (!std::filesystem::exists(PLC_OPCUA_NODE_PATH "/.plc-installed")) {
        const char *ci = std::getenv("CI");
        if (ci != nullptr && std::string(ci) == "true") FAIL() << "node-opcua is not installed (npm missing?)";
        GTEST_SKIP() << "node-opcua is not installed in the build tree (needs npm)";
    }
    loaded_program old_program = loaded_program::open(PLC_SWAP_OLD, need_lifecycle | need_logs);
    loaded_program new_program = loaded_program::open(PLC_SWAP_NEW, need_lifecycle | need_logs);
    ASSERT_TRUE(old_program.mod && new_program.mod);
    const std::string folder = ::testing::TempDir() + "opcua_swap_" + std::to_string(getpid());
    session s(*old_program.mod, *old_program.map);
    options o;
    o.port = free_port();
    o.tick_ns = 10'000'000;
    o.security_folder = folder + "/server";
    server srv(o, *old_program.mod, *old_program.map);
    srv.prepare(s);
    srv.attach(s);
    std::string error;
    ASSERT_TRUE(srv.start(&error)) << error;

    const std::string gone = node_of(*old_program.map, "GONE"), keep = node_of(*old_program.map, "KEEP"),
                      added = node_of(*new_program.map, "ADDED");
    ASSERT_FALSE(gone.empty() || keep.empty() || added.empty());
    const json read = {{"op", "read"}, {"ids", {gone, keep, added, "PLC#PlcId"}}};
    // The sleep only has to outlast the swap, which takes one round of the
    // server: generous for a loaded machine.
    const json plan = json::array({read, {{"op", "sleep"}, {"ms", 4000}}, read});
    plc_test::child_options co;
    co.env = {std::string("NODE_PATH=") + PLC_OPCUA_NODE_PATH, "PLC_OPCUA_PKI=" + folder + "/client"};
    bool swapped = false;
    co.on_output = [&](pid_t, const std::string &out) {
        if (out.find("\"op\":\"read\"") == std::string::npos) return false;
        s.events().publish(new_program.swap_to(5));
        swapped = true;
        return true;
    };
    const std::string endpoint = "opc.tcp://127.0.0.1:" + std::to_string(o.port);
    const plc_test::child_outcome r =
        plc_test::run_child("/usr/bin/env", {"node", PLC_OPCUA_CLIENT_SCRIPT, endpoint, plan.dump(), "{}"}, co);
    srv.stop();
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(swapped) << r.out << r.err;
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    std::vector<json> reads;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const json j = json::parse(line, nullptr, false);
        if (j.is_object() && j.value("op", "") == "read") reads.push_back(j);
    }
    ASSERT_EQ(reads.size(), 2u) << r.out;
    auto status = [](const json &read, std::size_t i) { return read["values"][i]["status"].get<std::string>(); };
    auto value = [](const json &read, std::size_t i) { return read["values"][i]["value"]; };
    // Before: GONE and KEEP exist (no cycle has run: no value yet), ADDED not.
    EXPECT_NE(status(reads[0], 0), "BadNodeIdUnknown") << reads[0].dump();
    EXPECT_NE(status(reads[0], 1), "BadNodeIdUnknown");
    EXPECT_EQ(status(reads[0], 2), "BadNodeIdUnknown");
    EXPECT_EQ(value(reads[0], 3), old_program.map->plc_id());
    // After, on the same session: GONE is unknown, ADDED and KEEP exist, and
    // the PLC object names the new program.
    EXPECT_EQ(status(reads[1], 0), "BadNodeIdUnknown") << reads[1].dump();
    EXPECT_NE(status(reads[1], 1), "BadNodeIdUnknown");
    EXPECT_NE(status(reads[1], 2), "BadNodeIdUnknown");
    EXPECT_EQ(value(reads[1], 3), new_program.map->plc_id());
}

}  // namespace
}  // namespace plc_host::opcua
