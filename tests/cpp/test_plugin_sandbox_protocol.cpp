// The sandbox link's byte contract: region layout, work-file escaping, start-up line parsing,
// command-line quoting and the payload cap. A worker built elsewhere depends on every byte.
#include "engine/sandbox/sandbox_protocol.h"

#include <gtest/gtest.h>

namespace sorvel {
namespace {

// Expected values are literals, not recomputed from the constants, so a changed constant cannot
// move both sides of the comparison together.
struct LayoutCase {
    std::int32_t capacity;
    std::int64_t size, control, payload;
};

class SandboxRegionLayout : public ::testing::TestWithParam<LayoutCase> {};

// The rows fix a header of 64 bytes, 8 bytes of audio a frame, 256 bytes of control and a payload
// of 1048576. For capacity 64 the control area starts at 64 + 512 = 576, the payload at 576 + 256
// = 832, and the region ends at 832 + 1048576 = 1049408.
TEST_P(SandboxRegionLayout, SizesAndOffsetsFollowTheCapacity) {
    const LayoutCase c = GetParam();
    EXPECT_EQ(sandbox::region_size(c.capacity), c.size);
    EXPECT_EQ(sandbox::control_offset(c.capacity), c.control);
    EXPECT_EQ(sandbox::payload_offset(c.capacity), c.payload);
}

INSTANTIATE_TEST_SUITE_P(Table, SandboxRegionLayout,
                         ::testing::Values(LayoutCase{1, 1048904, 72, 328},
                                           LayoutCase{64, 1049408, 576, 832},
                                           LayoutCase{4096, 1081664, 32832, 33088}));

TEST(SandboxRegionHeader, InitialisedRegionCarriesMagicVersionCapacityAndChannels) {
    // The 0xAB fill stands for memory with old contents: a byte that the initialisation leaves
    // untouched shows up below instead of passing as zero by luck.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(sandbox::region_size(4)), 0xAB);
    const sandbox::RegionView region(bytes.data(), 4);
    sandbox::initialise_region(region);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), 4), "SVH1");
    EXPECT_EQ(region.header<std::int32_t>(4), 2); // layout 2: the block status at 44
    EXPECT_EQ(region.header<std::int32_t>(8), 4);
    EXPECT_EQ(region.header<std::int32_t>(12), 2);
    EXPECT_EQ(region.header<std::int64_t>(16), 0);
    // Capacity 4 takes 4 x 8 = 32 bytes of audio after the 64-byte header.
    EXPECT_EQ(region.control_base(), 64u + 32u);
    // Bytes 0 to 15 hold the four fields checked above; the rest of the header, the audio, the
    // control area and the payload must be zero. The assertion stops at the first wrong byte
    // rather than reporting up to a million.
    for (std::size_t i = 16; i < bytes.size(); ++i)
        ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

struct PayloadCase {
    // Signed, as the length field is read; the cap must treat it as unsigned.
    std::int32_t reported;
    std::uint32_t taken;
};

class SandboxPayloadCap : public ::testing::TestWithParam<PayloadCase> {};

// A reported -1 becomes 4294967295 when read as unsigned, so it is cut to 1048576 like any other
// length that is too large. A signed comparison would let it through below the cap.
TEST_P(SandboxPayloadCap, ReportedLengthIsUnsignedAndCapped) {
    EXPECT_EQ(sandbox::capped_payload_length(GetParam().reported), GetParam().taken);
}

INSTANTIATE_TEST_SUITE_P(Table, SandboxPayloadCap,
                         ::testing::Values(PayloadCase{0, 0}, PayloadCase{5, 5},
                                           PayloadCase{1048576, 1048576},
                                           PayloadCase{1048577, 1048576},
                                           PayloadCase{-1, 1048576}));

struct EscapeCase {
    std::string raw, escaped;
};

class SandboxJsonEscape : public ::testing::TestWithParam<EscapeCase> {};

// The raw text travels as the first and the third field with a plain path between them, so an
// escape that ends a string early or swallows its closing quote also spoils a neighbouring field.
TEST_P(SandboxJsonEscape, EscapesAndRoundTripsThroughTheWorkFile) {
    const EscapeCase c = GetParam();
    EXPECT_EQ(json_escape(c.raw), c.escaped);
    const std::string text = build_work_file_text(c.raw, "/p/x.vst3", c.raw, 4096, 3, 4);
    WorkFileFields fields;
    ASSERT_TRUE(parse_work_file_text(text, fields)) << text;
    EXPECT_EQ(fields.shm_path, c.raw);
    EXPECT_EQ(fields.uid, c.raw);
    EXPECT_EQ(fields.plugin_path, "/p/x.vst3");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SandboxJsonEscape,
    ::testing::Values(EscapeCase{"/tmp/plain", "/tmp/plain"}, EscapeCase{"a\"b", "a\\\"b"},
                      EscapeCase{"a\\b", "a\\\\b"}, EscapeCase{"a\nb", "a\\nb"},
                      EscapeCase{"a\tb", "a\\u0009b"},
                      EscapeCase{std::string("a\x01\x1f", 3), "a\\u0001\\u001f"},
                      EscapeCase{"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"}));

// The whole text is compared, so field order, the absence of blanks and unquoted numbers are all
// part of the contract.
TEST(SandboxWorkFile, TextIsOneObjectWithTheFieldsInOrder) {
    EXPECT_EQ(build_work_file_text("/t/r.svhshm", "/p/a.vst3", "UID", 4096, 3, 4),
              "{\"shm_path\":\"/t/r.svhshm\",\"plugin_path\":\"/p/a.vst3\",\"uid\":\"UID\","
              "\"max_frames\":4096,\"request_handle\":3,\"response_handle\":4}");
}

struct LineCase {
    std::string line;
    bool ready, fatal;
    // Holds the "error" text for a line that is only fatal, otherwise the "name" text; empty when
    // the key is absent.
    std::string name_or_error;
    bool instrument, console;
};

class SandboxStartupLine : public ::testing::TestWithParam<LineCase> {};

// Fields are found by matching bytes, not by parsing JSON. A blank after the colon therefore hides
// a type or a true value, text around the object is ignored, and an absent key reads as an empty
// string or false.
TEST_P(SandboxStartupLine, KindAndFieldsAreReadByBytes) {
    const LineCase c = GetParam();
    EXPECT_EQ(json_line_has_type(c.line, "ready"), c.ready);
    EXPECT_EQ(json_line_has_type(c.line, "fatal"), c.fatal);
    EXPECT_EQ(json_find_string(c.line, c.fatal && !c.ready ? "error" : "name"), c.name_or_error);
    EXPECT_EQ(json_find_bool(c.line, "instrument"), c.instrument);
    EXPECT_EQ(json_find_bool(c.line, "console_window"), c.console);
}

// The fourth row has no closing quote: its name still runs to the end of the line, with the
// escapes decoded. In the row with both types each is found, and the name is the field compared.
INSTANTIATE_TEST_SUITE_P(
    Table, SandboxStartupLine,
    ::testing::Values(
        LineCase{R"({"t":"ready","name":"Gain","instrument":true})", true, false, "Gain", true,
                 false},
        LineCase{R"({"t":"ready","name":"Gain","instrument": true})", true, false, "Gain", false,
                 false},
        LineCase{R"({"t":"ready","console_window":true})", true, false, "", false, true},
        LineCase{R"({"t":"ready","name":"A \"q\" \\ b\nc)", true, false, "A \"q\" \\ b\nc", false,
                 false},
        LineCase{R"({"t": "ready","name":"x"})", false, false, "x", false, false},
        LineCase{R"({"t":"fatal","error":"no module"})", false, true, "no module", false, false},
        LineCase{R"(log {"t":"fatal"} {"t":"ready","name":"both"})", true, true, "both", false,
                 false},
        LineCase{"garbage \x01\xff", false, false, "", false, false}));

struct QuoteCase {
    std::string arg, quoted;
};

class SandboxCommandLineQuote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(SandboxCommandLineQuote, BackslashesDoubleOnlyBeforeAQuote) {
    EXPECT_EQ(quote_command_line_argument(GetParam().arg), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(Table, SandboxCommandLineQuote,
                         ::testing::Values(QuoteCase{"", "\"\""}, QuoteCase{"plain", "\"plain\""},
                                           QuoteCase{"C:\\dir\\", "\"C:\\dir\\\\\""},
                                           QuoteCase{"a\\b", "\"a\\b\""},
                                           QuoteCase{"a\"b", "\"a\\\"b\""},
                                           QuoteCase{"a\\\"b", "\"a\\\\\\\"b\""},
                                           QuoteCase{"with space", "\"with space\""}));

TEST(SandboxCommandLine, FrozenAndBootstrapFormsCarryTheWorkFileLast) {
    const auto frozen = worker_arguments("/app/sorvel", "/t/w.hostwork.json", "");
    EXPECT_EQ(join_command_line(frozen),
              "\"/app/sorvel\" \"--plugin-host\" \"/t/w.hostwork.json\"");
    // A project folder as the third argument selects the Python form. With -c, Python sets
    // sys.argv[0] to "-c", so the folder is argv[1] and the work file argv[2]; swapping the last
    // two arguments would break the import.
    const auto boot = worker_arguments("/usr/bin/python3", "/t/w.hostwork.json", "/proj/");
    ASSERT_EQ(boot.size(), 5u);
    EXPECT_EQ(boot[1], "-c");
    EXPECT_EQ(boot[2], "import sys;sys.path.insert(0,sys.argv[1]);from core.plugin_host_worker "
                       "import worker_main;raise SystemExit(worker_main(sys.argv[2]))");
    EXPECT_EQ(boot[3], "/proj/");
    EXPECT_EQ(boot[4], "/t/w.hostwork.json");
}

// The last text is well formed with every field present, so only its max_frames of 0 can be the
// ground for refusal. The second one ends inside a string.
TEST(SandboxWorkFile, MalformedTextIsRefused) {
    WorkFileFields fields;
    EXPECT_FALSE(parse_work_file_text("", fields));
    EXPECT_FALSE(parse_work_file_text("{\"shm_path\":\"/x", fields));
    EXPECT_FALSE(parse_work_file_text(
        "{\"shm_path\":\"/x\",\"plugin_path\":\"p\",\"uid\":\"u\",\"max_frames\":0,"
        "\"request_handle\":3,\"response_handle\":4}",
        fields));
}

} // namespace
} // namespace sorvel
