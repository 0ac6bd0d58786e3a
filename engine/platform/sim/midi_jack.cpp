#include "engine/platform/sim/midi_jack.h"

#include "engine/platform/text.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace sorvel::sim {

namespace {

constexpr std::size_t kMaxLinks = 64;
constexpr std::size_t kRingBytes = 16384;
constexpr std::uint32_t kMaxMessageBytes = 4096;

// One registered port of this process's client and its lock-free ring to the JACK thread.
struct LinkState {
    bool input = true;
    jack_port_t* port = nullptr;
    jack_ringbuffer_t* ring = nullptr;
};

struct Bridge {
    std::mutex mutex; // guards everything but the slots and the cycle counter
    int attached = 0;
    jack_client_t* client = nullptr;
    std::chrono::steady_clock::time_point next_attempt{};
    std::size_t links = 0;
    std::uint64_t port_serial = 0;
    // Read by the process callback; a slot is published with release and read with acquire.
    std::array<std::atomic<LinkState*>, kMaxLinks> slots{};
    std::atomic<std::uint64_t> cycles{0};
    std::atomic<bool> server_gone{false};
};

Bridge& bridge() {
    static Bridge b;
    return b;
}

void quiet(const char*) {}

int process(jack_nframes_t frames, void*) {
    Bridge& b = bridge();
    for (auto& slot : b.slots) {
        // Pairs with the release store of open_link / close_link.
        LinkState* link = slot.load(std::memory_order_acquire);
        if (!link)
            continue;
        void* buffer = jack_port_get_buffer(link->port, frames);
        if (link->input) {
            const jack_nframes_t n = jack_midi_get_event_count(buffer);
            for (jack_nframes_t i = 0; i < n; ++i) {
                jack_midi_event_t ev;
                if (jack_midi_event_get(&ev, buffer, i) != 0 || ev.size == 0 ||
                    ev.size > kMaxMessageBytes)
                    continue;
                const auto size = static_cast<std::uint32_t>(ev.size);
                if (jack_ringbuffer_write_space(link->ring) < sizeof size + size)
                    continue; // the reader is behind: the message is lost, as on a full port
                jack_ringbuffer_write(link->ring, reinterpret_cast<const char*>(&size),
                                      sizeof size);
                jack_ringbuffer_write(link->ring, reinterpret_cast<const char*>(ev.buffer), size);
            }
        } else {
            jack_midi_clear_buffer(buffer);
            std::uint8_t message[4];
            while (jack_ringbuffer_read_space(link->ring) >= 4) {
                jack_ringbuffer_read(link->ring, reinterpret_cast<char*>(message), 4);
                jack_midi_event_write(buffer, 0, message + 1, message[0]);
            }
        }
    }
    // Pairs with the acquire loads in wait_cycles.
    b.cycles.fetch_add(1, std::memory_order_release);
    return 0;
}

void on_shutdown(void*) {
    bridge().server_gone.store(true, std::memory_order_relaxed);
}

// Under the bridge mutex: opens the client when attached and none is open (at most once a
// second after a failure: no server is the common case).
jack_client_t* client_locked(Bridge& b) {
    if (b.client && b.server_gone.load(std::memory_order_relaxed) && b.links == 0) {
        jack_client_close(b.client);
        b.client = nullptr;
    }
    if (b.client || b.attached == 0 || std::chrono::steady_clock::now() < b.next_attempt)
        return b.client;
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    jack_status_t status{};
    jack_client_t* c = jack_client_open("sorvel-midi", JackNoStartServer, &status);
    if (!c) {
        b.next_attempt = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        return nullptr;
    }
    jack_set_process_callback(c, process, nullptr);
    jack_on_shutdown(c, on_shutdown, nullptr);
    if (jack_activate(c) != 0) {
        jack_client_close(c);
        b.next_attempt = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        return nullptr;
    }
    b.server_gone.store(false, std::memory_order_relaxed);
    b.client = c;
    return c;
}

void list(jack_client_t* c, unsigned long flags, std::vector<JackMidiPort>& out) {
    const char** names = jack_get_ports(c, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
    if (!names)
        return;
    for (const char** n = names; *n; ++n) {
        jack_port_t* p = jack_port_by_name(c, *n);
        if (!p || jack_port_is_mine(c, p))
            continue;
        out.push_back({*n, utf8_to_wide(*n)});
    }
    jack_free(names);
}

// Waits until the process callback has run twice, so no cycle still sees a retired slot; gives
// up after 200 ms when the server no longer runs cycles.
void wait_cycles(Bridge& b) {
    const std::uint64_t start = b.cycles.load(std::memory_order_acquire);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (b.cycles.load(std::memory_order_acquire) < start + 2 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void close_link(LinkState* link) {
    Bridge& b = bridge();
    std::lock_guard lock(b.mutex);
    for (auto& slot : b.slots)
        if (slot.load(std::memory_order_relaxed) == link)
            slot.store(nullptr, std::memory_order_release); // pairs with process's acquire
    wait_cycles(b);
    if (b.client)
        jack_port_unregister(b.client, link->port);
    jack_ringbuffer_free(link->ring);
    delete link;
    if (--b.links == 0 && b.attached == 0 && b.client) {
        jack_client_close(b.client);
        b.client = nullptr;
    }
}

LinkState* open_link(const std::string& peer, bool input) {
    Bridge& b = bridge();
    std::lock_guard lock(b.mutex);
    jack_client_t* c = client_locked(b);
    if (!c)
        return nullptr;
    const std::string name = (input ? "in_" : "out_") + std::to_string(++b.port_serial);
    jack_port_t* port = jack_port_register(c, name.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                           input ? JackPortIsInput : JackPortIsOutput, 0);
    if (!port)
        return nullptr;
    const std::string mine = jack_port_name(port);
    const int rc = input ? jack_connect(c, peer.c_str(), mine.c_str())
                         : jack_connect(c, mine.c_str(), peer.c_str());
    if (rc != 0 && rc != EEXIST) {
        jack_port_unregister(c, port);
        return nullptr;
    }
    for (auto& slot : b.slots) {
        if (slot.load(std::memory_order_relaxed))
            continue;
        auto* link = new LinkState{input, port, jack_ringbuffer_create(kRingBytes)};
        slot.store(link, std::memory_order_release); // pairs with process's acquire
        ++b.links;
        return link;
    }
    jack_port_unregister(c, port);
    return nullptr;
}

class InputLink final : public JackMidiInputLink {
public:
    explicit InputLink(LinkState* link) : link_(link) {}
    ~InputLink() override { close_link(link_); }
    bool read(std::vector<std::uint8_t>& message) override {
        std::uint32_t size = 0;
        if (jack_ringbuffer_read_space(link_->ring) < sizeof size)
            return false;
        jack_ringbuffer_read(link_->ring, reinterpret_cast<char*>(&size), sizeof size);
        message.resize(size);
        jack_ringbuffer_read(link_->ring, reinterpret_cast<char*>(message.data()), size);
        return true;
    }

private:
    LinkState* link_;
};

class OutputLink final : public JackMidiOutputLink {
public:
    explicit OutputLink(LinkState* link) : link_(link) {}
    ~OutputLink() override { close_link(link_); }
    bool send(std::uint32_t packed, int length) override {
        if (bridge().server_gone.load(std::memory_order_relaxed) ||
            jack_ringbuffer_write_space(link_->ring) < 4)
            return false;
        const std::uint8_t message[4] = {static_cast<std::uint8_t>(length),
                                         static_cast<std::uint8_t>(packed & 0xFF),
                                         static_cast<std::uint8_t>((packed >> 8) & 0xFF),
                                         static_cast<std::uint8_t>((packed >> 16) & 0xFF)};
        jack_ringbuffer_write(link_->ring, reinterpret_cast<const char*>(message), 4);
        return true;
    }

private:
    LinkState* link_;
};

} // namespace

void jack_midi_attach() {
    Bridge& b = bridge();
    std::lock_guard lock(b.mutex);
    ++b.attached;
}

void jack_midi_detach() {
    Bridge& b = bridge();
    std::lock_guard lock(b.mutex);
    if (b.attached == 0 || --b.attached > 0)
        return;
    b.next_attempt = {}; // the next holder looks for a server at once
    if (b.links == 0 && b.client) {
        jack_client_close(b.client);
        b.client = nullptr;
    }
}

void jack_midi_ports(std::vector<JackMidiPort>& sources, std::vector<JackMidiPort>& destinations) {
    sources.clear();
    destinations.clear();
    Bridge& b = bridge();
    std::lock_guard lock(b.mutex);
    jack_client_t* c = client_locked(b);
    if (!c || b.server_gone.load(std::memory_order_relaxed))
        return;
    list(c, JackPortIsOutput, sources);
    list(c, JackPortIsInput, destinations);
}

std::unique_ptr<JackMidiInputLink> jack_midi_open_input(const std::string& source) {
    LinkState* link = open_link(source, true);
    return link ? std::make_unique<InputLink>(link) : nullptr;
}

std::unique_ptr<JackMidiOutputLink> jack_midi_open_output(const std::string& destination) {
    LinkState* link = open_link(destination, false);
    return link ? std::make_unique<OutputLink>(link) : nullptr;
}

} // namespace sorvel::sim
