// The settings table against what it feeds: the configuration file's
// checks, the command line's, and the option lists of docs/plc-host.md.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config_file.h"
#include "device.h"
#include "setting_options.h"
#include "settings.h"

namespace {

using namespace plc_host;

// A file that cannot be opened gives an empty string, not an error, so each test that reads the
// docs has to check that it got something before it trusts the lines.
std::string read_docs() {
    std::ifstream in(PLC_DOCS_DIR "/plc-host.md");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The newlines are dropped, a last line without one still counts, and an empty text gives no lines
// at all. A carriage return would stay on its line and break the exact comparisons with headings
// and fences below.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The process id keeps test processes running side by side out of each other's files, while the
// same name within one process overwrites the former text. The unnamed stream is closed at the end
// of its statement, so the text is on disk before the path is handed to load_config.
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

// Each row is compared with the names of the rows before it, then adds its own. A row may lack a
// flag or a key, but not both.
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
        // The bounds have to differ: a range of one value fails here as well as a reversed one.
        if (s.kind == setting_kind::integer) {
            EXPECT_LT(s.min, s.max);
        }
        // These comparisons come before the row's own names are added, or every row would clash
        // with itself. Empty names are never collected, so several rows without a flag, or without
        // a key, do not count as duplicates.
        for (std::string_view f : flags) EXPECT_NE(f, s.flag);
        for (std::string_view k : keys) EXPECT_NE(k, s.key);
        if (!s.flag.empty()) flags.push_back(s.flag);
        if (!s.key.empty()) keys.push_back(s.key);
        if (!s.flag.empty()) {
            // Addresses are compared, not contents: the lookup has to return this very row of the
            // table, not a copy or another row that looks alike.
            EXPECT_EQ(setting_of_flag(s.flag), &s);
        }
        if (!s.key.empty()) {
            EXPECT_EQ(setting_of_key(s.key), &s);
        }
        // A key the file reads goes where its kind says: a row whose target
        // does not fit would leave its key unread.
        using str = std::optional<std::string> config_file::*;
        using num = std::optional<int64_t> config_file::*;
        using on = std::optional<bool> config_file::*;
        using list = std::vector<std::string> config_file::*;
        using devices = std::vector<plc::io::device_config> config_file::*;
        // The order of these branches matters: a row without a key must have no target, and the
        // two special file forms decide the target before the kind is looked at. Only the
        // remaining rows are judged by kind.
        if (s.key.empty()) {
            EXPECT_TRUE(std::holds_alternative<std::monostate>(s.target));
        } else if (s.form == file_form::device_tables) {
            EXPECT_TRUE(std::holds_alternative<devices>(s.target));
        } else if (s.form == file_form::name_values) {
            EXPECT_TRUE(std::holds_alternative<list>(s.target));
        } else {
            switch (s.kind) {
                case setting_kind::text: EXPECT_TRUE(std::holds_alternative<str>(s.target)); break;
                case setting_kind::texts: EXPECT_TRUE(std::holds_alternative<list>(s.target)); break;
                case setting_kind::integer: EXPECT_TRUE(std::holds_alternative<num>(s.target)); break;
                case setting_kind::flag: EXPECT_TRUE(std::holds_alternative<on>(s.target)); break;
            }
        }
    }
}

// Whatever the file gets wrong is refused with the file, the line of the
// value and the key, and nothing of the file is used.
TEST(Settings, TheFileRefusesAWrongValueAtItsLine) {
    // Each message is what follows the file's path, starting with the line number. Some stop
    // early, such as "expected 1 to ", which leaves the upper bound open, so a change of that
    // limit does not break the case.
    const struct {
        const char *text, *says;
    } cases[] = {
        // The wrong type for the row's kind.
        {"tick_ms = \"20\"\n", ":1: tick_ms: expected a whole number"},
        {"module = 5\n", ":1: module: expected a text in double quotes"},
        {"[realtime]\nlock_memory = 1\n", ":2: realtime.lock_memory: expected true or false"},
        {"quiet_changes = 3\n", ":1: quiet_changes: expected a list of texts in double quotes"},
        {"trace = [\"IX0_0\",\n  7]\n", ":2: trace: expected a text in double quotes"},
        {"modbus = 1\n", ":1: modbus: expected a table [modbus]"},
        {"forces = 1\n", ":1: forces: expected a table [forces] of NAME = VALUE"},
        {"[forces]\nQX0_1 = 1.5\n", ":2: forces.QX0_1: expected a number, true or false"},
        {"io = 1\n", ":1: io: expected [[io]] tables, one per device"},
        // Out of bounds.
        {"\n# the digits\nreal_digits = 18\n", ":3: real_digits: expected 1 to 17, found 18"},
        {"[modbus]\nmax_clients = 0\n", ":2: modbus.max_clients: expected 1 to "},
        // Refused by the setting's own check.
        {"deadband = [\"LEVEL\"]\n", ":1: deadband: expected NAME=BAND, found \"LEVEL\""},
        {"deadband = [\"LEVEL=1\", \"TEMP=-1\"]\n", ":1: deadband: expected a number 0 or more after TEMP=, found \"-1\""},
        {"plc_id = \"ABC\"\n", ":1: plc_id: expected pairs of hexadecimal digits, found \"ABC\""},
        {"duration = \"3 parsecs\"\n", ":1: duration: expected"},
        {"[watchdog]\ntime = \"soon\"\n", ":2: watchdog.time: "},
        {"[realtime]\ncpu_latency_us = -5\n", ":2: realtime.cpu_latency_us: expected a whole number of microseconds"},
        {"[state]\ndir = \"\"\n", ":2: state.dir: expected a folder, found \"\""},
        {"[web]\ntoken = \"short\"\n", ":2: web.token: expected 16 to 256 printable characters"},
        {"[web]\nnames = [\"plc1\", \"a b\"]\n", ":2: web.names: expected a host name, found \"a b\""},
        // Unknown keys, with the keys known where they stand.
        {"colour = 1\n", ":1: unknown setting \"colour\" (known here: module, map, "},
        {"[modbus]\nport = 1502\n",
         ":2: unknown setting \"modbus.port\" (known here: listen, max_clients, idle_timeout_ms, frame_timeout_ms)"},
        {"[watchdog]\ntime = \"1s\"\n[watchdog.more]\nx = 1\n", ":3: unknown setting \"watchdog.more\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = write_file("refused.toml", c.text);
        std::string error;
        EXPECT_FALSE(load_config(path, &error));
        // Searching backwards from position 0 can only match at the start, so this asks whether
        // the error begins with the path and the expected words. Whatever follows them is free.
        EXPECT_EQ(error.rfind(path + c.says, 0), 0u) << error;
    }
}

// What the file says arrives where the command line's options take it
// from, in the forms the file may write it.
TEST(Settings, TheFileFillsItsSettings) {
    // The values are chosen for their forms: trace is a single text where a list is also allowed,
    // and cpu_latency_us is a bare number although it is kept as text. "IX0.4" needs its quotes,
    // since TOML reads a dot in a bare key as a nested table.
    const std::string path = write_file("good.toml",
                                        "module = \"lib/m.so\"\n"
                                        "trace = \"IX0_0\"\n"
                                        "quiet_changes = [\"QX0_1\", \"QX0_2\"]\n"
                                        "deadband = [\"IW0=0.5\"]\n"
                                        "real_digits = 6\n"
                                        "[realtime]\ncpu_latency_us = 0\npriority = 0\n"
                                        "[control]\nenabled = false\n"
                                        "[forces]\nQX0_1 = true\n\"IX0.4\" = 3\n");
    std::string error;
    const std::optional<config_file> c = load_config(path, &error);
    ASSERT_TRUE(c) << error;
    // A path counts from the file's folder.
    EXPECT_EQ(c->module, (std::filesystem::path(path).parent_path() / "lib/m.so").string());
    EXPECT_EQ(c->trace, std::vector<std::string>{"IX0_0"});
    EXPECT_EQ(c->quiet_changes, (std::vector<std::string>{"QX0_1", "QX0_2"}));
    EXPECT_EQ(c->deadband, std::vector<std::string>{"IW0=0.5"});
    EXPECT_EQ(c->real_digits, 6);
    EXPECT_EQ(c->cpu_latency_us, "0");
    // A 0 that was written has to arrive as 0. These fields are optionals, and an empty one equals
    // neither 0 nor false, so this line and the next also prove that the keys were read.
    EXPECT_EQ(c->rt_priority, 0);
    EXPECT_EQ(c->control_enabled, false);
    // A TOML table has no order: the forces come by name.
    EXPECT_EQ(c->force, (std::vector<std::string>{"IX0.4=3", "QX0_1=1"}));
    // Keys the file leaves out stay empty rather than taking a default here, which keeps "not set"
    // apart from any value that was set.
    EXPECT_FALSE(c->tick_ms);
    EXPECT_FALSE(c->watchdog);
}

// Each number of the file is held to its row's bounds: the edges are taken,
// one past them refused with the file, the line and the key.
TEST(Settings, TheFileHoldsEveryNumberToTheTableBounds) {
    for (const setting &s : settings()) {
        if (s.kind != setting_kind::integer || s.key.empty()) continue;
        SCOPED_TRACE(std::string(s.key));
        // Where 0 means off in the file, 0 is the lowest value taken, even if the row's own
        // minimum is higher.
        const std::string low = s.file_zero_is_off ? "0" : std::to_string(s.min);
        for (const std::string &fits : {low, std::to_string(s.max)}) {
            std::string error;
            EXPECT_TRUE(load_config(write_file("fits.toml", toml_setting(s.key, fits)), &error)) << error;
        }
        // One below the minimum is normally refused, but with a minimum of 1 and 0 meaning off,
        // that would be the permitted 0, so -1 is tried instead. With a minimum of 10 it is still
        // 9, which shows that only 0 is exempt, not the whole gap.
        const std::string below = std::to_string(s.file_zero_is_off && s.min == 1 ? -1 : s.min - 1);
        // For a plain row of 1 to 17 this tries 0 and 18. The sum needs room above the maximum, so
        // a row's bound cannot be the largest value of its type.
        for (const std::string &past : {below, std::to_string(s.max + 1)}) {
            const std::string path = write_file("past.toml", toml_setting(s.key, past));
            std::string error;
            EXPECT_FALSE(load_config(path, &error));
            const std::string line = s.key.find('.') == std::string_view::npos ? ":1: " : ":2: ";
            EXPECT_NE(error.find(path + line + std::string(s.key) + ": expected "), std::string::npos) << error;
            // Only the upper bound and the value found are compared; the wording of the lower
            // bound is left open.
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
        // A starting value that no maximum should equal, so the comparison after the parse shows
        // that the number was really stored.
        int64_t value = -7;
        add_setting(app, s.flag, value);
        const std::string flag(s.flag);
        // CLI11 takes a vector of arguments in reverse order, which is why the value stands before
        // its flag here and in the parses below.
        EXPECT_NO_THROW(app.parse(std::vector<std::string>{std::to_string(s.max), flag}));
        EXPECT_EQ(value, s.max);
        // Caught by hand rather than with EXPECT_THROW because the message is needed too. An
        // exception of another type is not caught here and fails the test.
        try {
            app.parse(std::vector<std::string>{std::to_string(s.max + 1), flag});
            ADD_FAILURE() << "one past the bound was taken";
        } catch (const CLI::ValidationError &e) {
            // The expected words come from check_bounds itself, so the test follows a change of
            // wording. They are searched for within the message because CLI11 may put the option's
            // name around them.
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
    // The whole string is compared, so the order of the keys is fixed as well as their names. The
    // top level is only searched for some of its entries, where tables appear in their brackets.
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
        // Builds the option as the docs write it, in backquotes: the flag, a space and the value's
        // name, or the flag alone when it takes no value.
        const std::string spelled =
            "`" + std::string(s.flag) + (s.value_name.empty() ? "" : " " + std::string(s.value_name)) + "`";
        const std::string *row = nullptr;
        // The row has to start with the option in a cell of its own, with exactly this spacing, so
        // a mention elsewhere in the text does not count. If several rows match, the last one is
        // used.
        for (const std::string &l : lines)
            if (l.rfind("| " + spelled + " |", 0) == 0) row = &l;
        ASSERT_NE(row, nullptr) << "no row | " << spelled << " | in docs/plc-host.md";
        if (s.kind == setting_kind::integer) {
            EXPECT_NE(row->find(std::to_string(s.min) + " to " + std::to_string(s.max)), std::string::npos) << *row;
            // Only a default that starts with a digit is looked for; an empty one or one given in
            // words is passed over. The cast is needed because isdigit is undefined for a negative
            // char.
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
    // The heading is found first and the fence after it, so a TOML block in an earlier section is
    // not taken for the example. Docs that could not be read leave no lines and end at the
    // assertion below.
    std::size_t at = 0;
    while (at < lines.size() && lines[at] != "## The configuration file") ++at;
    while (at < lines.size() && lines[at] != "```toml") ++at;
    ASSERT_LT(at, lines.size()) << "no TOML example under \"The configuration file\"";
    // A line of the example together with the table it stands in, since the same key name may
    // occur in more than one table.
    struct entry {
        std::string table, line;
    };
    std::vector<entry> example;
    std::string table;
    // The first step moves past the opening fence, and the closing one ends the example.
    for (++at; at < lines.size() && lines[at] != "```"; ++at) {
        const std::string &l = lines[at];
        // The double bracket has to be tested first, as "[[io]]" also starts with a single one and
        // would give "[io". Here "]]" is found at 4, so two characters from position 2 give "io".
        // The name is set before the line is stored, so a header belongs to its own table.
        if (l.rfind("[[", 0) == 0) table = l.substr(2, l.find("]]") - 2);
        else if (l.rfind("[", 0) == 0) table = l.substr(1, l.find(']') - 1);
        example.push_back({table, l});
    }
    for (const setting &s : settings()) {
        if (s.key.empty()) continue;
        SCOPED_TRACE(std::string(s.key));
        const std::size_t dot = s.key.find('.');
        // A key without a dot gets an empty table name, which matches the lines before the first
        // header, where the table is still empty.
        const std::string outer = dot == std::string_view::npos ? "" : std::string(s.key.substr(0, dot));
        const std::string inner(dot == std::string_view::npos ? s.key : s.key.substr(dot + 1));
        const entry *found = nullptr;
        for (const entry &e : example) {
            // These two keys are tables themselves, so no "key =" line exists for them and their
            // header is what counts.
            if (s.key == "io" || s.key == "forces") {
                if (e.line.rfind(s.key == "io" ? "[[io]]" : "[forces]", 0) == 0) found = &e;
            } else if (e.table == outer && e.line.rfind(inner + " =", 0) == 0) {
                // The line has to begin with the key and " =": "modbus.max_clients" needs
                // "max_clients =" at the start of a line under [modbus]. An indented or
                // commented-out key is not found.
                found = &e;
            }
        }
        ASSERT_NE(found, nullptr) << "the example file has no " << s.key;
        // A setting that exists only in the file has no option to name, so its line needs no
        // mention of one.
        if (!s.flag.empty()) {
            EXPECT_NE(found->line.find(std::string(s.flag)), std::string::npos) << found->line;
        }
    }
}

}  // namespace
