#include "engine/nodes/bus_node.h"
#include "engine/nodes/channel_strip.h"
#include "engine/nodes/master_strip.h"
#include "engine/plugins/plugin_node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

// Control threads change the mixer settings and read the meters while another thread
// processes: every shared field is an atomic, the output stays finite, and the last settings
// govern the next block. Catches a plain field shared across the threads (under TSan).
TEST(MixerNodeConcurrency, ControlChangesWhileProcessing) {
    MasterStrip master;
    master.set_sample_rate(48000);
    ChannelStrip strip;
    BusNode bus;
    std::atomic<bool> stop{false};
    std::atomic<bool> finite{true};
    std::thread audio([&] {
        std::vector<float> v(2 * 128);
        for (int i = 0; i < 3000; ++i) {
            std::fill(v.begin(), v.end(), 0.25f);
            AudioBlock b{v.data(), 128, 2};
            strip.process(b, 128);
            bus.process(b, 128);
            bus.try_sleep(128);
            master.process(b, 128);
            for (float s : v)
                if (!std::isfinite(s))
                    finite = false;
        }
        stop = true;
    });
    float sink = 0.0f;
    for (int i = 0; !stop; ++i) {
        master.set_gain(0.5f + 0.001f * static_cast<float>(i % 100));
        master.width_stage().set_state(i % 2 == 0, 1.5f, -2.0f, 1.0f, (i % 3) * 50.0f);
        master.set_width_anchor_slot(static_cast<std::uint32_t>(i % 4));
        master.set_loudness_enabled(i % 5 != 0);
        if (i % 7 == 0)
            master.request_loudness_reset();
        strip.set_pan(static_cast<float>(i % 21 - 10) / 10.0f);
        strip.set_muted(i % 11 == 0);
        bus.set_pan(-0.5f);
        bus.set_effectively_muted(i % 13 == 0);
        sink += master.meter().peak_left() + master.momentary_lufs() + strip.meter().rms_left() +
                bus.meter().peak_right() + master.cur_gain();
        std::this_thread::yield();
    }
    audio.join();
    EXPECT_TRUE(finite.load());
    EXPECT_TRUE(std::isfinite(sink));
    master.width_stage().set_enabled(false);
    master.set_gain(0.25f);
    master.snap_gain();
    std::vector<float> v(2 * 64, 1.0f);
    AudioBlock b{v.data(), 64, 2};
    master.process(b, 64);
    EXPECT_EQ(v[0], 0.25f);
}

// Events queued from two threads while the node processes: the queue keeps exactly 512 and
// never tears an entry.
TEST(PluginNodeConcurrency, EventsFromTwoThreads) {
    PluginNode node;
    node.load_offline_placeholder("", "", "", "", "", false, false);
    node.prepare(48000, 64);
    std::atomic<bool> go{false};
    auto producer = [&](std::uint8_t key) {
        while (!go) {
        }
        ScheduledEvent e;
        e.data1 = key;
        for (int i = 0; i < 400; ++i)
            node.handle_event(e, static_cast<std::uint64_t>(i));
    };
    std::thread a(producer, 60), b(producer, 61);
    std::thread audio([&] {
        std::vector<float> v(2 * 64, 0.0f);
        AudioBlock blk{v.data(), 64, 2};
        while (!go) {
        }
        for (int i = 0; i < 200; ++i) {
            node.process(blk, 64);
            node.try_sleep(64);
        }
    });
    go = true;
    a.join();
    b.join();
    audio.join();
    EXPECT_EQ(node.pending_event_count(), PluginNode::kMaxPendingEvents);
}

} // namespace
} // namespace sorvel
