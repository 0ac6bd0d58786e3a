// Live MIDI on the engine side: the per-block intake from the MIDI input handle, routing to
// armed tracks, per-track capture with its visual mirror, and the silencing operations.
#include "engine/core/audio_engine.h"

#include "engine/common/saturating_cast.h"
#include "engine/core/structure_access_hold.h"
#include "engine/nodes/sfizz_node.h"
#include "engine/platform/clock.h"
#include "engine/plugins/plugin_node.h"

#include <cmath>

namespace sorvel {

namespace {

// Decides what may enter a track's capture buffer. Kind 2 always passes and kind 3 passes only
// with index2 74. Other kinds pass by the high half of the status byte: 0x95 gives 0x90 and is
// kept, while 0xF8 gives 0xF0 and a stray data byte such as 0x45 gives 0x40, so both are refused.
bool capturable(const MidiInEvent& e) noexcept {
    if (e.kind == 2)
        return true;
    if (e.kind == 3)
        return e.index2 == 74;
    const std::uint8_t type = e.status & 0xF0;
    return type >= 0x80 && type <= 0xE0;
}

// The scheduled form of a live channel message; false for system messages.
bool to_scheduled(const MidiInEvent& e, ScheduledEvent& out) noexcept {
    out = ScheduledEvent{};
    out.channel = e.status & 0x0F;
    // Data bytes reach the instruments as 7-bit values whatever the source sent.
    out.data1 = e.data1 & 0x7F;
    out.data2 = e.data2 & 0x7F;
    switch (e.status & 0xF0) {
    case 0x80:
        out.type = EventType::NoteOff;
        return true;
    case 0x90:
        // A note-on with velocity 0 is a note-off in MIDI. The test uses the masked value, so a
        // data2 of 0x80 also becomes 0 and ends the note.
        out.type = out.data2 == 0 ? EventType::NoteOff : EventType::NoteOn;
        return true;
    case 0xA0:
        out.type = EventType::PolyAftertouch;
        return true;
    case 0xB0:
        out.type = EventType::CC;
        return true;
    case 0xC0:
        out.type = EventType::ProgramChange;
        return true;
    case 0xD0:
        out.type = EventType::ChannelAftertouch;
        return true;
    case 0xE0:
        out.type = EventType::PitchBend;
        return true;
    default:
        return false;
    }
}

} // namespace

// Runs once per block: picks the target tracks, estimates when the block began in clock ticks,
// applies panics, then routes queued events. Panics come before the rings are read, so the
// silencing cannot cut notes routed in this same block.
void AudioEngine::process_live_midi(std::uint64_t frames) noexcept {
    MidiInputHandle* input = midi_input_.get();
    if (!input)
        return;
    LiveMidiState& s = live_midi_;
    const std::uint64_t tracks = active_track_count();
    const bool playing = transport_ && transport_->is_playing();
    const bool capturing = midi_capture_active_.load(std::memory_order_relaxed);
    // clear() keeps the reserved storage, and the capacity checks below stop push_back from
    // allocating on the audio thread. Armed tracks beyond the capacity are left out of the list.
    s.monitor_targets.clear();
    s.capture_targets.clear();
    for (std::uint64_t t = 0; t < tracks && t < track_armed_.size(); ++t) {
        if (!track_armed_[t])
            continue;
        const std::uint8_t mode = t < track_monitor_modes_.size() ? track_monitor_modes_[t] : 0;
        // Mode 0 never monitors and mode 2 always does. Any other mode monitors while the
        // transport is stopped or a capture is active, so mode 1 is silent during plain playback.
        if (mode != 0 && (mode == 2 || !playing || capturing) &&
            s.monitor_targets.size() < s.monitor_targets.capacity())
            s.monitor_targets.push_back(static_cast<std::uint32_t>(t));
        if (capturing && playing && s.capture_targets.size() < s.capture_targets.capacity())
            s.capture_targets.push_back(static_cast<std::uint32_t>(t));
    }

    const std::int64_t start_sample = transport_ ? transport_->position_samples() : 0;
    const std::uint64_t now = qpc_now();
    const double rate = sample_rate();
    std::uint64_t block_start = now;
    // Without a usable clock or sample rate the block start stays at now, and last_intake_ticks is
    // not touched.
    if (now != 0 && seconds_per_tick_ > 0.0 && rate > 0.0) {
        // The block's length in ticks. With 480 frames at 48000 Hz and 1e-7 seconds per tick, d is
        // 480 / 0.0048 = 100000.
        const auto d = static_cast<std::uint64_t>(
            saturating_round_i64(static_cast<double>(frames) / (rate * seconds_per_tick_)));
        // The previous intake serves as the block start if it is at most four block lengths old,
        // 400000 ticks in that example. Events that came in since then keep their spacing. After a
        // longer gap, or on the first intake, the start is one block length before now; the
        // comparison with d keeps the unsigned subtraction from wrapping.
        const std::uint64_t last = s.last_intake_ticks;
        if (last != 0 && now >= last && now - last <= std::max<std::uint64_t>(4 * d, 1))
            block_start = last;
        else
            block_start = now <= d ? now : now - d;
        s.last_intake_ticks = now;
    }

    // Several pending panics are all counted, but one silencing pass covers them.
    if (const std::uint64_t panics = input->take_pending_panics(); panics > 0) {
        s.panics_applied.fetch_add(panics, std::memory_order_relaxed);
        silence_armed_instruments();
    }

    MidiInEvent e;
    // The claim is tried once and never waited for, because this is the audio thread. If
    // drain_events holds ring A, this block goes on without it.
    if (input->try_acquire_ring_a()) {
        // The limit of 64 events bounds the work of one block. The index is tested before the
        // poll, so an event is not popped and then lost when the limit is reached.
        for (std::size_t i = 0; i < LiveMidiState::kEventsPerRing && input->poll_winmm_event(e);
             ++i)
            route_live_midi_event(e, block_start, frames, start_sample);
        input->release_ring_a();
    }
    for (std::size_t i = 0; i < LiveMidiState::kEventsPerRing && input->poll_ump_event(e); ++i)
        route_live_midi_event(e, block_start, frames, start_sample);
}

// Turns the event's arrival time into a frame offset, plays it on the monitored tracks, then
// records it for the captured ones. Both target lists must already have been built for this block.
void AudioEngine::route_live_midi_event(const MidiInEvent& e, std::uint64_t block_start_ticks,
                                        std::uint64_t frames,
                                        std::int64_t block_start_sample) noexcept {
    LiveMidiState& s = live_midi_;
    s.events_seen.fetch_add(1, std::memory_order_relaxed);
    // With no targets the event is still counted and used up; it is not kept for a later block.
    if (s.monitor_targets.empty() && s.capture_targets.empty())
        return;
    std::uint64_t offset = 0;
    // An event without a time stamp, or a block without a known start, plays at offset 0.
    if (frames != 0 && seconds_per_tick_ > 0.0 && e.host_time != 0 && block_start_ticks != 0) {
        // Both times become doubles before the subtraction, so an event older than the block start
        // gives a negative number instead of a wrapped unsigned one.
        const double ticks =
            static_cast<double>(e.host_time) - static_cast<double>(block_start_ticks);
        const std::int64_t off = saturating_round_i64(ticks * seconds_per_tick_ * sample_rate());
        // Keeps the offset inside the block. At 48000 Hz and 1e-7 seconds per tick, 50000 ticks
        // give frame 240; 120000 ticks give 576, which a 480-frame block cuts to 479.
        offset =
            off <= 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(off), frames - 1);
    }

    ScheduledEvent event;
    // Kinds 2 and 3 are not played here, though capture below may still keep them.
    if (!s.monitor_targets.empty() && (e.kind == 0 || e.kind == 1) && to_scheduled(e, event)) {
        for (const std::uint32_t t : s.monitor_targets) {
            event.track_index = static_cast<std::int32_t>(t);
            // A plugin instrument takes precedence: the track's sampler gets the event only when
            // there is no plugin.
            if (t < track_instruments_.size() && track_instruments_[t])
                track_instruments_[t]->handle_event(event, offset);
            else if (t < track_samplers_.size() && track_samplers_[t])
                track_samplers_[t]->handle_event(event, offset);
        }
    }

    if (s.capture_targets.empty() || !capturable(e))
        return;
    const std::int64_t pos = saturating_add_i64(block_start_sample, offset);
    // Events before the capture start are skipped without counting as dropped. With a start of
    // 48000 and a block at 47800, offset 150 is skipped and offset 200 is kept.
    if (pos < s.capture_start_sample.load(std::memory_order_relaxed))
        return;
    const auto cycle =
        static_cast<std::uint8_t>(capture_cycle_.load(std::memory_order_relaxed) & 0xFF);
    for (const std::uint32_t t : s.capture_targets) {
        // Appends only within the reserved capacity, since growing the vector would allocate on
        // the audio thread. The bytes are stored as received, without the 7-bit masking or the
        // velocity 0 conversion used for playing.
        if (t < s.capture.size() && s.capture[t].size() < s.capture[t].capacity())
            s.capture[t].push_back(
                {pos, e.value32, e.status, e.data1, e.data2, cycle, e.kind, e.index2});
        else
            s.capture_events_dropped.fetch_add(1, std::memory_order_relaxed);
        // Tried even when the capture buffer was full, so the two stores can differ and each has
        // its own drop counter.
        if (!s.visual.try_push({static_cast<std::int32_t>(t), pos, e.status, e.data1, e.data2}))
            s.live_events_dropped.fetch_add(1, std::memory_order_relaxed);
    }
}

namespace {

// All sound off (120), then all notes off (123), on each of the 16 channels.
void send_controller_silence(PluginNode& instrument, std::int32_t track) noexcept {
    ScheduledEvent cc;
    cc.type = EventType::CC;
    cc.track_index = track;
    for (const std::uint8_t controller : {std::uint8_t{120}, std::uint8_t{123}})
        for (std::uint8_t ch = 0; ch < 16; ++ch) {
            cc.channel = ch;
            cc.data1 = controller;
            // Offset 0 puts all 32 messages, two controllers on 16 channels, at the start of the
            // block.
            instrument.handle_event(cc, 0);
        }
}

} // namespace

// Walks the track lists without taking a lock. The caller must be the block intake or, like
// stop_midi_capture, hold structure access.
void AudioEngine::silence_armed_instruments() noexcept {
    const std::uint64_t tracks = active_track_count();
    for (std::uint64_t t = 0; t < tracks && t < track_armed_.size(); ++t) {
        if (!track_armed_[t])
            continue;
        if (t < track_instruments_.size() && track_instruments_[t]) {
            send_controller_silence(*track_instruments_[t], static_cast<std::int32_t>(t));
        } else if (t < track_samplers_.size() && track_samplers_[t]) {
            track_samplers_[t]->all_sound_off();
            if (t < track_effect_samplers_.size() && track_effect_samplers_[t])
                track_effect_samplers_[t]->all_sound_off();
        }
    }
}

// Unlike silence_armed_instruments, the controller messages go to every active track's plugin,
// armed or not.
void AudioEngine::silence_sounding_instruments() {
    ControlLock control(*this);
    const StructureAccessHold hold(*this);
    silence_instruments();
    const std::uint64_t tracks = active_track_count();
    for (std::uint64_t t = 0; t < tracks && t < track_instruments_.size(); ++t)
        if (track_instruments_[t])
            send_controller_silence(*track_instruments_[t], static_cast<std::int32_t>(t));
}

// Prepares empty buffers under the graph lock and switches capture on as the last step, so no
// block appends to a buffer that is still being resized or reserved.
void AudioEngine::start_midi_capture(std::int64_t start_sample) {
    ControlLock control(*this);
    GraphLockScope graph(*this, GraphLockReason::RecordingEdge, "start_midi_capture");
    // Queued commands are applied before the track count is read to size the buffers.
    flush_command_queue_locked();
    midi_capture_active_.store(false, std::memory_order_relaxed);
    live_midi_.capture_start_sample.store(start_sample, std::memory_order_relaxed);
    capture_cycle_.store(0, std::memory_order_relaxed);
    const std::uint64_t tracks = active_track_count();
    // The list grows but never shrinks; the loop below also clears buffers beyond the current
    // track count.
    if (live_midi_.capture.size() < tracks)
        live_midi_.capture.resize(static_cast<std::size_t>(tracks));
    for (auto& buffer : live_midi_.capture) {
        buffer.clear();
        // This reserve sets how many events a track can record before the audio thread starts
        // dropping them, unless the buffer is drained in between.
        buffer.reserve(LiveMidiState::kCaptureReserve);
    }
    live_midi_.visual.discard_all();
    live_midi_.live_events_dropped.store(0, std::memory_order_relaxed);
    midi_capture_active_.store(true, std::memory_order_relaxed);
}

void AudioEngine::stop_midi_capture() {
    // Cleared before any lock is awaited, so later intakes stop recording at once. The captured
    // events stay in their buffers for drain_captured_midi.
    midi_capture_active_.store(false, std::memory_order_relaxed);
    ControlLock control(*this);
    // The walk reads the track lists, which a block's command drain may change.
    const StructureAccessHold hold(*this);
    silence_armed_instruments();
}

std::vector<CapturedMidiEvent> AudioEngine::drain_captured_midi(std::int64_t track_index) {
    ControlLock control(*this);
    std::vector<CapturedMidiEvent> copy;
    GraphLockScope graph(*this, GraphLockReason::RecordingEdge, "drain_captured_midi");
    if (track_index >= 0 && static_cast<std::uint64_t>(track_index) < live_midi_.capture.size()) {
        auto& buffer = live_midi_.capture[static_cast<std::size_t>(track_index)];
        // Copied rather than moved: moving would take away the reserved storage, and the audio
        // thread would then drop every further event for this track. clear() keeps the capacity.
        copy = buffer;
        buffer.clear();
    }
    return copy;
}

// Takes no lock. The ring has a single consumer, so two threads must not call this at once.
std::vector<LiveCapturedMidiEvent> AudioEngine::drain_live_midi_events(std::uint64_t max) {
    std::vector<LiveCapturedMidiEvent> events;
    events.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(max, live_midi_.visual.size())));
    LiveCapturedMidiEvent e;
    // The size is tested before the pop, so an event beyond max stays in the ring.
    while (events.size() < max && live_midi_.visual.try_pop(e))
        events.push_back(e);
    return events;
}

// Takes events from the same ring the block intake reads, so whatever is drained here does not
// reach the tracks.
std::vector<MidiInEvent> AudioEngine::drain_midi_events(std::uint64_t max) {
    return midi_input_ ? midi_input_->drain_events(max) : std::vector<MidiInEvent>{};
}

bool AudioEngine::track_armed_at(std::int64_t t) const noexcept {
    return t >= 0 && static_cast<std::uint64_t>(t) < track_armed_.size() &&
           track_armed_[static_cast<std::size_t>(t)] != 0;
}

std::uint8_t AudioEngine::track_monitor_mode_at(std::int64_t t) const noexcept {
    return t >= 0 && static_cast<std::uint64_t>(t) < track_monitor_modes_.size()
               ? track_monitor_modes_[static_cast<std::size_t>(t)]
               : 0;
}

std::uint64_t AudioEngine::captured_midi_count(std::int64_t t) const noexcept {
    return t >= 0 && static_cast<std::uint64_t>(t) < live_midi_.capture.size()
               ? live_midi_.capture[static_cast<std::size_t>(t)].size()
               : 0;
}

void AudioEngine::_set_track_instrument_for_test(std::uint32_t track, PluginNode* node) {
    ControlLock control(*this);
    assert_no_drain();
    // Slots added in between are null, which the routing skips: with 2 slots, track 5 grows the
    // list to 6 and leaves 2 to 4 empty.
    if (track_instruments_.size() <= track)
        track_instruments_.resize(static_cast<std::size_t>(track) + 1, nullptr);
    track_instruments_[track] = node;
}

} // namespace sorvel
