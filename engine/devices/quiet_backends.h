#pragma once
// Without a JACK server, the audio library's probe makes libjack print its connection failures;
// without a sound card, libasound prints its configuration misses. Both libraries let a program
// set their message handlers, which this scope does for the length of a probe.
namespace sorvel {

// [control] Within the scope, JACK and ALSA messages are dropped (JACK's from every thread);
// outside it JACK messages are printed to standard error as the library would, and ALSA has
// its own handler back. Libraries not loaded are left alone. Scopes do not nest.
class ScopedQuietBackends {
public:
    ScopedQuietBackends();
    ~ScopedQuietBackends();
    ScopedQuietBackends(const ScopedQuietBackends&) = delete;
    ScopedQuietBackends& operator=(const ScopedQuietBackends&) = delete;

private:
    bool alsa_handler_set_ = false;
};

// [any] The message handler the scope gives libjack: prints the message, unless a scope is open.
// A private copy of libjack (jack_client_library.h) is given it for good when it is loaded.
void jack_message_unless_quiet(const char* text);

} // namespace sorvel
