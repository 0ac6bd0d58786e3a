#pragma once
// Builds an offline renderer tied to an engine: the snapshot of the engine's project structure
// and the hooks through which a render reaches back into the engine.
#include "engine/render/offline_renderer.h"

#include <memory>

namespace sorvel {

class AudioEngine;

// [control, render] Fills the snapshot from the engine under the control mutex and a
// structure-access hold: the global sampler, the end of the audible clips, the track count,
// the channel map, the per-track effect samplers, samplers and instruments, the plug-in nodes
// and the inserts that the master strip and each track's insert point run inline. Allocates.
void capture_render_snapshot(AudioEngine& engine, RenderSnapshot& snapshot);

// [control] A renderer over the engine's graph, executor, transport, tempo map, scheduler,
// metronome and master strip, with every hook installed and registered with the engine (its
// destructor unregisters it). The engine must outlive the renderer. Allocates.
std::unique_ptr<OfflineRenderer> offline_renderer_from_engine(AudioEngine& engine);

} // namespace sorvel
