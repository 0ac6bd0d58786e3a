// The plug-in node over its in-process back ends, VST 3 and CLAP, run with the project's test
// plug-ins. Behaviour both formats share is one table parameterised by format.
#include "engine/graph/audio_graph.h"
#include "engine/graph/executor/graph_executor.h"
#include "engine/graph/thread_buffers.h"
#include "engine/platform/thread.h"
#include "engine/plugins/plugin_node.h"
#include "engine/plugins/processing_thread.h"
#include "engine/plugins/vst3/vst3_backend.h"
#include "tests/cpp/fixtures/clap_recorder_rig.h"
#include "tests/cpp/fixtures/pool_start.h"
#include "tests/cpp/fixtures/random_dag.h"
#include "tests/cpp/fixtures/vst3_instance_rig.h"
#include "tests/cpp/support/allocation_trap.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sorvel {
namespace {

// Where a test plug-in lives and how a node names it.
struct PluginRef {
    std::string path;
    // For VST 3 this is the class id as text, found in the bundle by class name; for CLAP it is
    // the plug-in's own id string.
    std::string uid;
};

// Asks the bundle for the id of the class named class_name, so a test depends on the class name
// and not on a copied id.
PluginRef vst3_ref(const char* bundle, const char* class_name) {
    return {test::test_plugin_path(bundle), test::vst3_class_uid_text(bundle, class_name)};
}

PluginRef clap_ref(const char* file, const char* id) {
    return {test::test_plugin_path(file), id};
}

// The checks here are EXPECT and not ASSERT because ASSERT needs a void function. A failed load is
// therefore reported, but the caller still gets a node and its test runs on. The rate is fixed at
// 48000; max_block is the largest block the caller may then process.
std::unique_ptr<PluginNode> loaded_node(const PluginRef& ref, std::int32_t max_block = 512) {
    auto node = std::make_unique<PluginNode>();
    EXPECT_TRUE(node->load_plugin(ref.path, ref.uid)) << node->last_error();
    EXPECT_TRUE(node->prepare(48000, max_block));
    return node;
}

// The gain effect and the sine instrument of one format; both formats' gains share one
// signal path (unity at normalized 0.5, delayed by the reported latency).
struct FormatCase : test::NamedCase {
    PluginFormat format;
    // A function rather than a ready PluginRef: the case objects are namespace-scope constants,
    // and this way the path and class lookup run inside the test and not during static
    // initialisation.
    std::function<PluginRef()> gain;
    std::function<PluginRef()> sine;
    bool set_waits_for_flush; // a control-thread change waits in a queue until flushed
    // The result expected when the node is handed back the controller state it has just returned.
    // The CLAP node returns an empty one, so its case expects false.
    bool has_controller_state;
};

// The first inner braces fill the NamedCase base; the other values follow the field order of
// FormatCase, so a new field needs a value here and in the CLAP case.
const FormatCase kVst3Case{{"Vst3"},
                           PluginFormat::VST3,
                           [] { return vst3_ref(test::kVst3GainBundle, "Sorvel Test Gain"); },
                           [] { return vst3_ref(test::kVst3SineBundle, "Sorvel Test Sine"); },
                           true,
                           true};
const FormatCase kClapCase{{"Clap"},
                           PluginFormat::CLAP,
                           [] { return clap_ref(test::kClapGainFile, test::kClapGainId); },
                           [] { return clap_ref(test::kClapSineFile, test::kClapSineId); },
                           false,
                           false};

class PluginNodeFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PluginNodeFormat, LoadsAndRunsTheGainEffect) {
    const FormatCase& c = GetParam();
    auto node = loaded_node(c.gain());
    EXPECT_TRUE(node->is_loaded());
    EXPECT_EQ(node->format(), c.format);
    EXPECT_EQ(node->plugin_name(), "Sorvel Test Gain");
    EXPECT_FALSE(node->plugin_vendor().empty());
    EXPECT_FALSE(node->is_instrument());
    EXPECT_EQ(node->latency_samples(), static_cast<std::int32_t>(test::kTestGainLatency));
    EXPECT_EQ(node->tail_samples(), 0);
    EXPECT_FALSE(node->bus_layout().empty());
    EXPECT_FALSE(node->negotiated_arrangement().empty());
    EXPECT_TRUE(node->has_aux_input());
    EXPECT_FALSE(node->io_change_pending());
    EXPECT_EQ(node->get_parameter_count(), 1);
    // Switched on and straight back off, so the blocks below run in live mode.
    EXPECT_TRUE(node->set_offline_render_mode(true));
    EXPECT_TRUE(node->set_offline_render_mode(false));
    std::vector<float> v(2 * 256, 0.5f);
    for (int i = 0; i < 2; ++i) {
        // The node writes its output over its input, so the buffer is refilled before each block.
        // Otherwise the second block would be fed the first one's delayed output, with the
        // start-up gap still in it.
        std::fill(v.begin(), v.end(), 0.5f);
        AudioBlock b{v.data(), 256, 2};
        node->process(b, 256);
    }
    // Unity gain, delayed by the reported latency: the second block is all input.
    EXPECT_FLOAT_EQ(v[0], 0.5f);
    // 512 samples are 256 frames of two interleaved channels, so index 511 is the second channel
    // of the last frame.
    EXPECT_FLOAT_EQ(v[511], 0.5f);
    // An empty text means that no sample was scrubbed, no block dropped and no bypass tripped in
    // the two blocks.
    EXPECT_EQ(node->consume_diagnostics(), "");
    // A second prepare (a new device rate or block) re-activates the plug-in.
    EXPECT_TRUE(node->prepare(44100, 256));
    EXPECT_TRUE(node->is_loaded());
    node->deactivate();
    // is_loaded follows the active instance, not the object: after deactivate the node still
    // exists but answers false and reports no latency.
    EXPECT_FALSE(node->is_loaded());
    EXPECT_EQ(node->latency_samples(), 0);
}

TEST_P(PluginNodeFormat, ParametersAndStateReachThePlugin) {
    const FormatCase& c = GetParam();
    auto node = loaded_node(c.gain());
    // The node is outside any graph: this thread is the only one to run it, so it stands in
    // for the processing thread.
    const ProcessingThreadScope acting;
    const ParameterInfoResult info = node->get_parameter_info(0);
    EXPECT_EQ(info.id, 0u);
    EXPECT_EQ(info.title, "Gain");
    EXPECT_EQ(info.default_normalized_value, 0.5);
    EXPECT_EQ(node->get_parameter_info(5).max, 1.0); // defaults for an unknown index
    EXPECT_TRUE(node->set_parameter(0, 0.25, false, 0));
    // With VST 3 the change is still queued at this point, while with CLAP nothing is left to
    // flush. get_parameter gives the new value at once in both cases.
    EXPECT_EQ(node->params_flush_pending(), c.set_waits_for_flush);
    EXPECT_EQ(node->get_parameter(0), 0.25);
    EXPECT_TRUE(node->flush_parameters());
    EXPECT_FALSE(node->params_flush_pending());
    // The displayed text is the plain gain, twice the normalized value: 0.25 shows as 0.50, and in
    // the other direction 1.5 reads back as 0.75.
    EXPECT_EQ(node->param_display_for_normalized(0, 0.25), "0.50");
    double value = 0.0;
    EXPECT_TRUE(node->param_normalized_for_display(0, "1.5", value));
    EXPECT_EQ(value, 0.75);
    // The state is taken while the gain is 0.25. The gain then moves to 1.0 and is flushed, so
    // reading 0.25 again after the restore can only come from the saved state.
    const std::vector<std::uint8_t> state = node->get_component_state();
    EXPECT_FALSE(state.empty());
    EXPECT_TRUE(node->set_parameter(0, 1.0, false, 0));
    EXPECT_TRUE(node->flush_parameters());
    EXPECT_TRUE(node->set_component_state(state));
    EXPECT_EQ(node->get_parameter(0), 0.25);
    EXPECT_EQ(node->set_controller_state(node->get_controller_state()), c.has_controller_state);
    EXPECT_FALSE(node->supports_note_expression());
    EXPECT_NO_THROW(node->prime(2));
}

TEST_P(PluginNodeFormat, InstrumentIsAnInstrument) {
    auto node = loaded_node(GetParam().sine());
    EXPECT_TRUE(node->is_instrument());
    EXPECT_EQ(node->plugin_name(), "Sorvel Test Sine");
}

TEST_P(PluginNodeFormat, SteadyBlocksDoNotAllocate) {
    auto node = loaded_node(GetParam().gain(), 256);
    std::vector<float> v(2 * 256, 0.2f);
    AudioBlock warm{v.data(), 256, 2};
    // One block runs before counting starts, so memory taken once on the first block is not held
    // against the steady ones.
    node->process(warm, 256);
    ScheduledEvent e;
    e.type = EventType::CC;
    EXPECT_EQ(test::count_realtime_allocations([&] {
                  // Each round makes the calls a live block may bring: an event, a parameter
                  // change, a sidechain and the block itself. The parameter offset i reaches 49 at
                  // most, inside the 256 frames, and the value changes every round.
                  for (int i = 0; i < 50; ++i) {
                      AudioBlock b{v.data(), 256, 2};
                      node->handle_event(e, 3);
                      node->set_parameter(0, 0.25 + 0.001 * i, true, i);
                      node->set_sidechain_input(v.data(), 256, 2);
                      node->process(b, 256);
                  }
              }),
              0u);
}

INSTANTIATE_TEST_SUITE_P(Formats, PluginNodeFormat, ::testing::Values(kVst3Case, kClapCase),
                         test::CaseName{});

// The CLAP range table: values are clamped into the range; an id the plug-in does not list
// converts to 0.
TEST(PluginNodeClap, ValueConversionsFollowTheRangeTable) {
    // The gain's plain range is 0 to 2. Normalized 1.5 is clamped to 1 and gives 2.0, and plain
    // 9.0 is clamped to 2 and gives 1.0. Id 7 is the unlisted one.
    auto node = loaded_node(kClapCase.gain());
    EXPECT_EQ(node->param_normalized_to_plain(0, 1.5), 2.0);
    EXPECT_EQ(node->param_normalized_to_plain(0, 0.25), 0.5);
    EXPECT_EQ(node->param_normalized_to_plain(7, 0.3), 0.0);
    EXPECT_EQ(node->param_plain_to_normalized(0, 1.0), 0.5);
    EXPECT_EQ(node->param_plain_to_normalized(0, 9.0), 1.0);
    EXPECT_EQ(node->param_plain_to_normalized(7, 7.5), 0.0);
    EXPECT_TRUE(node->get_controller_state().empty());
}

struct LoadFailureCase : test::NamedCase {
    std::string path;
    std::string uid;
    // Compared with last_error() as a whole, so rewording a message in the node means changing its
    // row here.
    std::string error;
};

class PluginNodeLoadFailure : public ::testing::TestWithParam<LoadFailureCase> {};

TEST_P(PluginNodeLoadFailure, FailsWithTheStepsError) {
    const LoadFailureCase& c = GetParam();
    PluginNode n;
    EXPECT_FALSE(n.load_plugin(c.path, c.uid));
    EXPECT_EQ(n.last_error(), c.error);
    EXPECT_FALSE(n.is_loaded());
    // A node whose load failed must also refuse prepare, so a caller that overlooks the load
    // result still gets a failure.
    EXPECT_FALSE(n.prepare(48000, 512));
}

// VST 3 has separate messages for a bundle without a binary, a library that does not load as a
// module and a class that cannot be created. CLAP gives one message for both a missing file and an
// unknown id.
INSTANTIATE_TEST_SUITE_P(
    Table, PluginNodeLoadFailure,
    ::testing::Values(LoadFailureCase{{"NoBundle"},
                                      "/nonexistent/None.vst3",
                                      "",
                                      "Could not resolve binary inside VST3 bundle"},
                      LoadFailureCase{{"UnknownClass"},
                                      test::test_plugin_path(test::kVst3GainBundle),
                                      std::string(32, '0'),
                                      "Failed to create VST3 plugin instance"},
                      LoadFailureCase{{"NotAModule"},
                                      test::test_plugin_path(test::kNoEntryLibrary),
                                      std::string(32, '0'),
                                      "Failed to load VST3 module (dlopen failed)"},
                      LoadFailureCase{{"NoClapFile"},
                                      "/nonexistent/None.clap",
                                      test::kClapGainId,
                                      "Failed to load CLAP plugin"},
                      LoadFailureCase{{"UnknownClapId"},
                                      test::test_plugin_path(test::kClapGainFile),
                                      "org.sorvel.test.none",
                                      "Failed to load CLAP plugin"}),
    test::CaseName{});

TEST(PluginNodeVst3, ParseUid) {
    // Each pair of hex digits becomes one byte in text order, and letter case does not matter:
    // digits 0 and 1 give byte 0 as 0x01, digits 14 and 15 give byte 7 as 0xEF.
    const vst3::Uid upper = parse_vst3_uid("0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(parse_vst3_uid("0123456789abcdef0123456789AbCdEf"), upper);
    EXPECT_EQ(static_cast<std::uint8_t>(upper.bytes[0]), 0x01);
    EXPECT_EQ(static_cast<std::uint8_t>(upper.bytes[7]), 0xEF);
    // Text of the wrong length, here 31 digits, yields the default Uid and no partly filled one.
    EXPECT_EQ(parse_vst3_uid(std::string(31, 'F')), vst3::Uid{});
    // A character that is not a hex digit counts as 0 and does not reject the text: "G1" gives 0 *
    // 16 + 1 = 0x01.
    EXPECT_EQ(static_cast<std::uint8_t>(parse_vst3_uid("G1" + std::string(30, '0')).bytes[0]),
              0x01);
}

// What a recorder instrument saw of the last block: its event count, and the first event's
// offset and velocity.
struct RecordedNote {
    int events = 0;
    // -1 is no valid offset, so a reader that found no event cannot be mistaken for a note on
    // frame 0.
    int offset = -1;
    double velocity = 0.0;
};

struct RecorderCase : test::NamedCase {
    std::function<PluginRef()> plugin;
    // Resets the recorder's log now; the returned reader reports the last block.
    std::function<std::function<RecordedNote()>()> start_log;
};

class PluginNodeRecorder : public ::testing::TestWithParam<RecorderCase> {};

// A note queued at offset 1000 reaches the plug-in on the last frame of a 256-frame block.
TEST_P(PluginNodeRecorder, QueuedNoteOffsetIsClampedIntoTheBlock) {
    auto node = loaded_node(GetParam().plugin());
    // Taken after the node is loaded and before the note is queued, so the log covers only what
    // this test sends.
    const std::function<RecordedNote()> last_block = GetParam().start_log();
    ScheduledEvent e;
    e.type = EventType::NoteOn;
    e.data1 = 60;
    e.data2 = 127;
    // The offset becomes min(1000, 256 - 1) = 255, and data2 of 127 arrives as velocity 127 / 127
    // = 1.0.
    node->handle_event(e, 1000);
    std::vector<float> v(2 * 256, 0.0f);
    AudioBlock b{v.data(), 256, 2};
    node->process(b, 256);
    const RecordedNote note = last_block();
    // ASSERT, because without an event the offset and velocity below are only the defaults of
    // RecordedNote.
    ASSERT_EQ(note.events, 1);
    EXPECT_EQ(note.offset, 255);
    EXPECT_DOUBLE_EQ(note.velocity, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PluginNodeRecorder,
    ::testing::Values(
        RecorderCase{{"Vst3"},
                     [] { return vst3_ref(test::kVst3RecorderBundle, test::kRecorderInstrument); },
                     [] {
                         const test::RecorderAccess access = test::recorder_access();
                         access.reset();
                         return std::function<RecordedNote()>([access] {
                             RecordedNote note;
                             if (access.log->block_count < 1)
                                 return note;
                             // Events of all blocks lie in one array; a block stores the index of
                             // its first event and their number. first_event is therefore read
                             // only when event_count is above 0.
                             const auto& block = access.log->blocks[access.log->block_count - 1];
                             note.events = block.event_count;
                             if (block.event_count > 0) {
                                 const vst3::Event& ev = access.log->events[block.first_event];
                                 // The noteOn fields carry meaning only for a note-on event, so
                                 // the type is checked before the velocity is read.
                                 EXPECT_EQ(ev.type, vst3::Event::kNoteOnEvent);
                                 note.offset = ev.sampleOffset;
                                 note.velocity = ev.noteOn.velocity;
                             }
                             return note;
                         });
                     }},
        RecorderCase{
            {"Clap"},
            [] { return clap_ref(test::kClapRecorderInstrumentFile, test::kRecorderInstrumentId); },
            [] {
                // Held by shared_ptr because std::function needs a copyable callable; the returned
                // reader then keeps the module alive for as long as it may read the log.
                auto module =
                    std::make_shared<test::RecorderModule>(test::kClapRecorderInstrumentFile);
                return std::function<RecordedNote()>([module] {
                    RecordedNote note;
                    // With no call logged there is no last call to look at, so the defaults go
                    // back and the event count check in the test fails.
                    if (module->log().call_count < 1)
                        return note;
                    const sorvel_rec_call& call = module->last_call();
                    note.events = static_cast<int>(call.event_count);
                    if (call.event_count > 0) {
                        EXPECT_EQ(call.events[0].type, CLAP_EVENT_NOTE_ON);
                        note.offset = static_cast<int>(call.events[0].time);
                        note.velocity = call.events[0].value;
                    }
                    return note;
                });
            }}),
    test::CaseName{});

// One source feeding eight gain nodes through edges of different gains; the executor's
// parallel render must equal the serial render of an identical twin bit for bit, block
// after block (the plug-ins keep state: their delay lines). Node i is CLAP when bit i of the
// mask is set.
struct PluginFan {
    static constexpr std::uint64_t kMaxFrames = 256;
    // The graph is given raw pointers. source and plugins own the nodes and must keep them alive
    // for every block the graph renders.
    AudioGraph graph;
    std::unique_ptr<test::DagNode> source;
    std::vector<std::unique_ptr<PluginNode>> plugins;

    explicit PluginFan(unsigned clap_mask) {
        source = std::make_unique<test::DagNode>(100, true, 1.0f, 1.0f, false);
        graph.add_node(source.get());
        // All eight gains differ, as do the parameter values set below, so an edge or a node mixed
        // up with another changes the sum.
        constexpr float kGains[] = {1.0f, 0.5f, -0.75f, 0.25f, 1.5f, -1.0f, 0.125f, 2.0f};
        for (int i = 0; i < 8; ++i) {
            const FormatCase& format = (clap_mask >> i) & 1u ? kClapCase : kVst3Case;
            plugins.push_back(loaded_node(format.gain(), kMaxFrames));
            // The id is set before the node joins the graph, since connect finds its ends by id:
            // 100 is the source, 200 to 207 the plug-ins.
            plugins.back()->id = 200 + i;
            plugins.back()->set_parameter(0, 0.1 * (i + 1), false, 0);
            graph.add_node(plugins.back().get());
            graph.connect(100, 200 + i).gain = kGains[i];
        }
        // Comes after all nodes and edges are in, so the plan is built from the whole fan.
        graph.prepare(kMaxFrames * 2, PlanRebuildSite::ControlThread);
        // The source and the plug-ins all get the same cost sample, so both twins enter their
        // first block with equal timing data.
        source->timing.add_cost_sample(1000);
        for (auto& p : plugins)
            p->timing.add_cost_sample(1000);
    }
};

struct FanCase : test::NamedCase {
    // Bit 0 is the first node. 0xA5 is 10100101 in binary, which makes nodes 0, 2, 5 and 7 CLAP
    // and nodes 1, 3, 4 and 6 VST 3.
    unsigned clap_mask;
};

class PluginNodeFanConcurrency : public ::testing::TestWithParam<FanCase> {};

TEST_P(PluginNodeFanConcurrency, EightNodesInParallelMatchSerial) {
    for (const std::int32_t workers : {1, 3}) {
        // Built anew for each worker count: the delay lines start out the same in both fans, and
        // the block counters checked at the end start from zero.
        PluginFan parallel(GetParam().clap_mask), serial(GetParam().clap_mask);
        GraphExecutor executor;
        executor.create();
        // The pool is started after create() and for the fan's largest block; no size in the list
        // below may exceed kMaxFrames.
        test::start_pool_for_test(executor, PluginFan::kMaxFrames, 2, workers);
        ThreadBuffers set;
        set.allocate(PluginFan::kMaxFrames, 2);
        std::vector<float> out(2 * PluginFan::kMaxFrames), twin(2 * PluginFan::kMaxFrames);
        ScopedThreadRole role(ThreadRole::Audio);
        // The sizes go up and down, with an odd one and a single frame among them, so the delay
        // lines are carried across block borders at changing positions.
        for (const std::uint64_t frames : {256u, 64u, 97u, 256u, 1u, 200u, 256u, 256u}) {
            // Both buffers are reused and longer than most blocks, so they are cleared to keep
            // samples of an earlier block out of the comparison.
            std::fill(out.begin(), out.end(), 0.0f);
            std::fill(twin.begin(), twin.end(), 0.0f);
            AudioBlock a{out.data(), frames, 2};
            AudioBlock b{twin.data(), frames, 2};
            executor.process_block(parallel.graph, a, frames, 2);
            serial.graph.process_block(b, frames, 2, set);
            // Compares bytes, so there is no tolerance and even 0.0 against -0.0 counts as a
            // difference. Only the frames * 2 samples of this block are looked at.
            EXPECT_EQ(std::memcmp(out.data(), twin.data(), frames * 2 * sizeof(float)), 0)
                << "workers " << workers << " frames " << frames;
        }
        for (auto& p : parallel.plugins)
            EXPECT_EQ(p->processed_blocks(), 8u);
        // Stops the workers while the graph and the plug-ins they render still exist.
        executor.stop();
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, PluginNodeFanConcurrency,
                         ::testing::Values(FanCase{{"AllVst3"}, 0x00u}, FanCase{{"AllClap"}, 0xFFu},
                                           FanCase{{"Mixed"}, 0xA5u}),
                         test::CaseName{});

} // namespace
} // namespace sorvel
