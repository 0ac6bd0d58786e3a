#pragma once
// The engine's per-track bookkeeping that the audio thread never reads: the set of nodes
// prepared off the graph for a coming track set-up, the nodes a set-up took out of the graph
// (freed only once no graph-lock window is open), the pool of reset samplers, the selected SFZ
// bank and the per-track space settings.
//
// Threads: every field is read and written by control threads under the engine's control
// lock, except selected_sfz_path and the staged SFZ replacements, which an SFZ publication's
// apply also touches at a block boundary (see AudioEngine's SFZ publication).
//
// Ownership: every node here is owned by its list; none is in the graph except where a field
// says so.
#include "engine/dsp/send_effects.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace sorvel {

class AudioNode;
class ChannelFxNode;
class ChannelStrip;
class SfizzNode;

// Which live sampler an SFZ replacement names.
enum class SfzReplacementKind : std::uint8_t {
    Preview = 0, // the global preview sampler (index 0)
    Track = 1,   // the track sampler at the index
    Effect = 2,  // the track's effect sampler at the index
};

// One entry of an SFZ publication: the live sampler in the named slot adopts node's
// instrument at a block boundary; node then carries back what the live sampler handed over.
struct SfzReplacement {
    SfzReplacementKind kind = SfzReplacementKind::Track;
    std::uint64_t index = 0;
    std::unique_ptr<SfizzNode> node;
};

// An effect sampler parsed off the graph for a later set-up or effect command.
struct PreparedEffectSfz {
    std::uint64_t track_index = 0;
    std::string path;
    std::unique_ptr<SfizzNode> node;
};

struct TrackNodeState {
    static constexpr std::uint64_t kNothingPrepared = std::numeric_limits<std::uint64_t>::max();
    // Reset samplers kept for reuse; beyond this many a recycled sampler is deleted.
    static constexpr std::size_t kSamplerPoolCapacity = 128;

    TrackNodeState();
    ~TrackNodeState();
    TrackNodeState(const TrackNodeState&) = delete;
    TrackNodeState& operator=(const TrackNodeState&) = delete;

    // --- the prepared set ---
    std::uint64_t prepared_track_count = kNothingPrepared;
    std::uint64_t prepared_strip_base = 0;
    std::string prepared_selected_sfz_path;
    std::vector<std::uint8_t> prepared_sfz_mask;
    std::vector<std::string> prepared_sfz_paths;
    std::vector<std::string> prepared_effect_sfz_paths;
    std::vector<std::unique_ptr<SfizzNode>> prepared_track_samplers;
    std::vector<std::unique_ptr<ChannelStrip>> prepared_channel_strips;
    std::vector<std::unique_ptr<ChannelFxNode>> prepared_channel_fx_nodes;
    std::vector<PreparedEffectSfz> prepared_effect_samplers;

    // --- nodes out of the graph, waiting until no lock window is open ---
    std::vector<std::unique_ptr<SfizzNode>> retired_samplers;
    std::vector<std::unique_ptr<ChannelStrip>> retired_channel_strips;
    std::vector<std::unique_ptr<ChannelFxNode>> retired_channel_fx_nodes;
    std::vector<std::unique_ptr<SfizzNode>> sampler_pool;
    // Nodes the engine no longer uses but a script may still reference (Python hands out
    // non-owning references): kept until the engine is destroyed instead of deleted, so a
    // stale reference reads a detached node rather than freed memory.
    std::vector<std::unique_ptr<AudioNode>> released_nodes;

    // --- banks and space settings ---
    std::vector<SendEffectParams> track_space_params;
    // Swapped with pending_sfz_path by an SFZ apply (allocation-free); read by control
    // threads under the control lock or a structure-access hold.
    std::string selected_sfz_path;
    std::string select_sfz_bank_refusal;

    // --- the staged SFZ publication: written by the claimed publisher before the slot is
    // marked pending, read by the applier after it won the slot ---
    std::vector<SfzReplacement> pending_sfz_replacements;
    std::string pending_sfz_path;
    bool pending_sfz_has_path = false;
    bool sfz_applied = false;
};

// Ids of a track's nodes.
constexpr std::int32_t track_node_id_from(std::int32_t base, std::uint64_t track) noexcept {
    return base + static_cast<std::int32_t>(track);
}

} // namespace sorvel
