#pragma once
// Shared set-up of the MIDI tests: a clean simulated MIDI world before and after each test, no
// JACK server reachable unless the test starts its own, and a bounded wait for conditions that
// the MIDI owner thread makes true within a few of its passes.
#include "engine/platform/sim/midi_services.h"
#include "engine/platform/sim/midi_world.h"
#include "tests/cpp/support/scoped_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace sorvel::test {

class MidiSimWorld : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        sim::sim_midi_reset_world();
        sim::sim_midi_services_reset();
    }

    ScopedEnv jack_server_{"JACK_DEFAULT_SERVER", "sorvel-test-no-server"};
    ScopedEnv jack_no_start_{"JACK_NO_START_SERVER", "1"};
    // The owner's start (a failing JACK client attempt among it) can outlast the product's
    // start-up budget on a loaded machine; tests that are not about the budget wait up to the
    // longest budget the override takes (a larger value would give the default 3000 ms), and
    // those that are set their own.
    ScopedEnv test_overrides_{"SORVEL_DEVICE_FREE_TEST", "1"};
    ScopedEnv startup_budget_{"SORVEL_TEST_WINDOWS_MIDI_STARTUP_TIMEOUT_MS", "10000"};
};

// Polls the condition every 2 ms until it holds or the time is up (generous: CI machines may be
// loaded); true when it held.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline sim::SimMidiPortSpec midi_port(std::u16string name, sim::MidiPortDirection direction,
                                      std::u16string interface_path = {}, bool unique = true) {
    sim::SimMidiPortSpec spec;
    spec.direction = direction;
    spec.name = std::move(name);
    spec.manufacturer_id = 65;
    spec.product_id = 7;
    spec.driver_version = 0x0100;
    spec.interface_path = std::move(interface_path);
    // One device per port: ports sharing an instance id would describe one endpoint.
    spec.instance_id = u"USB\\VID_0582&PID_0007\\" + spec.name;
    spec.hardware_ids = {u"USB\\VID_0582&PID_0007&REV_0100", u"USB\\VID_0582&PID_0007"};
    spec.friendly_name = spec.name;
    spec.manufacturer = u"Roland";
    spec.uniqueness = unique ? sim::SimMidiPortSpec::Uniqueness::Unique
                             : sim::SimMidiPortSpec::Uniqueness::LocationBound;
    return spec;
}

} // namespace sorvel::test
