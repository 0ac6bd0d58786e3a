/*
 * Exercises the simulated WinMM calls directly, without the engine's MIDI backend on top. Each
 * test adds a port to the simulated world, keeps its token, and opens it as device 0 through the
 * WinMM-style functions. The token drives the far side: it injects input, collects sent output and
 * removes the port. Input callbacks arrive partly on another thread, so they are gathered in a
 * mutex-guarded sink that the test polls and empties between steps.
 */
#include "engine/platform/sim/midi_winmm.h"
#include "engine/platform/sim/midi_world.h"
#include "tests/cpp/support/midi_sim_world.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

using namespace std::chrono_literals;
using sim::MidiPortDirection;
using test::eventually;
using test::midi_port;

struct Received {
    std::uint32_t message;
    std::uintptr_t param1;
    std::uintptr_t param2;
    std::thread::id thread;
};

// Must outlive the open handle, because closing it still sends a message through the instance
// pointer.
struct Sink {
    std::mutex mutex;
    std::vector<Received> calls;
    std::vector<Received> take() {
        std::lock_guard lock(mutex);
        // Moves the calls out and leaves the list empty, so each check sees only what arrived
        // since the previous one.
        return std::exchange(calls, {});
    }
};

// The instance value given at open carries the Sink pointer. The thread id is stored so the test
// can tell which thread made the call.
void record(sim::MidiInHandle, std::uint32_t message, std::uintptr_t instance, std::uintptr_t p1,
            std::uintptr_t p2) {
    auto* sink = reinterpret_cast<Sink*>(instance);
    std::lock_guard lock(sink->mutex);
    sink->calls.push_back({message, p1, p2, std::this_thread::get_id()});
}

class MidiSimWinmmConcurrency : public test::MidiSimWorld {};

// The port's own delivery thread calls back with WinMM's packing and millisecond stamps, and
// the buffer rules (queued buffers are returned by a reset and block a close) hold.
TEST_F(MidiSimWinmmConcurrency, DeliversThroughTheCallbackOnItsOwnThread) {
    const auto token = sim::sim_midi_add_port(midi_port(u"Keys", MidiPortDirection::Input));
    Sink sink;
    sim::MidiInHandle in = nullptr;
    ASSERT_EQ(sim::midi_in_open(&in, 0, record, reinterpret_cast<std::uintptr_t>(&sink),
                                sim::kCallbackFunction),
              sim::kMmNoError);
    sim::MidiInHandle second = nullptr;
    // The port is already held, so this open is refused. It passes 0 as the instance, which record
    // would dereference, so the refusal must not invoke the callback.
    EXPECT_EQ(sim::midi_in_open(&second, 0, record, 0, sim::kCallbackFunction), sim::kMmAllocated);
    // The open message has arrived by the time the open returns, so no polling is needed.
    auto opened = sink.take();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].message, sim::kMimOpen);

    char data[8] = {};
    sim::MidiHeader header;
    header.data = data;
    header.buffer_length = sizeof data;
    // A buffer has to be prepared before it can be queued; the same call succeeds two lines
    // further on.
    ASSERT_EQ(sim::midi_in_add_buffer(in, &header, sizeof header), sim::kMidiUnprepared);
    ASSERT_EQ(sim::midi_in_prepare_header(in, &header, sizeof header), sim::kMmNoError);
    ASSERT_EQ(sim::midi_in_add_buffer(in, &header, sizeof header), sim::kMmNoError);
    ASSERT_EQ(sim::midi_in_start(in), sim::kMmNoError);

    std::this_thread::sleep_for(20ms); // lets the stamp of the next message exceed 0 ms
    ASSERT_TRUE(sim::sim_midi_deliver(token, {0x90, 0x3C, 0x64}));
    ASSERT_TRUE(sim::sim_midi_deliver(token, {0xF0, 0x7E, 0x7F, 0xF7}));
    // The delivery thread may still be appending, so the size is read under the lock.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(sink.mutex);
        return sink.calls.size() == 2;
    }));
    const auto calls = sink.take();
    EXPECT_EQ(calls[0].message, sim::kMimData);
    // The status byte sits lowest: 0x90 + (0x3C << 8) + (0x64 << 16) = 0x643C90.
    EXPECT_EQ(calls[0].param1, 0x643C90u);
    EXPECT_GE(calls[0].param2, 20u);
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(calls[1].message, sim::kMimLongData);
    EXPECT_EQ(calls[1].param1, reinterpret_cast<std::uintptr_t>(&header));
    EXPECT_EQ(header.bytes_recorded, 4u);
    // The done flag marks the buffer as handed back. It is no longer queued, which sets up the
    // error case below.
    EXPECT_TRUE(header.flags & sim::kMhdrDone);
    EXPECT_EQ(std::memcmp(data, "\xF0\x7E\x7F\xF7", 4), 0);

    // With no buffer queued, long data is reported as an error.
    ASSERT_TRUE(sim::sim_midi_deliver(token, {0xF0, 0x01, 0xF7}));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(sink.mutex);
        return sink.calls.size() == 1;
    }));
    EXPECT_EQ(sink.take()[0].message, sim::kMimError);

    // The header is still prepared from before, so it can be queued again directly.
    ASSERT_EQ(sim::midi_in_add_buffer(in, &header, sizeof header), sim::kMmNoError);
    EXPECT_EQ(sim::midi_in_unprepare_header(in, &header, sizeof header), sim::kMidiStillPlaying);
    EXPECT_EQ(sim::midi_in_close(in), sim::kMidiStillPlaying);
    ASSERT_EQ(sim::midi_in_reset(in), sim::kMmNoError);
    const auto returned = sink.take();
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_EQ(returned[0].message, sim::kMimLongData);
    // A buffer returned by a reset carries no data, which tells it apart from a received message
    // of 4 bytes.
    EXPECT_EQ(header.bytes_recorded, 0u);
    EXPECT_EQ(sim::midi_in_unprepare_header(in, &header, sizeof header), sim::kMmNoError);
    EXPECT_EQ(sim::midi_in_close(in), sim::kMmNoError);
    EXPECT_EQ(sink.take().back().message, sim::kMimClose);
    EXPECT_FALSE(sim::sim_midi_port_open(token));
}

// Removal ends delivery and drops the device from the count, but the handle stays valid until its
// owner closes it.
TEST_F(MidiSimWinmmConcurrency, RemovedPortKeepsItsHandleButDeliversNothing) {
    const auto token = sim::sim_midi_add_port(midi_port(u"Keys", MidiPortDirection::Input));
    sim::MidiInHandle in = nullptr;
    ASSERT_EQ(sim::midi_in_open(&in, 0, nullptr, 0, sim::kCallbackNull), sim::kMmNoError);
    ASSERT_EQ(sim::midi_in_start(in), sim::kMmNoError);
    EXPECT_TRUE(sim::sim_midi_remove_port(token));
    EXPECT_FALSE(sim::sim_midi_deliver(token, {0x90, 0x3C, 0x64}));
    EXPECT_EQ(sim::midi_in_get_num_devs(), 0u);
    EXPECT_EQ(sim::midi_in_close(in), sim::kMmNoError);
}

TEST_F(MidiSimWinmmConcurrency, OutputTakesShortMessagesUntilItsPortIsGone) {
    const auto token = sim::sim_midi_add_port(midi_port(u"Synth", MidiPortDirection::Output));
    sim::MidiOutHandle out = nullptr;
    ASSERT_EQ(sim::midi_out_open(&out, 0, 0, 0, sim::kCallbackNull), sim::kMmNoError);
    EXPECT_EQ(sim::midi_out_short_msg(out, 0x643C90), sim::kMmNoError);
    // Makes one call fail, here the next one.
    sim::sim_midi_fail(sim::MidiFailPoint::OutShortMsg, 1);
    EXPECT_EQ(sim::midi_out_short_msg(out, 0x003C80), sim::kMmError);
    // The refused 0x003C80 must not appear among the sent messages. They are collected before the
    // port is removed.
    EXPECT_EQ(sim::sim_midi_take_sent(token), std::vector<std::uint32_t>{0x643C90});
    sim::sim_midi_remove_port(token);
    EXPECT_EQ(sim::midi_out_short_msg(out, 0x643C90), sim::kMmNoDriver);
    EXPECT_EQ(sim::midi_out_close(out), sim::kMmNoError);
}

} // namespace
} // namespace sorvel
