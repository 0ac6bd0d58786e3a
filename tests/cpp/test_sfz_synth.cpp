/*
 * Tests Synth end to end: an SFZ text is loaded, MIDI events are sent, audio is rendered and the
 * samples are compared with computed values. Most of the selection and voice tests use
 * ConstantBank, whose samples hold constants, so the output level alone tells which regions sound.
 * Ramp files show which frame is being read, and a sine file shows pitch. Files must be written
 * before the load and events sent before the render that should contain them; voice counts after a
 * render show whether notes really ended.
 */
#include "engine/sfz/synth.h"
#include "tests/cpp/fixtures/sfz_bank.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace sorvel::sfz {
namespace {

using test::ConstantBank;
constexpr float kA = ConstantBank::kA, kB = ConstantBank::kB, kC = ConstantBank::kC;

struct Step {
    std::function<void(Synth&)> before; // MIDI sent before the note (kept for later steps)
    int note;
    int velocity;
    float expected; // the sum of the constants that must sound, before the velocity curve
};

struct SelectCase {
    const char* name;
    const char* sfz;
    std::vector<Step> steps;
};

// Stands in for steps without extra MIDI; an empty std::function would throw when the test calls
// it.
void nothing(Synth&) {}

class SfzRegionSelection : public ::testing::TestWithParam<SelectCase> {};

// The steps of a case run on one synth and build on each other. all_sound_off() silences the
// previous note but must leave the selection state alone: the round robin moves on from A to B to
// C and back to A, and a keyswitch pressed in one step still selects A in the next.
TEST_P(SfzRegionSelection, PlaysExactlyTheRegionsWhoseConditionsHold) {
    const SelectCase& c = GetParam();
    ConstantBank bank;
    ASSERT_TRUE(bank.load(c.sfz));
    // A condition the loader skipped would leave its region unrestricted, so the case insists that
    // nothing was skipped.
    EXPECT_FALSE(bank.synth.load_report().skipped_anything());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        bank.synth.all_sound_off();
        s.before(bank.synth);
        // The expected gain is the square of velocity / 127: velocity 64 gives about 0.254 of the
        // constant, and 127 gives exactly 1.
        const float v = static_cast<float>(s.velocity) / 127.0f;
        EXPECT_NEAR(bank.play(s.note, s.velocity), s.expected * v * v, 1e-6f) << "step " << i;
    }
}

// Most rows split one condition between A and B and probe the edge: keys 59 and 60 (c4 is 60),
// velocities 63 and 64, programs 4 and 5. The first step often checks the state right after
// loading: sw_default=37 selects B before any switch is pressed, and set_cc1=100 satisfies
// locc1=64. Layers expects the sum kA + kB, and silence for key 61, which no region covers.
INSTANTIATE_TEST_SUITE_P(
    Table, SfzRegionSelection,
    ::testing::Values(
        SelectCase{"KeyRanges",
                   "<region> sample=A.wav lokey=0 hikey=59 pitch_keycenter=59\n"
                   "<region> sample=B.wav lokey=c4 hikey=127\n",
                   {{nothing, 59, 127, kA}, {nothing, 60, 127, kB}, {nothing, 67, 127, kB}}},
        SelectCase{"VelocityRanges",
                   "<group> key=60\n<region> sample=A.wav lovel=1 hivel=63\n"
                   "<region> sample=B.wav lovel=64\n",
                   {{nothing, 60, 30, kA}, {nothing, 60, 63, kA}, {nothing, 60, 64, kB}}},
        SelectCase{"Layers",
                   "<region> sample=A.wav key=60\n<region> sample=B.wav key=60\n",
                   {{nothing, 60, 127, kA + kB}, {nothing, 61, 127, 0.0f}}},
        SelectCase{"RoundRobin",
                   "<group> key=60 seq_length=3\n<region> sample=A.wav seq_position=1\n"
                   "<region> sample=B.wav seq_position=2\n<region> sample=C.wav seq_position=3\n",
                   {{nothing, 60, 127, kA},
                    {nothing, 60, 127, kB},
                    {nothing, 60, 127, kC},
                    {nothing, 60, 127, kA}}},
        SelectCase{"KeyswitchWithDefault",
                   "<group> key=60 sw_lokey=36 sw_hikey=37 sw_default=37\n"
                   "<region> sample=A.wav sw_last=36\n<region> sample=B.wav sw_last=37\n",
                   {{nothing, 60, 127, kB},
                    {[](Synth& s) { s.note_on(0, 36, 100); }, 60, 127, kA},
                    {nothing, 60, 127, kA},
                    {[](Synth& s) { s.note_on(0, 37, 100); }, 60, 127, kB}}},
        SelectCase{"CcConditionsWithSetCc",
                   "<control> set_cc1=100\n<group> key=60\n"
                   "<region> sample=A.wav locc1=0 hicc1=63\n<region> sample=B.wav locc1=64\n",
                   {{nothing, 60, 127, kB},
                    {[](Synth& s) { s.cc(0, 1, 10); }, 60, 127, kA},
                    {[](Synth& s) { s.cc(0, 1, 64); }, 60, 127, kB}}},
        SelectCase{"Programs",
                   "<group> key=60\n<region> sample=A.wav loprog=0 hiprog=4\n"
                   "<region> sample=B.wav loprog=5 hiprog=127\n",
                   {{nothing, 60, 127, kA},
                    {[](Synth& s) { s.program_change(0, 5); }, 60, 127, kB},
                    {[](Synth& s) { s.program_change(0, 4); }, 60, 127, kA}}},
        SelectCase{
            "PitchBend",
            "<group> key=60\n<region> sample=A.wav hibend=0\n"
            "<region> sample=B.wav lobend=1\n",
            {{nothing, 60, 127, kA}, {[](Synth& s) { s.pitch_wheel(0, 4000); }, 60, 127, kB}}},
        SelectCase{
            "ChannelAftertouch",
            "<group> key=60\n<region> sample=A.wav hichanaft=63\n"
            "<region> sample=B.wav lochanaft=64\n",
            {{nothing, 60, 127, kA}, {[](Synth& s) { s.channel_aftertouch(0, 90); }, 60, 127, kB}}},
        SelectCase{"Tempo",
                   "<group> key=60\n<region> sample=A.wav hibpm=100\n"
                   "<region> sample=B.wav lobpm=100\n",
                   {{nothing, 60, 127, kB}, {[](Synth& s) { s.tempo(0, 90.0); }, 60, 127, kA}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SfzSynth, RandomRangesSplitNotesAndRepeatAfterAReset) {
    ConstantBank bank;
    // The two ranges meet at 0.5, so each note must pick exactly one region; silence or the sum of
    // both fails the check on v below.
    ASSERT_TRUE(bank.load("<group> key=60\n<region> sample=A.wav lorand=0 hirand=0.5\n"
                          "<region> sample=B.wav lorand=0.5 hirand=1\n"));
    auto sequence = [&bank] {
        std::vector<float> out;
        for (int i = 0; i < 24; ++i)
            out.push_back(bank.play(60));
        return out;
    };
    const auto first = sequence();
    int as = 0, bs = 0;
    for (float v : first) {
        ASSERT_TRUE(v == kA || v == kB) << v;
        (v == kA ? as : bs) += 1;
    }
    // With evenly spread draws, 24 notes landing all on one side has a chance of about 1 in 8
    // million.
    EXPECT_GT(as, 0);
    EXPECT_GT(bs, 0);
    // The second sequence can match the first only if this call restarts the random draws, since
    // the synth is otherwise the same running instance.
    bank.synth.reset_sampler_state();
    EXPECT_EQ(sequence(), first);
}

TEST(SfzSynth, ReleaseTriggerSoundsAtNoteOffWithTheNoteOnVelocity) {
    ConstantBank bank;
    ASSERT_TRUE(bank.load("<region> sample=A.wav key=60\n"
                          "<region> sample=C.wav key=60 trigger=release\n"));
    EXPECT_EQ(bank.play(60, 127), kA);
    // The note-off carries velocity 0, yet C must sound at its full constant, which is possible
    // only if the gain comes from the note-on's 127. A has no release time set, so it is gone from
    // frame 0 and C is the one active voice.
    bank.synth.note_off(0, 60, 0);
    const auto out = test::render(bank.synth, 64);
    EXPECT_EQ(out.left[0], kC);
    EXPECT_EQ(out.left[63], kC);
    EXPECT_EQ(bank.synth.num_active_voices(), 1);
}

struct StrayNoteOffCase : test::NamedCase {
    std::function<void(Synth&)> before; // MIDI that leaves key 60 up
};

class SfzStrayNoteOff : public ::testing::TestWithParam<StrayNoteOffCase> {};

// Catches release regions sounding for a key that is not held: a note-off that ends no
// note-on must stay silent, whatever velocity the key had before.
TEST_P(SfzStrayNoteOff, FiresNoReleaseRegion) {
    ConstantBank bank;
    ASSERT_TRUE(bank.load("<region> sample=A.wav key=60\n"
                          "<region> sample=C.wav key=60 trigger=release\n"));
    GetParam().before(bank.synth);
    test::render(bank.synth, 64);
    // Some cases rightly start the release region in their own note-off; clearing those voices
    // means that any sound after this point comes from the stray note-off.
    bank.synth.all_sound_off();
    bank.synth.note_off(0, 60, 0);
    const auto out = test::render(bank.synth, 64);
    EXPECT_EQ(out.left[0], 0.0f);
    EXPECT_EQ(bank.synth.num_active_voices(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SfzStrayNoteOff,
    ::testing::Values(StrayNoteOffCase{{"NeverPressed"}, nothing},
                      StrayNoteOffCase{{"AlreadyReleased"},
                                       [](Synth& s) {
                                           s.note_on(0, 60, 100);
                                           s.note_off(0, 60, 0);
                                       }},
                      StrayNoteOffCase{{"ReleasedByVelocityZero"},
                                       [](Synth& s) {
                                           // In MIDI a note-on with velocity 0 counts as a
                                           // note-off, so key 60 is up afterwards.
                                           s.note_on(0, 60, 100);
                                           s.note_on(0, 60, 0);
                                       }},
                      StrayNoteOffCase{{"OtherKeyHeld"}, [](Synth& s) { s.note_on(0, 61, 100); }}),
    test::CaseName{});

TEST(SfzSynth, OffByCutsTheOtherGroupWithinTheFastRelease) {
    ConstantBank bank;
    // A loops forever, so only the cut by group 2 can end it. C, in group 3 and without off_by, is
    // the control that must survive.
    ASSERT_TRUE(
        bank.load("<region> sample=A.wav key=60 group=1 off_by=2 loop_mode=loop_continuous\n"
                  "<region> sample=B.wav key=62 group=2\n"
                  "<region> sample=C.wav key=64 group=3\n"));
    bank.synth.note_on(0, 60, 127);
    bank.synth.note_on(0, 64, 127);
    test::render(bank.synth, 64);
    bank.synth.note_on(0, 62, 127);
    const auto out = test::render(bank.synth, 512);
    EXPECT_GT(out.left[0], kB + kC);   // A still fading
    EXPECT_EQ(out.left[400], kB + kC); // A gone after 6 ms (288 frames)
    EXPECT_EQ(bank.synth.num_active_voices(), 2);
}

TEST(SfzSynth, ReverseWithOffsetPlaysBackwardsFromTheOffsetToTheStart) {
    test::TempDir dir;
    constexpr std::uint32_t kFrames = 1000, kOffset = 100;
    test::write_ramp_wav(dir.file("ramp.wav"), kFrames);
    test::write_text(dir.file("bank.sfz"),
                     "<region> sample=ramp.wav key=60 direction=reverse offset=100\n");
    Synth synth;
    synth.set_sample_rate(48000.0f);
    ASSERT_TRUE(synth.load_file(dir.file("bank.sfz")));
    synth.note_on(0, 60, 127);
    const auto out = test::render(synth, 1024);
    // Offset 100 is counted back from the end: output frame 0 is file frame 899 and output frame
    // 899 is file frame 0. After these 900 frames the voice ends and the rest is silence.
    for (std::uint32_t j = 0; j < kFrames - kOffset; ++j)
        ASSERT_EQ(out.left[j], test::ramp_value(kFrames - 1 - kOffset - j, kFrames)) << j;
    for (std::uint32_t j = kFrames - kOffset; j < 1024; ++j)
        ASSERT_EQ(out.left[j], 0.0f) << j;
    EXPECT_EQ(synth.num_active_voices(), 0);
}

// A loop end past the sample's last frame is clamped to it: the loop wraps at the file's end.
TEST(SfzSynth, LoopEndPastTheLastFrameWrapsAtTheFilesEnd) {
    test::TempDir dir;
    constexpr std::uint32_t kFrames = 1000, kLoopStart = 100;
    test::write_ramp_wav(dir.file("ramp.wav"), kFrames);
    test::write_text(dir.file("bank.sfz"), "<region> sample=ramp.wav key=60 loop_start=100 "
                                           "loop_end=5000 loop_mode=loop_continuous\n");
    Synth synth;
    synth.set_sample_rate(48000.0f);
    ASSERT_TRUE(synth.load_file(dir.file("bank.sfz")));
    synth.note_on(0, 60, 127);
    const auto out = test::render(synth, 2048);
    // The first 8 frames and those within 8 of the wrap are left out of the comparison. Past the
    // wrap, output frame 1008 must equal file frame 108, since the loop restarts at 100.
    for (std::uint32_t j = 8; j < kFrames - 8; ++j)
        ASSERT_EQ(out.left[j], test::ramp_value(j, kFrames)) << j;
    // Second pass: from the loop start, right after the file's last frame.
    for (std::uint32_t k = 8; k < 500; ++k)
        ASSERT_EQ(out.left[kFrames + k], test::ramp_value(kLoopStart + k, kFrames)) << k;
    EXPECT_EQ(synth.num_active_voices(), 1);
}

// Frames are counted from the note-off in steps of 64, hence the slack of one block. A release of
// 0.1 s at 48000 is 4800 frames; one_shot has 96000 - 4800 = 91200 frames of the file left.
struct EndCase {
    const char* loop_mode;
    std::uint32_t max_frames_after_off; // until no voice is active
    std::uint32_t min_frames_after_off;
};

class SfzNoteOff : public ::testing::TestWithParam<EndCase> {};

TEST_P(SfzNoteOff, EndsEveryVoice) {
    const EndCase c = GetParam();
    test::TempDir dir;
    test::write_constant_wav(dir.file("long.wav"), 0.5f, 96000);
    test::write_text(dir.file("bank.sfz"),
                     std::string("<region> sample=long.wav key=60 ampeg_release=0.1 loop_start=100 "
                                 "loop_end=20000 loop_mode=") +
                         c.loop_mode + "\n");
    Synth synth;
    synth.set_sample_rate(48000.0f);
    ASSERT_TRUE(synth.load_file(dir.file("bank.sfz")));
    synth.note_on(0, 60, 127);
    // The same key is struck twice, so the single note-off has to end both voices.
    synth.note_on(0, 60, 127);
    test::render(synth, 4800);
    EXPECT_EQ(synth.num_active_voices(), 2);
    synth.note_off(0, 60, 0);
    std::uint32_t frames = 0;
    // The cap turns a voice that never ends into a failed check instead of an endless loop.
    while (synth.num_active_voices() > 0 && frames < 200000) {
        test::render(synth, 64);
        frames += 64;
    }
    EXPECT_EQ(synth.num_active_voices(), 0);
    EXPECT_LE(frames, c.max_frames_after_off);
    EXPECT_GE(frames, c.min_frames_after_off);
}

INSTANTIATE_TEST_SUITE_P(Table, SfzNoteOff,
                         ::testing::Values(EndCase{"no_loop", 4800 + 64, 4800},
                                           EndCase{"loop_continuous", 4800 + 64, 4800},
                                           EndCase{"loop_sustain", 4800 + 64, 4800},
                                           // one_shot ignores note-off and plays to the end
                                           EndCase{"one_shot", 96000 - 4800 + 64,
                                                   96000 - 4800 - 64}));

TEST(SfzSynth, DecayToZeroSustainEndsTheVoiceWithoutNoteOff) {
    ConstantBank bank;
    // The decay of 0.05 s is 2400 frames: the first render stops 96 frames short of it, the second
    // runs 160 frames beyond. The sample loops, so reaching its end cannot be what stops the
    // voice.
    ASSERT_TRUE(bank.load("<region> sample=A.wav loop_mode=loop_continuous ampeg_decay=0.05 "
                          "ampeg_sustain=0\n"));
    bank.synth.note_on(0, 60, 127);
    test::render(bank.synth, 2304); // 48 ms
    EXPECT_EQ(bank.synth.num_active_voices(), 1);
    test::render(bank.synth, 256); // past 50 ms
    EXPECT_EQ(bank.synth.num_active_voices(), 0);
}

TEST(SfzSynth, PolyphonyLimitStealsAReleasedVoiceFirstThenTheOldest) {
    ConstantBank bank(4);
    // The long release keeps a released voice active and occupying one of the four places, which
    // makes it a candidate for stealing.
    ASSERT_TRUE(bank.load("<region> sample=A.wav ampeg_release=1\n"));
    for (int note = 60; note < 64; ++note)
        bank.synth.note_on(0, note, 127);
    bank.synth.note_off(0, 62, 0);  // 62 now releases for a second
    bank.synth.note_on(0, 64, 127); // steals 62, not the oldest (60)
    test::render(bank.synth, 64);
    EXPECT_EQ(bank.synth.num_active_voices(), 4);
    bank.synth.note_on(0, 65, 127); // no released voice: steals the oldest, 60
    auto out = test::render(bank.synth, 64);
    // By now 61, 63, 64 and 65 sound, each at kA; frame 40 is read, not frame 0, where a stolen
    // voice may still be fading.
    EXPECT_NEAR(out.left[40], 4 * kA, 1e-6f);
    // 60 was stolen, so its note-off finds nothing; 61 still sounds and releases.
    for (int note : {60, 61, 63, 64, 65})
        bank.synth.note_off(0, note, 0);
    test::render(bank.synth, 48000 + 64);
    EXPECT_EQ(bank.synth.num_active_voices(), 0);
}

struct PitchCase {
    int file_rate;
    int note; // the region's centre is 60
    int bend;
    double expected_hz; // at an output rate of 48000
};

class SfzResampling : public ::testing::TestWithParam<PitchCase> {};

TEST_P(SfzResampling, PlaysTheFilesSineAtThePitchOfTheNote) {
    const PitchCase c = GetParam();
    test::TempDir dir;
    const int rate = c.file_rate;
    test::write_wav(dir.file("sine.wav"), 1, rate, static_cast<std::uint32_t>(rate),
                    [rate](std::uint32_t i, int) {
                        return static_cast<float>(0.5 * std::sin(2.0 * M_PI * 440.0 * i / rate));
                    });
    test::write_text(dir.file("bank.sfz"), "<region> sample=sine.wav pitch_keycenter=60\n");
    Synth synth;
    synth.set_sample_rate(48000.0f);
    synth.set_ram_loading(true); // the whole file, so nothing streams under the test
    ASSERT_TRUE(synth.load_file(dir.file("bank.sfz")));
    synth.pitch_wheel(0, c.bend);
    synth.note_on(0, c.note, 127);
    const auto out = test::render(synth, 8192);
    double worst = 0.0;
    // Comparing sample by sample tests phase as well as pitch. At 440 Hz the range spans about 73
    // cycles, so a frequency error of one part in 100000 already drifts past the limit of 2e-3
    // near the end.
    for (int n = 8; n < 8000; ++n) {
        const double ideal = 0.5 * std::sin(2.0 * M_PI * c.expected_hz * n / 48000.0);
        worst = std::max(worst, std::fabs(out.left[static_cast<std::size_t>(n)] - ideal));
    }
    EXPECT_LT(worst, 2e-3) << "file rate " << rate << ", note " << c.note;
}

// The pitch must follow the note and not the file's rate: 48000 and 44100 both give 440 Hz at the
// centre key. Note 55 is five semitones down, about 329.6 Hz, and full bend moves the pitch two
// semitones either way.
INSTANTIATE_TEST_SUITE_P(
    Table, SfzResampling,
    ::testing::Values(PitchCase{48000, 60, 0, 440.0}, PitchCase{44100, 60, 0, 440.0},
                      PitchCase{22050, 72, 0, 880.0},
                      PitchCase{96000, 55, 0, 440.0 * std::exp2(-5.0 / 12.0)},
                      PitchCase{44100, 60, 8191, 440.0 * std::exp2(2.0 / 12.0)},
                      PitchCase{44100, 60, -8192, 440.0 * std::exp2(-2.0 / 12.0)}));

TEST(SfzSynth, EventDelaysPlaceNoteOnAndNoteOffAtExactFrames) {
    ConstantBank bank;
    ASSERT_TRUE(bank.load("<region> sample=A.wav key=60\n"));
    // The first argument is a delay in frames from the start of the next render. One block of 256
    // holds both events, so they must take effect inside the block, not at its edge.
    bank.synth.note_on(100, 60, 127);
    bank.synth.note_off(200, 60, 0);
    const auto out = test::render(bank.synth, 256, 256);
    EXPECT_EQ(out.left[99], 0.0f);
    EXPECT_EQ(out.left[100], kA);
    EXPECT_EQ(out.left[199], kA);
    EXPECT_EQ(out.left[200], 0.0f);
    EXPECT_EQ(bank.synth.num_active_voices(), 0);
}

TEST(SfzSynth, RendersBlocksOfAnySizeIdentically) {
    test::TempDir dir;
    test::write_ramp_wav(dir.file("ramp.wav"), 20000, 44100);
    test::write_text(
        dir.file("bank.sfz"),
        "<region> sample=ramp.wav ampeg_attack=0.01 ampeg_decay=0.1 ampeg_sustain=50\n");
    // Each run builds a fresh synth, so no voice or envelope state carries over and block size is
    // the only difference. The attack ends at frame 480 and the decay 4800 frames later, so
    // envelope changes fall at different places within the blocks of each run.
    auto run = [&](int samples_per_block, std::uint32_t block) {
        Synth synth;
        synth.set_sample_rate(48000.0f);
        EXPECT_TRUE(synth.set_samples_per_block(samples_per_block));
        synth.set_ram_loading(true);
        EXPECT_TRUE(synth.load_file(dir.file("bank.sfz")));
        synth.note_on(0, 62, 100);
        return test::render(synth, 20000, block).left;
    };
    const auto reference = run(1024, 1024);
    EXPECT_EQ(run(64, 10000), reference);    // renders larger than the block size are split
    EXPECT_EQ(run(16384, 16384), reference); // blocks above 8192 frames
    // 37 divides neither 480 nor 5280, so both envelope corners fall inside a render call, while
    // the synth itself works one frame at a time.
    EXPECT_EQ(run(1, 37), reference);
}

} // namespace
} // namespace sorvel::sfz
