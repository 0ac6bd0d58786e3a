// The in-place text that failure reasons recorded on the audio thread use: it keeps what fits
// and never splits a UTF-8 sequence when it has to cut.
#include "engine/common/fixed_text.h"
#include "tests/cpp/support/allocation_trap.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvel {
namespace {

struct FixedTextCase : test::NamedCase {
    std::string input;
    std::string kept;
};

class FixedTextCut : public ::testing::TestWithParam<FixedTextCase> {};

TEST_P(FixedTextCut, KeepsTheLongestWholePrefix) {
    FixedText<8> text;
    text.assign("previous");
    text.assign(GetParam().input);
    EXPECT_EQ(text.view(), GetParam().kept);
}

// "\xC3\xA9" is a two-byte sequence, "\xE2\x82\xAC" a three-byte one.
INSTANTIATE_TEST_SUITE_P(
    Texts, FixedTextCut,
    ::testing::Values(FixedTextCase{{"Empty"}, "", ""}, FixedTextCase{{"Fits"}, "abc", "abc"},
                      FixedTextCase{{"ExactlyFull"}, "abcdefgh", "abcdefgh"},
                      FixedTextCase{{"LongerAscii"}, "abcdefghij", "abcdefgh"},
                      FixedTextCase{{"TwoByteSequenceAtTheCut"}, "abcdefg\xC3\xA9", "abcdefg"},
                      FixedTextCase{{"ThreeByteSequenceAtTheCut"}, "abcdef\xE2\x82\xAC", "abcdef"},
                      FixedTextCase{{"WholeSequenceBeforeTheCut"},
                                    "ab\xE2\x82\xAC"
                                    "cdefg",
                                    "ab\xE2\x82\xAC"
                                    "cde"}),
    test::CaseName{});

TEST(FixedText, AssigningAllocatesNothing) {
    FixedText<64> text;
    const std::string reason = "sandbox worker exited during audio block (code 139)";
    EXPECT_EQ(test::count_realtime_allocations([&] { text.assign(reason); }), 0u);
    EXPECT_EQ(text.view(), reason);
}

TEST(FixedText, AppendingKeepsWholeSequencesAndAllocatesNothing) {
    FixedText<8> text;
    const std::uint64_t allocations = test::count_realtime_allocations([&] {
        text.assign("ab");
        text.append("cde");
        text.append("f\xE2\x82\xAC"); // the euro sign would end at byte 9
    });
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(text.view(), "abcdef");
    text.append("ghi");
    EXPECT_EQ(text.view(), "abcdefgh");
    text.append("x");
    EXPECT_EQ(text.view(), "abcdefgh") << "a full text takes nothing more";
}

} // namespace
} // namespace sorvel
