#pragma once
// The application's one object for host interfaces, devices, Windows audio endpoints and
// endpoint change notifications. It belongs to the thread that built it (a thread of the COM
// multithreaded apartment); every member but owner_thread_id refuses other threads with
// std::runtime_error "Windows audio control call crossed its owning thread".
//
// While it lives it keeps the audio library initialised (its own holder), holds the device
// enumerator and has its notification client registered: the system's notification threads
// offer each change to a 256-record ring, which the owner drains.
#include "engine/devices/device_lists.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sorvel {

namespace sim {
class AudioSystem;
}
class AudioLibraryHolder;
class WindowsNotificationClient;

struct WindowsEndpointInfo {
    std::string stable_id;
    std::string friendly_name;
    std::string flow; // "render", "capture", "unknown", or empty when unreadable
    std::uint32_t state = 0;
    bool default_console = false;
    bool default_multimedia = false;
    bool default_communications = false;
    std::int32_t mix_channels = 0;
    std::int32_t mix_bits_per_sample = 0;
    std::int32_t mix_sample_rate = 0;
    std::int64_t default_period_100ns = 0;
    std::int64_t minimum_period_100ns = 0;
    std::string native_error;
};

struct WindowsDeviceNotification {
    std::uint64_t sequence = 0;
    std::string kind;
    std::string stable_id;
    std::string flow;
    std::string role;
    std::uint32_t state = 0;
    std::uint32_t property_id = 0;
    std::uint32_t callback_thread_id = 0;
};

struct WindowsNotificationStats {
    std::uint64_t callback_count = 0;
    std::uint64_t dropped_count = 0;
    std::uint64_t queued_count = 0;
    std::uint32_t last_callback_thread_id = 0;
    std::uint32_t owner_thread_id = 0;
    bool registered = false;
};

class WindowsAudioControlBackend {
public:
    // [control] Builds the backend on the calling thread, which becomes its owner. Throws
    // std::runtime_error when that thread is not in the multithreaded apartment, when the audio
    // library fails to initialise, or when the enumerator or the registration fails (undoing
    // what it did).
    WindowsAudioControlBackend();
    // [control] On the owner: shutdown(), errors swallowed. On any other thread: releases
    // nothing (the library stays initialised and the client registered, on purpose).
    ~WindowsAudioControlBackend();
    WindowsAudioControlBackend(const WindowsAudioControlBackend&) = delete;
    WindowsAudioControlBackend& operator=(const WindowsAudioControlBackend&) = delete;

    // [any] The owner's thread id; no owner check.
    std::uint32_t owner_thread_id() const noexcept { return owner_thread_id_; }

    // [control, owner] "MTA" when the owner is in the multithreaded apartment, else "unknown".
    std::string apartment() const;
    // [control, owner] The audio library's lists (the devices with endpoint details).
    std::vector<AudioHostApiInfo> host_apis() const;
    std::vector<AudioDeviceInfo> devices() const;
    // [control, owner] Every endpoint of both flows in every state, in enumeration order; empty
    // after shutdown. Throws std::runtime_error when enumeration or its count fails.
    std::vector<WindowsEndpointInfo> endpoints() const;
    // [control, owner] At most `maximum` (1024 at most) notifications, oldest first.
    std::vector<WindowsDeviceNotification> drain_notifications(std::uint64_t maximum);
    // [control, owner]
    WindowsNotificationStats notification_stats() const;
    // [control, owner] Offers one synthetic notification as a system callback would.
    // std::invalid_argument "unknown Windows notification kind" for a kind other than state,
    // added, removed, default or property (any case); std::runtime_error "Windows notification
    // client is not active" after shutdown.
    void inject_notification_for_test(const std::string& kind, const std::string& stable_id,
                                      const std::string& flow, const std::string& role,
                                      std::uint32_t state, std::uint32_t property_id);
    // [control, owner] Unregisters the client, releases the enumerator and gives back the
    // library; a second call does nothing. Throws the termination error first, then an
    // unregistration error (the client is then left alive, unowned).
    void shutdown();

private:
    void check_owner() const;

    sim::AudioSystem* enumerator_ = nullptr;      // null after shutdown
    WindowsNotificationClient* client_ = nullptr; // one reference; null after shutdown
    std::uint32_t owner_thread_id_ = 0;
    bool library_initialised_ = false;
    bool registered_ = false;
    // Heap-held so that a destruction off the owner thread can leave the library initialised.
    std::unique_ptr<AudioLibraryHolder> holder_;
};

} // namespace sorvel
