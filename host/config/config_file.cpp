// config_file.cpp - see config_file.h.
#include <algorithm>
#include "config_file.h"

#include <filesystem>

#include <toml++/toml.h>

#include "bounded_read.h"
#include "cpu_latency.h"
#include "watchdog.h"
#include "text_fields.h"
#include "serve.h"
#include "settings.h"
#include "security_keys.h"
#include "web/server.h"
#include "opcua/server.h"

namespace plc_host {

namespace {

class bad_config {
public:
    explicit bad_config(std::string m) : message(std::move(m)) {}
    std::string message;
};

std::string where(const std::string &file, const toml::node &n) {
    const toml::source_region &r = n.source();
    return file + ":" + std::to_string(r.begin.line);
}

// Relative paths count from the folder of the configuration file, so that a
// file works wherever it is used from.
std::string relative_to(const std::string &file, const std::string &path) {
    std::filesystem::path p(path);
    if (p.is_absolute() || path.empty()) return path;
    return (std::filesystem::path(file).parent_path() / p).lexically_normal().string();
}

std::string text_of(const std::string &file, const std::string &key, const toml::node &n) {
    if (!n.is_string()) throw bad_config(where(file, n) + ": " + key + ": expected a text in double quotes");
    return *n.value<std::string>();
}

bool bool_of(const std::string &file, const std::string &key, const toml::node &n) {
    if (!n.is_boolean()) throw bad_config(where(file, n) + ": " + key + ": expected true or false");
    return *n.value<bool>();
}

// A whole number held to the bounds of its row of the settings table.
int64_t integer_of(const std::string &file, const std::string &key, const toml::node &n) {
    if (!n.is_integer()) throw bad_config(where(file, n) + ": " + key + ": expected a whole number");
    const int64_t v = *n.value<int64_t>();
    const setting *s = setting_of_key(key);
    if (s == nullptr) throw bad_config(where(file, n) + ": " + key + ": no such setting");
    if (std::string bad = check_bounds(*s, v, setting_source::file); !bad.empty()) throw bad_config(where(file, n) + ": " + key + ": " + bad);
    return v;
}

std::vector<std::string> names_of(const std::string &file, const std::string &key, const toml::node &n) {
    std::vector<std::string> out;
    if (n.is_string()) return {*n.value<std::string>()};
    const toml::array *a = n.as_array();
    if (a == nullptr) throw bad_config(where(file, n) + ": " + key + ": expected a list of variable names");
    for (const toml::node &e : *a) out.push_back(text_of(file, key, e));
    return out;
}

void unknown(const std::string &file, const std::string &table, const std::string &key, const toml::node &n) {
    throw bad_config(where(file, n) + ": unknown setting \"" + (table.empty() ? "" : table + ".") + key +
                     "\" (known here: " + known_keys(table) + ")");
}

void read_table(const std::string &file, const toml::table &root, config_file *c) {
    for (const auto &[k, node] : root) {
        const std::string key(k.str());
        if (key == "module") c->module = relative_to(file, text_of(file, key, node));
        else if (key == "map") c->map = relative_to(file, text_of(file, key, node));
        else if (key == "plc_id") c->plc_id = text_of(file, key, node);
        else if (key == "duration") c->duration = text_of(file, key, node);
        else if (key == "tick_ms") c->tick_ms = static_cast<unsigned>(integer_of(file, key, node));
        else if (key == "trace") c->trace = names_of(file, key, node);
        else if (key == "realtime") {
            const toml::table *t = node.as_table();
            if (t == nullptr) throw bad_config(where(file, node) + ": realtime: expected a table [realtime]");
            for (const auto &[k2, n2] : *t) {
                const std::string key2(k2.str());
                if (key2 == "priority") c->rt_priority = static_cast<int>(integer_of(file, "realtime.priority", n2));
                else if (key2 == "lock_memory") c->lock_memory = bool_of(file, "realtime.lock_memory", n2);
                else if (key2 == "cpu_latency_us") {
                    std::string text = n2.is_integer() ? std::to_string(*n2.value<int64_t>())
                                                       : text_of(file, "realtime.cpu_latency_us", n2);
                    int32_t scratch = 0;
                    if (std::string bad = parse_cpu_latency(text, &scratch); !bad.empty())
                        throw bad_config(where(file, n2) + ": realtime.cpu_latency_us: " + bad);
                    c->cpu_latency_us = text;
                } else unknown(file, "realtime", key2, n2);
            }
        } else if (key == "watchdog") {
            const toml::table *t = node.as_table();
            if (t == nullptr) throw bad_config(where(file, node) + ": watchdog: expected a table [watchdog]");
            for (const auto &[k2, n2] : *t) {
                const std::string key2(k2.str());
                if (key2 == "time") {
                    std::string text = n2.is_integer() ? std::to_string(*n2.value<int64_t>())
                                                       : text_of(file, "watchdog.time", n2);
                    uint64_t scratch = 0;
                    if (std::string bad = parse_watchdog_time(text, &scratch); !bad.empty())
                        throw bad_config(where(file, n2) + ": watchdog.time: " + bad);
                    c->watchdog = text;
                } else if (key2 == "recover") c->watchdog_recover = bool_of(file, "watchdog.recover", n2);
                else unknown(file, "watchdog", key2, n2);
            }
        } else if (key == "state") {
            const toml::table *t = node.as_table();
            if (t == nullptr) throw bad_config(where(file, node) + ": state: expected a table [state]");
            for (const auto &[k2, n2] : *t) {
                const std::string key2(k2.str());
                if (key2 == "dir") {
                    std::string d = text_of(file, "state.dir", n2);
                    if (d.empty()) throw bad_config(where(file, n2) + ": state.dir: expected a folder, found \"\"");
                    c->state_dir = relative_to(file, d);
                } else if (key2 == "no_retain") c->no_retain = bool_of(file, "state.no_retain", n2);
                else unknown(file, "state", key2, n2);
            }
        } else if (key == "modbus") {
            const toml::table *t = node.as_table();
            if (t == nullptr) throw bad_config(where(file, node) + ": modbus: expected a table [modbus]");
            for (const auto &[k2, n2] : *t) {
                const std::string key2(k2.str());
                const std::string full = "modbus." + key2;
                if (key2 == "listen") {
                    // Checked here, where the file and line are known.
                    c->listen = text_of(file, full, n2);
                    plc::modbus::options scratch;
                    if (std::string bad = plc::modbus::parse_listen(*c->listen, scratch); !bad.empty())
                        throw bad_config(where(file, n2) + ": " + full + ": " + bad);
                }
                else if (key2 == "max_clients")
                    c->max_clients = static_cast<unsigned>(integer_of(file, full, n2));
                else if (key2 == "idle_timeout_ms")
                    c->idle_timeout_ms = static_cast<unsigned>(integer_of(file, full, n2));
                else if (key2 == "frame_timeout_ms")
                    c->frame_timeout_ms = static_cast<unsigned>(integer_of(file, full, n2));
                else unknown(file, "modbus", key2, n2);
            }
        } else if (key == "control") {
            const toml::table *t = node.as_table();
            if (t == nullptr) throw bad_config(where(file, node) + ": control: expected a table [control]");
            for (const auto &[k2, n2] : *t) {
                const std::string key2(k2.str());
                if (key2 == "socket") c->control_socket = relative_to(file, text_of(file, "control.socket", n2));
                else if (key2 == "enabled") c->control_enabled = bool_of(file, "control.enabled", n2);
                else unknown(file, "control", key2, n2);
            }
        } else if (key == "web") {
            const toml::table *t = node.as_table();
            if (t == nullptr) throw bad_config(where(file, node) + ": web: expected a table [web]");
            for (const auto &[k2, n2] : *t) {
                const std::string key2(k2.str());
                if (key2 == "listen") {
                    c->web_listen = text_of(file, "web.listen", n2);
                    web::options scratch;
                    if (std::string bad = web::parse_listen(*c->web_listen, scratch); !bad.empty())
                        throw bad_config(where(file, n2) + ": web.listen: " + bad);
                }
                else if (key2 == "read_only") c->web_read_only = bool_of(file, "web.read_only", n2);
                else if (key2 == "names") {
                    const toml::array *a = n2.as_array();
                    if (a == nullptr) throw bad_config(where(file, n2) + ": web.names: expected a list of host names");
                    for (const toml::node &e : *a) {
                        std::string name = text_of(file, "web.names", e);
                        if (!plc::text::is_host_name(name))
                            throw bad_config(where(file, e) + ": web.names: expected a host name, found \"" + name + "\"");
                        c->web_names.push_back(std::move(name));
                    }
                }
                else if (key2 == "token") {
                    // A short token is one a script can guess; the message
                    // never repeats it.
                    std::string t2 = text_of(file, "web.token", n2);
                    const bool printable = std::all_of(t2.begin(), t2.end(), [](char ch) { return ch > ' ' && ch < 127; });
                    if (t2.size() < 16 || t2.size() > 256 || !printable)
                        throw bad_config(where(file, n2) +
                                         ": web.token: expected 16 to 256 printable characters without blanks");
                    c->web_token = t2;
                } else unknown(file, "web", key2, n2);
            }
        } else if (key == "opcua") {
            const toml::table *t = node.as_table();
            if (t == nullptr) throw bad_config(where(file, node) + ": opcua: expected a table [opcua]");
            for (const auto &[k2, n2] : *t) {
                const std::string key2(k2.str());
                if (key2 == "listen") {
                    c->opcua_listen = text_of(file, "opcua.listen", n2);
                    opcua::options scratch;
                    if (std::string bad = opcua::parse_listen(*c->opcua_listen, scratch); !bad.empty())
                        throw bad_config(where(file, n2) + ": opcua.listen: " + bad);
                } else if (key2 == "anonymous_writes") {
                    c->opcua_anonymous_writes = bool_of(file, "opcua.anonymous_writes", n2);
                } else if (opcua::security::is_security_key(key2)) {
                    // Users and anonymous access (opcua/security/users.h).
                    std::string why;
                    if (!opcua::security::read_security_key(file, key2, n2, &c->opcua_security, &why))
                        throw bad_config(why);
                } else {
                    throw bad_config(where(file, n2) + ": unknown setting \"opcua." + key2 + "\" (known here: " +
                                     known_keys("opcua") + ", user, anonymous, security_none)");
                }
            }
        } else if (key == "io") {
            const toml::array *devices = node.as_array();
            if (devices == nullptr || !devices->is_array_of_tables())
                throw bad_config(where(file, node) + ": io: expected [[io]] tables, one per device");
            for (const toml::node &d : *devices) {
                std::string why;
                std::optional<plc::io::device_config> device = plc::io::device_from_toml(*d.as_table(), &why);
                if (!device) throw bad_config(where(file, d) + ": " + why);
                c->io.push_back(std::move(*device));
            }
        } else if (key == "forces") {
            const toml::table *t = node.as_table();
            if (t == nullptr) throw bad_config(where(file, node) + ": forces: expected a table [forces] of NAME = VALUE");
            for (const auto &[k2, n2] : *t) {
                const std::string name(k2.str());
                std::string value;
                if (n2.is_boolean()) value = *n2.value<bool>() ? "1" : "0";
                else if (n2.is_integer()) value = std::to_string(*n2.value<int64_t>());
                else if (n2.is_string()) value = *n2.value<std::string>();
                else throw bad_config(where(file, n2) + ": forces." + name + ": expected a number, true or false");
                c->force.push_back(name + "=" + value);
            }
        } else {
            unknown(file, "", key, node);
        }
    }
}

}  // namespace

std::optional<config_file> load_config(const std::string &path, std::string *error) {
    read_result r = read_file_bounded(path, "a configuration file", max_config_bytes, 0);
    if (r.status == read_status::interrupted) {
        *error = "interrupted while reading " + path + ": nothing was started";
        return std::nullopt;
    }
    if (r.status != read_status::ok) {
        *error = r.error;
        return std::nullopt;
    }
    config_file c;
    c.path = path;
    try {
        toml::table root = toml::parse(r.text, path);
        read_table(path, root, &c);
    } catch (const toml::parse_error &e) {
        *error = path + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
        return std::nullopt;
    } catch (const bad_config &e) {
        *error = e.message;
        return std::nullopt;
    }
    return c;
}

}  // namespace plc_host
