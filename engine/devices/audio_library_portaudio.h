#pragma once
// Inside the audio-library facade: PortAudio's side, shared by audio_library.cpp (loading,
// initialisation, lists) and audio_library_streams.cpp (streams, the watchdog). With
// audio_library.cpp, the only files of the project that see <portaudio.h>.
#include "engine/devices/audio_library_state.h"
#include "engine/devices/jack_client_library.h"
#include "engine/devices/jack_server_watch.h"
#include "engine/platform/bounded_call.h"
#include "engine/platform/jack_library_gate.h"
#include "engine/platform/shared_library.h"

#include <portaudio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace sorvel {

// The PortAudio calls the facade makes, each taken from the loaded copy by its own name.
#define SORVEL_PORTAUDIO_CALLS(X)                                                                  \
    X(Pa_Initialize)                                                                               \
    X(Pa_Terminate)                                                                                \
    X(Pa_GetErrorText)                                                                             \
    X(Pa_GetHostApiCount)                                                                          \
    X(Pa_GetDefaultHostApi)                                                                        \
    X(Pa_GetHostApiInfo)                                                                           \
    X(Pa_HostApiDeviceIndexToDeviceIndex)                                                          \
    X(Pa_GetDeviceCount)                                                                           \
    X(Pa_GetDefaultInputDevice)                                                                    \
    X(Pa_GetDefaultOutputDevice)                                                                   \
    X(Pa_GetDeviceInfo)                                                                            \
    X(Pa_IsFormatSupported)                                                                        \
    X(Pa_OpenStream)                                                                               \
    X(Pa_SetStreamFinishedCallback)                                                                \
    X(Pa_StartStream)                                                                              \
    X(Pa_StopStream)                                                                               \
    X(Pa_AbortStream)                                                                              \
    X(Pa_CloseStream)                                                                              \
    X(Pa_IsStreamActive)                                                                           \
    X(Pa_GetStreamInfo)

// One loaded copy of PortAudio. The calls are the copy's own; a call given up on may finish in
// it at any later time, so the copy's code stays loaded until nothing of it can run any more
// (release_set_down_copies). Its JACK clients (PortAudio's and the watch's) go through a libjack
// of the copy's own (jack_client_library.h), which a later copy may take over once the copy has
// been given back.
struct PortAudioInstance {
    explicit PortAudioInstance(std::shared_ptr<JackClientLibrary> jack_library)
        : jack(std::move(jack_library)), watch(*jack) {}

    // Outlives the watch (declared before it). Shared with the copy that takes the libjack over
    // once this one has been given back, which this one never calls again.
    std::shared_ptr<JackClientLibrary> jack;
    void* handle = nullptr;
#define SORVEL_PA_DECLARE(name) decltype(&::name) name = nullptr;
    SORVEL_PORTAUDIO_CALLS(SORVEL_PA_DECLARE)
#undef SORVEL_PA_DECLARE

    // Guarded by the facade mutex.
    bool initialised = false;
    // A call failed the copy's own checks, or an initialisation, open, start or termination
    // never returned: the copy is never called again and is replaced once no stream is open.
    bool broken = false;
    // Calls a bounded wait gave up on that still run in the copy, counted down by the threads
    // running them. Release decrement; the acquire loads that let the copy be called again
    // pair with it. The copy's code outlives them (see released).
    std::atomic<int> calls_left_running{0};
    // Checks of the copy's own that failed in its calls (failed_library_check): nothing of the
    // copy is called again. Counted by the thread whose call failed, before its call is counted
    // down; release increment, acquire loads.
    std::atomic<int> failed_checks{0};
    // Calls that failed the copy's own checks where they could not be unwound: their threads are
    // parked for good with the copy's code on their stacks, so that code is never unloaded.
    // Counted (and taken off calls_left_running) by the thread that parks, before it parks;
    // release stores, acquire loads.
    std::atomic<int> abandoned_calls{0};
    // Runs of PortAudio's handler of its client's shutdown under way on threads of their own
    // (relay_client_shutdown); one given up on keeps the count for good. Release decrement,
    // acquire loads.
    std::atomic<int> handlers_running{0};
    JackServerWatch watch;
    // The JACK clients PortAudio opened in the copy and has not closed, each with the server it
    // is on, recorded by the copy's client open and close (audio_library_copies.cpp). Changed
    // only inside the copy's calls, which never overlap (a call is made only while none is left
    // running), and read only there or while none runs.
    struct LibraryClient {
        jack_client_t* client = nullptr;
        JackServerIdentity server;
    };
    std::vector<LibraryClient> library_clients;
    // PortAudio's handler of libjack's error messages, which libjack reaches only through
    // relay_library_message. Set and read like library_clients: inside the copy's calls.
    void (*library_message_handler)(const char*) = nullptr;
    // The copy's JACK clients have been ended through its libjack (release_copy): nothing of the
    // copy reaches a server any more. Guarded by the facade mutex.
    bool released = false;
    // The copy's code has been given back and its libjack handed on (retire_copy): nothing of
    // the copy may be called, nor any of its addresses read. Guarded by the facade mutex.
    bool retired = false;
    // The copy's JACK client was shut down: libjack's notification for that client came, from a
    // server that died or from one that lives on and threw the client out. PortAudio's checks
    // then fail at every later open through the client, so the copy is retired as one whose
    // server is gone. Set by libjack's notification thread (release), read by control threads
    // (acquire).
    std::atomic<bool> client_dropped{false};
    // PortAudio's own handler of its client's shutdown, run after client_dropped is set
    // (relay_client_shutdown). Stored before the handler is handed to libjack, which calls it
    // only afterwards: release stores, acquire loads.
    std::atomic<void (*)(void*)> library_on_shutdown{nullptr};
    std::atomic<void*> library_on_shutdown_arg{nullptr};
    // Held by the relay while it reads and runs PortAudio's handler, and by the copy's client
    // deactivation and close while they withdraw the handler: PortAudio lets its client go
    // (deactivates it, then destroys its lock and frees what the handler reaches, then closes it)
    // also where the client stays open on a server that does not answer (close_library_client),
    // and libjack may still tell that client's shutdown later.
    std::mutex relay_mutex;
    // Test hook: the handler's next run fails one of its checks (drop_jack_client_for_test).
    std::atomic<bool> fail_shutdown_check{false};
    // Test hook: the next call into the copy that reaches its JACK client fails one of the
    // copy's checks as it goes in (fail_next_jack_call_check_for_test).
    std::atomic<bool> fail_next_check{false};
    // Test hook: the copy's JACK client opens are refused while set (fail_initialisations_for_test
    // with FindsNoJack). Relaxed: set and cleared around the initialisation by the control
    // thread, read by the thread that runs it, which the control thread starts afterwards.
    std::atomic<bool> refuse_jack_clients{false};
    // Test hook: the copy's activation of its JACK client fails one of the copy's checks inside
    // PortAudio's initialisation (fail_initialisations_for_test with FailsACheck). Relaxed, as
    // refuse_jack_clients.
    std::atomic<bool> fail_activation_check{false};

    // [control, facade mutex] Nothing of the copy may be called again: its JACK server is gone
    // (a client whose server died cannot be closed, and PortAudio asserts or waits for ever on
    // it), it broke, or its clients were ended (release_set_down_copies).
    bool gone() const {
        // Acquire pairs with the release store in the shutdown relay.
        // Acquire pairs with the release increment of a call that failed a check.
        return broken || released || client_dropped.load(std::memory_order_acquire) ||
               failed_checks.load(std::memory_order_acquire) > 0 || watch.lost();
    }
    // [control, facade mutex] Whether the copy may still serve a stream of another host
    // interface than JACK (ALSA, OSS): what became of its JACK side (a server lost, a client
    // dropped, a JACK call left running or failing its checks) reaches none of that stream's
    // calls, which touch nothing but the stream. Its JACK clients ended (release_set_down_copies)
    // or not, a copy that was initialised keeps its other host interfaces.
    bool serves_other_host_apis() const {
        return initialised;
    }
    // [any] A call left behind still runs in the copy: PortAudio is not called meanwhile.
    bool busy() const {
        return calls_left_running.load(std::memory_order_acquire) > 0; // see calls_left_running
    }

    // [control] Fills the calls from the library `handle`; false when one is missing.
    bool bind(void* library) {
        handle = library;
        bool ok = true;
        auto take = [&](auto& call, const char* name) {
            call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(
                shared_library_symbol(library, name));
            ok = ok && call != nullptr;
        };
#define SORVEL_PA_BIND(name) take(name, #name);
        SORVEL_PORTAUDIO_CALLS(SORVEL_PA_BIND)
#undef SORVEL_PA_BIND
        return ok;
    }
};

namespace portaudio_side {

// How long a control thread waits for the JACK server's answer to a harmless question: in the
// calls that must return promptly whatever the server does (stop, close), and in those that may
// take longer and must not fail on a healthy server that a loaded machine makes slow to answer
// (open, start, the close of streams set aside before them, termination).
inline constexpr auto kConfirmBudget = std::chrono::milliseconds(200);
inline constexpr auto kAnswerBudget = std::chrono::milliseconds(2000);
// A stop, abort or close that waits longer than this plus one of the stream's blocks (a stop
// lets the block in progress play) is given up on. With the server's answer to a close and a
// stop before it, an engine's close of a stream with short blocks stays within a second.
inline constexpr auto kCallBudget = std::chrono::milliseconds(300);

inline std::chrono::milliseconds call_budget(const AudioStream& stream) {
    return kCallBudget + std::chrono::milliseconds(stream.block_ns / 1'000'000);
}

// How long a call that must return promptly whatever another call does (a stop, abort or close;
// a holder's termination, as an engine ends) waits for the facade mutex while another call holds
// it (a call into a JACK server that stopped answering holds it for seconds), and how often it
// looks. Beyond that it does without the library.
inline constexpr auto kLibraryWait = std::chrono::milliseconds(400);
inline constexpr auto kLibraryPoll = std::chrono::milliseconds(2);

// The facade mutex for such a call, held for a scope once take() returned true.
class SCOPED_CAPABILITY BoundedFacadeLock {
public:
    explicit BoundedFacadeLock(AudioLibrary::State& s) EXCLUDES(s.mutex) : s_(s) {}
    // [control] Once per guard. Waits for the mutex at most kLibraryWait, and not at all once
    // `worth_waiting()` (called without the mutex) says no; the interpreter lock is let go while
    // it waits (the facade mutex has no timed wait: the wait looks again every kLibraryPoll).
    // False when the wait gave up.
    template <class WorthWaiting>
    bool take(WorthWaiting worth_waiting) TRY_ACQUIRE(true) {
        const auto until = std::chrono::steady_clock::now() + kLibraryWait;
        while (!s_.mutex.try_lock()) {
            if (std::chrono::steady_clock::now() >= until || !worth_waiting())
                return false;
            const EngineLockWait wait(EngineLock::Library);
            std::this_thread::sleep_for(kLibraryPoll);
        }
        held_ = true;
        return true;
    }
    ~BoundedFacadeLock() RELEASE() {
        if (held_)
            s_.mutex.unlock();
    }
    BoundedFacadeLock(const BoundedFacadeLock&) = delete;
    BoundedFacadeLock& operator=(const BoundedFacadeLock&) = delete;

private:
    AudioLibrary::State& s_;
    bool held_ = false;
};

// [control, facade mutex] The copy whose lists and calls are in use, when initialised.
PortAudioInstance* ready(const AudioLibrary::State& s) REQUIRES(s.mutex);
// [control, facade mutex] Makes the terminations owed by holders that ended while another call
// kept the mutex (AudioLibrary::terminate). Calls that read the holders' counts make it first.
void settle_owed_terminations(AudioLibrary::State& s) REQUIRES(s.mutex);
// [control, facade mutex] Loads a fresh private copy of PortAudio with a libjack of its own
// (audio_library_copies.cpp): its failed checks abandon the call that made them, its JACK clients
// are opened only while a server listens and closed only while their server answers, and its
// termination leaves libasound's configuration, which every copy shares, in place. Null when it
// cannot be loaded.
PortAudioInstance* load_copy(AudioLibrary::State& s) REQUIRES(s.mutex);
// [control, facade mutex] Gives back what the copies set down for good (their server gone, their
// client dropped, or broken) hold, in two steps, the copy in use left alone. First, for a copy
// nothing of which runs any more (no call left running, no question waiting, no callback
// inside) and whose server, where it lives on, answers: its JACK clients are ended through its
// own libjack, so they leave a living server, their threads end, and libjack unmaps the shared
// memory of the servers it was on (a server that ended keeps its memory while a mapping is
// left). Then, once every thread that libjack started for the copy has ended and no call, given
// up on or parked, nor any stream record is left in the copy: its code is unloaded and its
// libjack, with no client, thread or server memory left, serves the next copy loaded.
void release_set_down_copies(AudioLibrary::State& s) REQUIRES(s.mutex);
// [control, facade mutex] After a JACK open that failed: when the copy in use was set down for
// good in the middle of it (a failed check of its own, its client dropped, its server lost or a
// call given up on) while a JACK server listens and no stream is open, renews the library and
// fills `input_again` / `output_again` (for the sides given) with the same devices, found by
// name in the fresh copy's lists. True when the open may be made once more with them.
bool renew_for_open(AudioLibrary::State& s, const AudioStreamParameters* input,
                    const AudioStreamParameters* output, AudioStreamParameters& input_again,
                    AudioStreamParameters& output_again) REQUIRES(s.mutex);
// [control, facade mutex] Closes every stream still open, as the last holder leaves; streams
// whose server is paused or gone are set aside.
void close_all_streams(AudioLibrary::State& s) REQUIRES(s.mutex);
// [control, facade mutex] Takes the streams their users closed without the facade mutex (a close
// that another call kept from it) out of the open list: a PortAudio one joins the streams set
// aside, a WASAPI one is closed. Every call that counts the open streams makes it first.
void collect_closed_streams(AudioLibrary::State& s) REQUIRES(s.mutex);
// What a call into a copy reaches besides the copy: the copy's JACK client (a call on a JACK
// stream, the copy's ending) or not (its initialisation, a call on another host interface).
enum class Reach { CopyOnly, JackClient };
inline Reach reach_of(const AudioStream& stream) {
    return stream.host_api_type == paJACK ? Reach::JackClient : Reach::CopyOnly;
}
// The result of a call that reaches the copy's JACK client when its server was found gone
// right before it: the call is not made.
inline constexpr PaError kServerGoneBeforeCall = paDeviceUnavailable;

// [control, facade mutex] Runs one call into `pa` on a thread of its own for at most `budget`
// (bounded_call.h). A call that does not return in time is counted in calls_left_running until
// it does; one that failed the copy's own checks breaks the copy and reads as abandoned. A call
// that reaches the copy's JACK client is made only if its server still runs when it goes in (the
// copy's watch is then lost, see JackServerWatch::CallCheck). A call that cannot enter the libjack
// gate within half its budget is not made, and reads as one that did not return in time. A call
// that opens or closes the copy's JACK client (its initialisation, its ending) says so in `use`.
BoundedResult call_in_copy(PortAudioInstance& pa, std::chrono::milliseconds budget, Reach reach,
                           std::function<int()> call,
                           JackLibraryGate::Use use = JackLibraryGate::Use::ClientCalls);
// [any] Where a call into a copy passes once it is sure to go in (inside the libjack gate, its
// server found running): see AudioLibrary::copy_call_hold_for_test.
TestHold& copy_call_hold() noexcept;
// [any] The copy whose call runs on this thread (inside call_in_copy), or null: lets what the
// copy calls in libjack be told apart from another copy's calls.
PortAudioInstance* copy_in_call() noexcept;
// [any] Runs libjack's shutdown notification of a copy's JACK client: marks the client dropped,
// then runs PortAudio's own handler, on a thread of its own for a bounded wait. Registered with
// libjack in place of PortAudio's handler.
void relay_client_shutdown(void* copy);
// [control, inside a call of the copy] Withdraws PortAudio's handler of its client's shutdown,
// waiting for a run of it in progress (see PortAudioInstance::relay_mutex).
void withdraw_library_handler(PortAudioInstance& pa);
// [any] Stands in for the C library's assertion failure inside a PortAudio copy. PortAudio checks
// its JACK calls with assertions, which fail when the server dies in the middle of a call; the
// call is then abandoned instead of ending the process, its copy broken and nothing of it called
// again. Every call into a copy runs on a thread of its own (call_in_copy), and so does the
// copy's handler of its client's shutdown (relay_client_shutdown), each in a guarded region: the
// failed check is unwound to it (an exception through PortAudio's frames, see the definition) and
// the thread ends as from any call, so that the copy is given back once nothing runs in it. Where
// it cannot be unwound (no guard: one of libjack's threads; a frame of libjack in between) the
// thread is parked for good with the copy's code on its stack; no caller's thread, and none of
// libjack's but those that run PortAudio's callbacks, is the one parked.
[[noreturn]] void failed_library_check(const char* assertion, const char* file, unsigned line,
                                       const char* function);
// The cause of the last open or start that failed on this thread while the copy itself can
// still serve (a server that answered too late), or null; cleared as each open, start or
// format check begins. Per thread, so that another engine's call between a
// failure and the reading of its text does not change that text.
void note_call_cause(const char* cause) noexcept;
const char* last_call_cause() noexcept;
// [control] "The JACK server '<name>' did not answer in time (...); " and `then`.
std::string no_answer_text(const char* then);
// [control] Notes, as note_call_cause does, that the JACK server did not answer in time.
void note_no_answer();
// The reason unusable_reason gives for a copy that waits on a server that stopped answering
// (its text, naming the server, comes from no_answer_text). An array, so that every use has its
// one address: the reason is told by address, and a pointer constant would be folded to each
// translation unit's own copy of the literal where literals are not merged.
inline constexpr char kStoppedAnswering[] =
    "the audio server stopped answering; the audio library reconnects once every stream is "
    "closed";
// [control, facade mutex] Closes, through the library, the streams of `pa` their users closed
// while they were set aside on a server that lives on (a pause past the silence that marks a
// loss, a stall), so that their clients and threads end, provided nothing of the copy is left
// running and, for a JACK stream, the server answers within `answer_budget` (a stream of another
// host interface needs no server). True when no such stream is left: the copy may be used as
// before.
bool tidy_set_aside_streams(AudioLibrary::State& s, PortAudioInstance& pa,
                            std::chrono::milliseconds answer_budget) REQUIRES(s.mutex);
// [control, facade mutex] Why `pa` cannot serve a JACK stream now, or null when it can.
const char* unusable_reason(const AudioLibrary::State& s, const PortAudioInstance& pa)
    REQUIRES(s.mutex);
// [control] Keeps a record that a call given up on may still reach for the life of the process,
// reachable (so a leak checker at exit sees it held) but never freed.
void keep_for_the_process(std::shared_ptr<void> record);

} // namespace portaudio_side

} // namespace sorvel
