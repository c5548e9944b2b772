// device.h - one remote Modbus TCP I/O device of the I/O master: where it is,
// which of its coils, discrete inputs and registers map onto which located
// variables, how often it is polled and what its inputs do when it fails.
//
// On the command line a device is one text (--io), in the configuration file
// an [[io]] table with the same keys:
//
//   modbus-tcp://HOST:PORT?unit=1&di0-7=IX0.0&ir0-1=IW0&co0-3=QX0.0&hr10-11=QD2
//       &period=20&timeout=100&stale=200&fault=safe&safe.IW0=100&order=big
//
//   [[io]]
//   url = "modbus-tcp://HOST:PORT?unit=1"
//   map = ["di0-7=IX0.0", "ir0-1=IW0", "co0-3=QX0.0", "hr10-11=QD2"]
//   period_ms = 20       # timeout_ms, stale_ms alike
//   fault = "safe"       # or "keep"
//   order = "big"        # or "little"
//   safe = { IW0 = 100 }
//
// A map item TABLE FIRST[-LAST] = IEC names device addresses FIRST..LAST of
// a table (co coils, di discrete inputs, ir input registers, hr holding
// registers) and the IEC location the first of them lands on; the rest
// follow in order, bit after bit (IX0.7 is followed by IX1.0) or register
// after register (B and W take one, D two, L four, as the Modbus server counts
// them). An %I location is read from the device into the image; a %Q
// location is written from the image to the device (coils and holding
// registers only). The % of a location may be left out, which spares the
// shell and the URL the percent sign.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "map.h"

#include <toml++/toml.h>

namespace plc::io {

enum class fault_policy : uint8_t { keep, safe };

struct range_config {
    modbus::table space = modbus::table::coils;
    uint16_t first = 0;
    uint16_t count = 1;
    modbus::iec_address start;  // where device address `first` lands
    std::string text;           // as written, for messages
};

struct device_config {
    std::string text;  // the URL as given
    std::string host;
    uint16_t port = 502;
    int unit = 1;
    unsigned period_ms = 0;   // 0: one base tick of the module
    unsigned timeout_ms = 100;
    unsigned stale_ms = 0;    // 0: three poll periods plus the time-out
    fault_policy fault = fault_policy::safe;
    modbus::word_order order = modbus::word_order::big;
    std::vector<range_config> ranges;
    // Value an input takes when the device's inputs go stale (fault=safe),
    // by IEC location as written (without %); 0 for those not named. Kept
    // as written, so that it is checked against the type of the variable
    // at the location (master::create) without a rounding in between.
    struct safe_value {
        std::string text;   // 100, -5, 1.5, TRUE
        std::string where;  // FILE:LINE of a configuration file; empty from --io
    };
    std::map<std::string, safe_value> safe;

    // "HOST:PORT (unit N)", for messages.
    std::string name() const;
};

// Parses one --io text. nullopt with what is wrong in *error.
std::optional<device_config> parse_device(std::string_view url, std::string *error);
// Reads one [[io]] table of the configuration file. nullopt with what is
// wrong (naming the key) in *error.
std::optional<device_config> device_from_toml(const toml::table &t, std::string *error);

}  // namespace plc::io
