#pragma once
// The engine's audio-clip and latency-test nodes: the owning lists, the clip id counter and
// the registry of decoded media that clips of one file share.
//
// Threads: every field is read and written by control threads under the engine's control
// lock, except that the audio thread runs the nodes (through the graph) and the clip-gate
// apply walks pending_gates at a block boundary while the publication is Applying.
//
// Ownership: the lists own their nodes; a node is in the graph from its creation to its
// destruction. The registry holds weak references only, so it never keeps a buffer alive.
#include "engine/nodes/audio_file_node.h"
#include "engine/nodes/latency_test_node.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sorvel {

// One entry of an audio-clip gate publication.
struct ClipGate {
    AudioFileNode* node = nullptr;
    bool audible = false;
};

struct ClipNodeState {
    static constexpr std::int32_t kFirstClipId = 1000;
    static constexpr std::int32_t kLastClipId = 1499;

    using MediaBuffer = std::vector<float>;

    ClipNodeState();
    ~ClipNodeState();
    ClipNodeState(const ClipNodeState&) = delete;
    ClipNodeState& operator=(const ClipNodeState&) = delete;

    // [control, control lock held] Linear searches by id; null when absent.
    AudioFileNode* find_clip(std::int32_t id) const noexcept;
    LatencyTestNode* find_latency_node(std::int32_t id) const noexcept;

    // [control, control lock held] The buffer resident under the key; null for an empty key,
    // an unknown key or an expired one.
    std::shared_ptr<const MediaBuffer> resident(const std::string& key) const;
    // [control, control lock held] Erases every key whose buffer has expired.
    void prune_expired_media();
    // [control] Keys whose buffer is still alive; must not overlap a registry change.
    std::uint64_t live_media_count() const noexcept;

    std::vector<std::unique_ptr<AudioFileNode>> audio_file_nodes;
    std::int32_t next_audio_file_node_id = kFirstClipId;
    std::map<std::string, std::weak_ptr<const MediaBuffer>> audio_media_registry;
    std::vector<std::unique_ptr<LatencyTestNode>> latency_test_nodes;

    // The staged gate list of the audio-clip gate publication: written by the claimed
    // publisher before the slot is marked pending, read by the applier after it won the slot.
    std::vector<ClipGate> pending_gates;
};

// [any] Whether a latency-test node may take the id: 2, 6-99 and 3500 up to the largest
// signed 32-bit id; every other id belongs to the built-in nodes or to an id range.
bool latency_test_id_is_free_range(std::uint32_t id) noexcept;

} // namespace sorvel
