// What the web page adds to the collector thread for each sample, beside
// what the collector itself does for it (decoding the trace bytes into a
// sample), measured side by side in one run. The cycle thread pays nothing
// for the page: it never sees it.
//
//   plc_web_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "module.h"
#include "session.h"
#include "variables.h"
#include "web/server.h"

namespace {

using namespace plc_host;

// A map of n BOOL variables (the built-in one when n is 46).
const variable_map &map_of(std::size_t n) {
    static std::map<std::size_t, variable_map> maps;
    auto it = maps.find(n);
    if (it != maps.end()) return it->second;
    std::string json = R"({"program": "P", "variables": [)";
    for (std::size_t i = 0; i < n; ++i)
        json += (i ? "," : "") + std::string(R"({"index": )") + std::to_string(i) + R"(, "name": "V)" +
                std::to_string(i) + R"(", "address": null, "kind": "internal", "type": "BOOL", "type_code": 15})";
    json += "]}";
    std::string error;
    return maps.emplace(n, *variable_map::parse(json, &error)).first->second;
}

const module &the_module() {
    static std::unique_ptr<module> m = [] {
        std::string error;
        auto opened = module::open(PLC_WEB_BENCH_MODULE, need_lifecycle | need_logs, &error);
        if (!opened) std::abort();
        return opened;
    }();
    return *m;
}

// The collector's own work for a sample: the trace bytes into a sample.
void CollectorDecode(benchmark::State &state) {
    const variable_map &map = map_of(static_cast<std::size_t>(state.range(0)));
    std::vector<uint8_t> bytes(map.size());
    uint64_t cycle = 0;
    for (auto _ : state) {
        sample s;
        s.cycle = ++cycle;
        std::vector<raw_value> values(map.size());
        std::size_t at = 0;
        for (const variable &v : map.all()) {
            values[v.index] = raw_value::from_bytes(v.vtype.element, bytes.data() + at, v.element().size);
            at += v.element().size;
        }
        s.values = std::move(values);
        bytes[cycle % bytes.size()] ^= 1;  // one value changes each cycle
        benchmark::DoNotOptimize(s);
    }
}

// The page's: the changes since the sample before, kept for the browsers.
void PageTakesSample(benchmark::State &state) {
    const variable_map &map = map_of(static_cast<std::size_t>(state.range(0)));
    web::server page(web::options{}, the_module(), map);
    session owner(the_module(), map);
    page.attach(owner);  // what the session traces; the session is never started
    sample s;
    s.values.assign(map.size(), 0);
    for (auto _ : state) {
        ++s.cycle;
        raw_value &v = s.values[s.cycle % s.values.size()];
        v = raw_value(v.word() ^ 1);
        page.take(s);
    }
}

BENCHMARK(CollectorDecode)->Arg(46)->Arg(1024);
BENCHMARK(PageTakesSample)->Arg(46)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
