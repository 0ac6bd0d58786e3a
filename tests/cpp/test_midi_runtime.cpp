/*
 * Checks how Windows version numbers and service probes turn into a choice of MIDI backend. Three
 * table-driven suites share one pattern: a case struct holds the input and the expected fields,
 * small builder functions make the inputs, and one test body compares the results. The version and
 * mode suites pass plain values in and read a record back. The probe suite instead installs a
 * simulated machine in shared state, which has to be reset before another test relies on it. Plain
 * tests next to the tables cover checks that do not fit their columns.
 */
#include "engine/midi/midi_runtime.h"
#include "engine/midi/windows_midi_backend.h"
#include "engine/platform/sim/midi_services.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvel {
namespace {

// ---- version thresholds --------------------------------------------------------------------

struct VersionCase : test::NamedCase {
    std::uint32_t major, minor, build;
    bool query;
    bool install_target;
    bool services;
};

class MidiWindowsVersion : public ::testing::TestWithParam<VersionCase> {};

// The numbers are passed through and two flags are derived from them. Major and minor outrank the
// build, so a higher one of either passes whatever the build is.
TEST_P(MidiWindowsVersion, AppliesTheThresholds) {
    const auto& c = GetParam();
    const auto v = make_windows_version_info(c.major, c.minor, c.build, c.query);
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.build, c.build);
    EXPECT_EQ(v.supported_install_target, c.install_target);
    EXPECT_EQ(v.windows_midi_services_supported_by_os, c.services);
}

// The rows sit on both sides of each limit: build 19044 misses the install target, 19045 reaches
// it, and 22000 reaches services support as well. Versions 10.1.0 and 11.0.0 pass both with build
// 0, while 9.9.99999 passes neither. In the last row 26100 would qualify by number, but the failed
// query turns both flags off.
INSTANTIATE_TEST_SUITE_P(
    Cases, MidiWindowsVersion,
    ::testing::Values(VersionCase{{"Build19044"}, 10, 0, 19044, true, false, false},
                      VersionCase{{"Build19045"}, 10, 0, 19045, true, true, false},
                      VersionCase{{"Build22000"}, 10, 0, 22000, true, true, true},
                      VersionCase{{"Minor1"}, 10, 1, 0, true, true, true},
                      VersionCase{{"Major11"}, 11, 0, 0, true, true, true},
                      VersionCase{{"Major9"}, 9, 9, 99999, true, false, false},
                      VersionCase{{"QueryFailed"}, 10, 0, 26100, false, false, false}),
    test::CaseName{});

// ---- mode resolution -----------------------------------------------------------------------

WindowsMidiRuntimeState compatible(std::uint32_t legacy_only) {
    // Models a machine where WinMM and the services both work. The Windows version fields keep
    // their defaults, which must count as a system with services support, since the Full row
    // reaches mode 2 without setting them.
    WindowsMidiRuntimeState s;
    s.winmm_available = true;
    s.service_installed = s.sdk_initialized = s.version_query_succeeded = true;
    s.bootstrapper_compatible = s.service_available = true;
    s.runtime_major = 1;
    s.runtime_patch = 17;
    s.modern_endpoint_count = 3;
    // Once the services are usable, this count separates the two modern modes: 2 gives mode 3
    // (hybrid) and 0 gives mode 2 (full).
    s.legacy_only_endpoint_count = legacy_only;
    return s;
}

struct ModeCase : test::NamedCase {
    WindowsMidiRuntimeState state;
    int mode_id;
    std::string mode;
    std::string reason;
};

class MidiModeResolution : public ::testing::TestWithParam<ModeCase> {};

// The reason text is compared along with the mode, because several rows share a mode and differ
// only in why it was chosen.
TEST_P(MidiModeResolution, PicksTheFirstMatchingRow) {
    const auto& c = GetParam();
    const WindowsMidiRuntimeInfo info = WindowsMidiBackend::resolve_mode(c.state);
    EXPECT_EQ(info.mode_id, c.mode_id);
    EXPECT_EQ(info.mode, c.mode);
    EXPECT_EQ(info.reason, c.reason);
    // Fields the decision never sets keep the defaults of a new record.
    EXPECT_EQ(info.apartment, "not-started");
    EXPECT_EQ(info.owner_thread_id, 0u);
    EXPECT_EQ(info.legacy_endpoint_count, 0u);
    EXPECT_EQ(info.compile_sdk_version, "1.0.17-rc.4.25");
}

ModeCase with(const char* name, WindowsMidiRuntimeState s, int id, const char* mode,
              const char* reason) {
    // The inner braces fill the NamedCase base, which aggregate initialisation takes before the
    // struct's own members.
    return {{name}, std::move(s), id, mode, reason};
}

// The service and runtime fields stay at their defaults here, so the build, the query result and
// WinMM decide the row.
WindowsMidiRuntimeState version(std::uint32_t build, bool query, bool winmm) {
    WindowsMidiRuntimeState s;
    s.windows_build = build;
    s.windows_version_query_succeeded = query;
    s.winmm_available = winmm;
    return s;
}

// Without WinMM the given text is reported as it stands, as the "boom" row shows. With WinMM the
// resolver appends "; WinMM selected" to it, as the OldRuntime row shows.
WindowsMidiRuntimeState reason(WindowsMidiRuntimeState s, const char* r) {
    s.failure_reason = r;
    return s;
}

WindowsMidiRuntimeState old_runtime() {
    auto s = compatible(0);
    // The patch number stays at 17 from compatible(), so the resolver has to go by these flags and
    // the reason text, not by comparing the version again.
    s.bootstrapper_compatible = false;
    s.service_available = false;
    s.failure_reason = "MIDI Services runtime is older than 1.0.17";
    return s;
}

// Build 19045 is a valid install target but still gets the Windows 11 reason, because the mode
// depends on services support, which starts at 22000. A failed version query takes precedence over
// build 22000. The last row carries no failure text, so the resolver supplies its general one.
INSTANTIATE_TEST_SUITE_P(
    Cases, MidiModeResolution,
    ::testing::Values(with("Windows10", version(19044, true, true), 1, "LegacyMode",
                           "Windows MIDI Services requires Windows 11; WinMM selected"),
                      with("VersionQueryFailed", version(22000, false, true), 1, "LegacyMode",
                           "Windows version query failed; WinMM selected"),
                      with("Hybrid", compatible(2), 3, "HybridLegacyMode",
                           "compatible MIDI Services plus legacy-only WinMM ports"),
                      with("Full", compatible(0), 2, "FullWindowsMidiServicesMode",
                           "compatible MIDI Services runtime selected"),
                      with("OldRuntime", old_runtime(), 1, "LegacyMode",
                           "MIDI Services runtime is older than 1.0.17; WinMM selected"),
                      with("ServicesUnavailable", version(22000, true, true), 1, "LegacyMode",
                           "Windows MIDI Services unavailable; WinMM selected"),
                      with("NoWinmmWindows10", version(19045, true, false), 0, "Unavailable",
                           "Windows MIDI Services requires Windows 11; WinMM unavailable"),
                      with("NoWinmmQueryFailed", version(22000, false, false), 0, "Unavailable",
                           "Windows version query failed; WinMM unavailable"),
                      with("NoWinmmWithReason", reason(version(22000, true, false), "boom"), 0,
                           "Unavailable", "boom"),
                      with("Nothing", version(22000, true, false), 0, "Unavailable",
                           "neither Windows MIDI backend is available")),
    test::CaseName{});

TEST(MidiModeResolution, WithoutServicesSupportHidesServiceFields) {
    auto s = compatible(1);
    // Only the build changes, so the hidden fields below follow from the Windows version even
    // though the state still claims a working service.
    s.windows_build = 19044;
    const auto info = WindowsMidiBackend::resolve_mode(s);
    EXPECT_FALSE(info.windows_midi_services_installer_offer);
    EXPECT_TRUE(info.install_url.empty());
    EXPECT_FALSE(info.service_available);
    // The input holds runtime 1.0.17 and three modern endpoints; both are reported as zero when
    // the system cannot use them.
    EXPECT_EQ(info.runtime_version, "0.0.0");
    EXPECT_EQ(info.modern_endpoint_count, 0u);
    // The WinMM count is not a service field, so it survives.
    EXPECT_EQ(info.legacy_only_endpoint_count, 1u);
    // The supported state is the counterpart: it shows that the same fields are filled in when the
    // system qualifies.
    const auto full = WindowsMidiBackend::resolve_mode(compatible(0));
    EXPECT_EQ(full.runtime_version, "1.0.17");
    EXPECT_EQ(full.install_url, kMidiServicesInstallerUrl);
    EXPECT_TRUE(full.windows_midi_services_installer_offer);
}

// ---- capability probe ----------------------------------------------------------------------

struct ProbeCase : test::NamedCase {
    sim::SimMidiSystemConfig system;
    bool sdk_initialized;
    bool version_query;
    bool compatible;
    bool service;
    std::string reason;
};

class MidiCapabilityProbe : public ::testing::TestWithParam<ProbeCase> {
protected:
    // The simulated machine outlives a single test, so it is reset even when an expectation
    // failed.
    void TearDown() override { sim::sim_midi_services_reset(); }
};

TEST_P(MidiCapabilityProbe, ReportsEveryFailureAsAValue) {
    const auto& c = GetParam();
    sim::sim_midi_set_system(c.system);
    WindowsMidiRuntimeState state;
    MidiSdkRuntimeInitializer initializer;
    probe_midi_services(state, initializer);
    EXPECT_EQ(state.service_installed, c.system.service_registered);
    EXPECT_EQ(state.sdk_initialized, c.sdk_initialized);
    // The initializer holds the SDK object exactly when initialisation succeeded, so a failed
    // creation must leave it empty.
    EXPECT_EQ(initializer.holds_object(), c.sdk_initialized);
    EXPECT_EQ(state.version_query_succeeded, c.version_query);
    EXPECT_EQ(state.bootstrapper_compatible, c.compatible);
    EXPECT_EQ(state.service_available, c.service);
    EXPECT_EQ(state.failure_reason, c.reason);
}

// The defaults describe 1.0.17, the oldest runtime the table accepts. Minor outranks patch, so
// 1.1.0 passes although its patch is 0.
sim::SimMidiSystemConfig machine(bool service, bool sdk, std::uint16_t minor = 0,
                                 std::uint16_t patch = 17) {
    sim::SimMidiSystemConfig m;
    m.service_registered = service;
    m.sdk_registered = sdk;
    m.runtime_minor = minor;
    m.runtime_patch = patch;
    return m;
}

// Works on its own copy and returns it, so a row can change one setting inline. The parameter is a
// plain function pointer, so the lambdas passed in cannot capture anything.
sim::SimMidiSystemConfig edit(sim::SimMidiSystemConfig m, void (*f)(sim::SimMidiSystemConfig&)) {
    f(m);
    return m;
}

// A row shows how far the probe gets. An absent or uncreatable runtime leaves all four flags
// false. Runtime 1.0.16 has its version read but is refused, so the service counts as unavailable.
// A service that cannot start clears only the service flag.
INSTANTIATE_TEST_SUITE_P(
    Cases, MidiCapabilityProbe,
    ::testing::Values(
        ProbeCase{{"NothingInstalled"},
                  machine(false, false),
                  false,
                  false,
                  false,
                  false,
                  "Windows MIDI Services and its App SDK runtime are absent"},
        ProbeCase{{"ServiceWithoutRuntime"},
                  machine(true, false),
                  false,
                  false,
                  false,
                  false,
                  "Windows MIDI Services is installed but its App SDK runtime is absent"},
        ProbeCase{{"RuntimeCannotBeCreated"},
                  edit(machine(true, true), [](auto& m) { m.sdk_create_result = sim::kEFail; }),
                  false,
                  false,
                  false,
                  false,
                  "MIDI Services App SDK runtime is corrupt or ABI-incompatible"},
        ProbeCase{{"Compatible"}, machine(true, true), true, true, true, true, ""},
        ProbeCase{{"Runtime1_0_16"},
                  machine(true, true, 0, 16),
                  true,
                  true,
                  false,
                  false,
                  "MIDI Services runtime is older than 1.0.17"},
        ProbeCase{{"Runtime1_1_0"}, machine(true, true, 1, 0), true, true, true, true, ""},
        ProbeCase{{"ProbeInstanceVersionFails"},
                  edit(machine(true, true),
                       [](auto& m) {
                           // One success followed by one failure: the runtime still counts as
                           // compatible and the service as available, but the version query is
                           // reported as failed. A reason text therefore does not imply that the
                           // service is unusable.
                           m.version_results = {sim::kSOk, sim::kEFail};
                       }),
                  true,
                  false,
                  true,
                  true,
                  "MIDI Services runtime version query failed"},
        ProbeCase{
            {"ServiceCannotStart"},
            edit(machine(true, true), [](auto& m) { m.ensure_service_results = {sim::kEFail}; }),
            true,
            true,
            true,
            false,
            "MIDI Services could not be started"}),
    test::CaseName{});

TEST(MidiCapabilityProbe, VersionQueryFollowsTheSystem) {
    auto m = machine(false, false);
    m.windows_build = 22621;
    sim::sim_midi_set_system(m);
    const auto v = query_windows_version();
    EXPECT_TRUE(v.query_succeeded);
    EXPECT_EQ(v.build, 22621u);
    // A failed lookup must also leave the version numbers at zero, not at the values of the
    // earlier query.
    m.version_lookup_available = false;
    sim::sim_midi_set_system(m);
    EXPECT_FALSE(query_windows_version().query_succeeded);
    EXPECT_EQ(query_windows_version().major, 0u);
    // TEST does not use the fixture above, so its TearDown does not run here and the reset is
    // explicit.
    sim::sim_midi_services_reset();
}

} // namespace
} // namespace sorvel
