/*
 * Drives the sampler's additions to the sfizz C interface: round-robin and playing-state resets,
 * unloading, the whole-file loading switch and the wait for background loads. The fixture creates
 * a handle, loads a three-region bank and plays notes through C calls, then looks through
 * synth_of() at the C++ synth behind the same handle to check layers, MIDI state and files. A last
 * test without the fixture passes null handles and out-of-range numbers.
 */
#include "engine/sfz/sfizz.h"
#include "engine/sfz/shared_sample_cache.h"
#include "engine/sfz/synth.h"
#include "tests/cpp/fixtures/sfz_bank.h"

#include <gtest/gtest.h>

#include <memory>

namespace sorvel {
namespace {

using test::ConstantBank;
constexpr float kB = ConstantBank::kB;

// Lets unique_ptr release the handle through the C interface, also when an assertion ends a test
// early.
struct SynthDeleter {
    void operator()(sfizz_synth_t* s) const { sfizz_free(s); }
};

// The extensions are driven through the C interface, as the sampler node drives them.
class SfzExtensions : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the
        // handle unchecked.
        ASSERT_NE(handle, nullptr);
        sfizz_set_sample_rate(handle.get(), 48000.0f);
        sfizz_set_samples_per_block(handle.get(), 256);
        test::write_constant_samples(dir);
        // All three regions share key 60, and the keyswitch and cc1 choose among them: 36 picks A,
        // 37 picks B when cc1 is 64 or more and C when it is 63 or less. The defaults, 37 and 100,
        // pick B. A and B have two-step sequences and sound on the first step only.
        test::write_text(dir.file("bank.sfz"),
                         "<control> set_cc1=100 label_cc1=Brightness\n"
                         "<group> key=60 sw_lokey=36 sw_hikey=37 sw_default=37\n"
                         "<region> sample=A.wav sw_last=36 seq_length=2 seq_position=1\n"
                         "<region> sample=B.wav sw_last=37 locc1=64 seq_length=2 seq_position=1\n"
                         "<region> sample=C.wav sw_last=37 hicc1=63\n");
        ASSERT_TRUE(sfizz_load_file(handle.get(), dir.file("bank.sfz").c_str()));
    }
    // Ends earlier voices first, so the frame returned holds the new note alone: kB when B sounds,
    // 0 when no region does. Each call moves the sequences on by one turn.
    float play() {
        sfizz_all_sound_off(handle.get());
        sfizz_send_note_on(handle.get(), 0, 60, 127);
        return block()[40];
    }
    std::vector<float> block() {
        std::vector<float> left(64), right(64);
        float* channels[2] = {left.data(), right.data()};
        sfizz_render_block(handle.get(), channels, 2, 64);
        return left;
    }
    sfz::Synth& synth() { return *synth_of(handle.get()); }

    // Declared before the handle, so it is destroyed after it and the directory object outlasts
    // the synth.
    test::TempDir dir;
    std::unique_ptr<sfizz_synth_t, SynthDeleter> handle{sfizz_create_synth()};
};

TEST_F(SfzExtensions, ResetRoundRobinRestartsEverySequence) {
    EXPECT_EQ(play(), kB);   // default keyswitch 37, cc1 = 100: B on its first turn
    EXPECT_EQ(play(), 0.0f); // B's second turn is silent
    EXPECT_EQ(play(), kB);
    EXPECT_EQ(play(), 0.0f);
    reset_round_robin(handle.get());
    EXPECT_EQ(play(), kB);
    for (std::size_t i = 0; i < synth().num_regions(); ++i) {
        const sfz::Layer& l = synth().layer(i);
        // A's counter moves with B's although the keyswitch keeps A silent; C has no sequence and
        // stays at 0.
        EXPECT_EQ(l.sequence_counter, i < 2 ? 1u : 0u);
    }
    reset_round_robin(handle.get());
    for (std::size_t i = 0; i < synth().num_regions(); ++i) {
        const sfz::Layer& l = synth().layer(i);
        EXPECT_EQ(l.sequence_counter, 0u);
        // After a reset a region without a sequence is ready at once, while A and B wait for the
        // next note to decide their turn.
        EXPECT_EQ(l.sequence_switched, !l.region.has_sequence());
    }
}

TEST_F(SfzExtensions, ResetSamplerStateReturnsToTheStateAfterLoading) {
    sfizz_send_note_on(handle.get(), 0, 36, 100); // keyswitch to A
    sfizz_send_cc(handle.get(), 0, 1, 10);
    sfizz_send_program_change(handle.get(), 0, 9);
    sfizz_send_pitch_wheel(handle.get(), 0, 5000);
    sfizz_send_channel_aftertouch(handle.get(), 0, 70);
    synth().tempo(0, 90.0);
    sfizz_send_note_on(handle.get(), 0, 60, 127);
    block();
    // The one voice is A: it has no cc1 condition, so the value 10 does not matter, and this is
    // its first turn.
    EXPECT_EQ(sfizz_get_num_active_voices(handle.get()), 1);

    reset_sampler_state(handle.get());
    EXPECT_EQ(sfizz_get_num_active_voices(handle.get()), 0);
    const sfz::MidiState& m = synth().midi_state();
    EXPECT_EQ(m.cc[1], 100);
    EXPECT_EQ(m.program, 0);
    EXPECT_EQ(m.pitch_bend, 0);
    EXPECT_EQ(m.channel_aftertouch, 0);
    EXPECT_EQ(m.tempo_bpm, sfz::MidiState::kDefaultTempo);
    EXPECT_EQ(synth().current_keyswitch(), 37);
    EXPECT_FALSE(synth().layer(0).key_switched);
    EXPECT_TRUE(synth().layer(1).key_switched);
    // Keyswitch 37 and cc1 = 100 again select B; round robin is not part of the playing
    // state (reset_round_robin resets it), so B's second turn comes first.
    EXPECT_EQ(play(), 0.0f);
    EXPECT_EQ(play(), kB);
}

TEST_F(SfzExtensions, UnloadInstrumentLeavesNoInstrumentAndDefaultControllers) {
    const std::string sample = synth().file_pool().file(0).path;
    sfizz_send_note_on(handle.get(), 0, 60, 127);
    block();
    unload_instrument(handle.get());
    EXPECT_EQ(sfizz_get_num_active_voices(handle.get()), 0);
    EXPECT_EQ(synth().num_regions(), 0u);
    EXPECT_EQ(synth().file_pool().file_count(), 0u);
    EXPECT_EQ(synth().cc_default(1), 0);
    EXPECT_EQ(synth().cc_value(1), 0);
    EXPECT_EQ(synth().cc_label(1), "");
    EXPECT_EQ(synth().current_keyswitch(), -1);
    sfizz_send_note_on(handle.get(), 0, 60, 127);
    const auto out = block();
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 0.0f);
    // The pool let go of its heads and pruned the cache.
    int loads = 0;
    sfz::SharedSampleCache::shared().get_or_load(sample, sfz::Direction::Forward, 8192, [&] {
        ++loads;
        return sfz::AudioBuffer();
    });
    // The callback runs only if the cache has no buffer for these arguments, so 1 shows that no
    // such buffer remained.
    EXPECT_EQ(loads, 1);
}

TEST_F(SfzExtensions, RamLoadingSwitchRefetchesHeads) {
    test::write_ramp_wav(dir.file("long.wav"), 30000);
    test::write_text(dir.file("long.sfz"), "<region> sample=long.wav\n");
    sfizz_set_preload_size(handle.get(), 1000);
    EXPECT_EQ(sfizz_get_preload_size(handle.get()), 1000u);
    ASSERT_TRUE(sfizz_load_file(handle.get(), dir.file("long.sfz").c_str()));
    // The reference is used across the switches below, which replace the preloaded buffer and keep
    // the file's entry in the pool.
    const sfz::SampleFile& f = synth().file_pool().file(0);
    EXPECT_EQ(f.preloaded->frames(), 1000u);
    set_ram_loading(handle.get(), true);
    EXPECT_EQ(f.preloaded->frames(), 30000u);
    EXPECT_TRUE(f.fully_preloaded());
    set_ram_loading(handle.get(), false);
    EXPECT_EQ(f.preloaded->frames(), 1000u);
    sfizz_set_preload_size(handle.get(), 2000);
    EXPECT_EQ(f.preloaded->frames(), 2000u);
}

TEST_F(SfzExtensions, WaitForBackgroundLoadingReturnsWithEveryStreamDone) {
    test::write_ramp_wav(dir.file("long.wav"), 200000);
    test::write_text(dir.file("long.sfz"), "<region> sample=long.wav\n");
    // A 64-frame head of a 200000-frame file leaves nearly everything to the background loader.
    sfizz_set_preload_size(handle.get(), 64);
    ASSERT_TRUE(sfizz_load_file(handle.get(), dir.file("long.sfz").c_str()));
    sfizz_send_note_on(handle.get(), 0, 60, 127);
    block(); // the voice asks for the rest of the file
    wait_for_background_loading(handle.get());
    const sfz::SampleFile& f = synth().file_pool().file(0);
    EXPECT_EQ(f.stream_state.load(), sfz::StreamState::Done);
    EXPECT_EQ(f.available.load(), 200000u);
}

TEST(SfzCInterface, NullHandlesAndArgumentsAreHarmless) {
    EXPECT_FALSE(sfizz_load_file(nullptr, "x.sfz"));
    sfizz_send_note_on(nullptr, 0, 60, 127);
    sfizz_render_block(nullptr, nullptr, 2, 64);
    EXPECT_EQ(sfizz_get_num_active_voices(nullptr), 0);
    unload_instrument(nullptr);
    reset_round_robin(nullptr);
    reset_sampler_state(nullptr);
    set_ram_loading(nullptr, true);
    wait_for_background_loading(nullptr);
    sfizz_free(nullptr);

    std::unique_ptr<sfizz_synth_t, SynthDeleter> s(sfizz_create_synth());
    EXPECT_FALSE(sfizz_load_file(s.get(), nullptr));
    sfizz_render_block(s.get(), nullptr, 2, 64);
    // Filled with ones so that a zero afterwards proves the call wrote silence and did not just
    // return.
    float mono[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    float* one[1] = {mono};
    sfizz_render_block(s.get(), one, 1, 8); // too few channels: silence
    EXPECT_EQ(mono[7], 0.0f);
    sfizz_send_note_on(s.get(), 0, 200, 127);
    sfizz_send_cc(s.get(), 0, 600, 1);
    EXPECT_EQ(sfizz_get_num_active_voices(s.get()), 0);
}

} // namespace
} // namespace sorvel
