#pragma once
// The SFZ synth behind the sfizz_ interface: an instrument of layers, the MIDI state, a fixed
// set of voices and the file pool.
//
// Threads: the control operations ([control]) load, unload, reset and configure; the audio
// operations ([audio]) take MIDI events and render, from one thread at a time. A control
// operation waits for a render in progress to finish and holds the synth for its duration;
// meanwhile render outputs silence and audio operations are dropped (they never wait), so
// control operations belong where the synth does not play. Render and the MIDI operations
// never allocate, block or read a file; a voice that needs the rest of a sample wakes the
// loader thread with a semaphore post.
#include "engine/sfz/buffer.h"
#include "engine/sfz/file_pool.h"
#include "engine/sfz/layer.h"
#include "engine/sfz/parser.h"
#include "engine/sfz/voice.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace sorvel::sfz {

class Synth {
public:
    static constexpr int kDefaultVoices = 256;
    static constexpr int kDefaultSamplesPerBlock = 1024;
    static constexpr float kDefaultSampleRate = 48000.0f;
    static constexpr double kBendRangeCents = 200.0;
    // The random value of each note event (lorand/hirand) comes from a generator restarted
    // with this seed at every load and state reset, so renders repeat.
    static constexpr std::uint64_t kRandomSeed = 0x5F3759DF1234ABCDull;

    // [control] Voices are made here; their number is the polyphony limit.
    explicit Synth(int voices = kDefaultVoices);
    ~Synth();
    Synth(const Synth&) = delete;
    Synth& operator=(const Synth&) = delete;

    // [control] Replaces the instrument with the SFZ file at path. False when nothing usable
    // loaded (the file cannot be read, or no region has a readable sample); what was skipped
    // is in load_report().
    bool load_file(const std::string& path);
    // [control] Drops the instrument, as before a load: silence, default controllers.
    void unload_instrument();
    // [control] Every layer's round robin back to its start.
    void reset_round_robin();
    // [control] The playing state right after loading: voices, MIDI state, controllers at
    // their defaults, program 0, tempo, keyswitch and layer conditions.
    void reset_sampler_state();
    // [control] Whole-file loading on or off; re-fetches every loaded head.
    void set_ram_loading(bool on);
    // [control] Blocks until every background load of the file pool has finished. Does not
    // hold the synth, so rendering goes on meanwhile.
    void wait_for_background_loading();
    // [control] Output rate in Hz; ignored unless positive and finite.
    void set_sample_rate(float rate);
    // [control] The largest render span; larger renders are split. Ignored unless positive;
    // false when the scratch cannot be allocated.
    bool set_samples_per_block(int frames);
    // [control] Frames loaded ahead of each region's offset; re-fetches the loaded heads.
    void set_preload_size(std::uint32_t frames);

    // [audio] MIDI input, taking effect `delay` frames into the next render (note-on and
    // note-off) or at once (everything else). Out-of-range notes and controllers are
    // ignored; values are clamped to their MIDI ranges.
    void note_on(int delay, int note, int velocity) noexcept;
    void note_off(int delay, int note, int velocity) noexcept;
    void cc(int delay, int number, int value) noexcept;
    void pitch_wheel(int delay, int value) noexcept;
    void channel_aftertouch(int delay, int value) noexcept;
    void poly_aftertouch(int delay, int note, int value) noexcept;
    void program_change(int delay, int program) noexcept;
    void tempo(int delay, double bpm) noexcept;
    // [audio] Every voice stops at once.
    void all_sound_off() noexcept;
    // [audio] Overwrites channels 0 and 1 (and zeroes any further channel) with `frames`
    // frames of the instrument.
    void render(float* const* channels, int num_channels, int frames) noexcept;

    // [any]
    int num_active_voices() const noexcept {
        return active_voices_.load(std::memory_order_relaxed);
    }
    int num_voices() const noexcept { return static_cast<int>(voices_.size()); }

    // [control] Introspection; the MIDI-state readers need the synth not to render.
    const LoadReport& load_report() const noexcept { return report_; }
    std::size_t num_regions() const noexcept { return layers_.size(); }
    const Layer& layer(std::size_t i) const noexcept { return layers_[i]; }
    int cc_default(int number) const noexcept {
        return cc_defaults_[static_cast<std::size_t>(number)];
    }
    const std::string& cc_label(int number) const noexcept {
        return cc_labels_[static_cast<std::size_t>(number)];
    }
    int cc_value(int number) const noexcept { return midi_.cc[static_cast<std::size_t>(number)]; }
    const MidiState& midi_state() const noexcept { return midi_; }
    int current_keyswitch() const noexcept { return current_switch_; }
    const FilePool& file_pool() const noexcept { return pool_; }
    FilePool& file_pool() noexcept { return pool_; }
    float sample_rate() const noexcept { return sample_rate_; }
    int samples_per_block() const noexcept { return samples_per_block_; }

private:
    class ControlHold;
    class AudioHold;

    void unload_locked();
    void reset_state_locked();
    void trigger(Trigger trigger, int note, int velocity, std::uint32_t delay) noexcept;
    void release_note(int note, std::uint32_t delay) noexcept;
    void reset_voices() noexcept;
    Voice* free_voice() noexcept;
    std::uint32_t clamp_delay(int delay) const noexcept;
    float next_random() noexcept;
    RenderContext context() noexcept;
    void update_active_count() noexcept;

    // Held by a control operation or a render/MIDI call; acquire/release on exchange.
    std::atomic<bool> busy_{false};

    std::vector<Layer> layers_;
    std::vector<Layer*> starting_; // capacity = layers_.size(), so no allocation at note-on
    std::vector<Voice> voices_;
    FilePool pool_;
    LoadReport report_;
    std::array<std::uint8_t, kNumControllers> cc_defaults_{};
    std::vector<std::string> cc_labels_ = std::vector<std::string>(kNumControllers);
    MidiState midi_;
    int default_switch_ = -1;
    int current_switch_ = -1;
    std::uint64_t random_state_ = kRandomSeed;
    std::uint64_t next_age_ = 0;
    float sample_rate_ = kDefaultSampleRate;
    int samples_per_block_ = kDefaultSamplesPerBlock;
    Buffer<float> gains_;
    const ReadPath read_path_ = best_read_path();
    std::atomic<int> active_voices_{0};
};

} // namespace sorvel::sfz
