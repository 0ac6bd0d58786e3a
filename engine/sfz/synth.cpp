/*
 * Turns MIDI events into sounding voices and mixes them into the output, while loads and settings
 * change the same state from other threads. One flag, busy_, guards it: control operations spin
 * until they own it, audio calls try once and give up. A load parses the instrument, builds layers
 * that point at pool files, then resets the playing state. A note event picks matching layers in
 * trigger, which takes voices from free_voice; render then runs the active voices block by block.
 * Helpers such as unload_locked, trigger and reset_voices expect the flag to be held or the object
 * to be unshared.
 */
#include "engine/sfz/synth.h"

#include "engine/platform/thread.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

namespace sorvel::sfz {

namespace fs = std::filesystem;

// A control operation's hold on the synth: waits for a render or MIDI call to leave.
// Acquire on entry pairs with the release on exit of whichever call held it before.
class Synth::ControlHold {
public:
    // The hold is not recursive: taking a second one on the same thread would spin forever.
    // Control operations therefore share work through the _locked helpers, not by calling each
    // other.
    explicit ControlHold(Synth& s) noexcept : s_(s) {
        SORVEL_ASSERT_NOT_REALTIME();
        while (s_.busy_.exchange(true, std::memory_order_acquire))
            std::this_thread::yield();
    }
    ~ControlHold() { s_.busy_.store(false, std::memory_order_release); }
    ControlHold(const ControlHold&) = delete;
    ControlHold& operator=(const ControlHold&) = delete;

private:
    Synth& s_;
};

// An audio call's hold: never waits; `held()` is false while a control operation runs.
class Synth::AudioHold {
public:
    // One exchange both tests and takes the flag. If it was already true, writing true again
    // changes nothing for the owner.
    explicit AudioHold(Synth& s) noexcept
        : s_(s), held_(!s.busy_.exchange(true, std::memory_order_acquire)) {}
    ~AudioHold() {
        // Only the call that took the flag may clear it; clearing after a failed attempt would end
        // the control operation's hold in the middle of its work.
        if (held_)
            s_.busy_.store(false, std::memory_order_release);
    }
    AudioHold(const AudioHold&) = delete;
    AudioHold& operator=(const AudioHold&) = delete;
    bool held() const noexcept { return held_; }

private:
    Synth& s_;
    bool held_;
};

// At least one voice exists whatever the argument, which free_voice relies on to find a victim.
Synth::Synth(int voices) : voices_(static_cast<std::size_t>(std::max(voices, 1))) {
    gains_.resize(static_cast<std::size_t>(samples_per_block_));
    midi_.reset(cc_defaults_);
}

Synth::~Synth() {
    // Resetting the voices here, while pool_ is still alive, lets each streaming voice end its
    // stream.
    ControlHold hold(*this);
    unload_locked();
}

bool Synth::load_file(const std::string& path) {
    ControlHold hold(*this);
    // The instrument being replaced keeps its loaded heads held until the new one has loaded:
    // reloading the same instrument, as every offline render does, then decodes nothing again.
    std::vector<std::shared_ptr<const AudioBuffer>> previous_heads;
    previous_heads.reserve(pool_.file_count());
    for (std::size_t i = 0; i < pool_.file_count(); ++i)
        previous_heads.push_back(pool_.file(i).preloaded);
    // The old instrument goes before the path is checked, so an empty path or a failed load leaves
    // the synth without one.
    unload_locked();
    report_ = LoadReport();
    if (path.empty())
        return false;
    try {
        ParsedInstrument parsed;
        const bool read = parse_sfz_file(path, parsed);
        // Taken before the result is checked, so that the messages of a failed parse survive.
        report_ = std::move(parsed.report);
        if (!read)
            return false;
        const fs::path root = fs::path(path).parent_path();
        layers_.reserve(parsed.regions.size());
        for (Region& region : parsed.regions) {
            Layer layer;
            if (region.sample.empty()) {
                report_.add_message("a region without a sample is silent");
            } else {
                fs::path sample(region.sample);
                if (sample.is_relative())
                    sample = root / fs::path(region.default_path) / sample;
                // For /a/b.sfz with default path samples/ and sample ../kick.wav, the join gives
                // /a/samples/../kick.wav and the normal form /a/kick.wav. Normalizing works on the
                // text alone and does not consult the disk.
                layer.file =
                    &pool_.add(sample.lexically_normal().string(), region.direction, region.offset);
            }
            // The last region that sets a default switch wins. This and the sample path must be
            // read before the region is moved into its layer.
            if (region.sw_default)
                default_switch_ = *region.sw_default;
            layer.region = std::move(region);
            layers_.push_back(std::move(layer));
        }
        pool_.load_added(report_);
        bool playable = false;
        for (Layer& layer : layers_) {
            // A layer whose file failed stays in the list without one: it makes no sound, but
            // trigger still lets it cut other groups.
            if (layer.file && !layer.file->usable)
                layer.file = nullptr;
            if (!layer.file)
                ++report_.silent_regions;
            playable = playable || layer.file;
        }
        starting_.reserve(layers_.size());
        cc_defaults_ = parsed.cc_defaults;
        cc_labels_ = std::move(parsed.cc_labels);
        // Needs cc_defaults_ and default_switch_ in place, since the controllers and the current
        // keyswitch are set from them.
        reset_state_locked();
        for (Layer& layer : layers_)
            layer.reset_round_robin();
        // Drops the layers and the pool's files but not report_, so the caller can still read why
        // nothing plays.
        if (!playable)
            unload_locked();
        return playable;
    } catch (const std::exception& e) {
        report_.add_message(std::string("load failed: ") + e.what());
        unload_locked();
        return false;
    }
}

void Synth::unload_instrument() {
    ControlHold hold(*this);
    unload_locked();
    report_ = LoadReport();
}

void Synth::unload_locked() {
    // Voices first: stopping one may end a stream on its pool file, and a voice points into
    // layers_, so both must still exist.
    reset_voices();
    pool_.clear();
    layers_.clear();
    starting_.clear();
    cc_defaults_.fill(0);
    for (auto& label : cc_labels_)
        label.clear();
    default_switch_ = -1;
    reset_state_locked();
}

void Synth::reset_round_robin() {
    ControlHold hold(*this);
    for (Layer& layer : layers_)
        layer.reset_round_robin();
}

void Synth::reset_sampler_state() {
    ControlHold hold(*this);
    reset_voices();
    reset_state_locked();
}

// Expects the voices to be stopped already. Round-robin positions are not touched; load_file
// resets them separately.
void Synth::reset_state_locked() {
    midi_.reset(cc_defaults_);
    current_switch_ = default_switch_;
    for (Layer& layer : layers_) {
        layer.sequence_switched = !layer.region.has_sequence();
        layer.reset_keyswitch(current_switch_);
    }
    random_state_ = kRandomSeed;
    update_active_count();
}

void Synth::set_ram_loading(bool on) {
    ControlHold hold(*this);
    pool_.set_ram_loading(on);
}

void Synth::wait_for_background_loading() {
    SORVEL_ASSERT_NOT_REALTIME();
    pool_.wait_for_background_loading();
}

void Synth::set_sample_rate(float rate) {
    // Written as a negated comparison so that NaN is rejected too.
    if (!(rate > 0.0f) || !std::isfinite(rate))
        return;
    ControlHold hold(*this);
    sample_rate_ = rate;
}

bool Synth::set_samples_per_block(int frames) {
    if (frames < 1)
        return false;
    ControlHold hold(*this);
    // The block size follows only after the gain scratch has grown to match, because a voice
    // writes one gain per frame of a block into it.
    if (!gains_.resize(static_cast<std::size_t>(frames)))
        return false;
    samples_per_block_ = frames;
    return true;
}

void Synth::set_preload_size(std::uint32_t frames) {
    ControlHold hold(*this);
    pool_.set_preload_size(frames);
}

// With blocks of 1024 frames, a delay of 2000 becomes 1023 and -5 becomes 0, so an event lands in
// the first block of the next render.
std::uint32_t Synth::clamp_delay(int delay) const noexcept {
    return static_cast<std::uint32_t>(std::clamp(delay, 0, samples_per_block_ - 1));
}

// The state must never be zero, as the shifts would then yield zero forever; the seed is nonzero
// and the steps keep it so.
float Synth::next_random() noexcept {
    // xorshift64*: small, fast and the same on every platform.
    random_state_ ^= random_state_ >> 12;
    random_state_ ^= random_state_ << 25;
    random_state_ ^= random_state_ >> 27;
    const std::uint64_t r = random_state_ * 0x2545F4914F6CDD1Dull;
    // The top 24 bits fit a float exactly, so the largest result is 16777215/16777216 and rounding
    // cannot reach 1.
    return static_cast<float>(r >> 40) / 16777216.0f; // [0, 1)
}

RenderContext Synth::context() noexcept {
    RenderContext ctx;
    ctx.sample_rate = sample_rate_;
    // The wheel's range is lopsided, so each side has its own divisor: 8191 gives +200 cents
    // (ratio about 1.122) and -8192 gives -200 (about 0.891).
    const double cents = midi_.pitch_bend >= 0 ? midi_.pitch_bend / 8191.0 * kBendRangeCents
                                               : midi_.pitch_bend / 8192.0 * kBendRangeCents;
    ctx.bend_ratio = std::exp2(cents / 1200.0);
    ctx.gains = gains_.data();
    ctx.pool = &pool_;
    ctx.read_path = read_path_;
    return ctx;
}

void Synth::update_active_count() noexcept {
    int n = 0;
    for (const Voice& v : voices_)
        n += v.is_active() ? 1 : 0;
    active_voices_.store(n, std::memory_order_relaxed); // a readout; orders nothing
}

void Synth::reset_voices() noexcept {
    for (Voice& v : voices_)
        v.reset(pool_);
    update_active_count();
}

// Returns a voice that is not active, and never null. A lower age means an earlier start, since
// next_age_ counts up with each start.
Voice* Synth::free_voice() noexcept {
    Voice* oldest_released = nullptr;
    Voice* oldest = nullptr;
    for (Voice& v : voices_) {
        if (!v.is_active())
            return &v;
        if (v.is_released() && (!oldest_released || v.age() < oldest_released->age()))
            oldest_released = &v;
        if (!oldest || v.age() < oldest->age())
            oldest = &v;
    }
    // The polyphony limit is reached: steal a released voice if any, else the oldest.
    Voice* victim = oldest_released ? oldest_released : oldest;
    // Ends the victim's stream, if it has one, before start overwrites its file pointer.
    victim->reset(pool_);
    return victim;
}

void Synth::trigger(Trigger kind, int note, int velocity, std::uint32_t delay) noexcept {
    // Drawn once per event, even if no layer matches, so that layers with adjoining random ranges
    // judge the same number.
    const float random = next_random();
    starting_.clear();
    for (Layer& layer : layers_) {
        if (layer.region.trigger != kind || !layer.matches(note, velocity))
            continue;
        // The sequence advances before the other conditions are tested, so a matching note counts
        // even when the layer then stays silent.
        layer.advance_sequence();
        if (layer.conditions_hold(midi_, random))
            starting_.push_back(&layer);
    }
    if (starting_.empty())
        return;
    const RenderContext ctx = context();
    // Note-off groups first, so layers starting together never cut each other.
    for (const Layer* layer : starting_)
        for (Voice& v : voices_)
            if (v.is_active() && v.layer()->region.off_by == layer->region.group)
                v.release_fast(ctx);
    for (Layer* layer : starting_) {
        if (!layer->file)
            continue;
        Voice* v = free_voice();
        v->start(*layer, note, velocity, delay, next_age_++, ctx);
    }
    update_active_count();
}

void Synth::note_on(int delay, int note, int velocity) noexcept {
    if (note < 0 || note > 127)
        return;
    velocity = std::clamp(velocity, 0, 127);
    // Must come before the hold is taken: note_off takes its own, and would find the flag set and
    // drop the event.
    if (velocity == 0) {
        note_off(delay, note, 0);
        return;
    }
    AudioHold hold(*this);
    if (!hold.held())
        return;
    midi_.note_velocity[static_cast<std::size_t>(note)] = static_cast<std::uint8_t>(velocity);
    // Keyswitches are updated before trigger, so a note that is both switch and playable key
    // already sounds under the new setting.
    for (Layer& layer : layers_) {
        if (layer.region.sw_last && layer.region.sw_range.contains(note)) {
            current_switch_ = note;
            layer.register_keyswitch(note);
        }
    }
    trigger(Trigger::Attack, note, velocity, clamp_delay(delay));
}

// Voices started by release layers are skipped, so a note-off does not cut the tails of earlier
// ones.
void Synth::release_note(int note, std::uint32_t delay) noexcept {
    for (Voice& v : voices_)
        if (v.is_active() && v.note() == note && v.layer()->region.trigger == Trigger::Attack)
            v.release(delay);
}

void Synth::note_off(int delay, int note, int /*velocity*/) noexcept {
    if (note < 0 || note > 127)
        return;
    AudioHold hold(*this);
    if (!hold.held())
        return;
    const std::uint32_t d = clamp_delay(delay);
    release_note(note, d);
    // Release layers sound with the velocity of the note-on they end; a key that is not held
    // ends nothing, so a stray note-off stays silent.
    auto& held = midi_.note_velocity[static_cast<std::size_t>(note)];
    // Reading and clearing together makes a release sound once: after a note-on at 100, the first
    // note-off triggers with 100, a second finds 0.
    const int velocity = std::exchange(held, std::uint8_t{0});
    if (velocity > 0)
        trigger(Trigger::Release, note, velocity, d);
}

void Synth::cc(int delay, int number, int value) noexcept {
    if (number < 0 || number >= kNumControllers)
        return;
    AudioHold hold(*this);
    if (!hold.held())
        return;
    midi_.cc[static_cast<std::size_t>(number)] =
        static_cast<std::uint8_t>(std::clamp(value, 0, 127));
    switch (number) {
    case 120: // all sound off
        // Calls reset_voices directly, as all_sound_off would try for the hold this call already
        // has and do nothing.
        reset_voices();
        break;
    case 121: // reset all controllers
        // Replaces the whole array, including the value just stored for controller 121 itself.
        midi_.cc = cc_defaults_;
        midi_.pitch_bend = 0;
        midi_.channel_aftertouch = 0;
        midi_.poly_aftertouch.fill(0);
        break;
    case 123: // all notes off
        // Uses release_note rather than note_off, so no release layers start.
        for (int n = 0; n < 128; ++n)
            release_note(n, clamp_delay(delay));
        break;
    default:
        break;
    }
}

// The new bend is picked up when render next builds its context, and holds for that whole call.
void Synth::pitch_wheel(int, int value) noexcept {
    AudioHold hold(*this);
    if (hold.held())
        midi_.pitch_bend = std::clamp(value, -8192, 8191);
}

void Synth::channel_aftertouch(int, int value) noexcept {
    AudioHold hold(*this);
    if (hold.held())
        midi_.channel_aftertouch = std::clamp(value, 0, 127);
}

void Synth::poly_aftertouch(int, int note, int value) noexcept {
    if (note < 0 || note > 127)
        return;
    AudioHold hold(*this);
    if (hold.held())
        midi_.poly_aftertouch[static_cast<std::size_t>(note)] =
            static_cast<std::uint8_t>(std::clamp(value, 0, 127));
}

void Synth::program_change(int, int program) noexcept {
    AudioHold hold(*this);
    if (hold.held())
        midi_.program = std::clamp(program, 0, 127);
}

void Synth::tempo(int, double bpm) noexcept {
    if (!(bpm > 0.0) || !std::isfinite(bpm))
        return;
    AudioHold hold(*this);
    if (hold.held())
        midi_.tempo_bpm = bpm;
}

void Synth::all_sound_off() noexcept {
    AudioHold hold(*this);
    if (hold.held())
        reset_voices();
}

void Synth::render(float* const* channels, int num_channels, int frames) noexcept {
    if (!channels || num_channels < 1 || frames < 1)
        return;
    // Cleared before the hold is tried, so a render dropped by a control operation is silent;
    // voices also add to the buffer and need it zeroed.
    for (int c = 0; c < num_channels; ++c)
        if (channels[c])
            std::memset(channels[c], 0, static_cast<std::size_t>(frames) * sizeof(float));
    if (num_channels < 2 || !channels[0] || !channels[1])
        return;
    AudioHold hold(*this);
    if (!hold.held())
        return;
    const RenderContext ctx = context();
    // Splits the span to fit the gain scratch: 2500 frames with blocks of 1024 run as 1024, 1024
    // and 452. Voices carry position and pending delays from one block to the next.
    for (int at = 0; at < frames; at += samples_per_block_) {
        const auto n = static_cast<std::uint32_t>(std::min(samples_per_block_, frames - at));
        for (Voice& v : voices_)
            if (v.is_active())
                v.render(channels[0] + at, channels[1] + at, n, ctx);
    }
    // Voices may have finished during the blocks, so the count is refreshed once at the end.
    update_active_count();
}

} // namespace sorvel::sfz
