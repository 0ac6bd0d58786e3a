#include "engine/graph/node_lifetime.h"

#include <mutex>
#include <unordered_map>

namespace sorvel {
namespace {

// The use holds on one address, and what frees the node once they end when it was retired
// while held.
struct NodeUses {
    std::uint32_t holds = 0;
    AudioNode* retired = nullptr;
    NodeRelease release = nullptr;
};

struct DestructionRecord {
    std::mutex mutex;
    std::unordered_map<const AudioNode*, std::uint64_t> marks;
    // By address; an entry leaves when its last hold ends.
    std::unordered_map<const AudioNode*, NodeUses> uses;
    std::uint64_t last_mark = 0;
    // The mark of the last destruction that found no memory for its entry. Every address
    // reads at least this mark, so holders that noted an older one treat their node as
    // destroyed: conservative, never a use of a destroyed node.
    std::uint64_t unrecorded_mark = 0;
};

// Never destroyed: nodes held by other static objects may end after this file's statics.
DestructionRecord& record() {
    static auto* const instance = new DestructionRecord();
    return *instance;
}

// The caller holds the record's mutex.
void record_locked(DestructionRecord& r, const AudioNode* node) noexcept {
    ++r.last_mark;
    try {
        r.marks[node] = r.last_mark;
    } catch (...) {
        r.unrecorded_mark = r.last_mark;
    }
}

std::uint64_t mark_locked(const DestructionRecord& r, const AudioNode* node) noexcept {
    const auto it = r.marks.find(node);
    const std::uint64_t mark = it == r.marks.end() ? 0 : it->second;
    return mark > r.unrecorded_mark ? mark : r.unrecorded_mark;
}

} // namespace

void record_node_destruction(const AudioNode* node) noexcept {
    DestructionRecord& r = record();
    const std::lock_guard lock(r.mutex);
    record_locked(r, node);
}

std::uint64_t node_destruction_mark(const AudioNode* node) noexcept {
    DestructionRecord& r = record();
    const std::lock_guard lock(r.mutex);
    return mark_locked(r, node);
}

bool begin_node_use(const AudioNode* node, std::uint64_t mark) {
    DestructionRecord& r = record();
    const std::lock_guard lock(r.mutex);
    if (mark_locked(r, node) != mark)
        return false;
    NodeUses& uses = r.uses[node];
    // A retired node took a new mark, so only a holder that noted that one gets here.
    if (uses.retired != nullptr)
        return false;
    ++uses.holds;
    return true;
}

PendingNodeRelease end_node_use(const AudioNode* node) noexcept {
    DestructionRecord& r = record();
    const std::lock_guard lock(r.mutex);
    const auto it = r.uses.find(node);
    if (it == r.uses.end() || --it->second.holds != 0)
        return {};
    const PendingNodeRelease pending(it->second.retired, it->second.release);
    r.uses.erase(it);
    return pending;
}

void retire_node(AudioNode* node, NodeRelease release) noexcept {
    DestructionRecord& r = record();
    {
        const std::lock_guard lock(r.mutex);
        record_locked(r, node);
        const auto it = r.uses.find(node);
        if (it != r.uses.end() && it->second.holds > 0) {
            it->second.retired = node;
            it->second.release = release;
            return;
        }
    }
    release(node);
}

} // namespace sorvel
