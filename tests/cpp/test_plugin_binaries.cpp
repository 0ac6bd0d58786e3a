// The project's test plug-ins loaded through the engine's module loader and driven through
// the engine's interface declarations: factory, class information, instances, one processed
// block and unloading, from the build tree and from a folder with a non-ASCII name. The CLAP
// effect is plain C, so its block checks the declarations against a second compiler's view.
#include "engine/plugins/abi/clap_ext.h"
#include "engine/plugins/module_loader.h"
#include "engine/plugins/vst3/host_objects.h"
#include "engine/plugins/vst3/vst3_module.h"

#include "fixtures/sfz_bank.h"
#include "fixtures/test_plugins.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <vector>

namespace sorvel {
namespace {

namespace fs = std::filesystem;
using namespace vst3;

// Also the maximum block size given to setupProcessing and activate, so the test block runs
// exactly at the limit. It must stay above 11, the last frame the instrument checks read, and
// above the test latency, or the delayed impulse would fall outside the block.
constexpr int kFrames = 128;
// Mixes Cyrillic, accented Latin and a CJK character, so a path that is narrowed to ASCII anywhere
// on the way to the loader no longer names the folder.
constexpr const char* kNonAsciiFolder = "Плагины ünïcødé 音";

// Each plug-in is tested once per place. A case that fails only under NonAsciiFolder therefore
// points at path handling and not at the plug-in.
enum class Place : std::uint8_t { BuildTree, NonAsciiFolder };

// The plug-in file or bundle at its place: the build tree, or a copy in a folder whose name
// is not ASCII (a distinct module for the loader).
class PlacedPlugin {
public:
    // path_ first names the build-tree original, which is the source of the copy, and is
    // redirected to the copy only afterwards. A failing folder creation or copy throws, so no test
    // goes on with a half-placed plug-in.
    PlacedPlugin(const std::string& name, Place place) {
        path_ = test::test_plugin_path(name);
        if (place == Place::NonAsciiFolder) {
            const fs::path folder = fs::path(dir_.path()) / kNonAsciiFolder;
            fs::create_directories(folder);
            // A bundle is a directory tree; without the recursive option, files in its subfolders
            // would be left out. A plug-in that is a single file is copied by the same call.
            fs::copy(path_, folder / name, fs::copy_options::recursive);
            path_ = (folder / name).string();
        }
    }
    const std::string& path() const { return path_; }

private:
    // For NonAsciiFolder path_ points into this folder, so the object has to outlive every use of
    // the path. The tests declare it before they load the module.
    test::TempDir dir_;
    std::string path_;
};

// Becomes part of the test name, for example "GainNonAscii". GoogleTest allows only ASCII letters,
// digits and underscores there, so the real folder name cannot be used.
std::string place_name(Place p) {
    return p == Place::BuildTree ? "BuildTree" : "NonAscii";
}

// ---- VST 3 ---------------------------------------------------------------------------------

template <class Interface>
Interface* query(FUnknown* object) {
    // A null object and an interface the object does not offer both end as nullptr. Callers use
    // that to probe for optional interfaces as well as to fetch required ones.
    void* obj = nullptr;
    if (!object || object->queryInterface(Interface::iid.data(), &obj) != kResultOk)
        return nullptr;
    // A successful queryInterface has added a reference, which now belongs to the caller and must
    // be given back with release().
    return static_cast<Interface*>(obj);
}

using ModuleStateProc = void (*)(int*, int*, FUnknown**);

// One row of the table: the bundle, its place and what the plug-in must report about itself. The
// test body holds no plug-in names of its own, so a further plug-in of either kind needs only a
// row.
struct Vst3Case : test::NamedCase {
    const char* bundle;
    Place place;
    const char* class_name;
    const char* subcategories;
    // Counts buses, not channels, and also selects the kind of test: non-zero means effect
    // (impulse and gain), 0 means instrument (note). run_block has buffers for two input buses, so
    // 2 is the largest usable value.
    int audio_inputs;
    int event_inputs;
    // True when the component itself must not answer for IEditController; the test then creates
    // the controller from the class ID the component names.
    bool separate_controller;
};

class Vst3TestPlugin : public ::testing::TestWithParam<Vst3Case> {};

// Runs one block of kFrames: an impulse on the main input (effects) or a note at frame 10
// (instruments), with the gain parameter at its top for the effect. Returns the left output.
std::vector<float> run_block(IAudioProcessor* processor, const Vst3Case& c) {
    // The outputs start at 1.0, not 0.0, so a plug-in that returns without writing them fails the
    // checks for silent frames.
    std::vector<float> in_l(kFrames, 0.0f), in_r(kFrames, 0.0f), out_l(kFrames, 1.0f),
        out_r(kFrames, 1.0f);
    in_l[0] = in_r[0] = 0.5f;
    float* in_ptrs[2] = {in_l.data(), in_r.data()};
    float* out_ptrs[2] = {out_l.data(), out_r.data()};
    std::vector<float> silence(kFrames, 0.0f);
    float* side_ptrs[2] = {silence.data(), silence.data()};
    AudioBusBuffers inputs[2] = {};
    inputs[0].numChannels = 2;
    inputs[0].channelBuffers32 = in_ptrs;
    inputs[1].numChannels = 2;
    // One bit per channel: 3 is binary 11 and marks both sidechain channels as silent. The buffers
    // still hold real zeros, so a plug-in that ignores the flags reads the same signal.
    inputs[1].silenceFlags = 3;
    inputs[1].channelBuffers32 = side_ptrs;
    AudioBusBuffers output{};
    output.numChannels = 2;
    output.channelBuffers32 = out_ptrs;

    vst3_host::SimpleParameterChanges changes;
    changes.resize_pool(4);
    vst3_host::SimpleEventList events;
    events.reserve(8);
    ProcessContext context{};
    context.sampleRate = 48000.0;

    // Fields not set below stay null or zero. An effect so gets no event list and an instrument no
    // parameter changes, and the plug-in has to cope with the missing one.
    ProcessData data{};
    data.processMode = kRealtime;
    data.symbolicSampleSize = kSample32;
    data.numSamples = kFrames;
    data.numInputs = c.audio_inputs;
    // An instrument gets a null pointer together with the count 0, not an unused array.
    data.inputs = c.audio_inputs ? inputs : nullptr;
    data.numOutputs = 1;
    data.outputs = &output;
    data.processContext = &context;
    if (c.audio_inputs) {
        int32 index = 0, point = 0;
        const ParamID gain = 0;
        // VST 3 parameter values are normalised to 0..1, so 1.0 is the top of the range, which is
        // a gain of 2 here. The point sits at frame 0 so that it already applies to the impulse.
        changes.addParameterData(gain, index)->addPoint(0, 1.0, point);
        data.inputParameterChanges = &changes;
    } else {
        Event e{};
        e.sampleOffset = 10;
        e.type = Event::kNoteOnEvent;
        // MIDI key 69 is the A at 440 Hz, the frequency in the expected sine value.
        e.noteOn.pitch = 69;
        e.noteOn.velocity = 1.0f;
        // -1 means that the host gives the note no ID of its own.
        e.noteOn.noteId = -1;
        events.addEvent(e);
        data.inputEvents = &events;
    }
    // All buffers and lists in data are locals of this function, so the pointers are good only
    // during this call. A failure is recorded without stopping, and the caller still gets the
    // samples to compare.
    EXPECT_EQ(processor->process(data), kResultOk);
    return out_l;
}

// How often the test module at binary was entered so far; 0 when it is not loaded.
int vst3_module_entries(const std::string& binary) {
    // RTLD_NOLOAD gives a handle only if the module is already in the process. Asking thus neither
    // loads nor enters it, which would change the very count being read. A handle that is found
    // adds a reference, hence the dlclose below.
    void* loaded = ::dlopen(binary.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!loaded)
        return 0;
    // The count stays 0 if the module is loaded but does not export the state function.
    int entries = 0, exits = 0;
    FUnknown* context = nullptr;
    if (auto state =
            reinterpret_cast<ModuleStateProc>(::dlsym(loaded, "sorvel_test_vst3_module_state")))
        state(&entries, &exits, &context);
    ::dlclose(loaded);
    return entries;
}

// Follows a host's order: load, factory, instance, buses, setup, activation, one block, then the
// same way back. ASSERT guards the results that later steps dereference or depend on; EXPECT is
// used where the walk can go on after a mismatch.
TEST_P(Vst3TestPlugin, LoadsQueriesProcessesAndUnloads) {
    const Vst3Case& c = GetParam();
    PlacedPlugin placed(c.bundle, c.place);
    const std::string binary = resolve_vst3_binary(placed.path());
    ASSERT_FALSE(binary.empty());
    // Checked before loading, so a binary that the inspection rejects is never mapped into the
    // test process.
    ASSERT_TRUE(inspect_pe_module(binary).ok);
    // Modules stay loaded for the process, so other tests may have entered this one already.
    const int entries_before = vst3_module_entries(binary);

    VST3Module module;
    ASSERT_TRUE(module.load(binary));
    ASSERT_NE(module.factory, nullptr);
    EXPECT_EQ(module.binary_path, binary);
    // This pointer leads into the module's own code. It is called again after module.reset()
    // below, which works only because the module stays mapped.
    auto module_state = reinterpret_cast<ModuleStateProc>(
        find_module_symbol(module.module, "sorvel_test_vst3_module_state"));
    ASSERT_NE(module_state, nullptr);
    int entries = 0, exits = 0;
    FUnknown* context = nullptr;
    module_state(&entries, &exits, &context);
    // Compared with the earlier count, not with 1, because the module may have been entered
    // before. With 2 earlier entries this load must give 3, and the second load at the end 4.
    EXPECT_EQ(entries, entries_before + 1);
    EXPECT_EQ(exits, 0);

    // Factory and class information.
    IPluginFactory* factory = module.factory;
    PFactoryInfo factory_info{};
    ASSERT_EQ(factory->getFactoryInfo(&factory_info), kResultOk);
    EXPECT_STREQ(factory_info.vendor, "Sorvel Tests");
    ASSERT_GE(factory->countClasses(), 1);
    PClassInfo info{};
    ASSERT_EQ(factory->getClassInfo(0, &info), kResultOk);
    EXPECT_STREQ(info.category, kVstAudioEffectClass);
    EXPECT_STREQ(info.name, c.class_name);
    IPluginFactory2* factory2 = query<IPluginFactory2>(factory);
    ASSERT_NE(factory2, nullptr);
    PClassInfo2 info2{};
    ASSERT_EQ(factory2->getClassInfo2(0, &info2), kResultOk);
    EXPECT_STREQ(info2.subCategories, c.subcategories);
    EXPECT_STREQ(info2.vendor, "Sorvel Tests");
    // A class ID is 16 raw bytes that may contain zeros, so it is compared as memory and not as a
    // string.
    EXPECT_EQ(std::memcmp(info2.cid, info.cid, 16), 0);
    factory2->release();
    IPluginFactory3* factory3 = query<IPluginFactory3>(factory);
    ASSERT_NE(factory3, nullptr);
    {
        auto& host = vst3_host::shared_host_context();
        EXPECT_EQ(factory3->setHostContext(static_cast<IHostApplication*>(&host)), kResultOk);
        module_state(&entries, &exits, &context);
        // Pointer identity is checked, so both sides are converted through IHostApplication.
        // Another base of the host object could give a different FUnknown address for the same
        // object.
        EXPECT_EQ(context, static_cast<IHostApplication*>(&host));
    }
    factory3->release();

    // An instance and its interfaces.
    void* obj = nullptr;
    // The new instance arrives in obj with a reference that the test owns. obj is reused for the
    // separate controller, so the component pointer is saved first.
    ASSERT_EQ(factory->createInstance(info.cid, IComponent::iid.data(), &obj), kResultOk);
    auto* component = static_cast<IComponent*>(obj);
    FUnknown* host = static_cast<IHostApplication*>(&vst3_host::shared_host_context());
    ASSERT_EQ(component->initialize(host), kResultOk);
    EXPECT_EQ(component->getBusCount(kAudio, kInput), c.audio_inputs);
    EXPECT_EQ(component->getBusCount(kAudio, kOutput), 1);
    EXPECT_EQ(component->getBusCount(kEvent, kInput), c.event_inputs);
    // Bus 0 is the main input; index 1 exists only if the plug-in has a second one.
    if (c.audio_inputs > 1) {
        BusInfo bus{};
        ASSERT_EQ(component->getBusInfo(kAudio, kInput, 1, bus), kResultOk);
        EXPECT_EQ(bus.busType, kAux);
        EXPECT_EQ(std::u16string(bus.name), u"Sidechain");
    }
    IAudioProcessor* processor = query<IAudioProcessor>(component);
    ASSERT_NE(processor, nullptr);
    EXPECT_EQ(processor->getLatencySamples(), c.audio_inputs ? test::kTestGainLatency : 0u);

    IEditController* controller = query<IEditController>(component);
    // Null is the right answer for a plug-in with a separate controller and a failure for one that
    // combines both.
    EXPECT_EQ(controller == nullptr, c.separate_controller);
    if (c.separate_controller) {
        TUID controller_cid;
        ASSERT_EQ(component->getControllerClassId(controller_cid), kResultOk);
        ASSERT_EQ(factory->createInstance(controller_cid, IEditController::iid.data(), &obj),
                  kResultOk);
        controller = static_cast<IEditController*>(obj);
        ASSERT_EQ(controller->initialize(host), kResultOk);
        IConnectionPoint* a = query<IConnectionPoint>(component);
        IConnectionPoint* b = query<IConnectionPoint>(controller);
        ASSERT_TRUE(a && b);
        // Component and controller are each told about the other, as each side keeps its own
        // connection. Both are disconnected again before the references go.
        EXPECT_EQ(a->connect(b), kResultOk);
        EXPECT_EQ(b->connect(a), kResultOk);
        EXPECT_EQ(a->disconnect(b), kResultOk);
        EXPECT_EQ(b->disconnect(a), kResultOk);
        a->release();
        b->release();
        EXPECT_EQ(controller->getParameterCount(), 1);
        ParameterInfo param{};
        ASSERT_EQ(controller->getParameterInfo(0, param), kResultOk);
        EXPECT_EQ(std::u16string(param.title), u"Gain");
        EXPECT_EQ(param.defaultNormalizedValue, 0.5);
    }
    ASSERT_NE(controller, nullptr);

    // One block through the declared process records.
    SpeakerArrangement in_arr[2] = {speaker_arr::kStereo, speaker_arr::kStereo};
    SpeakerArrangement out_arr[1] = {speaker_arr::kStereo};
    // The bus layout and the processing setup come before setActive(1), since VST 3 lets them
    // change only while the component is inactive.
    EXPECT_EQ(processor->setBusArrangements(c.audio_inputs ? in_arr : nullptr, c.audio_inputs,
                                            out_arr, 1),
              kResultOk);
    ProcessSetup setup{kRealtime, kSample32, kFrames, 48000.0};
    ASSERT_EQ(processor->setupProcessing(setup), kResultOk);
    ASSERT_EQ(component->setActive(1), kResultOk);
    ASSERT_EQ(processor->setProcessing(1), kResultOk);
    const std::vector<float> out = run_block(processor, c);
    if (c.audio_inputs) {
        // 0.5 at full gain (2x), delayed by the reported latency.
        for (int i = 0; i < kFrames; ++i)
            EXPECT_EQ(out[i], i == static_cast<int>(test::kTestGainLatency) ? 1.0f : 0.0f) << i;
        // Reference counted, so it is created with new and given up with release(), never with
        // delete.
        auto* state = new MemoryStream();
        EXPECT_EQ(component->getState(state), kResultOk);
        EXPECT_EQ(state->bytes().size(), sizeof(double));
        state->release();
    } else {
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(out[i], 0.0f) << i;
        // One sample into a 440 Hz sine of amplitude 0.25 at 48 kHz: 0.25 * sin(0.0576) is about
        // 0.0144. The note starts at frame 10 with phase zero, where a correct sine is silent too,
        // so frame 11 is the first that proves sound.
        EXPECT_FLOAT_EQ(out[11], static_cast<float>(0.25 * std::sin(2 * M_PI * 440.0 / 48000.0)));
    }
    // Undone in reverse order: processing stops before the component is deactivated, and both
    // happen before terminate().
    processor->setProcessing(0);
    component->setActive(0);

    controller->terminate();
    controller->release();
    processor->release();
    component->terminate();
    component->release();

    // Unloading drops the factory reference but never the module.
    module.reset();
    EXPECT_EQ(module.factory, nullptr);
    EXPECT_EQ(module.module, nullptr);
    EXPECT_TRUE(module.binary_path.empty());
    // With RTLD_NOLOAD a non-null handle proves that the module is still mapped, since this call
    // cannot bring it back. The reference it adds is dropped again.
    void* still = ::dlopen(binary.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(still, nullptr);
    if (still)
        ::dlclose(still);
    module_state(&entries, &exits, &context);
    EXPECT_EQ(exits, 0);

    // A second load initialises the module again.
    VST3Module again;
    ASSERT_TRUE(again.load(binary));
    module_state(&entries, &exits, &context);
    EXPECT_EQ(entries, entries_before + 2);
}

// Two plug-ins at two places give four cases. The effect has a main and a sidechain input and a
// separate controller; the instrument has one event input and is its own controller.
INSTANTIATE_TEST_SUITE_P(Table, Vst3TestPlugin, ::testing::ValuesIn([] {
                             std::vector<Vst3Case> cases;
                             for (Place p : {Place::BuildTree, Place::NonAsciiFolder}) {
                                 // The inner braces fill the NamedCase base; the other values
                                 // follow the order of the fields in Vst3Case.
                                 cases.push_back({{"Gain" + place_name(p)},
                                                  test::kVst3GainBundle,
                                                  p,
                                                  "Sorvel Test Gain",
                                                  "Fx",
                                                  2,
                                                  0,
                                                  true});
                                 cases.push_back({{"Sine" + place_name(p)},
                                                  test::kVst3SineBundle,
                                                  p,
                                                  "Sorvel Test Sine",
                                                  "Instrument|Synth",
                                                  0,
                                                  1,
                                                  false});
                             }
                             return cases;
                         }()),
                         test::CaseName());

// ---- CLAP ----------------------------------------------------------------------------------

struct ClapCase : test::NamedCase {
    // Used as it is for loading; unlike a VST 3 bundle, no binary has to be resolved inside it.
    const char* file;
    Place place;
    const char* id;
    const char* first_feature;
    // Number of input ports. As in the VST 3 table, non-zero selects the effect path and 0 the
    // instrument path.
    uint32_t audio_inputs;
    // 0 also covers a plug-in that does not offer the params extension at all.
    uint32_t params;
};

class ClapTestPlugin : public ::testing::TestWithParam<ClapCase> {};

// An input event list with exactly one event. Its ctx points back at the object itself, so a copy
// would still read through the original; it has to be used in place. The event is not owned and
// must outlive the list.
struct OneEventList {
    const clap_event_header_t* event;
    clap_input_events_t list{this, [](const clap_input_events_t*) -> uint32_t { return 1; },
                             [](const clap_input_events_t* l, uint32_t i) {
                                 return i == 0 ? static_cast<const OneEventList*>(l->ctx)->event
                                               : nullptr;
                             }};
};

// Here the test does by hand what VST3Module does for the other format: look up the entry, pair
// init with deinit and free the module. Every plug-in and factory pointer leads into the module,
// so freeing it comes last.
TEST_P(ClapTestPlugin, LoadsQueriesProcessesAndUnloads) {
    const ClapCase& c = GetParam();
    PlacedPlugin placed(c.file, c.place);
    ASSERT_TRUE(inspect_pe_module(placed.path()).ok);
    std::string error;
    ModuleHandle module = load_module_secure(placed.path(), &error);
    ASSERT_NE(module, nullptr) << error;
    const auto* entry =
        static_cast<const clap_plugin_entry_t*>(find_module_symbol(module, CLAP_ENTRY_SYMBOL));
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(clap_version_is_compatible(entry->clap_version));
    // Must come before get_factory. The plug-in is given its own path, so in the non-ASCII case
    // that name crosses the C interface too.
    ASSERT_TRUE(entry->init(placed.path().c_str()));
    // An unknown factory ID must give null and not the plug-in factory; the same is asked below of
    // an unknown plug-in ID.
    EXPECT_EQ(entry->get_factory("clap.plugin-factory.x"), nullptr);
    const auto* factory =
        static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    ASSERT_NE(factory, nullptr);
    ASSERT_EQ(factory->get_plugin_count(factory), 1u);
    const clap_plugin_descriptor_t* desc = factory->get_plugin_descriptor(factory, 0);
    ASSERT_NE(desc, nullptr);
    EXPECT_STREQ(desc->id, c.id);
    EXPECT_STREQ(desc->vendor, "Sorvel Tests");
    ASSERT_NE(desc->features, nullptr);
    EXPECT_STREQ(desc->features[0], c.first_feature);

    EXPECT_EQ(factory->create_plugin(factory, test::bare_clap_host(), "org.sorvel.none"), nullptr);
    const clap_plugin_t* plugin = factory->create_plugin(factory, test::bare_clap_host(), c.id);
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(plugin->init(plugin));

    const auto* ports = static_cast<const clap_plugin_audio_ports_t*>(
        plugin->get_extension(plugin, CLAP_EXT_AUDIO_PORTS));
    ASSERT_NE(ports, nullptr);
    // The flag selects the direction: true asks for input ports, false for output ports.
    EXPECT_EQ(ports->count(plugin, true), c.audio_inputs);
    EXPECT_EQ(ports->count(plugin, false), 1u);
    clap_audio_port_info_t port{};
    ASSERT_TRUE(ports->get(plugin, 0, false, &port));
    EXPECT_EQ(port.channel_count, 2u);
    EXPECT_TRUE(port.flags & CLAP_AUDIO_PORT_IS_MAIN);
    if (c.audio_inputs > 1) {
        ASSERT_TRUE(ports->get(plugin, 1, true, &port));
        EXPECT_STREQ(port.name, "Sidechain");
        EXPECT_FALSE(port.flags & CLAP_AUDIO_PORT_IS_MAIN);
    }
    const auto* params =
        static_cast<const clap_plugin_params_t*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
    EXPECT_EQ(params ? params->count(plugin) : 0u, c.params);
    if (params) {
        clap_param_info_t info{};
        ASSERT_TRUE(params->get_info(plugin, 0, &info));
        EXPECT_STREQ(info.name, "Gain");
        // CLAP uses plain values, not normalised ones. The top is 2.0 here, where the VST 3 effect
        // is sent 1.0 for the same gain.
        EXPECT_EQ(info.max_value, 2.0);
        EXPECT_EQ(info.default_value, 1.0);
    }
    const auto* latency =
        static_cast<const clap_plugin_latency_t*>(plugin->get_extension(plugin, CLAP_EXT_LATENCY));
    ASSERT_NE(latency, nullptr);
    EXPECT_EQ(latency->get(plugin), c.audio_inputs ? test::kTestGainLatency : 0u);
    const auto* note_ports = static_cast<const clap_plugin_note_ports_t*>(
        plugin->get_extension(plugin, CLAP_EXT_NOTE_PORTS));
    // Checked only when offered, so a plug-in without note ports passes.
    if (note_ports) {
        clap_note_port_info_t info{};
        ASSERT_TRUE(note_ports->get(plugin, 0, true, &info));
        EXPECT_TRUE(info.supported_dialects & CLAP_NOTE_DIALECT_CLAP);
    }

    // One block: gain at its top and an impulse (effect), or a note at frame 10 (instrument).
    ASSERT_TRUE(plugin->activate(plugin, 48000.0, 1, kFrames));
    ASSERT_TRUE(plugin->start_processing(plugin));
    std::vector<float> in_l(kFrames, 0.0f), in_r(kFrames, 0.0f), out_l(kFrames, 1.0f),
        out_r(kFrames, 1.0f), silence(kFrames, 0.0f);
    in_l[0] = in_r[0] = 0.5f;
    float* in_ptrs[2] = {in_l.data(), in_r.data()};
    float* side_ptrs[2] = {silence.data(), silence.data()};
    float* out_ptrs[2] = {out_l.data(), out_r.data()};
    // The last field is the constant mask: 3 sets the bits of both sidechain channels, telling the
    // plug-in that each holds one value throughout. The null is the unused 64-bit buffer pointer.
    clap_audio_buffer_t inputs[2] = {{in_ptrs, nullptr, 2, 0, 0}, {side_ptrs, nullptr, 2, 0, 3}};
    clap_audio_buffer_t output = {out_ptrs, nullptr, 2, 0, 0};
    clap_event_param_value_t gain{};
    // The size covers the whole event, not just the header, and the 0 after it is the frame in the
    // block.
    gain.header = {sizeof gain, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
    gain.param_id = 0;
    gain.note_id = -1;
    // -1 is the wildcard: the value applies to the whole plug-in, not to one port, channel, key or
    // note.
    gain.port_index = gain.channel = gain.key = -1;
    gain.value = 2.0;
    clap_event_note_t note{};
    note.header = {sizeof note, 10, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_NOTE_ON, 0};
    note.note_id = -1;
    note.key = 69;
    note.velocity = 1.0;
    // The header is the first member of both event types, so its address is also that of the full
    // event, and the plug-in can cast back after reading the type.
    OneEventList events{c.audio_inputs ? &gain.header : &note.header};
    // Output events are dropped, but true reports them as accepted, so the plug-in has no reason
    // to see an error.
    clap_output_events_t discard = {
        nullptr, [](const clap_output_events_t*, const clap_event_header_t*) { return true; }};
    clap_event_transport_t transport{};
    transport.header = {sizeof transport, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_TRANSPORT, 0};
    // The leading -1 says that no steady sample time is available. Null inputs go with the count 0
    // for the instrument.
    const clap_process_t process = {
        -1, kFrames,      &transport, c.audio_inputs ? inputs : nullptr, &output, c.audio_inputs,
        1,  &events.list, &discard};
    EXPECT_EQ(plugin->process(plugin, &process), CLAP_PROCESS_CONTINUE);
    if (c.audio_inputs) {
        for (int i = 0; i < kFrames; ++i)
            EXPECT_EQ(out_l[i], i == static_cast<int>(test::kTestGainLatency) ? 1.0f : 0.0f) << i;
        const auto* state =
            static_cast<const clap_plugin_state_t*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
        ASSERT_NE(state, nullptr);
        std::vector<std::uint8_t> saved;
        // Each write is appended and reported as complete, so the state may arrive in one piece or
        // in several.
        clap_ostream_t out = {&saved, [](const clap_ostream_t* s, const void* b, uint64_t n) {
                                  auto* v = static_cast<std::vector<std::uint8_t>*>(s->ctx);
                                  v->insert(v->end(), static_cast<const std::uint8_t*>(b),
                                            static_cast<const std::uint8_t*>(b) + n);
                                  return static_cast<int64_t>(n);
                              }};
        ASSERT_TRUE(state->save(plugin, &out));
        double saved_gain = 0;
        // The size is asserted first, because the memcpy below reads a full double from the saved
        // bytes.
        ASSERT_EQ(saved.size(), sizeof saved_gain);
        std::memcpy(&saved_gain, saved.data(), sizeof saved_gain);
        // The state must hold 2.0 and not the default 1.0, which shows that the gain event changed
        // the stored parameter as well as the sound.
        EXPECT_EQ(saved_gain, 2.0);
    } else {
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(out_l[i], 0.0f) << i;
        EXPECT_FLOAT_EQ(out_l[11], static_cast<float>(0.25 * std::sin(2 * M_PI * 440.0 / 48000.0)));
        EXPECT_EQ(out_r[11], out_l[11]);
    }
    // The reverse of start_processing and activate; CLAP requires a plug-in to be deactivated
    // before it is destroyed.
    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    plugin->destroy(plugin);
    // The C effect counts its inits: the one above is still open until deinit.
    if (auto balance = reinterpret_cast<int (*)()>(
            find_module_symbol(module, "sorvel_test_clap_init_balance"))) {
        // Read while the entry is still open: one init without its deinit gives 1. Only modules
        // that export the counter are checked.
        EXPECT_EQ(balance(), 1);
    }
    // deinit is called through a pointer into the module, so it has to run before free_module.
    entry->deinit();
    free_module(module);
}

// The same plug-in and place pairs as in the VST 3 table. The final two numbers of each row are
// input ports and parameters: 2 and 1 for the effect, 0 and 0 for the instrument.
INSTANTIATE_TEST_SUITE_P(Table, ClapTestPlugin, ::testing::ValuesIn([] {
                             std::vector<ClapCase> cases;
                             for (Place p : {Place::BuildTree, Place::NonAsciiFolder}) {
                                 cases.push_back({{"Gain" + place_name(p)},
                                                  test::kClapGainFile,
                                                  p,
                                                  test::kClapGainId,
                                                  "audio-effect",
                                                  2,
                                                  1});
                                 cases.push_back({{"Sine" + place_name(p)},
                                                  test::kClapSineFile,
                                                  p,
                                                  test::kClapSineId,
                                                  "instrument",
                                                  0,
                                                  0});
                             }
                             return cases;
                         }()),
                         test::CaseName());

} // namespace
} // namespace sorvel
