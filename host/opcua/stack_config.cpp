// stack_config.cpp - the OPC UA stack's configuration (see stack_config.h).
#include "stack_config.h"

#include <algorithm>

#include <open62541/plugin/accesscontrol_default.h>
#include <open62541/server_config_default.h>

namespace plc_host::opcua {

std::string server_url(const std::string &host, uint16_t port) {
    const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "opc.tcp://" + h + ":" + std::to_string(port);
}

std::string configure_stack(UA_ServerConfig *config, const std::string &host, uint16_t port, uint64_t tick_ns) {
    if (UA_ServerConfig_setMinimal(config, port, nullptr) != UA_STATUSCODE_GOOD)
        return "the server cannot be configured";
    // Only the address asked for, not every interface.
    UA_Array_delete(config->serverUrls, config->serverUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
    config->serverUrls = static_cast<UA_String *>(UA_Array_new(1, &UA_TYPES[UA_TYPES_STRING]));
    if (config->serverUrls == nullptr) {
        config->serverUrlsSize = 0;
        return "out of memory";
    }
    config->serverUrlsSize = 1;
    config->serverUrls[0] = UA_STRING_ALLOC(server_url(host, port).c_str());
    UA_LocalizedText_clear(&config->applicationDescription.applicationName);
    config->applicationDescription.applicationName = UA_LOCALIZEDTEXT_ALLOC("", "plc-host");
    UA_String_clear(&config->applicationDescription.applicationUri);
    config->applicationDescription.applicationUri = UA_STRING_ALLOC("urn:plc-host");
    // Sampling and publishing no faster than the cycles: the PLC's variables
    // are sampled once per cycle at the most (server.cpp), and nothing
    // changes in between.
    const double tick_ms = std::max(static_cast<double>(tick_ns) / 1e6, 1.0);
    config->samplingIntervalLimits.min = tick_ms;
    config->publishingIntervalLimits.min = tick_ms;
    // Anonymous sessions only, until users are configured; who may change
    // the PLC is decided on top of this (access.h).
    if (UA_AccessControl_default(config, true, nullptr, 0, nullptr) != UA_STATUSCODE_GOOD)
        return "the server's access control cannot be set up";
    return "";
}

}  // namespace plc_host::opcua
