// The audio-library facade's copies of PortAudio: each loaded privately with a libjack of its own
// and the stand-ins for the library calls through which a copy could reach what other copies
// use; and the end of a copy set down for good: its JACK clients, then its code, its libjack
// going to a later copy.
#include "engine/devices/audio_library_portaudio.h"
#include "engine/platform/jack_server_identity.h"
#include "engine/platform/jack_thread_cancellation.h"
#include "engine/platform/leak_check.h"
#include "engine/platform/shared_library.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <utility>

namespace sorvel {

using portaudio_side::copy_in_call;
using LibraryClient = PortAudioInstance::LibraryClient;

namespace {

// How long ending a set-down copy's JACK clients may take: a server that is gone answers at once
// (its socket is closed), one that lives on was asked first.
constexpr auto kReleaseBudget = std::chrono::seconds(2);

// The libjack of the copy whose call runs on this thread. Every call through these stand-ins is
// made inside a call of its copy (call_in_copy); the process's own libjack is never reached
// otherwise.
const JackClientLibrary& library_of_call() {
    const PortAudioInstance* pa = copy_in_call();
    return pa ? *pa->jack : JackClientLibrary::process();
}

// Whether a client open in the copy's libjack would free a client of the copy: libjack's client
// open closes and frees every client it keeps of a server that died, and the copy's clients are
// PortAudio's (the copy still reaches them, and the copy's end closes them) and the watch's.
bool open_would_free_a_client(const PortAudioInstance& pa) {
    if (pa.watch.is_open() && pa.watch.lost())
        return true;
    return std::any_of(pa.library_clients.begin(), pa.library_clients.end(),
                       [](const LibraryClient& opened) { return opened.server.gone(); });
}

// [control, inside a call of the copy] Stands in for jack_client_open inside a PortAudio copy.
// The client is opened only while a server listens (libjack sets up state of its own before it
// looks for one, see JackServerIdentity::listening, and no server is the common case while one
// restarts, when a device refresh may come every few milliseconds), and never while a client of
// the copy's libjack has lost its server (open_would_free_a_client): a copy whose server is gone
// is never renewed in place. The client is recorded with its server (release_set_down_copies).
jack_client_t* open_library_client(const char* name, jack_options_t options, jack_status_t* status,
                                   ...) {
    const char* server = nullptr;
    if ((options & JackServerName) != 0) {
        std::va_list rest;
        va_start(rest, status);
        server = va_arg(rest, const char*);
        va_end(rest);
    }
    PortAudioInstance* pa = copy_in_call();
    // Relaxed: see refuse_jack_clients.
    if ((!server && !JackServerIdentity::listening()) || (pa && open_would_free_a_client(*pa)) ||
        (pa && pa->refuse_jack_clients.load(std::memory_order_relaxed))) {
        if (status)
            *status = static_cast<jack_status_t>(JackFailure | JackServerFailed);
        return nullptr;
    }
    LibraryClient opened;
    opened.server.record();
    const JackClientLibrary& jack = library_of_call();
    opened.client = server ? jack.jack_client_open(name, options, status, server)
                           : jack.jack_client_open(name, options, status);
    if (!opened.client)
        return nullptr;
    opened.server.record_if_unknown();
    if (pa)
        pa->library_clients.push_back(opened);
    return opened.client;
}

// [control, inside a call of the copy] Stands in for jack_activate inside a PortAudio copy: the
// client's threads but its process thread keep their cancellation deferred
// (jack_thread_cancellation.h).
int activate_library_client(jack_client_t* client) {
    PortAudioInstance* pa = copy_in_call();
    // Relaxed: see fail_activation_check.
    if (pa && pa->fail_activation_check.load(std::memory_order_relaxed))
        portaudio_side::failed_library_check("a check failed on a test's request", __FILE__,
                                             __LINE__, "activate_library_client");
    const JackClientLibrary& jack = library_of_call();
    // Activated without it, the client's process thread could never be cancelled at its close,
    // which would then wait for it for ever.
    if (!jack.keep_threads_cancellation_deferred(client))
        return -1;
    return jack.jack_activate(client);
}

// [control, inside a call of the copy] Stands in for jack_deactivate inside a PortAudio copy,
// which deactivates its client only as it terminates, before it destroys the lock its handler
// of the client's shutdown takes: the handler is withdrawn first.
int deactivate_library_client(jack_client_t* client) {
    if (PortAudioInstance* pa = copy_in_call())
        portaudio_side::withdraw_library_handler(*pa);
    // libjack deactivates the client on its side (its process thread ended) also when it could
    // not tell a server that is gone: PortAudio, which checks with an assertion, is told so.
    static_cast<void>(library_of_call().jack_deactivate(client));
    return 0;
}

// [control, inside a call of the copy] Stands in for jack_client_close inside a PortAudio copy,
// which closes its client when the server dies while it initialises or opens a stream, and when
// it terminates; PortAudio's handler of the client's shutdown is withdrawn first. The client is
// closed whatever its server does: its libjack is the copy's own, whose other client (the
// watch's) the close leaves alone, and a close that waits on a server that stopped answering
// waits inside the copy's bounded call. libjack frees the client also when it could not tell the
// server (one that is gone): PortAudio, which checks the close with an assertion, is told it
// closed.
int close_library_client(jack_client_t* client) {
    if (PortAudioInstance* pa = copy_in_call()) {
        portaudio_side::withdraw_library_handler(*pa);
        std::erase_if(pa->library_clients,
                      [client](const LibraryClient& opened) { return opened.client == client; });
    }
    static_cast<void>(library_of_call().jack_client_close(client));
    return 0;
}

// [control, inside a call of the copy] Stands in for jack_on_shutdown inside a PortAudio copy:
// the copy's handler is run through relay_client_shutdown, which first marks the copy's client
// dropped. A server that lives on can shut a client down (PortAudio then asserts at the next
// open through it); the mark retires the copy before any such call is made.
void watch_library_client(jack_client_t* client, JackShutdownCallback handler, void* arg) {
    PortAudioInstance* pa = copy_in_call();
    if (!pa) { // not reached: the copy registers inside its initialisation, a call of its own
        JackClientLibrary::process().jack_on_shutdown(client, handler, arg);
        return;
    }
    // Release pairs with the acquire loads in relay_client_shutdown.
    pa->library_on_shutdown_arg.store(arg, std::memory_order_release);
    pa->library_on_shutdown.store(handler, std::memory_order_release);
    pa->jack->jack_on_shutdown(client, &portaudio_side::relay_client_shutdown, pa);
}

// [any thread libjack reports on] libjack's handler of error messages in every copy's libjack.
// PortAudio's own keeps the last message in memory its globals point to, which goes with the
// copy's code: a copy given back unterminated (its server gone) never frees it, and code that is
// gone must never be reached from a libjack handed on to a later copy. So PortAudio's handler
// runs only inside a call of its copy, where its message can belong to the call's error, and
// what it keeps is known to go with the copy. Messages outside the copy's calls (its clients'
// threads, the watch, a release) are PortAudio's to ignore, as it ignores those of every thread
// but the one it was initialised on.
void relay_library_message(const char* text) {
    PortAudioInstance* pa = copy_in_call();
    if (!pa || !pa->library_message_handler)
        return;
    const KnownLeakScope given_up_with_the_copy;
    pa->library_message_handler(text);
}

// [control, inside a call of the copy] Stands in for jack_set_error_function inside a PortAudio
// copy, which sets its handler as it initialises: libjack gets relay_library_message instead.
void keep_library_message_handler(void (*handler)(const char*)) {
    PortAudioInstance* pa = copy_in_call();
    if (!pa) // not reached: the copy sets it inside its initialisation, a call of its own
        return;
    pa->library_message_handler = handler;
    pa->jack->jack_set_error_function(&relay_library_message);
}

// [control, inside a call of the copy] Stands in for snd_config_update_free_global, which the
// ALSA side of a PortAudio copy calls as it terminates: libasound's configuration is one for the
// whole process, which other copies and calls left running in them still read, so it is kept
// for the life of the process (libasound reads it anew only when its files change).
int keep_alsa_configuration() {
    return 0;
}

// Whether every stream `pa` set aside is out of its callbacks (no trampoline inside).
bool no_callback_inside(const AudioLibrary::State& s, const PortAudioInstance& pa)
    REQUIRES(s.mutex) {
    const AudioLibrary::State::StreamList& aside = s.aside_under_facade();
    return std::none_of(aside.begin(), aside.end(), [&pa](const auto& stream) {
        // Sequentially consistent: pairs with the trampoline's increment (TrampolineScope).
        return stream->instance == &pa && stream->in_trampoline.load(std::memory_order_seq_cst);
    });
}

// The libjacks of copies given back (retire_copy), each with no client, no thread and no
// mapping of a server's memory left, for the next copies loaded. Guarded by the facade mutex;
// never freed (a process-wide object whose end would run a static destructor).
std::vector<std::shared_ptr<JackClientLibrary>>& spare_libjacks() {
    static auto* spare = new std::vector<std::shared_ptr<JackClientLibrary>>;
    return *spare;
}

// Ends the JACK clients of a copy set down for good (see release_set_down_copies).
void release_copy(AudioLibrary::State& s, PortAudioInstance& pa) REQUIRES(s.mutex) {
    if (pa.released || !pa.gone() || pa.busy() || pa.watch.call_left_running() ||
        !no_callback_inside(s, pa))
        return;
    // A server that lives on (it dropped the copy's client, or the copy broke) must answer
    // first: a paused one would hold the closes. One that is gone closes nothing on its side.
    if (!pa.watch.lost() && !pa.watch.confirm_alive(portaudio_side::kConfirmBudget) &&
        !pa.watch.lost())
        return;
    // The watch's clients include those its failed opens left connected (one given up on while
    // a server held stopped in its start connects later): left in the libjack, they would keep
    // its threads and the server's memory for good, and the copy could never be given back.
    std::vector<jack_client_t*> clients;
    for (const LibraryClient& opened : pa.library_clients)
        clients.push_back(opened.client);
    pa.watch.take_clients(clients);
    // libjack stops a client's threads as it closes it (its process thread, which runs the
    // copy's callbacks, included) and, as its last client goes, unmaps the server's memory.
    const BoundedResult done = portaudio_side::call_in_copy(
        pa, kReleaseBudget, portaudio_side::Reach::CopyOnly,
        [close = pa.jack->jack_client_close, clients] {
            for (jack_client_t* client : clients)
                close(client);
            return 0;
        },
        JackLibraryGate::Use::ClientOpens);
    // A release left running goes on with the copy busy; nothing of the copy is used again.
    pa.library_clients.clear();
    pa.released = true;
    static_cast<void>(done);
}

// Whether a stream record still names `pa` that a thread of the copy's own may reach: one open,
// or one set aside on another host interface than JACK (its stream's thread is the copy's). The
// JACK streams set aside once their users closed them are reached only by the threads of the
// copy's JACK clients, which its release ended (see take_out_jack_records).
bool holds_stream_records(const AudioLibrary::State& s, const PortAudioInstance& pa)
    REQUIRES(s.mutex) {
    const AudioLibrary::State::StreamList& open = s.streams_under_facade();
    const AudioLibrary::State::StreamList& aside = s.aside_under_facade();
    return std::any_of(open.begin(), open.end(),
                       [&pa](const auto& stream) { return stream->instance == &pa; }) ||
           std::any_of(aside.begin(), aside.end(), [&pa](const auto& stream) {
               return stream->instance == &pa &&
                      portaudio_side::reach_of(*stream) != portaudio_side::Reach::JackClient;
           });
}

// [control, facade mutex] As a copy is given back: takes the records of its JACK streams set
// aside (their server gone, or their copy broken, before they could be closed) out of the list.
// The library never closed them, so the copy's memory for each (PortAudio's stream) is reached
// only from the record, which is kept for the process with it: a few kilobytes per stream, where
// the copy's code and libjack stayed for good before.
void take_out_jack_records(AudioLibrary::State& s, const PortAudioInstance& pa) REQUIRES(s.mutex) {
    const PlainLock list(s.list_mutex);
    AudioLibrary::State::StreamList& aside = s.aside_to_change();
    const auto first_taken = std::stable_partition(
        aside.begin(), aside.end(), [&pa](const auto& stream) { return stream->instance != &pa; });
    for (auto it = first_taken; it != aside.end(); ++it)
        portaudio_side::keep_for_the_process(std::move(*it));
    aside.erase(first_taken, aside.end());
}

// Gives back the code of a copy whose clients were ended (release_copy), and hands its libjack
// to the next copy, once nothing can run in either. The order matters:
//  1. The copy was set down for good, so no control thread calls it again, and its clients'
//     ends have returned (no call left running, the release's among them): libjack has stopped
//     their threads and unmapped the servers' memory as the last one closed.
//  2. No thread can come back into the copy's code: no call parked for good on a failed check
//     (its stack holds the copy's frames; a call whose failed check was unwound to its guard has
//     ended like any other), no run of PortAudio's shutdown handler under way, no
//     question or open of the watch left running, no stream record of the copy left but those
//     of JACK streams set aside (a stream of another host interface could still have a thread in
//     the copy; a JACK stream's only threads were its client's, step 3).
//  3. Every thread that the copy's libjack ever started (the clients' notification and process
//     threads, which run the copy's callbacks and wait on the servers' semaphores) is found
//     ended in /proc/self/task; an id reused since reads as running, so the proof errs only
//     towards keeping.
// Only then is the copy's code unmapped, and its libjack, which no thread runs or waits in and
// which maps nothing of a server any more, taken over by a later copy (a libjack of its own stays
// loaded for good: it cannot be unloaded). A copy that never meets these keeps its code (a few
// hundred kilobytes) for the process, but not the servers' memory, which step 1 gave back.
void retire_copy(AudioLibrary::State& s, PortAudioInstance& pa) REQUIRES(s.mutex) {
    // Acquire loads pair with the release stores of the threads that park or end their runs.
    if (!pa.released || pa.retired || pa.busy() ||
        pa.abandoned_calls.load(std::memory_order_acquire) > 0 ||
        pa.handlers_running.load(std::memory_order_acquire) > 0 || pa.watch.call_left_running() ||
        holds_stream_records(s, pa) || !libjack_threads_ended(pa.jack->handle))
        return;
    take_out_jack_records(s, pa);
    pa.retired = true;
    // libjack's message handlers never point at the copy's code (relay_library_message).
    if (unload_shared_library_copy(pa.handle))
        pa.bind(nullptr); // no call of it is left to take
    spare_libjacks().push_back(pa.jack);
}

} // namespace

PortAudioInstance* portaudio_side::load_copy(AudioLibrary::State& s) {
    std::string error;
    // A libjack a copy given back left (no client, thread or server memory in it) serves as
    // well as a fresh one, and no new one need be loaded for good.
    std::shared_ptr<JackClientLibrary> jack;
    if (!spare_libjacks().empty()) {
        jack = std::move(spare_libjacks().back());
        spare_libjacks().pop_back();
    } else {
        jack = JackClientLibrary::load_private_copy(&error);
    }
    const char* soname = s.library_name.c_str();
    void* library = jack ? load_shared_library(soname, true, &error) : nullptr;
    auto made = library ? std::make_unique<PortAudioInstance>(std::move(jack)) : nullptr;
    if (!made || !made->bind(library)) {
        if (jack && !made)
            spare_libjacks().push_back(std::move(jack)); // never used by a copy
        // Kept for the error texts: the library's own cannot say why it is not there.
        s.load_failure = error.empty() ? std::string(soname) + ": a call is missing" : error;
        std::fprintf(stderr, "AudioLibrary: cannot load %s: %s\n", soname,
                     error.empty() ? "a call is missing" : error.c_str());
        return nullptr;
    }
    // The copy's libjack calls go to the copy's own libjack; then the stand-ins take over the
    // calls that open, close and watch its clients. A copy any of these cannot be made for would
    // hand one libjack's clients to another, or start client threads nothing makes cancellable
    // again: it is not used.
    bool redirected = redirect_library_imports_to(library, made->jack->handle, "jack_") >= 0;
    const std::pair<const char*, void*> stand_ins[] = {
        {"jack_client_open", reinterpret_cast<void*>(&open_library_client)},
        {"jack_activate", reinterpret_cast<void*>(&activate_library_client)},
        {"jack_deactivate", reinterpret_cast<void*>(&deactivate_library_client)},
        {"jack_client_close", reinterpret_cast<void*>(&close_library_client)},
        {"jack_on_shutdown", reinterpret_cast<void*>(&watch_library_client)},
        {"jack_set_error_function", reinterpret_cast<void*>(&keep_library_message_handler)},
    };
    for (const auto& [name, stand_in] : stand_ins)
        redirected = redirect_library_import(library, name, stand_in) && redirected;
    if (!redirected) {
        s.load_failure = std::string(soname) + ": its JACK calls cannot be redirected";
        std::fprintf(stderr, "AudioLibrary: cannot load %s: its JACK calls cannot be redirected\n",
                     soname);
        return nullptr;
    }
    s.load_failure.clear();
    // Optional: a build without assertions imports no __assert_fail, and a PortAudio without its
    // ALSA host API no libasound.
    static_cast<void>(redirect_library_import(
        library, "__assert_fail", reinterpret_cast<void*>(&portaudio_side::failed_library_check)));
    static_cast<void>(redirect_library_import(library, "snd_config_update_free_global",
                                              reinterpret_cast<void*>(&keep_alsa_configuration)));
    s.instances.push_back(std::move(made));
    return s.instances.back().get();
}

void portaudio_side::release_set_down_copies(AudioLibrary::State& s) {
    for (const auto& pa : s.instances)
        if (pa.get() != s.pa) {
            release_copy(s, *pa);
            retire_copy(s, *pa);
        }
}

} // namespace sorvel
