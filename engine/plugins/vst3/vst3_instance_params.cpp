// VST3PluginInstance: parameters seen from the control side, latency and tail, state
// transfer and priming. Everything here runs on a control thread except set_parameter with an
// offset, which runs on the thread that processes the block and never calls the controller.
#include "engine/plugins/vst3/vst3_instance.h"

#include <algorithm>
#include <mutex>

namespace sorvel {

using namespace vst3;

namespace {

// A stream made for one transfer; the transfer's reference is dropped when it ends.
struct StreamHold {
    MemoryStream* stream;
    explicit StreamHold(MemoryStream* s) : stream(s) {}
    ~StreamHold() { stream->release(); }
    StreamHold(const StreamHold&) = delete;
    StreamHold& operator=(const StreamHold&) = delete;
};

// The bytes are handed over only when the object reports success: a state written in part
// before a refusal (or an exception) is no state. kNotImplemented is no refusal but the
// answer of an object without a state of its own (the SDK's default getState).
template <class Object>
bool read_state(Object* object, std::vector<std::uint8_t>& out) {
    out.clear();
    if (!object)
        return true;
    StreamHold hold(new MemoryStream());
    const tresult answer = object->getState(hold.stream);
    if (answer == kNotImplemented)
        return true;
    if (answer != kResultOk)
        return false;
    out = hold.stream->bytes();
    return true;
}

} // namespace

void VST3PluginInstance::build_controller_slots() {
    // The values still waiting for a block: the queue they wait in outlives the slots.
    std::vector<std::pair<ParamID, double>> waiting;
    for (std::size_t i = 0; i < controller_ids_.size(); ++i) {
        const ControllerSlot& slot = controller_slots_[i];
        if (slot.waiting.load(std::memory_order_acquire))
            waiting.emplace_back(controller_ids_[i], slot.queued.load(std::memory_order_relaxed));
    }
    const int32 count = controller ? std::max(controller->getParameterCount(), 0) : 0;
    controller_ids_.clear();
    for (int32 i = 0; i < count; ++i) {
        ParameterInfo info{};
        if (controller->getParameterInfo(i, info) == kResultOk)
            controller_ids_.push_back(info.id);
    }
    std::sort(controller_ids_.begin(), controller_ids_.end());
    controller_ids_.erase(std::unique(controller_ids_.begin(), controller_ids_.end()),
                          controller_ids_.end());
    controller_slots_ = std::make_unique<ControllerSlot[]>(controller_ids_.size());
    for (const auto& [id, value] : waiting)
        note_queued_value(id, value);
}

void VST3PluginInstance::apply_controller_values() {
    guarded([&] {
        if (!controller)
            return;
        for (std::size_t i = 0; i < controller_ids_.size(); ++i) {
            ControllerSlot& slot = controller_slots_[i];
            // Acquire pairs with the release store of dirty in note_controller_value.
            if (slot.dirty.exchange(false, std::memory_order_acquire))
                controller->setParamNormalized(controller_ids_[i],
                                               slot.value.load(std::memory_order_relaxed));
        }
    });
}

bool VST3PluginInstance::set_parameter(ParamID id, double value, bool has_offset,
                                       std::int32_t offset) {
    return guarded<bool>(false, [&]() -> bool {
        if (!controller)
            return false;
        if (has_offset) {
            if (!add_parameter_point(input_changes, id, value, std::max(offset, 0)))
                return false;
            note_controller_value(id, value);
            note_queued_value(id, value);
            return true;
        }
        if (controller->setParamNormalized(id, value) != kResultOk ||
            !push_parameter_edit(id, value))
            return false;
        note_queued_value(id, value);
        return true;
    });
}

double VST3PluginInstance::current_value(ParamID id) {
    apply_controller_values();
    if (const ControllerSlot* slot = controller_slot(id)) {
        // Acquire pairs with the release store of waiting in note_queued_value.
        if (slot->waiting.load(std::memory_order_acquire))
            return slot->queued.load(std::memory_order_relaxed);
    }
    return controller->getParamNormalized(id);
}

double VST3PluginInstance::get_parameter(ParamID id) {
    return guarded<double>(0.0, [&]() -> double {
        // An id the plug-in lacks is answered here: plug-ins index their tables by it.
        if (!controller || !declares_parameter(id))
            return 0.0;
        return current_value(id);
    });
}

bool VST3PluginInstance::get_parameter_info(std::int32_t index, ParameterInfoResult& result) {
    return guarded<bool>(false, [&]() -> bool {
        if (!controller || index < 0 || index >= controller->getParameterCount())
            return false;
        ParameterInfo info{};
        if (controller->getParameterInfo(index, info) != kResultOk)
            return false;
        result.id = info.id;
        result.title = string128_to_ascii(info.title);
        result.short_title = string128_to_ascii(info.shortTitle);
        result.units = string128_to_ascii(info.units);
        result.step_count = info.stepCount;
        result.default_normalized_value = info.defaultNormalizedValue;
        result.flags = info.flags;
        const double v = current_value(info.id);
        result.min = controller->normalizedParamToPlain(info.id, 0.0);
        result.max = controller->normalizedParamToPlain(info.id, 1.0);
        result.plain_value = controller->normalizedParamToPlain(info.id, v);
        result.display_string = param_display_for_normalized(info.id, v);
        return true;
    });
}

std::string VST3PluginInstance::param_display_for_normalized(ParamID id, double value) {
    return guarded<std::string>({}, [&]() -> std::string {
        if (!controller || !declares_parameter(id))
            return {};
        String128 text{};
        if (controller->getParamStringByValue(id, std::clamp(value, 0.0, 1.0), text) != kResultOk)
            return {};
        return string128_to_ascii(text);
    });
}

bool VST3PluginInstance::param_normalized_for_display(ParamID id, const std::string& text,
                                                      double& value) {
    return guarded<bool>(false, [&]() -> bool {
        if (!controller || !declares_parameter(id))
            return false;
        // Byte by byte, not decoded: each byte becomes the code unit of the same value.
        std::u16string wide(text.size(), u'\0');
        std::transform(text.begin(), text.end(), wide.begin(),
                       [](char c) { return static_cast<char16>(static_cast<unsigned char>(c)); });
        ParamValue normalized = 0.0;
        if (controller->getParamValueByString(id, wide.data(), normalized) != kResultOk)
            return false;
        value = normalized;
        return true;
    });
}

std::uint32_t VST3PluginInstance::latency_samples() const {
    return guarded<std::uint32_t>(0u, [&]() -> std::uint32_t {
        return processor && active.load(std::memory_order_relaxed) ? processor->getLatencySamples()
                                                                   : 0;
    });
}

std::int64_t VST3PluginInstance::tail_samples() const {
    return guarded<std::int64_t>(0, [&]() -> std::int64_t {
        if (!processor || !active.load(std::memory_order_relaxed))
            return 0;
        const uint32 tail = processor->getTailSamples();
        return tail == kInfiniteTail ? -1 : static_cast<std::int64_t>(tail);
    });
}

bool VST3PluginInstance::supports_note_expression() {
    return guarded<bool>(false, [&]() -> bool {
        if (!controller)
            return false;
        if (note_expression_supported != kNotAsked)
            return note_expression_supported == 1;
        void* obj = nullptr;
        if (controller->queryInterface(INoteExpressionController::iid.data(), &obj) == kResultOk &&
            obj) {
            auto* expressions = static_cast<INoteExpressionController*>(obj);
            note_expression_supported = expressions->getNoteExpressionCount(0, 0) > 0 ? 1 : 0;
            expressions->release();
        } else {
            note_expression_supported = 0;
        }
        return note_expression_supported == 1;
    });
}

// ---- state -------------------------------------------------------------------------------------

bool VST3PluginInstance::get_component_state(std::vector<std::uint8_t>& out) const {
    return guarded<bool>(false, [&] { return read_state(component, out); });
}

bool VST3PluginInstance::get_controller_state(std::vector<std::uint8_t>& out) {
    apply_controller_values();
    return guarded<bool>(false, [&] { return read_state(controller, out); });
}

void VST3PluginInstance::supersede_queued_changes() noexcept {
    {
        std::lock_guard lock(edit_mutex);
        // Release: pairs with the acquire load in catch_up_state_epoch. Relaxed load: stored
        // only under edit_mutex.
        state_epoch.store(state_epoch.load(std::memory_order_relaxed) + 1,
                          std::memory_order_release);
    }
    // The controller answers for every value from here on, and a value the processing side
    // noted since it was last handed over is older than the state: it is not handed over
    // later, where it would undo the state in a controller that shares the processor's
    // values. Relaxed: publishes nothing.
    for (std::size_t i = 0; i < controller_ids_.size(); ++i) {
        controller_slots_[i].waiting.store(false, std::memory_order_relaxed);
        controller_slots_[i].dirty.store(false, std::memory_order_relaxed);
    }
}

bool VST3PluginInstance::set_component_state(const std::vector<std::uint8_t>& bytes) {
    return guarded<bool>(false, [&]() -> bool {
        if (!component || bytes.empty())
            return false;
        // What the controller is owed so far (the processor's own reports among it) goes
        // before the state, never after: a controller that shares its values with the
        // processor would play an older value over the restored one.
        apply_controller_values();
        {
            StreamHold hold(new MemoryStream(bytes));
            if (component->setState(hold.stream) != kResultOk)
                return false;
        }
        supersede_queued_changes();
        if (controller) {
            StreamHold hold(new MemoryStream(bytes));
            controller->setComponentState(hold.stream);
        }
        return true;
    });
}

bool VST3PluginInstance::set_controller_state(const std::vector<std::uint8_t>& bytes) {
    return guarded<bool>(false, [&]() -> bool {
        if (!controller || bytes.empty())
            return false;
        StreamHold hold(new MemoryStream(bytes));
        return controller->setState(hold.stream) == kResultOk;
    });
}

void VST3PluginInstance::prime(std::int32_t blocks) {
    guarded([&] {
        if (!processor || !active.load(std::memory_order_relaxed) || !controller)
            return;
        const std::int32_t n = std::max(blocks, 1);
        const std::int32_t frames = max_block >= 1 ? max_block : 256;
        const auto parameters =
            static_cast<std::size_t>(std::max(controller->getParameterCount(), 0));
        if (output_changes.pool_size() < parameters)
            output_changes.resize_pool(parameters);
        std::vector<std::vector<float>> buffers(
            4, std::vector<float>(static_cast<std::size_t>(frames)));
        float* inputs[2] = {buffers[0].data(), buffers[1].data()};
        float* outputs[2] = {buffers[2].data(), buffers[3].data()};
        priming = true;
        for (std::int32_t i = 0; i < n; ++i) {
            std::fill(buffers[2].begin(), buffers[2].end(), 0.0f);
            std::fill(buffers[3].begin(), buffers[3].end(), 0.0f);
            process(inputs, outputs, frames, nullptr, 0);
        }
        priming = false;
        apply_controller_values(); // the output parameter changes of the blocks
        std::vector<std::uint8_t> state;
        if (get_component_state(state) && !state.empty()) {
            StreamHold hold(new MemoryStream(state));
            controller->setComponentState(hold.stream);
        }
    });
}

} // namespace sorvel
