/*
 * Adapts one CLAP plug-in instance to the engine's general back-end and editor interfaces. Loading
 * creates the instance and an editor that refers to it; activation then collects pointers to the
 * instance's auxiliary output buffers, which are dropped again on deactivation. Events and audio
 * blocks are converted to the instance's argument types and forwarded. Parameter values are scaled
 * between 0 to 1 and the plug-in's own range.
 */
#include "engine/plugins/clap/clap_backend.h"

#include <algorithm>

namespace sorvel {

std::unique_ptr<ClapBackend> ClapBackend::load(const std::string& path, const std::string& uid,
                                               PluginLoadReport& report) {
    // The constructor is private, so std::make_unique can't reach it.
    std::unique_ptr<ClapBackend> backend(new ClapBackend());
    backend->instance_ = std::make_unique<ClapPluginInstance>();
    if (!backend->instance_->load(path, uid)) {
        report.error = "Failed to load CLAP plugin";
        return nullptr;
    }
    // The editor keeps a plain reference to the instance, so it is made only after loading has
    // succeeded.
    backend->editor_ = std::make_unique<ClapEditor>(*backend->instance_);
    report.name = backend->instance_->name();
    report.vendor = backend->instance_->vendor();
    report.instrument = backend->instance_->is_instrument();
    return backend;
}

EditorSize ClapEditor::size() {
    const auto [width, height] = instance_.editor_size();
    return {static_cast<int>(width), static_cast<int>(height)};
}

EditorSize ClapEditor::resize(int width, int height) {
    // Checked before the casts, since -1 would become 4294967295 as an unsigned width; the current
    // size is returned instead.
    if (width <= 0 || height <= 0)
        return size();
    const auto [w, h] = instance_.resize_editor(static_cast<std::uint32_t>(width),
                                                static_cast<std::uint32_t>(height));
    return {static_cast<int>(w), static_cast<int>(h)};
}

void ClapEditor::set_resize_callback(EditorResizeCallback callback) {
    // An empty callback is passed on as null, because wrapping it in the lambda would make it look
    // set.
    if (!callback) {
        instance_.set_resize_callback(nullptr);
        return;
    }
    instance_.set_resize_callback(
        [callback = std::move(callback)](std::uint32_t w, std::uint32_t h) {
            return callback(static_cast<int>(w), static_cast<int>(h));
        });
}

// The editor and the channel table both point into the instance, so they go first.
ClapBackend::~ClapBackend() {
    editor_.reset();
    aux_channels_.clear();
    instance_.reset();
}

bool ClapBackend::activate(double sample_rate, std::int32_t max_block) {
    // Cleared before anything else, as reactivation may replace the buffers these pointers refer
    // to.
    aux_channels_.clear();
    if (max_block <= 0)
        return false;
    instance_->deactivate(); // nothing when inactive
    if (!instance_->activate(sample_rate, 1, static_cast<std::uint32_t>(max_block)))
        return false;
    // Read only after activation has succeeded, when the instance's output buffers are in place.
    for (std::size_t k = 0; k < instance_->aux_output_count(); ++k)
        aux_channels_.add_bus(*instance_->aux_output(k));
    return true;
}

// True means that a stop was requested, not that it has happened; plugin_processing() tells when
// it has.
bool ClapBackend::request_stop_processing() {
    if (!instance_->processing())
        return false;
    instance_->stop_processing(); // from a control thread: only asks
    return true;
}

void ClapBackend::deactivate() {
    instance_->deactivate();
    aux_channels_.clear();
}

bool ClapBackend::set_offline_render_mode(bool offline) {
    if (!is_loaded())
        return true; // nothing active to switch
    return instance_->set_render_mode(offline);
}

double ClapBackend::get_parameter(std::uint32_t id) const noexcept {
    // The function is noexcept, so an exception that got out would end the process.
    try {
        return instance_->get_parameter(id);
    } catch (...) {
        return 0.0; // a plug-in that throws from a value query has no value to give
    }
}

std::int32_t ClapBackend::parameter_count() const noexcept {
    try {
        return instance_->parameter_count();
    } catch (...) {
        return 0;
    }
}

double ClapBackend::param_normalized_to_plain(std::uint32_t id, double normalized) {
    const double n = std::clamp(normalized, 0.0, 1.0);
    double min = 0.0, max = 0.0;
    if (!instance_->parameter_range(id, min, max))
        return 0.0;
    // With a range of 20 to 20000, 0.5 gives 20 + 19980 * 0.5 = 10010.
    return min + (max - min) * n;
}

double ClapBackend::param_plain_to_normalized(std::uint32_t id, double plain) {
    double min = 0.0, max = 0.0;
    if (!instance_->parameter_range(id, min, max))
        return 0.0;
    // A range without width would divide by zero, so it maps to 0.
    if (max - min <= 0.0)
        return 0.0;
    // In a range of 20 to 20000, 10010 gives 0.5, and 5 lies below the minimum and is clamped to
    // 0.
    return std::clamp((plain - min) / (max - min), 0.0, 1.0);
}

void ClapBackend::send_event(const ScheduledEvent& e, std::int32_t offset) noexcept {
    ClapPluginInstance& in = *instance_;
    // A negative offset is moved to the block's start; cast directly, it would become a huge
    // position.
    const auto at = static_cast<std::uint32_t>(std::max(offset, 0));
    // Scales 0 to 127 to 0 to 1, so 100 becomes about 0.787; only the note cases use it.
    const float velocity = static_cast<float>(e.data2) / 127.0f;
    switch (e.type) {
    case EventType::NoteOn:
        in.send_note_on(e.channel, e.data1, velocity, at, e.note_id);
        break;
    case EventType::NoteOff:
        in.send_note_off(e.channel, e.data1, velocity, at, e.note_id);
        break;
    case EventType::CC:
        in.send_control_change(e.channel, e.data1, e.data2, at);
        break;
    case EventType::PitchBend:
        in.send_pitch_bend(e.channel, e.data1, e.data2, at);
        break;
    case EventType::ChannelAftertouch:
        in.send_channel_pressure(e.channel, e.data1, at);
        break;
    case EventType::PolyAftertouch:
        in.send_poly_pressure(e.channel, e.data1, e.data2, at);
        break;
    case EventType::NoteExpression:
        // Expression events reuse the parameter fields: plugin_param_id selects the expression and
        // plugin_param_value carries its value.
        in.send_note_expression(e.note_id, static_cast<std::int32_t>(e.plugin_param_id), e.data1,
                                e.plugin_param_value, at);
        break;
    default:
        break; // parameter changes arrive through set_parameter
    }
}

bool ClapBackend::process(const PlanarBlock& b) {
    // Without sidechain channels the pointer is passed as null and the count as 0, even if the
    // block holds a pointer.
    return instance_->process(b.inputs, b.outputs, static_cast<std::uint32_t>(b.frames),
                              b.sidechain_channels > 0 ? b.sidechain : nullptr,
                              static_cast<std::uint32_t>(std::max(b.sidechain_channels, 0)));
}

bool ClapBackend::declares_silence() const noexcept {
    const std::int32_t status = instance_->last_process_status();
    // Only these two statuses count as a claim of silence; others, an error included, give false.
    return status == CLAP_PROCESS_CONTINUE_IF_NOT_QUIET || status == CLAP_PROCESS_SLEEP;
}

} // namespace sorvel
