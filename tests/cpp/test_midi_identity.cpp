/*
 * Checks the device-independent part of the MIDI code with tables of inputs and expected results.
 * Endpoint records are turned into keys and ids, a saved identity is resolved against a list of
 * records, and duplicate records from two backends are folded into one. The last part covers the
 * bounded queue for inventory changes, which drops what does not fit and asks for a rescan.
 * Records are built in memory and no backend is started, so the cases do not depend on each other
 * or on their order.
 */
#include "engine/midi/midi_endpoint_info.h"
#include "engine/midi/midi_inventory_queue.h"
#include "engine/midi/windows_midi_backend.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sorvel {
namespace {

// ---- stable keys ---------------------------------------------------------------------------

struct HashCase : test::NamedCase {
    std::string key;
    std::uint64_t id;
};

class MidiStableKeyHash : public ::testing::TestWithParam<HashCase> {};

// Ids stored by applications depend on the exact offset basis: a wrong constant fails here.
TEST_P(MidiStableKeyHash, MatchesTheStoredIds) {
    EXPECT_EQ(stable_key_hash(GetParam().key), GetParam().id);
}

// The ids are written out as literals, not computed, so a change to the hash cannot shift both
// sides of the comparison. If a row fails, the function has to change back, not the row, or
// selections saved by number no longer match.
INSTANTIATE_TEST_SUITE_P(Cases, MidiStableKeyHash,
                         ::testing::Values(HashCase{{"Empty"}, "", 0x14650FB0739D0383ull},
                                           HashCase{{"OneByte"}, "a", 0x44bd8ad473cd9906ull},
                                           HashCase{{"InterfaceKey"},
                                                    "winmm:input:interface:\\\\?\\usb#vid_0582",
                                                    0xeba03275b79389bdull},
                                           HashCase{{"ServicesKey"},
                                                    "midi-services:swd#midisrv#abc:group=0",
                                                    0x126395df0514e587ull}),
                         test::CaseName{});

TEST(MidiStableKey, LowercasesAsciiOnly) {
    // Working on bytes, the function must leave values above 0x7F alone; changing either byte of
    // the pair would yield another character or broken UTF-8.
    EXPECT_EQ(lowercase_key("AbC-\xC3\x84Z"), "abc-\xC3\x84z"); // the UTF-8 of "Ä" stays
}

TEST(MidiStableKey, IdentityKeyPrefersEndpointThenInstanceThenStableKey) {
    // The fields are filled from least to most preferred, so each assignment must displace the key
    // before it. In every case the text is lowercased and the group is appended, which keeps
    // groups of one device apart.
    WindowsMidiEndpointInfo r;
    r.stable_key = "Key";
    r.group = 2;
    EXPECT_EQ(endpoint_identity_key(r), "key:group=2");
    r.device_instance_id = "USB\\X";
    EXPECT_EQ(endpoint_identity_key(r), "usb\\x:group=2");
    r.endpoint_device_id = "SWD\\E";
    EXPECT_EQ(endpoint_identity_key(r), "swd\\e:group=2");
}

// ---- selection resolution ----------------------------------------------------------------

WindowsMidiEndpointInfo input(std::string key, std::uint64_t id, bool available,
                              bool ambiguous = false) {
    WindowsMidiEndpointInfo r;
    r.stable_key = std::move(key);
    r.unique_id = id;
    r.input = true;
    r.available = available;
    r.identity_ambiguous = ambiguous;
    return r;
}

struct SelectionCase : test::NamedCase {
    std::vector<WindowsMidiEndpointInfo> endpoints;
    std::string identity;
    MidiSelectionResolution expected;
};

class MidiSelectionResolve : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(MidiSelectionResolve, Resolves) {
    const auto& c = GetParam();
    const auto r = WindowsMidiBackend::resolve_selection(c.endpoints, c.identity);
    EXPECT_EQ(r.unique_id, c.expected.unique_id);
    // The identity comes back exactly as passed in, upper case included, even when matching
    // ignored case. That is why the table leaves this field of the expected result blank.
    EXPECT_EQ(r.stable_identity, c.identity);
    EXPECT_EQ(r.all_inputs, c.expected.all_inputs);
    EXPECT_EQ(r.connected, c.expected.connected);
    EXPECT_EQ(r.identity_ambiguous, c.expected.identity_ambiguous);
}

const std::vector<WindowsMidiEndpointInfo> kOne = {input("winmm:input:interface:abc", 7, true)};

// The three flags in each result are all_inputs, connected and identity_ambiguous. Of two matches
// the available one wins, id 10 over 9, yet the result is still marked ambiguous. A key that
// matches nothing yields the hash of its text, unconnected. After "legacy-unique-id:" a leading
// number is read and the rest ignored, so " +42abc" gives 42. A negative number wraps, -1 becoming
// UINT64_MAX, and that same value results when there are no digits or when the number is 2^64, one
// too large for 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, MidiSelectionResolve,
    ::testing::Values(
        SelectionCase{{"EmptyIsAllInputs"}, kOne, "", {0, "", true, true, false}},
        SelectionCase{{"UpperCaseKeyMatches"},
                      kOne,
                      "WINMM:INPUT:INTERFACE:ABC",
                      {7, "", false, true, false}},
        SelectionCase{{"UnknownKeyHashesTheTextAsGiven"},
                      kOne,
                      "WINMM:INPUT:INTERFACE:XYZ",
                      {stable_key_hash("WINMM:INPUT:INTERFACE:XYZ"), "", false, false, false}},
        SelectionCase{{"UnavailableMatchIsNotConnected"},
                      {input("k", 9, false)},
                      "k",
                      {9, "", false, false, false}},
        SelectionCase{{"TwoMatchesAreAmbiguous"},
                      {input("k", 9, false), input("K", 10, true)},
                      "k",
                      {10, "", false, true, true}},
        SelectionCase{
            {"AmbiguousRecord"}, {input("k", 9, true, true)}, "k", {9, "", false, true, true}},
        SelectionCase{{"OutputRecordsDoNotMatch"},
                      {[] {
                          // Key, id and availability would all match; only the direction differs.
                          // The result must therefore be the hash of the text and not id 9.
                          auto r = input("k", 9, true);
                          r.input = false;
                          r.output = true;
                          return r;
                      }()},
                      "k",
                      {stable_key_hash("k"), "", false, false, false}},
        SelectionCase{{"LegacyIdConnects"},
                      {input("x", 42, true)},
                      "legacy-unique-id:42",
                      {42, "", false, true, false}},
        SelectionCase{{"LegacyWithWhiteSpaceAndSign"},
                      {input("x", 42, true)},
                      "legacy-unique-id: +42abc",
                      {42, "", false, true, false}},
        SelectionCase{{"LegacyNegativeWraps"},
                      {},
                      "legacy-unique-id:-1",
                      {UINT64_MAX, "", false, false, false}},
        SelectionCase{
            {"LegacyEmpty"}, kOne, "legacy-unique-id:", {UINT64_MAX, "", false, false, false}},
        SelectionCase{
            {"LegacyLetter"}, kOne, "legacy-unique-id:x", {UINT64_MAX, "", false, false, false}},
        SelectionCase{{"LegacyOutOfRange"},
                      kOne,
                      "legacy-unique-id:18446744073709551616",
                      {UINT64_MAX, "", false, false, false}}),
    test::CaseName{});

// ---- de-duplication ------------------------------------------------------------------------

struct Rec {
    const char* backend;
    bool in;
    bool out;
    bool available;
    bool selected;
    std::uint32_t group = 0;
    // Records share this device unless a row says otherwise, which makes them candidates for
    // folding; the other fields then decide what happens.
    const char* device = "SWD\\DEV";
};

// The device goes into endpoint_device_id, the first choice for an identity key, so records with
// equal device and group count as the same endpoint.
WindowsMidiEndpointInfo make(const Rec& r) {
    WindowsMidiEndpointInfo e;
    e.backend = r.backend;
    e.input = r.in;
    e.output = r.out;
    e.available = r.available;
    e.selected = r.selected;
    e.group = r.group;
    e.endpoint_device_id = r.device;
    return e;
}

struct DedupCase : test::NamedCase {
    std::vector<Rec> in;
    std::vector<Rec> out;
};

class MidiDeduplicate : public ::testing::TestWithParam<DedupCase> {};

TEST_P(MidiDeduplicate, KeepsThePreferredRecords) {
    std::vector<WindowsMidiEndpointInfo> records;
    for (const auto& r : GetParam().in)
        records.push_back(make(r));
    const auto result = deduplicate_midi_endpoints(records);
    // Stops the test on a size mismatch, since the loop indexes both lists with the same i.
    // Comparing by position also fixes the order of the result.
    ASSERT_EQ(result.size(), GetParam().out.size());
    for (std::size_t i = 0; i < result.size(); ++i) {
        const Rec& want = GetParam().out[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(result[i].backend, want.backend);
        EXPECT_EQ(result[i].input, want.in);
        EXPECT_EQ(result[i].output, want.out);
        EXPECT_EQ(result[i].available, want.available);
        EXPECT_EQ(result[i].selected, want.selected);
        EXPECT_EQ(result[i].group, want.group);
    }
}

constexpr const char* kWinmm = "WinMM";
constexpr const char* kUmp = "WindowsMidiServices";

// Folding keeps what either record had. A selected but unavailable WinMM record and an available,
// unselected one become a single record that is both, and an input and an output of the services
// backend become one with both directions. Between backends the services record wins and inherits
// the selection, but only if it is available; otherwise the WinMM record stays. Records with
// different directions from different backends, or with different groups, are left apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, MidiDeduplicate,
    ::testing::Values(
        DedupCase{{"ServicesWinsAndTakesSelection"},
                  {{kWinmm, true, false, true, true}, {kUmp, true, false, true, false}},
                  {{kUmp, true, false, true, true}}},
        DedupCase{{"UnavailableServicesRecordIsDropped"},
                  {{kWinmm, true, false, true, false}, {kUmp, true, false, false, false}},
                  {{kWinmm, true, false, true, false}}},
        DedupCase{{"OtherDirectionsStay"},
                  {{kUmp, false, true, true, false}, {kWinmm, true, false, true, false}},
                  {{kUmp, false, true, true, false}, {kWinmm, true, false, true, false}}},
        DedupCase{{"SameWinmmRecordsFold"},
                  {{kWinmm, true, false, false, true}, {kWinmm, true, false, true, false}},
                  {{kWinmm, true, false, true, true}}},
        DedupCase{{"ServicesRecordsMergeDirections"},
                  {{kUmp, true, false, true, false}, {kUmp, false, true, true, true}},
                  {{kUmp, true, true, true, true}}},
        DedupCase{{"GroupsAreApart"},
                  {{kUmp, true, true, true, false, 0}, {kUmp, true, true, true, false, 1}},
                  {{kUmp, true, true, true, false, 0}, {kUmp, true, true, true, false, 1}}},
        DedupCase{
            {"TwoDefaultRecordsAreOne"},
            {{"", false, false, false, false, 0, ""}, {"", false, false, false, false, 0, ""}},
            {{"", false, false, false, false}}}),
    test::CaseName{});

// ---- inventory-delta queue -----------------------------------------------------------------

struct BurstCase : test::NamedCase {
    std::uint64_t posts;
    std::uint64_t retained;
    std::uint64_t drops;
    // Whether a rescan is pending before the drain. One post is enough to raise it, even without
    // drops; with no posts it stays false.
    bool before;
};

class MidiInventoryDeltaBurst : public ::testing::TestWithParam<BurstCase> {};

TEST_P(MidiInventoryDeltaBurst, BoundsTheQueueAndAlwaysAsksForARescan) {
    const auto& c = GetParam();
    const auto r = inventory_delta_burst_for_test(c.posts);
    EXPECT_EQ(r.published, c.posts);
    EXPECT_EQ(r.retained, c.retained);
    EXPECT_EQ(r.drops, c.drops);
    EXPECT_EQ(r.capacity, 128u);
    EXPECT_EQ(r.rescan_required_before_drain, c.before);
    // Draining clears the request as well as the entries, so one burst leads to one rescan.
    EXPECT_FALSE(r.rescan_required_after_drain);
}

// Retained and dropped always add up to the posts: of 200, 128 stay and 72 are dropped. The rows
// at 128 and 129 pin the exact edge.
INSTANTIATE_TEST_SUITE_P(Cases, MidiInventoryDeltaBurst,
                         ::testing::Values(BurstCase{{"None"}, 0, 0, 0, false},
                                           BurstCase{{"Full"}, 128, 128, 0, true},
                                           BurstCase{{"OneOver"}, 129, 128, 1, true},
                                           BurstCase{{"Many"}, 200, 128, 72, true}),
                         test::CaseName{});

TEST(MidiInventoryDeltaQueue, CutsLongIdsAndKeepsOrder) {
    auto queue = std::make_unique<MidiInventoryDeltaQueue>();
    // Longer than an entry can hold: 600 units are cut to 511, with the terminator at index 511.
    // The post still succeeds, so a cut id is not reported as a failure.
    const std::u16string long_id(600, u'x');
    EXPECT_TRUE(queue->post(1, long_id.c_str(), long_id.size()));
    // A null id of length 0 is valid input and produces an entry with an empty id.
    EXPECT_TRUE(queue->post(2, nullptr, 0));
    const auto entries = queue->drain();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].kind, 1);
    EXPECT_EQ(entries[0].id_length, 511);
    EXPECT_EQ(entries[0].id[511], u'\0');
    EXPECT_EQ(entries[1].kind, 2);
    EXPECT_EQ(entries[1].id_length, 0);
}

} // namespace
} // namespace sorvel
