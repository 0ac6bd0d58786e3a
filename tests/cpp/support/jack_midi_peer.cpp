/*
 * Plays a prepared score of MIDI events into consecutive JACK cycles and records what arrives,
 * both on the server's absolute frame count. Control and process threads share no lock: play()
 * publishes a pointer to the score and polls a flag, while received() reads the records below a
 * published count. The process callback works through one score entry per cycle and withdraws the
 * pointer after the last. A client has to be open before a score can be played.
 */
#include "tests/cpp/support/jack_midi_peer.h"

#include "engine/platform/clock.h"

#include "tests/cpp/support/jack_server.h"
#include "tests/cpp/support/race_hidden.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace sorvel::test {

JackMidiPeer::~JackMidiPeer() {
    close();
}

// Closing the client ends its callbacks, so the members they use can be destroyed afterwards.
// Nulling the ports makes the connection queries answer false or 0.
void JackMidiPeer::close() {
    if (client_)
        jack_client_close(client_);
    client_ = nullptr;
    out_ = in_ = nullptr;
}

bool JackMidiPeer::open(const std::string& name) {
    name_ = name;
    client_ = open_jack_client(name, error_);
    if (!client_)
        return false;
    out_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    in_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    // Both callbacks are set before activation, as JACK requires, and the ports must exist by then
    // because process() uses them from its first cycle.
    if (!out_ || !in_ || jack_set_process_callback(client_, &JackMidiPeer::process, this) ||
        jack_set_xrun_callback(client_, &JackMidiPeer::on_xrun, this) ||
        activate_jack_client(client_)) {
        error_ = "cannot register or activate the peer's ports";
        close();
        return false;
    }
    return true;
}

std::int64_t JackMidiPeer::play(const Score& score, int timeout_ms) {
    // A score that timed out may still be read by the process thread: it is never replaced.
    if (!client_ || score.empty() || playing_.load(std::memory_order_acquire))
        return -1;
    // The times are sized here so that the process thread fills them in place without allocating.
    playing_state_ = Playing{score, std::vector<CycleTime>(score.size()), -1, 0};
    // Cleared before the score is published; a flag left from the previous play() would end the
    // wait below at once.
    finished_.store(false, std::memory_order_relaxed);
    // Release pairs with the acquire load in process(): the score is complete before it runs.
    playing_.store(&playing_state_, std::memory_order_release);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Acquire pairs with the release store of finished_ in process(): its writes to the
    // playing state are visible after the loop.
    while (!finished_.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return playing_state_.first_frame;
}

std::vector<JackMidiPeer::Received> JackMidiPeer::received() {
    // Acquire pairs with the release store of record_count_ in process().
    const std::size_t count = record_count_.load(std::memory_order_acquire);
    std::vector<Received> out;
    // Records below the count are no longer written by the process thread, so they can be copied
    // while it appends further ones. The index persists between calls, so each record is returned
    // once.
    for (; records_taken_ < count; ++records_taken_) {
        const Record& r = records_[records_taken_];
        out.push_back({r.frame, std::vector<std::uint8_t>(r.bytes, r.bytes + r.size)});
    }
    return out;
}

bool JackMidiPeer::out_connected() const {
    return out_ && jack_port_connected(out_) >= 1;
}

bool JackMidiPeer::in_connected() const {
    return in_connections() >= 1;
}

int JackMidiPeer::in_connections() const {
    return in_ ? jack_port_connected(in_) : 0;
}

int JackMidiPeer::process(std::uint32_t frames, void* arg) {
    auto* self = static_cast<JackMidiPeer*>(arg);
    const auto period_start = static_cast<std::int64_t>(jack_last_frame_time(self->client_));

    void* out = jack_port_get_buffer(self->out_, frames);
    jack_midi_clear_buffer(out);
    // Acquire pairs with the release store in play().
    if (Playing* p = self->playing_.load(std::memory_order_acquire)) {
        // The first cycle fixes the frame that play() returns; an event in cycle c at frame f then
        // lies at that frame plus c periods plus f while the period size stays the same and no
        // cycle is skipped.
        if (p->next_cycle == 0)
            p->first_frame = period_start;
        jack_nframes_t first = 0;
        jack_time_t current = 0, next = 0;
        float period = 0.0f;
        p->times[p->next_cycle].steady_ns = steady_now_ns();
        // When JACK has no cycle times to give, the start and length stay 0 and just the steady
        // clock reading is kept.
        if (jack_get_cycle_times(self->client_, &first, &current, &next, &period) == 0) {
            p->times[p->next_cycle].start_us = static_cast<std::int64_t>(current);
            p->times[p->next_cycle].length_us = static_cast<std::int64_t>(next - current);
        }
        for (const Event& e : p->score[p->next_cycle]) {
            const HiddenFromRaceDetector hidden;
            // An event frame past the period is moved to its last frame, for example 300 to 255
            // with 256 frames.
            jack_midi_event_write(out, std::min(e.frame, frames - 1), e.bytes.data(),
                                  e.bytes.size());
        }
        // For a score of three cycles the index reaches 3 in the third callback. The pointer is
        // withdrawn before the flag is raised, so a control thread that has seen the flag can
        // start another play() at once.
        if (++p->next_cycle == p->score.size()) {
            self->playing_.store(nullptr, std::memory_order_relaxed);
            // Release pairs with the acquire load in play().
            self->finished_.store(true, std::memory_order_release);
        }
    }

    void* in = jack_port_get_buffer(self->in_, frames);
    // Relaxed is enough because this thread is the count's sole writer.
    std::size_t count = self->record_count_.load(std::memory_order_relaxed);
    const jack_nframes_t n = jack_midi_get_event_count(in);
    // The records are not a ring: once 65536 have been taken in, later events are dropped, even if
    // the earlier ones were already collected.
    for (jack_nframes_t i = 0; i < n && count < kReceivedCapacity; ++i) {
        jack_midi_event_t ev;
        if (jack_midi_event_get(&ev, in, i) != 0)
            continue;
        Record& r = self->records_[count++];
        r.frame = period_start + ev.time;
        // At most 12 bytes of an event are kept; a 20-byte message is recorded as its first 12.
        r.size = static_cast<std::uint32_t>(std::min<std::size_t>(ev.size, sizeof r.bytes));
        const HiddenFromRaceDetector hidden;
        std::copy_n(ev.buffer, r.size, r.bytes);
    }
    // Release pairs with the acquire load in received().
    self->record_count_.store(count, std::memory_order_release);
    return 0;
}

int JackMidiPeer::on_xrun(void* arg) {
    static_cast<JackMidiPeer*>(arg)->xruns_.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Note numbers wrap within MIDI's 7 bits: four notes from 126 are 126, 127, 0 and 1. A count of
// zero or less gives an empty list.
std::vector<JackMidiPeer::Event> chord(std::uint32_t frame, int first_note, int notes) {
    std::vector<JackMidiPeer::Event> events;
    for (int k = 0; k < notes; ++k)
        events.push_back({frame, {0x90, static_cast<std::uint8_t>((first_note + k) & 0x7F), 100}});
    return events;
}

} // namespace sorvel::test
