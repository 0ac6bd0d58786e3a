/*
 * Checks how a plug-in node behaves when no real plug-in runs behind it: failed loads, offline
 * placeholders, and the gate that guards a node during an offline render. The audio tests share
 * one order of calls: load a placeholder, prepare with a rate and a maximum block size, set the
 * inputs of the block, then process. Results are read back through the node's getters, since flags
 * such as silence and sidechain presence describe the block just processed. Two table-driven
 * suites cover the choice of format, name and error text, and the last test counts allocations on
 * the audio path.
 */
#include "engine/platform/thread.h"
#include "engine/plugins/plugin_node.h"
#include "tests/cpp/support/allocation_trap.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

struct LoadCase : test::NamedCase {
    std::string path;
    PluginFormat format;
    std::string error;
};

class PluginNodeLoad : public ::testing::TestWithParam<LoadCase> {};

// A missing plug-in fails with its format's first error text; the suffix ".clap" is matched
// exactly.
TEST_P(PluginNodeLoad, FailsWithTheFormatsError) {
    const LoadCase& c = GetParam();
    PluginNode n;
    EXPECT_FALSE(n.load_plugin(c.path, "0123"));
    // A failed load still records what was asked for: format, path and id stay readable although
    // nothing is loaded.
    EXPECT_EQ(n.format(), c.format);
    EXPECT_EQ(n.last_error(), c.error);
    EXPECT_EQ(n.module_path(), c.path);
    EXPECT_EQ(n.uid_string(), "0123");
    EXPECT_FALSE(n.is_loaded());
}

// The path "clap" has 4 characters against the 5 of ".clap", so it covers a path shorter than the
// suffix. It falls through to VST3, like the other paths that do not end in the exact suffix.
INSTANTIATE_TEST_SUITE_P(
    Table, PluginNodeLoad,
    ::testing::Values(
        LoadCase{{"clap"}, "/p/Synth.clap", PluginFormat::CLAP, "Failed to load CLAP plugin"},
        LoadCase{{"upper_case_clap_is_vst3"},
                 "/p/Synth.CLAP",
                 PluginFormat::VST3,
                 "Could not resolve binary inside VST3 bundle"},
        LoadCase{{"vst3"},
                 "/p/Verb.vst3",
                 PluginFormat::VST3,
                 "Could not resolve binary inside VST3 bundle"},
        LoadCase{
            {"short"}, "clap", PluginFormat::VST3, "Could not resolve binary inside VST3 bundle"}),
    test::CaseName{});

TEST(PluginNode, SandboxedStartFailsWithoutAHost) {
    PluginNode n;
    EXPECT_FALSE(n.load_sandboxed("/p/x.clap", "id", 4096, "/bin/worker", "/proj"));
    // The host's own text: the worker program does not exist.
    EXPECT_EQ(n.last_error(),
              "CreateProcessW sandbox worker failed (errno 2): No such file or directory");
    // The failed start leaves the node unsandboxed, yet the format was already taken from the
    // ".clap" path.
    EXPECT_FALSE(n.is_sandboxed());
    EXPECT_EQ(n.format(), PluginFormat::CLAP);
    EXPECT_FALSE(n.prepare(48000, 512)); // nothing to activate
}

// The first four strings are handed to the node; an empty one selects a fallback. The want_ fields
// hold what the node must report afterwards.
struct PlaceholderCase : test::NamedCase {
    std::string path, format, given_name, reason;
    std::string want_name, want_reason;
    PluginFormat want_format;
};

class PluginNodePlaceholder : public ::testing::TestWithParam<PlaceholderCase> {};

TEST_P(PluginNodePlaceholder, NamesAndReasons) {
    const PlaceholderCase& c = GetParam();
    PluginNode n;
    EXPECT_TRUE(
        n.load_offline_placeholder(c.path, "uid", c.format, c.given_name, c.reason, false, true));
    // A given name wins, then the file name without directory and extension, then a fixed text:
    // "/a/b/Reverb.vst3" gives "Reverb", and an empty path gives "Offline Plugin".
    EXPECT_EQ(n.plugin_name(), c.want_name);
    EXPECT_EQ(n.offline_reason(), c.want_reason);
    EXPECT_EQ(n.last_error(), c.want_reason);
    // Either source can make it CLAP: format "clap" beats a ".vst3" path, and a ".clap" path beats
    // format "vst3". With neither, VST3 is the default.
    EXPECT_EQ(n.format(), c.want_format);
    EXPECT_TRUE(n.is_offline_placeholder());
    EXPECT_TRUE(n.is_auto_bypassed());
    EXPECT_TRUE(n.is_instrument());
}

INSTANTIATE_TEST_SUITE_P(
    Table, PluginNodePlaceholder,
    ::testing::Values(
        PlaceholderCase{
            {"stem"}, "/a/b/Reverb.vst3", "", "", "gone", "Reverb", "gone", PluginFormat::VST3},
        PlaceholderCase{
            {"nothing"}, "", "", "", "", "Offline Plugin", "Plugin is offline", PluginFormat::VST3},
        PlaceholderCase{{"given_name_clap_format"},
                        "/a/x.vst3",
                        "clap",
                        "Name",
                        "",
                        "Name",
                        "Plugin is offline",
                        PluginFormat::CLAP},
        PlaceholderCase{
            {"clap_path"}, "/a/Comp.clap", "vst3", "", "r", "Comp", "r", PluginFormat::CLAP}),
    test::CaseName{});

TEST(PluginNode, PlaceholderActivatesAndPassesAudioThrough) {
    PluginNode n;
    n.load_offline_placeholder("/a/Delay.vst3", "u", "", "", "", false, false);
    EXPECT_FALSE(n.is_loaded());
    // A stale latency is planted so that the 0 below proves prepare resets it for a placeholder.
    n.set_latency_samples_for_test(99);
    EXPECT_TRUE(n.prepare(48000, 512));
    EXPECT_EQ(n.latency_samples(), 0);
    EXPECT_EQ(n.prepared_max_frames(), 512u);
    // The window is a quarter of a second: 48000 / 4 = 12000 frames.
    EXPECT_EQ(n.silence_window_frames(), 12000u);
    // A rate of 0 is accepted and must not shrink the silence window to 0; only the block size
    // changes here.
    EXPECT_TRUE(n.prepare(0, 256));
    EXPECT_EQ(n.silence_window_frames(), 12000u);
    EXPECT_TRUE(n.set_offline_render_mode(true));
    EXPECT_EQ(n.sleep_kind(), SleepKind::PluginOrSampler);
    for (bool silent : {false, true}) {
        std::vector<float> v(2 * 64, silent ? 0.0f : 0.3f);
        const std::vector<float> orig = v;
        AudioBlock b{v.data(), 64, 2};
        // The caller states whether the input is silent before each block, and the placeholder
        // hands that answer on as its output flag.
        n.input_silent = silent;
        n.process(b, 64);
        EXPECT_EQ(v, orig);
        EXPECT_EQ(n.output_silent, silent);
        EXPECT_FALSE(n.try_sleep(64)); // a placeholder never sleeps
    }
    EXPECT_EQ(n.processed_blocks(), 2u);
    EXPECT_EQ(n.sleep_blocks(), 0u);
    EXPECT_EQ(n.consume_diagnostics(), "");
}

TEST(PluginNode, EventQueueHoldsFiveHundredTwelveAndMasksData) {
    PluginNode n;
    ScheduledEvent e;
    e.data1 = 0xFF;
    e.data2 = 0x90;
    // 513 events are offered to 512 places, so the last one is dropped and the count stays at 512.
    for (int i = 0; i < 513; ++i)
        n.handle_event(e, static_cast<std::uint64_t>(i));
    EXPECT_EQ(n.pending_event_count(), 512);
    // A fresh node is needed: the full queue above would drop the event whatever its channel.
    PluginNode m;
    e.channel = 16;
    m.handle_event(e, 0); // no MIDI channel 17
    EXPECT_EQ(m.pending_event_count(), 0);
}

// The node as its host sees it: the sidechain arrives for one block only, mono feeds both.
TEST(PluginNode, SidechainLastsOneBlock) {
    PluginNode n;
    n.load_offline_placeholder("", "", "", "", "", false, false);
    n.prepare(44100, 64);
    const std::vector<float> mono(64, 0.5f);
    n.set_sidechain_input(mono.data(), 64, 1);
    std::vector<float> v(2 * 64, 0.0f);
    AudioBlock b{v.data(), 64, 2};
    n.process(b, 64);
    // The flag is read after process because it tells whether that block had a sidechain. The
    // first block uses up the input, so the second finds none.
    EXPECT_TRUE(n.has_sidechain_input());
    n.process(b, 64);
    EXPECT_FALSE(n.has_sidechain_input());
    n.set_sidechain_input(mono.data(), 65, 1); // larger than the buffers: refused
    n.process(b, 64);
    EXPECT_FALSE(n.has_sidechain_input());
    EXPECT_EQ(n.aux_output(0), nullptr);
}

// Starting a bypass crossfade from a mix of 0 moves the output linearly from wet to dry and
// reaches a mix of exactly 1.0 after 64 frames; 32 frames leave it at 0.5.
TEST(PluginNode, BypassCrossfadeIsLinearOverSixtyFourFrames) {
    PluginNode n;
    n.load_offline_placeholder("", "", "", "", "", false, false);
    // A placeholder starts out auto-bypassed, so that state is cleared before the manual bypass is
    // tried.
    n.clear_auto_bypass();
    n.prepare(48000, 64);
    n.begin_bypass_transition_for_test(true);
    EXPECT_TRUE(n.is_bypassed());
    std::vector<float> v(2 * 32, 1.0f); // dry input
    AudioBlock b{v.data(), 32, 2};
    n.process(b, 32);                    // keeps the dry copy
    std::fill(v.begin(), v.end(), 0.0f); // what the plug-in made of it
    n.bypass_crossfade(b, 32);
    // With dry at 1 and wet at 0 the output equals the mix: 1/64 at frame 0 and 32/64 = 0.5 at
    // frame 31. Index 2 * f picks the left sample of each interleaved pair.
    for (int f = 0; f < 32; ++f)
        EXPECT_FLOAT_EQ(v[2 * f], (f + 1) / 64.0f) << f;
    EXPECT_FLOAT_EQ(n.bypass_mix(), 0.5f);
    std::fill(v.begin(), v.end(), 1.0f);
    // Process runs again before the second half of the fade, so that the dry copy belongs to this
    // block.
    n.process(b, 32);
    std::fill(v.begin(), v.end(), 0.0f);
    n.bypass_crossfade(b, 32);
    EXPECT_EQ(n.bypass_mix(), 1.0f);
    EXPECT_FLOAT_EQ(v[2 * 31], 1.0f);
    // Leaving bypass through this call drops the mix from 1 to 0 at once, without a fade.
    n.bypass(false);
    EXPECT_EQ(n.bypass_mix(), 0.0f);
    EXPECT_FALSE(n.is_bypassed());
}

TEST(PluginNode, StateOfPlaceholders) {
    PluginNode in_process, sandboxed;
    in_process.load_offline_placeholder("a.vst3", "", "", "", "", false, false);
    sandboxed.load_offline_placeholder("b.vst3", "", "", "", "", true, false);
    EXPECT_TRUE(sandboxed.requires_callback_thread());
    EXPECT_FALSE(in_process.requires_callback_thread());
    in_process.set_serial_process_only(true);
    EXPECT_TRUE(in_process.requires_callback_thread());
    const std::vector<std::uint8_t> state = {1, 2, 3};
    // Only the sandboxed placeholder keeps state: it returns the stored bytes unchanged, while the
    // in-process one refuses them and reports an empty state.
    EXPECT_FALSE(in_process.set_component_state(state));
    EXPECT_TRUE(in_process.get_component_state().empty());
    EXPECT_TRUE(sandboxed.set_component_state(state));
    EXPECT_EQ(sandboxed.get_component_state(), state);
    EXPECT_TRUE(sandboxed.set_controller_state({9}));
    EXPECT_EQ(sandboxed.get_controller_state(), std::vector<std::uint8_t>{9});
    EXPECT_TRUE(in_process.flush_parameters());
    EXPECT_FALSE(in_process.params_flush_pending());
    EXPECT_FALSE(in_process.set_parameter(1, 0.5, false, 0));
    EXPECT_EQ(in_process.get_parameter_count(), 0);
    in_process.mark_latency_dirty_for_test();
    EXPECT_TRUE(in_process.latency_change_pending());
    // Consuming reads and clears the mark, so a second call answers false; the pending query
    // before it leaves the mark in place.
    EXPECT_TRUE(in_process.consume_latency_changed());
    EXPECT_FALSE(in_process.consume_latency_changed());
    EXPECT_FALSE(sandboxed.io_change_pending());
}

// With an offline render running on another thread, gated operations are refused and
// counted; on the rendering thread itself they run.
TEST(PluginNode, RenderGateRefusesOtherThreads) {
    // Declared before the node, which is given its address, so the gate is destroyed after the
    // node.
    RenderGate gate;
    PluginNode n;
    // The sandboxed flag matters here: such a placeholder accepts component state, so the success
    // further down shows that only the gate had refused it.
    n.load_offline_placeholder("a.vst3", "", "", "", "", true, false);
    n.set_render_gate(&gate);
    std::uint32_t render_thread = 0;
    std::thread renderer([&] { render_thread = current_thread_id(); });
    renderer.join();
    // The renderer thread has already ended; the test needs just an id that differs from its own.
    gate.open(render_thread);
    EXPECT_FALSE(n.flush_parameters());
    EXPECT_FALSE(n.set_parameter(1, 0.5, false, 0));
    EXPECT_THROW(
        {
            try {
                n.set_component_state({1});
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(
                    e.what(),
                    "PluginNode::set_component_state rejected: offline render in progress");
                // Rethrown so that the outer EXPECT_THROW still sees the exception once its text
                // is checked.
                throw;
            }
        },
        std::runtime_error);
    EXPECT_THROW(n.set_controller_state({1}), std::runtime_error);
    EXPECT_THROW(n.prime(8), std::runtime_error);
    // Five refusals: flush, set_parameter, both state setters and prime. The first two report
    // false, the other three throw.
    EXPECT_EQ(gate.rejections(), 5u);
    // A placeholder without parameters answers false here too, so the unchanged count below is
    // what shows that the gate was not involved.
    EXPECT_FALSE(n.set_parameter(1, 0.5, true, 0)); // from the render: never gated
    EXPECT_EQ(gate.rejections(), 5u);
    gate.open(current_thread_id());
    EXPECT_TRUE(n.flush_parameters());
    EXPECT_TRUE(n.set_component_state({1}));
    gate.close();
    EXPECT_NO_THROW(n.prime(8));
    EXPECT_EQ(gate.rejections(), 5u);
}

TEST(PluginNode, ProcessAndQueueDoNotAllocate) {
    PluginNode n;
    n.load_offline_placeholder("", "", "", "", "", false, false);
    n.prepare(48000, 256);
    std::vector<float> v(2 * 256, 0.2f);
    ScheduledEvent e;
    // The sample vector and prepare stay outside the lambda, so their allocations are not counted.
    // Each of the 50 rounds uses the full prepared block of 256 frames.
    EXPECT_EQ(test::count_realtime_allocations([&] {
                  for (int i = 0; i < 50; ++i) {
                      AudioBlock b{v.data(), 256, 2};
                      n.handle_event(e, 3);
                      n.set_sidechain_input(v.data(), 256, 2);
                      n.process(b, 256);
                      n.try_sleep(256);
                  }
              }),
              0u);
}

} // namespace
} // namespace sorvel
