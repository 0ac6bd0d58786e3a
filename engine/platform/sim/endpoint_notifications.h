#pragma once
// Endpoint change notifications of the simulated audio system: the notification-client
// interface (shaped like IMMNotificationClient), and the hub that delivers queued changes to the
// registered clients, in the order they happened, on one delivery thread of its own (as Windows
// calls its clients on system threads, never on the thread that changed the device).
#include "engine/platform/sim/wasapi_records.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorvel::sim {

struct PropertyKey {
    Guid format_id;
    std::uint32_t property_id;
};

// PKEY_AudioEngine_DeviceFormat: the shared-mode mix format changed.
inline constexpr PropertyKey kPropertyDeviceFormat{
    {0xf19f064d, 0x082c, 0x4e27, {0xbc, 0x73, 0x68, 0x82, 0xa1, 0xbb, 0x8e, 0x4c}}, 0};

// IUnknown and IMMNotificationClient interface ids.
inline constexpr Guid kIidUnknown{
    0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr Guid kIidMmNotificationClient{
    0x7991eec9, 0x7e89, 0x4d85, {0x83, 0x90, 0x6c, 0x70, 0x3c, 0xec, 0x60, 0xc0}};

inline bool same_guid(const Guid& a, const Guid& b) noexcept {
    return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
           std::equal(std::begin(a.data4), std::end(a.data4), std::begin(b.data4));
}

// A registered client. The hub holds a reference (add_ref) across each callback; callbacks run on
// the hub's delivery thread, one at a time, with zero-terminated UTF-16 endpoint ids.
class MmNotificationClient {
public:
    virtual Hresult query_interface(const Guid& iid, void** out) = 0;
    virtual std::uint32_t add_ref() = 0;
    virtual std::uint32_t release() = 0;
    virtual Hresult on_device_state_changed(const char16_t* id, std::uint32_t state) = 0;
    virtual Hresult on_device_added(const char16_t* id) = 0;
    virtual Hresult on_device_removed(const char16_t* id) = 0;
    virtual Hresult on_default_device_changed(DataFlow flow, Role role, const char16_t* id) = 0;
    virtual Hresult on_property_value_changed(const char16_t* id, PropertyKey key) = 0;

protected:
    ~MmNotificationClient() = default; // released through release(), never deleted directly
};

enum class EndpointChange : std::uint8_t { State, Added, Removed, Default, Property };

struct EndpointNotice {
    EndpointChange change = EndpointChange::State;
    std::u16string id;
    std::uint32_t state = 0;
    DataFlow flow = DataFlow::Render;
    Role role = Role::Console;
    PropertyKey key{};
};

class NotificationHub {
public:
    NotificationHub() = default;
    // Joins the delivery thread; undelivered notices are dropped.
    ~NotificationHub();
    NotificationHub(const NotificationHub&) = delete;
    NotificationHub& operator=(const NotificationHub&) = delete;

    // [any] Adds a client (starting the delivery thread on first use); false when registered.
    bool add(MmNotificationClient* client);
    // [any] Removes a client and returns once no callback into it runs (at once when called from
    // inside one of its callbacks); false when it was not registered.
    bool remove(MmNotificationClient* client);
    // [any] Queues a notice for the clients registered now (those still registered when it is
    // delivered get it); without clients it is dropped.
    void post(EndpointNotice notice);
    // [any] Returns once every notice posted before the call has been delivered.
    void wait_delivered();
    // [any] Drops notices not yet delivered (a world reset).
    void drop_pending();

private:
    void delivery_main();
    static void deliver(MmNotificationClient* client, const EndpointNotice& notice);

    std::mutex mutex_;
    std::condition_variable wake_;      // delivery thread: new notice or shutdown
    std::condition_variable delivered_; // waiters: a notice (or a callback) finished
    struct Pending {
        EndpointNotice notice;
        std::vector<MmNotificationClient*> targets;
    };
    std::deque<Pending> pending_;
    std::vector<MmNotificationClient*> clients_;
    MmNotificationClient* in_callback_ = nullptr; // the client inside a callback now
    std::uint64_t posted_ = 0;
    std::uint64_t finished_ = 0;
    bool stopping_ = false;
    std::thread::id delivery_id_;
    std::thread thread_;
};

} // namespace sorvel::sim
