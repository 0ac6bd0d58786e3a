#include "engine/plugins/vst3/vst3_editor.h"

#include "engine/platform/thread.h"
#include "engine/platform/thread_handoff.h"
#include "engine/plugins/plugin_call.h"

#include <utility>

namespace sorvel {

using namespace vst3;

Vst3Editor::~Vst3Editor() {
    close();
    finish_plugin_work_of(this);
}

bool Vst3Editor::create() {
    if (view_ != nullptr)
        return true;
    failure_.clear();
    if (sessions_ending_ > 0) {
        // The closed view is still inside a call on this thread's stack: the plug-in gets no
        // second view before the first has been removed.
        failure_ = "the editor closed during a call of the plug-in is still ending; open it "
                   "again once that call has returned";
        return false;
    }
    view_ = instance_.create_view();
    if (view_ == nullptr)
        return false;
    // Relaxed: other threads read it only after this thread's node call, or the session's
    // end, has ordered it for them.
    ui_thread_.store(current_thread_token(), std::memory_order_relaxed);
    // The view ends with this thread at the latest: nothing but this thread may remove it, and
    // a view left attached to an ended thread would be left for good (a framework may then
    // wait for that thread for every later instance of its module).
    at_this_thread_end(this, [this] { close(); });
    return true;
}

bool Vst3Editor::scale_view(double scale) {
    if (view_ == nullptr)
        return false;
    IPlugView* const view = view_;
    return instance_.guarded(false, [&] {
        void* raw = nullptr;
        if (view->queryInterface(IPlugViewContentScaleSupport::iid.data(), &raw) != kResultOk ||
            raw == nullptr)
            return false;
        auto* support = static_cast<IPlugViewContentScaleSupport*>(raw);
        const bool ok = support->setContentScaleFactor(static_cast<float>(scale)) == kResultOk;
        support->release();
        return ok;
    });
}

void Vst3Editor::prepare_scale(double scale) {
    scale_view(scale);
}

void Vst3Editor::end_session_after_plugin_calls() {
    Session session{std::exchange(view_, nullptr), std::exchange(frame_, nullptr),
                    std::exchange(run_loop_, nullptr), std::exchange(view_attached_, false)};
    // Nothing the view asks from now on reaches the application, and no handler of it runs.
    if (session.frame != nullptr)
        session.frame->detach();
    if (session.run_loop != nullptr)
        session.run_loop->stop();
    withdraw_this_thread_end(this);
    ++sessions_ending_;
    after_plugin_calls(this, [this, session] {
        end_session(session);
        // The last touch of the editor: once the thread reads 0, another thread may free it.
        if (--sessions_ending_ == 0 && view_ == nullptr)
            // Release: pairs with the acquire load in ui_thread.
            ui_thread_.store(0, std::memory_order_release);
    });
}

void Vst3Editor::end_session(const Session& session) {
    IPlugView* const view = session.view;
    if (session.attached)
        instance_.guarded([&] { view->removed(); });
    // Handlers the view left registered are let go with the session.
    if (session.run_loop != nullptr) {
        session.run_loop->close();
        session.run_loop->release();
    }
    if (session.frame != nullptr) {
        instance_.guarded([&] { view->setFrame(nullptr); });
        session.frame->release();
    }
    instance_.guarded([&] { view->release(); });
}

void Vst3Editor::idle() {
    if (run_loop_ == nullptr)
        return;
    // Held: a handler may close the editor, which lets go of the loop.
    VST3RunLoop* const loop = run_loop_;
    const ScopedReference<VST3RunLoop> held(loop);
    loop->run_due();
}

bool Vst3Editor::tell_application(int width, int height) {
    // A copy: the application may close the editor from inside, which empties the member.
    const EditorResizeCallback callback = resize_callback_;
    return callback ? callback(width, height) : false;
}

bool Vst3Editor::attach(NativeWindow parent) {
    if (view_ == nullptr)
        return false;
    // A close asked for while attaching ends the session after this call, once the view has
    // been told below that it was removed.
    const PluginTeardownScope attaching;
    if (frame_ == nullptr)
        frame_ = new VST3PlugFrame(); // count 1, ours
    if (run_loop_ == nullptr)
        run_loop_ = new VST3RunLoop(); // count 1, ours; runs on this thread
    frame_->offer_run_loop(run_loop_);
    // The frame asks whatever callback the application has set by the time the view asks.
    frame_->resize_callback = [this](int w, int h) { return tell_application(w, h); };
    frame_->view = view_;
    frame_->ui_thread = current_thread_token();
    frame_->active = true;
    IPlugView* const view = view_;
    const ScopedReference<IPlugView> held(view);
    VST3PlugFrame* const frame = frame_;
    instance_.guarded([&] { view->setFrame(frame); });
    // The X11 form of the parent is the window id itself, passed as the pointer value.
    const bool shown = instance_.guarded(false, [&] {
        return view->attached(reinterpret_cast<void*>(static_cast<std::uintptr_t>(parent)),
                              kPlatformTypeX11EmbedWindowID) == kResultOk;
    });
    if (view_ != view) {
        // The application closed the editor from a callback the view made while attaching:
        // that session is over, and a view that did attach is told so.
        if (shown)
            instance_.guarded([&] { view->removed(); });
        return false;
    }
    if (shown) {
        view_attached_ = true;
        return true;
    }
    discard_unattached();
    return false;
}

void Vst3Editor::close() {
    if (view_ != nullptr)
        end_session_after_plugin_calls();
}

void Vst3Editor::discard_unattached() {
    if (view_ != nullptr && !view_attached_)
        end_session_after_plugin_calls();
}

bool Vst3Editor::can_resize() {
    IPlugView* const view = view_;
    return view != nullptr &&
           instance_.guarded(false, [&] { return view->canResize() == kResultTrue; });
}

EditorSize Vst3Editor::size() {
    IPlugView* const view = view_;
    ViewRect rect{};
    if (view == nullptr ||
        !instance_.guarded(false, [&] { return view->getSize(&rect) == kResultOk; }))
        return {};
    return {rect.right - rect.left, rect.bottom - rect.top};
}

EditorSize Vst3Editor::resize(int width, int height) {
    if (view_ == nullptr || !view_attached_ || !can_resize())
        return size();
    IPlugView* const view = view_;
    const ScopedReference<IPlugView> held_view(view);
    ViewRect rect{0, 0, width, height};
    // The view may adjust the rectangle; its answer is moot.
    instance_.guarded([&] { view->checkSizeConstraint(&rect); });
    const int w = rect.right - rect.left;
    const int h = rect.bottom - rect.top;
    if (w <= 0 || h <= 0 || view_ != view)
        return size();
    tell_application(w, h); // its answer is not used
    // The application may have closed the editor (or closed it and opened another) meanwhile.
    if (view_ != view || !view_attached_)
        return size();
    VST3PlugFrame* const frame = frame_;
    const ScopedReference<VST3PlugFrame> held_frame(frame);
    if (frame != nullptr)
        frame->in_resize = true;
    ViewRect applied{0, 0, w, h};
    instance_.guarded([&] { view->onSize(&applied); });
    if (frame != nullptr)
        frame->in_resize = false;
    if (view_ != view)
        return size();
    return {w, h};
}

bool Vst3Editor::set_content_scale(double scale) {
    return scale > 0.0 && scale_view(scale);
}

} // namespace sorvel
