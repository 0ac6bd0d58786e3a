// The owner's MIDI Services session: endpoint records and connections, the WinMM enrichment,
// the endpoint watcher and the teardown used by shutdown, restarts and reconciliation.
#include "engine/midi/windows_midi_backend_impl.h"
#include "engine/platform/clock.h"
#include "engine/platform/text.h"

namespace sorvel {

namespace {

using sim::midi2::WatcherEventKind;

struct GroupRecord {
    bool active = false;
    bool input = false;
    bool output = false;
    std::string name;
    std::string protocol;
};

// Merges one block into the groups it spans. Flags are only ever set, so an input block and an
// output block on the same group make it both. Direction 2 gives an input, 1 an output, and other
// values both; the first non-empty name stays.
void mark_groups(std::array<GroupRecord, 16>& groups, std::uint8_t first, std::uint8_t count,
                 std::uint8_t direction, const std::u16string& name) {
    for (unsigned j = 0; j < count; ++j) {
        const unsigned g = first + j;
        // Groups run from 0 to 15: a block with first 14 and count 4 marks 14 and 15 and stops, so
        // the array is not overrun.
        if (g > 15)
            break;
        GroupRecord& group = groups[g];
        group.active = true;
        if (group.name.empty())
            group.name = wide_to_utf8(name);
        if (direction == 2) {
            group.input = true;
        } else if (direction == 1) {
            group.output = true;
        } else {
            group.input = true;
            group.output = true;
        }
    }
}

} // namespace

// Marks the records from index first onwards as unusable but leaves them in the list, so an
// endpoint that failed to connect is still listed while find_output passes it over.
void WindowsMidiBackend::Impl::clear_available_from(std::size_t first,
                                                    std::vector<WindowsMidiEndpointInfo>& list) {
    for (std::size_t i = first; i < list.size(); ++i)
        list[i].available = false;
}

// Builds one record per active group of each endpoint, then opens one connection per endpoint
// shared by those records. A failed connection costs only that endpoint its availability; the loop
// goes on with the next.
std::vector<WindowsMidiEndpointInfo>
WindowsMidiBackend::Impl::create_modern_connections(sim::midi2::MidiSession& session) {
    const auto endpoints = sim::midi2::find_all_endpoints(1, 3);
    std::vector<WindowsMidiEndpointInfo> result;
    result.reserve(endpoints.size() * 2);
    for (const auto& endpoint : endpoints) {
        const std::u16string device_id = endpoint.endpoint_device_id();
        const std::string id = wide_to_utf8(device_id);
        const std::string instance_id = wide_to_utf8(endpoint.device_instance_id());
        const std::string name = wide_to_utf8(endpoint.name());
        // Both the record ids and the group ids of the connection are hashed from this base, and
        // send_to_midi_services finds the connection by comparing them, so the two key strings
        // must stay alike.
        const std::string key_base = "midi-services:" + lowercase_key(id);

        // Each optional property is read in its own try block, so one that throws keeps its
        // default and the others are still read.
        sim::midi2::TransportInfo transport;
        try {
            transport = endpoint.transport_info();
        } catch (...) {
        }
        std::string user_name;
        try {
            user_name = wide_to_utf8(endpoint.user_name());
        } catch (...) {
        }
        std::uint8_t native_format = 0;
        try {
            native_format = endpoint.native_data_format();
        } catch (...) {
        }

        std::array<GroupRecord, 16> groups{};
        try {
            for (const auto& block : endpoint.function_blocks())
                if (block.active)
                    mark_groups(groups, block.first_group, block.group_count, block.direction,
                                block.name);
        } catch (...) {
        }
        try {
            for (const auto& block : endpoint.group_terminal_blocks()) {
                mark_groups(groups, block.first_group, block.group_count, block.direction,
                            block.name);
                if (block.protocol == 0)
                    continue;
                // send_to_midi_services lowercases this text and looks for "midi 2.0" in it before
                // it passes a type 4 packet, so the wording decides what may be sent.
                const char* protocol = block.protocol == 0x11 || block.protocol == 0x12
                                           ? "MIDI 2.0 UMP"
                                           : "MIDI 1.0 in UMP";
                for (unsigned j = 0; j < block.group_count && block.first_group + j <= 15; ++j)
                    groups[block.first_group + j].protocol = protocol;
            }
        } catch (...) {
        }
        // An endpoint that reports no active group still gets one record, group 0 in both
        // directions, and so can be selected.
        if (std::none_of(groups.begin(), groups.end(), [](const auto& g) { return g.active; }))
            groups[0] = {true, true, true, {}, {}};

        // Index of this endpoint's first record: with 5 records already present and 2 active
        // groups it is 5, and a failure below clears entries 5 and 6.
        const std::size_t first = result.size();
        for (unsigned g = 0; g < 16; ++g) {
            const GroupRecord& group = groups[g];
            if (!group.active)
                continue;
            WindowsMidiEndpointInfo r;
            r.stable_key = key_base + ":group=" + std::to_string(g);
            r.unique_id = stable_key_hash(r.stable_key);
            r.name = name;
            if (!group.name.empty() && group.name != name)
                r.name += " \u2014 " + group.name;
            r.manufacturer = wide_to_utf8(transport.manufacturer_name);
            r.backend = "WindowsMidiServices";
            r.protocol = !group.protocol.empty() ? group.protocol
                         : native_format == 2    ? "MIDI 2.0 UMP"
                         : native_format == 1    ? "MIDI 1.0 in UMP"
                                                 : "UMP";
            r.transport = transport.transport_name.empty() ? "Windows MIDI Services"
                                                           : wide_to_utf8(transport.transport_name);
            r.endpoint_device_id = id;
            r.device_interface_id = id;
            r.device_instance_id = instance_id;
            r.hardware_id = "VID=" + std::to_string(transport.vendor_id) +
                            ";PID=" + std::to_string(transport.product_id);
            r.product_name = wide_to_utf8(transport.product_name);
            r.user_name = user_name;
            r.identity_strength = "endpoint-device-id+group";
            r.group = g;
            r.input = group.input;
            r.output = group.output;
            r.available = true;
            result.push_back(std::move(r));
        }

        try {
            auto context = std::make_unique<UmpConnectionContext>();
            // The native clock is read between two counter reads and paired with their midpoint:
            // before 1000 and after 1040 give 1020, so the pairing is off by at most half the gap.
            // Adding half the difference also avoids overflowing a sum.
            const std::uint64_t before = qpc_now();
            const std::uint64_t clock_now = sim::midi2::midi_clock_now();
            const std::uint64_t clock_frequency = sim::midi2::midi_clock_frequency();
            const std::uint64_t after = qpc_now();
            context->mapper.base_native = clock_now;
            context->mapper.base_qpc = after < before ? after : before + (after - before) / 2;
            context->mapper.native_frequency = clock_frequency;
            context->mapper.qpc_frequency = static_cast<std::uint64_t>(counter_frequency);
            for (unsigned k = 0; k < 16; ++k)
                context->group_unique_ids[k] =
                    stable_key_hash(key_base + ":group=" + std::to_string(k));
            auto connection = session.create_endpoint_connection(device_id);
            if (!connection) {
                clear_available_from(first, result);
                continue;
            }
            context->connection = connection;
            UmpConnectionContext* raw = context.get();
            // The handler is added before open so that messages arriving at once find it. It holds
            // a raw pointer, which stays valid when the unique_ptr moves into ump_connections,
            // because the context itself does not move.
            context->message_token = connection->add_message_received(
                [this, raw](const sim::midi2::MidiMessage& m) { on_message_received(raw, m); });
            context->subscribed = true;
            if (connection->open()) {
                std::lock_guard lock(input_mutex);
                ump_connections.push_back(std::move(context));
            } else {
                // The handler goes before the context is destroyed at the end of this block, since
                // it points at that context.
                connection->remove_message_received(context->message_token);
                context->subscribed = false;
                context->connection.reset();
                clear_available_from(first, result);
            }
        } catch (...) {
            clear_available_from(first, result);
        }
    }
    return result;
}

// Ties WinMM records to MIDI Services endpoints, first by port index and, when that finds nothing
// or throws, by name. Exceptions are swallowed, so the record stays in the list with less
// identity.
void WindowsMidiBackend::Impl::enrich_winmm_endpoints(std::vector<WindowsMidiEndpointInfo>& list) {
    for (auto& r : list) {
        if (r.backend != "WinMM")
            continue;
        const bool output = r.output;
        try {
            if (auto endpoint =
                    sim::midi2::find_endpoint_for_winmm_port(r.winmm_device_index, output)) {
                r.endpoint_device_id = wide_to_utf8(endpoint->endpoint_device_id());
                if (r.device_instance_id.empty())
                    r.device_instance_id = wide_to_utf8(endpoint->device_instance_id());
                // Exactly one associated port must carry this device index; with none or several
                // the record is marked ambiguous, though the endpoint id is kept.
                int count = 0;
                for (const auto& port : endpoint->associated_winmm_ports(output, 1))
                    if (port.winmm_index == r.winmm_device_index) {
                        ++count;
                        r.group = port.group_index;
                    }
                if (count != 1)
                    r.identity_ambiguous = true;
                continue;
            }
        } catch (...) {
        }
        try {
            const auto ids =
                sim::midi2::find_endpoint_ids_by_winmm_name(utf8_to_wide(r.name), output);
            if (ids.size() == 1)
                r.endpoint_device_id = wide_to_utf8(ids[0]);
            else
                r.identity_ambiguous = true;
        } catch (...) {
        }
    }
}

// The watcher starts before the endpoints are enumerated, so a device that comes or goes during
// create_modern_connections can still leave an event in the queue and lead to a rescan.
void WindowsMidiBackend::Impl::start_session(ModernSessionState& state) {
    state.session = sim::midi2::create_session(u"Sorvel Studio");
    state.watcher = sim::midi2::create_endpoint_watcher();
    subscribe_watcher(*state.watcher, state.watcher_tokens);
    state.watcher->start();
    state.watcher_running = true;
    state.endpoints = create_modern_connections(*state.session);
}

// Ties each event kind to its member function and keeps the tokens in table order for
// stop_watcher. The handlers capture this, so they must be removed before the Impl is destroyed.
void WindowsMidiBackend::Impl::subscribe_watcher(sim::midi2::EndpointWatcher& watcher,
                                                 WatcherTokens& tokens) {
    using Handler = void (Impl::*)(const sim::midi2::WatcherEvent&);
    static constexpr std::pair<WatcherEventKind, Handler> kHandlers[] = {
        {WatcherEventKind::Added, &Impl::on_watcher_added},
        {WatcherEventKind::Removed, &Impl::on_watcher_removed},
        {WatcherEventKind::Updated, &Impl::on_watcher_updated},
        {WatcherEventKind::EnumerationCompleted, &Impl::on_watcher_enumeration_completed},
        {WatcherEventKind::Stopped, &Impl::on_watcher_stopped}};
    for (std::size_t i = 0; i < 5; ++i) {
        const Handler handler = kHandlers[i].second;
        tokens.tokens[i] = watcher.add_handler(
            kHandlers[i].first, [this, handler](const auto& event) { (this->*handler)(event); });
    }
    tokens.subscribed = true;
}

// Removes the handlers before stopping, then drops the watcher even if stop throws. Without a
// watcher it returns at once, so a second call does nothing.
void WindowsMidiBackend::Impl::stop_watcher(ModernSessionState& state) {
    if (!state.watcher)
        return;
    if (state.watcher_tokens.subscribed) {
        for (std::uint64_t token : state.watcher_tokens.tokens)
            state.watcher->remove_handler(token);
        state.watcher_tokens.subscribed = false;
    }
    try {
        state.watcher->stop();
    } catch (...) {
    }
    state.watcher.reset();
    state.watcher_running = false;
}

void WindowsMidiBackend::Impl::close_session(ModernSessionState& state) {
    if (!state.session)
        return;
    try {
        state.session->close();
    } catch (...) {
    }
    state.session.reset();
}

// Detaches the message handlers first, then lets the connections go, then forgets the records. The
// inner block ends before release_connections because that takes input_mutex itself.
void WindowsMidiBackend::Impl::disconnect_all(ModernSessionState& state) {
    {
        std::lock_guard lock(input_mutex);
        for (auto& context : ump_connections)
            if (context->subscribed) {
                context->connection->remove_message_received(context->message_token);
                context->subscribed = false;
            }
    }
    release_connections();
    state.endpoints.clear();
}

// Each connection is let go before fold_closed sees its context, and the contexts are destroyed
// only after that, all under input_mutex, which send_to_midi_services holds while it sends.
void WindowsMidiBackend::Impl::release_connections() {
    std::lock_guard lock(input_mutex);
    for (auto& context : ump_connections) {
        context->connection.reset();
        fold_closed(*context);
    }
    ump_connections.clear();
}

// Watcher handlers run on SDK threads: they take only the queue's mutex, then wake the owner.

void WindowsMidiBackend::Impl::on_watcher_added(const sim::midi2::WatcherEvent& event) {
    std::u16string id;
    // Tells an unreadable id apart from an empty one: while it is false post gets null and the
    // event is stored with no id, which still asks for a rescan.
    bool have_id = false;
    try {
        if (event.added && !event.fail_id_read) {
            id = event.added->endpoint_device_id();
            have_id = true;
        }
    } catch (...) {
    }
    delta_queue.post(1, have_id ? id.c_str() : nullptr, id.size());
    state_cv.notify_all();
}

void WindowsMidiBackend::Impl::on_watcher_removed(const sim::midi2::WatcherEvent& event) {
    // With a null id post ignores the length, so the size passed beside it does not matter.
    delta_queue.post(2, event.fail_id_read ? nullptr : event.id.c_str(), event.id.size());
    state_cv.notify_all();
}

void WindowsMidiBackend::Impl::on_watcher_updated(const sim::midi2::WatcherEvent& event) {
    delta_queue.post(3, event.fail_id_read ? nullptr : event.id.c_str(), event.id.size());
    state_cv.notify_all();
}

void WindowsMidiBackend::Impl::on_watcher_enumeration_completed(const sim::midi2::WatcherEvent&) {
    delta_queue.post(4, nullptr, 0);
    state_cv.notify_all();
}

void WindowsMidiBackend::Impl::on_watcher_stopped(const sim::midi2::WatcherEvent&) {
    delta_queue.post(5, nullptr, 0);
    state_cv.notify_all();
}


} // namespace sorvel
