#pragma once
// An inline insert chain: the engine-owned list of plug-in slots of one track or of the
// master, and the engine's lookup from node id to live plug-in node. The host (ChannelFxNode,
// MasterStrip) runs the inserts in list order on its own block, in place.
//
// Ownership: the slot list and the plug-in nodes belong to the engine; the chain only points
// at them. The engine changes them only while the host is not running (graph lock, or its
// command drain on the audio thread between blocks).
#include "engine/graph/audio_block.h"
#include "engine/nodes/insert_target.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace sorvel {

class ThreadBuffers;

// One insert of a chain.
struct PluginSlot {
    std::int32_t node_id = 0;
    bool bypass = false;
};

// Resolves a plug-in node id to the live insert, null when none has it. Called on the audio
// thread: the callable must not allocate, lock or throw.
using PluginLookup = std::function<InsertTarget*(std::uint32_t)>;

class InsertChain {
public:
    // [control, host not running]
    void set_slots(const std::vector<PluginSlot>* slots) noexcept { slots_ = slots; }
    void set_lookup(PluginLookup lookup) { lookup_ = std::move(lookup); }
    const std::vector<PluginSlot>* slots() const noexcept { return slots_; }

    // [any] The number of slots the host walks: 0 without a list or a lookup.
    std::size_t size() const noexcept { return (slots_ && lookup_) ? slots_->size() : 0; }

    // [audio, worker] Runs slots [begin, end) on the block with the running silence flag
    // `silent` and returns it: a bypassed slot or one the lookup does not find is skipped;
    // each insert gets the host's scratch set and input_silent = the flag; while the flag is
    // set the insert may sleep (try_sleep), otherwise it processes and the flag becomes its
    // output_silent.
    bool walk(std::size_t begin, std::size_t end, AudioBlock& block, std::uint64_t frames,
              ThreadBuffers* buffers, bool silent) const;

    // [any] True when any insert the lookup finds, bypassed ones included, requires the
    // callback thread.
    bool requires_callback_thread() const;

    // [audio, worker] True when every non-bypassed insert the lookup finds could skip a
    // silent block.
    bool all_may_sleep(std::uint64_t frames) const;

private:
    InsertTarget* find(std::int32_t id) const { return lookup_(static_cast<std::uint32_t>(id)); }

    const std::vector<PluginSlot>* slots_ = nullptr;
    PluginLookup lookup_;
};

} // namespace sorvel
