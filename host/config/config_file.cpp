// config_file.cpp - see config_file.h. Every key is read through its row
// of the settings table: its kind and form say what TOML value it takes,
// its bounds and check what is refused, its target where it goes.
#include "config_file.h"

#include <filesystem>

#include <toml++/toml.h>

#include "bounded_read.h"
#include "security_keys.h"
#include "settings.h"

namespace plc_host {

namespace {

// Turns one TOML file into a config_file, or refuses the whole file at the first setting it can't
// accept. load_config reads and parses the text, then read_table walks the root table and its
// sub-tables and passes plain values to small converters that check type and range. A mistake is
// thrown as bad_config, with file and line already in its message. load_config catches it and
// returns nullopt with *error set, so callers don't get a half-filled config_file.
class bad_config {
public:
    // The message is the complete text for the user. load_config copies it into *error without
    // adding anything, so each throw has to put the position in itself.
    explicit bad_config(std::string m) : message(std::move(m)) {}
    std::string message;
};

// Gives the start of each message as "file:line", for example "host.toml:12". The line is where
// the parser found this value, so a wrong entry inside a list is reported at its own line.
std::string where(const std::string &file, const toml::node &n) {
    const toml::source_region &r = n.source();
    return file + ":" + std::to_string(r.begin.line);
}

// Relative paths count from the folder of the configuration file, so that a
// file works wherever it is used from.
std::string relative_to(const std::string &file, const std::string &path) {
    // With the file /etc/plc/host.toml, "lib/../m.so" becomes /etc/plc/m.so. A file named without
    // a folder has an empty parent path, which leaves the result relative to the working
    // directory.
    std::filesystem::path p(path);
    // An empty path is returned unchanged, because joining it to the folder would yield the folder
    // itself and no longer look empty.
    if (p.is_absolute() || path.empty()) return path;
    return (std::filesystem::path(file).parent_path() / p).lexically_normal().string();
}

// The file's form of a setting of the table, checked and put where it goes.
class reader {
public:
    reader(const std::string &file, config_file *c) : file_(file), c_(c) {}

    void read(const toml::table &root) {
        for (const auto &[k, node] : root) {
            const std::string key(k.str());
            if (const setting *s = setting_of_key(key)) {
                take(*s, key, node);
            } else if (is_table_name(key)) {
                const toml::table *t = node.as_table();
                if (t == nullptr) fail(node, key + ": expected a table [" + key + "]");
                for (const auto &[k2, n2] : *t) {
                    const std::string full = key + "." + std::string(k2.str());
                    const setting *inner = setting_of_key(full);
                    if (inner == nullptr && key == "opcua" && opcua::security::is_security_key(std::string(k2.str()))) {
                        // The OPC UA server's users and anonymous access: records,
                        // not settings of the table (opcua/security/users.h).
                        std::string why;
                        if (!opcua::security::read_security_key(file_, std::string(k2.str()), n2, &c_->opcua_security, &why))
                            throw bad_config(why);
                        continue;
                    }
                    if (inner == nullptr) unknown(key, std::string(k2.str()), n2);
                    take(*inner, full, n2);
                }
            } else {
                unknown("", key, node);
            }
        }
    }

private:
    [[noreturn]] void fail(const toml::node &n, const std::string &message) const {
        throw bad_config(where(file_, n) + ": " + message);
    }

    [[noreturn]] void unknown(const std::string &table, const std::string &key, const toml::node &n) const {
        fail(n, "unknown setting \"" + (table.empty() ? "" : table + ".") + key + "\" (known here: " +
                    known_keys(table) + (table == "opcua" ? ", user, anonymous, security_none" : "") + ")");
    }

    // [realtime], [modbus] ...: a table whose keys are settings KEY.x.
    static bool is_table_name(const std::string &name) {
        for (const setting &s : settings())
            if (s.key.size() > name.size() && s.key.starts_with(name) && s.key[name.size()] == '.') return true;
        return false;
    }

    // The member of config_file the row fills. A row whose target does not
    // fit its kind is a slip of the table (its test says so): refused like
    // a bad value rather than read into nowhere.
    template <class T>
    T &member(const setting &s, const std::string &key, const toml::node &n) const {
        T config_file::*const *m = std::get_if<T config_file::*>(&s.target);
        if (m == nullptr) fail(n, key + ": plc-host cannot take this setting from a file");
        return c_->**m;
    }

    void check(const setting &s, const std::string &key, const toml::node &n, const std::string &text) const {
        if (s.check == nullptr) return;
        if (std::string bad = s.check(text); !bad.empty()) fail(n, key + ": " + bad);
    }

    std::string text(const setting &s, const std::string &key, const toml::node &n) const {
        std::string t;
        if (s.form == file_form::text_or_number && n.is_integer()) t = std::to_string(*n.value<int64_t>());
        else if (n.is_string()) t = *n.value<std::string>();
        else fail(n, key + ": expected a text in double quotes");
        check(s, key, n, t);
        return s.form == file_form::path ? relative_to(file_, t) : t;
    }

    void take(const setting &s, const std::string &key, const toml::node &n) {
        if (s.form == file_form::name_values) return take_name_values(s, key, n);
        if (s.form == file_form::device_tables) return take_devices(s, key, n);
        switch (s.kind) {
            case setting_kind::text: {
                member<std::optional<std::string>>(s, key, n) = text(s, key, n);
                break;
            }
            case setting_kind::integer: {
                if (!n.is_integer()) fail(n, key + ": expected a whole number");
                const int64_t v = *n.value<int64_t>();
                if (std::string bad = check_bounds(s, v, setting_source::file); !bad.empty()) fail(n, key + ": " + bad);
                member<std::optional<int64_t>>(s, key, n) = v;
                break;
            }
            case setting_kind::flag:
                if (!n.is_boolean()) fail(n, key + ": expected true or false");
                member<std::optional<bool>>(s, key, n) = *n.value<bool>();
                break;
            case setting_kind::texts: {
                // One text, or a list of them.
                std::vector<std::string> out;
                if (n.is_string()) {
                    out.push_back(text(s, key, n));
                } else if (const toml::array *a = n.as_array()) {
                    for (const toml::node &e : *a) out.push_back(text(s, key, e));
                } else {
                    fail(n, key + ": expected a list of texts in double quotes");
                }
                member<std::vector<std::string>>(s, key, n) = std::move(out);
                break;
            }
        }
    }

    // [forces]: NAME = VALUE, taken as NAME=VALUE (by name: a TOML table has no order).
    void take_name_values(const setting &s, const std::string &key, const toml::node &n) {
        const toml::table *t = n.as_table();
        if (t == nullptr) fail(n, key + ": expected a table [" + key + "] of NAME = VALUE");
        std::vector<std::string> &out = member<std::vector<std::string>>(s, key, n);
        for (const auto &[k2, n2] : *t) {
            const std::string name(k2.str());
            std::string value;
            if (n2.is_boolean()) value = *n2.value<bool>() ? "1" : "0";
            else if (n2.is_integer()) value = std::to_string(*n2.value<int64_t>());
            else if (n2.is_string()) value = *n2.value<std::string>();
            else fail(n2, key + "." + name + ": expected a number, true or false");
            out.push_back(name + "=" + value);
        }
    }

    // [[io]]: one device each, read by the I/O master's own reader.
    void take_devices(const setting &s, const std::string &key, const toml::node &n) {
        const toml::array *devices = n.as_array();
        if (devices == nullptr || !devices->is_array_of_tables())
            fail(n, key + ": expected [[" + key + "]] tables, one per device");
        std::vector<plc::io::device_config> &out = member<std::vector<plc::io::device_config>>(s, key, n);
        for (const toml::node &d : *devices) {
            std::string why;
            std::optional<plc::io::device_config> device = plc::io::device_from_toml(*d.as_table(), &why);
            if (!device) fail(d, why);
            out.push_back(std::move(*device));
        }
    }

    const std::string &file_;
    config_file *c_;
};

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
        reader(path, &c).read(root);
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
