#pragma once
// The test build's outside JACK MIDI client (fixtures/jack_midi_client) as a process of its
// own, on the server the environment names (support/jack_server.h): a counter that records
// the absolute frame of every event it gets, or a sender of notes at chosen frames. Its
// commands and answers are lines on its standard input and output.
#include "tests/cpp/support/source_dir.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace sorvel::test {

class JackMidiClientProcess {
public:
    struct Event {
        std::uint32_t frame = 0; // jack_last_frame_time + offset
        std::vector<int> bytes;
    };

    // [control] kind "count" registers NAME:in, "send" NAME:out; ready() once it is active.
    JackMidiClientProcess(const std::string& kind, const std::string& name)
        : port_(name + (kind == "send" ? ":out" : ":in")) {
        int to_child[2], from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, to_child[1]);
        posix_spawn_file_actions_addclose(&actions, from_child[0]);
        const std::string program = std::string(kTestPluginDir) + "/sorvel_jack_midi_client";
        std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(kind.c_str()),
                                const_cast<char*>(name.c_str()), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        in_ = ::fdopen(to_child[1], "w");
        out_ = ::fdopen(from_child[0], "r");
        ready_ = pid_ > 0 && next_line() == "ready";
    }
    ~JackMidiClientProcess() {
        if (in_) {
            std::fputs("quit\n", in_);
            std::fclose(in_);
        }
        if (out_)
            std::fclose(out_);
        if (pid_ > 0) {
            int status = 0;
            for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
                ::usleep(10000);
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
    }
    JackMidiClientProcess(const JackMidiClientProcess&) = delete;
    JackMidiClientProcess& operator=(const JackMidiClientProcess&) = delete;

    bool ready() const noexcept { return ready_; }
    const std::string& port() const noexcept { return port_; }

    // [control] Every event written (send) or received (count) so far.
    std::vector<Event> events() {
        std::vector<Event> all;
        if (!ready_)
            return all;
        std::fputs("dump\n", in_);
        std::fflush(in_);
        for (std::string line = next_line(); !line.empty() && line != "end"; line = next_line()) {
            std::istringstream words(line);
            std::string tag;
            words >> tag;
            if (tag != "E")
                continue;
            Event e;
            words >> e.frame;
            for (int b = 0; words >> b;)
                e.bytes.push_back(b);
            all.push_back(std::move(e));
        }
        return all;
    }

private:
    std::string next_line() {
        char buffer[256];
        if (!out_ || !std::fgets(buffer, sizeof buffer, out_))
            return {};
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        return line;
    }

    std::string port_;
    pid_t pid_ = -1;
    std::FILE* in_ = nullptr;
    std::FILE* out_ = nullptr;
    bool ready_ = false;
};

} // namespace sorvel::test
