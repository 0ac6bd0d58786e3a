// Publication of the endpoint inventory, and the input and output selections.
#include "engine/midi/windows_midi_backend_impl.h"
#include "engine/platform/thread.h"

#include <algorithm>

namespace sorvel {

namespace {

// Holds the endpoint list that callers read and the selections they make, all guarded by
// state_mutex. The owner thread hands in a fresh list, which is sorted, marked and compared with
// the previous one to decide whether the revision rises. Input selections are requests: a caller
// raises a generation number, wakes the owner and waits a limited time for it to be applied.
// Output selections take effect at once by starting a new budget selection and dropping older
// packets from the inbox, without waiting.
constexpr double kSelectionWaitSeconds = 2.0;

void mark_selected(std::vector<WindowsMidiEndpointInfo>& list, std::uint64_t input,
                   std::uint64_t output) {
    for (auto& r : list)
        r.selected = r.input ? (input == 0 || input == r.unique_id) : output == r.unique_id;
}

} // namespace

bool WindowsMidiBackend::Impl::publish_inventory(std::vector<WindowsMidiEndpointInfo> list,
                                                 WindowsMidiRuntimeInfo status) {
    list = deduplicate_midi_endpoints(std::move(list));
    // A fixed order by name, then stable_key, lets the element-by-element comparison below ignore
    // a mere change in enumeration order.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return a.name != b.name ? a.name < b.name : a.stable_key < b.stable_key;
    });
    std::lock_guard lock(state_mutex);
    // The identity is resolved against each new list, so the selection follows a device whose
    // unique id has changed.
    selected_input = WindowsMidiBackend::resolve_selection(list, selected_input_identity).unique_id;
    mark_selected(list, selected_input, selected_output);
    status.legacy_endpoint_count =
        static_cast<std::uint32_t>(std::count_if(list.begin(), list.end(), [](const auto& r) {
            return r.backend == "WinMM" && r.available;
        }));
    bool changed = true;
    // Revision 0 means nothing was published yet, so the first list gives 1 even when it is empty.
    // After that an identical list keeps the number and returns false. The size test must come
    // first, since std::equal reads as many elements of published as list has.
    if (inventory_revision == 0)
        inventory_revision = 1;
    else if (list.size() != published.size() ||
             !std::equal(list.begin(), list.end(), published.begin()))
        ++inventory_revision;
    else
        changed = false;
    status.inventory_revision = inventory_revision;
    status.inventory_delta_count = inventory_deltas_drained;
    status.inventory_delta_drops = delta_queue.drops();
    // Replaced last, because the comparison above needs the previous list.
    published = std::move(list);
    runtime_status = std::move(status);
    return changed;
}

std::vector<WindowsMidiEndpointInfo> WindowsMidiBackend::endpoints() const {
    std::lock_guard lock(impl_->state_mutex);
    std::vector<WindowsMidiEndpointInfo> list = impl_->published;
    // The test destination is added to the returned copy only. It never enters published, so its
    // coming or going does not raise the inventory revision.
    if (impl_->test_destination_active) {
        WindowsMidiEndpointInfo r;
        r.unique_id = kMidiTestOutputId;
        r.stable_key = "virtual-output:sorvel-owner-sink";
        r.name = impl_->test_destination_name;
        r.manufacturer = "Sorvel Studio";
        r.backend = "SorvelVirtualOutput";
        r.protocol = "MIDI 2.0 UMP";
        r.transport = "In-process bounded owner queue";
        r.identity_strength = "process-generation";
        r.output = true;
        r.available = true;
        r.selected = impl_->selected_output == kMidiTestOutputId;
        list.push_back(std::move(r));
    }
    return list;
}

std::uint64_t WindowsMidiBackend::inventory_revision() const {
    std::lock_guard lock(impl_->state_mutex);
    return impl_->inventory_revision;
}

void WindowsMidiBackend::set_input(std::uint64_t unique_id) {
    SORVEL_ASSERT_NOT_REALTIME();
    Impl& impl = *impl_;
    std::uint64_t target = 0;
    {
        std::lock_guard lock(impl.state_mutex);
        impl.selected_input = unique_id;
        std::string identity;
        if (unique_id != 0) {
            // Stands in as the identity when no published input has this id, for example
            // "legacy-unique-id:7" for 7. A matching input replaces it with its stable_key.
            identity = "legacy-unique-id:" + std::to_string(unique_id);
            for (const auto& r : impl.published)
                if (r.input && r.unique_id == unique_id) {
                    identity = r.stable_key;
                    break;
                }
        }
        impl.selected_input_identity = std::move(identity);
        // The number of this very request, which the wait below uses to tell when the owner has
        // got that far.
        target = ++impl.requested_selection_generation;
    }
    impl.state_cv.notify_all();
    // The lock is taken again only after the block above released it and the owner was signalled;
    // the owner needs the same mutex to read the request.
    std::unique_lock lock(impl.state_mutex);
    impl.wait_for_selection(lock, kSelectionWaitSeconds, target);
}

void WindowsMidiBackend::set_input_identity(const std::string& identity) {
    SORVEL_ASSERT_NOT_REALTIME();
    Impl& impl = *impl_;
    std::uint64_t target = 0;
    {
        std::lock_guard lock(impl.state_mutex);
        impl.selected_input_identity = identity;
        // The id is resolved from the list published now; publish_inventory resolves the same
        // identity again for later lists.
        impl.selected_input = resolve_selection(impl.published, identity).unique_id;
        target = ++impl.requested_selection_generation;
    }
    impl.state_cv.notify_all();
    std::unique_lock lock(impl.state_mutex);
    impl.wait_for_selection(lock, kSelectionWaitSeconds, target);
}

std::uint64_t WindowsMidiBackend::selected_input() const {
    std::lock_guard lock(impl_->state_mutex);
    return impl_->selected_input;
}

std::string WindowsMidiBackend::selected_input_identity() const {
    std::lock_guard lock(impl_->state_mutex);
    return impl_->selected_input_identity;
}

void WindowsMidiBackend::set_output(std::uint64_t unique_id) {
    Impl& impl = *impl_;
    std::uint32_t selection = 0;
    {
        std::lock_guard lock(impl.state_mutex);
        // The id is stored without a check against the list. If no output matches, all published
        // outputs end up unselected.
        impl.selected_output = unique_id;
        for (auto& r : impl.published)
            if (r.output)
                r.selected = r.unique_id == unique_id;
        // What was queued for the previous selection no longer takes room: the inbox drops it
        // here, the owner drops the heap's share on its next pass.
        selection = impl.out.budget.start_selection();
    }
    // Called after state_mutex is released, with the number obtained under it, so the drop refers
    // to the selection this call started.
    impl.drop_inbox_of_earlier_selections(selection);
    impl.state_cv.notify_all();
}

std::uint64_t WindowsMidiBackend::selected_output() const {
    std::lock_guard lock(impl_->state_mutex);
    return impl_->selected_output;
}

} // namespace sorvel
