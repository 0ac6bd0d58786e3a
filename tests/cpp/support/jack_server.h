#pragma once
// A private JACK server for tests that need a running stream: jackd on its dummy driver
// (48000 Hz, 256-frame periods unless set, 2 in, 2 out, no real-time scheduling) under a unique
// name, so a server someone else runs is never touched. While it runs, the process environment
// points JACK clients at it (JACK_DEFAULT_SERVER) and forbids starting another
// (JACK_NO_START_SERVER).
//
// A server is stopped only after every audio-library stream is closed: PortAudio hangs when a
// server dies under an open stream. pause()/resume() stop and continue the server process, which
// leaves a stream running but without callbacks.
//
// JACK's shared registry has room for a few servers per machine, and a server that dies without
// ending cleanly (SIGKILL, a crash) keeps its entry until a server of the same name starts and
// ends cleanly. Whenever a server of this class died that way, the class frees its entry so:
// right away after a kill of its own (a start that never became ready, a stop that had to
// kill), and at stop() or destruction after end_with_signal().
#include <jack/types.h>

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace sorvel::test {

class JackServer {
public:
    JackServer() = default;
    ~JackServer(); // stops a server still running (see stop())
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    // Long enough for a loaded machine: a start that succeeds returns as soon as it is ready.
    static constexpr int kStartTimeoutMs = 30000;

    // [control] Starts the server and waits (at most `timeout_ms`) until a client can connect.
    // False, with error() saying why (with the end of jackd's own output), when jackd is
    // missing or never became ready.
    bool start(int timeout_ms = kStartTimeoutMs);
    // [control] The same under a name of the caller's: the name of a server that ended, to
    // start it again (which also takes over a killed server's registry entry).
    bool start_named(const std::string& name, int timeout_ms = kStartTimeoutMs);
    // [control] Ends the server and restores the environment. Refuses (false) while the
    // audio-library facade still has a stream open; a paused server is continued first. Frees
    // the registry entry of a server that had to be killed, or that end_with_signal() left.
    bool stop();
    // [control] The frames of one period (a cycle of the dummy driver) of the servers started
    // from now on: 256 unless set. A dummy driver whose wake-up comes late starts its cycles
    // afresh from that moment, so on a loaded machine a short period loses time at every cycle
    // (a server of 256-frame periods ran at a third of its rate under load); a stream of long
    // blocks keeps its pace on a server of long periods.
    void set_period_frames(int frames) noexcept { period_frames_ = frames; }
    int period_frames() const noexcept { return period_frames_; }
    // [control] How long the servers started from now on are held stopped (SIGSTOP) right after
    // they are spawned, as a loaded machine holds a server that is slow to answer its start: 0
    // unless set.
    void set_start_stall_ms(int ms) noexcept { start_stall_ms_ = ms; }
    int start_stall_ms() const noexcept { return start_stall_ms_; }
    // [control] SIGSTOP / SIGCONT to the server process.
    bool pause();
    bool resume();
    // [control] Ends the server with `signal` (SIGKILL, SIGTERM) whatever is open on it, as a
    // crash or a user would, and waits until the process is gone. The environment keeps
    // pointing at the name, so clients find the server when it is started again under it; a
    // registry entry the server left is freed by the next start under the name, or by stop().
    bool end_with_signal(int signal);

    bool running() const noexcept { return pid_ > 0; }
    const std::string& name() const noexcept { return name_; }
    const std::string& error() const noexcept { return error_; }
    pid_t pid() const noexcept { return pid_; }

private:
    // Ends the running server: SIGTERM, then SIGKILL when it does not end in time.
    void end_server();
    // Starts and cleanly ends a server under name_, which takes over and then releases the
    // registry entry a dead server of that name left. False (error() says why) when no attempt
    // ended cleanly or within `timeout_ms`.
    bool free_registry_entry(int timeout_ms = kStartTimeoutMs);

    void restore_environment();

    std::string name_;
    std::string error_;
    pid_t pid_ = -1;
    int period_frames_ = 256;
    int start_stall_ms_ = 0;
    bool paused_ = false;
    bool entry_left_ = false;      // a server under name_ died without leaving the registry
    bool environment_set_ = false; // the environment points at name_
    bool had_server_ = false, had_no_start_ = false;
    std::string old_server_, old_no_start_;
};

// [main, before any other thread] Moves this process (and every process it starts later) into a
// mount namespace of its own whose /dev/shm, where JACK keeps its server registry, sockets,
// semaphores and metadata store, is a fresh empty file system. What a test does to JACK then
// stays inside its process: a server killed while it holds the metadata store's lock jams that
// store only, and the registry's few server entries are the process's own. False, leaving the
// process where it was (or with its own namespace but the machine's /dev/shm), where that is
// impossible: no privilege or no namespaces.
bool enter_private_jack_store();
// [any] Whether the test program's process entered a store of its own as it started.
bool in_private_jack_store();
// Where JACK keeps its store.
const char* jack_store_dir();

// [control] Opens a JACK client named `name` on the default server (never starting one), on a
// thread of its own for at most `limit`: null, with `error` saying why, when the open failed or
// did not return (JACK's store jammed: libjack is then stuck in this process, and the client it
// may open later stays with it).
jack_client_t* open_jack_client(const std::string& name, std::string& error,
                                std::chrono::milliseconds limit = std::chrono::seconds(15));

// [control] The names of the ports the running server lists whose names match `pattern` (a
// regular expression, as jack_get_ports takes it), looked up through a client of the test's own
// named `looker`. A failed lookup reads as one line naming the failure, so that it never passes
// for "no ports".
std::vector<std::string> listed_ports(const std::string& pattern, const std::string& looker);
// [control] listed_ports, asked again every 100 ms until none is listed or `within` has passed:
// what was listed last.
std::vector<std::string> listed_ports_once_gone(const std::string& pattern,
                                                const std::string& looker,
                                                std::chrono::milliseconds within);

// [control] Whether a client of `name` is on the default server, asked through a client of the
// test's own; false also when the server cannot be reached.
bool client_on_server(const char* name);

// [control] Activates a client of the process's own libjack, its threads handled as the engine's
// clients' are (jack_thread_cancellation.h): the JACK MIDI bridge keeps that libjack's threads
// from cancellation, and a process thread not made cancellable again would hold the close for
// ever. jack_activate's result, or -1 when the threads could not be handled.
int activate_jack_client(jack_client_t* client);

// [control, library initialised] Global index of the first JACK device with at least two
// output channels; -1 when the library lists none.
int jack_output_device();

// [control, library not initialised] Writes `contents` as an ALSA configuration into a file of
// `directory` named after `name` and private to this process, and points ALSA_CONFIG_PATH at
// it; returns the file's path. The file is written once and never rewritten while it is in
// use; every one installed is removed when the process exits.
std::string install_alsa_config(const std::string& directory, const std::string& name,
                                const std::string& contents);

// [control, library not initialised] Installs (as above) a configuration whose only PCMs are
// null devices ("default" and "sorvel_null"). The null PCM is not paced: for listing devices
// only.
std::string install_alsa_null_config(const std::string& directory);

} // namespace sorvel::test
