#pragma once
// What a long wait on another process consults while its thread runs blocks without a device
// clock for a job that can be stopped (an offline render): a sandboxed plug-in's block waits
// for its worker as long as the worker lives, and the job's cancel or its caller's interrupt
// must still end that wait within about a tenth of a second. The job installs its watch on the
// thread for its blocks; the wait asks it between short slices of waiting and, when the watch
// says stop, stops waiting without giving the other process up: its answer is collected later,
// off the job's path, and only a process that then misses its own limit counts as hung.
//
// Threads: a watch is installed on, and asked on, one thread only (the render's, inside its
// blocks); its functions run there, never elsewhere. Allocates nothing.

namespace sorvel {

class BlockWaitWatch {
public:
    // [render, any lock held] True once the job is to end (its cancel). Lock-free.
    virtual bool stop_requested() const noexcept = 0;
    // [render, any lock held] True when the caller's own check (an interrupt) is due now.
    // Lock-free.
    virtual bool caller_check_due() const noexcept = 0;
    // [render, holding no engine lock] Runs the caller's check (it may enter the caller's code,
    // such as an interpreter's signal handlers) and answers whether the job is to end. Never
    // throws.
    virtual bool check_caller() noexcept = 0;

protected:
    ~BlockWaitWatch() = default;
};

// [any] The calling thread's watch; null when none is installed.
BlockWaitWatch* current_block_wait_watch() noexcept;

// Installs a watch on the calling thread for a scope; the previous one comes back at its end.
class ScopedBlockWaitWatch {
public:
    explicit ScopedBlockWaitWatch(BlockWaitWatch* watch) noexcept;
    ~ScopedBlockWaitWatch();
    ScopedBlockWaitWatch(const ScopedBlockWaitWatch&) = delete;
    ScopedBlockWaitWatch& operator=(const ScopedBlockWaitWatch&) = delete;

private:
    BlockWaitWatch* previous_;
};

} // namespace sorvel
