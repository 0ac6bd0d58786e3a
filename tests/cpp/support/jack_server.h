#pragma once
// A private JACK server for tests that need a running stream: jackd on its dummy driver
// (48000 Hz, 256-frame periods, 2 in, 2 out, no real-time scheduling) under a unique name, so
// a server someone else runs is never touched. While it runs, the process environment points
// JACK clients at it (JACK_DEFAULT_SERVER) and forbids starting another (JACK_NO_START_SERVER).
//
// A server is stopped only after every audio-library stream is closed: PortAudio hangs when a
// server dies under an open stream. pause()/resume() stop and continue the server process, which
// leaves a stream running but without callbacks.
#include <string>
#include <sys/types.h>

namespace sorvel::test {

class JackServer {
public:
    JackServer() = default;
    ~JackServer(); // stops a server still running (see stop())
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    // [control] Starts the server and waits (at most `timeout_ms`) until a client can connect.
    // False, with error() saying why, when jackd is missing or never became ready.
    bool start(int timeout_ms = 10000);
    // [control] The same under a name of the caller's: the name of a server that ended, to
    // start it again (a SIGKILLed server keeps its slot in JACK's shared registry until a
    // server of its name starts and stops cleanly).
    bool start_named(const std::string& name, int timeout_ms = 10000);
    // [control] Ends the server and restores the environment. Refuses (false) while the
    // audio-library facade still has a stream open; a paused server is continued first.
    bool stop();
    // [control] SIGSTOP / SIGCONT to the server process.
    bool pause();
    bool resume();
    // [control] Ends the server with `signal` (SIGKILL, SIGTERM) whatever is open on it, as a
    // crash or a user would, and waits until the process is gone. The environment keeps
    // pointing at the name, so clients find the server when it is started again under it.
    bool end_with_signal(int signal);

    bool running() const noexcept { return pid_ > 0; }
    const std::string& name() const noexcept { return name_; }
    const std::string& error() const noexcept { return error_; }
    pid_t pid() const noexcept { return pid_; }

private:
    enum class Readiness { Ready, Exited, TimedOut };
    Readiness wait_ready(int timeout_ms);
    void restore_environment();

    std::string name_;
    std::string error_;
    pid_t pid_ = -1;
    bool paused_ = false;
    bool environment_set_ = false; // the environment points at name_
    bool had_server_ = false, had_no_start_ = false;
    std::string old_server_, old_no_start_;
};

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
