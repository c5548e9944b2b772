// secured_test_server - an OPC UA server on loopback with the security of a
// plc-host configuration file, for the tests that drive it with another
// stack's client. Until the PLC's own server serves them, its address space
// is one writable Int32 variable ns=1;s=counter and one method ns=1;s=reset
// (which adds one to the variable).
//
//   secured_test_server CONFIG STATE_FOLDER   serve; prints "port N" when ready,
//                                             stops when standard input closes
//   secured_test_server --client-pair FOLDER URI
//                                             make a client's pair with the same
//                                             code as the server's (FOLDER/own/...)
//
// Main thread: reads the files and waits on standard input; one thread runs
// the server.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <open62541/server.h>
#include <open62541/server_config_default.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "config_file.h"
#include "server_security.h"

namespace {

using namespace plc_host::opcua::security;

UA_Server *the_server = nullptr;

UA_StatusCode on_reset(UA_Server *server, const UA_NodeId *, void *, const UA_NodeId *, void *, const UA_NodeId *,
                       void *, size_t, const UA_Variant *, size_t, UA_Variant *) {
    UA_Variant v;
    UA_Variant_init(&v);
    UA_StatusCode r = UA_Server_readValue(server, UA_NODEID_STRING(1, const_cast<char *>("counter")), &v);
    if (r != UA_STATUSCODE_GOOD || !UA_Variant_hasScalarType(&v, &UA_TYPES[UA_TYPES_INT32])) {
        UA_Variant_clear(&v);
        return UA_STATUSCODE_BADINTERNALERROR;
    }
    UA_Int32 next = *static_cast<UA_Int32 *>(v.data) + 1;
    UA_Variant_clear(&v);
    UA_Variant_setScalar(&v, &next, &UA_TYPES[UA_TYPES_INT32]);
    return UA_Server_writeValue(server, UA_NODEID_STRING(1, const_cast<char *>("counter")), v);
}

uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (fd >= 0) close(fd);
        return 0;
    }
    close(fd);
    return ntohs(a.sin_port);
}

int client_pair(const char *folder, const char *uri) {
    std::string error;
    std::optional<own_certificate> c = own_certificate_in(folder, {uri, "localhost"}, &error);
    if (!c) {
        std::fprintf(stderr, "secured_test_server: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "--client-pair") == 0) return client_pair(argv[2], argv[3]);
    if (argc != 3) {
        std::fprintf(stderr, "usage: secured_test_server CONFIG STATE_FOLDER | --client-pair FOLDER URI\n");
        return 2;
    }
    std::string error;
    std::optional<plc_host::config_file> config = plc_host::load_config(argv[1], &error);
    if (!config) {
        std::fprintf(stderr, "secured_test_server: %s\n", error.c_str());
        return 2;
    }
    plc_host::opcua::security::users_config users = config->opcua_security;
    users.anonymous_write = config->opcua_anonymous_writes.value_or(false);
    std::optional<security_material> m = prepare_security(std::string(argv[2]) + "/opcua", "127.0.0.1", users, &error);
    if (!m) {
        std::fprintf(stderr, "secured_test_server: %s\n", error.c_str());
        return 1;
    }
    for (const std::string &w : m->warnings) std::fprintf(stderr, "secured_test_server: warning: %s\n", w.c_str());

    const uint16_t port = free_port();
    UA_ServerConfig sc;
    std::memset(&sc, 0, sizeof sc);
    if (port == 0 || UA_ServerConfig_setBasics_withPort(&sc, port) != UA_STATUSCODE_GOOD) return 1;
    UA_Array_delete(sc.serverUrls, sc.serverUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
    sc.serverUrls = static_cast<UA_String *>(UA_Array_new(1, &UA_TYPES[UA_TYPES_STRING]));
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(port);
    sc.serverUrls[0] = UA_STRING_ALLOC(url.c_str());
    sc.serverUrlsSize = 1;
    if (apply_security(&sc, *m, &error) != UA_STATUSCODE_GOOD) {
        std::fprintf(stderr, "secured_test_server: %s\n", error.c_str());
        return 1;
    }
    the_server = UA_Server_newWithConfig(&sc);
    if (the_server == nullptr) return 1;

    UA_VariableAttributes v = UA_VariableAttributes_default;
    UA_Int32 zero = 0;
    UA_Variant_setScalar(&v.value, &zero, &UA_TYPES[UA_TYPES_INT32]);
    v.accessLevel = UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE;
    UA_MethodAttributes ma = UA_MethodAttributes_default;
    ma.executable = true;
    if (UA_Server_addVariableNode(the_server, UA_NODEID_STRING(1, const_cast<char *>("counter")),
                                  UA_NS0ID(OBJECTSFOLDER), UA_NS0ID(ORGANIZES),
                                  UA_QUALIFIEDNAME(1, const_cast<char *>("counter")), UA_NS0ID(BASEDATAVARIABLETYPE), v,
                                  nullptr, nullptr) != UA_STATUSCODE_GOOD ||
        UA_Server_addMethodNode(the_server, UA_NODEID_STRING(1, const_cast<char *>("reset")), UA_NS0ID(OBJECTSFOLDER),
                                UA_NS0ID(HASCOMPONENT), UA_QUALIFIEDNAME(1, const_cast<char *>("reset")), ma, on_reset,
                                0, nullptr, 0, nullptr, nullptr, nullptr) != UA_STATUSCODE_GOOD) {
        UA_Server_delete(the_server);
        return 1;
    }
    // The server is started, run and shut down on one thread: the library
    // takes its locks in one order while it starts and in the other while
    // it runs, which is safe only when no two threads do both.
    std::atomic<bool> running{true};
    std::atomic<int> outcome{0};
    std::thread loop([&] {
        if (UA_Server_run_startup(the_server) != UA_STATUSCODE_GOOD) {
            outcome = 1;
            std::printf("failed\n");
            std::fflush(stdout);
            return;
        }
        std::printf("port %u\n", port);
        std::fflush(stdout);
        while (running) UA_Server_run_iterate(the_server, true);
        UA_Server_run_shutdown(the_server);
    });
    char buf[64];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    running = false;
    loop.join();
    UA_Server_delete(the_server);
    return outcome;
}
