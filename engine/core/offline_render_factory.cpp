/*
 * Copies the engine's project structure into a snapshot and builds a renderer that works on the
 * engine's own graph and transport. The same capture runs for the snapshot the renderer starts
 * with and again from its refresh hook, so both are filled alike. The renderer is registered with
 * the engine only once its hooks, host transport and gate are set.
 */
#include "engine/core/offline_render_factory.h"

#include "engine/core/audio_engine.h"
#include "engine/core/structure_access_hold.h"
#include "engine/nodes/channel_fx_node.h"
#include "engine/nodes/master_strip.h"
#include "engine/plugins/plugin_node.h"

namespace sorvel {

void capture_render_snapshot(AudioEngine& engine, RenderSnapshot& snapshot) {
    // Filled aside and moved over the caller's snapshot at the end, so a refresh replaces the old
    // lists instead of appending to them.
    RenderSnapshot fresh;
    const StructureRead read(engine);
    fresh.timeline_end_beat = engine.timeline_end_beat();
    fresh.track_count = engine.active_track_count();
    fresh.channel_track_map = engine.channel_track_map();
    fresh.track_effect_samplers = engine.copy_track_effect_sfizz_nodes();
    fresh.track_samplers = engine.copy_track_sfizz_nodes();
    fresh.track_instruments = engine.copy_track_nodes();
    fresh.plugin_nodes.reserve(engine.plugin_nodes().size());
    // Plain pointers: the engine's list keeps ownership, so an entry is good only while its node
    // lives.
    for (const auto& node : engine.plugin_nodes())
        fresh.plugin_nodes.push_back(node.get());
    fresh.global_sampler = engine.sfizz_node();
    // Who runs which insert inline: the master strip its chain, each track's insert point its
    // own.
    if (const MasterStrip* master = engine.master_strip())
        for (const PluginSlot& slot : engine.master_slots())
            fresh.inline_inserts.push_back({master->id, slot.node_id});
    const auto& points = engine.channel_fx_nodes();
    // The index is the track number, and a track without an insert point is skipped. With points
    // {null, P} and two slots on track 1, two pairs carrying P's id are added.
    for (std::size_t t = 0; t < points.size(); ++t)
        if (points[t])
            for (const PluginSlot& slot : engine.channel_slot_nodes(static_cast<std::uint32_t>(t)))
                fresh.inline_inserts.push_back({points[t]->id, slot.node_id});
    snapshot = std::move(fresh);
}

std::unique_ptr<OfflineRenderer> offline_renderer_from_engine(AudioEngine& engine) {
    RenderSnapshot snapshot;
    capture_render_snapshot(engine, snapshot);

    auto renderer = std::make_unique<OfflineRenderer>(
        engine.graph(), engine.executor(), engine.transport(), engine.tempo_map(),
        engine.event_scheduler(), engine.metronome(), engine.master_strip(), std::move(snapshot));
    OfflineRenderer::Hooks hooks;
    hooks.lock_graph = [&engine] {
        engine.lock_audio_graph(GraphLockReason::OfflineRender, "offline_renderer.render");
    };
    hooks.unlock_graph = [&engine] { engine.unlock_audio_graph(); };
    hooks.solve_pdc = [&engine] { engine.solve_and_apply_pdc(); };
    hooks.begin_session = [&engine] { return engine.begin_offline_render(); };
    hooks.end_session = [&engine] { engine.end_offline_render(); };
    hooks.refresh_snapshot = [&engine](RenderSnapshot& s) { capture_render_snapshot(engine, s); };
    renderer->set_hooks(std::move(hooks));
    // Plug-ins read the host transport while they process; the render writes the engine's.
    renderer->set_host_transport(&engine.host_transport_snapshot_for_render());
    renderer->set_render_gate(&engine.render_gate());
    // The address stays the same when the unique_ptr moves to the caller, so registering and
    // unregistering name the same renderer.
    OfflineRenderer* raw = renderer.get();
    engine.register_active_render(raw);
    renderer->set_unregister_hook([&engine, raw] { engine.unregister_active_render(raw); });
    return renderer;
}

} // namespace sorvel
