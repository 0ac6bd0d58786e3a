/*
 * Implements a JACK client that measures how long a note takes to come back as sound. A control
 * thread leaves a request in atomics, the process callback turns it into a MIDI event and stores
 * its absolute frame, and the same callback then searches the audio input for the first sample
 * above the silence threshold. Both frames count on the same JACK clock, so their difference is
 * the delay in frames. The client has to be opened before it can be connected to the engine's
 * output.
 */
#include "tests/cpp/support/jack_keys.h"

#include "tests/cpp/support/jack_server.h"
#include "tests/cpp/support/race_hidden.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sorvel::test {

JackKeysAndEars::~JackKeysAndEars() {
    close();
}

// Safe to repeat: the null client marks it as closed, and the null ports make keys_connected()
// answer false afterwards.
void JackKeysAndEars::close() {
    if (client_)
        jack_client_close(client_);
    client_ = nullptr;
    keys_ = ears_ = nullptr;
}

bool JackKeysAndEars::open() {
    client_ = open_jack_client(kName, error_);
    if (!client_)
        return false;
    keys_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    ears_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    // The callback is set before activation because JACK accepts it only on an inactive client.
    // The || chain stops at the first failure, and close() then takes down whatever was
    // registered.
    if (!keys_ || !ears_ || jack_set_process_callback(client_, &JackKeysAndEars::process, this) ||
        activate_jack_client(client_)) {
        error_ = "cannot register or activate the test client's ports";
        close();
        return false;
    }
    return true;
}

bool JackKeysAndEars::listen_to_the_engine() {
    if (!client_)
        return false;
    // The type filter leaves out this client's own output, which is a MIDI port. The list is null
    // when nothing matches, hence the test of ports in the loop.
    const char** ports =
        jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    bool connected = false;
    for (std::size_t i = 0; ports && ports[i] && !connected; ++i) {
        if (std::strncmp(ports[i], "system:", 7) == 0)
            continue;
        // A refused connection moves on to the next port; the first one that succeeds ends the
        // loop.
        connected = jack_connect(client_, ports[i], jack_port_name(ears_)) == 0;
    }
    jack_free(ports);
    return connected;
}

void JackKeysAndEars::request(Request r, std::uint32_t frame) {
    if (r == Request::NoteOn)
        heard_frame_.store(-1);
    // The frame is stored before the request, so a callback that sees the request also sees its
    // frame.
    request_frame_.store(frame);
    request_.store(static_cast<int>(r));
}

bool JackKeysAndEars::keys_connected() const {
    return keys_ && jack_port_connected(keys_) >= 1;
}

int JackKeysAndEars::process(std::uint32_t frames, void* arg) {
    auto* self = static_cast<JackKeysAndEars*>(arg);
    const auto period_start = static_cast<std::int64_t>(jack_last_frame_time(self->client_));
    void* midi = jack_port_get_buffer(self->keys_, frames);
    jack_midi_clear_buffer(midi);
    // The exchange takes the request and clears it in one step, so each one is played once. Two
    // requests made within one period leave just the later.
    if (const int r = self->request_.exchange(0); r != 0) {
        const bool on = r == static_cast<int>(Request::NoteOn);
        const jack_midi_data_t note[3] = {0x90, 60, static_cast<jack_midi_data_t>(on ? 127 : 0)};
        // Frame 300 in a 256-frame period becomes 255, since an event must lie inside its period.
        const std::uint32_t at =
            frames ? std::min<std::uint32_t>(self->request_frame_.load(), frames - 1) : 0;
        {
            const HiddenFromRaceDetector hidden; // the engine's client reads it
            jack_midi_event_write(midi, at, note, 3);
        }
        self->sent_frame_.store(period_start + at);
        self->listening_.store(on);
    }
    const auto* in = static_cast<const float*>(jack_port_get_buffer(self->ears_, frames));
    float peak = 0.0f;
    float last = 0.0f;
    std::int64_t first_sounding = -1;
    {
        const HiddenFromRaceDetector hidden; // the engine's client wrote it
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float a = std::fabs(in[i]);
            peak = a > peak ? a : peak;
            if (a > kSilence && first_sounding < 0)
                first_sounding = i;
        }
        last = frames ? in[frames - 1] : 0.0f;
    }
    // Clearing the flag keeps the first onset: with a period starting at 1024 and index 10, 1034
    // is stored and later periods leave it alone.
    if (first_sounding >= 0 && self->listening_.load()) {
        self->listening_.store(false);
        self->heard_frame_.store(period_start + first_sounding);
    }
    self->period_peak_.store(peak);
    self->last_sample_.store(last);
    return 0;
}

} // namespace sorvel::test
