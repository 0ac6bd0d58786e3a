/*
 * Works out which MIDI path the machine can use and gives the reason in words.
 * make_windows_version_info turns version numbers into two support flags, probe_midi_services
 * records what the registry and the App SDK runtime object report, and resolve_mode turns such a
 * record into a mode, a reason and the fields shown to callers. resolve_mode reads nothing but the
 * record it is given, so the probe has to run first for the MIDI Services fields to count. The
 * initializer filled by the probe keeps its runtime object until shut_down or destruction.
 */
#include "engine/midi/midi_runtime.h"

#include "engine/midi/windows_midi_backend.h"
#include "engine/platform/sim/midi_services.h"
#include "engine/platform/text.h"

#include <tuple>

namespace sorvel {

namespace {

constexpr char16_t kServiceClass[] = u"{2BA15E4E-5417-4A66-85B8-2B2260EFBC84}";
constexpr char16_t kSdkInitializerClass[] = u"{c3263827-c3b0-bdbd-2500-ce63a3f3f2c3}";
constexpr char16_t kSdkInitializerInterface[] = u"{8087b303-d551-bce2-1ead-a2500d50c580}";

// Compares whole tuples against 10.0.min_build, so the build matters only when major and minor are
// exactly 10 and 0: 6.3.9600 fails on its major number, while 10.1.0 passes whatever the minimum
// build.
bool at_least(std::uint32_t major, std::uint32_t minor, std::uint32_t build,
              std::uint32_t min_build) {
    return std::tie(major, minor, build) >= std::make_tuple(10u, 0u, min_build);
}

} // namespace

WindowsVersionInfo make_windows_version_info(std::uint32_t major, std::uint32_t minor,
                                             std::uint32_t build, bool query_succeeded) {
    WindowsVersionInfo v;
    v.major = major;
    v.minor = minor;
    v.build = build;
    v.query_succeeded = query_succeeded;
    // With 10.0 and a successful query, build 19044 sets neither flag, 19045 sets this one alone
    // and 22000 sets both.
    v.supported_install_target = query_succeeded && at_least(major, minor, build, 19045);
    v.windows_midi_services_supported_by_os =
        query_succeeded && at_least(major, minor, build, 22000);
    return v;
}

WindowsVersionInfo query_windows_version() {
    if (!sim::rtl_get_version_available())
        return {};
    sim::OsVersionInfo info;
    // RtlGetVersion expects the caller to fill in the structure size first. A nonzero status
    // counts as failure.
    info.size = 276;
    if (sim::rtl_get_version(&info) != 0)
        return {};
    return make_windows_version_info(info.major, info.minor, info.build, true);
}

bool probe_com_class_registered(const std::u16string& class_id) {
    return sim::registry_open_classes_root(u"CLSID\\" + class_id + u"\\InprocServer32");
}

MidiSdkRuntimeInitializer::MidiSdkRuntimeInitializer()
    : installer_url_(utf8_to_wide(kMidiServicesInstallerUrl)) {}

// Defaulted here and not in the header, where the runtime object is only forward-declared:
// unique_ptr needs the complete type to delete it.
MidiSdkRuntimeInitializer::~MidiSdkRuntimeInitializer() = default;

bool MidiSdkRuntimeInitializer::create() {
    if (object_)
        return false;
    // Created into a local, so a failed call leaves object_ empty and a later create() can try
    // again. A successful result with a null object also counts as failure.
    std::unique_ptr<sim::MidiRuntimeInitializerObject> object;
    if (sim::co_create_instance(kSdkInitializerClass, kSdkInitializerInterface, object) < 0 ||
        !object)
        return false;
    object_ = std::move(object);
    return true;
}

bool MidiSdkRuntimeInitializer::check_version(std::uint16_t major, std::uint16_t minor,
                                              std::uint16_t patch) {
    if (!object_)
        return false;
    std::uint16_t a = 0, b = 0, c = 0;
    if (object_->get_version(&a, &b, &c) < 0)
        return false;
    // Major decides first, then minor, then patch: against 1.0.17, a runtime 1.0.16 fails and
    // 1.1.0 passes although its patch is lower.
    return std::tie(a, b, c) >= std::tie(major, minor, patch);
}

bool MidiSdkRuntimeInitializer::ensure_service_available() {
    return object_ && object_->ensure_service_available() >= 0;
}

void MidiSdkRuntimeInitializer::shut_down() {
    object_.reset();
}

void probe_midi_services(WindowsMidiRuntimeState& state, MidiSdkRuntimeInitializer& initializer) {
    state.service_installed = probe_com_class_registered(kServiceClass);
    const bool sdk_registered = probe_com_class_registered(kSdkInitializerClass);
    // Pass an initializer that holds nothing: create() returns false when an object is already
    // held, and the probe would then take the failure path below.
    if (sdk_registered && initializer.create()) {
        state.sdk_initialized = true;
        // A second, short-lived object reads the version numbers into the state; it is released at
        // the end of this block, while the one in `initializer` stays.
        std::unique_ptr<sim::MidiRuntimeInitializerObject> probe;
        if (sim::co_create_instance(kSdkInitializerClass, kSdkInitializerInterface, probe) >= 0 &&
            probe) {
            std::uint16_t major = 0, minor = 0, patch = 0;
            if (probe->get_version(&major, &minor, &patch) >= 0) {
                state.version_query_succeeded = true;
                state.runtime_major = major;
                state.runtime_minor = minor;
                state.runtime_patch = patch;
            }
        }
        state.bootstrapper_compatible = initializer.check_version(1, 0, 17);
        state.service_available =
            state.bootstrapper_compatible && initializer.ensure_service_available();
        // The tests follow the order of dependence. An old runtime also leaves service_available
        // false, because the service is then not asked for, so the version reason must be tested
        // before the service reason.
        if (!state.version_query_succeeded)
            state.failure_reason = "MIDI Services runtime version query failed";
        else if (!state.bootstrapper_compatible)
            state.failure_reason = "MIDI Services runtime is older than 1.0.17";
        else if (!state.service_available)
            state.failure_reason = "MIDI Services could not be started";
        else
            state.failure_reason.clear();
        return;
    }
    state.sdk_initialized = false;
    // A registered class that yields no object is reported as corrupt; without that class, the
    // text depends only on whether the service class is registered.
    state.failure_reason =
        sdk_registered ? "MIDI Services App SDK runtime is corrupt or ABI-incompatible"
        : state.service_installed
            ? "Windows MIDI Services is installed but its App SDK runtime is absent"
            : "Windows MIDI Services and its App SDK runtime are absent";
}

WindowsMidiRuntimeInfo WindowsMidiBackend::resolve_mode(const WindowsMidiRuntimeState& s) {
    const WindowsVersionInfo v = make_windows_version_info(
        s.windows_major, s.windows_minor, s.windows_build, s.windows_version_query_succeeded);
    // False for a failed version query as well as for an old build, which is why the reasons below
    // also look at q.
    const bool d = v.windows_midi_services_supported_by_os;
    const bool q = s.windows_version_query_succeeded;
    const bool w = s.winmm_available;
    const bool compatible = d && s.sdk_initialized && s.version_query_succeeded &&
                            s.bootstrapper_compatible && s.service_available;
    const std::string& r = s.failure_reason;

    WindowsMidiRuntimeInfo info;
    info.windows_major = s.windows_major;
    info.windows_minor = s.windows_minor;
    info.windows_build = s.windows_build;
    info.windows_version_query_succeeded = q;
    info.supported_install_target = v.supported_install_target;
    info.windows_midi_services_supported_by_os = d;
    info.windows_midi_services_installer_offer = d;
    if (!d)
        info.install_url.clear();
    info.winmm_available = w;
    info.service_installed = d && s.service_installed;
    info.sdk_initialized = d && s.sdk_initialized;
    info.bootstrapper_compatible = d && s.bootstrapper_compatible;
    info.service_available = d && s.service_available;
    // Below the supported build, the MIDI Services fields are blanked whatever the record holds,
    // so the version text becomes "0.0.0". The WinMM fields pass through unchanged.
    info.runtime_major = d ? s.runtime_major : 0;
    info.runtime_minor = d ? s.runtime_minor : 0;
    info.runtime_patch = d ? s.runtime_patch : 0;
    info.runtime_version = std::to_string(info.runtime_major) + "." +
                           std::to_string(info.runtime_minor) + "." +
                           std::to_string(info.runtime_patch);
    info.modern_endpoint_count = d ? s.modern_endpoint_count : 0;
    info.legacy_only_endpoint_count = s.legacy_only_endpoint_count;

    auto set = [&](std::uint8_t id, const char* mode, std::string reason) {
        info.mode_id = id;
        info.mode = mode;
        info.reason = std::move(reason);
    };
    // The first match wins, so order matters. On build 22000 with a compatible runtime, two
    // legacy-only ports give mode 3 and none gives mode 2. If the runtime is too old but WinMM is
    // there, the result is mode 1 with the probe's failure text in front of "; WinMM selected".
    if (!d && w && q)
        set(1, "LegacyMode", "Windows MIDI Services requires Windows 11; WinMM selected");
    else if (!d && w)
        set(1, "LegacyMode", "Windows version query failed; WinMM selected");
    else if (compatible && s.legacy_only_endpoint_count > 0)
        set(3, "HybridLegacyMode", "compatible MIDI Services plus legacy-only WinMM ports");
    else if (compatible)
        set(2, "FullWindowsMidiServicesMode", "compatible MIDI Services runtime selected");
    else if (w && !r.empty())
        set(1, "LegacyMode", r + "; WinMM selected");
    else if (w)
        set(1, "LegacyMode", "Windows MIDI Services unavailable; WinMM selected");
    else if (!d && q)
        set(0, "Unavailable", "Windows MIDI Services requires Windows 11; WinMM unavailable");
    else if (!d)
        set(0, "Unavailable", "Windows version query failed; WinMM unavailable");
    else if (!r.empty())
        set(0, "Unavailable", r);
    else
        set(0, "Unavailable", "neither Windows MIDI backend is available");
    return info;
}

} // namespace sorvel
