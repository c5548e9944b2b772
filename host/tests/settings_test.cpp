// The settings table against what it feeds: the configuration file's
// checks, the command line's, and the option lists of docs/plc-host.md.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config_file.h"
#include "setting_options.h"
#include "settings.h"

namespace {

using namespace plc_host;

std::string read_docs() {
    std::ifstream in(PLC_DOCS_DIR "/plc-host.md");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string write_file(const std::string &name, const std::string &text) {
    const std::string path = testing::TempDir() + "plc_settings_" + std::to_string(getpid()) + "_" + name;
    std::ofstream(path) << text;
    return path;
}

// The TOML text that sets KEY ("modbus.max_clients") to VALUE.
std::string toml_setting(std::string_view key, const std::string &value) {
    const std::size_t dot = key.find('.');
    if (dot == std::string_view::npos) return std::string(key) + " = " + value + "\n";
    return "[" + std::string(key.substr(0, dot)) + "]\n" + std::string(key.substr(dot + 1)) + " = " + value + "\n";
}

TEST(Settings, NamesAreUniqueAndEveryRowIsComplete) {
    std::vector<std::string_view> flags, keys;
    for (const setting &s : settings()) {
        SCOPED_TRACE(std::string(s.flag) + " " + std::string(s.key));
        EXPECT_FALSE(s.flag.empty() && s.key.empty());
        EXPECT_FALSE(s.help.empty());
        if (s.kind == setting_kind::flag) {
            EXPECT_TRUE(s.value_name.empty());
        } else {
            EXPECT_FALSE(s.value_name.empty());
        }
        if (s.kind == setting_kind::integer) {
            EXPECT_LT(s.min, s.max);
        }
        for (std::string_view f : flags) EXPECT_NE(f, s.flag);
        for (std::string_view k : keys) EXPECT_NE(k, s.key);
        if (!s.flag.empty()) flags.push_back(s.flag);
        if (!s.key.empty()) keys.push_back(s.key);
        if (!s.flag.empty()) {
            EXPECT_EQ(setting_of_flag(s.flag), &s);
        }
        if (!s.key.empty()) {
            EXPECT_EQ(setting_of_key(s.key), &s);
        }
    }
}

// Each number of the file is held to its row's bounds: the edges are taken,
// one past them refused with the file, the line and the key.
TEST(Settings, TheFileHoldsEveryNumberToTheTableBounds) {
    for (const setting &s : settings()) {
        if (s.kind != setting_kind::integer || s.key.empty()) continue;
        SCOPED_TRACE(std::string(s.key));
        const std::string low = s.file_zero_is_off ? "0" : std::to_string(s.min);
        for (const std::string &fits : {low, std::to_string(s.max)}) {
            std::string error;
            EXPECT_TRUE(load_config(write_file("fits.toml", toml_setting(s.key, fits)), &error)) << error;
        }
        const std::string below = std::to_string(s.file_zero_is_off && s.min == 1 ? -1 : s.min - 1);
        for (const std::string &past : {below, std::to_string(s.max + 1)}) {
            const std::string path = write_file("past.toml", toml_setting(s.key, past));
            std::string error;
            EXPECT_FALSE(load_config(path, &error));
            const std::string line = s.key.find('.') == std::string_view::npos ? ":1: " : ":2: ";
            EXPECT_NE(error.find(path + line + std::string(s.key) + ": expected "), std::string::npos) << error;
            EXPECT_NE(error.find("to " + std::to_string(s.max) + ", found " + past), std::string::npos) << error;
        }
    }
}

// The command line checks a number as it is parsed with the same words,
// except for the limits whose owner checks them with its own.
TEST(Settings, TheCommandLineHoldsANumberToTheSameBounds) {
    for (const setting &s : settings()) {
        if (s.kind != setting_kind::integer || s.flag.empty()) continue;
        SCOPED_TRACE(std::string(s.flag));
        CLI::App app;
        int64_t value = -7;
        add_setting(app, s.flag, value);
        const std::string flag(s.flag);
        EXPECT_NO_THROW(app.parse(std::vector<std::string>{std::to_string(s.max), flag}));
        EXPECT_EQ(value, s.max);
        try {
            app.parse(std::vector<std::string>{std::to_string(s.max + 1), flag});
            ADD_FAILURE() << "one past the bound was taken";
        } catch (const CLI::ValidationError &e) {
            EXPECT_NE(std::string(e.what()).find(check_bounds(s, s.max + 1, setting_source::command_line)),
                      std::string::npos)
                << e.what();
        }
        // 0 is off in the file only.
        if (s.file_zero_is_off) {
            EXPECT_THROW(app.parse(std::vector<std::string>{"0", flag}), CLI::ValidationError);
        }
    }
}

TEST(Settings, TheFileNamesTheKeysItKnows) {
    EXPECT_EQ(known_keys("modbus"), "listen, max_clients, idle_timeout_ms, frame_timeout_ms");
    const std::string top = known_keys("");
    for (const char *k : {"module", "tick_ms", "[forces]", "[[io]]", "[realtime]", "[modbus]", "[control]", "[web]"})
        EXPECT_NE(top.find(k), std::string::npos) << top;
    std::string error;
    EXPECT_FALSE(load_config(write_file("unknown.toml", "[web]\nlisen = \"x\"\n"), &error));
    EXPECT_NE(error.find("unknown setting \"web.lisen\" (known here: listen, read_only, names, token)"),
              std::string::npos)
        << error;
}

// Every option of the table has its row in the docs' option lists, with its
// value's name and, for a number, its bounds and its default.
TEST(Settings, TheDocsListEveryOption) {
    const std::vector<std::string> lines = lines_of(read_docs());
    ASSERT_GT(lines.size(), 100u) << "docs/plc-host.md not found";
    for (const setting &s : settings()) {
        if (s.flag.empty()) continue;
        SCOPED_TRACE(std::string(s.flag));
        const std::string spelled =
            "`" + std::string(s.flag) + (s.value_name.empty() ? "" : " " + std::string(s.value_name)) + "`";
        const std::string *row = nullptr;
        for (const std::string &l : lines)
            if (l.rfind("| " + spelled + " |", 0) == 0) row = &l;
        ASSERT_NE(row, nullptr) << "no row | " << spelled << " | in docs/plc-host.md";
        if (s.kind == setting_kind::integer) {
            EXPECT_NE(row->find(std::to_string(s.min) + " to " + std::to_string(s.max)), std::string::npos) << *row;
            if (!s.default_text.empty() && std::isdigit(static_cast<unsigned char>(s.default_text[0]))) {
                EXPECT_NE(row->find("default " + std::string(s.default_text)), std::string::npos) << *row;
            }
        }
    }
}

// Every key of the table is in the docs' example file, in its table, with
// the option it stands for in the comment.
TEST(Settings, TheDocsExampleFileHoldsEveryKey) {
    const std::vector<std::string> lines = lines_of(read_docs());
    std::size_t at = 0;
    while (at < lines.size() && lines[at] != "## The configuration file") ++at;
    while (at < lines.size() && lines[at] != "```toml") ++at;
    ASSERT_LT(at, lines.size()) << "no TOML example under \"The configuration file\"";
    struct entry {
        std::string table, line;
    };
    std::vector<entry> example;
    std::string table;
    for (++at; at < lines.size() && lines[at] != "```"; ++at) {
        const std::string &l = lines[at];
        if (l.rfind("[[", 0) == 0) table = l.substr(2, l.find("]]") - 2);
        else if (l.rfind("[", 0) == 0) table = l.substr(1, l.find(']') - 1);
        example.push_back({table, l});
    }
    for (const setting &s : settings()) {
        if (s.key.empty()) continue;
        SCOPED_TRACE(std::string(s.key));
        const std::size_t dot = s.key.find('.');
        const std::string outer = dot == std::string_view::npos ? "" : std::string(s.key.substr(0, dot));
        const std::string inner(dot == std::string_view::npos ? s.key : s.key.substr(dot + 1));
        const entry *found = nullptr;
        for (const entry &e : example) {
            if (s.key == "io" || s.key == "forces") {
                if (e.line.rfind(s.key == "io" ? "[[io]]" : "[forces]", 0) == 0) found = &e;
            } else if (e.table == outer && e.line.rfind(inner + " =", 0) == 0) {
                found = &e;
            }
        }
        ASSERT_NE(found, nullptr) << "the example file has no " << s.key;
        if (!s.flag.empty()) {
            EXPECT_NE(found->line.find(std::string(s.flag)), std::string::npos) << found->line;
        }
    }
}

}  // namespace
