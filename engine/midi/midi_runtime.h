#pragma once
// What the machine offers for MIDI (Windows version, the MIDI Services service and its App SDK
// runtime) and the runtime status that the backend derives from it.
#include <cstdint>
#include <memory>
#include <string>

namespace sorvel {

namespace sim {
class MidiRuntimeInitializerObject;
}

// The vendor's download link of the latest Windows MIDI Services App SDK runtime installer.
inline constexpr const char* kMidiServicesInstallerUrl =
    "https://aka.ms/MidiServicesLatestSdkRuntimeInstaller_Directx64";

struct WindowsVersionInfo {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    bool query_succeeded = false;
    bool supported_install_target = false;
    bool windows_midi_services_supported_by_os = false;
};

// The capability record the owner thread keeps up to date; the field names are also the keys
// that the capability test function reads.
struct WindowsMidiRuntimeState {
    std::uint32_t windows_major = 10;
    std::uint32_t windows_minor = 0;
    std::uint32_t windows_build = 22000;
    bool windows_version_query_succeeded = true;
    bool winmm_available = false;
    bool service_installed = false;
    bool sdk_initialized = false;
    bool version_query_succeeded = false;
    bool bootstrapper_compatible = false;
    bool service_available = false;
    std::uint16_t runtime_major = 0;
    std::uint16_t runtime_minor = 0;
    std::uint16_t runtime_patch = 0;
    std::uint32_t modern_endpoint_count = 0;
    std::uint32_t legacy_only_endpoint_count = 0;
    std::string failure_reason;
};

// The runtime status callers read; a plain value, replaced whole by every publication.
struct WindowsMidiRuntimeInfo {
    std::uint8_t mode_id = 0;
    std::string mode = "Unavailable";
    std::string reason;
    std::string apartment = "not-started";
    std::uint32_t owner_thread_id = 0;
    std::uint32_t caller_thread_id = 0;
    bool owner_is_mta = false;
    std::uint32_t windows_major = 0;
    std::uint32_t windows_minor = 0;
    std::uint32_t windows_build = 0;
    bool windows_version_query_succeeded = false;
    bool supported_install_target = false;
    bool windows_midi_services_supported_by_os = false;
    bool windows_midi_services_installer_offer = false;
    bool winmm_available = false;
    bool service_installed = false;
    bool sdk_initialized = false;
    bool bootstrapper_compatible = false;
    bool service_available = false;
    std::uint16_t runtime_major = 0;
    std::uint16_t runtime_minor = 0;
    std::uint16_t runtime_patch = 0;
    std::string runtime_version;
    std::string compile_sdk_version = "1.0.17-rc.4.25";
    std::string install_url = kMidiServicesInstallerUrl;
    std::uint32_t modern_endpoint_count = 0;
    std::uint32_t legacy_endpoint_count = 0;
    std::uint32_t legacy_only_endpoint_count = 0;
    std::uint64_t inventory_revision = 0;
    std::uint64_t inventory_delta_count = 0;
    std::uint64_t inventory_delta_drops = 0;
    bool watcher_running = false;
    bool shutdown_complete = false;
};

// [any] The thresholds applied to given numbers; with query_succeeded false both flags are
// false and the numbers are kept.
WindowsVersionInfo make_windows_version_info(std::uint32_t major, std::uint32_t minor,
                                             std::uint32_t build, bool query_succeeded);

// [midi] The running system's version; all zero and false when the query fails.
WindowsVersionInfo query_windows_version();

// [midi] Whether HKEY_CLASSES_ROOT\CLSID\<class id>\InprocServer32 exists.
bool probe_com_class_registered(const std::u16string& class_id);

// Holder of the App SDK runtime initializer object. Owner thread only.
class MidiSdkRuntimeInitializer {
public:
    MidiSdkRuntimeInitializer();
    ~MidiSdkRuntimeInitializer();
    MidiSdkRuntimeInitializer(const MidiSdkRuntimeInitializer&) = delete;
    MidiSdkRuntimeInitializer& operator=(const MidiSdkRuntimeInitializer&) = delete;

    // [midi] Creates the object when none is held; true when one was created now.
    bool create();
    // [midi] True when the held object's runtime is at least the given version.
    bool check_version(std::uint16_t major, std::uint16_t minor, std::uint16_t patch);
    // [midi] True when the held object could make the service available.
    bool ensure_service_available();
    // [midi] Releases the object.
    void shut_down();
    // [midi]
    bool holds_object() const { return object_ != nullptr; }
    const std::u16string& installer_url() const { return installer_url_; }

private:
    std::unique_ptr<sim::MidiRuntimeInitializerObject> object_;
    std::u16string installer_url_;
};

// [midi] The capability probe of a system that supports MIDI Services: fills the service, SDK,
// runtime and failure fields of `state` and leaves the held initializer in `initializer`.
void probe_midi_services(WindowsMidiRuntimeState& state, MidiSdkRuntimeInitializer& initializer);

} // namespace sorvel
