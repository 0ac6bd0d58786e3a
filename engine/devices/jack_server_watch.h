#pragma once
// A watch on the JACK server the audio library's JACK host interface talks to: a client of our
// own, without ports, on the server the process's JACK clients use, that learns when the server
// shuts down or its connection breaks (killed, terminated).
#include "engine/devices/jack_client_library.h"
#include "engine/platform/jack_server_identity.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace sorvel {

class JackServerWatch {
public:
    // The watch's client goes through `library` (the copy of libjack of the clients it watches
    // over), which outlives the watch.
    explicit JackServerWatch(const JackClientLibrary& library = JackClientLibrary::process())
        : library_(&library) {}
    // Leaves an open client open (see close()).
    ~JackServerWatch() = default;
    JackServerWatch(const JackServerWatch&) = delete;
    JackServerWatch& operator=(const JackServerWatch&) = delete;

    // [control] Connects to the server, never starting one. False when none answers: there is
    // then nothing to watch and lost() stays false. Also false when the connection did not come
    // within a bounded wait (libjack stuck): lost() is then true, since nothing can be told of
    // the server.
    bool open();
    // [control] Whether a client is connected (open() succeeded and close() has not closed it).
    bool is_open() const noexcept { return client_ != nullptr; }
    // [control] True once the server told the client to shut down or the connection broke, or
    // once its socket is gone, belongs to a server started since or refuses connections: seen
    // before the notification comes, and before a call through the client could meet libjack's
    // own handling of the dead server or read a view of the server that a newer client moved.
    bool lost() const noexcept;
    // [control] lost() without trying a connection: the notification, or a socket file gone or
    // made anew. For checks that run all the time (a killed server is then told by its
    // notification, milliseconds later), so that the server is not connected to at their pace.
    bool told_lost() const noexcept;
    // [control] Asks the server for an answer that changes nothing (a latency recomputation),
    // waiting at most `budget`. False when it failed (lost() is then true) or did not come in
    // time (a paused server). True without a client: there is no JACK server to wait on.
    bool confirm_alive(std::chrono::milliseconds budget);
    // [control] Waits at most `limit` for the server to be seen gone; true once it is. For a
    // server that stopped answering: a paused one stays, one that is ending goes. Returns early
    // when a question waiting at the call gets its answer.
    bool wait_for_loss(std::chrono::milliseconds limit);
    // [any] True while a question asked by confirm_alive still waits for the server's answer (a
    // server that is paused, or too slow for the caller's budget).
    bool waiting_for_answer() const noexcept {
        return asking_->load(std::memory_order_acquire); // pairs with the clear of the asker
    }
    // [control, server answering] Disconnects, within about a second whatever the server does
    // (a close still waiting on the server then goes on without the watch). Never for a server
    // that is gone (libjack may crash closing such a client); a client whose question was given
    // up on stays open too while the thread asking it is still inside libjack.
    void close();
    // [control] True while a question (waiting_for_answer) or an open that was given up on
    // still runs on a thread of its own inside the watch's libjack.
    bool call_left_running() const noexcept;
    // [control, no call left running] Hands every client the watch's opens made over to the
    // caller (appended to `out`), who ends them with the watch's libjack, whatever became of
    // their server (a libjack of its own that nothing else uses: see jack_client_library.h): the
    // watch's client, and those of opens that failed to activate their client or were given up
    // on and connected later, which the watch never used. The watch then has none.
    void take_clients(std::vector<jack_client_t*>& out);

    // [any] Records that the server is gone (libjack's notification thread calls it).
    void note_lost() noexcept {
        lost_.store(true, std::memory_order_release); // pairs with the acquire in lost()
    }

    // The last look at the watched server before a call through a JACK client on it, made by
    // the thread that calls, with its libjack's gate held. Once the server died, that libjack's
    // next client open closes and deletes every client it keeps of that server: a call must find
    // the server running when it goes in, not only when it was decided on. The gate keeps every
    // client open of that libjack out of a question (confirm_alive) until it returns (the
    // libjack's client opens all run under its gate: a copy's own inside its calls, the
    // watch's, and the MIDI bridge's in the process's own libjack).
    class CallCheck {
    public:
        // [any, its libjack's gate held] True, the watch then lost, when the server is gone.
        bool server_gone() const noexcept;

    private:
        friend class JackServerWatch;
        CallCheck(JackServerWatch& watch, const JackServerIdentity& server)
            : watch_(&watch), server_(server) {}
        JackServerWatch* watch_; // watches live as long as the process
        JackServerIdentity server_;
    };
    // [control] A check of the server as the watch knows it now, for a call made later.
    CallCheck call_check() noexcept { return CallCheck(*this, server_); }

private:
    const JackClientLibrary* library_; // outlives the watch
    void* client_ = nullptr;           // jack_client_t
    JackServerIdentity server_;        // the server client_ was opened on
    // Set while a question runs, cleared by the thread asking it when the answer comes, also
    // after the caller gave up waiting. Shared with that thread, which may outlive the watch's
    // caller. Release/acquire: the clear pairs with the loads before a new question or a close.
    std::shared_ptr<std::atomic<bool>> asking_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> lost_{false};
    // Opens whose client the watch did not take: given up on (their thread may still connect
    // later) or whose client could not be activated. Each connected client stays in the
    // libjack, with its threads and its mapping of the server's memory, until take_clients
    // hands it to be closed. Control threads only.
    struct Opening;
    std::vector<std::shared_ptr<Opening>> left_opens_;
    int open_client(Opening& opened, const JackClientLibrary& jack);
};

} // namespace sorvel
