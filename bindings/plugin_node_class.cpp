// The Python PluginNode class: conversions over the engine's plug-in node.
#include "bindings/plugin_node_class.h"

#include "bindings/byte_lists.h"
#include "bindings/interpreter_lock.h"

#include "engine/graph/audio_node.h"
#include "engine/platform/interpreter_rule.h"
#include "engine/plugins/control_lock_let_go.h"
#include "engine/plugins/plugin_node.h"

#include <pybind11/stl.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace sorvel::bindings {

namespace {

py::list bus_layout_list(const PluginNode& node) {
    py::list out;
    for (const PluginBusInfo& bus : node.bus_layout()) {
        py::dict d;
        d["is_input"] = bus.is_input;
        d["index"] = bus.index;
        d["channels"] = bus.channels;
        d["is_main"] = bus.is_main;
        d["active"] = bus.active;
        d["name"] = py::str(bus.name);
        out.append(std::move(d));
    }
    return out;
}

// References whose last C++ owner went on a thread without the interpreter lock. That thread
// may hold engine locks (a node destroyed without the interpreter lock) that a thread holding
// the interpreter lock waits for, so it never waits for the lock itself: the reference is
// dropped later, by the interpreter's next pending call or the next drop made with the lock.
class DeferredDrops {
public:
    // [any] Drops the reference now when this thread holds the interpreter lock, else later.
    void drop(PyObject* object) {
        // A drop may run any Python code (a finaliser), which a thread holding an engine lock
        // never enters: it goes with the others later.
        if (PyGILState_Check() != 0 && !holds_engine_lock()) {
            run();
            Py_DECREF(object);
            return;
        }
        const std::lock_guard lock(mutex_);
        waiting_.push_back(object);
        // A full pending-call queue leaves them to the next drop made with the lock.
        if (!scheduled_)
            scheduled_ = Py_AddPendingCall(&DeferredDrops::pending_call, this) == 0;
    }

private:
    static int pending_call(void* self) {
        static_cast<DeferredDrops*>(self)->run();
        return 0;
    }
    // [python, interpreter lock held]
    void run() {
        std::vector<PyObject*> due;
        {
            const std::lock_guard lock(mutex_);
            due.swap(waiting_);
            scheduled_ = false;
        }
        for (PyObject* object : due)
            Py_DECREF(object);
    }

    std::mutex mutex_;
    std::vector<PyObject*> waiting_; // under mutex_
    bool scheduled_ = false;         // under mutex_
};

// Never destroyed: cells may go during the interpreter's shutdown, after this file's statics.
DeferredDrops& deferred_drops() {
    static auto* const drops = new DeferredDrops();
    return *drops;
}

// One strong reference to a Python callable, shared by every copy of the node's wrapper. The
// last copy may go on any thread (deferred_drops), and leaves the reference alone once the
// interpreter is finalising.
struct CallbackCell {
    explicit CallbackCell(py::object callable) : fn(callable.release().ptr()) {}
    ~CallbackCell() {
        if (fn == nullptr || !Py_IsInitialized() || _Py_IsFinalizing())
            return;
        deferred_drops().drop(fn);
    }
    CallbackCell(const CallbackCell&) = delete;
    CallbackCell& operator=(const CallbackCell&) = delete;
    PyObject* fn;
};

// Calls the cell's callable under the interpreter lock; an exception it raises is reported
// as unraisable and never reaches the plug-in. Once the interpreter is ending the callable is
// not called and the fallback is the answer.
template <class Result, class... Args>
Result call_cell(const CallbackCell& cell, const char* context, Result fallback, Args... args) {
    const GilAcquire gil(AtInterpreterExit::Skip, context);
    if (!gil.entered())
        return fallback;
    try {
        py::object result = py::reinterpret_borrow<py::object>(cell.fn)(args...);
        if constexpr (std::is_same_v<Result, bool>)
            return result.cast<bool>();
        else
            return fallback;
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable(context);
    } catch (const std::exception&) {
        PyErr_SetString(PyExc_RuntimeError, "editor callback result could not be converted");
        PyErr_WriteUnraisable(py::str(context).ptr());
    }
    return fallback;
}

// As call_cell. A plug-in that raises the callback while an engine call holds engine locks
// gets the application's answer when the call lets its control mutex go around it (an editor
// opening, a main-thread callback served: control_lock_let_go.h). Otherwise (an editor torn
// down under the render gate or the control mutex) the callback runs once the call lets its
// locks go, and the plug-in gets the fallback as its answer.
template <class Result, class... Args>
Result invoke_cell(const std::shared_ptr<CallbackCell>& cell, const char* context, Result fallback,
                   Args... args) {
    Result answer = fallback;
    if (run_with_control_lock_let_go(
            [&] { answer = call_cell<Result>(*cell, context, fallback, args...); }))
        return answer;
    run_outside_engine_locks([cell, context, fallback, args...] {
        call_cell<Result>(*cell, context, fallback, args...);
    });
    return fallback;
}

std::shared_ptr<CallbackCell> callback_cell(const py::object& callback) {
    if (!PyCallable_Check(callback.ptr()))
        throw py::type_error("editor callback must be callable or None");
    return std::make_shared<CallbackCell>(callback);
}

void set_resize_callback(PluginNode& node, const py::object& callback) {
    if (callback.is_none())
        return node.set_editor_resize_callback({});
    auto cell = callback_cell(callback);
    node.set_editor_resize_callback([cell](int width, int height) {
        return invoke_cell<bool>(cell, "PluginNode editor resize callback", false, width, height);
    });
}

void set_visibility_callback(PluginNode& node, const py::object& callback) {
    if (callback.is_none())
        return node.set_editor_visibility_callback({});
    auto cell = callback_cell(callback);
    node.set_editor_visibility_callback([cell](bool visible) {
        invoke_cell<int>(cell, "PluginNode editor visibility callback", 0, visible);
    });
}

void set_closed_callback(PluginNode& node, const py::object& callback) {
    if (callback.is_none())
        return node.set_editor_closed_callback({});
    auto cell = callback_cell(callback);
    node.set_editor_closed_callback(
        [cell]() { invoke_cell<int>(cell, "PluginNode editor closed callback", 0); });
}

py::tuple size_tuple(EditorSize size) {
    return py::make_tuple(size.width, size.height);
}

// Runs a call that may wait on the node's sandbox worker (a control command waits up to its
// time-out for the answer) without the interpreter lock, so a hung worker freezes no other
// Python thread. The converted node stays pinned for the call (node_caster.h), and nothing on
// the sandbox's route calls into Python. An in-process node's call keeps the lock (its waits
// for engine locks let it go; callbacks its plug-in raises under them run after the call).
template <class Call>
auto sandbox_call(const PluginNode& node, Call call) {
    if (!node.is_sandboxed())
        return call();
    const GilRelease released;
    return call();
}

// Member calls through sandbox_call, for the methods whose arguments and result convert on
// their own.
template <class Result, class... Args>
auto via_sandbox(Result (PluginNode::*member)(Args...)) {
    return [member](PluginNode& n, Args... args) {
        return sandbox_call(n, [&] { return (n.*member)(args...); });
    };
}

template <class Result, class... Args>
auto via_sandbox(Result (PluginNode::*member)(Args...) const) {
    return [member](const PluginNode& n, Args... args) {
        return sandbox_call(n, [&] { return (n.*member)(args...); });
    };
}

// The states cross as bytes: converted with the lock held, before or after the wait.
py::bytes component_state(PluginNode& n) {
    return bytes_of(sandbox_call(n, [&] { return n.get_component_state(); }));
}

py::bytes controller_state(PluginNode& n) {
    return bytes_of(sandbox_call(n, [&] { return n.get_controller_state(); }));
}

bool set_component_state(PluginNode& n, const py::bytes& data) {
    const std::vector<std::uint8_t> bytes = byte_list(data);
    return sandbox_call(n, [&] { return n.set_component_state(bytes); });
}

bool set_controller_state(PluginNode& n, const py::bytes& data) {
    const std::vector<std::uint8_t> bytes = byte_list(data);
    return sandbox_call(n, [&] { return n.set_controller_state(bytes); });
}

} // namespace

void bind_plugin_node_class(py::module_& m) {
    using N = PluginNode;
    py::class_<N, AudioNode>(m, "PluginNode")
        .def(py::init<>())
        .def_property_readonly("is_loaded", &N::is_loaded)
        .def_property_readonly("is_sandboxed", &N::is_sandboxed)
        .def_property("serial_process_only", &N::serial_process_only, &N::set_serial_process_only)
        .def_property_readonly("sandbox_worker_pid",
                               [](const N& n) {
                                   const std::int64_t pid = n.sandbox_worker_pid();
                                   return pid > 0 ? static_cast<std::uint32_t>(pid) : 0u;
                               })
        .def_property_readonly("sandbox_worker_alive", &N::sandbox_worker_running)
        .def_property_readonly("sandbox_shared_region_path", &N::sandbox_region_path)
        .def_property_readonly("sandbox_work_file_path", &N::sandbox_work_file_path)
        .def_property_readonly("sandbox_launch_mode", &N::sandbox_launch_mode)
        .def_property_readonly("sandbox_job_owned", &N::sandbox_job_owned)
        .def_property_readonly("sandbox_worker_has_console_window", &N::sandbox_console_window)
        .def_property_readonly("is_offline_placeholder", &N::is_offline_placeholder)
        .def_property_readonly("is_instrument", &N::is_instrument)
        .def_property_readonly("prepared_max_frames", &N::prepared_max_frames,
                               "Largest block for which prepare() completed before graph "
                               "publication.")
        .def("handle_event", &N::handle_event, py::arg("event"), py::arg("sample_offset"))
        .def_property_readonly("is_bypassed", &N::is_bypassed)
        .def_property_readonly("is_auto_bypassed", &N::is_auto_bypassed)
        .def_property_readonly("latency_samples", &N::latency_samples)
        .def_property_readonly("tail_samples", &N::tail_samples)
        .def_property("sleep_override", &N::sleep_override, &N::set_sleep_override,
                      "EF4 per-plug-in override: Auto trusts the plug-in's own declaration, "
                      "Never refuses regardless, Allow supplies one for a plug-in that provably "
                      "idles but never says so.")
        .def_property_readonly("declares_may_sleep", &N::declares_may_sleep)
        .def_property_readonly("sleep_blocks", &N::sleep_blocks)
        .def_property_readonly("processed_blocks", &N::processed_blocks)
        .def("set_latency_samples_for_test", &N::set_latency_samples_for_test, py::arg("samples"))
        .def("mark_latency_dirty_for_test", &N::mark_latency_dirty_for_test)
        .def_property_readonly("has_sidechain_input", &N::has_sidechain_input)
        .def_property_readonly("has_aux_input", &N::has_aux_input)
        .def_property_readonly("last_process_us", &N::last_process_us)
        .def("clear_auto_bypass", &N::clear_auto_bypass)
        .def("force_auto_bypass_for_test", &N::force_auto_bypass_for_test)
        .def_property_readonly("params_flush_pending", &N::params_flush_pending)
        .def("consume_diagnostics", &N::consume_diagnostics)
        .def("debug_rt_trace", &N::debug_rt_trace, py::arg("last_n") = 256)
        .def_property_readonly("negotiated_arrangement", via_sandbox(&N::negotiated_arrangement))
        .def("bus_layout", &bus_layout_list)
        .def_property_readonly("multi_out_enabled", &N::multi_out_enabled)
        .def_property_readonly("aux_output_count",
                               [](const N& n) { return static_cast<int>(n.aux_output_count()); })
        .def_property_readonly("silent_success_active", &N::silent_success_active)
        .def("consume_param_values_changed", &N::consume_param_values_changed)
        .def("consume_param_titles_changed", &N::consume_param_titles_changed)
        .def_property_readonly("plugin_name", &N::plugin_name)
        .def_property_readonly("plugin_vendor", &N::plugin_vendor)
        .def_property_readonly("last_error", &N::last_error)
        .def_property_readonly("offline_reason", &N::offline_reason)
        .def_property("bypass", &N::is_bypassed, &N::bypass)
        .def_property_readonly("bypass_mix", &N::bypass_mix)
        .def("_begin_bypass_transition_for_test", &N::begin_bypass_transition_for_test,
             py::arg("bypass"), "TEST-ONLY P11e wet/dry dezipper seam.")
        .def_property_readonly("module_path", &N::module_path)
        .def_property_readonly("uid_string", &N::uid_string)
        .def_property_readonly("format", &N::format)
        .def("get_parameter_count", &N::get_parameter_count)
        .def("get_parameter_info", &N::get_parameter_info, py::arg("index"))
        .def(
            "get_parameter",
            [](const N& n, std::uint32_t id) {
                return sandbox_call(n, [&] { return n.get_parameter(id); });
            },
            py::arg("param_id"))
        .def(
            "set_parameter",
            [](N& n, std::uint32_t id, double value) {
                return sandbox_call(n, [&] { return n.set_parameter(id, value, false, 0); });
            },
            py::arg("param_id"), py::arg("value"))
        .def(
            "_set_parameter_for_audio_thread",
            [](N& n, std::uint32_t id, double value, std::int32_t offset) {
                return sandbox_call(n, [&] { return n.set_parameter(id, value, true, offset); });
            },
            py::arg("param_id"), py::arg("value"), py::arg("sample_offset"))
        .def("prime", via_sandbox(&N::prime), py::arg("n_blocks") = 8)
        .def("param_normalized_to_plain", &N::param_normalized_to_plain, py::arg("param_id"),
             py::arg("norm"))
        .def("param_plain_to_normalized", &N::param_plain_to_normalized, py::arg("param_id"),
             py::arg("plain"))
        .def("param_display_for_normalized", &N::param_display_for_normalized, py::arg("param_id"),
             py::arg("norm"))
        .def(
            "param_normalized_for_display",
            [](const N& n, std::uint32_t id, const std::string& text) {
                double value = 0.0;
                const bool ok = n.param_normalized_for_display(id, text, value);
                return py::make_tuple(ok, value);
            },
            py::arg("param_id"), py::arg("text"))
        .def("has_editor", &N::has_editor)
        .def("supports_note_expression", &N::supports_note_expression)
        .def("open_editor", &N::open_editor, py::arg("parent_handle"))
        .def("create_editor_view", &N::create_editor_view)
        .def("attach_editor_view", &N::attach_editor_view, py::arg("parent_handle"),
             py::arg("content_scale") = 0.0)
        .def_property("editor_session_limit", &N::editor_session_limit,
                      &N::set_editor_session_limit)
        .def_property_readonly("editor_sessions_opened", &N::editor_sessions_opened)
        .def("set_editor_resize_callback", &set_resize_callback, py::arg("callback"))
        .def("set_editor_visibility_callback", &set_visibility_callback, py::arg("callback"))
        .def("set_editor_closed_callback", &set_closed_callback, py::arg("callback"))
        .def("set_editor_visible", &N::set_editor_visible, py::arg("visible"))
        .def("editor_idle", &N::editor_idle)
        .def("acknowledge_editor_closed", &N::acknowledge_editor_closed)
        .def("editor_can_resize", &N::editor_can_resize)
        .def(
            "resize_editor",
            [](N& n, int width, int height) { return size_tuple(n.resize_editor(width, height)); },
            py::arg("width"), py::arg("height"))
        .def("set_editor_content_scale", &N::set_editor_content_scale, py::arg("scale"))
        .def("close_editor", &N::close_editor)
        .def("editor_size", [](N& n) { return size_tuple(n.editor_size()); })
        .def("get_component_state", &component_state)
        .def("set_component_state", &set_component_state, py::arg("data"))
        .def("get_controller_state", &controller_state)
        .def("set_controller_state", &set_controller_state, py::arg("data"))
        .def("_set_offline_render_mode", via_sandbox(&N::set_offline_render_mode),
             py::arg("offline"))
        .def("_refresh_reported_latency_and_tail",
             via_sandbox(&N::refresh_reported_latency_and_tail));
}

} // namespace sorvel::bindings
