#pragma once
// A JACK MIDI client for bridge tests: a MIDI output (a source the engine lists as an input)
// that plays events at chosen frames of chosen cycles, and a MIDI input (a destination the
// engine lists as an output) that records every event it receives with its absolute frame.
//
// Threads: control threads call every member; the JACK process thread runs the callback. A
// score is handed to the process thread by a release store of its pointer (acquire load
// there) and handed back by a release store of the cycle count (acquire load in play());
// received records are published by a release store of their count (acquire load in
// received()). JACK's notification thread counts the xruns.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

namespace sorvel::test {

class JackMidiPeer {
public:
    struct Event {
        std::uint32_t frame = 0; // within its cycle
        std::vector<std::uint8_t> bytes;
    };
    using Score = std::vector<std::vector<Event>>; // one list of events per cycle

    // A cycle on JACK's microsecond clock (the server's estimate of its wake-ups).
    struct CycleTime {
        std::int64_t start_us = 0;   // JACK's estimate of the cycle's start
        std::int64_t length_us = 0;  // and of its length
        std::uint64_t steady_ns = 0; // the steady clock when the peer's callback ran
    };

    struct Received {
        std::int64_t frame = 0; // absolute JACK frame
        std::vector<std::uint8_t> bytes;
    };

    JackMidiPeer() = default;
    ~JackMidiPeer(); // closes the client
    JackMidiPeer(const JackMidiPeer&) = delete;
    JackMidiPeer& operator=(const JackMidiPeer&) = delete;

    // [control] Opens and activates a client of that name on the running server with the
    // ports "out" and "in"; false with error().
    bool open(const std::string& name);
    void close();

    // [control] Writes the score's cycles into consecutive cycles, from the next one on, and
    // returns once the last was written: the absolute frame of the first cycle, or -1 when
    // the client is closed or the cycles did not run within the time (the peer then plays
    // nothing more).
    std::int64_t play(const Score& score, int timeout_ms = 10000);
    // [control] The times of the cycles the last play() wrote, one per cycle of its score.
    const std::vector<CycleTime>& cycle_times() const { return playing_state_.times; }
    // [control] Everything received since the last call.
    std::vector<Received> received();
    // [control] Xruns the server reported to the peer so far: cycles that some client of the
    // server ran late. JACK drops what a client wrote in a cycle for a client that missed the
    // cycle, so events may be missing only when this count moved.
    std::uint64_t xruns() const { return xruns_.load(std::memory_order_relaxed); }
    // [control]
    bool out_connected() const;
    bool in_connected() const;
    int in_connections() const;
    std::string out_name() const { return name_ + ":out"; }
    std::string in_name() const { return name_ + ":in"; }
    const std::string& error() const noexcept { return error_; }

    static constexpr std::size_t kReceivedCapacity = 1 << 16;

private:
    struct Playing {
        Score score;
        std::vector<CycleTime> times; // sized like the score before it is handed over
        std::int64_t first_frame = -1;
        std::size_t next_cycle = 0;
    };
    struct Record {
        std::int64_t frame = 0;
        std::uint32_t size = 0;
        std::uint8_t bytes[12] = {};
    };
    static int process(std::uint32_t frames, void* arg);
    static int on_xrun(void* arg);

    jack_client_t* client_ = nullptr;
    jack_port_t* out_ = nullptr;
    jack_port_t* in_ = nullptr;
    std::string name_;
    std::string error_;
    Playing playing_state_; // control writes it only while playing_ is null
    std::atomic<Playing*> playing_{nullptr};
    std::atomic<bool> finished_{false};
    std::atomic<std::uint64_t> xruns_{0}; // a count only: relaxed
    std::unique_ptr<Record[]> records_{new Record[kReceivedCapacity]};
    std::atomic<std::size_t> record_count_{0};
    std::size_t records_taken_ = 0; // control only
};

// [control] Notes 0x90 on channel 1 with the given note numbers (velocity 100) at one frame.
std::vector<JackMidiPeer::Event> chord(std::uint32_t frame, int first_note, int notes);

} // namespace sorvel::test
