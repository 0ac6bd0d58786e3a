// ClapPluginInstance blocks against the CLAP recorders: port configurations, mono folding,
// sidechain masks, event order and capacity, MIDI conversions, transport flags, the parameter
// queue and its hand-over between control threads and the block, and the allocation rule.
#include "engine/plugins/clap/clap_instance.h"
#include "engine/plugins/processing_thread.h"

#include "fixtures/clap_recorder_rig.h"
#include "support/allocation_trap.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace sorvel {
namespace {

using test::RecorderModule;

// ---- audio ---------------------------------------------------------------------------------

TEST(ClapProcessing, MonoInputReceivesTheAverageAndMonoOutputFeedsBothSides) {
    constexpr std::uint32_t kSeed = 32001;
    RecorderModule module(test::kClapRecorderFile);
    auto instance = test::make_clap_instance(module, test::kRecorderMonoId, 128);
    for (const std::uint32_t frames : {128u, 37u}) {
        test::StereoBlock block(frames, kSeed + frames);
        ASSERT_TRUE(block.run(*instance, frames));
        EXPECT_EQ(module.last_call().input_channels[0], 1u);
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float mono = (block.left[i] + block.right[i]) * 0.5f;
            ASSERT_EQ(block.out_left[i], mono) << i;
            ASSERT_EQ(block.out_right[i], mono) << i;
        }
    }
}

TEST(ClapProcessing, SidechainPortIsSilentWithAFullMaskUnlessFed) {
    RecorderModule module(test::kClapRecorderFile);
    auto instance = test::make_clap_instance(module, test::kRecorderId, 64);
    test::StereoBlock block(64, 32002);
    ASSERT_TRUE(block.run(*instance, 64));
    const sorvel_rec_call& bare = module.last_call();
    ASSERT_EQ(bare.input_count, 2u);
    EXPECT_EQ(bare.input_masks[0], 0u);
    EXPECT_EQ(bare.input_first[0][0], block.left[0]);
    EXPECT_EQ(bare.input_first[0][1], block.right[0]);
    EXPECT_EQ(bare.input_channels[1], 1u);
    EXPECT_EQ(bare.input_masks[1], 0x1u);
    EXPECT_EQ(bare.input_first[1][0], 0.0f);
    EXPECT_EQ(block.out_left, block.left);
    EXPECT_EQ(block.out_right, block.right);

    const float* side[1] = {block.side.data()};
    ASSERT_TRUE(block.run(*instance, 64, side, 1));
    EXPECT_EQ(module.last_call().input_masks[1], 0u);
    EXPECT_EQ(module.last_call().input_first[1][0], block.side[0]);
}

TEST(ClapProcessing, ExtraPortsReadZerosAndWriteAuxOrDiscard) {
    RecorderModule module(test::kClapRecorderFile);
    ClapPluginInstance instance;
    ASSERT_TRUE(instance.load(module.path(), test::kRecorderOddId));
    instance.set_multi_out_enabled(true);
    ASSERT_TRUE(instance.activate(48000.0, 1, 64));
    test::StereoBlock block(64, 32003);
    ASSERT_TRUE(block.run(instance, 64));
    const sorvel_rec_call& call = module.last_call();
    EXPECT_EQ(call.input_channels[1], 2u);
    EXPECT_EQ(call.input_masks[1], 0x3u);
    EXPECT_EQ(call.output_channels[1], 4u);
    ASSERT_NE(instance.aux_output(0), nullptr);
    EXPECT_EQ(instance.aux_output(0)->size(), 4u);
    EXPECT_EQ(block.out_left, block.left);
}

// Stereo pairs of the instance's own, and the audio passes as it came.
TEST(ClapProcessing, PluginWithoutPortsGetsStereoPairsOfItsOwn) {
    RecorderModule module(test::kClapRecorderFile);
    auto instance = test::make_clap_instance(module, test::kRecorderNoPortsId, 64);
    test::StereoBlock block(64, 32004);
    ASSERT_TRUE(block.run(*instance, 64));
    EXPECT_EQ(module.last_call().input_count, 1u);
    EXPECT_EQ(module.last_call().input_channels[0], 2u);
    EXPECT_EQ(module.last_call().output_channels[0], 2u);
    EXPECT_EQ(block.out_left, block.left);
    EXPECT_EQ(block.out_right, block.right);
}

TEST(ClapProcessing, RefusalsAndStatus) {
    RecorderModule module(test::kClapRecorderFile);
    auto instance = test::make_clap_instance(module, test::kRecorderId, 64, false);
    test::StereoBlock block(128);
    EXPECT_FALSE(block.run(*instance, 64));
    ASSERT_TRUE(instance->activate(48000.0, 1, 64));
    // Beyond the activated maximum the host's buffers would overflow.
    EXPECT_FALSE(block.run(*instance, 65));
    EXPECT_EQ(module.log().call_count, 0u);

    module.config().refuse_start = 1;
    instance->send_note_on(0, 60, 1.0f, 0, 1);
    EXPECT_FALSE(block.run(*instance, 64));
    EXPECT_FALSE(instance->processing());
    module.config().refuse_start = 0;
    // The note queued before the refused start arrives with the next block.
    ASSERT_TRUE(block.run(*instance, 64));
    EXPECT_EQ(module.last_call().event_count, 1u);
    EXPECT_EQ(module.log().start_count, 2u);

    module.config().process_status = CLAP_PROCESS_ERROR;
    EXPECT_FALSE(block.run(*instance, 64));
    EXPECT_EQ(instance->last_process_status(), CLAP_PROCESS_ERROR);
    module.config().process_status = CLAP_PROCESS_TAIL;
    EXPECT_TRUE(block.run(*instance, 64));
    EXPECT_EQ(instance->last_process_status(), CLAP_PROCESS_TAIL);
}

// ---- events --------------------------------------------------------------------------------

TEST(ClapProcessing, NoteBeforeParameterAtTheSameOffsetAndOffsetsAscend) {
    RecorderModule module(test::kClapRecorderInstrumentFile);
    auto instance = test::make_clap_instance(module, test::kRecorderInstrumentId, 64);
    test::StereoBlock block(64);
    // Queued in an order the block must not keep: parameter events are queued first.
    ASSERT_TRUE(instance->enqueue_param_value(1, 5.0, true, 7));
    ASSERT_TRUE(instance->enqueue_param_value(0, 3.0, true, 3));
    instance->send_note_on(0, 60, 0.5f, 7, 11);
    instance->send_note_on(0, 62, 0.5f, 5, 12);
    instance->send_control_change(0, 1, 64, 7);
    instance->send_note_expression(11, CLAP_NOTE_EXPRESSION_TUNING, 60, 0.25, 0);
    EXPECT_EQ(instance->pending_param_events(), 2);
    ASSERT_TRUE(block.run(*instance, 64));
    EXPECT_EQ(instance->pending_param_events(), 0);

    const sorvel_rec_call& call = module.last_call();
    ASSERT_EQ(call.event_count, 6u);
    const std::uint16_t types[] = {
        CLAP_EVENT_NOTE_EXPRESSION, CLAP_EVENT_PARAM_VALUE, CLAP_EVENT_NOTE_ON,
        CLAP_EVENT_NOTE_ON,         CLAP_EVENT_MIDI,        CLAP_EVENT_PARAM_VALUE};
    const std::uint32_t times[] = {0, 3, 5, 7, 7, 7};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(call.events[i].type, types[i]) << i;
        EXPECT_EQ(call.events[i].time, times[i]) << i;
    }
    EXPECT_EQ(call.events[2].key, 62);
    EXPECT_EQ(call.events[3].key, 60);
    EXPECT_EQ(call.events[3].value, 0.5);
    EXPECT_EQ(call.events[0].channel, -1);
    EXPECT_EQ(call.events[1].param_id, 0u);
    EXPECT_EQ(call.events[5].param_id, 1u);
    // Each block starts empty.
    ASSERT_TRUE(block.run(*instance, 64));
    EXPECT_EQ(module.last_call().event_count, 0u);
}

TEST(ClapProcessing, The513thNoteIsDroppedUntilTheNextBlock) {
    RecorderModule module(test::kClapRecorderInstrumentFile);
    ClapPluginInstance instance;
    ASSERT_TRUE(instance.load(module.path(), test::kRecorderInstrumentId));
    // Before the first activation there is no room at all.
    instance.send_note_on(0, 60, 1.0f, 0, 1);
    ASSERT_TRUE(instance.activate(48000.0, 1, 64));
    test::StereoBlock block(64);
    for (int i = 0; i < 513; ++i)
        instance.send_note_on(0, static_cast<std::int16_t>(i % 128), 1.0f,
                              static_cast<std::uint32_t>(i % 64), i);
    // MIDI has a vector of its own.
    instance.send_control_change(0, 7, 100, 0);
    ASSERT_TRUE(block.run(instance, 64));
    EXPECT_EQ(module.last_call().event_count, 513u);
    instance.send_note_off(0, 60, 0.0f, 0, 1);
    ASSERT_TRUE(block.run(instance, 64));
    EXPECT_EQ(module.last_call().event_count, 1u);
    EXPECT_EQ(module.last_call().events[0].type, CLAP_EVENT_NOTE_OFF);
}

struct MidiCase : test::NamedCase {
    int kind; // 0 control change, 1 channel pressure, 2 pitch bend, 3 poly pressure
    std::uint8_t channel, a, b;
    std::uint8_t expected[3];
};

class ClapMidiConversion : public ::testing::TestWithParam<MidiCase> {};

TEST_P(ClapMidiConversion, BytesAsTheTableGivesThem) {
    const MidiCase& c = GetParam();
    RecorderModule module(test::kClapRecorderInstrumentFile);
    auto instance = test::make_clap_instance(module, test::kRecorderInstrumentId, 64);
    switch (c.kind) {
    case 0:
        instance->send_control_change(c.channel, c.a, c.b, 2);
        break;
    case 1:
        instance->send_channel_pressure(c.channel, c.a, 2);
        break;
    case 2:
        instance->send_pitch_bend(c.channel, c.a, c.b, 2);
        break;
    default:
        instance->send_poly_pressure(c.channel, c.a, c.b, 2);
        break;
    }
    test::StereoBlock block(64);
    ASSERT_TRUE(block.run(*instance, 64));
    ASSERT_EQ(module.last_call().event_count, 1u);
    const sorvel_rec_event& e = module.last_call().events[0];
    EXPECT_EQ(e.type, CLAP_EVENT_MIDI);
    EXPECT_EQ(e.time, 2u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(e.midi[i], c.expected[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ClapMidiConversion,
    ::testing::Values(MidiCase{{"ControlChange"}, 0, 3, 7, 100, {0xB3, 7, 100}},
                      // The controller goes on as given, even beyond 7 bits.
                      MidiCase{{"ControllerAsGiven"}, 0, 0, 200, 1, {0xB0, 200, 1}},
                      MidiCase{{"ChannelHighBitsDropped"}, 0, 0x12, 1, 2, {0xB2, 1, 2}},
                      MidiCase{{"ChannelPressure"}, 1, 5, 0xFF, 0, {0xD5, 0x7F, 0}},
                      MidiCase{{"PitchBend"}, 2, 15, 0x81, 0xC0, {0xEF, 0x01, 0x40}},
                      MidiCase{{"PolyPressure"}, 3, 1, 0xBC, 0x90, {0xA1, 0x3C, 0x10}}),
    test::CaseName{});

// ---- transport -----------------------------------------------------------------------------

enum class Snapshot : std::uint8_t { None, Invalid, Stopped, Playing, PlayingLoop };

struct TransportCase : test::NamedCase {
    Snapshot snapshot;
    std::uint32_t flags;
};

class ClapTransport : public ::testing::TestWithParam<TransportCase> {};

TEST_P(ClapTransport, FlagsAndPositions) {
    RecorderModule module(test::kClapRecorderFile);
    auto instance = test::make_clap_instance(module, test::kRecorderId, 64);
    HostTransportSnapshot snapshot;
    snapshot.valid = GetParam().snapshot != Snapshot::Invalid;
    snapshot.playing = GetParam().snapshot >= Snapshot::Playing;
    snapshot.loop_active = GetParam().snapshot == Snapshot::PlayingLoop;
    snapshot.sample_rate = 48000.0;
    snapshot.position_samples = 72000;
    snapshot.ppq_position = 3.5;
    snapshot.tempo_bpm = 140.0;
    snapshot.time_sig_numerator = 7;
    snapshot.time_sig_denominator = 8;
    snapshot.loop_start_ppq = 2.0;
    snapshot.loop_end_ppq = 6.25;
    instance->set_transport(GetParam().snapshot == Snapshot::None ? nullptr : &snapshot);
    test::StereoBlock block(64);
    ASSERT_TRUE(block.run(*instance, 64));

    const sorvel_rec_call& call = module.last_call();
    ASSERT_TRUE(call.has_transport);
    const clap_event_transport_t& t = call.transport;
    EXPECT_EQ(t.header.size, 104u);
    EXPECT_EQ(t.header.type, CLAP_EVENT_TRANSPORT);
    EXPECT_EQ(t.flags, GetParam().flags);
    if (GetParam().flags == 0) {
        EXPECT_EQ(t.song_pos_beats, 0);
        EXPECT_EQ(t.tempo, 0.0);
        return;
    }
    constexpr std::int64_t kFactor = CLAP_BEATTIME_FACTOR;
    EXPECT_EQ(t.song_pos_beats, 7 * kFactor / 2);
    EXPECT_EQ(t.song_pos_seconds, 3 * kFactor / 2);
    EXPECT_EQ(t.tempo, 140.0);
    EXPECT_EQ(t.tempo_inc, 0.0);
    EXPECT_EQ(t.tsig_num, 7);
    EXPECT_EQ(t.tsig_denom, 8);
    EXPECT_EQ(t.bar_start, 0);
    EXPECT_EQ(t.bar_number, 0);
    EXPECT_EQ(t.loop_start_seconds, 0);
    const bool loop = GetParam().snapshot == Snapshot::PlayingLoop;
    EXPECT_EQ(t.loop_start_beats, loop ? 2 * kFactor : 0);
    EXPECT_EQ(t.loop_end_beats, loop ? 25 * kFactor / 4 : 0);
}

INSTANTIATE_TEST_SUITE_P(States, ClapTransport,
                         ::testing::Values(TransportCase{{"NoSnapshot"}, Snapshot::None, 0},
                                           TransportCase{{"NotValid"}, Snapshot::Invalid, 0},
                                           TransportCase{{"Stopped"}, Snapshot::Stopped, 15},
                                           TransportCase{{"Playing"}, Snapshot::Playing, 31},
                                           TransportCase{
                                               {"PlayingLoop"}, Snapshot::PlayingLoop, 95}),
                         test::CaseName{});

// ---- the parameter queue -------------------------------------------------------------------

TEST(ClapProcessing, ChangesWhileProcessingWaitForTheNextBlockOrAFlush) {
    RecorderModule module(test::kClapRecorderFile);
    auto instance = test::make_clap_instance(module, test::kRecorderId, 64);
    test::StereoBlock block(64);
    // Nothing queued: the flush has nothing to do and succeeds.
    EXPECT_TRUE(instance->flush_parameters());
    ASSERT_TRUE(block.run(*instance, 64));
    ASSERT_TRUE(instance->processing());

    EXPECT_TRUE(instance->set_parameter(0, 0.5, false, 0));
    EXPECT_EQ(instance->pending_param_events(), 1);
    EXPECT_EQ(module.log().flush_count, 0u);
    EXPECT_EQ(module.log().param_values[0], 0.0);
    ASSERT_TRUE(block.run(*instance, 64));
    EXPECT_EQ(module.log().param_values[0], 500000.0);
    EXPECT_EQ(instance->pending_param_events(), 0);

    // A control thread's flush of an active plug-in leaves the changes for the next block.
    EXPECT_TRUE(instance->enqueue_param_value(1, 9.0, false, 12));
    EXPECT_TRUE(instance->enqueue_param_value(1, 4.0, false, 3));
    EXPECT_TRUE(instance->flush_parameters());
    EXPECT_EQ(module.log().flush_count, 0u);
    EXPECT_EQ(instance->pending_param_events(), 2);
    {
        // Standing in for the processing thread, the flush hands them over in offset order,
        // and processing goes on.
        const ProcessingThreadScope acting;
        EXPECT_TRUE(instance->flush_parameters());
        EXPECT_TRUE(instance->processing());
        EXPECT_EQ(module.log().stop_count, 0u);
        EXPECT_EQ(module.log().flush_count, 1u);
        EXPECT_EQ(module.log().param_values[1], 9.0);
        EXPECT_EQ(instance->pending_param_events(), 0);

        // There a change is applied at once.
        EXPECT_TRUE(instance->enqueue_param_value(1, 2.0, false, 0));
        EXPECT_EQ(module.log().flush_count, 2u);
        EXPECT_EQ(module.log().param_values[1], 2.0);
        // From the audio side it always waits for the block.
        EXPECT_TRUE(instance->enqueue_param_value(1, 8.0, true, 0));
        EXPECT_EQ(instance->pending_param_events(), 1);
        EXPECT_EQ(module.log().param_values[1], 2.0);
    }

    instance->deactivate();
    EXPECT_FALSE(instance->flush_parameters());
}

TEST(ClapProcessing, AFullParameterQueueDropsFurtherChanges) {
    RecorderModule module(test::kClapRecorderFile);
    ClapPluginInstance instance;
    ASSERT_TRUE(instance.load(module.path(), test::kRecorderId));
    // Before the first activation a queued change has nowhere to go.
    EXPECT_TRUE(instance.enqueue_param_value(0, 1.0, true, 0));
    EXPECT_EQ(instance.pending_param_events(), 0);
    ASSERT_TRUE(instance.activate(48000.0, 1, 64));
    for (int i = 0; i < 600; ++i)
        EXPECT_TRUE(instance.enqueue_param_value(0, i, true, 0));
    EXPECT_EQ(instance.pending_param_events(), 512);
    test::StereoBlock block(64);
    ASSERT_TRUE(block.run(instance, 64));
    EXPECT_EQ(module.last_call().event_count, 512u);
    EXPECT_EQ(module.log().param_values[0], 511.0);
}

TEST(ClapProcessing, NoAllocationOnTheAudioPathOnceActivated) {
    RecorderModule module(test::kClapRecorderInstrumentFile);
    auto instance = test::make_clap_instance(module, test::kRecorderInstrumentId, 256);
    HostTransportSnapshot snapshot;
    snapshot.valid = true;
    snapshot.playing = true;
    instance->set_transport(&snapshot);
    test::StereoBlock block(256);
    // Warm-up block: start processing.
    ASSERT_TRUE(block.run(*instance, 256));
    const std::uint64_t allocations = test::count_realtime_allocations([&] {
        for (int b = 0; b < 8; ++b) {
            // A full block of every kind, so the sort works on its largest input.
            for (std::uint32_t i = 0; i < 600; ++i) {
                instance->send_note_on(0, 60, 1.0f, (i * 7) % 256, static_cast<std::int32_t>(i));
                instance->push_midi_event(0x90, 60, 100, (i * 5) % 256);
                instance->send_note_expression(-1, 0, 60, 0.5, (i * 3) % 256);
                instance->enqueue_param_value(i % 4, i, true, static_cast<std::int32_t>(i % 256));
            }
            EXPECT_TRUE(block.run(*instance, 256));
        }
    });
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(module.last_call().event_count, 4u * 512u);
}

// ---- the hand-over between control threads and the block ----------------------------------

// Two control threads storm two parameters with rising values, one of them also flushing
// (which leaves the changes to the blocks), while the audio thread runs blocks. Catches a plug-in
// entered from two threads at once (overlaps), changes reordered or torn on the way (order errors),
// and data races (TSan).
TEST(ClapProcessingConcurrency, ParameterStormsFromTwoControlThreadsDuringBlocks) {
    constexpr int kChanges = 4000;
    RecorderModule module(test::kClapRecorderFile);
    module.config().track_param_order = 1;
    auto instance = test::make_clap_instance(module, test::kRecorderId, 64);
    test::StereoBlock block(64);
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::thread audio([&] {
        while (!stop.load(std::memory_order_acquire)) {
            // Counts blocks that took the queue: a claimed instance refuses the block.
            if (block.run(*instance, 64))
                blocks.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // After every 255 changes a thread waits for two blocks to complete (the second one began
    // after its last change), so each thread has at most 255 changes queued, together they
    // never fill the 512-entry queue, and every change must arrive.
    auto storm = [&](std::uint32_t id, bool flush) {
        for (int i = 1; i <= kChanges; ++i) {
            if (i % 255 == 0) {
                const int seen = blocks.load(std::memory_order_relaxed);
                while (blocks.load(std::memory_order_relaxed) < seen + 2)
                    std::this_thread::yield();
            }
            instance->enqueue_param_value(id, i, false, 0);
            if (flush && i % 16 == 0)
                instance->flush_parameters();
        }
    };
    std::thread control_a(storm, 0u, false);
    std::thread control_b(storm, 1u, true);
    control_a.join();
    control_b.join();
    stop.store(true, std::memory_order_release);
    audio.join();
    // Whatever is still queued is handed over now; nothing else runs, so this thread stands in
    // for the processing thread.
    {
        const ProcessingThreadScope acting;
        EXPECT_TRUE(instance->flush_parameters());
    }

    const sorvel_rec_log& log = module.log();
    std::printf("blocks %d, parameter events %u, flushes %u\n", blocks.load(), log.param_events,
                log.flush_count);
    EXPECT_EQ(log.overlaps, 0u);
    EXPECT_EQ(log.param_order_errors, 0u);
    EXPECT_EQ(log.param_events, 2u * kChanges);
    EXPECT_EQ(instance->pending_param_events(), 0);
    EXPECT_EQ(log.param_values[0], kChanges);
    EXPECT_EQ(log.param_values[1], kChanges);
}

} // namespace
} // namespace sorvel
