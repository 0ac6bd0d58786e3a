#pragma once
// Work one thread hands to another, named thread, which runs it the next time it enters the
// engine. Some objects may be ended only on the thread they belong to (a plug-in editor on the
// UI thread that opened it): a thread that finds such an object in its hands gives it over
// here instead of waiting for the owner, which may itself be waiting for an engine lock the
// giver holds.
//
// A thread receives work only once it has an inbox (open_thread_inbox). It runs what it was
// given when it takes its first engine lock (a ruled mutex's lock, interpreter_rule.h), when it
// asks (run_work_handed_to_this_thread), and at its exit. Handing to a thread that has no inbox
// (it never opened one, or it has ended) fails, and the giver keeps the work.
//
// A thread also ends what it must end itself (an editor it opened) as it ends: the duties it
// took on (at_this_thread_end) run at its exit, before its inbox closes. So once a hand to a
// thread has failed because that thread has ended, every duty of that thread has run. A thread
// whose exit runs no code (one killed by a raw exit) runs neither its duties nor its inbox.
// The exit's work runs from the thread's thread-local destructors: for a Python thread after
// its interpreter state is gone, so none of it may enter Python.
//
// Threads: [any] except the audio thread and graph workers, which never open an inbox and so
// never run handed work; their ruled-lock takes only read a thread-local pointer. Handing
// allocates. Each inbox has its own mutex; the registry of inboxes has one, held only to find
// an inbox (never while work runs).
#include "engine/platform/thread.h"

#include <cstdint>
#include <functional>

namespace sorvel {

// [control] Gives the calling thread an inbox (once; nothing when it has one). Allocates.
void open_thread_inbox();

// [any] Hands `work` to the thread whose current_thread_token() is `thread`: true when that
// thread has an inbox, and will run the work (in the order handed) at its next engine entry or
// exit; false, with `work` left untouched, otherwise. Allocates.
bool hand_to_thread(ThreadToken thread, std::function<void()>& work);

// [control] Has the calling thread run `work` as it ends, unless withdrawn before under `key`
// (one duty per key: a second registration replaces the first). Opens the thread's inbox.
// Allocates.
void at_this_thread_end(const void* key, std::function<void()> work);

// [control] Withdraws the calling thread's duty registered under `key`; nothing without one.
void withdraw_this_thread_end(const void* key) noexcept;

// [any] True when `thread` has opened an inbox and has not ended since.
bool thread_takes_work(ThreadToken thread);

// [control] Runs what was handed to the calling thread, in order, also what the work hands
// meanwhile. Nothing without an inbox, or when called from inside handed work (the loop
// already running picks up the rest). Work that throws is reported on standard error and
// dropped.
void run_work_handed_to_this_thread() noexcept;

} // namespace sorvel
