// What the offline renderer copies from the engine: the per-track node lists and the end of
// the audible clips.
#include "engine/core/audio_engine.h"
#include "engine/core/structure_access_hold.h"

#include "engine/nodes/audio_file_node.h"

#include <algorithm>

namespace sorvel {
namespace {

template <class Node>
std::vector<Node*> copy_pointers(const std::vector<std::unique_ptr<Node>>& list) {
    std::vector<Node*> out;
    out.reserve(list.size());
    for (const auto& node : list)
        out.push_back(node.get());
    return out;
}

} // namespace

std::vector<PluginNode*> AudioEngine::copy_track_nodes() const {
    return track_instruments_;
}

std::vector<SfizzNode*> AudioEngine::copy_track_sfizz_nodes() const {
    return copy_pointers(track_samplers_);
}

std::vector<SfizzNode*> AudioEngine::copy_track_effect_sfizz_nodes() const {
    return copy_pointers(track_effect_samplers_);
}

void AudioEngine::sort_timeline_for_render() {
    const StructureRead read(*this);
    // Changed under the hold's exclusion too: no block runs while the render's graph lock is
    // held, and the render gate refuses every other change.
    if (!scheduler_->sorted())
        scheduler_->sort();
}

double AudioEngine::timeline_end_beat() const noexcept {
    double end = 0.0;
    for (const auto& clip : clips_.audio_file_nodes)
        if (clip && clip->audibility_gain() > 0.0f)
            end = std::max(end, clip->start_beat() + clip->duration_beats());
    return end;
}

} // namespace sorvel
