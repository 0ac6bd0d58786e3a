/*
 * Queues endpoint changes and delivers them to clients from one thread, which the first add
 * starts. post pairs each notice with a copy of the client list; delivery_main takes notices in
 * order, skips clients removed since, and calls the rest with mutex_ released. posted_ and
 * finished_ count notices under mutex_, so a waiter can tell when those before it are done.
 */
#include "engine/platform/sim/endpoint_notifications.h"

#include "engine/platform/thread.h"

#include <algorithm>

namespace sorvel::sim {

NotificationHub::~NotificationHub() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

bool NotificationHub::add(MmNotificationClient* client) {
    std::lock_guard lock(mutex_);
    if (!client || std::find(clients_.begin(), clients_.end(), client) != clients_.end())
        return false;
    clients_.push_back(client);
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { delivery_main(); });
        // Set while mutex_ is held, which delivery_main needs before any callback, so callbacks
        // already see the right id.
        delivery_id_ = thread_.get_id();
    }
    return true;
}

bool NotificationHub::remove(MmNotificationClient* client) {
    std::unique_lock lock(mutex_);
    const auto it = std::find(clients_.begin(), clients_.end(), client);
    if (it == clients_.end())
        return false;
    clients_.erase(it);
    // On the delivery thread this wait would never end: in_callback_ is cleared only after the
    // callback returns.
    if (std::this_thread::get_id() != delivery_id_)
        delivered_.wait(lock, [&] { return in_callback_ != client; });
    return true;
}

void NotificationHub::post(EndpointNotice notice) {
    {
        std::lock_guard lock(mutex_);
        if (clients_.empty())
            return;
        pending_.push_back(Pending{std::move(notice), clients_});
        ++posted_;
    }
    wake_.notify_one();
}

void NotificationHub::wait_delivered() {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable() || std::this_thread::get_id() == delivery_id_)
        return;
    // Later posts don't prolong the wait: with posted_ at 5, it ends once finished_ reaches 5.
    const std::uint64_t target = posted_;
    delivered_.wait(lock, [&] { return finished_ >= target || stopping_; });
}

void NotificationHub::drop_pending() {
    {
        std::lock_guard lock(mutex_);
        // Dropped notices count as finished, or wait_delivered would hang. One already being
        // delivered has left pending_ and is counted by delivery_main.
        finished_ += pending_.size();
        pending_.clear();
    }
    delivered_.notify_all();
}

void NotificationHub::delivery_main() {
    set_current_thread_name("sim-mm-notify");
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
        if (stopping_)
            return;
        const Pending pending = std::move(pending_.front());
        pending_.pop_front();
        const EndpointNotice& notice = pending.notice;
        // Each client is called without the hub's lock (a callback may register, post or wait);
        // the reference taken first keeps it alive across its callback.
        for (MmNotificationClient* client : pending.targets) {
            // The lock is held from this check through add_ref, so remove cannot come between
            // them.
            if (std::find(clients_.begin(), clients_.end(), client) == clients_.end())
                continue; // removed meanwhile
            in_callback_ = client;
            client->add_ref();
            lock.unlock();
            deliver(client, notice);
            // in_callback_ is still set here, so a remove on another thread also waits for this
            // release.
            client->release();
            lock.lock();
            in_callback_ = nullptr;
            delivered_.notify_all();
        }
        ++finished_;
        delivered_.notify_all();
    }
}

void NotificationHub::deliver(MmNotificationClient* client, const EndpointNotice& n) {
    const char16_t* id = n.id.c_str();
    switch (n.change) {
    case EndpointChange::State:
        client->on_device_state_changed(id, n.state);
        break;
    case EndpointChange::Added:
        client->on_device_added(id);
        break;
    case EndpointChange::Removed:
        client->on_device_removed(id);
        break;
    case EndpointChange::Default:
        // Only this change turns an empty id into null; the others pass an empty string.
        client->on_default_device_changed(n.flow, n.role, n.id.empty() ? nullptr : id);
        break;
    case EndpointChange::Property:
        client->on_property_value_changed(id, n.key);
        break;
    }
}

} // namespace sorvel::sim
