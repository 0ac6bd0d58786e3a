/*
 * Carries one hosted CLAP plug-in from its module file to teardown and answers the control-side
 * questions in between: ports, parameter ranges, state, render mode, latency and tail. Loading
 * fills the extension pointers, channel counts and parameter maps; activation sizes the block
 * buffers from those counts; deactivation and destruction unwind in reverse order. What the
 * plug-in asks for through the host record waits in atomic flags, which activation and the serve
 * functions take later on a control thread. Where a call is wrapped in call_plugin, an exception
 * turns into the failure value passed with it, so a throw and a refusal take the same path.
 */
#include "engine/plugins/clap/clap_instance.h"

#include "engine/platform/thread.h"
#include "engine/plugins/clap/clap_host.h"
#include "engine/plugins/plugin_call.h"
#include "engine/plugins/processing_thread.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sorvel {
namespace {

// CLAP hands extensions back untyped, so the caller must pair the right type with the id; nothing
// checks the match. A null result means "not offered", and callers test both the pointer and the
// function member they need. Valid only after the plug-in's init has succeeded.
template <class Extension>
const Extension* query_extension(const clap_plugin_t* plugin, const char* id) {
    if (!plugin || !plugin->get_extension)
        return nullptr;
    return static_cast<const Extension*>(plugin->get_extension(plugin, id));
}

// Descriptor strings may be null, and building a std::string from a null pointer is undefined. The
// copy also keeps the text usable after the plug-in is gone.
std::string text_or_empty(const char* text) {
    return text ? std::string(text) : std::string();
}

// Commas go between entries only: {2, 1} appends "2,1" and an empty list appends nothing.
void append_counts(std::string& out, const std::vector<std::uint32_t>& counts) {
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (i > 0)
            out += ',';
        out += std::to_string(counts[i]);
    }
}

// One pointer per channel, at least one, for a port of the given channel count.
std::size_t pointer_slots(std::uint32_t channels) {
    // 0 and 1 both give 1, and 6 gives 6, so element 0 of a port's pointer array exists even for a
    // port without channels.
    return channels < 2 ? 1 : channels;
}

} // namespace

ClapPluginInstance::ClapPluginInstance() {
    host_.clap_version = CLAP_VERSION_INIT;
    // The plug-in receives the address of host_, a member, and its callbacks find the instance
    // through host_data. Both break if the object moves, which is why copying is deleted.
    host_.host_data = this;
    host_.name = "Sorvel Studio";
    host_.vendor = "Sorvel";
    host_.url = "";
    host_.version = "1.0.0";
    host_.get_extension = &ClapPluginInstance::host_get_extension;
    host_.request_restart = &ClapPluginInstance::host_request_restart;
    // Every active plug-in is processed with each block: nothing to wake.
    host_.request_process = &ClapPluginInstance::host_request_nothing;
    host_.request_callback = &ClapPluginInstance::host_request_callback;
}

ClapPluginInstance::~ClapPluginInstance() {
    // After an earlier explicit destroy() the plug-in and entry pointers are null, so this second
    // pass calls neither the plug-in's destroy nor deinit again.
    destroy();
}

// deinit is code inside the module, so it must run before the module is freed. A failed load
// passes true and unmaps the module; destroy() passes false, which only drops the handle and
// leaves the module mapped.
void ClapPluginInstance::unload_entry(bool free_the_module) {
    if (entry_ && entry_->deinit)
        entry_->deinit();
    entry_ = nullptr;
    if (free_the_module)
        free_module(module_);
    module_ = nullptr;
}

// Each failure undoes exactly the steps that succeeded. Until entry->init has returned true only
// the module is freed; after that unload_entry(true) also pairs the init with a deinit; once a
// plug-in exists it is destroyed before either.
bool ClapPluginInstance::load(const std::string& module_path, const std::string& plugin_id) {
    SORVEL_ASSERT_NOT_REALTIME();
    if (plugin_ || module_)
        return false;
    const std::string resolved = regular_file_path(module_path);
    if (resolved.empty()) {
        std::fprintf(stderr, "CLAP: could not resolve binary inside '%s'\n", module_path.c_str());
        return false;
    }
    std::string error;
    // The check comes before the load because loading a module already runs its start-up code. A
    // failed check leaves the handle null and reports through the same message as a failed load.
    const PeModuleCheck check = inspect_pe_module(resolved);
    ModuleHandle module = nullptr;
    if (check.ok)
        module = load_module_secure(resolved, &error);
    else
        error = check.error;
    if (!module) {
        std::fprintf(stderr, "CLAP: secure module load failed for '%s': %s\n", resolved.c_str(),
                     error.c_str());
        return false;
    }
    const auto* entry =
        static_cast<const clap_plugin_entry_t*>(find_module_symbol(module, CLAP_ENTRY_SYMBOL));
    if (!entry) {
        std::fprintf(stderr, "CLAP: clap_entry symbol not found in '%s'\n", module_path.c_str());
        free_module(module);
        return false;
    }
    // The entry gets the path as the caller gave it, not the resolved binary; the two can differ.
    // CLAP forbids deinit after a failed init, so this branch frees the module directly and leaves
    // entry_ unset.
    if (!entry->init || !call_plugin(false, [&] { return entry->init(module_path.c_str()); })) {
        std::fprintf(stderr, "CLAP: entry->init() failed for '%s'\n", module_path.c_str());
        free_module(module);
        return false;
    }
    // From here on the entry is initialised; with both members set, unload_entry can undo it on
    // any later failure.
    module_ = module;
    entry_ = entry;

    const clap_plugin_factory_t* factory = nullptr;
    if (entry->get_factory)
        factory = call_plugin(factory, [&] {
            return static_cast<const clap_plugin_factory_t*>(
                entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
        });
    if (!factory) {
        std::fprintf(stderr, "CLAP: get_factory() returned null for '%s'\n", module_path.c_str());
        unload_entry(true);
        return false;
    }
    const clap_plugin_t* plugin = nullptr;
    if (factory->create_plugin)
        plugin = call_plugin(
            plugin, [&] { return factory->create_plugin(factory, &host_, plugin_id.c_str()); });
    if (!plugin) {
        std::fprintf(stderr, "CLAP: create_plugin() failed for '%s' id='%s'\n", module_path.c_str(),
                     plugin_id.c_str());
        unload_entry(true);
        return false;
    }
    if (!plugin->init || !call_plugin(false, [&] { return plugin->init(plugin); })) {
        std::fprintf(stderr, "CLAP: plugin->init() failed for '%s' id='%s'\n", module_path.c_str(),
                     plugin_id.c_str());
        // CLAP wants an instance destroyed even when its init failed, and that has to happen while
        // the module holding its code is still loaded.
        if (plugin->destroy)
            call_plugin([&] { plugin->destroy(plugin); });
        unload_entry(true);
        return false;
    }
    // Set only after a successful init, so a host callback made during init meets an instance
    // whose plugin_ is still null.
    plugin_ = plugin;

    // An extension the plug-in lacks stays null here, and later methods turn that into a default
    // answer, such as a latency of 0. The structures belong to the plug-in and must not be used
    // after its destroy.
    params_ = query_extension<clap_plugin_params_t>(plugin, CLAP_EXT_PARAMS);
    state_ = query_extension<clap_plugin_state_t>(plugin, CLAP_EXT_STATE);
    gui_ = query_extension<clap_plugin_gui_t>(plugin, CLAP_EXT_GUI);
    latency_ = query_extension<clap_plugin_latency_t>(plugin, CLAP_EXT_LATENCY);
    tail_ = query_extension<clap_plugin_tail_t>(plugin, CLAP_EXT_TAIL);
    audio_ports_ = query_extension<clap_plugin_audio_ports_t>(plugin, CLAP_EXT_AUDIO_PORTS);
    render_ = query_extension<clap_plugin_render_t>(plugin, CLAP_EXT_RENDER);
    run_loop_.set_plugin(
        plugin, query_extension<clap_plugin_timer_support_t>(plugin, CLAP_EXT_TIMER_SUPPORT),
        query_extension<clap_plugin_posix_fd_support_t>(plugin, CLAP_EXT_POSIX_FD_SUPPORT));

    // These readers use plugin_, and the audio port and parameter readers also the extension
    // pointers, so they run after both are set. activate() repeats the audio port and parameter
    // reads when the plug-in announced a rescan.
    read_audio_ports();
    read_note_ports();
    read_parameters();

    const clap_plugin_descriptor_t* desc = plugin->desc;
    name_ = desc ? text_or_empty(desc->name) : std::string();
    vendor_ = desc ? text_or_empty(desc->vendor) : std::string();
    // The feature list ends with a null entry rather than carrying a count.
    is_instrument_ = false;
    if (desc && desc->features)
        for (const char* const* feature = desc->features; *feature; ++feature)
            if (clap::same_id(*feature, "instrument"))
                is_instrument_ = true;
    return true;
}

// Rebuilds the channel counts so that position i in each list is the plug-in's port i. Bus layout,
// buffers and the side-chain index all rely on that match. Without the extension both lists stay
// empty. Called only while the plug-in is inactive, since the block buffers are sized from these
// lists.
void ClapPluginInstance::read_audio_ports() {
    input_channels_.clear();
    output_channels_.clear();
    sidechain_port_ = -1;
    if (audio_ports_ && audio_ports_->count && audio_ports_->get) {
        for (const bool is_input : {true, false}) {
            auto& counts = is_input ? input_channels_ : output_channels_;
            const std::uint32_t ports = call_plugin(
                std::uint32_t{0}, [&] { return audio_ports_->count(plugin_, is_input); });
            for (std::uint32_t i = 0; i < ports; ++i) {
                clap_audio_port_info_t info{};
                if (!call_plugin(false,
                                 [&] { return audio_ports_->get(plugin_, i, is_input, &info); })) {
                    // A port that cannot be described still takes its place, as stereo; skipping
                    // it would shift every later port by one. If the second of three ports fails
                    // and the others have 2 and 1 channels, the list is {2, 2, 1}.
                    counts.push_back(2);
                    continue;
                }
                counts.push_back(info.channel_count == 0 ? 2 : info.channel_count);
                // The first input port without the main flag becomes the side-chain; later ones
                // are ignored. With ports main, extra, extra the result is 1, and with a main port
                // alone it stays -1.
                if (is_input && sidechain_port_ < 0 && !(info.flags & CLAP_AUDIO_PORT_IS_MAIN))
                    sidechain_port_ = static_cast<std::int32_t>(i);
            }
        }
    }
    // Counts of {2, 1} in and {2} out give "ports in:[2,1] out:[2]".
    port_summary_ = "ports in:[";
    append_counts(port_summary_, input_channels_);
    port_summary_ += "] out:[";
    append_counts(port_summary_, output_channels_);
    port_summary_ += "]";
}

// supported_dialects is a bit mask, so a port may offer CLAP notes beside others. One such input
// port is enough and ends the search; if none is found the flag keeps its value, which
// reset_after_destroy puts back to false.
void ClapPluginInstance::read_note_ports() {
    const auto* notes = query_extension<clap_plugin_note_ports_t>(plugin_, CLAP_EXT_NOTE_PORTS);
    if (!notes || !notes->count || !notes->get)
        return;
    const std::uint32_t ports = notes->count(plugin_, true);
    for (std::uint32_t i = 0; i < ports; ++i) {
        clap_note_port_info_t info{};
        if (notes->get(plugin_, i, true, &info) &&
            (info.supported_dialects & CLAP_NOTE_DIALECT_CLAP)) {
            clap_note_dialect_ = true;
            return;
        }
    }
}

// Both maps are keyed by the plug-in's stable parameter id, not by index. A parameter whose info
// cannot be read is left out, so lists_parameter and parameter_range then answer false for it.
void ClapPluginInstance::read_parameters() {
    param_cookies_.clear();
    param_ranges_.clear();
    if (!params_ || !params_->count || !params_->get_info)
        return;
    const std::uint32_t count =
        call_plugin(std::uint32_t{0}, [&] { return params_->count(plugin_); });
    for (std::uint32_t i = 0; i < count; ++i) {
        clap_param_info_t info{};
        if (!call_plugin(false, [&] { return params_->get_info(plugin_, i, &info); }))
            continue;
        // The cookie is the plug-in's own pointer for finding the parameter quickly. A full
        // parameter rescan makes it invalid, so the maps are rebuilt rather than merged.
        param_cookies_[info.id] = info.cookie;
        param_ranges_[info.id] = ParamRange{info.min_value, info.max_value};
    }
}

// Works in three stages: take in announced rescans, ask the plug-in to activate, then size the
// buffers. active_ is raised last, once everything a block needs exists.
bool ClapPluginInstance::activate(double sample_rate, std::uint32_t min_frames,
                                  std::uint32_t max_frames) {
    SORVEL_ASSERT_NOT_REALTIME();
    if (!plugin_ || active())
        return false;
    // Relaxed: lone flags of the plug-in's rescans; what they announce is read here, while
    // the plug-in is inactive.
    if (ports_changed_.exchange(false, std::memory_order_relaxed))
        read_audio_ports();
    if (params_reread_.exchange(false, std::memory_order_relaxed))
        read_parameters();
    // Relaxed: a lone flag; this activation is the restart the plug-in asked for.
    restart_requested_.store(false, std::memory_order_relaxed);
    // A refusal or a throw returns before any buffer is touched and leaves the instance inactive,
    // but the rescan and restart flags taken above stay cleared.
    if (!plugin_->activate || !call_plugin(false, [&] {
            return plugin_->activate(plugin_, sample_rate, min_frames, max_frames);
        }))
        return false;
    // At least one frame, so the sample buffers below are never empty even for a maximum of 0.
    max_frames_ = std::max<std::uint32_t>(1, max_frames);
    // A rescan may have changed the ports since the last activation, and the pointer arrays and
    // aux outputs below are appended to, so old entries must go first.
    input_buffers_.clear();
    output_buffers_.clear();
    input_pointers_.clear();
    output_pointers_.clear();
    mono_input_scratch_.clear();
    mono_output_scratch_.clear();
    aux_outputs_.clear();
    zero_buffer_.assign(max_frames_, 0.0f);
    discard_buffer_.assign(max_frames_, 0.0f);
    if (!input_channels_.empty() || !output_channels_.empty()) {
        input_buffers_.assign(input_channels_.size(), clap_audio_buffer_t{});
        output_buffers_.assign(output_channels_.size(), clap_audio_buffer_t{});
        for (std::uint32_t channels : input_channels_)
            input_pointers_.emplace_back(pointer_slots(channels), nullptr);
        for (std::uint32_t channels : output_channels_)
            output_pointers_.emplace_back(pointer_slots(channels), nullptr);
        // The node works with channel pairs, so a first port with a single channel gets a scratch
        // buffer of its own.
        if (!input_channels_.empty() && input_channels_[0] == 1)
            mono_input_scratch_.assign(max_frames_, 0.0f);
        if (!output_channels_.empty() && output_channels_[0] == 1)
            mono_output_scratch_.assign(max_frames_, 0.0f);
        // Entry k belongs to output port k + 1, as port 0 is the node's own pair. Output counts
        // {2, 2, 1} give two entries, with 2 and 1 channel buffers of max_frames_ samples each.
        if (multi_out_enabled_)
            for (std::size_t port = 1; port < output_channels_.size(); ++port)
                aux_outputs_.emplace_back(std::max<std::uint32_t>(1, output_channels_[port]),
                                          std::vector<float>(max_frames_, 0.0f));
    }
    // Reserved here so that blocks can append without allocating. Growth would also move the
    // events, and event_order_ holds pointers to them. Four kinds of 512 make 2048 entries, which
    // fit into the 2112 reserved for the order.
    note_events_.reserve(kEventCapacity);
    midi_events_.reserve(kEventCapacity);
    expression_events_.reserve(kEventCapacity);
    param_events_.reserve(kEventCapacity);
    event_order_.reserve(kEventOrderCapacity);
    event_scratch_.reserve(kEventOrderCapacity);
    // Relaxed: control threads that queue read it under param_lock_ or only as a gate.
    queue_open_.store(true, std::memory_order_relaxed);
    // Relaxed: an independent value; no block runs while the instance is activated.
    active_.store(true, std::memory_order_relaxed);
    return true;
}

void ClapPluginInstance::stop_processing() {
    if (!plugin_ || !processing())
        return;
    // CLAP allows the plug-in's stop_processing only on the audio thread. On this path
    // processing() stays true until a block or deactivate() has carried out the stop.
    if (!on_processing_thread()) {
        // Relaxed: a lone flag the next block reads; it makes the call itself.
        stop_requested_.store(true, std::memory_order_relaxed);
        return;
    }
    // A throw is swallowed by call_plugin, so the instance counts as stopped either way.
    if (plugin_->stop_processing)
        call_plugin([&] { plugin_->stop_processing(plugin_); });
    // Relaxed: written only by the holder of the parameter claim or while no block runs;
    // the claim's lock orders it for the other side.
    processing_.store(false, std::memory_order_relaxed);
}

void ClapPluginInstance::deactivate() {
    SORVEL_ASSERT_NOT_REALTIME();
    if (!plugin_ || !active())
        return;
    if (processing()) {
        // The caller acts as the processing thread, or none is left that could stop the
        // plug-in first (a stream that died, a node outside the graph): rather than
        // deactivate a plug-in that still processes, this thread stands in for it.
        const ProcessingThreadScope acting;
        // Within the scope this thread counts as the processing thread, so the call stops the
        // plug-in directly instead of merely raising stop_requested_.
        stop_processing();
    }
    // Relaxed: cleared with the activation it belonged to.
    stop_requested_.store(false, std::memory_order_relaxed);
    if (plugin_->deactivate)
        call_plugin([&] { plugin_->deactivate(plugin_); });
    // Relaxed: as in activate.
    active_.store(false, std::memory_order_relaxed);
}

// The order matters: the plug-in is deactivated, its gui ended and its timers and descriptors
// dropped while it still exists; then it is destroyed, and only then does the entry's deinit run.
void ClapPluginInstance::destroy() {
    SORVEL_ASSERT_NOT_REALTIME();
    // An editor close still waiting for the plug-in's calls to return ends first.
    finish_plugin_work_of(this);
    deactivate();
    if (gui_created_ && editor_ready(false)) {
        // Stopped before the gui is touched, so no timer or descriptor call enters an editor that
        // is being taken down.
        run_loop_.stop();
        if (gui_visible_ && gui_ && gui_->hide) {
            gui_->hide(plugin_);
            request_visibility(this, false);
        }
        destroy_editor_call();
        clear_editor_state();
    }
    {
        // The plug-in is still alive here and may make a gui host callback from another thread, so
        // each callable is replaced under the mutex that guards its readers.
        std::lock_guard<std::mutex> lock(editor_mutex_);
        resize_callback_ = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(editor_mutex_);
        visibility_callback_ = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(editor_mutex_);
        closed_callback_ = nullptr;
    }
    // Whatever the plug-in left registered goes before the plug-in.
    run_loop_.close();
    run_loop_.set_plugin(nullptr, nullptr, nullptr);
    if (plugin_ && plugin_->destroy)
        call_plugin([&] { plugin_->destroy(plugin_); });
    plugin_ = nullptr;
    reset_after_destroy();
    // The module stays loaded: a plug-in may have left threads or callbacks behind.
    unload_entry(false);
    name_.clear();
    vendor_.clear();
}

// The extension pointers lead into the plug-in that destroy() has just ended, so none may survive
// it. With them null and the maps empty, the queries fall back to the answers of an instance
// without a plug-in.
void ClapPluginInstance::reset_after_destroy() {
    params_ = nullptr;
    state_ = nullptr;
    gui_ = nullptr;
    latency_ = nullptr;
    tail_ = nullptr;
    audio_ports_ = nullptr;
    render_ = nullptr;
    sidechain_port_ = -1;
    input_channels_.clear();
    output_channels_.clear();
    input_buffers_.clear();
    output_buffers_.clear();
    input_pointers_.clear();
    output_pointers_.clear();
    zero_buffer_.clear();
    discard_buffer_.clear();
    mono_input_scratch_.clear();
    mono_output_scratch_.clear();
    aux_outputs_.clear();
    port_summary_.clear();
    render_mode_ = kRenderRealtime;
    clap_note_dialect_ = false;
    param_cookies_.clear();
    param_ranges_.clear();
    clear_editor_state();
    // Relaxed: no plug-in remains for anyone to read them against.
    closed_state_.store(0, std::memory_order_relaxed);
    resize_hints_dirty_.store(false, std::memory_order_relaxed);
}

// Names and main flags are asked of the plug-in afresh, while channel counts come from the last
// port read, because the block buffers follow those. If a port now reports 4 channels but was read
// as 2, the bus says 2 until the ports are read again.
std::vector<PluginBusInfo> ClapPluginInstance::bus_layout() const {
    std::vector<PluginBusInfo> buses;
    if (!plugin_ || !audio_ports_ || !audio_ports_->count || !audio_ports_->get)
        return buses;
    for (const bool is_input : {true, false}) {
        const auto& counts = is_input ? input_channels_ : output_channels_;
        const std::uint32_t ports = audio_ports_->count(plugin_, is_input);
        for (std::uint32_t j = 0; j < ports; ++j) {
            PluginBusInfo bus;
            bus.is_input = is_input;
            bus.index = static_cast<std::int32_t>(j);
            clap_audio_port_info_t info{};
            if (audio_ports_->get(plugin_, j, is_input, &info)) {
                // The name is a fixed-size array that may be filled to its end without a
                // terminating zero, hence the bounded length.
                bus.name.assign(info.name, strnlen(info.name, sizeof info.name));
                bus.is_main = (info.flags & CLAP_AUDIO_PORT_IS_MAIN) != 0;
                bus.channels = static_cast<std::int32_t>(info.channel_count);
            } else {
                bus.is_main = j == 0;
                bus.channels = 2;
            }
            if (j < counts.size())
                bus.channels = static_cast<std::int32_t>(counts[j]);
            // Active means the host feeds or collects the port: the first input and the
            // side-chain, the first output and those with an aux buffer. Before an activation
            // aux_outputs_ is empty, so even with multi-out enabled only output 0 is active.
            // Testing j == 0 first keeps j - 1 from wrapping around.
            if (is_input)
                bus.active = j == 0 || static_cast<std::int32_t>(j) == sidechain_port_;
            else
                bus.active = j == 0 || (multi_out_enabled_ && j - 1 < aux_outputs_.size());
            buses.push_back(std::move(bus));
        }
    }
    return buses;
}

// For an unknown id, min and max keep the caller's values.
bool ClapPluginInstance::parameter_range(std::uint32_t id, double& min, double& max) const {
    const auto it = param_ranges_.find(id);
    if (it == param_ranges_.end())
        return false;
    min = it->second.min;
    max = it->second.max;
    return true;
}

bool ClapPluginInstance::save_state(std::vector<std::uint8_t>& out) const {
    out.clear();
    if (!plugin_)
        return false;
    if (!state_ || !state_->save)
        return true; // a plug-in without the state extension keeps none
    clap::ByteOutputStream stream(out);
    if (call_plugin(false, [&] { return state_->save(plugin_, stream.stream()); }))
        return true;
    // The plug-in may have written part of its state before failing; a partial state must not be
    // stored as a whole one.
    out.clear();
    return false;
}

// Empty bytes are refused without asking the plug-in, so the empty result save_state gives for a
// plug-in without the state extension yields false here. A refused state leaves the queued
// parameter changes in place.
bool ClapPluginInstance::load_state(const std::vector<std::uint8_t>& bytes) {
    if (!plugin_ || !state_ || !state_->load || bytes.empty())
        return false;
    clap::ByteInputStream stream(bytes.data(), bytes.size());
    if (!call_plugin(false, [&] { return state_->load(plugin_, stream.stream()); }))
        return false;
    // The state supersedes the changes queued before it: none reaches the plug-in after it.
    SpinLockGuard lock(param_lock_);
    param_queue_size_ = 0;
    // Relaxed: a hint for the node, as in take_queued_params.
    pending_param_events_.store(0, std::memory_order_relaxed);
    return true;
}

// Without the render extension there is nobody to ask: the mode is just recorded and the answer is
// true. render_mode_ changes only after the plug-in accepted, so it names the mode in force.
bool ClapPluginInstance::set_render_mode(bool offline) {
    if (!plugin_)
        return false;
    const std::int32_t mode = offline ? kRenderOffline : kRenderRealtime;
    if (mode == render_mode_)
        return true;
    if (render_ && render_->set) {
        // The fallback is true, so a plug-in that throws here counts as bound to real time and the
        // switch to offline is refused.
        if (mode == kRenderOffline && render_->has_hard_realtime_requirement &&
            call_plugin(true, [&] { return render_->has_hard_realtime_requirement(plugin_); }))
            return false;
        // Processing stops first where this thread may stop it (it acts as the processing
        // thread); elsewhere it goes on around this main-thread call.
        if (on_processing_thread())
            stop_processing();
        // A failed switch may leave the plug-in in between, so the earlier mode is set once more;
        // the result of that attempt is ignored.
        if (!call_plugin(false, [&] { return render_->set(plugin_, mode); })) {
            call_plugin(false, [&] { return render_->set(plugin_, render_mode_); });
            return false;
        }
    }
    render_mode_ = mode;
    return true;
}

bool ClapPluginInstance::serve_main_thread_callback() {
    SORVEL_ASSERT_NOT_REALTIME();
    // While the plug-in has a gui its thread is the plug-in's main thread: the request stays
    // for that thread, which never meets this one inside the plug-in.
    const ThreadToken gui_thread = editor_thread();
    // 0 means no gui, and then any control thread may serve the request. The test comes before the
    // flag is taken, so a wrong thread leaves the request standing.
    if (gui_thread != 0 && gui_thread != current_thread_token())
        return false;
    // Relaxed: a lone flag raised by host_request_callback; nothing travels with it.
    if (!callback_requested_.exchange(false, std::memory_order_relaxed) || !plugin_ ||
        !plugin_->on_main_thread)
        return false;
    // The flag was cleared before this call, so a new request made from inside on_main_thread is
    // kept for the next round.
    call_plugin([&] { plugin_->on_main_thread(plugin_); });
    return true;
}

// The flush flag is taken even when the plug-in is active; the call is then skipped, because flush
// must not meet a running block and the next block carries parameter events anyway.
bool ClapPluginInstance::serve_main_thread_requests() {
    SORVEL_ASSERT_NOT_REALTIME();
    bool called = serve_main_thread_callback();
    // Relaxed: a lone flag raised by host_params_request_flush; nothing travels with it.
    if (flush_requested_.exchange(false, std::memory_order_relaxed) && !active() && params_ &&
        params_->flush) {
        // The flush brings no events in, and whatever the plug-in sends out is discarded; its
        // purpose is to give the plug-in its turn.
        const clap::InputEventList none(nullptr, 0);
        call_plugin(
            [&] { params_->flush(plugin_, none.list(), clap::discarding_output_events()); });
        called = true;
    }
    return called;
}

// CLAP defines the latency only for an active plug-in, so an inactive one reports 0, as does one
// that throws.
std::int32_t ClapPluginInstance::latency_samples() const {
    if (!latency_ || !latency_->get || !active())
        return 0;
    return static_cast<std::int32_t>(
        call_plugin(std::uint32_t{0}, [&] { return latency_->get(plugin_); }));
}

std::int64_t ClapPluginInstance::tail_samples() const {
    if (!tail_ || !tail_->get || !active())
        return 0;
    const std::uint32_t tail = call_plugin(std::uint32_t{0}, [&] { return tail_->get(plugin_); });
    // CLAP treats any tail from the largest signed 32-bit value upwards as endless: 48000 stays
    // 48000, while 2147483647 and above become -1.
    return tail >= 2147483647u ? -1 : static_cast<std::int64_t>(tail);
}

} // namespace sorvel
