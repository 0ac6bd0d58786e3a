// The SFZ publication: samplers parsed off the graph hand their instruments to the live
// samplers at one block boundary, so a bank switch never silences the graph. The live
// samplers keep their identity, edges and queued events; the spent replacements (carrying the
// instruments the live samplers handed back) are freed by the publisher on its own thread.
#include "engine/core/audio_engine.h"

#include "engine/nodes/sfizz_node.h"
#include "engine/platform/thread.h"

#include <chrono>
#include <thread>

namespace sorvel {
namespace {

using Clock = std::chrono::steady_clock;

// How long the publisher waits for a block before it applies under the graph lock.
constexpr auto kSfzPublicationWait = std::chrono::milliseconds(500);

} // namespace

SfizzNode* AudioEngine::sfz_slot(SfzReplacementKind kind, std::uint64_t index) const noexcept {
    switch (kind) {
    case SfzReplacementKind::Preview:
        return sfizz_node_.get();
    case SfzReplacementKind::Track:
        return index < track_samplers_.size() ? track_samplers_[index].get() : nullptr;
    case SfzReplacementKind::Effect:
        return index < track_effect_samplers_.size() ? track_effect_samplers_[index].get()
                                                     : nullptr;
    }
    return nullptr;
}

bool AudioEngine::publish_prepared_sfz_replacements(std::vector<SfzReplacement> replacements,
                                                    std::optional<std::string> path) {
    SORVEL_ASSERT_NOT_REALTIME();
    // The list (and its nodes) is destroyed with this frame when the claim throws.
    claim_publication(sfz_, "SFZ");
    struct Claim {
        PublicationSlot& slot;
        ~Claim() { slot.release_claim(); }
    } claim{sfz_};

    for (const SfzReplacement& entry : replacements) {
        const SfizzNode* live = sfz_slot(entry.kind, entry.index);
        if (!live || !entry.node || !node_in_graph(live->id))
            return false;
    }
    TrackNodeState& t = tracks_;
    // Room for the spent nodes, so that retiring them below cannot fail after the apply.
    t.retired_samplers.reserve(t.retired_samplers.size() + replacements.size());
    t.pending_sfz_replacements = std::move(replacements);
    t.pending_sfz_has_path = path.has_value();
    t.pending_sfz_path = path ? std::move(*path) : std::string();
    t.sfz_applied = false;
    sfz_.mark_pending();

    // A window open at the start, or one opened meanwhile by another thread, keeps the spent
    // nodes alive until it closes: the window's holder may still be looking at them.
    bool retire_spent = graph_lock_depth() > 0;
    if (!stream_live() || retire_spent) {
        wait_sfz_publication();
    } else {
        const auto start = Clock::now();
        for (;;) {
            if (sfz_.state() == PublicationState::Idle)
                break;
            const bool locked = graph_lock_depth() > 0;
            const bool timed_out = Clock::now() - start >= kSfzPublicationWait;
            if (locked || timed_out) {
                if (timed_out && !locked)
                    device_events_.stream_died.store(true, std::memory_order_relaxed);
                GraphLockScope window(*this, GraphLockReason::SfzLoad,
                                      "publish_prepared_sfz_replacements");
                wait_sfz_publication();
                retire_spent = locked;
                break;
            }
            std::this_thread::yield();
        }
    }

    for (SfzReplacement& entry : t.pending_sfz_replacements) {
        if (retire_spent && entry.node)
            t.retired_samplers.push_back(std::move(entry.node));
    }
    t.pending_sfz_replacements.clear(); // frees the spent nodes and their old instruments
    t.pending_sfz_path.clear();
    t.pending_sfz_has_path = false;
    return t.sfz_applied;
}

void AudioEngine::apply_pending_sfz_replacements() noexcept {
    if (sfz_.state() != PublicationState::Pending)
        return;
    // The ring's drain flag doubles as the SFZ apply's busy flag: a structure-access hold
    // counts itself and then waits for the flag, the apply raises the flag and then reads the
    // count (both sequentially consistent), so the swap of the selected path and the samplers'
    // instruments never overlaps a hold. Only one drain or SFZ apply runs at a time: both run
    // on the audio thread, or on a control thread while no block can run.
    if (!ring_.try_begin_drain())
        return;
    if (!sfz_.try_begin_apply()) {
        ring_.end_drain();
        return;
    }
    TrackNodeState& t = tracks_;
    bool outcome = true;
    for (SfzReplacement& entry : t.pending_sfz_replacements) {
        SfizzNode* live = sfz_slot(entry.kind, entry.index);
        if (!live || !entry.node || !graph_->find_node(live->id)) {
            outcome = false;
            continue;
        }
        live->adopt_synth_from(*entry.node);
    }
    if (outcome && t.pending_sfz_has_path)
        t.selected_sfz_path.swap(t.pending_sfz_path); // no allocation: buffers change hands
    t.sfz_applied = outcome;
    ring_.end_drain();
    sfz_.finish_apply(outcome);
}

void AudioEngine::wait_sfz_publication() noexcept {
    for (;;) {
        apply_pending_sfz_replacements();
        if (sfz_.state() == PublicationState::Idle)
            return;
        std::this_thread::yield();
    }
}

} // namespace sorvel
