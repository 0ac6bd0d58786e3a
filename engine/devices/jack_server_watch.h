#pragma once
// A watch on the JACK server the audio library's JACK host interface talks to: a client of our
// own, without ports, on the server the process's JACK clients use, that learns when the server
// shuts down or its connection breaks (killed, terminated).
#include <atomic>
#include <chrono>
#include <memory>

namespace sorvel {

class JackServerWatch {
public:
    JackServerWatch() = default;
    // Leaves an open client open (see close()).
    ~JackServerWatch() = default;
    JackServerWatch(const JackServerWatch&) = delete;
    JackServerWatch& operator=(const JackServerWatch&) = delete;

    // [control] Connects to the server, never starting one. False when none answers: there is
    // then nothing to watch and lost() stays false.
    bool open();
    // [any] True once the server told the client to shut down or the connection broke.
    bool lost() const noexcept {
        // Acquire pairs with the release store in the shutdown notification.
        return lost_.load(std::memory_order_acquire);
    }
    // [control] Asks the server for an answer that changes nothing (a latency recomputation),
    // waiting at most `budget`. False when it failed (lost() is then true) or did not come in
    // time (a paused server). True without a client: there is no JACK server to wait on.
    bool confirm_alive(std::chrono::milliseconds budget);
    // [any] True while a question asked by confirm_alive still waits for the server's answer (a
    // server that is paused, or too slow for the caller's budget).
    bool waiting_for_answer() const noexcept {
        return asking_->load(std::memory_order_acquire); // pairs with the clear of the asker
    }
    // [control, server answering] Disconnects. Never for a server that is gone (libjack may
    // crash closing such a client) or paused (the close would wait); a client whose question
    // was given up on stays open too while the thread asking it is still inside libjack.
    void close();

    // [any] Records that the server is gone (libjack's notification thread calls it).
    void note_lost() noexcept {
        lost_.store(true, std::memory_order_release); // pairs with the acquire in lost()
    }

private:
    void* client_ = nullptr; // jack_client_t
    // Set while a question runs, cleared by the thread asking it when the answer comes, also
    // after the caller gave up waiting. Shared with that thread, which may outlive the watch's
    // caller. Release/acquire: the clear pairs with the loads before a new question or a close.
    std::shared_ptr<std::atomic<bool>> asking_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> lost_{false};
};

} // namespace sorvel
