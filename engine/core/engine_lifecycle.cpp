// AudioEngine construction, environment, lifecycle and destruction.
#include "engine/core/audio_engine.h"

#include "engine/common/saturating_cast.h"
#include "engine/graph/executor/executor_settings.h"
#include "engine/graph/node_lifetime.h"
#include "engine/nodes/channel_fx_node.h"
#include "engine/nodes/channel_strip.h"
#include "engine/nodes/input_node.h"
#include "engine/nodes/master_strip.h"
#include "engine/nodes/metronome.h"
#include "engine/nodes/sfizz_node.h"
#include "engine/platform/clock.h"
#include "engine/platform/thread.h"
#include "engine/plugins/plugin_call.h"
#include "engine/plugins/plugin_node.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace sorvel {

// Builds the engine, takes it through initialize, start, stop, close and shutdown, and tears it
// down. The constructor sets up the executor and the pending objects, then build creates the
// graph, the built-in nodes and their edges to the master. The lifecycle methods take the control
// lock and share the stream handle and the running, initialized and stop flags. Nodes that left
// the graph collect in retired_nodes_ and are reaped when a control lock is taken. Destruction
// first waits until no device callback runs, and only then releases nodes, executor and graph.
std::int32_t AudioEngine::meter_hold_frames(double sample_rate) noexcept {
    // The hold lasts 0.3 seconds: 48000 Hz gives 14400 frames. The clamp turns a negative product
    // into 0 and keeps a huge one inside the 32-bit range.
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(saturating_trunc_i64(0.3 * sample_rate), 0, INT32_MAX));
}

// The member initializer takes the mutex, so the reaping in the body already runs under it. Nodes
// retired by the drain are thus handed on for freeing by a control thread, not by the audio
// thread.
AudioEngine::ControlLock::ControlLock(AudioEngine& engine) : lock_(engine.control_mutex()) {
    engine.reap_retired_nodes();
}

// --- construction -----------------------------------------------------------------------

AudioEngine::AudioEngine() : library_(facade_audio_library()) {
    SORVEL_ASSERT_NOT_REALTIME();
    channel_track_map_.fill(-1);
    // Created before build, which reads the executor's parallel preference and configures its
    // scratch.
    executor_.create();
    pending_tempo_map_ = std::make_unique<TempoMap>(120.0);
    pending_scheduler_ = std::make_unique<EventScheduler>();
    telemetry_sample_rate_.store(sample_rate(), std::memory_order_relaxed);
    telemetry_ = std::make_unique<CallbackTelemetryRing>();
    build();
}

void AudioEngine::build() {
    tempo_map_ = std::make_unique<TempoMap>(120.0);
    // The transport is built on the tempo map, so the map must exist first, and release_nodes lets
    // go of it last.
    transport_ = std::make_unique<Transport>(*tempo_map_, sample_rate());
    graph_ = std::make_unique<AudioGraph>();
    scheduler_ = std::make_unique<EventScheduler>();
    // The graph receives addresses of engine members, so it must not outlive them; release_nodes
    // drops it while they still exist.
    graph_->attach_timing_hooks(&timing_hooks_);
    graph_->attach_critical_path(&critical_path_);
    graph_->attach_sleep_counters(&sleep_counters_);

    // Needs the graph, since it may switch off idle gating there.
    read_environment();
    timing_hooks_.parallel_costs.store(executor_.parallel_preference(), std::memory_order_relaxed);

    channel_strips_.reserve(kReservedLists);
    channel_fx_nodes_.reserve(kReservedLists);
    track_samplers_.reserve(kReservedLists);
    track_effect_samplers_.reserve(kReservedLists);
    // The drain grows these by track index; reserving every valid index keeps it from
    // allocating (indices at or above kMaxTracks are ignored).
    track_instruments_.reserve(kMaxTracks);
    track_armed_.reserve(kMaxTracks);
    track_monitor_modes_.reserve(kMaxTracks);
    bus_nodes_.reserve(kReservedLists);
    // Room for the usual number of sends, routings and master inserts, so that the drain
    // appends to them without allocating.
    sends_.reserve(kReservedLists);
    routings_.reserve(kReservedLists);
    master_slots_.reserve(kReservedLists);
    registered_bus_ids_.reserve(kReservedLists);
    feeder_scratch_.reserve(kReservedLists);
    feeder_gain_scratch_.reserve(kReservedLists);

    const std::uint64_t frequency = qpc_frequency();
    // A 10 MHz counter gives 0.0000001 seconds per tick. With a frequency of 0 the member keeps
    // its former value.
    if (frequency > 0)
        seconds_per_tick_ = 1.0 / static_cast<double>(frequency);

    // The nodes must be in the graph before the edges below name their ids.
    add_builtin_nodes();

    midi_input_ = MidiInputHandle::create();
    midi_output_ = MidiOutputHandle::create();

    graph_->connect(kMetronomeId, kMasterStripId);
    graph_->connect(kGlobalSamplerId, kMasterStripId);
    graph_->connect(kInputNodeId, kMasterStripId);

    // The lambda keeps a bare pointer to the engine, which owns the strip and so outlives it.
    master_strip_->chain().set_lookup([this](std::uint32_t id) { return plugin_lookup_fn(id); });
    wire_master_slots();

    executor_.configure_scratch(shared_block_frames(), processing_channels_);
}

void AudioEngine::read_environment() {
    // Idle gating is on unless the variable starts with the digit zero ("0", "0.5", "00").
    if (const char* gating = std::getenv("SORVEL_IDLE_GATING"); gating && gating[0] == '0')
        graph_->set_idle_gating(false);
    if (env_flag_enabled(std::getenv("SORVEL_NODE_PROFILER"))) {
        // Sets the switch directly instead of through set_node_profiling_enabled, so the window
        // start must be stored here too. With a start of 0 the report would show no elapsed time.
        timing_hooks_.node_profiler.store(true, std::memory_order_relaxed);
        profiler_window_start_.store(qpc_now(), std::memory_order_relaxed);
    }
}

void AudioEngine::add_builtin_nodes() {
    metronome_ = std::make_unique<Metronome>();
    // The id is set before add_node, since the graph finds and connects nodes by id. The graph
    // gets a bare pointer; the engine keeps ownership.
    metronome_->id = kMetronomeId;
    graph_->add_node(metronome_.get());

    if (!sfizz_node_) {
        sfizz_node_ = std::make_unique<SfizzNode>();
        sfizz_node_->id = kGlobalSamplerId;
        graph_->add_node(sfizz_node_.get());
    }

    master_strip_ = std::make_unique<MasterStrip>();
    master_strip_->id = kMasterStripId;
    graph_->add_node(master_strip_.get());

    input_node_ = std::make_unique<InputNode>();
    input_node_->id = kInputNodeId;
    graph_->add_node(input_node_.get());
}

// --- simple reads -----------------------------------------------------------------------

std::uint64_t AudioEngine::shared_block_frames() const noexcept {
    // A negative block size counts as 0 and the floor then applies, so buffers sized from this
    // hold at least kMinSharedBlockFrames.
    const std::int32_t block = engine_block_frames();
    return std::max<std::uint64_t>(block > 0 ? static_cast<std::uint64_t>(block) : 0,
                                   kMinSharedBlockFrames);
}

float AudioEngine::input_gain() const noexcept {
    // Without an input node, as after release_nodes, the gain reads as unity, monitoring reads as
    // off and the setters do nothing.
    return input_node_ ? input_node_->gain() : 1.0f;
}

void AudioEngine::set_input_gain(float gain) noexcept {
    if (input_node_)
        input_node_->set_gain(gain);
}

bool AudioEngine::input_monitoring() const noexcept {
    return input_node_ && input_node_->monitoring();
}

void AudioEngine::set_input_monitoring(bool on) noexcept {
    if (input_node_)
        input_node_->set_monitoring(on);
}

std::int64_t AudioEngine::input_latency_samples() const noexcept {
    // Fractions are cut off: 0.0101 seconds at 48000 Hz are 484.8 samples and give 484.
    return saturating_trunc_i64(input_latency_seconds_ * sample_rate());
}

std::int64_t AudioEngine::output_latency_samples() const noexcept {
    return saturating_trunc_i64(output_latency_seconds_ * sample_rate());
}

std::vector<std::int32_t> AudioEngine::default_live_source_node_ids() const {
    // The input node counts as a live source only while input is enabled; clear_stream_input ends
    // that when the stream closes.
    if (input_enabled_)
        return {kInputNodeId};
    return {};
}

// --- lifecycle --------------------------------------------------------------------------

void AudioEngine::initialize() {
    SORVEL_ASSERT_NOT_REALTIME();
    ControlLock lock(*this);
    // Comes before the early return, so an engine that is already initialized also asks for its
    // MIDI backend again.
    midi_input_->reacquire_backend();
    if (is_initialized())
        return;
    const int err = library_->initialize();
    // The flag stays false on failure, so a later call tries again.
    if (err != 0)
        throw std::runtime_error("Pa_Initialize failed: " + library_->error_text(err));
    is_initialized_.store(true, std::memory_order_relaxed);
}

void AudioEngine::start() {
    SORVEL_ASSERT_NOT_REALTIME();
    ControlLock lock(*this);
    if (!stream_)
        throw std::runtime_error("No stream open");
    if (is_running())
        return;
    // State left from an earlier run is cleared before the stream starts, because the callback may
    // run before start_stream returns. The value -1 cannot be mistaken for a frame position, since
    // the clock starts at 0.
    stop_requested_.store(false, std::memory_order_relaxed);
    audio_thread_id_.store(0, std::memory_order_relaxed);
    stream_frame_clock_.store(0, std::memory_order_relaxed);
    block_start_frame_.store(0, std::memory_order_relaxed);
    sine_was_enabled_.store(false, std::memory_order_relaxed);
    last_sine_start_frame_.store(-1, std::memory_order_relaxed);
    recording_first_stream_frame_.store(-1, std::memory_order_relaxed);
    recording_last_stream_frame_.store(-1, std::memory_order_relaxed);
    last_callback_ns_.store(0, std::memory_order_relaxed);
    const int err = library_->start_stream(stream_);
    if (err != 0)
        throw std::runtime_error("Pa_StartStream failed: " + error_text(err));
    // Set only after the library accepted the start. A failed start leaves the engine marked as
    // stopped, with the stream still open.
    is_running_.store(true, std::memory_order_relaxed);
}

void AudioEngine::stop_running_stream() noexcept {
    if (!is_running())
        return;
    // The flag comes first so that the stream-finished notification sees a requested stop.
    stop_requested_.store(true, std::memory_order_relaxed);
    is_running_.store(false, std::memory_order_relaxed);
    library_->stop_stream(stream_);
}

void AudioEngine::stop() {
    SORVEL_ASSERT_NOT_REALTIME();
    ControlLock lock(*this);
    stop_running_stream();
}

void AudioEngine::close_open_stream() noexcept {
    // The pool stops only after the stream: no callback can be using the workers then.
    if (!stream_) {
        // The pool can run without a stream after _start_graph_executor_for_test, so it is stopped
        // on this path too.
        executor_.stop();
        clear_stream_input();
        return;
    }
    // stop_running_stream returns early for a stream that is not running, so the request is
    // flagged here as well.
    stop_requested_.store(true, std::memory_order_relaxed);
    stop_running_stream();
    library_->close_stream(stream_);
    // Cleared because start and the diagnostics take a non-null handle for an open stream.
    stream_ = nullptr;
    executor_.stop();
    clear_stream_input();
}

void AudioEngine::clear_stream_input() noexcept {
    input_enabled_ = false;
    input_channels_ = 0;
}

void AudioEngine::close_stream() {
    SORVEL_ASSERT_NOT_REALTIME();
    ControlLock lock(*this);
    // The recording ends while the stream is still there.
    stop_running_recording();
    close_open_stream();
}

void AudioEngine::shutdown() {
    SORVEL_ASSERT_NOT_REALTIME();
    ControlLock lock(*this);
    stop_running_recording();
    if (is_initialized()) {
        stop_running_stream();
        close_open_stream();
        // The library is terminated after its stream was closed. Clearing the flag then lets
        // initialize run again.
        library_->terminate();
        is_initialized_.store(false, std::memory_order_relaxed);
    } else {
        executor_.stop();
    }
    // Last, once no block can read the rings. A stream set aside under a slow block may still
    // run one: the backend then stays with the handle until the engine is destroyed.
    if (device_callbacks_left(kDeviceCallbackWait))
        midi_input_->release_backend();
}

bool AudioEngine::device_callbacks_left(std::chrono::milliseconds limit) const noexcept {
    constexpr auto kPoll = std::chrono::milliseconds(2);
    const auto until = std::chrono::steady_clock::now() + limit;
    // The state is tested before the deadline, so a limit of 0 still makes one check and can
    // return true. Otherwise it polls about every 2 ms; false means that a callback was still
    // running when the limit had passed.
    while (library_->callbacks_running(this)) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

// --- destruction ------------------------------------------------------------------------

bool AudioEngine::end_device_use() noexcept {
    // The function is noexcept, so an exception leaving it would end the process. The catch lets
    // teardown go on to the wait at the end.
    try {
        stop_running_recording();
        {
            // Locked in a scope of its own, which ends before shutdown takes the control lock
            // itself.
            std::lock_guard<ControlMutex> lock(render_gate_.mutex());
            stop_running_stream();
            if (stream_)
                close_open_stream();
        }
        if (is_initialized())
            shutdown();
        else
            executor_.stop();
    } catch (...) {
        // Teardown goes on: what failed above has already been given up on.
        std::fputs("AudioEngine: teardown error ignored\n", stderr);
    }
    return device_callbacks_left(kDeviceCallbackWait);
}

AudioEngine::~AudioEngine() {
    // An owner that cannot keep the engine's memory (end_device_use) gets a destruction that
    // waits for the callback instead of freeing the block's memory under it.
    if (!end_device_use()) {
        std::fputs("AudioEngine: waiting for a device callback still running in the engine\n",
                   stderr);
        // Waits without a limit and writes a message after each second that did not suffice.
        while (!device_callbacks_left(std::chrono::seconds(1)))
            std::fputs("AudioEngine: still waiting for a device callback\n", stderr);
    }
    release_nodes();
    // An engine that ends on an editor's UI thread ends there what other threads handed it.
    run_ui_thread_work();
}

// Commands and retired nodes go first, then the slots and nodes, then the executor. Scheduler,
// graph, transport and tempo map follow in the reverse of the order in which build made them.
// Nodes are destroyed while the graph still holds bare pointers to them, so nothing may run the
// graph any more when this is called.
void AudioEngine::release_nodes() noexcept {
    // A bus whose creation is still queued belongs to its record until the drain applies it.
    discard_queued_commands();
    reap_retired_nodes();
    adopted_test_nodes_.clear();
    channel_slots_.clear();
    bus_slots_.clear();
    master_slots_.clear();
    plugin_node_list_.clear();
    midi_output_.reset();
    midi_input_.reset();
    input_node_.reset();
    routings_.clear();
    sends_.clear();
    registered_bus_ids_.clear();
    bus_nodes_.clear();
    track_instruments_.clear();
    track_effect_samplers_.clear();
    track_samplers_.clear();
    channel_fx_nodes_.clear();
    channel_strips_.clear();
    master_strip_.reset();
    sfizz_node_.reset();
    metronome_.reset();
    pending_scheduler_.reset();
    pending_tempo_map_.reset();
    executor_.destroy();
    scheduler_.reset();
    graph_.reset();
    transport_.reset();
    tempo_map_.reset();
}

void AudioEngine::reap_retired_nodes() noexcept {
    // Takes the whole list in one step; nodes retired after that wait for the next reap.
    AudioNode* node = retired_nodes_.take_all();
    while (node) {
        // Read first, because discard_node may free the node that holds the link.
        AudioNode* next = node->retired_next;
        discard_node(std::unique_ptr<AudioNode>(node));
        node = next;
    }
}

namespace {

// How the engine frees a node it no longer holds (node_lifetime.h): a plug-in is deactivated
// first, here rather than when it left the graph, since a call may still be using it.
void free_engine_node(AudioNode* node) noexcept {
    if (auto* plugin = dynamic_cast<PluginNode*>(node)) {
        try {
            // A plug-in that throws here is still deleted below, so a failure costs a message and
            // not a leak.
            plugin->deactivate();
        } catch (...) {
            std::fputs("AudioEngine: retired plug-in failed to deactivate\n", stderr);
        }
    }
    delete node;
}

} // namespace

void AudioEngine::discard_node(std::unique_ptr<AudioNode> node) noexcept {
    if (!node)
        return;
    // A pending bypass change must not outlive the plug-in it names, so it is cancelled before the
    // node is handed on.
    if (const auto* plugin = dynamic_cast<const PluginNode*>(node.get()))
        cancel_pending_plugin_bypass(plugin);
    retire_node(node.release(), &free_engine_node);
}

// --- test hooks -------------------------------------------------------------------------

void AudioEngine::_set_audio_library_for_test(std::shared_ptr<AudioLibrarySeam> library) {
    ControlLock lock(*this);
    library_ = library ? std::move(library) : facade_audio_library();
}

void AudioEngine::_adopt_node_for_test(std::unique_ptr<AudioNode> node) {
    ControlLock lock(*this);
    // Room is made first, so push_back cannot fail after the graph has the bare pointer and leave
    // it pointing at a freed node.
    adopted_test_nodes_.reserve(adopted_test_nodes_.size() + 1);
    graph_->add_node(node.get());
    adopted_test_nodes_.push_back(std::move(node));
}

void AudioEngine::_adopt_plugin_node_for_test(std::unique_ptr<PluginNode> node) {
    ControlLock lock(*this);
    assert_no_drain();
    plugin_node_list_.reserve(plugin_node_list_.size() + 1);
    // The plug-in gets the address of the shared profiler switch, so later changes reach it
    // without another call.
    node->set_profiler_switch(&timing_hooks_.node_profiler);
    graph_->add_node(node.get());
    plugin_node_list_.push_back(std::move(node));
}

void AudioEngine::_install_track_nodes_for_test(std::uint32_t count) {
    ControlLock lock(*this);
    if (count > kMaxTracks)
        throw std::invalid_argument("AudioEngine supports at most 500 tracks");
    // Continues after the strips already there: with 3 present, a count of 8 adds tracks 3 to 7. A
    // smaller count removes none and only sets the active track count below.
    for (std::uint32_t i = static_cast<std::uint32_t>(channel_strips_.size()); i < count; ++i) {
        std::unique_ptr<ChannelStrip> strip = make_channel_strip(i);
        std::unique_ptr<ChannelFxNode> point = make_channel_fx_node(i);
        graph_->add_node(point.get());
        graph_->add_node(strip.get());
        // The insert point feeds the strip and the strip feeds the master. Pre-fader sends are
        // tapped at the first, post-fader sends at the second.
        graph_->connect(point->id, strip->id);
        graph_->connect(strip->id, kMasterStripId);
        channel_fx_nodes_.push_back(std::move(point));
        channel_strips_.push_back(std::move(strip));
    }
    active_track_count_.store(count, std::memory_order_relaxed);
}

} // namespace sorvel
