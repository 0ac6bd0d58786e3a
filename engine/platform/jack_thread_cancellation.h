#pragma once
// libjack ends the threads it made for a client with pthread_cancel when the client closes, and
// when its next client open clears away the clients of a server that died; and it makes those
// threads cancellable asynchronously, so that they end wherever they stand. That suits the
// client's process thread, which it ends from a wait on the server that is no cancellation point
// (a futex), and which then holds nothing. The client's notification thread, though, answers the
// server's news of other clients coming and going by opening and closing their semaphores under
// libjack's lock of its client table (and the C library's locks under it): cancelled there, it
// dies holding them, and every later client open in the process waits for ever, or the heap is
// left half changed. So the engine's clients keep every thread but their process thread from
// being cancelled but where it waits for the server, holding nothing.
#include <jack/jack.h>

#include <chrono>

namespace sorvel {

// The two calls of the libjack the client belongs to that this needs.
struct JackThreadCalls {
    int (*set_thread_init_callback)(jack_client_t*, JackThreadInitCallback, void*);
    jack_native_thread_t (*client_thread_id)(jack_client_t*);
};

// [control, before `client` is activated] Has every thread libjack starts for `client` from now
// on keep its cancellation deferred, but its process thread, which is made cancellable at any
// instruction. The notification thread, started as the client opens, hears it at the activation
// only: cancel_libjack_threads_only_while_they_wait covers it from its start. False when libjack
// refused the thread start callback. A small record is kept for the process.
bool keep_client_threads_cancellation_deferred(jack_client_t* client,
                                               JackThreadCalls calls) noexcept;

// [control, before the library opens a client] Has the libjack loaded as `handle` hand a thread it
// starts to its client only once the thread runs (a loaded machine can hold a new thread back
// past libjack's own wait for it), and makes every thread it starts cancellable only while it waits
// for the server (in its reads of the server's messages and its wait for the server's connection),
// where it holds nothing: even a deferred cancellation acts at any cancellation point, and
// libjack's work under its locks has some (the files of a client's semaphore, opened and closed as
// clients come and go). For a libjack all of whose clients go through
// keep_client_threads_cancellation_deferred before they are activated: their process threads, which
// libjack ends from a wait that is no cancellation point, are made cancellable at any instruction
// again there. False when its imports cannot be redirected or its thread creator cannot be set.
bool cancel_libjack_threads_only_while_they_wait(void* handle) noexcept;

// [control, before the process's own libjack (the one the engine links) opens a client of the
// engine's] cancel_libjack_threads_only_while_they_wait for that libjack, once for the process;
// every later call answers as the first did. Every client opened in it from then on must go
// through keep_client_threads_cancellation_deferred before it is activated.
bool cancel_process_libjack_threads_only_while_they_wait() noexcept;

// [control, none of the library's clients open] True when every thread the libjack loaded as
// `handle` (made to go through cancel_libjack_threads_only_while_they_wait) has started has
// ended: the process has no task of its id left. A thread is known from its first instruction
// in libjack's thread start; an id the kernel gave a new thread since reads as still running, so
// a true answer is never wrong. The threads found ended are forgotten.
bool libjack_threads_ended(void* handle) noexcept;

// [any] Holds back each thread a libjack made to go through
// cancel_libjack_threads_only_while_they_wait starts for `delay` before its first step, as a
// loaded machine may; zero ends it.
void delay_libjack_thread_starts_for_test(std::chrono::milliseconds delay) noexcept;

} // namespace sorvel
