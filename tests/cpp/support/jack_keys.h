#pragma once
// A JACK client for live-MIDI tests: a MIDI output (the keys) that the engine's MIDI input
// listens to, and an audio input (the ears) connected to the engine's stream output. On request
// its process callback writes a note-on or a velocity-0 note-on at the start of a period and
// notes that period's frame time; the ears note the first sounding frame after a note-on, and
// the last sample and the peak of every period.
//
// Threads: control threads call every member; the JACK process thread runs the callback. Each
// shared value is a single atomic read on its own (sequentially consistent: a test's rates).
#include <atomic>
#include <cstdint>
#include <string>

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

namespace sorvel::test {

class JackKeysAndEars {
public:
    enum class Request : int { None = 0, NoteOn = 1, NoteOff = 2 };
    static constexpr const char* kName = "sorvel-live-keys-ears";
    static constexpr const char* kSourceName = "sorvel-live-keys-ears:out"; // as MIDI lists it
    static constexpr float kSilence = 1e-6f; // a sample above this sounds

    JackKeysAndEars() = default;
    ~JackKeysAndEars(); // closes the client
    JackKeysAndEars(const JackKeysAndEars&) = delete;
    JackKeysAndEars& operator=(const JackKeysAndEars&) = delete;

    // [control] Opens and activates the client on the running server; false with error().
    bool open();
    // [control] Connects the first audio output of another client (the engine's stream; the
    // server's own ports are capture ports) to the ears. False when there is none.
    bool listen_to_the_engine();
    // [control] Plays note 60 on MIDI channel 1 (velocity 127), or releases it, at the given
    // frame of the next period (the period's last frame when it has fewer).
    void request(Request r, std::uint32_t frame = 0);
    // [control] Closes the client before the server stops (the destructor does it too).
    void close();

    // [control]
    bool keys_connected() const;
    // [any] Frame time of the last request's event; -1 before the first.
    std::int64_t sent_frame() const { return sent_frame_.load(); }
    // [any] First sounding frame after the last note-on; -1 until then.
    std::int64_t heard_frame() const { return heard_frame_.load(); }
    // [any]
    float last_sample() const { return last_sample_.load(); }
    float period_peak() const { return period_peak_.load(); }
    const std::string& error() const noexcept { return error_; }

private:
    static int process(std::uint32_t frames, void* arg);

    jack_client_t* client_ = nullptr;
    jack_port_t* keys_ = nullptr;
    jack_port_t* ears_ = nullptr;
    std::string error_;
    std::atomic<int> request_{0};
    std::atomic<std::uint32_t> request_frame_{0};
    std::atomic<bool> listening_{false};
    std::atomic<std::int64_t> sent_frame_{-1};
    std::atomic<std::int64_t> heard_frame_{-1};
    std::atomic<float> last_sample_{0.0f};
    std::atomic<float> period_peak_{0.0f};
};

} // namespace sorvel::test
