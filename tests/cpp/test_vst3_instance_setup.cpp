// VST3PluginInstance set-up against the recorder test plug-in: bus negotiation for each bus
// layout, the calls of activation and deactivation, destruction order, the environment
// switches, process-mode switching, latency and tail.
#include "fixtures/sfz_bank.h"
#include "fixtures/vst3_instance_rig.h"
#include "support/case_name.h"
#include "support/scoped_env.h"
#include "support/stderr_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace sorvel {
namespace {

using namespace vst3;
using test::kRecorderInstrument;
using test::kRecorderMonoAdapter;
using test::kRecorderNoBus;
using test::kRecorderSidechain;

// The rate and block length also appear as text in the process-mode test, in
// "setupProcessing(2,0,512,48000)", so a change here must be made in that string too.
constexpr double kRate = 48000.0;
constexpr std::int32_t kMaxBlock = 512;

// Base fixture for all the suites here. The recorder writes down the calls that reach the test
// plug-in, and a test clears that record just before the step it examines, so the text it compares
// holds that step alone.
class Vst3InstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The handle must be fetched first, since both the reset and the later reading of the
        // calls go through it. The reset keeps calls of an earlier test out of this one.
        access_ = test::recorder_access();
        access_.reset();
    }
    std::string calls() const { return test::recorder_calls(access_); }
    void clear_calls() { access_.reset(); }

    test::RecorderAccess access_;
};

// The rows are filled by position, with the inner braces going to the NamedCase base. Neighbouring
// bool fields can be swapped without a compile error, so a new field must go into every row at the
// same place.
struct BusCase : test::NamedCase {
    const char* class_name;
    const char* summary;
    // Number of setBusArrangements calls expected during set-up: 0 without audio buses, 1 when the
    // offer is accepted, 2 when it is rejected.
    int arrangement_calls;
    bool adaptation;
    bool main_input, main_output, event_input;
    // Index among the input buses, or -1 when there is none. For "in:[2,2,1]" the expected value
    // is 1, the second input.
    std::int32_t sidechain_bus;
    bool warns;
    bool mono_buffers;
};

class Vst3InstanceBuses : public Vst3InstanceTest, public ::testing::WithParamInterface<BusCase> {};

TEST_P(Vst3InstanceBuses, NegotiatesTheArrangementAndSizesTheAdaptation) {
    const BusCase& c = GetParam();
    auto instance = test::make_vst3_instance(test::kVst3RecorderBundle, c.class_name);
    test::StderrCapture err;
    // Calls made while the instance was created are dropped, so the offers counted below come from
    // setup_processing alone.
    clear_calls();
    ASSERT_TRUE(instance->setup_processing(kRate, kMaxBlock, kRealtime));
    EXPECT_EQ(instance->arrangement_summary, c.summary);
    const std::string log = calls();
    int offers = 0;
    // Counts matches by restarting one character past the last hit until find returns npos. A log
    // with two offers gives 2, one without the word gives 0.
    for (std::size_t at = log.find("setBusArrangements"); at != std::string::npos;
         at = log.find("setBusArrangements", at + 1))
        ++offers;
    EXPECT_EQ(offers, c.arrangement_calls) << log;
    // The processor is set up for the arrangement it will run.
    if (offers > 0) {
        // Compares the last offer with the first setupProcessing. The guard is needed because
        // without offers rfind returns npos, the largest position, and the comparison would fail
        // for the class without buses.
        EXPECT_LT(log.rfind("setBusArrangements"), log.find("setupProcessing")) << log;
    }
    EXPECT_EQ(instance->needs_bus_adaptation, c.adaptation);
    EXPECT_EQ(instance->has_main_input, c.main_input);
    EXPECT_EQ(instance->has_main_output, c.main_output);
    EXPECT_EQ(instance->has_event_input, c.event_input);
    EXPECT_EQ(instance->sidechain_bus, c.sidechain_bus);
    // Comparing two bools checks both directions: the warning must appear when the row asks for it
    // and must be absent otherwise.
    EXPECT_EQ(err.text().find("VST3: non-stereo main bus negotiated (") != std::string::npos,
              c.warns)
        << err.text();
    ASSERT_TRUE(instance->activate());
    // The mono buffers hold one full block, 512 samples, or stay empty. They are examined only
    // after activate() has succeeded.
    const std::size_t mono = c.mono_buffers ? kMaxBlock : 0;
    EXPECT_EQ(instance->mono_input.size(), mono);
    EXPECT_EQ(instance->mono_output.size(), mono);
    // With adaptation on, each side has as many bus buffers as it has channel counts, and the
    // discard buffer is one block long.
    if (c.adaptation) {
        EXPECT_EQ(instance->input_bus_buffers.size(), instance->input_channel_counts.size());
        EXPECT_EQ(instance->output_bus_buffers.size(), instance->output_channel_counts.size());
        EXPECT_EQ(instance->output_discard.size(), static_cast<std::size_t>(kMaxBlock));
    }
}

// Adaptation does not follow from rejection: the sidechain class accepts the offer at once, yet
// with three inputs and two outputs it still needs adapting. The mono class rejects the first
// offer, gets a second call and ends at one channel each way, the only row that expects the
// warning and the mono buffers.
INSTANTIATE_TEST_SUITE_P(Layouts, Vst3InstanceBuses,
                         ::testing::Values(BusCase{{"Instrument"},
                                                   kRecorderInstrument,
                                                   "in:[] out:[2] accepted",
                                                   1,
                                                   false,
                                                   false,
                                                   true,
                                                   true,
                                                   -1,
                                                   false,
                                                   false},
                                           BusCase{{"EffectWithSidechain"},
                                                   kRecorderSidechain,
                                                   "in:[2,2,1] out:[2,2] accepted",
                                                   1,
                                                   true,
                                                   true,
                                                   true,
                                                   false,
                                                   1,
                                                   false,
                                                   false},
                                           BusCase{{"NoBuses"},
                                                   kRecorderNoBus,
                                                   "no audio buses",
                                                   0,
                                                   false,
                                                   false,
                                                   false,
                                                   false,
                                                   -1,
                                                   false,
                                                   false},
                                           BusCase{{"RejectedOfferAdapted"},
                                                   kRecorderMonoAdapter,
                                                   "in:[1] out:[1] adapted (offer rejected)",
                                                   2,
                                                   true,
                                                   true,
                                                   true,
                                                   false,
                                                   -1,
                                                   true,
                                                   true}),
                         test::CaseName());

struct ActivationCase : test::NamedCase {
    const char* class_name;
    bool multi_out;
    // The complete expected log, one call per line, each ending in a newline. It is compared for
    // equality, so an extra call fails the test just as a wrong order does.
    const char* activation;
    std::size_t extra_outputs;
};

class Vst3InstanceActivation : public Vst3InstanceTest,
                               public ::testing::WithParamInterface<ActivationCase> {};

// The buses are activated before the component, the component before processing; a
// setProcessing answer of kNotImplemented counts as success; deactivation reverses the last two.
TEST_P(Vst3InstanceActivation, ActivatesBusesComponentAndProcessingInOrder) {
    const ActivationCase& c = GetParam();
    auto instance = test::make_vst3_instance(test::kVst3RecorderBundle, c.class_name);
    // The switch is set before set-up and activation, so both run with the value of the row.
    instance->multi_out_enabled = c.multi_out;
    ASSERT_TRUE(instance->setup_processing(kRate, kMaxBlock, kRealtime));
    clear_calls();
    ASSERT_TRUE(instance->activate());
    // The arguments of activateBus are media type (0 audio, 1 event), direction (0 input, 1
    // output), bus index and state. Thus activateBus(1,0,0,1) turns on the first event input.
    EXPECT_EQ(calls(), c.activation);
    EXPECT_TRUE(instance->active);
    EXPECT_EQ(instance->extra_outputs.size(), c.extra_outputs);
    // Runs only where extra outputs are expected. Each of their channels must have room for a full
    // block of 512 samples.
    for (const auto& bus : instance->extra_outputs)
        for (const auto& channel : bus)
            EXPECT_EQ(channel.size(), static_cast<std::size_t>(kMaxBlock));
    for (const PluginBusInfo& bus : instance->list_buses()) {
        // Output 0 is left out because it is activated whatever the switch says. The outputs after
        // it must report the state that multi_out asked for.
        if (!bus.is_input && bus.index >= 1) {
            EXPECT_EQ(bus.active, c.multi_out) << bus.name;
        }
    }

    clear_calls();
    instance->deactivate();
    EXPECT_EQ(calls(), "setProcessing(0)\nsetActive(0)\n");
    EXPECT_FALSE(instance->active);
    clear_calls();
    instance->deactivate(); // already inactive: nothing reaches the plug-in
    EXPECT_EQ(calls(), "");
}

// Audio inputs come first, then audio outputs, then the event input. An auxiliary output that is
// switched off still gets its call, with state 0 as in activateBus(0,1,1,0), and then has no entry
// in extra_outputs.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Vst3InstanceActivation,
    ::testing::Values(
        ActivationCase{{"Instrument"},
                       kRecorderInstrument,
                       false,
                       "activateBus(0,1,0,1)\nactivateBus(1,0,0,1)\nsetActive(1)\n"
                       "setProcessing(1)\n",
                       0},
        ActivationCase{{"SidechainAuxOutputsOff"},
                       kRecorderSidechain,
                       false,
                       "activateBus(0,0,0,1)\nactivateBus(0,0,1,1)\nactivateBus(0,0,2,1)\n"
                       "activateBus(0,1,0,1)\nactivateBus(0,1,1,0)\nsetActive(1)\n"
                       "setProcessing(1)\n",
                       0},
        ActivationCase{{"SidechainAuxOutputsOn"},
                       kRecorderSidechain,
                       true,
                       "activateBus(0,0,0,1)\nactivateBus(0,0,1,1)\nactivateBus(0,0,2,1)\n"
                       "activateBus(0,1,0,1)\nactivateBus(0,1,1,1)\nsetActive(1)\n"
                       "setProcessing(1)\n",
                       1},
        ActivationCase{{"NoBuses"}, kRecorderNoBus, false, "setActive(1)\nsetProcessing(1)\n", 0}),
    test::CaseName());

TEST_F(Vst3InstanceTest, ListsInputsThenOutputsWithNegotiatedCounts) {
    // The mono adapter is used because its negotiated channel count differs from the declared one,
    // which shows which of the two the list reports.
    auto instance = test::make_vst3_instance(test::kVst3RecorderBundle, kRecorderMonoAdapter);
    ASSERT_TRUE(instance->setup_processing(kRate, kMaxBlock, kRealtime));
    const std::vector<PluginBusInfo> buses = instance->list_buses();
    // Must be an ASSERT, since the lines below index both elements.
    ASSERT_EQ(buses.size(), 2u);
    EXPECT_TRUE(buses[0].is_input);
    EXPECT_EQ(buses[0].name, "Main In");
    EXPECT_EQ(buses[0].channels, 1); // declared 2, negotiated 1
    EXPECT_TRUE(buses[0].is_main);
    // activate() has not been called here, so this flag of a bus is already true after set-up and
    // is separate from the instance's own active flag.
    EXPECT_TRUE(buses[0].active);
    EXPECT_FALSE(buses[1].is_input);
    EXPECT_EQ(buses[1].channels, 1);
}

// The controller is joined to the component and handed its state; at destruction both
// connection points are disconnected while both sides live, before either is terminated.
TEST_F(Vst3InstanceTest, SeparateControllerIsConnectedThenDisconnectedBeforeTerminate) {
    auto instance = test::make_vst3_instance(test::kVst3RecorderBundle, kRecorderSidechain);
    EXPECT_FALSE(instance->controller_is_component);
    // The log is not cleared after creation, because the pairing takes place inside
    // make_vst3_instance. Calls of the controller carry the prefix "ctl.", those of the component
    // have none.
    std::string log = calls();
    EXPECT_NE(log.find("ctl.initialize(context)\nctl.setComponentHandler(handler)\nconnect()\n"
                       "ctl.connect()\nctl.setComponentState(5)\n"),
              std::string::npos)
        << log;
    // The instance is brought to the running state so that its destruction has to stop processing
    // and deactivate as well, not just disconnect and terminate.
    ASSERT_TRUE(instance->setup_processing(kRate, kMaxBlock, kRealtime));
    ASSERT_TRUE(instance->activate());
    clear_calls();
    instance.reset();
    // The destructor alone must produce this whole sequence, as the test never calls deactivate().
    // The controller is terminated before the component.
    EXPECT_EQ(calls(), "setProcessing(0)\nsetActive(0)\ndisconnect()\nctl.disconnect()\n"
                       "ctl.terminate()\nterminate()\n");
}

TEST_F(Vst3InstanceTest, ComponentThatIsItsOwnControllerGetsNoPairingOrStateHandOver) {
    // A copy of the sine bundle: a module of its own, so that the build tree's module is left
    // to the loader tests that count its entries.
    test::TempDir dir;
    const std::string bundle = dir.file(test::kVst3SineBundle);
    std::filesystem::copy(test::test_plugin_path(test::kVst3SineBundle), bundle,
                          std::filesystem::copy_options::recursive);
    // Locals are destroyed in reverse order: declared after the directory and before the instance,
    // the module goes after the instance that uses its code and before the directory that holds
    // its file.
    VST3Module module;
    ASSERT_TRUE(module.load(resolve_vst3_binary(bundle)));
    // The steps are done by hand here, and their order matters: create the component, initialize
    // it, then initialize the controller.
    auto instance = std::make_unique<VST3PluginInstance>();
    const Uid cid = test::vst3_class_id(module.factory, "Sorvel Test Sine");
    ASSERT_TRUE(instance->create_component(module.factory, cid.data()));
    ASSERT_TRUE(instance->initialize_component());
    // Succeeds with a null factory because the component itself serves as the controller, so no
    // second object has to be created.
    ASSERT_TRUE(instance->initialize_controller(nullptr)); // no factory needed
    EXPECT_TRUE(instance->controller_is_component);
    ASSERT_TRUE(instance->setup_processing(kRate, kMaxBlock, kRealtime));
    EXPECT_EQ(instance->arrangement_summary, "in:[] out:[2] accepted");
    // Ends the instance while the module is still loaded.
    instance.reset();
}

struct HostContextCase : test::NamedCase {
    const char* value; // null: unset
    bool withheld;
};

class Vst3InstanceHostContextSwitch : public Vst3InstanceTest,
                                      public ::testing::WithParamInterface<HostContextCase> {};

TEST_P(Vst3InstanceHostContextSwitch, OnlyExactValuesWithholdTheFactoryContext) {
    const HostContextCase& c = GetParam();
    // Set before the instance is made, since the host context is handed over during creation.
    test::ScopedEnv env("SORVEL_VST3_DISABLE_FACTORY_HOST_CONTEXT", c.value);
    VST3Module& module = test::vst3_test_module(test::kVst3RecorderBundle);
    using ModuleStateProc = void (*)(int*, int*, FUnknown**);
    // The cast is not checked by the compiler, so ModuleStateProc must match the signature of the
    // function the test bundle exports.
    auto state = reinterpret_cast<ModuleStateProc>(
        find_module_symbol(module.module, "sorvel_test_vst3_module_state"));
    ASSERT_NE(state, nullptr);
    void* obj = nullptr;
    ASSERT_EQ(module.factory->queryInterface(IPluginFactory3::iid.data(), &obj), kResultOk);
    // The module is shared, so a context from an earlier instance could still be stored. Clearing
    // it means that a non-null value read below was set by the instance made next.
    static_cast<IPluginFactory3*>(obj)->setHostContext(nullptr);
    // queryInterface returned a counted reference, which is given back here.
    static_cast<IPluginFactory3*>(obj)->release();

    auto instance = test::make_vst3_instance(test::kVst3RecorderBundle, kRecorderNoBus);
    int entries = 0, exits = 0;
    FUnknown* context = nullptr;
    state(&entries, &exits, &context);
    // The pointer is compared through the IHostApplication base, the one used to view the shared
    // context as FUnknown. The entry and exit counts are read but not examined.
    if (c.withheld)
        EXPECT_EQ(context, nullptr);
    else
        EXPECT_EQ(context,
                  static_cast<IHostApplication*>(&VST3PluginInstance::shared_host_context()));
}

// Of these values only lower-case "true" and "yes" and the plain "1" withhold the context. Other
// spellings, another number and an empty value leave it in place, as does an unset variable.
INSTANTIATE_TEST_SUITE_P(EnvironmentTable, Vst3InstanceHostContextSwitch,
                         ::testing::Values(HostContextCase{{"Unset"}, nullptr, false},
                                           HostContextCase{{"One"}, "1", true},
                                           HostContextCase{{"True"}, "true", true},
                                           HostContextCase{{"Yes"}, "yes", true},
                                           HostContextCase{{"UpperTrue"}, "TRUE", false},
                                           HostContextCase{{"TitleYes"}, "Yes", false},
                                           HostContextCase{{"Two"}, "2", false},
                                           HostContextCase{{"Empty"}, "", false}),
                         test::CaseName());

struct DebugSwitchCase : test::NamedCase {
    const char* variable;
    // Null leaves the variable unset. An empty string still counts as present, unlike in the host
    // context table.
    const char* value;
    const char* expected; // a line that must appear, or must not when value is null
};

class Vst3InstanceDebugSwitch : public Vst3InstanceTest,
                                public ::testing::WithParamInterface<DebugSwitchCase> {};

TEST_P(Vst3InstanceDebugSwitch, PrintsItsLinesOnlyWhenPresent) {
    const DebugSwitchCase& c = GetParam();
    test::ScopedEnv env(c.variable, c.value);
    // Capture starts before the instance is created, so lines printed during creation and during
    // set-up are both seen.
    test::StderrCapture err;
    auto instance = test::make_vst3_instance(test::kVst3RecorderBundle, kRecorderInstrument);
    ASSERT_TRUE(instance->setup_processing(kRate, kMaxBlock, kRealtime));
    EXPECT_EQ(err.text().find(c.expected) != std::string::npos, c.value != nullptr) << err.text();
}

// The 17 mappings are 16 for CC 1 plus one pitch bend; 4294967295 is the VST3 value for no
// parameter, reported for channel 1. In the bus line, arr=0x3 has the left and right speaker bits
// set, hence ch=2. The unset rows search for the bare prefix, so any line of that kind fails them.
INSTANTIATE_TEST_SUITE_P(
    EnvironmentTable, Vst3InstanceDebugSwitch,
    ::testing::Values(
        // CC 1 on 16 channels and pitch bend on channel 0 are mapped.
        DebugSwitchCase{{"MidiMapAnyValue"},
                        "SORVEL_DEBUG_MIDIMAP",
                        "",
                        "[midimap] mapped=17 pitchbend_channels=1 (pb ch0=11 ch1=4294967295)\n"},
        DebugSwitchCase{{"MidiMapUnset"}, "SORVEL_DEBUG_MIDIMAP", nullptr, "[midimap]"},
        DebugSwitchCase{{"PluginRtBusLines"},
                        "SORVEL_DEBUG_PLUGIN_RT",
                        "1",
                        "[vst3-bus] offered setBusArrangements -> 0x0\n[vst3-bus]   out bus 0: "
                        "getBusArrangement=0x0 arr=0x3 (ch=2 busType=0 flags=1 declared_ch=2)\n"},
        DebugSwitchCase{{"PluginRtUnset"}, "SORVEL_DEBUG_PLUGIN_RT", nullptr, "[vst3-bus]"}),
    test::CaseName());

TEST_F(Vst3InstanceTest, ProcessModeSwitchesThroughSetUpAndBack) {
    auto instance = test::make_vst3_instance(test::kVst3RecorderBundle, kRecorderSidechain);
    ASSERT_TRUE(instance->setup_processing(kRate, kMaxBlock, kRealtime));
    ASSERT_TRUE(instance->activate());
    clear_calls();
    // The refused mode must leave the running plug-in untouched, which the empty log below
    // confirms for both calls.
    EXPECT_FALSE(instance->set_process_mode(kPrefetch));
    EXPECT_TRUE(instance->set_process_mode(kRealtime)); // current mode: nothing is called
    EXPECT_EQ(calls(), "");
    ASSERT_TRUE(instance->set_process_mode(kOffline));
    const std::string log = calls();
    // Stopped, buses offered again, then set up for the new mode.
    EXPECT_EQ(log.rfind("setProcessing(0)\nsetActive(0)\nsetBusArrangements(", 0), 0u) << log;
    // The arguments are the process mode (2 is offline), the sample size (0 is 32-bit), the block
    // length and the rate.
    const std::size_t setup = log.find("\nsetupProcessing(2,0,512,48000)\n");
    ASSERT_NE(setup, std::string::npos) << log;
    // No offer may follow the set-up, or the processor would have been set up for an arrangement
    // that changed afterwards.
    EXPECT_EQ(log.find("setBusArrangements", setup), std::string::npos) << log;
    // The test did not activate it again; set_process_mode restored the active state itself.
    EXPECT_TRUE(instance->active);
    EXPECT_EQ(instance->process_mode, kOffline);
}

struct LatencyCase : test::NamedCase {
    const char* class_name;
    std::uint32_t latency;
    // In samples, with -1 for an endless tail. The signed 64-bit type holds that mark beside any
    // 32-bit count.
    std::int64_t tail;
};

class Vst3InstanceLatency : public Vst3InstanceTest,
                            public ::testing::WithParamInterface<LatencyCase> {};

TEST_P(Vst3InstanceLatency, ReportsLatencyAndTailOnlyWhileActive) {
    const LatencyCase& c = GetParam();
    auto instance = test::make_vst3_instance(test::kVst3RecorderBundle, c.class_name);
    ASSERT_TRUE(instance->setup_processing(kRate, kMaxBlock, kRealtime));
    // Set-up is complete but the instance is inactive, so both values must be 0 even for the
    // sidechain class, which reports 32 and 4800 once active.
    EXPECT_EQ(instance->latency_samples(), 0u);
    EXPECT_EQ(instance->tail_samples(), 0);
    ASSERT_TRUE(instance->activate());
    EXPECT_EQ(instance->latency_samples(), c.latency);
    EXPECT_EQ(instance->tail_samples(), c.tail);
}

// The mono adapter has latency without a tail and the instrument a tail without latency, so mixing
// up the two values would show.
INSTANTIATE_TEST_SUITE_P(
    Variants, Vst3InstanceLatency,
    ::testing::Values(LatencyCase{{"InfiniteTail"}, kRecorderInstrument, 0, -1},
                      LatencyCase{{"Sidechain"}, kRecorderSidechain, 32, 4800},
                      LatencyCase{{"MonoAdapter"}, kRecorderMonoAdapter, 16, 0},
                      LatencyCase{{"NoBuses"}, kRecorderNoBus, 0, 0}),
    test::CaseName());

} // namespace
} // namespace sorvel
