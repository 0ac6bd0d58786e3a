// ClapPluginInstance against the project's CLAP recorders: loading with its failure messages,
// the host record, port inventories, activation and its refusals, parameters, state, render
// mode, latency and tail.
#include "engine/plugins/clap/clap_instance.h"
#include "engine/plugins/processing_thread.h"

#include "fixtures/clap_recorder_rig.h"
#include "fixtures/sfz_bank.h"
#include "support/case_name.h"
#include "support/stderr_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>

namespace sorvel {
namespace {

namespace fs = std::filesystem;
using test::RecorderModule;

// ---- loading -------------------------------------------------------------------------------

enum class BadModule : std::uint8_t { Missing, Folder, NotElf, NoEntry, InitFails, UnknownId };

// One way for load() to fail and the line it must print. Both path and id are passed to every
// format; a format with a single %s leaves the id unused, which printf permits.
struct LoadFailureCase : test::NamedCase {
    BadModule module;
    const char* message; // printf format with the path (and id) in it
};

class ClapLoadFailure : public ::testing::TestWithParam<LoadFailureCase> {};

// Prepares a module that fails at one particular stage of loading, then checks the printed line
// and that the instance behaves as if nothing had been loaded: it refuses activation and reports
// no name, buses or state.
TEST_P(ClapLoadFailure, PrintsItsLineAndLeavesTheInstanceEmpty) {
    // Declared before the instance, so it is destroyed after it and the directory object outlives
    // any use of the files in it.
    test::TempDir dir;
    const std::string recorder = test::test_plugin_path(test::kClapRecorderFile);
    std::string path;
    std::string id = test::kRecorderId;
    switch (GetParam().module) {
    case BadModule::Missing:
        path = dir.path() + "/missing.clap";
        break;
    case BadModule::Folder:
        path = dir.path() + "/folder.clap";
        // The path exists but is an empty folder, so there is no binary to find inside it. It must
        // give the same message as a path that does not exist.
        fs::create_directory(path);
        break;
    case BadModule::NotElf:
        path = dir.path() + "/text.clap";
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // load() opens the file.
        std::ofstream(path) << "not a module\n";
        break;
    case BadModule::NoEntry:
        path = test::test_plugin_path(test::kNoEntryLibrary);
        break;
    case BadModule::InitFails:
        // The copy is byte for byte the recorder that other cases load successfully, so the
        // failing init depends on the file's name. A path of its own also lets the check at the
        // end ask about this module alone.
        path = dir.path() + "/recorder-init-fail.clap";
        fs::copy_file(recorder, path);
        break;
    case BadModule::UnknownId:
        path = recorder;
        // The module itself is good here, so loading gets past entry->init() and fails when the
        // plug-in is created.
        id = "org.sorvel.test.nothing";
        break;
    }
    ClapPluginInstance instance;
    test::StderrCapture err;
    EXPECT_FALSE(instance.load(path, id));
    char expected[1024];
    std::snprintf(expected, sizeof expected, GetParam().message, path.c_str(), id.c_str());
    // A substring search, because the expected text may be just the start of the line: the NotElf
    // format has no newline and allows further detail after it.
    EXPECT_NE(err.text().find(expected), std::string::npos) << err.text();
    EXPECT_FALSE(instance.activate(48000.0, 1, 64));
    EXPECT_TRUE(instance.name().empty());
    EXPECT_TRUE(instance.bus_layout().empty());
    // Starts with one byte in it, to show that a failing save_state() empties the vector and does
    // not leave old content behind.
    std::vector<std::uint8_t> state{1};
    EXPECT_FALSE(instance.save_state(state));
    EXPECT_TRUE(state.empty());
    // RTLD_NOLOAD loads nothing: it returns a handle if the module is already in the process and
    // null if it is not. The expected null leaves no handle to close.
    if (GetParam().module == BadModule::InitFails) {
        // The module whose init failed is unloaded again.
        EXPECT_EQ(::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    }
}

// The cases follow the stages of loading in order: finding the binary, opening it, looking up
// clap_entry, running its init and creating the plug-in. Each one passes the stages before its
// own, so a message from an earlier stage would show up as a mismatch.
INSTANTIATE_TEST_SUITE_P(
    Messages, ClapLoadFailure,
    ::testing::Values(
        LoadFailureCase{
            {"Missing"}, BadModule::Missing, "CLAP: could not resolve binary inside '%s'\n"},
        LoadFailureCase{
            {"Folder"}, BadModule::Folder, "CLAP: could not resolve binary inside '%s'\n"},
        LoadFailureCase{{"NotElf"},
                        BadModule::NotElf,
                        "CLAP: secure module load failed for '%s': invalid or truncated ELF"},
        LoadFailureCase{
            {"NoEntry"}, BadModule::NoEntry, "CLAP: clap_entry symbol not found in '%s'\n"},
        LoadFailureCase{
            {"InitFails"}, BadModule::InitFails, "CLAP: entry->init() failed for '%s'\n"},
        LoadFailureCase{{"UnknownId"},
                        BadModule::UnknownId,
                        "CLAP: create_plugin() failed for '%s' id='%s'\n"}),
    test::CaseName{});

// The counterpart of the InitFails case: once a load has succeeded, neither destroy() nor the
// instance's destructor takes the module out of the process.
TEST(ClapInstance, AModuleThatLoadedFullyStaysLoadedAfterDestroy) {
    test::TempDir dir;
    const std::string path = dir.path() + "/recorder-kept.clap";
    // A private copy, because the shared recorder may be held in the process by other tests, and
    // the check below would then succeed whatever this instance did.
    fs::copy_file(test::test_plugin_path(test::kClapRecorderFile), path);
    {
        ClapPluginInstance instance;
        ASSERT_TRUE(instance.load(path, test::kRecorderId));
        instance.destroy();
        EXPECT_EQ(instance.name(), "");
    }
    // The inner scope has ended, so the instance is fully gone when this asks whether the module
    // is still resident.
    void* still = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(still, nullptr);
    // A successful dlopen adds a reference even with RTLD_NOLOAD, so it has to be given back.
    if (still)
        ::dlclose(still);
}

TEST(ClapInstance, EntryInitReceivesThePathAsGiven) {
    RecorderModule module(test::kClapRecorderFile);
    // The extra "./" reaches the same file but makes the string differ from a tidied path, so the
    // comparison below would fail if load() normalised the path before passing it to init.
    const std::string given = test::test_plugin_path(std::string("./") + test::kClapRecorderFile);
    ClapPluginInstance instance;
    ASSERT_TRUE(instance.load(given, test::kRecorderId));
    EXPECT_STREQ(module.log().init_path, given.c_str());
}

// ---- host record ---------------------------------------------------------------------------

struct HostExtensionCase : test::NamedCase {
    const char* id;
    bool offered;
};

class ClapHostExtension : public ::testing::TestWithParam<HostExtensionCase> {};

TEST_P(ClapHostExtension, OnlyExactIdsAreOffered) {
    ClapPluginInstance instance;
    // No plug-in is loaded: the host record belongs to the instance and answers extension queries
    // from the start.
    const clap_host_t* host = instance.host();
    EXPECT_EQ(host->get_extension(host, GetParam().id) != nullptr, GetParam().offered);
}

// The near misses rule out looser matching: a longer id catches a prefix comparison, a shortened
// one catches a comparison cut to the given length, and upper case catches one that ignores case.
// "clap.log" is a real CLAP extension that this host does not offer.
INSTANTIATE_TEST_SUITE_P(
    Ids, ClapHostExtension,
    ::testing::Values(HostExtensionCase{{"Latency"}, "clap.latency", true},
                      HostExtensionCase{{"Tail"}, "clap.tail", true},
                      HostExtensionCase{{"Gui"}, "clap.gui", true},
                      HostExtensionCase{{"GuiPrefix"}, "clap.gui.x", false},
                      HostExtensionCase{{"LatencyCut"}, "clap.latenc", false},
                      HostExtensionCase{{"UpperCase"}, "CLAP.GUI", false},
                      HostExtensionCase{{"Params"}, "clap.params", true},
                      HostExtensionCase{{"AudioPorts"}, "clap.audio-ports", true},
                      HostExtensionCase{{"ThreadCheck"}, "clap.thread-check", true},
                      HostExtensionCase{{"Log"}, "clap.log", false},
                      HostExtensionCase{{"Empty"}, "", false}),
    test::CaseName{});

TEST(ClapInstance, HostRecordNamesTheHostAndItsCallbacksRaiseFlags) {
    ClapPluginInstance instance;
    const clap_host_t* host = instance.host();
    // host_data is how the plain C callbacks find their way back to the instance that owns the
    // record.
    EXPECT_EQ(host->host_data, &instance);
    EXPECT_STREQ(host->name, "Sorvel Studio");
    EXPECT_STREQ(host->vendor, "Sorvel");
    EXPECT_STREQ(host->url, "");
    EXPECT_STREQ(host->version, "1.0.0");
    EXPECT_EQ(host->clap_version.major, 1u);
    EXPECT_EQ(host->clap_version.minor, 2u);
    EXPECT_EQ(host->clap_version.revision, 7u);
    // With no plug-in loaded, these three requests must simply be accepted. The first latency
    // check below also shows that none of them raises the latency flag.
    host->request_restart(host);
    host->request_process(host);
    host->request_callback(host);

    const auto* latency =
        static_cast<const clap_host_latency_t*>(host->get_extension(host, CLAP_EXT_LATENCY));
    const auto* tail =
        static_cast<const clap_host_tail_t*>(host->get_extension(host, CLAP_EXT_TAIL));
    EXPECT_FALSE(instance.take_latency_changed());
    latency->changed(host);
    EXPECT_TRUE(instance.take_latency_changed());
    // Taking the flag also clears it, so one change is reported once.
    EXPECT_FALSE(instance.take_latency_changed());
    tail->changed(host);
    // Latency and tail have separate flags: a tail change must not look like a latency change,
    // which could set off needless work.
    EXPECT_FALSE(instance.take_latency_changed());
    EXPECT_TRUE(instance.take_tail_changed());

    // A host record without its data is ignored.
    clap_host_t orphan = *host;
    // The copy keeps the callbacks but loses its owner. A change reported through it must not
    // reach the real instance's flag, and an extension query through it answers null even for an
    // id the host offers.
    orphan.host_data = nullptr;
    latency->changed(&orphan);
    EXPECT_FALSE(instance.take_latency_changed());
    EXPECT_EQ(host->get_extension(&orphan, CLAP_EXT_TAIL), nullptr);
}

// ---- ports ---------------------------------------------------------------------------------

struct PortCase : test::NamedCase {
    const char* file;
    const char* id;
    const char* summary;
    // Index of the sidechain among the input ports, or -1 when there is none. A second input is
    // not enough: the odd plug-in has two inputs and still expects -1.
    std::int32_t sidechain_port;
    bool instrument;
    bool note_dialect;
    const char* plugin_name;
};

class ClapPorts : public ::testing::TestWithParam<PortCase> {};

TEST_P(ClapPorts, InventoryAndSummary) {
    const PortCase& c = GetParam();
    RecorderModule module(c.file);
    // The final false leaves the instance loaded but not activated, so everything checked here
    // must already be known from load().
    auto instance = test::make_clap_instance(module, c.id, 256, false);
    EXPECT_EQ(instance->port_summary(), c.summary);
    EXPECT_EQ(instance->sidechain_port(), c.sidechain_port);
    EXPECT_EQ(instance->is_instrument(), c.instrument);
    EXPECT_EQ(instance->clap_note_dialect(), c.note_dialect);
    EXPECT_EQ(instance->name(), c.plugin_name);
    EXPECT_EQ(instance->vendor(), "Sorvel Tests");
}

// Each summary lists channel counts per port, inputs first: "in:[2,1] out:[2]" is a stereo input,
// a mono sidechain and a stereo output. The no-ports case also covers empty lists, which are still
// printed as brackets.
INSTANTIATE_TEST_SUITE_P(
    Configurations, ClapPorts,
    ::testing::Values(
        PortCase{{"StereoWithMonoSidechain"},
                 test::kClapRecorderFile,
                 test::kRecorderId,
                 "ports in:[2,1] out:[2]",
                 1,
                 false,
                 false,
                 "Sorvel Test Recorder"},
        // "Instrument" with a capital I is not the instrument feature.
        PortCase{{"NoAudioPorts"},
                 test::kClapRecorderFile,
                 test::kRecorderNoPortsId,
                 "ports in:[] out:[]",
                 -1,
                 false,
                 false,
                 "Recorder No Ports"},
        PortCase{{"Mono"},
                 test::kClapRecorderFile,
                 test::kRecorderMonoId,
                 "ports in:[1] out:[1]",
                 -1,
                 false,
                 false,
                 "Recorder Mono"},
        // A port declaring 0 channels and one whose information fails both count as 2.
        PortCase{{"ZeroAndUnreadable"},
                 test::kClapRecorderFile,
                 test::kRecorderOddId,
                 "ports in:[2,2] out:[2,4]",
                 -1,
                 false,
                 false,
                 "Recorder Odd Ports"},
        PortCase{{"Instrument"},
                 test::kClapRecorderInstrumentFile,
                 test::kRecorderInstrumentId,
                 "ports in:[] out:[2]",
                 -1,
                 true,
                 true,
                 "Sorvel Test Recorder Instrument"}),
    test::CaseName{});

TEST(ClapInstance, BusLayoutFollowsThePortsSidechainAndAuxSets) {
    RecorderModule module(test::kClapRecorderFile);
    {
        // Buses come inputs first and then outputs, while index restarts for each direction: the
        // output is the third entry here but has index 0.
        auto instance = test::make_clap_instance(module, test::kRecorderId);
        const auto buses = instance->bus_layout();
        ASSERT_EQ(buses.size(), 3u);
        EXPECT_TRUE(buses[0].is_input && buses[0].is_main && buses[0].active);
        EXPECT_EQ(buses[0].name, "Main In");
        EXPECT_EQ(buses[1].channels, 1);
        EXPECT_TRUE(buses[1].is_input && !buses[1].is_main && buses[1].active);
        EXPECT_EQ(buses[1].name, "Sidechain");
        EXPECT_TRUE(!buses[2].is_input && buses[2].active && buses[2].index == 0);
    }
    for (const bool multi_out : {false, true}) {
        ClapPluginInstance instance;
        ASSERT_TRUE(instance.load(module.path(), test::kRecorderOddId));
        // Set between load() and activate(), so the choice is in place when the layout and the
        // auxiliary count are read from the active instance.
        instance.set_multi_out_enabled(multi_out);
        ASSERT_TRUE(instance.activate(48000.0, 1, 64));
        const auto buses = instance.bus_layout();
        ASSERT_EQ(buses.size(), 4u);
        // The unreadable input port: not main, the channel count recorded at load.
        EXPECT_EQ(buses[1].channels, 2);
        EXPECT_FALSE(buses[1].is_main);
        EXPECT_FALSE(buses[1].active);
        EXPECT_EQ(buses[0].channels, 2);
        EXPECT_EQ(buses[3].channels, 4);
        // The second output is the auxiliary set. It stays in the list either way, with its 4
        // channels, and the switch changes just whether it is active and counted.
        EXPECT_EQ(buses[3].active, multi_out);
        EXPECT_EQ(instance.aux_output_count(), multi_out ? 1u : 0u);
    }
}

// ---- activation ----------------------------------------------------------------------------

TEST(ClapInstance, ActivationRefusals) {
    RecorderModule module(test::kClapRecorderFile);
    ClapPluginInstance empty;
    // Without a loaded plug-in there is nothing to activate, so the call fails and does not reach
    // through an empty plug-in pointer.
    EXPECT_FALSE(empty.activate(48000.0, 1, 64));

    ClapPluginInstance instance;
    ASSERT_TRUE(instance.load(module.path(), test::kRecorderId));
    // A refusal by the plug-in must leave the instance inactive and still usable: the same call
    // succeeds as soon as the plug-in agrees.
    module.config().refuse_activate = 1;
    EXPECT_FALSE(instance.activate(48000.0, 1, 64));
    EXPECT_FALSE(instance.active());
    module.config().refuse_activate = 0;
    ASSERT_TRUE(instance.activate(48000.0, 1, 64));
    // Two calls reached the plug-in: the refused one and the accepted one.
    EXPECT_EQ(module.log().activate_count, 2u);
    // An active instance refuses without calling the plug-in.
    EXPECT_FALSE(instance.activate(48000.0, 1, 64));
    EXPECT_EQ(module.log().activate_count, 2u);

    test::StereoBlock block(64);
    // Running a block starts processing, which gives the deactivation below something to stop.
    // Without it, the stop count would say nothing.
    ASSERT_TRUE(block.run(instance, 64));
    EXPECT_TRUE(instance.processing());
    instance.deactivate();
    EXPECT_EQ(module.log().stop_count, 1u);
    EXPECT_EQ(module.log().deactivate_count, 1u);
    EXPECT_FALSE(instance.active());
    // A repeated deactivation does not reach the plug-in, so its count stays at 1, and the
    // instance can be activated again afterwards.
    instance.deactivate();
    EXPECT_EQ(module.log().deactivate_count, 1u);
    EXPECT_TRUE(instance.activate(48000.0, 1, 64));
}

// ---- latency and tail ----------------------------------------------------------------------

struct TailCase : test::NamedCase {
    // The plug-in reports an unsigned 32-bit count; the instance answers in signed 64 bits, where
    // -1 means an endless tail.
    std::uint32_t reported;
    std::int64_t expected;
};

class ClapTail : public ::testing::TestWithParam<TailCase> {};

TEST_P(ClapTail, ReportedOnlyWhileActiveAndEndlessFromTheSignedMaximum) {
    RecorderModule module(test::kClapRecorderFile);
    module.config().tail = GetParam().reported;
    auto instance = test::make_clap_instance(module, test::kRecorderId, 64, false);
    // The plug-in already has its tail configured, but an inactive instance answers 0 for both
    // values. The same instance gives the real ones after activation.
    EXPECT_EQ(instance->tail_samples(), 0);
    EXPECT_EQ(instance->latency_samples(), 0);
    ASSERT_TRUE(instance->activate(48000.0, 1, 64));
    EXPECT_EQ(instance->tail_samples(), GetParam().expected);
    EXPECT_EQ(instance->latency_samples(), SORVEL_REC_LATENCY);
}

// The boundary is 2147483647: one sample less is passed on as a plain number, while that value and
// anything above it become -1. Converting 4294967295 without this rule would give a finite tail of
// over four billion samples.
INSTANTIATE_TEST_SUITE_P(Values, ClapTail,
                         ::testing::Values(TailCase{{"None"}, 0, 0},
                                           TailCase{{"Short"}, 4800, 4800},
                                           TailCase{{"BelowSignedMax"}, 2147483646u, 2147483646},
                                           TailCase{{"SignedMax"}, 2147483647u, -1},
                                           TailCase{{"UnsignedMax"}, 4294967295u, -1}),
                         test::CaseName{});

// ---- render mode ---------------------------------------------------------------------------

TEST(ClapInstance, HardRealtimePluginRefusesOfflineMode) {
    RecorderModule module(test::kClapRecorderFile);
    auto instance = test::make_clap_instance(module, test::kRecorderHardRtId);
    // The refusal comes from the instance without trying the switch: the plug-in's count of mode
    // changes stays at 0. Asking for realtime, the mode already in force, still succeeds.
    EXPECT_FALSE(instance->set_render_mode(true));
    EXPECT_EQ(instance->render_mode(), ClapPluginInstance::kRenderRealtime);
    EXPECT_EQ(module.log().render_mode_sets, 0u);
    EXPECT_TRUE(instance->set_render_mode(false));
}

TEST(ClapInstance, RenderModeSwitchStopsProcessingAndRestoresOnRefusal) {
    // This thread runs the blocks, so it may stop processing as the processing thread.
    const ProcessingThreadScope acting;
    RecorderModule module(test::kClapRecorderFile);
    auto instance = test::make_clap_instance(module, test::kRecorderId, 64);
    test::StereoBlock block(64);
    // The plug-in has to be processing for the switch to have something to stop.
    ASSERT_TRUE(block.run(*instance, 64));

    module.config().refuse_render_set = 1;
    EXPECT_FALSE(instance->set_render_mode(true));
    EXPECT_EQ(instance->render_mode(), ClapPluginInstance::kRenderRealtime);
    EXPECT_EQ(module.log().render_mode_sets, 2u); // the refused one, then the previous mode
    EXPECT_EQ(module.log().render_mode, CLAP_RENDER_REALTIME);
    // The stop is not undone when the switch is refused: the old mode is restored, but processing
    // stays off.
    EXPECT_FALSE(instance->processing());

    module.config().refuse_render_set = 0;
    EXPECT_TRUE(instance->set_render_mode(true));
    EXPECT_EQ(instance->render_mode(), ClapPluginInstance::kRenderOffline);
    EXPECT_EQ(module.log().render_mode, CLAP_RENDER_OFFLINE);
    // The count is taken after the successful switch, so the repeated request can be shown to add
    // nothing to it.
    const std::uint32_t sets = module.log().render_mode_sets;
    EXPECT_TRUE(instance->set_render_mode(true)); // same mode: nothing to do
    EXPECT_EQ(module.log().render_mode_sets, sets);

    // Without the extension the mode is only recorded.
    RecorderModule instrument(test::kClapRecorderInstrumentFile);
    // This instance belongs to another module, whose plug-in has no render extension, so the
    // request succeeds with nobody to pass it on to.
    auto other = test::make_clap_instance(instrument, test::kRecorderInstrumentId, 64);
    EXPECT_TRUE(other->set_render_mode(true));
    EXPECT_EQ(other->render_mode(), ClapPluginInstance::kRenderOffline);
}

// ---- state ---------------------------------------------------------------------------------

TEST(ClapInstance, StateRoundTripsThroughTheStreams) {
    // No block runs: this thread stands in for the processing thread, so changes apply at once.
    const ProcessingThreadScope acting;
    RecorderModule module(test::kClapRecorderFile);
    auto instance = test::make_clap_instance(module, test::kRecorderId);
    // Parameters 0 and 3 have different ranges: 0.25 of the first is 250000 plain, and 1.0 of the
    // second is its maximum, 1.0.
    ASSERT_TRUE(instance->set_parameter(0, 0.25, false, 0));
    ASSERT_TRUE(instance->set_parameter(3, 1.0, false, 0));
    std::vector<std::uint8_t> saved;
    ASSERT_TRUE(instance->save_state(saved));
    // The recorder's state is one double per parameter, so the size shows that the whole stream
    // was collected.
    ASSERT_EQ(saved.size(), SORVEL_REC_PARAMS * sizeof(double));

    // Both values are moved away from the saved ones, so finding them again after load_state()
    // proves that the state was applied.
    ASSERT_TRUE(instance->set_parameter(0, 0.75, false, 0));
    ASSERT_TRUE(instance->set_parameter(3, 0.0, false, 0));
    ASSERT_TRUE(instance->load_state(saved));
    EXPECT_DOUBLE_EQ(module.log().param_values[0], 250000.0);
    EXPECT_DOUBLE_EQ(module.log().param_values[3], 1.0);
    std::vector<std::uint8_t> again;
    EXPECT_TRUE(instance->save_state(again));
    // Saving again must give identical bytes, which also covers the parameters this test never
    // set.
    EXPECT_EQ(again, saved);

    // An empty state is refused, not taken as a request for defaults.
    EXPECT_FALSE(instance->load_state({}));
    // A short stream: the plug-in's load fails and says so.
    EXPECT_FALSE(instance->load_state(std::vector<std::uint8_t>(saved.begin(), saved.end() - 3)));
}

// ---- parameters ----------------------------------------------------------------------------

TEST(ClapInstance, ParameterInformationAndText) {
    RecorderModule module(test::kClapRecorderFile);
    auto instance = test::make_clap_instance(module, test::kRecorderId);
    ParameterInfoResult info;
    ASSERT_TRUE(instance->get_parameter_info(2, info));
    EXPECT_EQ(info.id, 2u);
    EXPECT_EQ(info.title, "Steps");
    EXPECT_EQ(info.step_count, 1);
    // The default is normalised over the range: 0.5 of 0 to 10 is 5 plain. It is independent of
    // the current value, which is still 0 below.
    EXPECT_DOUBLE_EQ(info.default_normalized_value, 0.5);
    EXPECT_EQ(info.flags, CLAP_PARAM_IS_AUTOMATABLE | CLAP_PARAM_IS_STEPPED);
    EXPECT_DOUBLE_EQ(info.min, 0.0);
    EXPECT_DOUBLE_EQ(info.max, 10.0);
    EXPECT_DOUBLE_EQ(info.plain_value, 0.0);
    EXPECT_EQ(info.display_string, "0.000 Steps");
    EXPECT_TRUE(info.short_title.empty() && info.units.empty());
    // The recorder's parameters have indices 0 to 3, so 4 is the first one past the end. A
    // negative index must be refused as well.
    EXPECT_FALSE(instance->get_parameter_info(4, info));
    EXPECT_FALSE(instance->get_parameter_info(-1, info));

    double min = 0, max = 0;
    ASSERT_TRUE(instance->parameter_range(3, min, max));
    EXPECT_EQ(min, -1.0);
    EXPECT_EQ(max, 1.0);
    // The range is -1 to 1, so 0.75 becomes -1 + 0.75 x 2 = 0.5. The next check passes 7.0, which
    // is clamped to 1 and shows the maximum.
    EXPECT_EQ(instance->param_display_for_normalized(3, 0.75), "0.500 Pan");
    EXPECT_EQ(instance->param_display_for_normalized(3, 7.0), "1.000 Pan");
    // Starts outside the valid range, so the 0.75 expected below must have been written by the
    // call: text 0.5 gives (0.5 + 1) / 2.
    double normalized = -1;
    EXPECT_TRUE(instance->param_normalized_for_display(3, "0.5", normalized));
    EXPECT_DOUBLE_EQ(normalized, 0.75);
    EXPECT_FALSE(instance->param_normalized_for_display(3, "loud", normalized));
    // An id the plug-in does not list gives an empty text and no error.
    EXPECT_EQ(instance->param_value_to_text(9, 1.0), "");
}

// plain_after is what the plug-in holds after the call, whether or not the call reported success.
struct ImmediateCase : test::NamedCase {
    std::uint32_t id;
    double normalized;
    bool accepted;
    double plain_after;
};

class ClapImmediateParameter : public ::testing::TestWithParam<ImmediateCase> {};

// The value is turned into a plain one, delivered through a flush and read back; the call reports
// success if the plug-in kept what it was given. A rejected result therefore does not mean that
// nothing changed.
TEST_P(ClapImmediateParameter, AppliedAtOnceAndCheckedByReadingBack) {
    const ImmediateCase& c = GetParam();
    // No block runs: this thread stands in for the processing thread of the active plug-in.
    const ProcessingThreadScope acting;
    RecorderModule module(test::kClapRecorderFile);
    auto instance = test::make_clap_instance(module, test::kRecorderId);
    EXPECT_EQ(instance->set_parameter(c.id, c.normalized, false, 0), c.accepted);
    // Nothing may stay queued, or a later block would deliver the same change a second time.
    EXPECT_EQ(instance->pending_param_events(), 0);
    // The id is also an index into the recorder's array, so the unknown id 9 must not be looked up
    // there.
    if (c.id < SORVEL_REC_PARAMS) {
        EXPECT_DOUBLE_EQ(module.log().param_values[c.id], c.plain_after);
    }
    // An id the plug-in does not list never reaches it.
    EXPECT_EQ(module.log().flush_count, c.id < SORVEL_REC_PARAMS ? 1u : 0u);
}

// In the clamped cases the limit applies before the conversion: 1.5 becomes 1 and then the maximum
// 1.0, and -0.5 becomes 0 and then the minimum -1.0. SteppedExact lands on a whole step, 0.4 x 10
// = 4, so rounding leaves it alone.
INSTANTIATE_TEST_SUITE_P(
    Values, ClapImmediateParameter,
    ::testing::Values(ImmediateCase{{"InRange"}, 0, 0.25, true, 250000.0},
                      ImmediateCase{{"ClampedAboveOne"}, 3, 1.5, true, 1.0},
                      ImmediateCase{{"ClampedBelowZero"}, 3, -0.5, true, -1.0},
                      // The stepped parameter rounds 3.3 to 3: more than the tolerance away.
                      ImmediateCase{{"SteppedDiffers"}, 2, 0.33, false, 3.0},
                      ImmediateCase{{"SteppedExact"}, 2, 0.4, true, 4.0},
                      // Not a parameter of the plug-in: refused before it is called.
                      ImmediateCase{{"UnknownId"}, 9, 0.5, false, 0.0}),
    test::CaseName{});

TEST(ClapInstance, GetParameterNormalisesWithTheLoadedRange) {
    RecorderModule module(test::kClapRecorderFile);
    auto instance = test::make_clap_instance(module, test::kRecorderId);
    // The queue takes plain values while get_parameter() answers normalised ones: 0.0 is the
    // middle of -1 to 1, so (0 + 1) / 2 = 0.5. An unknown id reads as 0.
    ASSERT_TRUE(instance->enqueue_param_value(3, 0.0, false, 0));
    EXPECT_DOUBLE_EQ(instance->get_parameter(3), 0.5);
    EXPECT_DOUBLE_EQ(instance->get_parameter(9), 0.0);
}

} // namespace
} // namespace sorvel
