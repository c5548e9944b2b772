// The master's safe outputs: while held, a device's coils and registers are
// written as 0 whatever the image holds, and the image's values come back
// when the hold ends. The device is plc-host's own Modbus server on a
// loopback port, with an image of its own that the test reads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "master.h"
#include "serve.h"

namespace {

using namespace std::chrono_literals;

// A device with two coils (its %QX0.0, %QX0.1) and one holding register
// (%QW1), served by a thread of its own.
class device {
public:
    device() {
        const std::vector<plc::modbus::location> locs = {
            {"C0", "%QX0.0", "BOOL", {}}, {"C1", "%QX0.1", "BOOL", {}}, {"R", "%QW1", "INT", {}}};
        std::string error;
        map_ = *plc::modbus::address_map::build(locs, {}, &error);
        io_ = std::make_unique<plc::modbus::pointer_io>(
            std::vector<plc::modbus::pointer_io::cell>{{&coils_[0], 1}, {&coils_[1], 1}, {&reg_, 2}});
        plc::modbus::options o;
        o.port = 0;
        o.listening = [this](uint16_t p) { port_.store(p); };
        thread_ = std::thread([this, o] { plc::modbus::serve(o, map_, *io_, stop_, [](const std::string &) {}); });
        for (int i = 0; i < 5000 && port_.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    }
    ~device() {
        stop_.store(true);
        thread_.join();
    }
    uint16_t port() const { return port_.load(); }
    uint8_t coil(int i) const { return std::atomic_ref<uint8_t>(const_cast<uint8_t &>(coils_[i])).load(); }
    int16_t reg() const { return std::atomic_ref<int16_t>(const_cast<int16_t &>(reg_)).load(); }

private:
    alignas(8) uint8_t coils_[2] = {};
    alignas(8) int16_t reg_ = 0;
    plc::modbus::address_map map_ = plc::modbus::address_map::builtin();
    std::unique_ptr<plc::modbus::pointer_io> io_;
    std::atomic<bool> stop_{false};
    std::atomic<uint16_t> port_{0};
    std::thread thread_;
};

// Waits (generously: the machine may be loaded) until `ok` holds.
bool eventually(const std::function<bool()> &ok) {
    for (int i = 0; i < 1000; ++i) {
        if (ok()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return ok();
}

TEST(IoMaster, HeldSafeOutputsAreWrittenAsZeroUntilTheHoldEnds) {
    device dev;
    ASSERT_NE(dev.port(), 0);
    alignas(8) uint8_t lamp = 1, horn = 1;
    alignas(8) int16_t setpoint = 1234;
    alignas(8) uint8_t input = 0;
    const std::vector<plc::io::cell_ref> cells = {{"LAMP", "%QX0.0", "BOOL", &lamp, 1},
                                                  {"HORN", "%QX0.1", "BOOL", &horn, 1},
                                                  {"SETPOINT", "%QW1", "INT", &setpoint, 2},
                                                  {"FEEDBACK", "%IX0.0", "BOOL", &input, 1}};
    std::string error;
    auto config = plc::io::parse_device("modbus-tcp://127.0.0.1:" + std::to_string(dev.port()) +
                                            "?co0-1=QX0.0&hr1=QW1&co0=IX0.0&period=10&timeout=500",
                                        &error);
    ASSERT_TRUE(config) << error;
    auto m = plc::io::master::create({*config}, cells, 10000000, &error);
    ASSERT_TRUE(m) << error;
    ASSERT_TRUE(m->start(nullptr, nullptr, &error)) << error;

    EXPECT_TRUE(eventually([&] { return dev.coil(0) == 1 && dev.coil(1) == 1 && dev.reg() == 1234; }))
        << "the program's outputs never reached the device: " << m->status().front().last_error;
    m->hold_outputs_safe(true);
    EXPECT_TRUE(eventually([&] { return dev.coil(0) == 0 && dev.coil(1) == 0 && dev.reg() == 0; }))
        << "held safe, the device still has " << int(dev.coil(0)) << int(dev.coil(1)) << " " << dev.reg();
    // Inputs are still read while the outputs are held: the device's coil 0
    // is 0 now, and the master reads it back into FEEDBACK.
    // (The cells are shared with the master's thread: atomic accesses, as
    // the cycle makes them.)
    std::atomic_ref<uint8_t>(input).store(1);
    EXPECT_TRUE(eventually([&] { return std::atomic_ref<uint8_t>(input).load() == 0; }));
    // The image is untouched, and comes back to the device with the hold's end.
    EXPECT_EQ(std::atomic_ref<uint8_t>(lamp).load(), 1);
    EXPECT_EQ(std::atomic_ref<int16_t>(setpoint).load(), 1234);
    m->hold_outputs_safe(false);
    EXPECT_TRUE(eventually([&] { return dev.coil(0) == 1 && dev.coil(1) == 1 && dev.reg() == 1234; }));
    m->stop();
}

// A program swapped in: the devices exchange the new program's cells, found
// by address and type (a variable renamed at its address is the same
// signal); a variable that has gone is said once, its output goes to the
// device as 0 and the old cells are never touched again.
TEST(IoMaster, RebindFollowsTheNewCellsByAddressAndAGoneOutputGoesToZero) {
    device dev;
    ASSERT_NE(dev.port(), 0);
    alignas(8) uint8_t lamp = 1, horn = 1, input = 0;
    alignas(8) int16_t setpoint = 1234;
    const std::vector<plc::io::cell_ref> before = {{"LAMP", "%QX0.0", "BOOL", &lamp, 1},
                                                   {"HORN", "%QX0.1", "BOOL", &horn, 1},
                                                   {"SETPOINT", "%QW1", "INT", &setpoint, 2},
                                                   {"FEEDBACK", "%IX0.0", "BOOL", &input, 1}};
    std::string error;
    auto config = plc::io::parse_device("modbus-tcp://127.0.0.1:" + std::to_string(dev.port()) +
                                            "?co0-1=QX0.0&hr1=QW1&co0=IX0.0&period=10&timeout=500",
                                        &error);
    ASSERT_TRUE(config) << error;
    auto m = plc::io::master::create({*config}, before, 10000000, &error);
    ASSERT_TRUE(m) << error;
    ASSERT_TRUE(m->start(nullptr, nullptr, &error)) << error;
    ASSERT_TRUE(eventually([&] { return dev.coil(0) == 1 && dev.coil(1) == 1 && dev.reg() == 1234; }));

    // The new program: LAMP renamed, HORN gone, SETPOINT and FEEDBACK kept,
    // each in cells of its own.
    alignas(8) uint8_t beacon = 0, new_input = 1;
    alignas(8) int16_t new_setpoint = 777;
    const std::vector<plc::io::cell_ref> after = {{"BEACON", "%QX0.0", "BOOL", &beacon, 1},
                                                  {"SETPOINT", "%QW1", "INT", &new_setpoint, 2},
                                                  {"FEEDBACK", "%IX0.0", "BOOL", &new_input, 1},
                                                  {"EXTRA", "%QX0.5", "BOOL", &beacon, 1}};
    const std::vector<std::string> gone = m->rebind(after);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_NE(gone[0].find("%QX0.1 (HORN)"), std::string::npos) << gone[0];
    EXPECT_NE(gone[0].find("as 0"), std::string::npos) << gone[0];

    EXPECT_TRUE(eventually([&] { return dev.coil(0) == 0 && dev.coil(1) == 0 && dev.reg() == 777; }))
        << "the device has " << int(dev.coil(0)) << int(dev.coil(1)) << " " << dev.reg();
    // The inputs land in the new cell: the device's coil 0 is BEACON's 0.
    EXPECT_TRUE(eventually([&] { return std::atomic_ref<uint8_t>(new_input).load() == 0; }));
    std::atomic_ref<uint8_t>(beacon).store(1);
    EXPECT_TRUE(eventually([&] { return dev.coil(0) == 1 && std::atomic_ref<uint8_t>(new_input).load() == 1; }));
    // The old cells: neither read (LAMP's 0 never reaches the device) nor written.
    std::atomic_ref<uint8_t>(input).store(7);
    std::atomic_ref<uint8_t>(lamp).store(0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(dev.coil(0), 1);
    EXPECT_EQ(std::atomic_ref<uint8_t>(input).load(), 7);
    m->stop();
}

}  // namespace
