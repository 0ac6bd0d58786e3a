// VST3PluginInstance: the block. Everything here runs on the thread that processes the block
// (push_parameter_edit on any thread) and allocates, frees and prints nothing.
#include "engine/plugins/vst3/vst3_instance.h"

#include <algorithm>
#include <mutex>

namespace sorvel {

using namespace vst3;

// ---- parameter edits ---------------------------------------------------------------------------

bool VST3PluginInstance::push_parameter_edit(ParamID id, double value) noexcept {
    std::lock_guard lock(edit_mutex);
    // Relaxed: only producers store edit_write, and they hold edit_mutex.
    const std::uint64_t write = edit_write.load(std::memory_order_relaxed);
    const std::uint64_t next = (write + 1) % kEditRingSize;
    // Acquire pairs with the release store of edit_read in drain_parameter_edits: the slot
    // about to be reused has been read by then.
    if (next == edit_read.load(std::memory_order_acquire))
        return false;
    // Relaxed: state_epoch is stored only under edit_mutex, which this thread holds.
    edit_ring[write] = ParamEdit{id, value, state_epoch.load(std::memory_order_relaxed)};
    // Release pairs with the acquire load of edit_write in drain_parameter_edits, which then
    // sees the entry just written.
    edit_write.store(next, std::memory_order_release);
    return true;
}

bool VST3PluginInstance::has_pending_edits() const noexcept {
    // Relaxed: a snapshot for a flag, no entry is read through it.
    return edit_read.load(std::memory_order_relaxed) != edit_write.load(std::memory_order_relaxed);
}

bool VST3PluginInstance::drain_parameter_edits() noexcept {
    // Relaxed: edit_read is stored only here. Acquire pairs with the release store in
    // push_parameter_edit.
    std::uint64_t read = edit_read.load(std::memory_order_relaxed);
    const std::uint64_t write = edit_write.load(std::memory_order_acquire);
    // After edit_write's load: every edit it shows queued after a restore carries this epoch.
    const std::uint32_t epoch = catch_up_state_epoch();
    if (read == write)
        return false;
    changes_delivered = false;
    while (read != write) {
        const ParamEdit edit = edit_ring[read];
        if (edit.state_epoch == epoch) {
            if (SimpleParamValueQueue* queue = input_changes.queue_for(edit.id))
                queue->add_leading_point(edit.value);
        }
        read = (read + 1) % kEditRingSize;
    }
    // Release pairs with the acquire load in push_parameter_edit: the entries are read
    // before their slots can be reused.
    edit_read.store(read, std::memory_order_release);
    return true;
}

std::uint32_t VST3PluginInstance::catch_up_state_epoch() noexcept {
    // Acquire pairs with the release increment in supersede_queued_changes (see state_epoch).
    const std::uint32_t epoch = state_epoch.load(std::memory_order_acquire);
    if (epoch != seen_state_epoch) {
        // Every point queued so far was queued before the restore this thread had not seen.
        seen_state_epoch = epoch;
        input_changes.reset();
        changes_delivered = false;
    }
    return epoch;
}

bool VST3PluginInstance::add_parameter_point(SimpleParameterChanges& changes, ParamID id,
                                             double value, std::int32_t offset) noexcept {
    // A point made after a restore must not go with the older ones the state superseded.
    catch_up_state_epoch();
    SimpleParamValueQueue* queue = changes.queue_for(id);
    if (!queue)
        return false;
    queue->add_point_in_order(offset, value);
    changes_delivered = false;
    return true;
}

bool VST3PluginInstance::declares_parameter(ParamID id) const noexcept {
    if (!controller_slots_)
        return true;
    return std::binary_search(controller_ids_.begin(), controller_ids_.end(), id);
}

VST3PluginInstance::ControllerSlot* VST3PluginInstance::controller_slot(ParamID id) const noexcept {
    const auto it = std::lower_bound(controller_ids_.begin(), controller_ids_.end(), id);
    if (it == controller_ids_.end() || *it != id)
        return nullptr;
    return &controller_slots_[static_cast<std::size_t>(it - controller_ids_.begin())];
}

void VST3PluginInstance::note_controller_value(ParamID id, double value) noexcept {
    ControllerSlot* slot = controller_slot(id);
    if (!slot)
        return;
    // Relaxed value, then release on dirty: pairs with the acquire exchange in
    // apply_controller_values, which then reads this value or a newer one.
    slot->value.store(value, std::memory_order_relaxed);
    slot->dirty.store(true, std::memory_order_release);
}

void VST3PluginInstance::note_queued_value(ParamID id, double value) noexcept {
    ControllerSlot* slot = controller_slot(id);
    if (!slot)
        return;
    // Relaxed value, then release on waiting: pairs with the acquire load in current_value.
    slot->queued.store(value, std::memory_order_relaxed);
    slot->waiting.store(true, std::memory_order_release);
}

void VST3PluginInstance::note_queued_values_played() noexcept {
    for (int32 i = 0; i < input_changes.getParameterCount(); ++i) {
        IParamValueQueue* queue = input_changes.getParameterData(i);
        if (ControllerSlot* slot = queue ? controller_slot(queue->getParameterId()) : nullptr)
            slot->waiting.store(false, std::memory_order_relaxed); // publishes nothing
    }
}

// ---- events ------------------------------------------------------------------------------------

std::int32_t VST3PluginInstance::next_event_offset(std::int32_t offset) noexcept {
    const std::int32_t used = offset > last_event_offset ? offset : last_event_offset + 1;
    last_event_offset = used;
    return used;
}

std::int32_t VST3PluginInstance::mapped_parameter(std::int16_t channel,
                                                  std::int32_t controller_number) const noexcept {
    if (channel < 0)
        return -1;
    const std::size_t index = static_cast<std::size_t>(channel) * kMidiControllers +
                              static_cast<std::size_t>(controller_number);
    return index < midi_map.size() ? midi_map[index] : -1;
}

namespace {

// The silence-flag bits of every channel of a bus.
std::uint64_t channel_bits(std::int32_t channels) noexcept {
    return channels >= 64 ? ~std::uint64_t{0}
           : channels > 0 ? (std::uint64_t{1} << channels) - 1
                          : 0;
}

// A bus of channels over its pointer array, no channel flagged silent.
void set_up_bus(AudioBusBuffers& bus, std::vector<float*>& ptrs, std::int32_t channels) noexcept {
    bus = AudioBusBuffers{};
    bus.numChannels = channels;
    bus.channelBuffers32 = ptrs.data();
}

Event make_event(std::int32_t offset, Event::EventTypes type, uint16 flags) noexcept {
    Event e{};
    e.busIndex = 0;
    e.sampleOffset = offset;
    e.ppqPosition = 0.0;
    e.flags = flags;
    e.type = type;
    return e;
}

} // namespace

tresult VST3PluginInstance::add_legacy_cc(std::int16_t channel, std::uint8_t control,
                                          std::uint8_t value, std::uint8_t value2,
                                          std::int32_t offset) noexcept {
    Event e = make_event(offset, Event::kLegacyMIDICCOutEvent, 0);
    e.midiCCOut.controlNumber = control;
    e.midiCCOut.channel = static_cast<int8>(channel);
    e.midiCCOut.value = static_cast<int8>(value);
    e.midiCCOut.value2 = static_cast<int8>(value2);
    return input_events.addEvent(e);
}

tresult VST3PluginInstance::send_note_on(std::uint16_t channel, std::uint16_t pitch, float velocity,
                                         std::int32_t offset, std::int32_t note_id) noexcept {
    Event e = make_event(next_event_offset(offset), Event::kNoteOnEvent, Event::kIsLive);
    e.noteOn.channel = static_cast<int16>(channel);
    e.noteOn.pitch = static_cast<int16>(pitch);
    e.noteOn.tuning = 0.0f;
    e.noteOn.velocity = velocity;
    e.noteOn.length = 0;
    e.noteOn.noteId = note_id;
    return input_events.addEvent(e);
}

tresult VST3PluginInstance::send_note_off(std::uint16_t channel, std::uint16_t pitch,
                                          float velocity, std::int32_t offset,
                                          std::int32_t note_id) noexcept {
    Event e = make_event(next_event_offset(offset), Event::kNoteOffEvent, 0);
    e.noteOff.channel = static_cast<int16>(channel);
    e.noteOff.pitch = static_cast<int16>(pitch);
    e.noteOff.velocity = velocity;
    e.noteOff.noteId = note_id;
    e.noteOff.tuning = 0.0f;
    return input_events.addEvent(e);
}

void VST3PluginInstance::send_controller(std::int16_t channel, std::int32_t controller_number,
                                         double normalized, std::uint8_t value, std::uint8_t value2,
                                         std::int32_t offset) noexcept {
    const std::int32_t at = next_event_offset(offset);
    const std::int32_t mapped = mapped_parameter(channel, controller_number);
    if (mapped != -1) {
        add_parameter_point(input_changes, static_cast<ParamID>(mapped), normalized, at);
        note_controller_value(static_cast<ParamID>(mapped), normalized);
        return;
    }
    add_legacy_cc(channel, static_cast<std::uint8_t>(controller_number), value, value2, at);
}

void VST3PluginInstance::send_control_change(std::int16_t channel, std::uint8_t controller_number,
                                             std::uint8_t value, std::int32_t offset) noexcept {
    // The legacy event carries the value byte as given; the owner has masked it already.
    send_controller(channel, controller_number, (value & 0x7F) / 127.0, value, 0, offset);
}

void VST3PluginInstance::send_channel_pressure(std::int16_t channel, std::uint8_t pressure,
                                               std::int32_t offset) noexcept {
    send_controller(channel, kAfterTouch, (pressure & 0x7F) / 127.0, pressure & 0x7F, 0, offset);
}

void VST3PluginInstance::send_pitch_bend(std::int16_t channel, std::uint8_t lsb, std::uint8_t msb,
                                         std::int32_t offset) noexcept {
    const double normalized = (((msb & 0x7F) << 7) | (lsb & 0x7F)) / 16383.0;
    send_controller(channel, kPitchBend, normalized, lsb & 0x7F, msb & 0x7F, offset);
}

tresult VST3PluginInstance::send_poly_pressure(std::int16_t channel, std::uint16_t pitch,
                                               std::uint8_t pressure,
                                               std::int32_t offset) noexcept {
    Event e = make_event(next_event_offset(offset), Event::kPolyPressureEvent, 0);
    e.polyPressure.channel = channel;
    e.polyPressure.pitch = static_cast<int16>(pitch);
    e.polyPressure.pressure = static_cast<float>(pressure & 0x7F) / 127.0f;
    e.polyPressure.noteId = -1;
    return input_events.addEvent(e);
}

tresult VST3PluginInstance::send_note_expression(std::int32_t note_id, std::uint32_t type_id,
                                                 double value, std::int32_t offset) noexcept {
    Event e = make_event(next_event_offset(offset), Event::kNoteExpressionValueEvent, 0);
    e.noteExpressionValue.typeId = type_id;
    e.noteExpressionValue.noteId = note_id;
    e.noteExpressionValue.value = std::clamp(value, 0.0, 1.0);
    return input_events.addEvent(e);
}

// ---- the block ---------------------------------------------------------------------------------

ProcessContext& VST3PluginInstance::update_process_context() noexcept {
    process_context = ProcessContext{};
    process_context.sampleRate = sample_rate;
    const HostTransportSnapshot* t = transport;
    if (t && t->valid) {
        process_context.projectTimeSamples = t->position_samples;
        if (t->playing)
            process_context.state |= ProcessContext::kPlaying;
        process_context.tempo = t->tempo_bpm;
        process_context.state |= ProcessContext::kTempoValid;
        process_context.projectTimeMusic = t->ppq_position;
        process_context.state |= ProcessContext::kProjectTimeMusicValid;
        process_context.timeSigNumerator = t->time_sig_numerator;
        process_context.timeSigDenominator = t->time_sig_denominator;
        process_context.state |= ProcessContext::kTimeSigValid;
        if (t->loop_active) {
            process_context.cycleStartMusic = t->loop_start_ppq;
            process_context.cycleEndMusic = t->loop_end_ppq;
            process_context.state |= ProcessContext::kCycleActive | ProcessContext::kCycleValid;
        }
    }
    return process_context;
}

void VST3PluginInstance::adapt_input_buses(float* const* inputs, std::int32_t frames,
                                           float* const* sidechain,
                                           std::int32_t sidechain_channels) noexcept {
    for (std::size_t i = 0; i < input_bus_buffers.size(); ++i) {
        const std::int32_t channels = input_channel_counts[i];
        std::vector<float*>& ptrs = input_channel_ptrs[i];
        AudioBusBuffers& bus = input_bus_buffers[i];
        set_up_bus(bus, ptrs, channels);
        const bool is_sidechain = static_cast<std::int32_t>(i) == sidechain_bus;
        if (is_sidechain && sidechain && sidechain_channels > 0) {
            for (std::int32_t c = 0; c < channels; ++c)
                ptrs[static_cast<std::size_t>(c)] = sidechain[std::min(c, sidechain_channels - 1)];
        } else if (is_sidechain || i >= 1) {
            std::fill(ptrs.begin(), ptrs.begin() + channels, input_silence.data());
            bus.silenceFlags = channel_bits(channels);
        } else if (channels == 1 && mono_input.size() >= static_cast<std::size_t>(frames)) {
            for (std::int32_t k = 0; k < frames; ++k)
                mono_input[static_cast<std::size_t>(k)] = (inputs[0][k] + inputs[1][k]) * 0.5f;
            ptrs[0] = mono_input.data();
        } else {
            for (std::int32_t c = 0; c < channels; ++c)
                ptrs[static_cast<std::size_t>(c)] = c < 2 ? inputs[c] : input_silence.data();
        }
    }
    process_data.inputs = input_bus_buffers.data();
    process_data.numInputs = static_cast<int32>(input_bus_buffers.size());
}

bool VST3PluginInstance::adapt_output_buses(float* const* outputs, std::int32_t frames) noexcept {
    const bool mono_out =
        output_channel_counts[0] == 1 && mono_output.size() >= static_cast<std::size_t>(frames);
    for (std::size_t j = 0; j < output_bus_buffers.size(); ++j) {
        const std::int32_t channels = output_channel_counts[j];
        std::vector<float*>& ptrs = output_channel_ptrs[j];
        set_up_bus(output_bus_buffers[j], ptrs, channels);
        if (j == 0 && mono_out) {
            std::fill_n(mono_output.begin(), frames, 0.0f);
            ptrs[0] = mono_output.data();
        } else if (j == 0) {
            for (std::int32_t c = 0; c < channels; ++c)
                ptrs[static_cast<std::size_t>(c)] = c < 2 ? outputs[c] : output_discard.data();
        } else if (j - 1 < extra_outputs.size()) {
            auto& entry = extra_outputs[j - 1];
            for (std::int32_t c = 0; c < channels; ++c)
                ptrs[static_cast<std::size_t>(c)] = static_cast<std::size_t>(c) < entry.size()
                                                        ? entry[static_cast<std::size_t>(c)].data()
                                                        : output_discard.data();
        } else {
            std::fill(ptrs.begin(), ptrs.begin() + channels, nullptr);
        }
    }
    process_data.outputs = output_bus_buffers.data();
    process_data.numOutputs = static_cast<int32>(output_bus_buffers.size());
    return mono_out;
}

bool VST3PluginInstance::process(float* const* inputs, float* const* outputs, std::int32_t frames,
                                 float* const* sidechain, std::int32_t sidechain_channels) {
    if (!processor || !active.load(std::memory_order_relaxed))
        return false;
    // The adaptation buffers hold max(max_block, 1) frames; a longer block would run the
    // plug-in past them.
    if (frames < 0 || frames > std::max(max_block, 1))
        return false;
    drain_parameter_edits();

    default_input_ptrs_ = {inputs ? inputs[0] : nullptr, inputs ? inputs[1] : nullptr};
    default_output_ptrs_ = {outputs[0], outputs[1]};
    if (!has_main_output) {
        // The audio passes as it came, copied before the call so that nothing the plug-in
        // does to the buffers it is handed reaches it; the plug-in writes the scratch bus.
        if (output_discard.size() < static_cast<std::size_t>(frames))
            return false;
        for (std::size_t c = 0; c < 2; ++c) {
            if (inputs && inputs[c])
                std::copy_n(inputs[c], frames, outputs[c]);
            else
                std::fill_n(outputs[c], frames, 0.0f);
        }
        default_output_ptrs_ = {output_discard.data(), output_discard.data()};
    }
    default_input_bus = AudioBusBuffers{};
    default_input_bus.numChannels = has_main_input ? 2 : 0;
    default_input_bus.channelBuffers32 = default_input_ptrs_.data();
    default_output_bus = AudioBusBuffers{};
    default_output_bus.numChannels = 2;
    default_output_bus.channelBuffers32 = default_output_ptrs_.data();
    process_data = ProcessData{};
    process_data.processMode = process_mode;
    process_data.symbolicSampleSize = kSample32;
    process_data.numSamples = frames;
    process_data.numInputs = has_main_input ? 1 : 0;
    process_data.inputs = has_main_input ? &default_input_bus : nullptr;
    process_data.numOutputs = 1;
    process_data.outputs = &default_output_bus;

    if (needs_bus_adaptation && !input_channel_counts.empty() && inputs &&
        input_bus_buffers.size() == input_channel_counts.size())
        adapt_input_buses(inputs, frames, sidechain, sidechain_channels);
    bool mono_out = false;
    const bool adapted_out = needs_bus_adaptation && !output_channel_counts.empty() &&
                             output_bus_buffers.size() == output_channel_counts.size();
    if (adapted_out)
        mono_out = adapt_output_buses(outputs, frames);

    // Offsets past the block (raised by the offset rule, or given so) land on its last frame;
    // clamping is monotonic, so queueing order stays offset order.
    const int32 last_frame = std::max(frames - 1, 0);
    input_events.clamp_offsets(last_frame);
    input_changes.clamp_offsets(last_frame);
    process_data.inputParameterChanges =
        input_changes.getParameterCount() > 0 ? &input_changes : nullptr;
    output_changes.reset();
    process_data.outputParameterChanges = &output_changes;
    process_data.inputEvents = input_events.getEventCount() > 0 ? &input_events : nullptr;
    process_data.outputEvents = nullptr;
    process_data.processContext = &update_process_context();

    const bool ok = call_process();

    const AudioBusBuffers& first = needs_bus_adaptation && !output_bus_buffers.empty()
                                       ? output_bus_buffers[0]
                                       : default_output_bus;
    const std::uint64_t all = channel_bits(first.numChannels);
    output_silent.store(ok && first.numChannels >= 1 && (first.silenceFlags & all) == all,
                        std::memory_order_relaxed);
    if (mono_out && ok) {
        std::copy_n(mono_output.begin(), frames, outputs[0]);
        std::copy_n(mono_output.begin(), frames, outputs[1]);
    }
    note_output_changes();
    // A block of frames carried the queued changes to the plug-in, which plays them now (or
    // failed the block, which drops them): the controller answers for them from here on.
    if (frames > 0)
        note_queued_values_played();
    input_events.clear();
    input_changes.reset();
    changes_delivered = false;
    last_event_offset = -1;
    return ok;
}

bool VST3PluginInstance::call_process() noexcept {
    bool threw = true;
    const bool ok = guarded(false, [&] {
        const bool result = processor->process(process_data) == kResultOk;
        threw = false;
        return result;
    });
    if (threw)
        process_threw.store(true, std::memory_order_relaxed);
    return ok;
}

void VST3PluginInstance::note_output_changes() noexcept {
    for (int32 i = 0; i < output_changes.getParameterCount(); ++i) {
        IParamValueQueue* queue = output_changes.getParameterData(i);
        int32 offset = 0;
        double value = 0.0;
        if (queue && queue->getPointCount() > 0 &&
            queue->getPoint(queue->getPointCount() - 1, offset, value) == kResultOk)
            note_controller_value(queue->getParameterId(), value);
    }
}

bool VST3PluginInstance::flush_parameters() {
    if (!processor || !active.load(std::memory_order_relaxed))
        return false;
    drain_parameter_edits();
    if (input_changes.getParameterCount() == 0 || changes_delivered)
        return true;
    process_data = ProcessData{};
    process_data.processMode = process_mode;
    process_data.symbolicSampleSize = kSample32;
    process_data.numSamples = 0;
    process_data.inputParameterChanges = &input_changes;
    output_changes.reset();
    process_data.outputParameterChanges = &output_changes;
    process_data.processContext = &update_process_context();
    // A block of no frames: every point lands on frame 0, where the next block finds it too.
    input_changes.make_leading();
    const bool ok = call_process();
    note_output_changes();
    changes_delivered = true;
    return ok;
}

} // namespace sorvel
