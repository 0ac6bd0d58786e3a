// The running side of ClapPluginInstance: one block through the plug-in, the events of the
// block, and parameter changes with the hand-over between control threads and the block.
#include "engine/common/saturating_cast.h"
#include "engine/plugins/clap/clap_host.h"
#include "engine/plugins/clap/clap_instance.h"
#include "engine/plugins/processing_thread.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

namespace sorvel {
namespace {

// The shift is only defined below 64, so a count of 64 or more takes the all-ones branch. For 2
// channels it gives (1 << 2) - 1 = 3, bits 0 and 1; for 0 channels it gives 0.
std::uint64_t full_mask(std::uint32_t channels) noexcept {
    return channels >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << channels) - 1;
}

// The caller passes the size of the whole event record, not of the header, since the reader needs
// it to know how much lies behind the header pointer. The time is a frame offset within the block.
clap_event_header_t header_of(std::uint32_t size, std::uint16_t type, std::uint32_t flags,
                              std::uint32_t time) noexcept {
    clap_event_header_t header{};
    header.size = size;
    header.time = time;
    header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    header.type = type;
    header.flags = flags;
    return header;
}

// Checked before each push_back of the senders below: while size is under capacity, push_back does
// not reallocate, so it cannot allocate during a block or throw out of a noexcept method. Once the
// vector is full, further events are dropped without notice.
template <class Event>
bool has_room(const std::vector<Event>& events) noexcept {
    // The capacity is reserved at activation; before that it is 0 and every event is dropped.
    return events.size() < events.capacity();
}

// Stable merge sort of event pointers by time, bottom-up through a scratch array of the same
// length, so that no block allocates. Equal times keep their order.
void stable_sort_by_time(const clap_event_header_t** events, const clap_event_header_t** scratch,
                         std::size_t count) noexcept {
    const clap_event_header_t** from = events;
    const clap_event_header_t** to = scratch;
    // After a pass with a given width, runs of twice that width are in order. Five events need
    // three passes, with widths 1, 2 and 4; no events or a single one need none.
    for (std::size_t width = 1; width < count; width *= 2) {
        for (std::size_t left = 0; left < count; left += 2 * width) {
            // Both ends are clamped to count, so a last run without a partner has an empty right
            // half and is simply copied across. It must still be copied, because the next pass
            // reads only the other array.
            const std::size_t mid = std::min(left + width, count);
            const std::size_t right = std::min(left + 2 * width, count);
            std::size_t a = left, b = mid, out = left;
            // The right run wins only when its time is strictly earlier. On a tie the left element
            // goes first, which is what keeps the sort stable.
            while (a < mid && b < right)
                to[out++] = from[b]->time < from[a]->time ? from[b++] : from[a++];
            while (a < mid)
                to[out++] = from[a++];
            while (b < right)
                to[out++] = from[b++];
        }
        // The pass just written becomes the source of the next one, so from holds the newest order
        // once the loop ends.
        std::swap(from, to);
    }
    // After an odd number of passes the result lies in the scratch array and has to go back: two
    // events take one pass and are copied, three take two passes and are already in place.
    if (from != events)
        std::copy(from, from + count, events);
}

} // namespace

// ---- events -----------------------------------------------------------------------------------

void ClapPluginInstance::push_note(std::uint16_t type, std::uint32_t flags, std::int16_t channel,
                                   std::int16_t key, float velocity, std::uint32_t offset,
                                   std::int32_t note_id) noexcept {
    if (!has_room(note_events_))
        return;
    clap_event_note_t event{};
    event.header = header_of(sizeof event, type, flags, offset);
    event.note_id = note_id;
    event.port_index = 0;
    event.channel = channel;
    event.key = key;
    event.velocity = static_cast<double>(velocity);
    note_events_.push_back(event);
}

// Note-ons carry the live flag and note-offs carry none; apart from the event type that is the
// only difference between the two calls into push_note.
void ClapPluginInstance::send_note_on(std::int16_t channel, std::int16_t key, float velocity,
                                      std::uint32_t offset, std::int32_t note_id) noexcept {
    push_note(CLAP_EVENT_NOTE_ON, CLAP_EVENT_IS_LIVE, channel, key, velocity, offset, note_id);
}

void ClapPluginInstance::send_note_off(std::int16_t channel, std::int16_t key, float velocity,
                                       std::uint32_t offset, std::int32_t note_id) noexcept {
    push_note(CLAP_EVENT_NOTE_OFF, 0, channel, key, velocity, offset, note_id);
}

void ClapPluginInstance::send_note_expression(std::int32_t note_id, std::int32_t expression_id,
                                              std::int16_t key, double value,
                                              std::uint32_t offset) noexcept {
    if (!has_room(expression_events_))
        return;
    clap_event_note_expression_t event{};
    event.header = header_of(sizeof event, CLAP_EVENT_NOTE_EXPRESSION, 0, offset);
    event.expression_id = expression_id;
    event.note_id = note_id;
    event.port_index = 0;
    // In CLAP, -1 is a wildcard: the expression is matched by note id and key, whatever the
    // channel.
    event.channel = -1;
    event.key = key;
    event.value = value;
    expression_events_.push_back(event);
}

// Takes a finished status byte. The four senders below build it from the message kind in the high
// four bits and the channel in the low four.
void ClapPluginInstance::push_midi_event(std::uint8_t status, std::uint8_t data1,
                                         std::uint8_t data2, std::uint32_t offset) noexcept {
    if (!has_room(midi_events_))
        return;
    clap_event_midi_t event{};
    event.header = header_of(sizeof event, CLAP_EVENT_MIDI, 0, offset);
    event.port_index = 0;
    event.data[0] = status;
    event.data[1] = data1;
    event.data[2] = data2;
    midi_events_.push_back(event);
}

// The mask keeps the channel from spilling into the message kind: channel 2 gives 0xB2, and 16
// wraps to channel 0 instead of turning into another message.
void ClapPluginInstance::send_control_change(std::uint8_t channel, std::uint8_t controller,
                                             std::uint8_t value, std::uint32_t offset) noexcept {
    push_midi_event(static_cast<std::uint8_t>(0xB0 | (channel & 0x0F)), controller, value, offset);
}

// Channel pressure has a single data byte in MIDI, so the third byte of the fixed-size event is
// filled with 0.
void ClapPluginInstance::send_channel_pressure(std::uint8_t channel, std::uint8_t pressure,
                                               std::uint32_t offset) noexcept {
    push_midi_event(static_cast<std::uint8_t>(0xD0 | (channel & 0x0F)), pressure & 0x7F, 0, offset);
}

// The 14-bit bend arrives split into two 7-bit halves, the low one first as MIDI sends it. The
// centre, 0x2000, is low 0x00 and high 0x40. Masking bit 7 keeps a data byte from looking like a
// status byte.
void ClapPluginInstance::send_pitch_bend(std::uint8_t channel, std::uint8_t low, std::uint8_t high,
                                         std::uint32_t offset) noexcept {
    push_midi_event(static_cast<std::uint8_t>(0xE0 | (channel & 0x0F)), low & 0x7F, high & 0x7F,
                    offset);
}

void ClapPluginInstance::send_poly_pressure(std::uint8_t channel, std::uint8_t key,
                                            std::uint8_t pressure, std::uint32_t offset) noexcept {
    push_midi_event(static_cast<std::uint8_t>(0xA0 | (channel & 0x0F)), key & 0x7F, pressure & 0x7F,
                    offset);
}

// Collects pointers to the headers inside the event vectors, not copies, so those vectors must not
// grow or be cleared until the plug-in has returned. With params_only set, notes, MIDI and
// expressions stay where they are for a later block.
std::uint32_t ClapPluginInstance::order_events(bool params_only) noexcept {
    event_order_.clear();
    if (!params_only) {
        for (const auto& e : note_events_)
            event_order_.push_back(&e.header);
        for (const auto& e : midi_events_)
            event_order_.push_back(&e.header);
        for (const auto& e : expression_events_)
            event_order_.push_back(&e.header);
    }
    for (const auto& e : param_events_)
        event_order_.push_back(&e.header);
    // resize within the capacity reserved at activation: no allocation
    event_scratch_.resize(event_order_.size());
    // CLAP wants its input events in time order. Because the sort is stable, events at the same
    // offset keep the order of collection: notes, MIDI, expressions, then parameter changes.
    stable_sort_by_time(event_order_.data(), event_scratch_.data(), event_order_.size());
    return static_cast<std::uint32_t>(event_order_.size());
}

// ---- the block --------------------------------------------------------------------------------

void ClapPluginInstance::build_audio_buffers(const float* const* inputs, float* const* outputs,
                                             std::uint32_t frames, const float* const* sidechain,
                                             std::uint32_t sidechain_channels) noexcept {
    // The plug-in's records take non-const channel pointers; it must not write its inputs.
    auto* in_left = const_cast<float*>(inputs[0]);
    auto* in_right = const_cast<float*>(inputs[1]);
    // One block of silence may stand behind many input slots at once, and one discard block behind
    // many output slots. What lands in the discard block is not read back here.
    float* const zero = zero_buffer_.data();
    float* const discard = discard_buffer_.data();

    // The sidechain test comes first, so a port marked as sidechain gets the sidechain signal even
    // if it is port 0. Otherwise port 0 gets the main input and the remaining ports get silence.
    for (std::size_t port = 0; port < input_buffers_.size(); ++port) {
        const std::uint32_t channels = input_channels_[port];
        float** slots = input_pointers_[port].data();
        // One bit per channel tells the plug-in that the channel holds a constant value. It is set
        // only for ports fed wholly from the zero buffer; a clear bit merely makes no claim.
        std::uint64_t mask = 0;
        if (static_cast<std::int32_t>(port) == sidechain_port_) {
            const bool fed = sidechain && sidechain_channels >= 1;
            // Surplus port channels repeat the last sidechain channel: with a mono sidechain and a
            // stereo port both slots get channel 0. The subtraction is evaluated only when fed is
            // true, so a count of 0 cannot wrap around.
            for (std::uint32_t j = 0; j < channels; ++j)
                slots[j] =
                    fed ? const_cast<float*>(sidechain[std::min(j, sidechain_channels - 1)]) : zero;
            mask = fed ? 0 : full_mask(channels);
        } else if (port == 0) {
            // A mono plug-in hears the average of both sides, so 0.5 and 0.3 become 0.4. The size
            // test keeps the loop inside the scratch buffer; if it fails, the plug-in gets the
            // left channel directly.
            if (channels == 1 && mono_input_scratch_.size() >= frames) {
                float* mono = mono_input_scratch_.data();
                for (std::uint32_t i = 0; i < frames; ++i)
                    mono[i] = (in_left[i] + in_right[i]) * 0.5f;
                slots[0] = mono;
            } else {
                for (std::uint32_t j = 0; j < channels; ++j)
                    slots[j] = j == 0 ? in_left : j == 1 ? in_right : zero;
            }
        } else {
            for (std::uint32_t j = 0; j < channels; ++j)
                slots[j] = zero;
            mask = full_mask(channels);
        }
        input_buffers_[port] = clap_audio_buffer_t{slots, nullptr, channels, 0, mask};
    }

    // Each output slot needs somewhere to write, so channels with no destination in the host point
    // at the discard buffer instead of null.
    for (std::size_t port = 0; port < output_buffers_.size(); ++port) {
        const std::uint32_t channels = output_channels_[port];
        float** slots = output_pointers_[port].data();
        if (port == 0) {
            if (channels == 1 && mono_output_scratch_.size() >= frames) {
                // Cleared first because process copies this buffer to both host channels; a
                // plug-in that writes nothing then yields silence rather than the previous block.
                std::fill_n(mono_output_scratch_.data(), frames, 0.0f);
                slots[0] = mono_output_scratch_.data();
            } else {
                for (std::uint32_t j = 0; j < channels; ++j)
                    slots[j] = j == 0 ? outputs[0] : j == 1 ? outputs[1] : discard;
            }
        } else if (port - 1 < aux_outputs_.size()) {
            // Port 0 is the main output, so port 1 maps to the first auxiliary output, port 2 to
            // the second, and so on. Channels beyond those the auxiliary output holds are
            // discarded.
            auto& aux = aux_outputs_[port - 1];
            for (std::uint32_t j = 0; j < channels; ++j)
                slots[j] = j < aux.size() ? aux[j].data() : discard;
        } else {
            for (std::uint32_t j = 0; j < channels; ++j)
                slots[j] = discard;
        }
        output_buffers_[port] = clap_audio_buffer_t{slots, nullptr, channels, 0, 0};
    }
}

void ClapPluginInstance::build_transport() noexcept {
    // Rebuilt from zero for each block, so nothing of an earlier block survives. Without a valid
    // snapshot only the header is filled, and the zero flags tell the plug-in that no tempo,
    // timeline or time signature is given.
    transport_event_ = clap_event_transport_t{};
    transport_event_.header = header_of(sizeof transport_event_, CLAP_EVENT_TRANSPORT, 0, 0);
    const HostTransportSnapshot* snapshot = transport_;
    if (!snapshot || !snapshot->valid)
        return;
    // CLAP carries positions as fixed-point integers scaled by 2^31, so 1.5 beats become
    // 3221225472. The same factor serves for seconds below.
    constexpr double kFactor = static_cast<double>(CLAP_BEATTIME_FACTOR);
    std::uint32_t flags = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE |
                          CLAP_TRANSPORT_HAS_SECONDS_TIMELINE | CLAP_TRANSPORT_HAS_TIME_SIGNATURE;
    if (snapshot->playing)
        flags |= CLAP_TRANSPORT_IS_PLAYING;
    transport_event_.song_pos_beats = saturating_trunc_i64(snapshot->ppq_position * kFactor);
    // 48000 samples at a rate of 48000 are 1.0 second, stored as 2147483648. A rate of 0 gives
    // position 0 and avoids the division.
    transport_event_.song_pos_seconds =
        snapshot->sample_rate > 0
            ? saturating_trunc_i64(static_cast<double>(snapshot->position_samples) /
                                   snapshot->sample_rate * kFactor)
            : 0;
    transport_event_.tempo = snapshot->tempo_bpm;
    // The tempo is reported as constant across the block, with no ramp per sample.
    transport_event_.tempo_inc = 0.0;
    transport_event_.tsig_num = static_cast<std::uint16_t>(snapshot->time_sig_numerator);
    transport_event_.tsig_denom = static_cast<std::uint16_t>(snapshot->time_sig_denominator);
    // The loop bounds are filled in only together with their flag; otherwise both stay 0 from the
    // reset above.
    if (snapshot->loop_active) {
        flags |= CLAP_TRANSPORT_IS_LOOP_ACTIVE;
        transport_event_.loop_start_beats =
            saturating_trunc_i64(snapshot->loop_start_ppq * kFactor);
        transport_event_.loop_end_beats = saturating_trunc_i64(snapshot->loop_end_ppq * kFactor);
    }
    transport_event_.flags = flags;
}

// Call this only while holding the claim: the lock covers the queue, but param_events_ has no
// guard other than the claim. Process and flush_parameters both take the claim first.
void ClapPluginInstance::take_queued_params() noexcept {
    SpinLockGuard lock(param_lock_);
    // Within the capacity reserved at activation: no allocation. A block's vector is empty
    // here and as large as the queue, so every change moves.
    const std::size_t room = param_events_.capacity() - param_events_.size();
    const auto moved = static_cast<std::uint32_t>(std::min<std::size_t>(param_queue_size_, room));
    const auto first = param_queue_.begin();
    param_events_.insert(param_events_.end(), first, first + moved);
    // What did not fit closes up to the front in its old order. With 5 queued and room for 3,
    // entries 3 and 4 move to 0 and 1 and the size becomes 2.
    std::copy(first + moved, first + param_queue_size_, first);
    param_queue_size_ -= moved;
    // Relaxed: the count is a hint for the node; the queue itself is guarded by the lock.
    pending_param_events_.store(static_cast<std::int32_t>(param_queue_size_),
                                std::memory_order_relaxed);
}

// Runs one block: claim the plug-in, start it if needed, take over queued changes, lay out buffers
// and events, call it, then clear the events. False means the plug-in did not render the block;
// when it is returned before the plug-in's process call, the outputs have not been written.
bool ClapPluginInstance::process(const float* const* inputs, float* const* outputs,
                                 std::uint32_t frames, const float* const* sidechain,
                                 std::uint32_t sidechain_channels) noexcept {
    // Beyond the activated maximum the host's own buffers would overflow.
    if (!plugin_ || !active() || frames > max_frames_)
        return false;
    // Whoever runs the block is the plug-in's processing thread while it does.
    const ProcessingThreadScope processing_thread;
    {
        SpinLockGuard lock(param_lock_);
        // The block does not wait for a control thread that is inside the plug-in; it gives up
        // this block instead. The lock is held just long enough to read and set the claim.
        if (param_claim_ != ParamClaim::None)
            return false;
        // From here on route_param_change queues changes instead of applying them, and
        // claim_for_flush refuses.
        param_claim_ = ParamClaim::Process;
    }
    // Gives the claim back on every return below. Being declared after the processing-thread
    // scope, it is destroyed first, so the claim ends while this thread still counts as the
    // processing thread.
    struct Release {
        ClapPluginInstance& self;
        ~Release() { self.release_claim(); }
    } release{*this};

    // Relaxed: a lone flag set by a control thread before it deactivates the plug-in; this
    // block makes the stop that thread may not make.
    if (stop_requested_.load(std::memory_order_relaxed)) {
        stop_processing();
        return false;
    }

    // CLAP allows start_processing only on the audio thread, so the first block after activation
    // makes the call. If it fails, the flag stays false and the next block tries again.
    if (!processing()) {
        if (!plugin_->start_processing ||
            !guarded(process_threw_, false, [&] { return plugin_->start_processing(plugin_); }))
            return false;
        // Relaxed: written under the claim (see stop_processing).
        processing_.store(true, std::memory_order_relaxed);
    }
    take_queued_params();

    clap_process_t record{};
    if (output_channels_.empty()) {
        // Before the call: whatever the plug-in does to the buffers it is handed, the audio
        // passes as it came.
        std::copy_n(inputs[0], frames, outputs[0]);
        std::copy_n(inputs[1], frames, outputs[1]);
    }
    // A plug-in with no audio ports at all is still handed one stereo pair: silence to read and
    // the discard buffer to write. If just one side lacks ports, the other branch passes null and
    // a count of 0 for that side.
    if (input_buffers_.empty() && output_buffers_.empty()) {
        pair_pointers_[0][0] = zero_buffer_.data();
        pair_pointers_[0][1] = zero_buffer_.data();
        pair_pointers_[1][0] = discard_buffer_.data();
        pair_pointers_[1][1] = discard_buffer_.data();
        pair_buffers_[0] = clap_audio_buffer_t{pair_pointers_[0], nullptr, 2, 0, full_mask(2)};
        pair_buffers_[1] = clap_audio_buffer_t{pair_pointers_[1], nullptr, 2, 0, 0};
        record.audio_inputs = &pair_buffers_[0];
        record.audio_outputs = &pair_buffers_[1];
        record.audio_inputs_count = 1;
        record.audio_outputs_count = 1;
    } else {
        build_audio_buffers(inputs, outputs, frames, sidechain, sidechain_channels);
        record.audio_inputs = input_buffers_.empty() ? nullptr : input_buffers_.data();
        record.audio_outputs = output_buffers_.empty() ? nullptr : output_buffers_.data();
        record.audio_inputs_count = static_cast<std::uint32_t>(input_buffers_.size());
        record.audio_outputs_count = static_cast<std::uint32_t>(output_buffers_.size());
    }

    // Must follow take_queued_params, or the changes just taken would miss this block. The list
    // refers to event_order_ directly, so neither it nor the event vectors may change until the
    // plug-in returns.
    const std::uint32_t event_count = order_events(false);
    const clap::InputEventList in_events(event_order_.data(), event_count);
    build_transport();
    // In CLAP, -1 says that no steady sample clock is available.
    record.steady_time = -1;
    record.frames_count = frames;
    record.transport = &transport_event_;
    record.in_events = in_events.list();
    record.out_events = clap::discarding_output_events();
    const clap_process_status status =
        plugin_->process ? guarded(process_threw_, clap_process_status{CLAP_PROCESS_ERROR},
                                   [&] { return plugin_->process(plugin_, &record); })
                         : CLAP_PROCESS_ERROR;
    // Relaxed: a value for the node's diagnostics; nothing travels with it.
    last_process_status_.store(status, std::memory_order_relaxed);

    // Spreads a mono result to both host channels. The size test repeats the one in
    // build_audio_buffers, so the scratch buffer is read only if the plug-in was given it. After
    // an error nothing is copied.
    if (status != CLAP_PROCESS_ERROR && !output_channels_.empty() && output_channels_[0] == 1 &&
        mono_output_scratch_.size() >= frames) {
        std::copy_n(mono_output_scratch_.data(), frames, outputs[0]);
        std::copy_n(mono_output_scratch_.data(), frames, outputs[1]);
    }
    // Cleared even after an error, so no event is delivered twice. clear keeps the capacity, on
    // which has_room depends; event_order_ goes too because its pointers now refer to removed
    // events.
    note_events_.clear();
    midi_events_.clear();
    expression_events_.clear();
    param_events_.clear();
    event_order_.clear();
    return status != CLAP_PROCESS_ERROR;
}

// ---- parameters -------------------------------------------------------------------------------

void ClapPluginInstance::release_claim() noexcept {
    // The lock guards only the change of the claim; the claim itself is what spans a whole call
    // into the plug-in. Only the thread that took the claim may call this.
    SpinLockGuard lock(param_lock_);
    param_claim_ = ParamClaim::None;
}

// Decides who delivers a change. Queued means this call is done with the event, which is dropped
// if the queue is full or not open. Claimed means the caller now holds the control claim and must
// apply the event and then release it. With from_audio set it returns on the first pass and never
// waits.
ClapPluginInstance::ParamRoute
ClapPluginInstance::route_param_change(const clap_event_param_value_t& event, bool from_audio) {
    for (;;) {
        {
            SpinLockGuard lock(param_lock_);
            // Queued behind earlier changes too, so that no change overtakes one still queued.
            // An active plug-in takes its flush only on its processing thread.
            if (from_audio || (active() && !on_processing_thread()) ||
                param_claim_ == ParamClaim::Process || param_queue_size_ != 0) {
                // Relaxed: set once at activation, before any block; a gate only.
                if (queue_open_.load(std::memory_order_relaxed) &&
                    param_queue_size_ < param_queue_.size()) {
                    param_queue_[param_queue_size_++] = event;
                    // Relaxed: a count for the node; the queue is guarded by the lock.
                    pending_param_events_.fetch_add(1, std::memory_order_relaxed);
                }
                return ParamRoute::Queued;
            }
            // Reached only with an empty queue and no block running, so applying the change
            // directly cannot put it ahead of an older one.
            if (param_claim_ == ParamClaim::None) {
                param_claim_ = ParamClaim::Control;
                return ParamRoute::Claimed;
            }
        }
        // Another control thread is inside the plug-in; control threads may wait for it.
        std::this_thread::yield();
    }
}

// Gives up at once if a block holds the claim, but waits while a control thread does. The lock is
// released before each yield, since the holder needs it to give the claim back.
bool ClapPluginInstance::claim_for_flush() {
    for (;;) {
        {
            SpinLockGuard lock(param_lock_);
            if (param_claim_ == ParamClaim::Process)
                return false;
            if (param_claim_ == ParamClaim::None) {
                param_claim_ = ParamClaim::Control;
                return true;
            }
        }
        std::this_thread::yield();
    }
}

// Maps 0..1 onto the range of the parameter: with -24 to 24, 0.75 gives 12, and 1.2 is clamped and
// gives 24. For an unknown id it returns false and leaves plain as the caller set it.
bool ClapPluginInstance::plain_in_range(std::uint32_t id, double normalized,
                                        double& plain) const noexcept {
    const auto it = param_ranges_.find(id);
    if (it == param_ranges_.end())
        return false;
    plain = it->second.min + std::clamp(normalized, 0.0, 1.0) * (it->second.max - it->second.min);
    return true;
}

bool ClapPluginInstance::set_parameter(std::uint32_t id, double normalized, bool from_audio,
                                       std::int32_t offset) {
    // An id the plug-in does not list has no range and would reach it as an event it
    // cannot take.
    double plain = normalized;
    if (!plain_in_range(id, normalized, plain))
        return false;
    return enqueue_param_value(id, plain, from_audio, offset);
}

bool ClapPluginInstance::enqueue_param_value(std::uint32_t id, double plain, bool from_audio,
                                             std::int32_t offset) {
    if (!plugin_ || !params_)
        return false;
    clap_event_param_value_t event{};
    // A negative offset becomes 0, the start of the block; converted directly to unsigned it would
    // turn into a huge time.
    event.header = header_of(sizeof event, CLAP_EVENT_PARAM_VALUE, 0,
                             offset > 0 ? static_cast<std::uint32_t>(offset) : 0);
    event.param_id = id;
    const auto cookie = param_cookies_.find(id);
    // The cookie is the plug-in's own pointer for finding the parameter faster. CLAP permits null,
    // so an id without one still works.
    event.cookie = cookie != param_cookies_.end() ? cookie->second : nullptr;
    // All four are wildcards: the change addresses the parameter as a whole, not a single note,
    // key or channel.
    event.note_id = -1;
    event.port_index = -1;
    event.channel = -1;
    event.key = -1;
    event.value = plain;

    if (route_param_change(event, from_audio) == ParamRoute::Queued)
        return true;
    // The claim taken in route_param_change is held through the flush and the read-back, so a
    // block arriving meanwhile returns false instead of entering the plug-in beside this thread.
    const bool applied = apply_param_now(event);
    release_claim();
    return applied;
}

// Sends a single change through flush and then reads the value back to learn whether the plug-in
// took it. Needs the control claim and a non-null params_, both seen to by enqueue_param_value.
bool ClapPluginInstance::apply_param_now(const clap_event_param_value_t& event) {
    if (!params_->flush)
        return false;
    const clap_event_header_t* one = &event.header;
    const clap::InputEventList in(&one, 1);
    call_plugin([&] { params_->flush(plugin_, in.list(), clap::discarding_output_events()); });
    double read = 0.0;
    if (!params_->get_value ||
        !call_plugin(false, [&] { return params_->get_value(plugin_, event.param_id, &read); }))
        read = 0.0;
    // The tolerance grows with the value, to allow for rounding inside the plug-in: 0.0001 around
    // 0, and 101 * 0.0001 = 0.0101 around 100.
    return std::fabs(read - event.value) <= (std::fabs(event.value) + 1.0) * 0.0001;
}

// Delivers queued changes without rendering audio. True also covers an empty queue and changes
// left for the next block; false means no active plug-in, no flush function, or a block holding
// the claim.
bool ClapPluginInstance::flush_parameters() {
    if (!plugin_ || !active())
        return false;
    // Relaxed: as in process; a bypassed node's blocks only flush, so they stop here.
    if (stop_requested_.load(std::memory_order_relaxed) && on_processing_thread())
        stop_processing();
    {
        // The lock has to be released before claim_for_flush, which takes the same lock itself.
        SpinLockGuard lock(param_lock_);
        if (param_queue_size_ == 0)
            return true;
    }
    if (!params_ || !params_->flush)
        return false;
    // An active plug-in takes its flush only on its processing thread: from anywhere else
    // the changes stay queued, and the next block delivers them.
    if (!on_processing_thread())
        return true;
    if (!claim_for_flush())
        return false;
    take_queued_params();
    // Only parameter changes go out here. Pending notes, MIDI and expressions stay in their
    // vectors, which is why only param_events_ and the pointer list are cleared afterwards.
    const std::uint32_t count = order_events(true);
    const clap::InputEventList in(event_order_.data(), count);
    call_plugin([&] { params_->flush(plugin_, in.list(), clap::discarding_output_events()); });
    param_events_.clear();
    event_order_.clear();
    release_claim();
    return true;
}

// The inverse of plain_in_range: with -24 to 24, 12 gives 0.75. An id without a range gets its
// plain value back unchanged.
double ClapPluginInstance::normalized_of(std::uint32_t id, double plain) const {
    const auto it = param_ranges_.find(id);
    if (it == param_ranges_.end())
        return plain;
    const double span = it->second.max - it->second.min;
    // Written as a negation so that a NaN bound is caught as well as an empty or reversed range;
    // each of them gives 0 instead of a meaningless division.
    if (!(it->second.max > it->second.min))
        return 0.0;
    return std::clamp((plain - it->second.min) / span, 0.0, 1.0);
}

bool ClapPluginInstance::queued_plain_value(std::uint32_t id, double& plain) const noexcept {
    SpinLockGuard lock(param_lock_);
    // Searches from the newest entry back, because the last change queued for an id is the one
    // that will hold: 0.2 followed by 0.8 reports 0.8. The decrement inside the test lets the
    // unsigned index stop after 0 without wrapping.
    for (std::uint32_t i = param_queue_size_; i-- > 0;) {
        if (param_queue_[i].param_id == id) {
            plain = param_queue_[i].value;
            return true;
        }
    }
    return false;
}

double ClapPluginInstance::current_plain_value(std::uint32_t id) const {
    // A change still queued is what the plug-in plays from its next block; until that block
    // the plug-in itself reports the value before it.
    double value = 0.0;
    if (queued_plain_value(id, value))
        return value;
    // A failed call may have left something in value, so it is set back to 0.
    if (!plugin_ || !params_ || !params_->get_value ||
        !call_plugin(false, [&] { return params_->get_value(plugin_, id, &value); }))
        value = 0.0;
    return value;
}

double ClapPluginInstance::get_parameter(std::uint32_t id) const {
    // Without this test, normalized_of would hand back the plain value of an id that has no range,
    // which need not lie within 0..1.
    if (!lists_parameter(id))
        return 0.0;
    return normalized_of(id, current_plain_value(id));
}

std::int32_t ClapPluginInstance::parameter_count() const {
    if (!plugin_ || !params_ || !params_->count)
        return 0;
    return static_cast<std::int32_t>(
        call_plugin(std::uint32_t{0}, [&] { return params_->count(plugin_); }));
}

bool ClapPluginInstance::get_parameter_info(std::int32_t index, ParameterInfoResult& out) const {
    if (!plugin_ || !params_ || !params_->get_info || index < 0 || index >= parameter_count())
        return false;
    clap_param_info_t info{};
    if (!call_plugin(false, [&] {
            return params_->get_info(plugin_, static_cast<std::uint32_t>(index), &info);
        }))
        return false;
    // Reset only once the plug-in has answered, so a failed call leaves the caller's record as it
    // was.
    out = ParameterInfoResult{};
    out.id = info.id;
    // strnlen stops at the end of the array, so a name that fills it without a terminator is not
    // read past its end.
    out.title.assign(info.name, strnlen(info.name, sizeof info.name));
    out.step_count = (info.flags & CLAP_PARAM_IS_STEPPED) ? 1 : 0;
    // With a range of 0 to 10 and a default of 2.5 this gives 0.25. An empty range gives 0 rather
    // than a division by zero.
    out.default_normalized_value =
        info.max_value > info.min_value
            ? (info.default_value - info.min_value) / (info.max_value - info.min_value)
            : 0.0;
    out.flags = static_cast<std::int32_t>(info.flags);
    out.min = info.min_value;
    out.max = info.max_value;
    // Takes a queued change into account, and the same value feeds the display text, so number and
    // text agree.
    const double value = current_plain_value(info.id);
    out.plain_value = value;
    out.display_string = param_value_to_text(info.id, value);
    return true;
}

std::string ClapPluginInstance::param_value_to_text(std::uint32_t id, double plain) const {
    if (!plugin_ || !params_ || !params_->value_to_text || !lists_parameter(id))
        return {};
    // Starts zero-filled, so a plug-in that reports success without writing anything yields an
    // empty string.
    char buffer[256] = {};
    if (!call_plugin(false, [&] {
            return params_->value_to_text(plugin_, id, plain, buffer, sizeof buffer);
        }))
        return {};
    return std::string(buffer, strnlen(buffer, sizeof buffer));
}

std::string ClapPluginInstance::param_display_for_normalized(std::uint32_t id,
                                                             double normalized) const {
    double plain = std::clamp(normalized, 0.0, 1.0);
    // The result can be ignored: if the id has no range, plain keeps the clamped normalized value.
    // Using plain as both input and output works because the input is passed by value.
    plain_in_range(id, plain, plain);
    return param_value_to_text(id, plain);
}

bool ClapPluginInstance::param_normalized_for_display(std::uint32_t id, const std::string& text,
                                                      double& normalized) const {
    if (!plugin_ || !params_ || !params_->text_to_value || !lists_parameter(id))
        return false;
    double plain = 0.0;
    if (!call_plugin(false,
                     [&] { return params_->text_to_value(plugin_, id, text.c_str(), &plain); }))
        return false;
    // Written only on success; when the text cannot be converted, the caller's variable keeps its
    // value.
    normalized = normalized_of(id, plain);
    return true;
}

} // namespace sorvel
