// VST3PluginInstance processing against the recorder test plug-in: bus adaptation at several
// block sizes, events and parameter points at their offsets, the edit ring, flushing, the
// process context, state transfer, the audio path without allocation, and the two structures
// shared between threads (edit ring, controller values) under concurrent use.
#include "fixtures/vst3_instance_rig.h"
#include "support/allocation_trap.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

using namespace vst3;
using sorvel_test_plugin::RecorderBlock;
using sorvel_test_plugin::RecorderPoint;
using test::kRecorderBend;
using test::kRecorderCutoff;
using test::kRecorderInstrument;
using test::kRecorderMonoAdapter;
using test::kRecorderPassThrough;
using test::kRecorderSidechain;

constexpr double kRate = 48000.0;
constexpr std::int32_t kMaxBlock = 2048;

// Stereo input, output and sidechain buffers of one block: input left is a ramp, input right
// a constant, the sidechain another constant.
struct Buffers {
    explicit Buffers(std::int32_t frames)
        : in_l(frames), in_r(frames, 0.25f), out_l(frames, 9.0f), out_r(frames, 9.0f),
          side(frames, 0.125f) {
        for (std::int32_t k = 0; k < frames; ++k)
            in_l[static_cast<std::size_t>(k)] = static_cast<float>(k) / 4096.0f;
        in_ptrs[0] = in_l.data();
        in_ptrs[1] = in_r.data();
        out_ptrs[0] = out_l.data();
        out_ptrs[1] = out_r.data();
        side_ptrs[0] = side.data();
    }
    bool run(VST3PluginInstance& instance, std::int32_t frames, std::int32_t side_channels = 0) {
        return instance.process(in_ptrs, out_ptrs, frames, side_channels ? side_ptrs : nullptr,
                                side_channels);
    }
    std::vector<float> in_l, in_r, out_l, out_r, side;
    float* in_ptrs[2];
    float* out_ptrs[2];
    float* side_ptrs[1];
};

class Vst3InstanceProcess : public ::testing::Test {
protected:
    void SetUp() override {
        access_ = test::recorder_access();
        access_.reset();
    }
    std::unique_ptr<VST3PluginInstance> active_instance(const char* class_name,
                                                        bool multi_out = false) {
        auto instance = test::make_vst3_instance(test::kVst3RecorderBundle, class_name);
        instance->multi_out_enabled = multi_out;
        EXPECT_TRUE(instance->setup_processing(kRate, kMaxBlock, kRealtime));
        EXPECT_TRUE(instance->activate());
        access_.reset();
        return instance;
    }
    const RecorderBlock& block(int i) const { return access_.log->blocks[i]; }
    const Event& event(const RecorderBlock& b, int i) const {
        return access_.log->events[b.first_event + i];
    }
    const RecorderPoint& point(const RecorderBlock& b, int i) const {
        return access_.log->points[b.first_point + i];
    }
    std::string calls() const { return test::recorder_calls(access_); }

    test::RecorderAccess access_;
};

struct BlockCase : test::NamedCase {
    const char* class_name;
    std::int32_t frames;
};

class Vst3InstanceBlockSizes : public Vst3InstanceProcess,
                               public ::testing::WithParamInterface<BlockCase> {};

// Main out = main in + sidechain on the effect; the mono adapter hears (L + R) / 2 and is heard
// on both sides; the instrument's silent output is flagged. Every block reaches the plug-in
// whole, with the negotiated buses.
TEST_P(Vst3InstanceBlockSizes, AdaptsTheBusesAtEveryBlockSize) {
    const BlockCase& c = GetParam();
    auto instance = active_instance(c.class_name, /*multi_out=*/true);
    Buffers io(c.frames);
    ASSERT_TRUE(io.run(*instance, c.frames, 1));
    ASSERT_EQ(access_.log->block_count, 1);
    const RecorderBlock& b = block(0);
    EXPECT_EQ(b.frames, c.frames);
    EXPECT_EQ(b.process_mode, kRealtime);
    const std::string name = c.class_name;
    for (std::int32_t k = 0; k < c.frames; ++k) {
        const auto i = static_cast<std::size_t>(k);
        if (name == kRecorderSidechain) {
            ASSERT_FLOAT_EQ(io.out_l[i], io.in_l[i] + 0.125f) << k;
            ASSERT_FLOAT_EQ(io.out_r[i], io.in_r[i] + 0.125f) << k; // last channel repeats
            ASSERT_FLOAT_EQ(instance->extra_outputs[0][1][i], 0.125f) << k;
        } else if (name == kRecorderMonoAdapter) {
            const float mono = (io.in_l[i] + io.in_r[i]) * 0.5f;
            ASSERT_FLOAT_EQ(io.out_l[i], mono) << k;
            ASSERT_FLOAT_EQ(io.out_r[i], mono) << k;
        } else {
            ASSERT_EQ(io.out_l[i], 0.0f) << k;
        }
    }
    if (name == kRecorderSidechain) {
        EXPECT_EQ(b.num_inputs, 3);
        EXPECT_EQ(b.input_channels[0], 2);
        EXPECT_EQ(b.input_channels[1], 2);
        EXPECT_EQ(b.input_channels[2], 1);
        EXPECT_EQ(b.input_silence[1], 0u);
        EXPECT_EQ(b.input_silence[2], 1u); // an aux input without a signal is flagged silent
        EXPECT_EQ(b.num_outputs, 2);
        EXPECT_FALSE(instance->output_silent);
    } else if (name == kRecorderMonoAdapter) {
        EXPECT_EQ(b.input_channels[0], 1);
        EXPECT_EQ(b.output_channels[0], 1);
    } else {
        EXPECT_EQ(b.num_inputs, 0);
        EXPECT_EQ(b.num_outputs, 1);
        EXPECT_TRUE(instance->output_silent);
    }
}

std::vector<BlockCase> block_cases() {
    std::vector<BlockCase> cases;
    const std::pair<const char*, const char*> classes[] = {{"Sidechain", kRecorderSidechain},
                                                           {"MonoAdapter", kRecorderMonoAdapter},
                                                           {"Instrument", kRecorderInstrument}};
    for (const auto& [label, name] : classes)
        for (const std::int32_t frames : {1, 64, 512, kMaxBlock})
            cases.push_back({{std::string(label) + "_" + std::to_string(frames)}, name, frames});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(PreparedMaximum, Vst3InstanceBlockSizes,
                         ::testing::ValuesIn(block_cases()), test::CaseName());

TEST_F(Vst3InstanceProcess, RefusesBlocksBeyondThePreparedMaximumOrWhenInactive) {
    auto instance = active_instance(kRecorderSidechain);
    Buffers io(kMaxBlock + 1);
    EXPECT_FALSE(io.run(*instance, kMaxBlock + 1));
    EXPECT_FALSE(io.run(*instance, -1));
    instance->deactivate();
    EXPECT_FALSE(io.run(*instance, 64));
    EXPECT_EQ(access_.log->blocks_seen, 0);
}

// One event of each kind, its fields as the plug-in receives them.
struct EventCase : test::NamedCase {
    void (*send)(VST3PluginInstance&);
    std::uint16_t type;
    void (*check)(const Event&);
};

class Vst3InstanceEvents : public Vst3InstanceProcess,
                           public ::testing::WithParamInterface<EventCase> {};

TEST_P(Vst3InstanceEvents, ArriveAsTheirVst3Form) {
    auto instance = active_instance(kRecorderInstrument);
    GetParam().send(*instance);
    Buffers io(64);
    ASSERT_TRUE(io.run(*instance, 64));
    const RecorderBlock& b = block(0);
    ASSERT_EQ(b.event_count, 1);
    EXPECT_EQ(b.point_count, 0);
    const Event& e = event(b, 0);
    EXPECT_EQ(e.type, GetParam().type);
    EXPECT_EQ(e.sampleOffset, 9);
    EXPECT_EQ(e.busIndex, 0);
    GetParam().check(e);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Vst3InstanceEvents,
    ::testing::Values(
        EventCase{{"NoteOn"},
                  [](VST3PluginInstance& i) { i.send_note_on(3, 60, 0.5f, 9, 77); },
                  Event::kNoteOnEvent,
                  [](const Event& e) {
                      EXPECT_EQ(e.flags, Event::kIsLive);
                      EXPECT_EQ(e.noteOn.channel, 3);
                      EXPECT_EQ(e.noteOn.pitch, 60);
                      EXPECT_EQ(e.noteOn.velocity, 0.5f);
                      EXPECT_EQ(e.noteOn.noteId, 77);
                  }},
        EventCase{{"NoteOff"},
                  [](VST3PluginInstance& i) { i.send_note_off(2, 61, 0.25f, 9, -1); },
                  Event::kNoteOffEvent,
                  [](const Event& e) {
                      EXPECT_EQ(e.flags, 0);
                      EXPECT_EQ(e.noteOff.channel, 2);
                      EXPECT_EQ(e.noteOff.pitch, 61);
                      EXPECT_EQ(e.noteOff.velocity, 0.25f);
                      EXPECT_EQ(e.noteOff.noteId, -1);
                  }},
        EventCase{{"UnmappedControlChange"},
                  [](VST3PluginInstance& i) { i.send_control_change(0, 7, 100, 9); },
                  Event::kLegacyMIDICCOutEvent,
                  [](const Event& e) {
                      EXPECT_EQ(e.midiCCOut.controlNumber, 7);
                      EXPECT_EQ(e.midiCCOut.channel, 0);
                      EXPECT_EQ(e.midiCCOut.value, 100);
                      EXPECT_EQ(e.midiCCOut.value2, 0);
                  }},
        // Mapped on channels 0-15 only: channel 16 has no table entry.
        EventCase{{"ControlChangeOnChannel16"},
                  [](VST3PluginInstance& i) { i.send_control_change(16, 1, 5, 9); },
                  Event::kLegacyMIDICCOutEvent,
                  [](const Event& e) {
                      EXPECT_EQ(e.midiCCOut.controlNumber, 1);
                      EXPECT_EQ(e.midiCCOut.channel, 16);
                  }},
        EventCase{{"UnmappedChannelPressure"},
                  [](VST3PluginInstance& i) { i.send_channel_pressure(4, 0xFF, 9); },
                  Event::kLegacyMIDICCOutEvent,
                  [](const Event& e) {
                      EXPECT_EQ(e.midiCCOut.controlNumber, kAfterTouch);
                      EXPECT_EQ(e.midiCCOut.channel, 4);
                      EXPECT_EQ(e.midiCCOut.value, 0x7F);
                  }},
        EventCase{{"UnmappedPitchBend"},
                  [](VST3PluginInstance& i) { i.send_pitch_bend(1, 0x11, 0x40, 9); },
                  Event::kLegacyMIDICCOutEvent,
                  [](const Event& e) {
                      EXPECT_EQ(e.midiCCOut.controlNumber, kPitchBend);
                      EXPECT_EQ(e.midiCCOut.channel, 1);
                      EXPECT_EQ(e.midiCCOut.value, 0x11);
                      EXPECT_EQ(e.midiCCOut.value2, 0x40);
                  }},
        EventCase{{"PolyPressure"},
                  [](VST3PluginInstance& i) { i.send_poly_pressure(5, 64, 127, 9); },
                  Event::kPolyPressureEvent,
                  [](const Event& e) {
                      EXPECT_EQ(e.polyPressure.channel, 5);
                      EXPECT_EQ(e.polyPressure.pitch, 64);
                      EXPECT_EQ(e.polyPressure.pressure, 1.0f);
                      EXPECT_EQ(e.polyPressure.noteId, -1);
                  }},
        EventCase{{"NoteExpressionClampedHigh"},
                  [](VST3PluginInstance& i) { i.send_note_expression(12, kTuningTypeID, 1.5, 9); },
                  Event::kNoteExpressionValueEvent,
                  [](const Event& e) {
                      EXPECT_EQ(e.noteExpressionValue.noteId, 12);
                      EXPECT_EQ(e.noteExpressionValue.typeId, kTuningTypeID);
                      EXPECT_EQ(e.noteExpressionValue.value, 1.0);
                  }},
        EventCase{{"NoteExpressionClampedLow"},
                  [](VST3PluginInstance& i) { i.send_note_expression(12, kVolumeTypeID, -0.2, 9); },
                  Event::kNoteExpressionValueEvent,
                  [](const Event& e) { EXPECT_EQ(e.noteExpressionValue.value, 0.0); }}),
    test::CaseName());

// Offsets strictly increase in queueing order (5, 5, 4 become 5, 6, 7), events and mapped
// controllers alike, and whatever passes the block's end lands on its last frame.
TEST_F(Vst3InstanceProcess, EventsAndMappedControllersKeepTheirOrderInsideTheBlock) {
    auto instance = active_instance(kRecorderInstrument);
    instance->send_note_on(0, 60, 1.0f, 5, 1);
    instance->send_note_on(0, 64, 1.0f, 5, 2);
    instance->send_control_change(0, 1, 127, 4); // mapped: a point for Cutoff at 7
    instance->send_pitch_bend(0, 0, 64, 20);     // mapped: a point for Bend at 20
    instance->send_note_off(0, 60, 0.0f, 62, 1);
    instance->send_note_off(0, 64, 0.0f, 1000, 2);
    instance->send_channel_pressure(0, 10, 0);
    Buffers io(64);
    ASSERT_TRUE(io.run(*instance, 64));
    const RecorderBlock& b = block(0);
    ASSERT_EQ(b.event_count, 5);
    const std::int32_t offsets[] = {5, 6, 62, 63, 63};
    const std::uint16_t types[] = {Event::kNoteOnEvent, Event::kNoteOnEvent, Event::kNoteOffEvent,
                                   Event::kNoteOffEvent, Event::kLegacyMIDICCOutEvent};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(event(b, i).sampleOffset, offsets[i]) << i;
        EXPECT_EQ(event(b, i).type, types[i]) << i;
    }
    ASSERT_EQ(b.point_count, 2);
    EXPECT_EQ(point(b, 0).id, kRecorderCutoff);
    EXPECT_EQ(point(b, 0).offset, 7);
    EXPECT_EQ(point(b, 0).value, 1.0);
    EXPECT_EQ(point(b, 1).id, kRecorderBend);
    EXPECT_EQ(point(b, 1).offset, 20);
    EXPECT_EQ(point(b, 1).value, 8192.0 / 16383.0);

    // The next block starts afresh: offset 0 is accepted again.
    instance->send_note_on(0, 60, 1.0f, 0, 3);
    ASSERT_TRUE(io.run(*instance, 64));
    ASSERT_EQ(block(1).event_count, 1);
    EXPECT_EQ(event(block(1), 0).sampleOffset, 0);
}

// Points given with an offset land there (clamped into the block) in offset order, whatever
// order they were given in; edits pushed before the block come first, at offset 0, ahead of
// the block's own points for the same parameter.
TEST_F(Vst3InstanceProcess, ParameterChangesArriveAtTheirOffsetsAfterPendingEdits) {
    auto instance = active_instance(kRecorderSidechain);
    ASSERT_TRUE(instance->set_parameter(kRecorderCutoff, 0.1, false, 0)); // control: an edit
    ASSERT_TRUE(instance->set_parameter(kRecorderCutoff, 0.25, true, 17));
    ASSERT_TRUE(instance->set_parameter(kRecorderCutoff, 0.5, true, 40));
    ASSERT_TRUE(instance->set_parameter(kRecorderBend, 0.75, true, 300));
    ASSERT_TRUE(instance->set_parameter(kRecorderBend, 0.8, true, -4));
    Buffers io(256);
    ASSERT_TRUE(io.run(*instance, 256));
    const RecorderBlock& b = block(0);
    ASSERT_EQ(b.point_count, 5);
    const RecorderPoint expected[] = {{kRecorderCutoff, 0, 0.1},
                                      {kRecorderCutoff, 17, 0.25},
                                      {kRecorderCutoff, 40, 0.5},
                                      {kRecorderBend, 0, 0.8},
                                      {kRecorderBend, 255, 0.75}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(point(b, i).id, expected[i].id) << i;
        EXPECT_EQ(point(b, i).offset, expected[i].offset) << i;
        EXPECT_EQ(point(b, i).value, expected[i].value) << i;
    }
}

// The block path never calls the edit controller: a change given with an offset reaches it
// on the next control-side read.
TEST_F(Vst3InstanceProcess, OffsetChangesReachTheControllerFromTheControlSide) {
    auto instance = active_instance(kRecorderInstrument);
    instance->send_control_change(3, 1, 127, 0);
    ASSERT_TRUE(instance->set_parameter(kRecorderBend, 0.75, true, 8));
    Buffers io(64);
    ASSERT_TRUE(io.run(*instance, 64));
    EXPECT_EQ(calls().find("ctl.setParamNormalized"), std::string::npos) << calls();
    EXPECT_EQ(instance->get_parameter(kRecorderCutoff), 1.0);
    EXPECT_EQ(instance->get_parameter(kRecorderBend), 0.75);
    EXPECT_EQ(calls(), "ctl.setParamNormalized(10,1.0000)\nctl.setParamNormalized(11,0.7500)\n");
    access_.reset();
    instance->apply_controller_values(); // applied once only
    EXPECT_EQ(calls(), "");
}

TEST_F(Vst3InstanceProcess, EditRingHolds1023EditsAndWrapsAfterADrain) {
    auto instance = active_instance(kRecorderSidechain);
    for (int i = 0; i < 1023; ++i)
        ASSERT_TRUE(instance->push_parameter_edit(kRecorderCutoff, i / 1023.0)) << i;
    EXPECT_FALSE(instance->push_parameter_edit(kRecorderCutoff, 1.0));
    EXPECT_TRUE(instance->has_pending_edits());
    Buffers io(64);
    ASSERT_TRUE(io.run(*instance, 64));
    EXPECT_FALSE(instance->has_pending_edits());
    // 1023 edits of one parameter before the block: one point at offset 0, the newest.
    ASSERT_EQ(block(0).point_count, 1);
    EXPECT_EQ(point(block(0), 0).offset, 0);
    EXPECT_EQ(point(block(0), 0).value, 1022 / 1023.0);
    // The indices wrap: the next edits land in slots 1023 and 0 and arrive in order.
    EXPECT_TRUE(instance->push_parameter_edit(kRecorderCutoff, 0.75));
    EXPECT_TRUE(instance->push_parameter_edit(kRecorderBend, 1.0));
    ASSERT_TRUE(io.run(*instance, 64));
    ASSERT_EQ(block(1).point_count, 2);
    EXPECT_EQ(point(block(1), 0).value, 0.75);
    EXPECT_EQ(point(block(1), 1).id, kRecorderBend);
    EXPECT_FALSE(instance->has_pending_edits());
    ASSERT_TRUE(io.run(*instance, 64)); // empty ring: no points
    EXPECT_EQ(block(2).point_count, 0);
}

TEST_F(Vst3InstanceProcess, FlushDeliversPendingEditsInABlockOfNoFrames) {
    auto instance = active_instance(kRecorderSidechain);
    EXPECT_TRUE(instance->flush_parameters());
    EXPECT_EQ(access_.log->blocks_seen, 0); // nothing pending: no call
    ASSERT_TRUE(instance->push_parameter_edit(kRecorderBend, 0.3));
    EXPECT_TRUE(instance->flush_parameters());
    ASSERT_EQ(access_.log->blocks_seen, 1);
    EXPECT_EQ(block(0).frames, 0);
    EXPECT_EQ(block(0).num_inputs, 0);
    ASSERT_EQ(block(0).point_count, 1);
    EXPECT_EQ(point(block(0), 0).value, 0.3);
    instance->deactivate();
    EXPECT_FALSE(instance->flush_parameters());
}

// A component state restored supersedes the changes queued before it: an edit a flush already
// delivered in a block of no frames (kept for the next real block), a waiting edit and a point
// from the render side never reach the plug-in after it; a change queued after it does.
// Catches the restored value overridden at the next block by an older change.
TEST_F(Vst3InstanceProcess, ChangesQueuedBeforeARestoredStateNeverReachThePlugin) {
    auto instance = active_instance(kRecorderSidechain);
    ASSERT_TRUE(instance->push_parameter_edit(kRecorderBend, 0.3));
    ASSERT_TRUE(instance->flush_parameters());
    ASSERT_TRUE(instance->push_parameter_edit(kRecorderCutoff, 0.4));
    ASSERT_TRUE(instance->set_parameter(kRecorderCutoff, 0.5, true, 3));
    ASSERT_TRUE(instance->set_component_state(std::vector<std::uint8_t>(8, 1)));
    ASSERT_TRUE(instance->push_parameter_edit(kRecorderCutoff, 0.6));
    access_.reset();
    Buffers io(64);
    ASSERT_TRUE(io.run(*instance, 64));
    ASSERT_EQ(access_.log->blocks_seen, 1);
    const RecorderBlock& b = block(0);
    ASSERT_EQ(b.point_count, 1);
    EXPECT_EQ(point(b, 0).id, kRecorderCutoff);
    EXPECT_EQ(point(b, 0).value, 0.6);
}

// The render side's points and mapped controllers queued after a restore reach the next block,
// those before it never do. Catches the first block after a restore dropping every change
// queued since the restore with the older ones (a command's point, a scheduled event's, a
// sandbox worker's): the plug-in played the state while the newer value was read.
TEST_F(Vst3InstanceProcess, ChangesQueuedAfterARestoredStateReachTheNextBlock) {
    auto instance = active_instance(kRecorderInstrument);
    ASSERT_TRUE(instance->set_parameter(kRecorderCutoff, 0.5, true, 3));
    ASSERT_TRUE(instance->set_component_state(std::vector<std::uint8_t>(8, 1)));
    ASSERT_TRUE(instance->set_parameter(kRecorderBend, 0.7, true, 5));
    instance->send_control_change(0, 1, 127, 9); // CC 1 maps to Cutoff
    access_.reset();
    Buffers io(64);
    ASSERT_TRUE(io.run(*instance, 64));
    const RecorderBlock& b = block(0);
    ASSERT_EQ(b.point_count, 2);
    EXPECT_EQ(point(b, 0).id, kRecorderBend);
    EXPECT_EQ(point(b, 0).offset, 5);
    EXPECT_EQ(point(b, 0).value, 0.7);
    EXPECT_EQ(point(b, 1).id, kRecorderCutoff);
    EXPECT_EQ(point(b, 1).offset, 9);
    EXPECT_EQ(point(b, 1).value, 1.0);
    EXPECT_EQ(instance->get_parameter(kRecorderBend), 0.7);
    EXPECT_EQ(instance->get_parameter(kRecorderCutoff), 1.0);
}

// A value the render side owed the edit controller before a restore is handed over before the
// component takes the state, never after it. Catches the older value handed to the controller
// after the state, which a plug-in whose controller shares its values with its processor then
// played over the restored state.
TEST_F(Vst3InstanceProcess, ValuesOwedToTheControllerGoBeforeARestoredState) {
    auto instance = active_instance(kRecorderSidechain);
    ASSERT_TRUE(instance->set_parameter(kRecorderCutoff, 0.25, true, 0));
    access_.reset();
    ASSERT_TRUE(instance->set_component_state(std::vector<std::uint8_t>(8, 1)));
    instance->apply_controller_values();
    EXPECT_EQ(instance->get_parameter(kRecorderCutoff), 0.25);
    EXPECT_EQ(calls(), "ctl.setParamNormalized(10,0.2500)\nsetState(8)\n"
                       "ctl.setComponentState(8)\n")
        << calls();
}

struct ReactivationCase : test::NamedCase {
    void (*reactivate)(VST3PluginInstance&);
};

class Vst3InstanceReactivation : public Vst3InstanceProcess,
                                 public ::testing::WithParamInterface<ReactivationCase> {};

// Changes queued for the next block (points from the render side, an edit from a control
// thread) reach that block when an activation comes between, and the controller hears the
// render side's values. Catches an activation that emptied the block's parameter changes and
// dropped the values owed to the controller, so a value set before a render was never played.
TEST_P(Vst3InstanceReactivation, ChangesQueuedBeforeItReachTheNextBlockAndTheController) {
    auto instance = active_instance(kRecorderSidechain);
    ASSERT_TRUE(instance->set_parameter(kRecorderCutoff, 0.25, true, 0));
    ASSERT_TRUE(instance->set_parameter(kRecorderCutoff, 0.375, true, 40));
    ASSERT_TRUE(instance->set_parameter(kRecorderBend, 0.75, false, 0));
    GetParam().reactivate(*instance);
    ASSERT_TRUE(instance->active.load());
    // Read before the block, whose output changes would tell the controller again.
    EXPECT_EQ(instance->get_parameter(kRecorderCutoff), 0.375);
    EXPECT_EQ(instance->get_parameter(kRecorderBend), 0.75);
    access_.reset();
    Buffers io(256);
    ASSERT_TRUE(io.run(*instance, 256));
    const RecorderBlock& b = block(0);
    ASSERT_EQ(b.point_count, 3);
    const RecorderPoint expected[] = {
        {kRecorderCutoff, 0, 0.25}, {kRecorderCutoff, 40, 0.375}, {kRecorderBend, 0, 0.75}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(point(b, i).id, expected[i].id) << i;
        EXPECT_EQ(point(b, i).offset, expected[i].offset) << i;
        EXPECT_EQ(point(b, i).value, expected[i].value) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Vst3InstanceReactivation,
                         ::testing::Values(ReactivationCase{{"ProcessModeSwitch"},
                                                            [](VST3PluginInstance& in) {
                                                                ASSERT_TRUE(
                                                                    in.set_process_mode(kOffline));
                                                            }},
                                           ReactivationCase{{"NewConfiguration"},
                                                            [](VST3PluginInstance& in) {
                                                                in.deactivate();
                                                                ASSERT_TRUE(in.setup_processing(
                                                                    44100.0, 512, kRealtime));
                                                                ASSERT_TRUE(in.activate());
                                                            }}),
                         test::CaseName());

struct ContextCase : test::NamedCase {
    bool valid, playing, loop;
    std::uint32_t state;
};

class Vst3InstanceContext : public Vst3InstanceProcess,
                            public ::testing::WithParamInterface<ContextCase> {};

TEST_P(Vst3InstanceContext, CarriesTheTransportWhenValid) {
    const ContextCase& c = GetParam();
    auto instance = active_instance(kRecorderSidechain);
    HostTransportSnapshot transport;
    transport.valid = c.valid;
    transport.playing = c.playing;
    transport.loop_active = c.loop;
    transport.position_samples = 96000;
    transport.ppq_position = 4.0;
    transport.tempo_bpm = 140.0;
    transport.time_sig_numerator = 7;
    transport.time_sig_denominator = 8;
    transport.loop_start_ppq = 2.0;
    transport.loop_end_ppq = 6.0;
    instance->transport = &transport;
    Buffers io(32);
    ASSERT_TRUE(io.run(*instance, 32));
    const ProcessContext& ctx = block(0).context;
    ASSERT_TRUE(block(0).has_context);
    EXPECT_EQ(ctx.state, c.state);
    EXPECT_EQ(ctx.sampleRate, kRate);
    EXPECT_EQ(ctx.projectTimeSamples, c.valid ? 96000 : 0);
    EXPECT_EQ(ctx.tempo, c.valid ? 140.0 : 0.0);
    EXPECT_EQ(ctx.timeSigNumerator, c.valid ? 7 : 0);
    EXPECT_EQ(ctx.cycleEndMusic, c.loop && c.valid ? 6.0 : 0.0);
    EXPECT_EQ(ctx.systemTime, 0);
}

INSTANTIATE_TEST_SUITE_P(States, Vst3InstanceContext,
                         ::testing::Values(ContextCase{{"NoTransport"}, false, true, true, 0},
                                           ContextCase{{"Stopped"}, true, false, false, 0x2600},
                                           ContextCase{{"Playing"}, true, true, false, 0x2602},
                                           ContextCase{{"LoopStopped"}, true, false, true, 0x3604},
                                           ContextCase{{"LoopPlaying"}, true, true, true, 0x3606}),
                         test::CaseName());

class Vst3InstanceState : public Vst3InstanceProcess,
                          public ::testing::WithParamInterface<std::size_t> {};

TEST_P(Vst3InstanceState, RoundTripsByteForByte) {
    const std::size_t length = GetParam();
    const unsigned seed = 31 + static_cast<unsigned>(length);
    std::printf("state bytes seed %u\n", seed);
    std::mt19937 random(seed);
    std::vector<std::uint8_t> component(length), controller(length);
    for (auto& b : component)
        b = static_cast<std::uint8_t>(random() % 4 == 0 ? 0 : random());
    for (auto& b : controller)
        b = static_cast<std::uint8_t>(random());
    auto instance = active_instance(kRecorderSidechain);
    ASSERT_TRUE(instance->set_component_state(component));
    std::vector<std::uint8_t> read;
    EXPECT_TRUE(instance->get_component_state(read));
    EXPECT_EQ(read, component);
    // The controller hears the component state too.
    EXPECT_EQ(calls(), "setState(" + std::to_string(length) + ")\nctl.setComponentState(" +
                           std::to_string(length) + ")\n");
    ASSERT_TRUE(instance->set_controller_state(controller));
    EXPECT_TRUE(instance->get_controller_state(read));
    EXPECT_EQ(read, controller);
}

INSTANTIATE_TEST_SUITE_P(Lengths, Vst3InstanceState, ::testing::Values(1, 7, 8, 1000, 4099));

TEST_F(Vst3InstanceProcess, EmptyStateIsRefusedWithoutCallingThePlugin) {
    auto instance = active_instance(kRecorderSidechain);
    EXPECT_FALSE(instance->set_component_state({}));
    EXPECT_FALSE(instance->set_controller_state({}));
    EXPECT_EQ(calls(), "");
}

TEST_F(Vst3InstanceProcess, PrimeZeroRunsOneSilentBlockThenHandsOverTheState) {
    auto instance = active_instance(kRecorderSidechain);
    instance->prime(0);
    EXPECT_EQ(access_.log->blocks_seen, 1);
    EXPECT_EQ(block(0).frames, kMaxBlock);
    EXPECT_EQ(calls(), "ctl.setComponentState(5)\n");
    EXPECT_FALSE(instance->priming);
}

TEST_F(Vst3InstanceProcess, ParameterQueriesGoToTheController) {
    auto instance = active_instance(kRecorderSidechain);
    ParameterInfoResult info;
    ASSERT_TRUE(instance->get_parameter_info(1, info));
    EXPECT_EQ(info.id, kRecorderBend);
    EXPECT_EQ(info.title, "Bend");
    EXPECT_EQ(info.short_title, "Bnd");
    EXPECT_EQ(info.max, 100.0);
    EXPECT_EQ(info.plain_value, 50.0);
    EXPECT_EQ(info.display_string, "50.0");
    EXPECT_FALSE(instance->get_parameter_info(2, info));
    EXPECT_EQ(instance->param_display_for_normalized(kRecorderCutoff, 1.7), "100.0");
    double value = 0.0;
    ASSERT_TRUE(instance->param_normalized_for_display(kRecorderCutoff, "25", value));
    EXPECT_EQ(value, 0.25);
    EXPECT_FALSE(instance->param_normalized_for_display(kRecorderCutoff, "x", value));
}

// Once prepared, a block with events, offset points and pushed edits allocates nothing, for
// every bus layout (adaptation, mono paths, aux outputs), nor does a flush.
TEST_F(Vst3InstanceProcess, TheAudioPathAllocatesNothingOncePrepared) {
    for (const char* name :
         {kRecorderInstrument, kRecorderSidechain, kRecorderMonoAdapter, kRecorderPassThrough}) {
        auto instance = active_instance(name, /*multi_out=*/true);
        Buffers io(512);
        HostTransportSnapshot transport;
        transport.valid = true;
        instance->transport = &transport;
        const auto allocations = test::count_realtime_allocations([&] {
            for (int block = 0; block < 8; ++block) {
                instance->send_note_on(0, 60, 1.0f, 3, 1);
                instance->send_control_change(0, 1, 64, 10);
                instance->send_pitch_bend(0, 1, 2, 11);
                instance->send_channel_pressure(2, 3, 12);
                instance->send_poly_pressure(0, 60, 5, 13);
                instance->send_note_expression(1, kVolumeTypeID, 0.5, 14);
                instance->send_note_off(0, 60, 0.0f, 700, 1);
                instance->set_parameter(kRecorderBend, 0.5, true, 20);
                instance->push_parameter_edit(kRecorderCutoff, 0.5);
                io.run(*instance, block % 2 ? 512 : 1, 1);
            }
            instance->push_parameter_edit(kRecorderCutoff, 0.25);
            instance->flush_parameters();
        });
        EXPECT_EQ(allocations, 0u) << name;
    }
}

// Two producers (a control thread and a plug-in thread through the component handler) push
// edits while the audio thread drains them. Catches a lost or reordered edit: each producer's
// values must arrive increasing, and its last value must be the last one seen.
TEST_F(Vst3InstanceProcess, Vst3InstanceConcurrencyEditRingKeepsEachProducersOrder) {
    auto instance = active_instance(kRecorderSidechain);
    constexpr int kEdits = 20000;
    constexpr ParamID kIds[2] = {kRecorderCutoff, kRecorderBend};
    std::atomic<int> finished{0};
    const auto produce = [&](int p) {
        for (int i = 1; i <= kEdits; ++i) {
            const double v = static_cast<double>(i) / kEdits;
            bool queued = false;
            while (!queued) {
                queued = p == 0 ? instance->push_parameter_edit(kIds[p], v)
                                : instance->component_handler.performEdit(kIds[p], v) == kResultOk;
                if (!queued)
                    std::this_thread::yield();
            }
        }
        finished.fetch_add(1, std::memory_order_release);
    };
    std::thread control(produce, 0);
    std::thread plugin_thread(produce, 1);
    double last[2] = {0.0, 0.0};
    bool ordered = true;
    for (;;) {
        const bool done = finished.load(std::memory_order_acquire) == 2;
        instance->drain_parameter_edits();
        for (int32 q = 0; q < instance->input_changes.getParameterCount(); ++q) {
            IParamValueQueue* queue = instance->input_changes.getParameterData(q);
            const int p = queue->getParameterId() == kIds[0] ? 0 : 1;
            for (int32 i = 0; i < queue->getPointCount(); ++i) {
                int32 offset = 0;
                double v = 0.0;
                queue->getPoint(i, offset, v);
                ordered = ordered && v > last[p] && offset == 0;
                last[p] = v;
            }
        }
        instance->input_changes.reset();
        if (done && !instance->has_pending_edits())
            break;
    }
    control.join();
    plugin_thread.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(last[0], 1.0);
    EXPECT_EQ(last[1], 1.0);
}

// A control thread queues rounds of edits, restoring a component state after each round,
// while the audio thread drains. Catches an edit queued before a restore that reaches the
// plug-in after the drain has seen that restore, and an edit queued after it that is lost:
// every value drained belongs to the round of the restores the drain has seen, and the last
// round arrives whole.
TEST_F(Vst3InstanceProcess, Vst3InstanceConcurrencyARestoredStateDropsTheEditsQueuedBeforeIt) {
    auto instance = active_instance(kRecorderSidechain);
    constexpr int kRounds = 200;
    constexpr int kEdits = 50;
    const std::vector<std::uint8_t> state(8, 1);
    std::atomic<bool> finished{false};
    std::thread control([&] {
        for (int round = 0; round <= kRounds; ++round) {
            for (int k = 1; k <= kEdits; ++k) {
                // The round in the integer part, the edit's place in the fraction.
                const double v = round + static_cast<double>(k) / (kEdits + 1);
                while (!instance->push_parameter_edit(kRecorderCutoff, v))
                    std::this_thread::yield();
            }
            if (round < kRounds) {
                EXPECT_TRUE(instance->set_component_state(state));
            }
        }
        finished.store(true, std::memory_order_release);
    });
    bool in_round = true;
    double last = 0.0;
    for (;;) {
        const bool done = finished.load(std::memory_order_acquire);
        instance->drain_parameter_edits();
        if (IParamValueQueue* queue = instance->input_changes.getParameterData(0)) {
            int32 offset = 0;
            double v = 0.0;
            queue->getPoint(queue->getPointCount() - 1, offset, v);
            in_round = in_round && static_cast<std::uint32_t>(v) == instance->seen_state_epoch;
            last = v;
        }
        instance->input_changes.reset();
        if (done && !instance->has_pending_edits())
            break;
    }
    control.join();
    EXPECT_TRUE(in_round);
    EXPECT_EQ(instance->seen_state_epoch, static_cast<std::uint32_t>(kRounds));
    EXPECT_DOUBLE_EQ(last, kRounds + static_cast<double>(kEdits) / (kEdits + 1));
}

// A control thread restores a component state in rounds while the audio thread queues a point
// with an offset and drains, over and over. Catches a point queued after a restore that a drain
// drops, and a point queued before one that a drain after it keeps: a point reaches the block
// exactly when no restore came between its queueing and the drain.
TEST_F(Vst3InstanceProcess, Vst3InstanceConcurrencyPointsQueuedAfterARestoreSurviveIt) {
    auto instance = active_instance(kRecorderSidechain);
    constexpr std::uint32_t kRounds = 500;
    const std::vector<std::uint8_t> state(8, 1);
    std::atomic<std::uint32_t> restored{0};
    std::thread control([&] {
        for (std::uint32_t round = 1; round <= kRounds; ++round) {
            EXPECT_TRUE(instance->set_component_state(state));
            // Release pairs with the audio side's acquire load: a point it queues after that
            // load is queued after this restore.
            restored.store(round, std::memory_order_release);
            std::this_thread::yield();
        }
    });
    bool consistent = true;
    std::uint32_t round = 0;
    std::uint64_t kept = 0;
    while (round < kRounds) {
        round = restored.load(std::memory_order_acquire);
        instance->set_parameter(kRecorderCutoff, static_cast<double>(round), true, 0);
        const std::uint32_t queued_at = instance->seen_state_epoch;
        instance->drain_parameter_edits();
        const bool restore_between = instance->seen_state_epoch != queued_at;
        IParamValueQueue* queue = instance->input_changes.getParameterData(0);
        int32 offset = 0;
        double v = -1.0;
        if (queue)
            queue->getPoint(queue->getPointCount() - 1, offset, v);
        consistent = consistent && queued_at >= round && (queue != nullptr) == !restore_between &&
                     (!queue || v == static_cast<double>(round));
        kept += queue ? 1 : 0;
        instance->input_changes.reset();
    }
    control.join();
    EXPECT_TRUE(consistent);
    EXPECT_GT(kept, 0u);
    EXPECT_EQ(instance->seen_state_epoch, kRounds);
}

// The audio thread changes a parameter with an offset every block while a control thread
// reads it through the controller. Catches a value applied out of order or lost: the values
// read never go back, and the last one is applied in the end.
TEST_F(Vst3InstanceProcess, Vst3InstanceConcurrencyControllerSeesOffsetChangesInOrder) {
    auto instance = active_instance(kRecorderSidechain);
    ASSERT_TRUE(instance->set_parameter(kRecorderCutoff, 0.0, false, 0));
    constexpr int kBlocks = 5000;
    std::atomic<bool> audio_done{false};
    std::thread audio([&] {
        Buffers io(16);
        for (int i = 1; i <= kBlocks; ++i) {
            instance->set_parameter(kRecorderCutoff, static_cast<double>(i) / kBlocks, true, 0);
            io.run(*instance, 16);
        }
        audio_done.store(true, std::memory_order_release);
    });
    double seen = 0.0;
    bool monotonic = true;
    while (!audio_done.load(std::memory_order_acquire)) {
        instance->apply_controller_values();
        const double v = instance->controller->getParamNormalized(kRecorderCutoff);
        monotonic = monotonic && v >= seen;
        seen = v;
    }
    audio.join();
    EXPECT_TRUE(monotonic);
    EXPECT_EQ(instance->get_parameter(kRecorderCutoff), 1.0);
}

} // namespace
} // namespace sorvel
