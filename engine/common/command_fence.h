#pragma once
// What a control call that supersedes earlier changes (a plug-in's component state restore)
// orders itself after: every command its engine's callers queued before it. A change made
// before the restore is then applied before the restore and superseded by it, whichever thread
// applies the queue and whether or not its caller flushed it.
//
// Ownership: the engine implements it and outlives the nodes that point at it (as the render
// gate does). Threads: called on a control thread under the engine's control mutex (the render
// gate's), never on the audio thread.

namespace sorvel {

class CommandFence {
public:
    // [control, control mutex held] Returns once every command queued before the call has been
    // applied: drained in place while no block can run, else waited for from the audio thread
    // for a bounded time (the interpreter lock let go meanwhile). A queue the render gate keeps
    // closed (a render in progress) is left as it is. Never throws.
    virtual void apply_commands_queued_so_far() noexcept = 0;

protected:
    ~CommandFence() = default;
};

} // namespace sorvel
