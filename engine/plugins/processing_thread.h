#pragma once
// Which thread may make a hosted plug-in's processing-side calls. The plug-in formats tie some
// calls to the thread that processes the plug-in (CLAP: process, start and stop processing,
// and a parameter flush while active); a control thread must not make them while a stream
// runs, and may act as that thread only while no stream runs and it holds the graph lock.
//
// A ProcessingThreadScope marks the calling thread as the processing thread for its lifetime:
// the plug-in node opens one around its block, and the engine around work it does under the
// graph lock while no stream runs. Threads with an audio-path role count as processing threads
// without a scope.
namespace sorvel {

// [any] Marks the calling thread for the lifetime of the scope (nests). Real-time safe.
class ProcessingThreadScope {
public:
    ProcessingThreadScope() noexcept;
    ~ProcessingThreadScope();
    ProcessingThreadScope(const ProcessingThreadScope&) = delete;
    ProcessingThreadScope& operator=(const ProcessingThreadScope&) = delete;
};

// [any] True inside a ProcessingThreadScope or on a thread with an audio-path role.
// Real-time safe.
bool on_processing_thread() noexcept;

} // namespace sorvel
