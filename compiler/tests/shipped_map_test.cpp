// application/variables.json, the map plc-host carries for the shipped
// module, against the map plc-build writes for PROGRAM0 from program0.st:
// the same rows with the same names, kinds, types, codes and I/O cells.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace {

nlohmann::json read(const char *path) {
    std::ifstream f(path);
    return nlohmann::json::parse(f);
}

TEST(ShippedMap, AgreesWithTheGeneratedMapOfProgram0) {
    nlohmann::json kept = read(PLC_SOURCE_DIR "/application/variables.json");
    nlohmann::json generated = read(PLC_GENERATED_MAP);
    EXPECT_EQ(kept["program"], generated["program"]);
    EXPECT_EQ(kept["instance"], generated["instance"]);
    ASSERT_EQ(kept["variables"].size(), generated["variables"].size());
    for (size_t i = 0; i < kept["variables"].size(); ++i) {
        const auto &k = kept["variables"][i];
        const auto &g = generated["variables"][i];
        SCOPED_TRACE(k.dump());
        for (const char *field : {"index", "name", "address", "kind", "type", "type_code"}) EXPECT_EQ(k[field], g[field]) << field;
        EXPECT_EQ(k.value("symbol", ""), g.value("symbol", ""));
    }
}

}  // namespace
