// VST3PluginInstance: creation, initialisation, bus negotiation, activation, bus list, editor
// view and destruction. Everything here runs on a control thread with no block running.
#include "engine/plugins/vst3/vst3_instance.h"

#include "engine/plugins/vst3/vst3_module.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sorvel {
namespace {

using namespace vst3;

// A non-null result carries a reference the caller must release. A null object, a refused query
// and an accepted query that hands back no pointer all give null, so callers need a single test.
template <class Interface>
Interface* query(FUnknown* object) {
    void* obj = nullptr;
    if (!object || object->queryInterface(Interface::iid.data(), &obj) != kResultOk || !obj)
        return nullptr;
    return static_cast<Interface*>(obj);
}

// Exactly "1", "true" or "yes"; any other value (or none) keeps the host context.
bool host_context_disabled() {
    const char* v = std::getenv("SORVEL_VST3_DISABLE_FACTORY_HOST_CONTEXT");
    return v &&
           (std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0 || std::strcmp(v, "yes") == 0);
}

FUnknown* host_context_unknown() {
    // Converting through IHostApplication decides which of the context's bases supplies the
    // FUnknown pointer.
    return static_cast<IHostApplication*>(&VST3PluginInstance::shared_host_context());
}

// Anything wider than one channel is offered as stereo, so a bus declared with 6 channels is
// offered 2. The width the plug-in settles on comes back through read_back in negotiate_buses.
SpeakerArrangement offered_arrangement(std::int32_t channels) {
    return channels < 2 ? speaker_arr::kMono : speaker_arr::kStereo;
}

void append_counts(std::string& text, const std::vector<std::int32_t>& counts) {
    // Room for a comma, the 11 characters of the longest 32-bit integer and the terminator.
    char item[24];
    for (std::size_t i = 0; i < counts.size(); ++i) {
        std::snprintf(item, sizeof item, "%s%d", i == 0 ? "" : ",", counts[i]);
        text += item;
    }
}

// Channel counts of one direction's buses as the component declares them: a failed query or
// a count below 1 counts as 2.
void read_bus_counts(IComponent* component, BusDirection dir, std::vector<std::int32_t>& counts,
                     std::int32_t* sidechain) {
    // Cleared first, so a repeated read replaces the counts and does not append to them.
    counts.clear();
    const int32 n = component->getBusCount(kAudio, dir);
    for (int32 i = 0; i < n; ++i) {
        BusInfo info{};
        const bool ok = component->getBusInfo(kAudio, dir, i, info) == kResultOk;
        counts.push_back(ok && info.channelCount >= 1 ? info.channelCount : 2);
        // The first match wins, since later buses find *sidechain no longer negative; the caller
        // must pass it in negative for a search to happen. A bus whose query failed counts as the
        // sidechain from index 1 on, because index 0 is taken for the main bus. Output buses pass
        // null and skip this.
        if (sidechain && *sidechain < 0 && ((ok && info.busType == kAux) || (!ok && i >= 1)))
            *sidechain = i;
    }
}

} // namespace

VST3PluginInstance::VST3PluginInstance() {
    // The handler reports to this instance's own flags and edit ring. The sink holds a plain
    // pointer to the instance, which therefore has to stay at its address while the handler can be
    // called. An edit arriving here waits in the ring until process or flush_parameters drains it.
    component_handler.wire(
        vst3_host::RestartFlagTargets{&latency_changed, &io_changed, &param_values_changed,
                                      &param_titles_changed},
        vst3_host::ParameterEditSink{
            this, [](void* owner, ParamID id, ParamValue value) {
                return static_cast<VST3PluginInstance*>(owner)->push_parameter_edit(id, value);
            }});
}

VST3PluginInstance::~VST3PluginInstance() {
    // Step by step: a plug-in that throws in one step still gets the later ones.
    if (active.load(std::memory_order_relaxed)) {
        // The reverse of activate: processing stops before the component goes inactive.
        if (processor)
            guarded([&] { processor->setProcessing(false); });
        if (component)
            guarded([&] { component->setActive(false); });
        active.store(false, std::memory_order_relaxed);
    }
    // Each side lets go of the other while both still live, before either is terminated.
    if (component_connection_ && controller_connection_)
        guarded([&] {
            component_connection_->disconnect(controller_connection_);
            controller_connection_->disconnect(component_connection_);
        });
    if (component_connection_)
        guarded([&] { component_connection_->release(); });
    if (controller_connection_)
        guarded([&] { controller_connection_->release(); });
    // The two pointers are set as a pair in initialize_controller and cleared as a pair here.
    component_connection_ = controller_connection_ = nullptr;
    if (controller) {
        // When the component is its own controller, terminating here would terminate the same
        // object twice, as component->terminate() follows below. The reference that query took is
        // still released in either case.
        if (!controller_is_component)
            guarded([&] { controller->terminate(); });
        guarded([&] { controller->release(); });
        controller = nullptr;
    }
    if (component) {
        guarded([&] { component->terminate(); });
        // The processor holds a reference of its own from query, given back after terminate and
        // before the component's last one.
        if (processor)
            guarded([&] { processor->release(); });
        processor = nullptr;
        guarded([&] { component->release(); });
        component = nullptr;
    }
}

VST3PluginInstance::BasicHostContext& VST3PluginInstance::shared_host_context() {
    return vst3_host::shared_host_context();
}

// Stops at the first zero or after 128 units, so a name that fills the whole array needs no
// terminator. Each UTF-16 unit outside ASCII becomes one '?', which makes two for a surrogate
// pair.
std::string VST3PluginInstance::string128_to_ascii(const String128 text) {
    std::string out;
    for (int i = 0; i < 128 && text[i] != 0; ++i)
        out.push_back(text[i] < 128 ? static_cast<char>(text[i]) : '?');
    return out;
}

// Runs first of the creation steps; a throw anywhere inside turns into false. On success component
// and processor each own one reference, which the destructor releases.
bool VST3PluginInstance::create_component(IPluginFactory* factory, const TUID class_id) {
    return guarded<bool>(false, [&]() -> bool {
        if (!factory)
            return false;
        vst3_load_trace("instance.create enter");
        if (!host_context_disabled()) {
            vst3_load_trace("instance.setHostContext query IPluginFactory3");
            if (auto* factory3 = query<IPluginFactory3>(factory)) {
                vst3_load_trace("instance.setHostContext call");
                // Given before createInstance, so the factory already knows the host when it
                // builds the component.
                factory3->setHostContext(host_context_unknown());
                vst3_load_trace("instance.setHostContext done");
                factory3->release();
            } else {
                vst3_load_trace("instance.setHostContext no IPluginFactory3");
            }
        }
        vst3_load_trace("instance.createInstance call");
        void* obj = nullptr;
        const tresult created = factory->createInstance(class_id, IComponent::iid.data(), &obj);
        vst3_load_trace("instance.createInstance returned");
        if (created != kResultOk || !obj)
            return false;
        component = static_cast<IComponent*>(obj);
        vst3_load_trace("instance.queryInterface IAudioProcessor");
        processor = query<IAudioProcessor>(component);
        // A component that cannot process audio is dropped at once, so a plain failure leaves both
        // pointers null and the later steps refuse to run.
        if (!processor) {
            component->release();
            component = nullptr;
            return false;
        }
        vst3_load_trace("instance.create ok");
        return true;
    });
}

bool VST3PluginInstance::initialize_component() {
    return guarded<bool>(false, [&]() -> bool {
        if (!component)
            return false;
        vst3_load_trace("instance.initialize component->initialize call");
        // The bus queries below come after this call, because a VST3 component may set up its
        // buses only in initialize.
        const tresult result = component->initialize(host_context_unknown());
        vst3_load_trace("instance.initialize component->initialize returned");
        if (result != kResultOk)
            return false;
        // These are the declared counts. negotiate_buses later overwrites them with the negotiated
        // ones, and the vector sizes stay the number of buses.
        read_bus_counts(component, kInput, input_channel_counts, &sidechain_bus);
        read_bus_counts(component, kOutput, output_channel_counts, nullptr);
        // True for any audio input bus at all, whatever its type or width.
        has_main_input = !input_channel_counts.empty();
        has_main_output = !output_channel_counts.empty();
        // A first answer from the number of buses alone. negotiate_buses decides again with the
        // sidechain and the main bus widths, except when there are no audio buses, where false
        // stands.
        needs_bus_adaptation = input_channel_counts.size() > 1 || output_channel_counts.size() > 1;
        has_event_input = component->getBusCount(kEvent, kInput) > 0;
        return true;
    });
}

bool VST3PluginInstance::initialize_controller(IPluginFactory* factory) {
    return guarded<bool>(false, [&]() -> bool {
        if (!component)
            return false;
        // A repeated call keeps the existing controller and reports success.
        if (controller)
            return true;
        vst3_load_trace("controller.init enter");
        // One object plays both parts: it was initialised as the component and shares its state,
        // so this branch needs no initialize call, connection or state transfer. The reference
        // from query is kept as the controller's own.
        if (auto* own = query<IEditController>(component)) {
            controller = own;
            controller_is_component = true;
            controller->setComponentHandler(&component_handler);
            build_controller_slots();
            build_midi_map();
            vst3_load_trace("controller.init ok (component-is-controller)");
            return true;
        }
        if (!factory) {
            std::fprintf(stderr, "VST3 controller: no factory provided\n");
            return false;
        }
        // The component names the class of its separate controller, and the same factory builds
        // it.
        TUID controller_class{};
        if (component->getControllerClassId(controller_class) != kResultOk)
            return false;
        vst3_load_trace("controller.createInstance (separate) call");
        void* obj = nullptr;
        const tresult created =
            factory->createInstance(controller_class, IEditController::iid.data(), &obj);
        vst3_load_trace("controller.createInstance (separate) returned");
        if (created != kResultOk || !obj)
            return false;
        controller = static_cast<IEditController*>(obj);
        controller_is_component = false;
        vst3_load_trace("controller.initialize call");
        controller->initialize(host_context_unknown());
        vst3_load_trace("controller.initialize returned");
        controller->setComponentHandler(&component_handler);

        // Connecting takes a connection point on both sides. With both present the references are
        // kept for the destructor, which disconnects them; with only one, it is released here and
        // the members stay null.
        IConnectionPoint* component_point = query<IConnectionPoint>(component);
        IConnectionPoint* controller_point = query<IConnectionPoint>(controller);
        if (component_point && controller_point) {
            component_point->connect(controller_point);
            controller_point->connect(component_point);
            component_connection_ = component_point;
            controller_connection_ = controller_point;
        } else {
            if (component_point)
                component_point->release();
            if (controller_point)
                controller_point->release();
        }

        std::vector<std::uint8_t> state;
        // A separate controller knows nothing of the component's current values until it is handed
        // the component's state. An empty state is not sent.
        if (get_component_state(state) && !state.empty()) {
            auto* stream = new MemoryStream(state);
            controller->setComponentState(stream);
            // Gives up this function's reference; a controller that wants the stream for longer
            // must hold one of its own.
            stream->release();
        }
        build_controller_slots();
        build_midi_map();
        return true;
    });
}

// Builds the flat table that mapped_parameter reads, indexed channel * kMidiControllers +
// controller number. An entry of -1 makes send_controller fall back to a legacy controller event.
// The table is filled with -1 before the query, so a plug-in without IMidiMapping gets that
// fallback for every controller.
void VST3PluginInstance::build_midi_map() {
    midi_map.assign(static_cast<std::size_t>(kMidiChannels * kMidiControllers), -1);
    auto* mapping = query<IMidiMapping>(controller);
    if (!mapping)
        return;
    for (int16 channel = 0; channel < kMidiChannels; ++channel) {
        for (int16 cc = 0; cc < kMidiControllers; ++cc) {
            // Preset for each query, so a plug-in that returns kResultOk without writing an id
            // leaves its entry at -1. An id above the signed range is stored as a negative number,
            // and send_controller casts it back to the same id.
            ParamID id = kNoParamId;
            if (mapping->getMidiControllerAssignment(0, channel, cc, id) == kResultOk &&
                id != kNoParamId)
                midi_map[static_cast<std::size_t>(channel * kMidiControllers + cc)] =
                    static_cast<std::int32_t>(id);
        }
    }
    mapping->release();
    // Diagnostic only: it counts the mapped entries and the channels whose pitch bend has a
    // parameter, and changes nothing.
    if (std::getenv("SORVEL_DEBUG_MIDIMAP")) {
        const int mapped = static_cast<int>(std::count_if(midi_map.begin(), midi_map.end(),
                                                          [](std::int32_t v) { return v != -1; }));
        int bend_channels = 0;
        for (int channel = 0; channel < kMidiChannels; ++channel)
            bend_channels +=
                midi_map[static_cast<std::size_t>(channel * kMidiControllers + kPitchBend)] != -1;
        std::fprintf(stderr, "[midimap] mapped=%d pitchbend_channels=%d (pb ch0=%u ch1=%u)\n",
                     mapped, bend_channels, static_cast<unsigned>(midi_map[kPitchBend]),
                     static_cast<unsigned>(midi_map[kMidiControllers + kPitchBend]));
    }
}

bool VST3PluginInstance::setup_processing(double rate, std::int32_t maximum_block,
                                          std::int32_t mode) {
    return guarded<bool>(false, [&]() -> bool {
        if (!processor)
            return false;
        // Stored before the plug-in has agreed, so a failed call still leaves the new rate and
        // block size here. activate sizes its buffers from max_block, which is why this call has
        // to come before it.
        sample_rate = rate;
        max_block = maximum_block;
        // The arrangement comes first: the processor prepares for the buses it will run.
        negotiate_buses();
        ProcessSetup setup{mode, kSample32, maximum_block, rate};
        if (processor->setupProcessing(setup) != kResultOk)
            return false;
        // Recorded only once setupProcessing has accepted it, so after a refusal process_mode
        // still names the last accepted mode.
        process_mode = mode;
        return true;
    });
}

// Offers arrangements, falls back on the plug-in's own if the offer is refused, then reads back
// what is in force. The counts left here are what activate allocates for and what the block adapts
// to. The processor must exist.
void VST3PluginInstance::negotiate_buses() {
    const auto n = static_cast<int32>(input_channel_counts.size());
    const auto m = static_cast<int32>(output_channel_counts.size());
    // needs_bus_adaptation keeps the false that initialize_component gave it for no buses.
    if (n == 0 && m == 0) {
        arrangement_summary = "no audio buses";
        return;
    }
    std::vector<SpeakerArrangement> ins(input_channel_counts.size());
    std::vector<SpeakerArrangement> outs(output_channel_counts.size());
    std::transform(input_channel_counts.begin(), input_channel_counts.end(), ins.begin(),
                   offered_arrangement);
    std::transform(output_channel_counts.begin(), output_channel_counts.end(), outs.begin(),
                   offered_arrangement);
    // The main buses are offered stereo whatever they declare, since the host side of a block is
    // two channels. A mono effect is thus first asked for stereo and falls back below only if it
    // refuses.
    if (n > 0)
        ins[0] = speaker_arr::kStereo;
    if (m > 0)
        outs[0] = speaker_arr::kStereo;
    const tresult first =
        processor->setBusArrangements(n ? ins.data() : nullptr, n, m ? outs.data() : nullptr, m);
    // Any result but kResultOk counts as a refusal of the whole offer, even if a single bus was at
    // fault.
    const bool adapted = first != kResultOk;
    if (adapted) {
        // Takes over the arrangement the plug-in reports for each bus. A failed query or an empty
        // arrangement keeps the offer for that bus.
        const auto ask = [&](BusDirection dir, std::vector<SpeakerArrangement>& arrs) {
            for (std::size_t i = 0; i < arrs.size(); ++i) {
                SpeakerArrangement arr = 0;
                if (processor->getBusArrangement(dir, static_cast<int32>(i), arr) == kResultOk &&
                    arr != 0)
                    arrs[i] = arr;
            }
        };
        ask(kInput, ins);
        ask(kOutput, outs);
        // The result is not needed: read_back asks for the arrangement in force, whichever way
        // this call went.
        processor->setBusArrangements(n ? ins.data() : nullptr, n, m ? outs.data() : nullptr, m);
    }
    // Each speaker is one bit of the arrangement, so the number of set bits is the channel count:
    // left and right, 0x3, give 2, and six speakers, 0x3F, give 6. A bus that gives no answer
    // keeps the count it had.
    const auto read_back = [&](BusDirection dir, std::vector<std::int32_t>& counts) {
        for (std::size_t i = 0; i < counts.size(); ++i) {
            SpeakerArrangement arr = 0;
            if (processor->getBusArrangement(dir, static_cast<int32>(i), arr) == kResultOk &&
                arr != 0)
                counts[i] = std::popcount(arr);
        }
    };
    read_back(kInput, input_channel_counts);
    read_back(kOutput, output_channel_counts);

    arrangement_summary = "in:[";
    append_counts(arrangement_summary, input_channel_counts);
    arrangement_summary += "] out:[";
    append_counts(arrangement_summary, output_channel_counts);
    arrangement_summary += adapted ? "] adapted (offer rejected)" : "] accepted";

    // A main bus of 1 channel or of 6 is odd in this sense, as the host's buffers are stereo. A
    // missing main bus is not.
    const bool odd_main =
        (n > 0 && input_channel_counts[0] != 2) || (m > 0 && output_channel_counts[0] != 2);
    // Even one plain stereo bus each way needs adaptation when that input is a sidechain. With one
    // stereo main bus each way and no sidechain, process hands the host's pointers straight on.
    needs_bus_adaptation = n > 1 || m > 1 || sidechain_bus >= 0 || odd_main;
    if (odd_main)
        std::fprintf(stderr,
                     "VST3: non-stereo main bus negotiated (%s) — host adapts (mono: downmix in / "
                     "duplicated out; wider: first 2 channels)\n",
                     arrangement_summary.c_str());
    if (std::getenv("SORVEL_DEBUG_PLUGIN_RT"))
        print_bus_debug(first, adapted);
}

// Prints the arrangement in force beside the declared bus info, so a plug-in whose two answers
// differ shows up. arr and info start zeroed for each bus, so a failed query normally prints
// zeros.
void VST3PluginInstance::print_bus_debug(tresult first_result, bool adapted) const {
    std::fprintf(stderr, "[vst3-bus] %s setBusArrangements -> 0x%x\n",
                 adapted ? "adapted" : "offered", static_cast<unsigned>(first_result));
    const auto lines = [&](BusDirection dir, const char* label) {
        const int32 count = component->getBusCount(kAudio, dir);
        for (int32 j = 0; j < count; ++j) {
            SpeakerArrangement arr = 0;
            const tresult r = processor->getBusArrangement(dir, j, arr);
            BusInfo info{};
            component->getBusInfo(kAudio, dir, j, info);
            std::fprintf(stderr,
                         "[vst3-bus]   %s bus %d: getBusArrangement=0x%x arr=0x%llx (ch=%d "
                         "busType=%d flags=%u declared_ch=%d)\n",
                         label, j, static_cast<unsigned>(r), static_cast<unsigned long long>(arr),
                         std::popcount(arr), info.busType, info.flags, info.channelCount);
        }
    };
    lines(kInput, "in ");
    lines(kOutput, "out");
}

// Needs setup_processing first, for max_block and the negotiated counts. Everything the block
// writes into is allocated here, because process must not allocate. active is set as the last
// step, so after a failure process and flush_parameters keep refusing.
bool VST3PluginInstance::activate() {
    return guarded<bool>(false, [&]() -> bool {
        if (!component || !processor)
            return false;
        if (has_main_input)
            component->activateBus(kAudio, kInput, 0, true);
        const auto n = static_cast<int32>(input_channel_counts.size());
        const auto m = static_cast<int32>(output_channel_counts.size());
        // One sidechain turns on every input bus after the first; adapt_input_buses feeds silence
        // to those that are not the sidechain. Without one they are not activated.
        if (sidechain_bus >= 0)
            for (int32 i = 1; i < n; ++i)
                component->activateBus(kAudio, kInput, i, true);
        if (has_main_output)
            component->activateBus(kAudio, kOutput, 0, true);

        // At least one frame even for a maximum block of 0, the same bound process checks a block
        // against.
        const std::size_t frames = static_cast<std::size_t>(std::max(max_block, 1));
        extra_outputs.clear();
        // Entry k belongs to output bus k + 1, so with 3 output buses the entries 0 and 1 serve
        // buses 1 and 2. adapt_output_buses looks them up as j - 1. Each bus gets at least one
        // channel buffer.
        if (multi_out_enabled && m >= 2) {
            for (int32 j = 1; j < m; ++j)
                component->activateBus(kAudio, kOutput, j, true);
            extra_outputs.resize(static_cast<std::size_t>(m - 1));
            for (std::size_t k = 0; k < extra_outputs.size(); ++k)
                extra_outputs[k].assign(
                    static_cast<std::size_t>(std::max(output_channel_counts[k + 1], 1)),
                    std::vector<float>(frames, 0.0f));
        } else {
            // Buses switched off here have no entry in extra_outputs, and adapt_output_buses gives
            // them null channel pointers.
            for (int32 j = 1; j < m; ++j)
                component->activateBus(kAudio, kOutput, j, false);
        }

        if (needs_bus_adaptation) {
            const auto size_side =
                [&](const std::vector<std::int32_t>& counts, std::vector<AudioBusBuffers>& buses,
                    std::vector<std::vector<float*>>& ptrs, std::vector<float>& scratch) {
                    // One bus struct per count: process compares these sizes and skips the
                    // adaptation when they differ.
                    buses.assign(counts.size(), AudioBusBuffers{});
                    ptrs.resize(counts.size());
                    // At least one pointer per bus, so there is always a first slot to write.
                    for (std::size_t i = 0; i < counts.size(); ++i)
                        ptrs[i].assign(static_cast<std::size_t>(std::max(counts[i], 1)), nullptr);
                    // One buffer per direction serves every channel without a real source or
                    // destination: zeros to read on the input side, samples to throw away on the
                    // output side.
                    scratch.assign(frames, 0.0f);
                };
            size_side(input_channel_counts, input_bus_buffers, input_channel_ptrs, input_silence);
            size_side(output_channel_counts, output_bus_buffers, output_channel_ptrs,
                      output_discard);
            // A mono main bus gets its own buffer, into which the block averages left and right on
            // input, or from which it copies to both sides on output.
            if (n > 0 && input_channel_counts[0] == 1)
                mono_input.assign(frames, 0.0f);
            if (m > 0 && output_channel_counts[0] == 1)
                mono_output.assign(frames, 0.0f);
        }
        // The stereo output bus a component without one is handed writes here.
        if (!has_main_output)
            output_discard.assign(frames, 0.0f);

        // The answer is not used: update_process_context fills the same fields for every plug-in.
        if (auto* requirements = query<IProcessContextRequirements>(processor)) {
            requirements->getProcessContextRequirements();
            requirements->release();
        }
        if (has_event_input)
            component->activateBus(kEvent, kInput, 0, true);
        // VST3 wants the component active before processing starts, so a refusal of the second
        // step undoes the first.
        if (component->setActive(true) != kResultOk)
            return false;
        const tresult processing = processor->setProcessing(true);
        // kNotImplemented passes, as a plug-in with nothing to do on this notification may return
        // it.
        if (processing != kResultOk && processing != kNotImplemented) {
            component->setActive(false);
            return false;
        }
        // A negative count from the controller is treated as 0, and so is a missing controller.
        const int32 parameters = controller ? std::max(controller->getParameterCount(), 0) : 0;
        // The pools are sized now so that a block never has to grow them. The input side gets
        // kExtraParameterQueues on top of the controller's count, which leaves some queues even
        // when there is no controller.
        input_changes.resize_pool(static_cast<std::size_t>(parameters + kExtraParameterQueues));
        output_changes.resize_pool(static_cast<std::size_t>(parameters));
        input_events.reserve(kEventCapacity);
        // Values the processing thread noted for the controller would go with the old slots.
        apply_controller_values();
        // Rebuilt only after apply_controller_values has run on the old slots.
        build_controller_slots();
        active.store(true, std::memory_order_relaxed);
        return true;
    });
}

// Stops processing before deactivating the component, as VST3 requires. On an inactive instance it
// does nothing, so callers need not check first.
void VST3PluginInstance::deactivate() {
    guarded([&] {
        if (!active.load(std::memory_order_relaxed))
            return;
        if (processor)
            processor->setProcessing(false);
        if (component)
            component->setActive(false);
        active.store(false, std::memory_order_relaxed);
    });
}

// True means the mode is in force, and asking for the current mode succeeds without touching the
// plug-in. An active instance is taken down and brought up again around the change, since VST3
// allows setupProcessing only while inactive.
bool VST3PluginInstance::set_process_mode(std::int32_t mode) {
    if (!processor || (mode != kRealtime && mode != kOffline))
        return false;
    if (mode == process_mode)
        return true;
    // Remembered here because setup_processing overwrites process_mode even when the activation
    // after it fails.
    const std::int32_t old_mode = process_mode;
    const bool was_active = active.load(std::memory_order_relaxed);
    if (was_active)
        deactivate();
    if (setup_processing(sample_rate, max_block, mode) && (!was_active || activate()))
        return true;
    // Has no effect when activation was what failed, as the instance is inactive already.
    deactivate();
    if (!setup_processing(sample_rate, max_block, old_mode) || (was_active && !activate()))
        std::fprintf(stderr, "VST3: failed to roll back process mode from %d to %d\n", mode,
                     old_mode);
    // False even after a successful return to the old mode, since the requested one is not in
    // force. An instance that was active runs again only if the rollback worked too.
    return false;
}

// Describes the buses without changing any. A throw from the plug-in gives an empty list, not a
// partial one.
std::vector<PluginBusInfo> VST3PluginInstance::list_buses() const {
    return guarded<std::vector<PluginBusInfo>>({}, [&]() -> std::vector<PluginBusInfo> {
        std::vector<PluginBusInfo> buses;
        if (!component)
            return buses;
        for (const BusDirection dir : {BusDirection{kInput}, BusDirection{kOutput}}) {
            const auto& counts = dir == kInput ? input_channel_counts : output_channel_counts;
            const int32 count = component->getBusCount(kAudio, dir);
            for (int32 j = 0; j < count; ++j) {
                PluginBusInfo bus;
                bus.is_input = dir == kInput;
                bus.index = j;
                BusInfo info{};
                if (component->getBusInfo(kAudio, dir, j, info) == kResultOk) {
                    bus.name = string128_to_ascii(info.name);
                    bus.channels = info.channelCount;
                    bus.is_main = info.busType == kMain;
                } else {
                    bus.channels = 2;
                    bus.is_main = j == 0;
                }
                // The negotiated width goes before the declared one: a bus declared with 2
                // channels but settled at 1 is listed with 1.
                if (static_cast<std::size_t>(j) < counts.size())
                    bus.channels = counts[static_cast<std::size_t>(j)];
                // Follows the choices made in activate: inputs past the first count as active when
                // there is a sidechain, and extra outputs only once activate has made buffers for
                // them.
                if (dir == kInput)
                    bus.active = j == 0 ? has_main_input : sidechain_bus >= 0;
                else
                    bus.active = j == 0 ? has_main_output
                                        : multi_out_enabled && static_cast<std::size_t>(j - 1) <
                                                                   extra_outputs.size();
                buses.push_back(std::move(bus));
            }
        }
        return buses;
    });
}

// The caller owns the returned view and must release it. The outcome is noted in editor_available
// on the way, so opening an editor also answers has_editor.
IPlugView* VST3PluginInstance::create_view() {
    return guarded<IPlugView*>(nullptr, [&]() -> IPlugView* {
        if (!controller)
            return nullptr;
        IPlugView* view = controller->createView(kEditorViewName);
        editor_available = view ? 1 : 0;
        return view;
    });
}

bool VST3PluginInstance::has_editor() {
    return guarded<bool>(false, [&]() -> bool {
        if (!controller)
            return false;
        // The answer is kept after the first request, because finding out means building a whole
        // view.
        if (editor_available != kNotAsked)
            return editor_available == 1;
        // The view exists only for the test and is released at once. If creating it throws,
        // create_view returns null and leaves editor_available unset, so the next call asks again.
        if (IPlugView* view = create_view())
            view->release();
        return editor_available == 1;
    });
}

} // namespace sorvel
