// Audio-clip and latency-test nodes: creation with a shared media registry, the clip id
// range, wiring into tracks, and destruction.
#include "engine/core/audio_engine.h"

#include "engine/platform/thread.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace sorvel {
namespace {

// Linear search by id. The pointer returned is borrowed: the list keeps ownership, so it is valid
// only until that node leaves the list.
template <class Node>
Node* find_by_id(const std::vector<std::unique_ptr<Node>>& list, std::int32_t id) noexcept {
    for (const auto& node : list) {
        if (node->id == id)
            return node.get();
    }
    return nullptr;
}

// Node ids reach the graph as signed 32-bit values; a larger one names no node.
std::int32_t graph_id(std::uint32_t id) noexcept {
    // 2147483647 passes unchanged; 2147483648 would turn negative in the cast, so it becomes -1
    // along with everything above it.
    return id > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())
               ? -1
               : static_cast<std::int32_t>(id);
}

} // namespace

ClipNodeState::ClipNodeState() = default;
ClipNodeState::~ClipNodeState() = default;

AudioFileNode* ClipNodeState::find_clip(std::int32_t id) const noexcept {
    return find_by_id(audio_file_nodes, id);
}

LatencyTestNode* ClipNodeState::find_latency_node(std::int32_t id) const noexcept {
    return find_by_id(latency_test_nodes, id);
}

// The registry holds weak references, so it never keeps samples alive itself: a key whose last
// buffer owner is gone gives null just like an unknown key. An empty key means the media is not
// shared.
std::shared_ptr<const ClipNodeState::MediaBuffer>
ClipNodeState::resident(const std::string& key) const {
    if (key.empty())
        return nullptr;
    const auto it = audio_media_registry.find(key);
    return it == audio_media_registry.end() ? nullptr : it->second.lock();
}

// An expired entry still occupies its key until it is erased here; buffers in use are unaffected.
void ClipNodeState::prune_expired_media() {
    std::erase_if(audio_media_registry, [](const auto& entry) { return entry.second.expired(); });
}

// Buffers created with an empty key are never registered, so they are not counted.
std::uint64_t ClipNodeState::live_media_count() const noexcept {
    return static_cast<std::uint64_t>(
        std::count_if(audio_media_registry.begin(), audio_media_registry.end(),
                      [](const auto& entry) { return !entry.second.expired(); }));
}

// Tests the range only, not whether a node already uses the id. Accepted are 2, 6 to 99, and 3500
// up to the signed 32-bit maximum; 5, 100 and 3499 are refused.
bool latency_test_id_is_free_range(std::uint32_t id) noexcept {
    constexpr std::uint32_t kFirstOpenId = 3500;
    if (id == 2 || (id >= 6 && id <= 99))
        return true;
    return id >= kFirstOpenId &&
           id <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
}

// --- audio-clip nodes ------------------------------------------------------------------------

std::int32_t AudioEngine::allocate_clip_id() {
    const auto live = [this](std::int32_t id) REQUIRES(control_mutex(), structure_access()) {
        return graph_->find_node(id) != nullptr || clips_.find_clip(id) != nullptr;
    };
    // Searching onward from the last id handed out, instead of from the lowest free one, delays
    // the reuse of a destroyed clip's id until the range is used up.
    std::int32_t id = clips_.next_audio_file_node_id;
    while (id <= ClipNodeState::kLastClipId && live(id))
        ++id;
    if (id > ClipNodeState::kLastClipId) {
        // Past the range end: the lowest id no live node has.
        id = ClipNodeState::kFirstClipId;
        // This scan covers the whole range, so failing here means that every id is taken.
        while (id <= ClipNodeState::kLastClipId && live(id))
            ++id;
        if (id > ClipNodeState::kLastClipId)
            throw std::runtime_error("create_audio_file_node: no free audio-clip node id");
    }
    // After the last id this is one past the range, which sends the next call straight to the
    // search from the start. An id is not given back if the creation fails later.
    clips_.next_audio_file_node_id = id + 1;
    return id;
}

std::int32_t AudioEngine::create_audio_file_node(std::vector<float> samples, std::uint32_t channels,
                                                 std::uint32_t sample_rate, double start_beat,
                                                 double duration_beats, double source_offset_sec,
                                                 float gain, std::int32_t track_index, bool audible,
                                                 const std::string& media_key) {
    SORVEL_ASSERT_NOT_REALTIME();
    const ControlLockScope guard(*this, "create_audio_file_node", ControlLockMode::Reject);
    GraphLockScope window(*this, GraphLockReason::TrackSetup, "create_audio_file_node");
    const std::int32_t id = allocate_clip_id();

    // A resident buffer wins over the payload, so callers may send empty samples for a known key.
    // If the buffer has expired by then, an empty payload throws before any node exists.
    std::shared_ptr<const ClipNodeState::MediaBuffer> buffer = clips_.resident(media_key);
    if (!buffer) {
        if (samples.empty())
            throw std::invalid_argument("create_audio_file_node: media key is not resident and "
                                        "sample payload is empty");
        buffer = std::make_shared<const ClipNodeState::MediaBuffer>(std::move(samples));
        // Also replaces an expired entry under the same key. Only the local pointer keeps the new
        // buffer alive until the node takes it.
        if (!media_key.empty())
            clips_.audio_media_registry[media_key] = buffer;
    }

    auto node = std::make_unique<AudioFileNode>(*transport_, *tempo_map_);
    node->set_source_buffer(std::move(buffer), static_cast<std::int32_t>(channels),
                            static_cast<std::int32_t>(sample_rate));
    node->set_clip_info(start_beat, duration_beats, source_offset_sec, gain);
    node->set_audible(audible);
    node->id = id;
    node->set_track_index(track_index);

    // Growing the list first means the push_back below cannot throw. Otherwise a failed allocation
    // would destroy the node while the graph still held its raw pointer.
    clips_.audio_file_nodes.reserve(clips_.audio_file_nodes.size() + 1);
    graph_->add_node(node.get());
    clips_.audio_file_nodes.push_back(std::move(node));

    // With 4 tracks, indices 0 to 3 name an insert point; -1 or 4 gives -1, and the clip goes to
    // the master strip, as it does when the insert point is not in the graph.
    const std::int32_t point =
        track_index >= 0 && static_cast<std::uint64_t>(track_index) < channel_fx_nodes_.size()
            ? track_node_id_from(kInsertPointIdBase, static_cast<std::uint64_t>(track_index))
            : -1;
    graph_->connect(id, point >= 0 && graph_->find_node(point) ? point : kMasterStripId);
    return id;
}

// Clips without a valid track, or whose insert point is not in the graph, keep the connections
// they have.
void AudioEngine::wire_clips_to_insert_points() {
    const std::uint64_t tracks = channel_fx_nodes_.size();
    for (const auto& clip : clips_.audio_file_nodes) {
        const std::int32_t track = clip->track_index();
        if (track < 0 || static_cast<std::uint64_t>(track) >= tracks)
            continue;
        const std::int32_t point =
            track_node_id_from(kInsertPointIdBase, static_cast<std::uint64_t>(track));
        if (graph_->find_node(point))
            graph_->connect(clip->id, point);
    }
}

template <class Node>
bool AudioEngine::destroy_owned_node(std::vector<std::unique_ptr<Node>>& list,
                                     std::uint32_t node_id, const char* name) {
    SORVEL_ASSERT_NOT_REALTIME();
    const std::int32_t id = graph_id(node_id);
    // Checked before the graph lock is taken, so an unknown id leaves the graph untouched.
    if (find_by_id(list, id) == nullptr)
        return false;
    GraphLockScope window(*this, GraphLockReason::TrackSetup, name);
    // The graph holds raw pointers, so the node must leave it before its ownership is passed on.
    graph_->disconnect_node(id);
    graph_->remove_node(id);
    // Nothing here throws once the lock is held (erasing never allocates).
    for (std::size_t i = list.size(); i-- > 0;) {
        // Walking from the back keeps the remaining indices valid, because an erase shifts only
        // elements already visited.
        if (list[i]->id != id)
            continue;
        std::unique_ptr<Node> node = std::move(list[i]);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        discard_node(std::move(node));
    }
    return true;
}

void AudioEngine::destroy_audio_file_node(std::uint32_t node_id) {
    const ControlLockScope guard(*this, "destroy_audio_file_node", ControlLockMode::Reject);
    // An entry stays while another clip still shares its buffer.
    if (destroy_owned_node(clips_.audio_file_nodes, node_id, "destroy_audio_file_node"))
        clips_.prune_expired_media();
}

void AudioEngine::destroy_all_audio_file_nodes() {
    SORVEL_ASSERT_NOT_REALTIME();
    const ControlLockScope guard(*this, "destroy_all_audio_file_nodes", ControlLockMode::Reject);
    GraphLockScope window(*this, GraphLockReason::TrackSetup, "destroy_all_audio_file_nodes");
    std::vector<std::unique_ptr<AudioFileNode>> nodes;
    nodes.swap(clips_.audio_file_nodes);
    for (auto& node : nodes) {
        graph_->disconnect_node(node->id);
        graph_->remove_node(node->id);
        discard_node(std::move(node));
    }
    // Dropping weak references frees no samples, but a buffer still held elsewhere can no longer
    // be found by key, so the next creation must bring its payload.
    clips_.audio_media_registry.clear();
}

AudioFileNode* AudioEngine::audio_file_node(std::uint32_t node_id) const noexcept {
    return clips_.find_clip(graph_id(node_id));
}

// The answer can be outdated once the lock is released, so create_audio_file_node looks the key up
// again.
bool AudioEngine::has_resident_media(const std::string& media_key) {
    ControlLock lock(*this);
    return clips_.resident(media_key) != nullptr;
}

// --- latency-test nodes ------------------------------------------------------------------------

std::uint32_t AudioEngine::create_latency_test_node(std::uint32_t node_id,
                                                    std::int32_t latency_samples) {
    SORVEL_ASSERT_NOT_REALTIME();
    const ControlLockScope guard(*this, "create_latency_test_node", ControlLockMode::Reject);
    const std::int32_t id = graph_id(node_id);
    if (!latency_test_id_is_free_range(node_id) || node_in_graph(id) ||
        clips_.find_latency_node(id))
        throw std::invalid_argument("create_latency_test_node: node id " + std::to_string(node_id) +
                                    " is reserved or in use");
    GraphLockScope window(*this, GraphLockReason::TrackSetup, "create_latency_test_node");
    auto node = std::make_unique<LatencyTestNode>();
    node->id = id;
    node->set_latency(latency_samples);
    // Reserved before add_node for the same reason as in create_audio_file_node. The node is left
    // unconnected here.
    clips_.latency_test_nodes.reserve(clips_.latency_test_nodes.size() + 1);
    graph_->add_node(node.get());
    clips_.latency_test_nodes.push_back(std::move(node));
    return node_id;
}

void AudioEngine::destroy_latency_test_node(std::uint32_t node_id) {
    const ControlLockScope guard(*this, "destroy_latency_test_node", ControlLockMode::Reject);
    // An unknown id is silently ignored, whereas creation throws on a bad one.
    static_cast<void>(
        destroy_owned_node(clips_.latency_test_nodes, node_id, "destroy_latency_test_node"));
}

LatencyTestNode* AudioEngine::latency_test_node(std::uint32_t node_id) const noexcept {
    return clips_.find_latency_node(graph_id(node_id));
}

} // namespace sorvel
