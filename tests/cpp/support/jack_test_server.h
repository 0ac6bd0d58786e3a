#pragma once
// A private JACK server for one test: jackd on its dummy driver under a unique name, with
// JACK_DEFAULT_SERVER and JACK_NO_START_SERVER set for the test's lifetime, so that neither a
// server already running on the machine nor an automatically started one is ever used. Stop it
// only after every client of it is closed.
#include "tests/cpp/support/scoped_env.h"

#include <sys/types.h>

#include <memory>
#include <string>

namespace sorvel::test {

class JackTestServer {
public:
    JackTestServer();
    ~JackTestServer(); // stops the server (SIGTERM, then SIGKILL after 5 s)
    JackTestServer(const JackTestServer&) = delete;
    JackTestServer& operator=(const JackTestServer&) = delete;

    // Starts jackd and waits up to 10 s until a client can connect; false (with the reason in
    // error()) when it does not come up.
    bool start();
    void stop();
    const std::string& name() const { return name_; }
    const std::string& error() const { return error_; }

private:
    std::string name_;
    std::string error_;
    pid_t pid_ = -1;
    std::unique_ptr<ScopedEnv> server_env_;
    std::unique_ptr<ScopedEnv> no_start_env_;
};

} // namespace sorvel::test
