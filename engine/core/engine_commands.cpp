// AudioEngine's pushers, the drain and the kinds that only store values.
#include "engine/core/audio_engine.h"

#include "engine/nodes/channel_fx_node.h"
#include "engine/nodes/channel_strip.h"
#include "engine/nodes/master_strip.h"
#include "engine/nodes/metronome.h"
#include "engine/nodes/sfizz_node.h"
#include "engine/platform/interpreter_rule.h"
#include "engine/platform/thread.h"
#include "engine/plugins/plugin_node.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace sorvel {

// --- pushers ----------------------------------------------------------------------------

void AudioEngine::cmd_play() noexcept {
    // The loudness reset is requested on the strip directly, not through the ring, and before Play
    // is queued, so the request is already made whenever a drain applies Play.
    if (master_strip_)
        master_strip_->request_loudness_reset();
    push_command(make_command(CommandKind::Play));
}

// Queues Stop and returns without waiting for it. The drain that applies it also rewinds the
// scheduler to sample 0 and asks the instruments to fade out.
void AudioEngine::cmd_stop() noexcept {
    push_command(make_command(CommandKind::Stop));
}

void AudioEngine::cmd_pause() noexcept {
    push_command(make_command(CommandKind::Pause));
}

void AudioEngine::cmd_seek(double beat) noexcept {
    // The double takes the whole first word. The beat goes to the transport as given, and the
    // matching sample position is worked out when the command is applied.
    push_command(make_command(CommandKind::Seek, beat));
}

// Fills the record: the two doubles take words 0 and 1, and the flag takes the low half of word 2.
// A further 8-byte argument would have no word left and the builder would drop it silently.
void AudioEngine::cmd_set_loop(double start_beat, double end_beat, bool enabled) noexcept {
    push_command(make_command(CommandKind::SetLoop, start_beat, end_beat, enabled));
}

// Both numbers share word 0, numerator in the low half. For 3/4 the word is 3 + (4 << 32), and the
// drain must read the numerator first to get them back the right way round.
void AudioEngine::cmd_set_time_signature(std::int32_t numerator,
                                         std::int32_t denominator) noexcept {
    push_command(make_command(CommandKind::SetTimeSignature, numerator, denominator));
}

void AudioEngine::cmd_set_metronome_enabled(bool enabled) noexcept {
    push_command(make_command(CommandKind::SetMetronomeEnabled, enabled));
}

void AudioEngine::cmd_set_metronome_volume(float volume) noexcept {
    push_command(make_command(CommandKind::SetMetronomeVolume, volume));
}

// The index is not checked here. The drain looks it up among the strips that exist when the
// command is applied, and an index with no strip makes the command do nothing.
void AudioEngine::cmd_set_channel_gain(std::uint32_t track_index, float gain) noexcept {
    push_command(make_command(CommandKind::SetChannelGain, track_index, gain));
}

void AudioEngine::cmd_set_channel_pan(std::uint32_t track_index, float pan) noexcept {
    push_command(make_command(CommandKind::SetChannelPan, track_index, pan));
}

void AudioEngine::cmd_set_channel_mute(std::uint32_t track_index, bool muted) noexcept {
    push_command(make_command(CommandKind::SetChannelMute, track_index, muted));
}

void AudioEngine::cmd_set_channel_solo(std::uint32_t track_index, bool solo) noexcept {
    push_command(make_command(CommandKind::SetChannelSolo, track_index, solo));
}

void AudioEngine::cmd_set_master_gain(float gain) noexcept {
    push_command(make_command(CommandKind::SetMasterGain, gain));
}

// Six arguments of at most 32 bits fill the three words exactly: enabled and width, the mid and
// side gains, then mono_maker_hz and the anchor slot. A seventh would be dropped by the builder
// without an error, so this kind has no room to grow.
void AudioEngine::cmd_set_master_width_state(bool enabled, float width, float mid_gain_db,
                                             float side_gain_db, float mono_maker_hz,
                                             std::uint32_t anchor_slot) noexcept {
    push_command(make_command(CommandKind::SetMasterWidthState, enabled, width, mid_gain_db,
                              side_gain_db, mono_maker_hz, anchor_slot));
}

void AudioEngine::cmd_set_master_width_anchor_slot(std::uint32_t anchor_slot) noexcept {
    push_command(make_command(CommandKind::SetMasterWidthAnchorSlot, anchor_slot));
}

void AudioEngine::cmd_set_bus_gain(std::int32_t bus_id, float gain) noexcept {
    push_command(make_command(CommandKind::SetBusGain, bus_id, gain));
}

void AudioEngine::cmd_set_bus_pan(std::int32_t bus_id, float pan) noexcept {
    push_command(make_command(CommandKind::SetBusPan, bus_id, pan));
}

void AudioEngine::cmd_set_bus_mute(std::int32_t bus_id, bool muted) noexcept {
    push_command(make_command(CommandKind::SetBusMute, bus_id, muted));
}

void AudioEngine::cmd_set_bus_solo(std::int32_t bus_id, bool solo) noexcept {
    push_command(make_command(CommandKind::SetBusSolo, bus_id, solo));
}

// The strip index and bus id share word 0; the level and the pre-fader flag share word 1. The four
// must stay in this order, because the record holds no argument names or types to check against.
void AudioEngine::cmd_set_bus_send_level(std::uint32_t strip_index, std::int32_t bus_id,
                                         float level, bool pre_fader) noexcept {
    push_command(make_command(CommandKind::SetBusSendLevel, strip_index, bus_id, level, pre_fader));
}

void AudioEngine::cmd_set_routing(std::int32_t source_id, std::int32_t dest_id,
                                  bool is_bus_source) noexcept {
    push_command(make_command(CommandKind::SetRouting, source_id, dest_id, is_bus_source));
}

void AudioEngine::cmd_remove_routing(std::int32_t source_id, std::int32_t dest_id,
                                     bool is_bus_source) noexcept {
    push_command(make_command(CommandKind::RemoveRouting, source_id, dest_id, is_bus_source));
}

// The source type is narrowed to one byte but still uses a full half word, the high half of word
// 0. source_id therefore starts word 1.
void AudioEngine::cmd_set_bus_sidechain(std::int32_t bus_id, SidechainSourceType source_type,
                                        std::int32_t source_id) noexcept {
    push_command(make_command(CommandKind::SetBusSidechain, bus_id,
                              static_cast<std::uint8_t>(source_type), source_id));
}

// Argument order and types match cmd_set_plugin_output_route, because apply_command decodes both
// kinds in one case. Changing the layout of one means changing the other with it.
void AudioEngine::cmd_set_sidechain_route(std::int32_t source_id, std::int32_t dest_id,
                                          std::uint8_t dest_input, float gain,
                                          bool connect) noexcept {
    push_command(make_command(CommandKind::SetSidechainRoute, source_id, dest_id, dest_input, gain,
                              connect));
}

// Same layout as the sidechain route, but the byte in third place is an output of the source here
// and an input of the destination there. The kind alone tells the drain which one it is.
void AudioEngine::cmd_set_plugin_output_route(std::int32_t source_id, std::int32_t dest_id,
                                              std::uint8_t source_output, float gain,
                                              bool connect) noexcept {
    push_command(make_command(CommandKind::SetPluginOutputRoute, source_id, dest_id, source_output,
                              gain, connect));
}

// The plug-in travels as a node id, not as a pointer, so the record owns nothing and can be
// discarded without freeing anything.
void AudioEngine::cmd_insert_plugin(PluginTarget target_type, std::int32_t target_id,
                                    std::uint32_t slot, std::int32_t node_id) noexcept {
    push_command(make_command(CommandKind::InsertPlugin, static_cast<std::uint8_t>(target_type),
                              target_id, slot, node_id));
}

void AudioEngine::cmd_remove_plugin(PluginTarget target_type, std::int32_t target_id,
                                    std::uint32_t slot) noexcept {
    push_command(make_command(CommandKind::RemovePlugin, static_cast<std::uint8_t>(target_type),
                              target_id, slot));
}

// The value crosses the ring as a float and is widened to double when applied, so its precision is
// that of a float whatever the plug-in works with.
void AudioEngine::cmd_set_plugin_parameter(std::int32_t node_id, std::uint32_t param_id,
                                           float value) noexcept {
    push_command(make_command(CommandKind::SetPluginParameter, node_id, param_id, value));
}

void AudioEngine::cmd_set_punch(double in_beat, double out_beat, bool enabled) noexcept {
    push_command(make_command(CommandKind::SetPunch, in_beat, out_beat, enabled));
}

void AudioEngine::cmd_set_track_armed(std::uint32_t track_index, bool armed) noexcept {
    push_command(make_command(CommandKind::SetTrackArmed, track_index, armed));
}

// The mode is carried as a raw byte and stored by the drain as it is, with no check against the
// modes that exist.
void AudioEngine::cmd_set_track_monitor(std::uint32_t track_index,
                                        std::uint8_t monitor_mode) noexcept {
    push_command(make_command(CommandKind::SetTrackMonitor, track_index, monitor_mode));
}

// --- drain ------------------------------------------------------------------------------

void AudioEngine::drain_commands(DrainMode mode) noexcept {
    // The audio thread must claim the drain first. If the claim fails it returns without popping
    // anything, and the queue waits for a later block. A caller flush skips the claim because both
    // flush functions first establish that no block can be draining.
    const bool audio = mode == DrainMode::AudioThread;
    if (audio && !ring_.try_begin_drain())
        return;
    EngineCommand cmd;
    // Bounds the work done in one block; what remains stays queued in order for the next pass. The
    // count is tested before the pop, since the other order would take one record beyond the limit
    // and lose it.
    for (std::uint32_t n = 0; n < CommandRing::kMaxPerBlock && ring_.pop(cmd); ++n) {
        // The function is noexcept, so an exception leaving the loop would end the process. Caught
        // here, a failing command costs only itself and the loop goes on to the next record. It
        // has already been popped, so it is not retried.
        try {
            apply_command(cmd);
        } catch (...) {
            // Each kind leaves the structures as they were when it throws. A bus that never
            // joined them is freed later on a control thread, never here.
            retire_bus_of(cmd);
            ring_.count_dropped();
        }
    }
    // The claim is released after the last apply, not after the last pop.
    // apply_commands_queued_so_far relies on this to know that the record taken last has taken
    // effect.
    if (audio)
        ring_.end_drain();
    // Counts passes, not commands: an empty ring still counts one, and a flush that needs three
    // passes counts three. A pass refused at the claim is not counted.
    ring_.count_drain();
}

// Accepts any command and ignores those that create no bus, so the drain's error path and the
// discard loop can hand over records without looking at the kind.
void AudioEngine::retire_bus_of(const EngineCommand& cmd) noexcept {
    if (cmd.kind() != CommandKind::CreateBus)
        return;
    CommandReader args(cmd);
    // Skips the bus id to reach the pointer. The id sits in word 0 and the 8-byte read then moves
    // on to word 1; without this call the id's bits would be taken for an address.
    args.next<std::int32_t>();
    retired_nodes_.push(args.next<BusNode*>());
}

// Empties the ring without applying anything. A bus still waiting in a CreateBus record is
// reachable only through that record here, so it is handed to the retired list before the record
// is lost. The loop has no per-block limit and does not claim the drain, so it must not overlap
// one.
void AudioEngine::discard_queued_commands() noexcept {
    EngineCommand cmd;
    while (ring_.pop(cmd))
        retire_bus_of(cmd);
}

// Applies the whole queue on the calling thread while the engine is not running. False means
// nothing was drained, either because the control lock was deferred or because the engine runs;
// true is also returned for a queue that was already empty.
bool AudioEngine::flush_command_queue() {
    SORVEL_ASSERT_NOT_REALTIME();
    const ControlLockScope lock(*this, "flush_command_queue", ControlLockMode::Defer);
    if (!lock.proceed() || is_running())
        return false;
    // One pass applies at most kMaxPerBlock commands, so passes repeat until the ring is empty.
    while (!ring_.empty())
        drain_commands(DrainMode::CallerFlush);
    // Reaped after the drain so that nodes the drain itself retired, such as a bus whose creation
    // failed, are included. This is a control thread, where freeing is allowed.
    reap_retired_nodes();
    return true;
}

// The variant for a caller that already holds the graph lock. It does not ask whether the engine
// runs, since the lock depth is what keeps blocks out; without a held lock it returns false and
// leaves the queue alone.
bool AudioEngine::flush_command_queue_locked() {
    SORVEL_ASSERT_NOT_REALTIME();
    const ControlLockScope lock(*this, "flush_command_queue_locked", ControlLockMode::Defer);
    // The held graph lock keeps every block out, so the drain runs here in place of the
    // audio thread.
    if (!lock.proceed() || graph_lock_depth() <= 0)
        return false;
    assert_no_drain();
    while (!ring_.empty())
        drain_commands(DrainMode::CallerFlush);
    reap_retired_nodes();
    // Done once, after the last command, so the solve works on the graph as the whole queue left
    // it. The latencies are refreshed first because the solve that follows should not use values
    // from before the drain.
    refresh_latencies();
    solve_and_apply_pdc();
    return true;
}

// Waits until what the caller queued has taken effect, by draining here when no block can run and
// otherwise by waiting for the audio thread. Nothing is returned, so a caller cannot tell a
// completed wait from one that ran out of time or found no live stream.
void AudioEngine::apply_commands_queued_so_far() noexcept {
    SORVEL_ASSERT_NOT_REALTIME();
    try {
        // No block runs (no stream, or the caller's graph-lock window): drained here.
        if (flush_command_queue() || (graph_lock_depth() > 0 && flush_command_queue_locked()))
            return;
    } catch (...) {
        return; // the control lock refused the flush; the queue stays as it was
    }
    // With the flush refused and no live stream, no block will come to drain the ring, so waiting
    // would only use up the time limit. The commands stay queued.
    if (!stream_live())
        return;
    // The audio thread drains at its blocks. A thread that queues and restores is the only
    // producer of what it queued before, so the write index read here covers it.
    const std::uint64_t queued = ring_.write_index();
    // The limit is fixed once, before the loop. With a write index of 12 and a read index of 10,
    // the loop sleeps in 200 microsecond steps until the read index reaches 12 and no drain is in
    // progress. Commands pushed meanwhile do not raise the 12, so they do not move the target.
    const auto give_up = std::chrono::steady_clock::now() + kCommandFenceWait;
    const EngineLockWait waiting(EngineLock::GraphWait);
    // Acquire (read_index): pairs with the pop's release of the slot. The record taken last
    // may still be applying: its drain holds drain_in_progress (seq_cst, set before the pop
    // and cleared after the apply), so once the flag reads clear that drain has ended and its
    // apply is seen here.
    while ((ring_.read_index() < queued || ring_.drain_in_progress()) && stream_live() &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Asks the instruments to fade rather than cutting them off. Called while Stop and Pause are
// applied, so it makes requests and does not wait for the fades to finish.
void AudioEngine::silence_instruments() noexcept {
    if (sfizz_node_)
        sfizz_node_->request_fade_out();
    const std::uint64_t tracks = active_track_count();
    for (std::uint64_t t = 0; t < tracks; ++t) {
        // Each list is checked against its own size, because it may be shorter than the active
        // track count, and a slot within it may be empty.
        if (t < track_samplers_.size() && track_samplers_[t])
            track_samplers_[t]->request_fade_out();
        if (t < track_effect_samplers_.size() && track_effect_samplers_[t])
            track_effect_samplers_[t]->request_fade_out();
    }
}

// [audio, between blocks] Grows a per-track byte list to index + 1 when shorter; the lists are
// reserved for every valid index, so this never allocates.
static void set_track_byte(std::vector<std::uint8_t>& list, std::uint32_t index,
                           std::uint8_t value) {
    // With two entries and index 5 the list grows to six: entries 2 to 5 start at 0, then entry 5
    // gets the value. The caller must have checked the index against kMaxTracks, as the growth is
    // otherwise unbounded.
    if (list.size() <= index)
        list.resize(static_cast<std::size_t>(index) + 1, 0);
    list[index] = value;
}

// Decodes one record and carries it out, reading arguments in the order the pusher added them. No
// call contains two reads in its argument list: C++ does not fix the order in which arguments are
// evaluated, so earlier ones go into locals first. Keep to this when adding a kind. It may throw;
// drain_commands catches.
void AudioEngine::apply_command(const EngineCommand& cmd) {
    CommandReader args(cmd);
    // Gives null for an index past the end as well as for an empty slot, so a command for a
    // missing strip does nothing. Its remaining arguments are left unread, which is harmless
    // because each record gets its own reader.
    const auto strip_at = [this](std::uint32_t index) REQUIRES(control_mutex()) -> ChannelStrip* {
        return index < channel_strips_.size() ? channel_strips_[index].get() : nullptr;
    };
    switch (cmd.kind()) {
    case CommandKind::Play:
        transport_->play();
        break;
    case CommandKind::Stop:
        transport_->stop();
        scheduler_->seek(0);
        silence_instruments();
        break;
    // Unlike Stop, this leaves the scheduler where it is; only the transport and the instruments
    // are told.
    case CommandKind::Pause:
        transport_->pause();
        silence_instruments();
        break;
    case CommandKind::Seek:
        // The transport moves first and turns the beat into samples; the scheduler then takes that
        // position. In the other order the scheduler would be sent to the position from before the
        // seek.
        transport_->seek_to_beat(args.next<double>());
        scheduler_->seek(transport_->position_samples());
        break;
    case CommandKind::SetLoop: {
        const double start = args.next<double>();
        const double end = args.next<double>();
        transport_->set_loop(start, end,
                             args.next_flag() ? LoopState::Enabled : LoopState::Disabled);
        break;
    }
    case CommandKind::SetTimeSignature: {
        const auto numerator = args.next<std::int32_t>();
        const auto denominator = args.next<std::int32_t>();
        transport_->set_time_signature(numerator, denominator);
        // The metronome is told separately from the transport and is optional; without one the
        // transport still gets the new signature.
        if (metronome_)
            metronome_->set_time_signature(numerator, denominator);
        break;
    }
    case CommandKind::AddNode: {
        const auto id = args.next<std::int32_t>();
        // A null pointer is skipped. The id is written into the node before add_node, so the graph
        // receives a node that already carries it.
        if (auto* node = args.next<AudioNode*>()) {
            node->id = id;
            graph_->add_node(node);
        }
        break;
    }
    case CommandKind::RemoveNode:
        graph_->remove_node(args.next<std::int32_t>());
        break;
    case CommandKind::Connect: {
        const auto source = args.next<std::int32_t>();
        graph_->connect(source, args.next<std::int32_t>());
        break;
    }
    case CommandKind::Disconnect: {
        const auto source = args.next<std::int32_t>();
        graph_->disconnect(source, args.next<std::int32_t>());
        break;
    }
    case CommandKind::SetMetronomeEnabled:
        if (metronome_)
            metronome_->set_enabled(args.next_flag());
        break;
    case CommandKind::SetMetronomeVolume:
        if (metronome_)
            metronome_->set_volume(args.next<float>());
        break;
    case CommandKind::SetChannelGain:
        if (ChannelStrip* strip = strip_at(args.next<std::uint32_t>()))
            strip->set_gain(args.next<float>());
        break;
    case CommandKind::SetChannelPan:
        if (ChannelStrip* strip = strip_at(args.next<std::uint32_t>())) {
            strip->set_pan(args.next<float>());
            strip->update_pan_gains();
        }
        break;
    case CommandKind::SetChannelMute: {
        // Kept in a local because it selects two things: the strip and the channel's effects node.
        const auto index = args.next<std::uint32_t>();
        if (ChannelStrip* strip = strip_at(index)) {
            const bool muted = args.next_flag();
            strip->set_muted(muted);
            // The effects node is optional and its list may be shorter than the strip list. The
            // solo state is recomputed below either way.
            if (index < channel_fx_nodes_.size() && channel_fx_nodes_[index])
                channel_fx_nodes_[index]->set_muted(muted);
            recompute_solo_state();
        }
        break;
    }
    case CommandKind::SetChannelSolo:
        if (ChannelStrip* strip = strip_at(args.next<std::uint32_t>())) {
            strip->set_solo(args.next_flag());
            // The solo state is recomputed as a whole, since soloing one channel bears on whether
            // the others are heard.
            recompute_solo_state();
        }
        break;
    case CommandKind::SetMasterGain:
        if (master_strip_)
            master_strip_->set_gain(args.next<float>());
        break;
    case CommandKind::SetMasterWidthState:
        if (master_strip_) {
            // Read into locals in the pusher's order. The anchor slot comes last, from the high
            // half of word 2, and goes to the strip itself rather than to its width stage.
            const bool enabled = args.next_flag();
            const auto width = args.next<float>();
            const auto mid_db = args.next<float>();
            const auto side_db = args.next<float>();
            const auto mono_hz = args.next<float>();
            master_strip_->width_stage().set_state(enabled, width, mid_db, side_db, mono_hz);
            master_strip_->set_width_anchor_slot(args.next<std::uint32_t>());
        }
        break;
    case CommandKind::SetMasterWidthAnchorSlot:
        if (master_strip_)
            master_strip_->set_width_anchor_slot(args.next<std::uint32_t>());
        break;
    // If apply_create_bus throws, the drain decodes this same record again in retire_bus_of to
    // find the pointer, so both places must agree on id first, pointer second.
    case CommandKind::CreateBus: {
        const auto bus_id = args.next<std::int32_t>();
        apply_create_bus(bus_id, args.next<BusNode*>());
        break;
    }
    case CommandKind::RemoveBus:
        apply_remove_bus(args.next<std::int32_t>());
        break;
    case CommandKind::SetBusGain:
        // An id that matches no bus gives null, and the command is consumed without effect. The
        // other bus setters below follow the same rule.
        if (BusNode* bus = bus_node_by_id(args.next<std::int32_t>()))
            bus->set_gain(args.next<float>());
        break;
    case CommandKind::SetBusPan:
        if (BusNode* bus = bus_node_by_id(args.next<std::int32_t>()))
            bus->set_pan(args.next<float>());
        break;
    case CommandKind::SetBusMute:
        if (BusNode* bus = bus_node_by_id(args.next<std::int32_t>())) {
            bus->set_muted(args.next_flag());
            // A mute change reapplies the bus solo state too, just as a solo change does.
            apply_bus_solo();
        }
        break;
    case CommandKind::SetBusSolo:
        if (BusNode* bus = bus_node_by_id(args.next<std::int32_t>())) {
            bus->set_solo(args.next_flag());
            apply_bus_solo();
        }
        break;
    case CommandKind::SetBusSendLevel: {
        const auto strip = args.next<std::uint32_t>();
        const auto bus_id = args.next<std::int32_t>();
        const auto level = args.next<float>();
        apply_send_level(strip, bus_id, level, args.next_flag());
        break;
    }
    // Both kinds share one layout, so they are decoded together and the kind then picks the
    // operation.
    case CommandKind::SetRouting:
    case CommandKind::RemoveRouting: {
        const auto source = args.next<std::int32_t>();
        const auto dest = args.next<std::int32_t>();
        const bool bus_source = args.next_flag();
        if (cmd.kind() == CommandKind::SetRouting)
            apply_set_routing(source, dest, bus_source);
        else
            apply_remove_routing(source, dest, bus_source);
        break;
    }
    case CommandKind::SetBusSidechain:
        if (BusNode* bus = bus_node_by_id(args.next<std::int32_t>())) {
            const auto type = static_cast<SidechainSourceType>(args.next<std::uint8_t>());
            bus->set_sidechain_source(type, args.next<std::int32_t>());
        }
        break;
    // One decoder for both port routes. The last argument to apply_port_route is true when the
    // port is a sidechain input of the destination and false when it is an output of the source.
    case CommandKind::SetSidechainRoute:
    case CommandKind::SetPluginOutputRoute: {
        const auto source = args.next<std::int32_t>();
        const auto dest = args.next<std::int32_t>();
        const auto port = args.next<std::uint8_t>();
        const auto gain = args.next<float>();
        apply_port_route(source, dest, port, gain, args.next_flag(),
                         cmd.kind() == CommandKind::SetSidechainRoute);
        break;
    }
    case CommandKind::SetPluginBypass:
        // The bypass is set before the recompute, so the recompute sees the new state. An unknown
        // id changes nothing and skips both.
        if (PluginNode* plugin = plugin_lookup_fn(args.next<std::uint32_t>())) {
            plugin->bypass(args.next_flag());
            recompute_pdc();
        }
        break;
    case CommandKind::InsertPlugin: {
        const auto target = static_cast<PluginTarget>(args.next<std::uint8_t>());
        const auto target_id = args.next<std::int32_t>();
        const auto slot = args.next<std::uint32_t>();
        apply_insert_plugin(target, target_id, slot, args.next<std::int32_t>());
        break;
    }
    case CommandKind::RemovePlugin: {
        const auto target = static_cast<PluginTarget>(args.next<std::uint8_t>());
        const auto target_id = args.next<std::int32_t>();
        apply_remove_plugin(target, target_id, args.next<std::uint32_t>());
        break;
    }
    case CommandKind::SetPluginParameter:
        if (PluginNode* plugin = plugin_lookup_fn(args.next<std::uint32_t>())) {
            const auto param = args.next<std::uint32_t>();
            plugin->set_parameter(param, static_cast<double>(args.next<float>()), true, 0);
        }
        break;
    case CommandKind::SetPunch:
        // Reads follow the pusher's layout: two doubles in words 0 and 1, then the flag in word 2.
        punch_in_beat_.store(args.next<double>(), std::memory_order_relaxed);
        punch_out_beat_.store(args.next<double>(), std::memory_order_relaxed);
        punch_enabled_.store(args.next_flag(), std::memory_order_relaxed);
        break;
    case CommandKind::SetTrackArmed:
    case CommandKind::SetTrackMonitor: {
        const auto index = args.next<std::uint32_t>();
        // Checked before either list is touched: set_track_byte grows a list to fit its index, and
        // space is reserved only for valid tracks. A larger index is dropped without an error.
        if (index >= kMaxTracks)
            break;
        if (cmd.kind() == CommandKind::SetTrackArmed)
            set_track_byte(track_armed_, index, args.next_flag() ? 1 : 0);
        else
            set_track_byte(track_monitor_modes_, index, args.next<std::uint8_t>());
        break;
    }
    default:
        // Kind 4 and kinds above the last known one: consumed without effect.
        break;
    }
}

} // namespace sorvel
