/*
 * Checks bank text at two levels: parsed straight into regions, and loaded from disk through a
 * Synth. The direct test reads the inherited and converted values from the parsed result, while
 * the loading tests look at resolved sample paths, the load report and whether a note sounds.
 * Malformed input is table-driven: each row gives a bank text and the exact count expected for
 * every kind of skipped item, so a change in how the parser classifies an error shows up as a
 * shifted count.
 */
#include "engine/sfz/parser.h"
#include "engine/sfz/synth.h"
#include "tests/cpp/fixtures/sfz_bank.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace sorvel::sfz {
namespace {

TEST(SfzParser, HeadersInheritDefinesExpandAndValuesMayHoldSpaces) {
    ParsedInstrument p;
    // One text exercises many rules at once, so the parts depend on each other. The block comment
    // spans a line break, and ampeg_release after it must still belong to <global>.
    parse_sfz_text("// a bank\n"
                   "#define $KEY 62\n"
                   "#define $KEYS 70\n"
                   "<control> set_cc7=100 label_cc7=Volume knob set_cc300=5\n"
                   "<global> volume=-6 /* block\n comment */ ampeg_release=0.5\n"
                   "<master> loprog=3\n"
                   "<group> lokey=c4 hikey=$KEYS pitch_keycenter=$KEY\n"
                   "<region> sample=My Piano\\C4 soft.wav volume=-3 locc1=10 hicc1=20\n"
                   "<region> sample=b.wav lokey=db4 seq_length=2 seq_position=2\n"
                   "<group>\n<region> sample=c.wav key=a-1 off_by=7 direction=reverse\n",
                   "/banks", "text", p);
    // The message list may be empty, so its first entry is read only after a check.
    EXPECT_FALSE(p.report.skipped_anything())
        << (p.report.messages.empty() ? "" : p.report.messages[0]);
    ASSERT_EQ(p.regions.size(), 3u);
    const Region& a = p.regions[0];
    // The value runs across spaces until the next opcode, volume=, and its backslash becomes a
    // slash.
    EXPECT_EQ(a.sample, "My Piano/C4 soft.wav");
    EXPECT_EQ(a.volume, -3.0f);     // the region wins over <global>
    EXPECT_EQ(a.amp.release, 0.5f); // from <global>
    EXPECT_EQ(a.program.lo, 3);     // from <master>
    // Note names count c4 as 60, which makes db4 61 and a-1 9 in the regions below.
    EXPECT_EQ(a.key.lo, 60);
    EXPECT_EQ(a.key.hi, 70); // $KEYS, not $KEY followed by S
    EXPECT_EQ(a.pitch_keycenter, 62);
    // locc1 and hicc1 are two opcodes but must merge into a single condition on controller 1.
    ASSERT_EQ(a.cc_conditions.size(), 1u);
    EXPECT_EQ(a.cc_conditions[0].cc, 1);
    EXPECT_EQ(a.cc_conditions[0].range.lo, 10);
    EXPECT_EQ(a.cc_conditions[0].range.hi, 20);
    EXPECT_EQ(p.regions[1].key.lo, 61);
    EXPECT_TRUE(p.regions[1].has_sequence());
    const Region& c = p.regions[2];
    EXPECT_EQ(c.key.lo, 9); // the new <group> dropped the old group's keys
    // The old group's pitch_keycenter is gone too, so this 9 comes from key=, which sets the
    // centre along with the range.
    EXPECT_EQ(c.pitch_keycenter, 9);
    // A new <group> resets only the group level; the <global> volume still reaches this region.
    EXPECT_EQ(c.volume, -6.0f);
    EXPECT_EQ(c.off_by, 7);
    EXPECT_EQ(c.direction, Direction::Reverse);
    EXPECT_EQ(p.cc_defaults[7], 100);
    // Controller numbers above MIDI's 127 are accepted.
    EXPECT_EQ(p.cc_defaults[300], 5);
    EXPECT_EQ(p.cc_labels[7], "Volume knob");
}

TEST(SfzParser, IncludesAreRelativeToTheIncludingFileAndDefaultPathToTheBank) {
    test::TempDir dir;
    std::filesystem::create_directories(dir.file("parts/deeper"));
    std::filesystem::create_directories(dir.file("samples"));
    test::write_constant_wav(dir.file("samples/one.wav"), 0.25f, 100);
    test::write_text(dir.file("parts/a.sfz"), "#include \"deeper/b.sfz\"\n");
    // The sample is named without a folder and no one.wav lies beside this file, so it is found
    // only if default_path is applied from the bank's folder.
    test::write_text(dir.file("parts/deeper/b.sfz"), "<region> sample=one.wav key=60\n");
    // The include in parts/a.sfz names deeper/b.sfz, which exists under parts but not beside the
    // bank. The trailing backslash of default_path has to end up as the separator in
    // samples/one.wav.
    test::write_text(dir.file("bank.sfz"),
                     "<control> default_path=samples\\\n#include \"parts/a.sfz\"\n");
    Synth synth;
    ASSERT_TRUE(synth.load_file(dir.file("bank.sfz")));
    EXPECT_FALSE(synth.load_report().skipped_anything());
    ASSERT_EQ(synth.num_regions(), 1u);
    ASSERT_NE(synth.layer(0).file, nullptr);
    EXPECT_EQ(synth.layer(0).file->path, dir.file("samples/one.wav"));
}

struct BadInputCase {
    const char* name;
    const char* sfz; // "bank.sfz"; loop.sfz includes bank.sfz; A.wav exists
    bool loads;
    // These follow the order of the numbers in each table row. silent counts regions while
    // missing_samples counts distinct files: two regions naming gone.wav give 2 and 1.
    std::uint32_t regions, silent, unknown_opcodes, unknown_headers, bad_values, include_errors,
        missing_samples;
};

class SfzBadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(SfzBadInput, LoadsWhatItCanAndCountsWhatItSkipped) {
    const BadInputCase& c = GetParam();
    test::ConstantBank bank;
    // Written for every case, but it matters only to IncludeLoop, where the bank includes this
    // file and this file includes the bank again.
    test::write_text(bank.dir.file("loop.sfz"), "#include \"bank.sfz\"\n");
    EXPECT_EQ(bank.load(c.sfz), c.loads);
    const LoadReport& r = bank.synth.load_report();
    EXPECT_EQ(r.regions, c.regions);
    EXPECT_EQ(r.silent_regions, c.silent);
    EXPECT_EQ(r.unknown_opcodes, c.unknown_opcodes);
    EXPECT_EQ(r.unknown_headers, c.unknown_headers);
    EXPECT_EQ(r.bad_values, c.bad_values);
    EXPECT_EQ(r.include_errors, c.include_errors);
    EXPECT_EQ(r.missing_samples, c.missing_samples);
    // Ties the flag to the messages in both directions: nothing is skipped silently, and a clean
    // load leaves no message.
    EXPECT_EQ(r.skipped_anything(), !r.messages.empty());
    if (c.loads) { // what loaded plays
        bank.synth.note_on(0, 60, 127);
        EXPECT_GT(test::render(bank.synth, 64).left[40], 0.0f);
    } else {
        // A failed load keeps its report but no regions: OnlyMissingSamples reports one region
        // while the synth holds none.
        EXPECT_EQ(bank.synth.num_regions(), 0u);
    }
}

// BadNumbers counts 3 because abc, -6x and the empty hikey each fail, yet the region still plays
// note 60. Opcodes under an unknown header add nothing to unknown_opcodes. NotAudio names a file
// that exists but can't be decoded, and it counts as a missing sample.
INSTANTIATE_TEST_SUITE_P(
    Table, SfzBadInput,
    ::testing::Values(
        BadInputCase{"Clean", "<region> sample=A.wav", true, 1, 0, 0, 0, 0, 0, 0},
        BadInputCase{"BadNumbers", "<region> sample=A.wav lokey=abc volume=-6x hikey=", true, 1, 0,
                     0, 0, 3, 0, 0},
        BadInputCase{"UnknownHeader", "<effect> type=reverb\n<curve> v000=0\n<region> sample=A.wav",
                     true, 1, 0, 0, 2, 0, 0, 0},
        BadInputCase{"UnknownOpcodes",
                     "<region> sample=A.wav foo=1 amplitude_oncc7=3\n<control> octave_offset=1",
                     true, 1, 0, 3, 0, 0, 0, 0},
        BadInputCase{"OpcodeOutsideHeader", "lokey=3\n<region> sample=A.wav", true, 1, 0, 1, 0, 0,
                     0, 0},
        BadInputCase{"StrayText", "garbage <region> sample=A.wav", true, 1, 0, 0, 0, 1, 0, 0},
        BadInputCase{"MissingSample",
                     "<region> sample=A.wav\n<region> sample=gone.wav\n<region> sample=gone.wav",
                     true, 3, 2, 0, 0, 0, 0, 1},
        BadInputCase{"RegionWithoutSample", "<region> key=60\n<region> sample=A.wav", true, 2, 1, 0,
                     0, 0, 0, 0},
        BadInputCase{"IncludeLoop", "#include \"loop.sfz\"\n<region> sample=A.wav", true, 1, 0, 0,
                     0, 0, 1, 0},
        BadInputCase{"MissingInclude",
                     "#include \"nope.sfz\"\n#include broken\n<region> sample=A.wav", true, 1, 0, 0,
                     0, 0, 2, 0},
        BadInputCase{"OnlyMissingSamples", "<region> sample=gone.wav", false, 1, 1, 0, 0, 0, 0, 1},
        BadInputCase{"UnterminatedHeader", "<region sample=A.wav", false, 0, 0, 0, 0, 1, 0, 0},
        BadInputCase{"Empty", "", false, 0, 0, 0, 0, 0, 0, 0},
        BadInputCase{"NotAudio", "<region> sample=bank.sfz", false, 1, 1, 0, 0, 0, 0, 1}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SfzParser, MissingFileLoadsNothing) {
    test::TempDir dir;
    Synth synth;
    EXPECT_FALSE(synth.load_file(dir.file("none.sfz")));
    EXPECT_FALSE(synth.load_file(""));
    EXPECT_EQ(synth.num_regions(), 0u);
}

} // namespace
} // namespace sorvel::sfz
