/*
 * Loads the default bank from the source tree into a fresh synth for each test and plays it. The
 * checks are that the load report shows nothing skipped, that a note of each listed program gives
 * one audible voice that dies after its note-off, and that one key cuts off another.
 */
#include "engine/sfz/synth.h"
#include "tests/cpp/fixtures/sfz_bank.h"
#include "tests/cpp/support/source_dir.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sorvel::sfz {
namespace {

const std::string kBank = std::string(sorvel::test::kSourceDir) + "/resources/sfz/default_gm.sfz";

class SfzDefaultBank : public ::testing::Test {
protected:
    void SetUp() override {
        synth.set_sample_rate(48000.0f);
        // Its samples come from scripts/gen_default_gm.py, which scripts/test runs first.
        ASSERT_TRUE(synth.load_file(kBank)) << "run scripts/gen_default_gm.py";
    }
    Synth synth;
};

TEST_F(SfzDefaultBank, LoadsEveryRegionWithoutSkippingAnything) {
    const LoadReport& r = synth.load_report();
    EXPECT_FALSE(r.skipped_anything()) << (r.messages.empty() ? "" : r.messages.front());
    EXPECT_GE(synth.num_regions(), 40u);
}

struct ProgramCase {
    int program;
    int note;
};

// Deriving from the fixture reloads the bank for each case, so no program or voice carries over.
class SfzDefaultBankPrograms : public SfzDefaultBank,
                               public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(SfzDefaultBankPrograms, NoteSoundsOnceAndEndsAfterNoteOff) {
    const ProgramCase c = GetParam();
    synth.program_change(0, c.program);
    synth.note_on(0, c.note, 100);
    const auto held = test::render(synth, 2400);
    EXPECT_EQ(synth.num_active_voices(), 1);
    double energy = 0.0;
    for (float v : held.left)
        energy += static_cast<double>(v) * v;
    // Root mean square of the left channel over 50 ms (2400 frames at 48 kHz); 0.01 is 40 dB below
    // full scale.
    EXPECT_GT(std::sqrt(energy / held.left.size()), 0.01);
    synth.note_off(0, c.note, 0);
    test::render(synth, 48000 * 3);
    EXPECT_EQ(synth.num_active_voices(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, SfzDefaultBankPrograms,
                         ::testing::Values(ProgramCase{0, 60}, ProgramCase{16, 48},
                                           ProgramCase{24, 64}, ProgramCase{33, 40},
                                           ProgramCase{48, 72}, ProgramCase{80, 84},
                                           ProgramCase{127, 36}, ProgramCase{127, 38},
                                           ProgramCase{127, 42}, ProgramCase{127, 49}));

TEST_F(SfzDefaultBank, ClosedHiHatChokesTheOpenOne) {
    synth.program_change(0, 127);
    synth.note_on(0, 46, 100);
    test::render(synth, 2400);
    EXPECT_EQ(synth.num_active_voices(), 1);
    synth.note_on(0, 42, 100);
    test::render(synth, 2400); // the open hi-hat is gone after the fast release
    // Neither note got a note-off, so a count of 2 here would mean key 42 left key 46 sounding.
    EXPECT_EQ(synth.num_active_voices(), 1);
}

} // namespace
} // namespace sorvel::sfz
