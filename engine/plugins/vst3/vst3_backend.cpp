/*
 * Connects the plug-in node's generic back-end calls to one VST 3 instance. Loading runs in a
 * fixed order: resolve the binary, load the module, create and initialise the component, then the
 * controller, the class details and the editor. Activation sets up processing and builds the table
 * of extra output channels, which points into the instance's buffers and is emptied on
 * deactivation. After that, events, parameters and audio blocks are passed on to the instance,
 * while the changes it announces are collected from atomic flags.
 */
#include "engine/plugins/vst3/vst3_backend.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace sorvel {

namespace {

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

// Name, vendor and instrument flag of the class with that id, from the factory's class list.
void read_class_info(vst3::IPluginFactory* factory, const vst3::Uid& cid,
                     PluginLoadReport& report) {
    // Two passes: the newer factory interface gives name, vendor and categories, while the older
    // one, used if no name was found, can only supply the name.
    void* raw = nullptr;
    if (factory->queryInterface(vst3::IPluginFactory2::iid.data(), &raw) == vst3::kResultOk &&
        raw != nullptr) {
        auto* factory2 = static_cast<vst3::IPluginFactory2*>(raw);
        for (vst3::int32 i = 0; i < factory2->countClasses(); ++i) {
            vst3::PClassInfo2 info{};
            if (factory2->getClassInfo2(i, &info) != vst3::kResultOk ||
                std::memcmp(info.cid, cid.data(), 16) != 0)
                continue;
            // The fields are fixed-size arrays, so the length is bounded by the array in case a
            // plug-in fills it without a terminating zero.
            report.name.assign(info.name, strnlen(info.name, sizeof info.name));
            report.vendor.assign(info.vendor, strnlen(info.vendor, sizeof info.vendor));
            const std::string sub(info.subCategories,
                                  strnlen(info.subCategories, sizeof info.subCategories));
            // A substring match, because categories are joined in one string: "Instrument|Synth"
            // counts as an instrument, "Fx|Reverb" does not.
            report.instrument = sub.find("Instrument") != std::string::npos;
            break;
        }
        // Balances the reference that queryInterface added; the loop leaves by break rather than
        // return so that this line is reached.
        factory2->release();
    }
    if (!report.name.empty())
        return;
    for (vst3::int32 i = 0; i < factory->countClasses(); ++i) {
        vst3::PClassInfo info{};
        if (factory->getClassInfo(i, &info) == vst3::kResultOk &&
            std::memcmp(info.cid, cid.data(), 16) == 0) {
            report.name.assign(info.name, strnlen(info.name, sizeof info.name));
            return;
        }
    }
}

} // namespace

vst3::Uid parse_vst3_uid(const std::string& text) {
    vst3::Uid uid;
    if (text.size() < 32)
        return uid;
    // Each byte takes two characters: "A3" gives 10 * 16 + 3 = 163. The last round reads
    // characters 30 and 31, which the length check above guarantees.
    for (std::size_t i = 0; i < 16; ++i)
        uid.bytes[i] =
            static_cast<vst3::char8>(hex_value(text[2 * i]) * 16 + hex_value(text[2 * i + 1]));
    return uid;
}

std::unique_ptr<Vst3Backend> Vst3Backend::load(const std::string& path, const std::string& uid,
                                               PluginLoadReport& report) {
    vst3_load_trace("load_vst3 enter", path.c_str());
    std::string binary;
    try {
        binary = resolve_vst3_binary(path);
    } catch (const std::filesystem::filesystem_error&) {
        binary.clear(); // an unreadable bundle has no binary to load
    }
    if (binary.empty()) {
        report.error = "Could not resolve binary inside VST3 bundle";
        std::fprintf(stderr, "VST3: could not resolve binary inside bundle '%s'\n", path.c_str());
        return nullptr;
    }
    // The constructor is private, so std::make_unique could not call it. From here on, an early
    // return destroys the partly built back end, whose destructor accepts members that are still
    // null.
    std::unique_ptr<Vst3Backend> backend(new Vst3Backend());
    if (!backend->module_.load(binary)) {
        report.error = "Failed to load VST3 module (dlopen failed)";
        return nullptr;
    }
    vst3_load_trace("load_vst3 module loaded");
    const vst3::Uid cid = parse_vst3_uid(uid);
    // Borrowed from the module, so it is usable only while the module stays loaded.
    vst3::IPluginFactory* factory = backend->module_.factory;

    backend->instance_ = std::make_unique<VST3PluginInstance>();
    vst3_load_trace("load_vst3 before instance.create");
    if (!backend->instance_->create_component(factory, cid.data())) {
        report.error = "Failed to create VST3 plugin instance";
        std::fprintf(stderr, "VST3: failed to create instance for uid='%s' in '%s'\n", uid.c_str(),
                     path.c_str());
        // The instance came from this factory, so it must go before the module gives the factory
        // up; the destructor keeps the same order.
        backend->instance_.reset();
        backend->module_.unload();
        return nullptr;
    }
    vst3_load_trace("load_vst3 after instance.create");
    vst3_load_trace("load_vst3 before instance.initialize");
    if (!backend->instance_->initialize_component()) {
        report.error = "Failed to initialize VST3 plugin instance";
        std::fprintf(stderr, "VST3: failed to initialize instance for uid='%s' in '%s'\n",
                     uid.c_str(), path.c_str());
        backend->instance_.reset();
        backend->module_.unload();
        return nullptr;
    }
    vst3_load_trace("load_vst3 after instance.initialize");
    vst3_load_trace("load_vst3 before init_edit_controller");
    // Not fatal: the back end is still returned, and the parameter conversions and count below
    // check for a null controller themselves.
    if (!backend->instance_->initialize_controller(factory))
        std::fprintf(stderr,
                     "VST3: warning — edit controller init failed for '%s' (parameters/GUI "
                     "unavailable)\n",
                     path.c_str());
    vst3_load_trace("load_vst3 after init_edit_controller");
    read_class_info(factory, cid, report);
    // The editor keeps a reference to the instance object, so it is made once loading can no
    // longer fail, and that object must not be replaced while the editor exists.
    backend->editor_ = std::make_unique<Vst3Editor>(*backend->instance_);
    return backend;
}

Vst3Backend::~Vst3Backend() {
    // The editor's destructor closes its view through the instance, and the channel table points
    // into the instance's buffers, so both are dealt with while the instance still exists.
    editor_.reset();
    aux_channels_.clear();
    instance_.reset(); // the instance goes before the factory reference it came from
    module_.reset();
}

bool Vst3Backend::is_loaded() const noexcept {
    // True only while the instance is active, so a back end that load has just returned can still
    // answer false until it is activated.
    return instance_ && instance_->active.load(std::memory_order_relaxed);
}

bool Vst3Backend::activate(double sample_rate, std::int32_t max_block) {
    // Emptied first so that a failed activation leaves no extra buses pointing at buffers of an
    // earlier setup.
    aux_channels_.clear();
    if (!instance_->setup_processing(sample_rate, max_block, vst3::kRealtime) ||
        !instance_->activate())
        return false;
    // Done after activation succeeds; the table holds pointers, so these channel vectors must not
    // be resized while it is in use.
    for (const std::vector<std::vector<float>>& bus : instance_->extra_outputs)
        aux_channels_.add_bus(bus);
    return true;
}

void Vst3Backend::deactivate() {
    instance_->deactivate();
    aux_channels_.clear();
}

bool Vst3Backend::set_offline_render_mode(bool offline) {
    if (!is_loaded())
        return true; // nothing active to switch
    // Ask for offline mode after activate, which sets up for realtime; a request made while
    // inactive returns true but is not remembered.
    return instance_->set_process_mode(offline ? vst3::kOffline : vst3::kRealtime);
}

std::int32_t Vst3Backend::latency_samples() const {
    return static_cast<std::int32_t>(instance_->latency_samples());
}

std::int64_t Vst3Backend::tail_samples() const {
    return instance_->tail_samples();
}

bool Vst3Backend::latency_change_pending() const noexcept {
    // Relaxed: a flag polled by a control thread; the value it announces is re-read after.
    return instance_->latency_changed.load(std::memory_order_relaxed);
}

bool Vst3Backend::take_latency_changed() noexcept {
    // Reading and clearing in one atomic step keeps a change raised in between from being lost,
    // and hands each raised flag to a single caller.
    return instance_->latency_changed.exchange(false, std::memory_order_relaxed);
}

bool Vst3Backend::io_change_pending() const noexcept {
    return instance_->io_changed.load(std::memory_order_relaxed);
}

bool Vst3Backend::take_io_changed() noexcept {
    return instance_->io_changed.exchange(false, std::memory_order_relaxed);
}

bool Vst3Backend::set_parameter(std::uint32_t id, double value, bool from_render,
                                std::int32_t offset) {
    // A point for an id the plug-in lacks would still be queued and counted as delivered.
    if (!instance_->declares_parameter(id))
        return false;
    return instance_->set_parameter(id, value, from_render, offset);
}

double Vst3Backend::get_parameter(std::uint32_t id) const noexcept {
    return instance_->get_parameter(id);
}

double Vst3Backend::param_normalized_to_plain(std::uint32_t id, double normalized) {
    vst3::IEditController* controller = instance_->controller;
    // A result of 0.0 can mean no controller, an undeclared id or a genuine value of zero; the
    // caller cannot tell them apart.
    if (controller == nullptr || !instance_->declares_parameter(id))
        return 0.0;
    return instance_->guarded(0.0, [&] {
        // The normalized range is fixed, so 1.2 is converted as 1.0.
        return controller->normalizedParamToPlain(id, std::clamp(normalized, 0.0, 1.0));
    });
}

double Vst3Backend::param_plain_to_normalized(std::uint32_t id, double plain) {
    vst3::IEditController* controller = instance_->controller;
    if (controller == nullptr || !instance_->declares_parameter(id))
        return 0.0;
    // Unlike the normalized value above, the plain value is passed on unclamped, because its range
    // belongs to the plug-in.
    return instance_->guarded(0.0, [&] { return controller->plainParamToNormalized(id, plain); });
}

std::int32_t Vst3Backend::parameter_count() const noexcept {
    vst3::IEditController* controller = instance_->controller;
    if (controller == nullptr)
        return 0;
    return instance_->guarded(0, [&] { return controller->getParameterCount(); });
}

void Vst3Backend::prime(int blocks) {
    if (is_loaded())
        instance_->prime(blocks);
}

void Vst3Backend::send_event(const ScheduledEvent& e, std::int32_t offset) noexcept {
    VST3PluginInstance& in = *instance_;
    // Only the low eight bits are kept. Notes scale the value to a float velocity, so 127 becomes
    // 1.0 and 100 about 0.787, while controllers, pitch bend and poly pressure receive the
    // integer.
    const auto data2 = static_cast<std::uint8_t>(e.data2 & 0xFF);
    switch (e.type) {
    case EventType::NoteOn:
        in.send_note_on(e.channel, e.data1, static_cast<float>(data2) / 127.0f, offset, e.note_id);
        break;
    case EventType::NoteOff:
        // Carries a release velocity and the same kind of note id as the note-on, which lets the
        // instance match the two.
        in.send_note_off(e.channel, e.data1, static_cast<float>(data2) / 127.0f, offset, e.note_id);
        break;
    case EventType::CC:
        in.send_control_change(e.channel, e.data1, data2, offset);
        break;
    case EventType::PitchBend:
        in.send_pitch_bend(e.channel, e.data1, data2, offset);
        break;
    case EventType::ChannelAftertouch:
        // Channel pressure has no key number, so its amount travels in data1; poly pressure uses
        // data1 and data2.
        in.send_channel_pressure(e.channel, e.data1, offset);
        break;
    case EventType::PolyAftertouch:
        in.send_poly_pressure(e.channel, e.data1, data2, offset);
        break;
    case EventType::NoteExpression:
        // Addressed by note id instead of channel and key, with the expression type and value read
        // from the event's parameter fields rather than its data bytes.
        in.send_note_expression(e.note_id, e.plugin_param_id, e.plugin_param_value, offset);
        break;
    default:
        break; // parameter changes arrive through set_parameter
    }
}

bool Vst3Backend::process(const PlanarBlock& b) {
    // With no sidechain channels the pointer is passed as null, whatever the block holds there, so
    // pointer and count agree.
    return instance_->process(b.inputs, b.outputs, b.frames,
                              b.sidechain_channels > 0 ? b.sidechain : nullptr,
                              b.sidechain_channels);
}

} // namespace sorvel
