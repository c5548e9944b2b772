// Waveform files: what vcd_writer writes, read back by a small VCD reader,
// and the file that plc-host run --vcd writes beside its JSON timeline.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vcd.h"

namespace plc_host {
namespace {

// A reader of the VCD subset a waveform viewer needs: the time unit, the
// declarations with their scopes, and the value changes in time order.
struct vcd_file {
    // Changes stay in file order. read_vcd expects the times to rise strictly, so the order in
    // this list is also time order.
    struct signal {
        std::string type;  // wire, real, ...
        unsigned width = 0;
        std::string path;  // scopes and name joined by '.'
        std::vector<std::pair<uint64_t, std::string>> changes;  // time, value text (bits or real)
    };
    std::string timescale;
    std::map<std::string, signal> by_id;
    // A lookup takes two steps, path to identifier and identifier to signal. The tests also use
    // operator[] on both maps, which adds an empty entry for a missing name, so they check that a
    // name exists first where that matters.
    std::map<std::string, std::string> id_of;  // path -> id
    // The last time stamp in the file, counted even when no value follows it.
    uint64_t end_time = 0;

    // The value text at `time`: the last change at or before it.
    std::string at(const std::string &path, uint64_t time) const {
        // Both lookups throw std::out_of_range for a path the file never declared, so a misspelt
        // name cannot pass as an empty value.
        const signal &s = by_id.at(id_of.at(path));
        // Stays empty when the first change comes after `time`.
        std::string v;
        for (const auto &[t, text] : s.changes)
            if (t <= time) v = text;
        return v;
    }
};

// Parses `text`; on a malformed file records a test failure and returns
// what it read so far.
vcd_file read_vcd(const std::string &text) {
    // Reads word by word in two phases: declarations until $enddefinitions, then time stamps and
    // values. The checks are EXPECTs, which do not return, so each is followed by a guard wherever
    // going on would use a bad value.
    vcd_file f;
    std::istringstream in(text);
    std::vector<std::string> scopes;
    std::string word;
    uint64_t now = 0;
    bool defining = true, have_time = false;
    // Collects the words of a section and swallows its $end. It also stops at the end of the
    // input, so a section cut short cannot loop for ever. It writes into the same `word` as the
    // main loop, so the section's keyword is gone afterwards.
    auto until_end = [&] {
        std::vector<std::string> words;
        while (in >> word && word != "$end") words.push_back(word);
        return words;
    };
    while (in >> word) {
        if (defining) {
            if (word == "$timescale") {
                auto w = until_end();
                // Rejoins the words with single blanks: "10" and "ms" on separate lines still give
                // "10 ms".
                for (const std::string &p : w) f.timescale += (f.timescale.empty() ? "" : " ") + p;
            } else if (word == "$scope") {
                auto w = until_end();
                // The two words are the scope's kind and its name; only the name goes into paths.
                EXPECT_EQ(w.size(), 2u);
                if (w.size() == 2) scopes.push_back(w[1]);
            } else if (word == "$upscope") {
                until_end();
                EXPECT_FALSE(scopes.empty());
                if (!scopes.empty()) scopes.pop_back();
            } else if (word == "$var") {
                auto w = until_end();
                EXPECT_EQ(w.size(), 4u) << "a $var with a blank in its reference";
                // Dropping the declaration means that later values for its identifier are reported
                // as undeclared too.
                if (w.size() != 4) continue;
                vcd_file::signal s;
                s.type = w[0];
                s.width = static_cast<unsigned>(std::stoul(w[1]));
                // With scopes P and AXIS open, a variable Q gets the path "P.AXIS.Q".
                for (const std::string &sc : scopes) s.path += sc + ".";
                s.path += w[3];
                // A duplicate is recorded as a failure, and the later declaration then replaces
                // the earlier one.
                EXPECT_EQ(f.by_id.count(w[2]), 0u) << "identifier used twice: " << w[2];
                EXPECT_EQ(f.id_of.count(s.path), 0u) << "name declared twice: " << s.path;
                f.id_of[s.path] = w[2];
                f.by_id[w[2]] = s;
            } else if (word == "$enddefinitions") {
                until_end();
                EXPECT_TRUE(scopes.empty()) << "a scope is left open";
                defining = false;
            } else if (word[0] == '$') {
                until_end();
            } else {
                ADD_FAILURE() << "unexpected " << word << " among the definitions";
            }
            continue;
        }
        // The values inside $dumpvars are read like other changes, so only its opening and closing
        // words are skipped.
        if (word == "$dumpvars" || word == "$end") continue;
        if (word[0] == '#') {
            uint64_t t = std::stoull(word.substr(1));
            // The first stamp may be any number, 0 included; after that each must be greater than
            // the one before, so equal stamps fail as well.
            EXPECT_TRUE(!have_time || t > now) << "time goes back or stands: #" << t << " after #" << now;
            now = t;
            have_time = true;
            f.end_time = t;
            continue;
        }
        std::string value, id;
        // Vectors, reals and strings put the identifier in a word of its own, while a single bit
        // has it attached: "b101 !" gives value 101 for "!", and "1!" gives value 1 for "!". A
        // single bit's word starts with its value, so an identifier beginning with b, r or s is
        // not mistaken for a prefix.
        if (word[0] == 'b' || word[0] == 'r' || word[0] == 's') {
            value = word.substr(1);
            in >> id;
        } else {
            value = word.substr(0, 1);
            id = word.substr(1);
        }
        auto it = f.by_id.find(id);
        // The comparison only records the failure; the test of `it` below is what keeps end() from
        // being dereferenced.
        EXPECT_NE(it, f.by_id.end()) << "value for an undeclared identifier " << id;
        EXPECT_TRUE(have_time) << "a value before the first time";
        if (it != f.by_id.end()) it->second.changes.emplace_back(now, value);
    }
    EXPECT_FALSE(defining) << "no $enddefinitions";
    return f;
}

// The integer a vector's bits stand for, read as `width`-bit two's complement.
int64_t vector_value(const std::string &bits, unsigned width, bool is_signed) {
    // The highest bit comes first, and any character other than '1' counts as 0. Text shorter than
    // the width works too, since the missing leading bits are zeros.
    uint64_t v = 0;
    for (char c : bits) v = (v << 1) | (c == '1' ? 1u : 0u);
    // Sign extension: 11111101 at width 8 is 253, bit 7 is set, and filling the bits from 8
    // upwards gives -3. Width 64 is left out because the pattern is already complete and a shift
    // by 64 is undefined.
    if (is_signed && width < 64 && ((v >> (width - 1)) & 1u)) v |= ~uint64_t{0} << width;
    return static_cast<int64_t>(v);
}

std::string read_text(const std::string &path) {
    // A file that cannot be opened gives an empty string, which read_vcd then reports as having no
    // $enddefinitions.
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(VcdTimescale, LargestUnitThatDividesTheTick) {
    // For 1500000 ns, 1 ms does not divide the tick but 100 us does, 15 times. The 60 s row
    // expects 60 units of 1 s although 10 s would divide it too: 1 s is the largest unit expected
    // here.
    const struct {
        uint64_t tick_ns;
        const char *unit;
        uint64_t per_cycle;
    } cases[] = {
        {20000000, "10 ms", 2}, {1000000, "1 ms", 1}, {2000000, "1 ms", 2}, {1500000, "100 us", 15},
        {1000000000, "1 s", 1}, {3, "1 ns", 3},       {250000, "10 us", 25}, {60000000000, "1 s", 60},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tick_ns);
        vcd_writer::timescale t = vcd_writer::timescale_of(c.tick_ns);
        EXPECT_EQ(t.unit, c.unit);
        EXPECT_EQ(t.per_cycle, c.per_cycle);
    }
}

TEST(VcdIdentifier, DistinctPrintableCodes) {
    std::map<std::string, std::size_t> seen;
    // The range '!' to '~' has 94 characters, so codes of one or two characters number 94 + 8836 =
    // 8930. Going to 20000 therefore forces the use of longer codes. A blank in a code would split
    // it into two words for a reader.
    for (std::size_t i = 0; i < 20000; ++i) {
        std::string id = vcd_writer::identifier(i);
        for (char c : id) ASSERT_TRUE(c >= '!' && c <= '~') << i;
        // emplace refuses a key already present, and the message then names both indices that
        // share the code.
        ASSERT_TRUE(seen.emplace(id, i).second) << id << " for " << i << " and " << seen[id];
    }
}

// A map with every kind of value the writer distinguishes.
const char kTypedMap[] = R"({"program": "P", "variables": [
  {"index": 0, "name": "RUN", "address": null, "kind": "internal", "type": "BOOL", "type_code": 15},
  {"index": 1, "name": "DELTA", "address": null, "kind": "internal", "type": "SINT", "type_code": 2},
  {"index": 2, "name": "COUNT", "address": null, "kind": "internal", "type": "UINT", "type_code": 7},
  {"index": 3, "name": "SPEED", "address": null, "kind": "internal", "type": "REAL", "type_code": 0},
  {"index": 4, "name": "POS", "address": null, "kind": "internal", "type": "LREAL", "type_code": 1},
  {"index": 5, "name": "AXIS.Q", "address": null, "kind": "block output", "type": "DINT", "type_code": 4},
  {"index": 6, "name": "A[3]", "address": null, "kind": "internal", "type": "LINT", "type_code": 5}
]})";

// An enumeration: a string signal carrying the enumerator's name.
TEST(VcdWriter, AnEnumerationReadsBackByName) {
    std::string error;
    auto map = variable_map::parse(R"({"program": "P", "variables": [
      {"index": 0, "name": "STATE", "address": null, "kind": "internal", "type": "INT", "type_code": 3,
       "enum": ["IDLE", "RUNNING", "DONE"]}]})", &error);
    ASSERT_TRUE(map) << error;
    // These are pointers, so `map` has to outlive their use.
    std::vector<const variable *> vars = {&map->all()[0]};
    char *buf = nullptr;
    std::size_t len = 0;
    // open_memstream sets buf and len when the stream is flushed or closed, and the buffer belongs
    // to the caller, who frees it.
    std::FILE *f = open_memstream(&buf, &len);
    ASSERT_NE(f, nullptr);
    {
        // The inner block ends the writer's life before the stream it writes to is closed.
        vcd_writer w(f, "P", vars, 20000000);
        // Pairs of cycle and value. At two units per cycle they land at times 2, 6, 10 and 12; the
        // last value, 7, lies past the three enumerators.
        for (auto [cycle, value] : {std::pair<uint64_t, uint64_t>{1, 0}, {3, 1}, {5, 2}, {6, 7}}) {
            sample s;
            s.cycle = cycle;
            s.values = {raw_value(value)};
            w.add(s);
        }
        EXPECT_TRUE(w.finish());
    }
    // Only after the close are buf and len final, and the text must be copied before the buffer is
    // freed.
    std::fclose(f);
    const std::string text(buf, len);
    std::free(buf);
    vcd_file v = read_vcd(text);
    ASSERT_EQ(v.id_of.count("P.STATE"), 1u) << text;
    EXPECT_EQ(v.by_id[v.id_of["P.STATE"]].type, "string");
    EXPECT_EQ(v.at("P.STATE", 2), "IDLE");
    EXPECT_EQ(v.at("P.STATE", 6), "RUNNING");
    EXPECT_EQ(v.at("P.STATE", 10), "DONE");
    EXPECT_EQ(v.at("P.STATE", 12), "7") << "a value past the last enumerator is its number";
}

// Keeps the float's own 32-bit pattern. Through double the pattern would differ: 1.5f is
// 0x3fc00000, but 1.5 is 0x3ff8000000000000.
raw_value bits_of(float f) { return std::bit_cast<uint32_t>(f); }
raw_value bits_of(double d) { return std::bit_cast<uint64_t>(d); }

// Four samples go in, but only those of cycles 1 and 4 differ in what a reader can see, so two
// values per signal must come out.
TEST(VcdWriter, TypedValuesReadBackAtTheirCycles) {
    std::string error;
    auto map = variable_map::parse(kTypedMap, &error);
    ASSERT_TRUE(map) << error;
    std::vector<const variable *> vars;
    for (const variable &v : map->all()) vars.push_back(&v);
    char *buf = nullptr;
    std::size_t len = 0;
    std::FILE *f = open_memstream(&buf, &len);
    ASSERT_NE(f, nullptr);
    {
        vcd_writer w(f, "P", vars, 20000000);  // 20 ms: unit 10 ms, 2 per cycle
        auto at = [&](uint64_t cycle, std::vector<raw_value> values) {
            sample s;
            s.cycle = cycle;
            s.values = std::move(values);
            w.add(s);
        };
        // The values follow the index order of kTypedMap: RUN, DELTA, COUNT, SPEED, POS, AXIS.Q,
        // A[3].
        at(1, {0, 0xfd /* -3 */, 65535, bits_of(1.5f), bits_of(-0.1), 0x80000000 /* INT32_MIN */, 7});
        at(2, {0, 0xfd, 65535, bits_of(1.5f), bits_of(-0.1), 0x80000000, 7});  // no change: nothing written
        at(4, {2 /* a BOOL byte other than 1 reads TRUE */, 0x7f, 0, bits_of(-2.25f), bits_of(1e300), 5,
               ~uint64_t{0} /* -1 */});
        at(5, {1, 0x7f, 0, bits_of(-2.25f), bits_of(1e300), 5, ~uint64_t{0}});  // BOOL 2 -> 1: the same
        EXPECT_TRUE(w.finish());
    }
    std::fclose(f);
    std::string text(buf, len);
    std::free(buf);
    vcd_file v = read_vcd(text);
    EXPECT_EQ(v.timescale, "10 ms");
    // Checked before the operator[] lookups below, which would add an entry for a missing name and
    // change the count.
    ASSERT_EQ(v.by_id.size(), 7u);
    EXPECT_EQ(v.by_id[v.id_of["P.RUN"]].type, "wire");
    EXPECT_EQ(v.by_id[v.id_of["P.RUN"]].width, 1u);
    EXPECT_EQ(v.by_id[v.id_of["P.DELTA"]].width, 8u);
    EXPECT_EQ(v.by_id[v.id_of["P.COUNT"]].width, 16u);
    EXPECT_EQ(v.by_id[v.id_of["P.SPEED"]].type, "real");
    EXPECT_EQ(v.by_id[v.id_of["P.POS"]].type, "real");
    ASSERT_EQ(v.id_of.count("P.AXIS.Q"), 1u) << "a member path is a scope";
    EXPECT_EQ(v.by_id[v.id_of["P.AXIS.Q"]].width, 32u);
    ASSERT_EQ(v.id_of.count("P.A(3)"), 1u) << "brackets would read as a bit select";
    EXPECT_EQ(v.by_id[v.id_of["P.A(3)"]].width, 64u);

    EXPECT_EQ(v.at("P.RUN", 2), "0");
    // 0xfd is 253 unsigned; only as 8-bit two's complement is it -3. COUNT on the next line has
    // all 16 bits set and must stay positive.
    EXPECT_EQ(vector_value(v.at("P.DELTA", 2), 8, true), -3);
    EXPECT_EQ(vector_value(v.at("P.COUNT", 2), 16, false), 65535);
    EXPECT_DOUBLE_EQ(std::stod(v.at("P.SPEED", 2)), 1.5);
    EXPECT_DOUBLE_EQ(std::stod(v.at("P.POS", 2)), -0.1);
    EXPECT_EQ(vector_value(v.at("P.AXIS.Q", 2), 32, true), INT32_MIN);
    // Cycle 4 is time 8; nothing between.
    EXPECT_EQ(v.at("P.RUN", 7), "0");
    EXPECT_EQ(v.at("P.RUN", 8), "1");
    EXPECT_EQ(vector_value(v.at("P.DELTA", 8), 8, true), 127);
    EXPECT_EQ(vector_value(v.at("P.COUNT", 8), 16, false), 0);
    EXPECT_DOUBLE_EQ(std::stod(v.at("P.SPEED", 8)), -2.25);
    EXPECT_DOUBLE_EQ(std::stod(v.at("P.POS", 8)), 1e300);
    EXPECT_EQ(vector_value(v.at("P.A(3)", 8), 64, true), -1);
    for (const auto &[id, s] : v.by_id) EXPECT_EQ(s.changes.size(), 2u) << s.path << ": one value at 2, one at 8";
    // Cycle 5 starts at 5 * 2 = 10 and ends where cycle 6 would start, at 12.
    EXPECT_EQ(v.end_time, 12u) << "the end of the last cycle (5) is dumped";
}

// The calls build on each other: a failed open leaves the recorder free for the next one, and only
// an open recording makes it refuse.
TEST(VcdRecorder, RefusesAnUnwritableFileAndASecondRecording) {
    std::string error;
    vcd_recorder r;
    EXPECT_FALSE(r.open("/nonexistent-dir/w.vcd", "P", {}, 1000000, &error));
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
    // The process id keeps test programs running at the same time out of each other's files.
    auto path = std::filesystem::temp_directory_path() / ("vcd_test_" + std::to_string(getpid()) + ".vcd");
    ASSERT_TRUE(r.open(path.string(), "P", {}, 1000000, &error)) << error;
    EXPECT_FALSE(r.open(path.string(), "P", {}, 1000000, &error));
    EXPECT_TRUE(r.close(&error)) << error;
    // The refused second open named the same path, so this also shows that it did not spoil the
    // file. Even with no variables the header is complete.
    vcd_file v = read_vcd(read_text(path.string()));
    EXPECT_EQ(v.timescale, "1 ms");
    std::filesystem::remove(path);
}

// plc-host run --json --vcd: every change of the timeline is in the file at
// its cycle's time, and the file holds the values the timeline began with.
TEST(VcdRun, TheFileAgreesWithTheTimeline) {
    auto dir = std::filesystem::temp_directory_path() / ("vcd_run_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string vcd = (dir / "run.vcd").string(), json = (dir / "run.json").string();
    std::string cmd = std::string(PLC_HOST_BINARY) + " --module " + PLC_MODULE_PATH + " --tick-ms 2 run " +
                      PLC_SCENARIOS_DIR + "/qx0_5_latch.scn --json --trace IX0_1 --vcd " + vcd + " > " + json;
    // system returns a wait status, so WIFEXITED has to hold before WEXITSTATUS means anything.
    int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << cmd;
    ASSERT_EQ(WEXITSTATUS(status), 0) << cmd;
    vcd_file v = read_vcd(read_text(vcd));
    EXPECT_EQ(v.timescale, "1 ms");
    EXPECT_EQ(v.id_of.size(), variable_map::builtin().size()) << "every variable is in the file";
    std::ifstream in(json);
    std::size_t changes = 0;
    uint64_t last_sampled = 0;
    // The timeline holds one JSON object per line.
    for (std::string line; std::getline(in, line);) {
        nlohmann::json e = nlohmann::json::parse(line);
        // Cycles begun while the run stops may have no sample: the file
        // reaches the last sample received, the cycle of at least the
        // samples' count, since the first sample is cycle 1's.
        if (e["event"] == "summary") last_sampled = e["samples"];
        if (e["event"] != "change" && e["event"] != "value") continue;
        const uint64_t time = e["cycle"].get<uint64_t>() * 2;  // 2 ms a cycle, in 1 ms units
        const std::string path = "PROGRAM0." + e["variable"]["name"].get<std::string>();
        // A change carries its new value under "to", a value event under "value". Comparing this
        // decimal text with the file's works for single bits; a wider variable reads back as
        // binary digits and would need vector_value.
        const std::string value = std::to_string(e[e["event"] == "change" ? "to" : "value"].get<int>());
        EXPECT_EQ(v.at(path, time), value) << path << " at cycle " << e["cycle"];
        if (e["event"] == "change") {
            ++changes;
            // A cycle is two units long, so time - 1 still lies in the cycle before: cycle 5
            // starts at 10, and 9 belongs to cycle 4.
            EXPECT_NE(v.at(path, time - 1), value) << path << " changes at cycle " << e["cycle"] << ", not before";
        }
    }
    EXPECT_GE(changes, 3u) << "the scenario sets and resets the latch";
    // Also keeps the unsigned subtraction below from wrapping at 0.
    ASSERT_GT(last_sampled, 0u);
    // With 50 samples the last is of cycle 50 or later, at time 100; the bound of 98 leaves one
    // cycle of slack.
    EXPECT_GE(v.end_time, 2 * last_sampled - 2);
    std::filesystem::remove_all(dir);
}

// The console's vcd command records from its line to vcd stop: a force made
// in between is in the file, and nothing after the stop.
TEST(VcdConsole, RecordsFromVcdToVcdStop) {
    auto dir = std::filesystem::temp_directory_path() / ("vcd_console_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string vcd = (dir / "c.vcd").string(), out = (dir / "out.txt").string();
    // The release comes after the first vcd stop, so it must leave no trace in the file. The
    // second vcd stop is a deliberate mistake.
    const std::string input = "wait 3 cycles\nvcd " + vcd + "\nwait 3 cycles\nforce QX0.1 1\nwait 5 cycles\nvcd stop\n"
                              "release\nwait 5 cycles\nvcd stop\nquit\n";
    // The temporary stream is closed at the end of this statement, so the input is complete before
    // the command reads it.
    std::ofstream(dir / "in.txt") << input;
    std::string cmd = std::string(PLC_HOST_BINARY) + " --module " + PLC_MODULE_PATH + " --tick-ms 2 console < " +
                      (dir / "in.txt").string() + " > " + out + " 2>&1";
    int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    const std::string said = read_text(out);
    EXPECT_EQ(WEXITSTATUS(status), 2) << "the second vcd stop is a mistake\n" << said;
    EXPECT_NE(said.find("recording every traced variable into " + vcd), std::string::npos) << said;
    EXPECT_NE(said.find("waveform written to " + vcd), std::string::npos) << said;
    EXPECT_NE(said.find("no waveform is being recorded"), std::string::npos) << said;
    vcd_file v = read_vcd(read_text(vcd));
    // References into a std::map stay valid when the next line's operator[] looks up or adds
    // another entry.
    const auto &q1 = v.by_id[v.id_of["PROGRAM0.QX0_1"]].changes;
    const auto &q6 = v.by_id[v.id_of["PROGRAM0.QX0_6"]].changes;
    // A third entry would mean that the release after the stop had been recorded.
    ASSERT_EQ(q1.size(), 2u) << "0 when the recording began, then the force";
    EXPECT_EQ(q1[0].second, "0");
    EXPECT_EQ(q1[1].second, "1");
    ASSERT_FALSE(q6.empty());
    EXPECT_EQ(q6.back().second, "1") << "the program's copy of the forced output";
    EXPECT_GT(q1[0].first, 0u) << "the file starts at the cycle of the vcd line, not at the start";
    std::filesystem::remove_all(dir);
}

// Both output streams are thrown away, so the exit status alone is judged.
TEST(VcdRun, AnUnwritableFileIsAUsageError) {
    std::string cmd = std::string(PLC_HOST_BINARY) + " --module " + PLC_MODULE_PATH +
                      " run --idle --duration 5cycles --vcd /nonexistent-dir/w.vcd > /dev/null 2>&1";
    int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
}  // namespace plc_host
