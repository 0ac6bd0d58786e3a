#include "engine/devices/jack_server_watch.h"

#include "engine/devices/jack_server_watch_faults.h"
#include "engine/devices/quiet_backends.h"
#include "engine/platform/bounded_call.h"
#include "engine/platform/jack_library_gate.h"

#include <jack/jack.h>

#include <algorithm>
#include <memory>
#include <thread>

namespace sorvel {

namespace {

// [any] libjack's notification thread; only stores the flag.
void on_shutdown(jack_status_t, const char*, void* watch) {
    static_cast<JackServerWatch*>(watch)->note_lost();
}

// A client open answers within milliseconds; far longer means libjack is stuck.
constexpr auto kOpenBudget = std::chrono::seconds(5);
constexpr int kNotActivated = -2;
// A close is made at once or not at all.
constexpr auto kCloseGateWait = std::chrono::milliseconds(200);
// A close tells the server the client goes and waits for its answer; a server that answers
// takes milliseconds. One that does not (stopped, or too loaded) does not hold the caller.
constexpr auto kCloseBudget = std::chrono::milliseconds(1000);
// The libjack gate stayed closed (a call inside it waits on a server that stopped answering).
constexpr int kGateClosed = -3;

} // namespace

// One open of the watch's client, shared with the thread that makes it, which may outlive the
// caller's wait.
struct JackServerWatch::Opening {
    // The client the open connected, activated or not: written by the opening thread before it
    // sets `finished`, read by a control thread only after it saw `finished`.
    jack_client_t* client = nullptr;
    JackServerIdentity server;
    // Set (release) by the opening thread as its last touch of the libjack; acquire loads pair
    // with it.
    std::atomic<bool> finished{false};
};

bool JackServerWatch::open() {
    if (client_)
        return true;
    // The client is opened on a thread of its own: libjack's open waits for ever behind a
    // close that a dying server left stuck inside the library. The thread only touches the
    // watch, which lives as long as the process.
    ScopedQuietBackends quiet; // no server is the common case off JACK
    auto opened = std::make_shared<Opening>();
    // Cleared before a notification can come from the new client.
    lost_.store(false, std::memory_order_relaxed);
    const BoundedResult done = run_bounded(
        [this, opened, &jack = *library_] {
            const int rc = open_client(*opened, jack);
            opened->finished.store(true, std::memory_order_release); // see Opening::finished
            return rc;
        },
        kOpenBudget);
    if (!done.returned() || *done.value == kNotActivated || *done.value == kGateClosed) {
        // Nothing can be told of the server: whatever it serves is taken for lost. A client the
        // thread connected, or connects later, is ended with the others (take_clients).
        // Opens that ended without a client hold nothing: only the others are kept.
        std::erase_if(left_opens_, [](const auto& left) {
            return left->finished.load(std::memory_order_acquire) && !left->client; // see finished
        });
        left_opens_.push_back(std::move(opened));
        note_lost();
        return false;
    }
    if (*done.value != 0)
        return false;
    // The thread's writes happened before its result was handed over.
    client_ = opened->client;
    server_ = opened->server;
    return true;
}

// [the opening thread] Connects and activates the watch's client; the client connected is left
// in `opened` whatever follows.
int JackServerWatch::open_client(Opening& opened, const JackClientLibrary& jack) {
    // The open maps the process's view of the server.
    const JackLibraryGate::SharedUse gate(kOpenBudget / 2, JackLibraryGate::Use::ClientOpens,
                                          jack.gate);
    if (!gate.held())
        return kGateClosed;
    // No server listening: nothing to watch (and nothing for libjack to set up).
    if (!JackServerIdentity::listening())
        return -1;
    jack_status_t status{};
    jack_client_t* client =
        jack.jack_client_open("sorvel-server-watch", JackNoStartServer, &status);
    if (!client)
        return -1;
    opened.client = client;
    // The server the client is on, recorded by the thread that opened it as soon as
    // the open returned: the caller wakes later, when another server may answer.
    opened.server.record();
    // The notification reaches an active client whichever way the server goes.
    jack.jack_on_info_shutdown(client, &on_shutdown, this);
    // A failed activation means a server going away: its client is left open here,
    // since closing it may leave libjack stuck (see close()); it is ended with the
    // watch's other clients. One whose process thread could not be made cancellable
    // again is never activated (its close would wait for ever).
    if (!jack.keep_threads_cancellation_deferred(client) ||
        JackServerWatchFaults::take_activation_failure() || jack.jack_activate(client) != 0)
        return kNotActivated;
    return 0;
}

bool JackServerWatch::lost() const noexcept {
    // Acquire pairs with the release store in the shutdown notification.
    return lost_.load(std::memory_order_acquire) || (client_ && server_.gone());
}

bool JackServerWatch::told_lost() const noexcept {
    // Acquire pairs with the release store in the shutdown notification.
    return lost_.load(std::memory_order_acquire) || (client_ && server_.replaced());
}

bool JackServerWatch::CallCheck::server_gone() const noexcept {
    // Acquire pairs with the release store in note_lost.
    if (watch_->lost_.load(std::memory_order_acquire))
        return true;
    if (!server_.gone())
        return false;
    watch_->note_lost();
    return true;
}

bool JackServerWatch::confirm_alive(std::chrono::milliseconds budget) {
    if (!client_)
        return true;
    if (lost())
        return false;
    const auto deadline = std::chrono::steady_clock::now() + budget;
    // An earlier question still waiting for its answer (a server paused when it was asked) is
    // waited for first: no new question is answered before it.
    while (asking_->load(std::memory_order_acquire)) { // pairs with the clear below
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto* client = static_cast<jack_client_t*>(client_);
    asking_->store(true, std::memory_order_relaxed);
    const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - std::chrono::steady_clock::now()),
                               std::chrono::milliseconds(1));
    const BoundedResult answer = run_bounded(
        [client, check = call_check(), asking = asking_, gate_wait = left / 2,
         recompute = library_->jack_recompute_total_latencies, in_gate = library_->gate] {
            int rc = kGateClosed; // a closed gate: no answer, as from a paused server
            {
                const JackLibraryGate::SharedUse gate(gate_wait, JackLibraryGate::Use::Questions,
                                                      in_gate);
                if (gate.held()) {
                    if (check.server_gone()) {
                        rc = -1;
                    } else {
                        JackServerWatchFaults::question_hold().pass();
                        rc = recompute(client);
                    }
                }
            }
            asking->store(false, std::memory_order_release); // pairs with the acquire loads
            return rc;
        },
        left);
    if (!answer.returned() || *answer.value == kGateClosed)
        return false;
    if (*answer.value != 0)
        note_lost();
    return *answer.value == 0;
}

bool JackServerWatch::wait_for_loss(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A question that was waiting and gets its answer meanwhile tells that the server lives on.
    const bool asked = waiting_for_answer();
    while (!lost()) {
        if (std::chrono::steady_clock::now() >= deadline || (asked && !waiting_for_answer()))
            return lost();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void JackServerWatch::close() {
    if (!client_ || asking_->load(std::memory_order_acquire)) // see confirm_alive
        return;
    // The close unmaps the process's view of the server. Left open, like a client whose server
    // is gone, while the gate stays closed. It runs on a thread of its own: a server that stops
    // answering in the middle keeps the close waiting, and the close goes on without the watch.
    const BoundedResult done = run_bounded(
        [client = static_cast<jack_client_t*>(client_), check = call_check(),
         close_client = library_->jack_client_close, in_gate = library_->gate] {
            const JackLibraryGate::SharedUse gate(kCloseGateWait, JackLibraryGate::Use::ClientOpens,
                                                  in_gate);
            if (!gate.held() || check.server_gone())
                return kGateClosed;
            close_client(client);
            return 0;
        },
        kCloseBudget);
    if (done.returned() && *done.value == kGateClosed)
        return;
    client_ = nullptr;
    server_.clear();
}

bool JackServerWatch::call_left_running() const noexcept {
    return waiting_for_answer() ||
           std::any_of(left_opens_.begin(), left_opens_.end(), [](const auto& opening) {
               return !opening->finished.load(std::memory_order_acquire); // see Opening::finished
           });
}

void JackServerWatch::take_clients(std::vector<jack_client_t*>& out) {
    if (client_)
        out.push_back(static_cast<jack_client_t*>(client_));
    client_ = nullptr;
    server_.clear();
    for (const auto& opening : left_opens_)
        if (opening->client)
            out.push_back(opening->client);
    left_opens_.clear();
}

} // namespace sorvel
