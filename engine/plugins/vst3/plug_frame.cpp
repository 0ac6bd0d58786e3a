#include "engine/plugins/vst3/plug_frame.h"

#include "engine/platform/thread.h"
#include "engine/plugins/plugin_call.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace sorvel {

using namespace vst3;

tresult VST3PlugFrame::queryInterface(const TUID interface_id, void** obj) {
    if (uid_equal(interface_id, IRunLoop::iid) && run_loop != nullptr)
        return run_loop->queryInterface(interface_id, obj);
    return query_single<IPlugFrame>(this, interface_id, obj, QueryCounting::AddReference);
}

uint32 VST3PlugFrame::addRef() {
    return references_.add();
}

uint32 VST3PlugFrame::release() {
    const uint32 left = references_.drop();
    if (left == 0) {
        offer_run_loop(nullptr);
        resize_callback = nullptr;
        delete this;
    }
    return left;
}

void VST3PlugFrame::detach() {
    active = false;
    view = nullptr;
    resize_callback = nullptr;
    offer_run_loop(nullptr);
}

void VST3PlugFrame::offer_run_loop(VST3RunLoop* loop) {
    if (loop != nullptr)
        loop->addRef();
    if (VST3RunLoop* previous = std::exchange(run_loop, loop))
        previous->release();
}

tresult VST3PlugFrame::resizeView(IPlugView* target, ViewRect* new_size) {
    if (!active || !target || !new_size || target != view)
        return kResultFalse;
    if (current_thread_token() != ui_thread) {
        std::fprintf(stderr, "[sorvel] VST3PlugFrame::resizeView called OFF the UI thread — "
                             "refused (plugin spec violation)\n");
        return kResultFalse;
    }
    const int w = new_size->right - new_size->left;
    const int h = new_size->bottom - new_size->top;
    if (w <= 0 || h <= 0)
        return kResultFalse;
    static const bool debug = std::getenv("SORVEL_DEBUG_EDITOR") != nullptr;
    if (debug)
        std::fprintf(stderr, "[sorvel] IPlugFrame::resizeView %dx%d (ui-thread=yes, nested=%d)\n",
                     w, h, in_resize ? 1 : 0);
    if (in_resize) {
        // The view asks from inside the host's own onSize: tell the application, do not
        // enter onSize a second time.
        ask_application(w, h);
        return kResultOk;
    }
    // The application may close the editor from inside its callback, which detaches this
    // frame and lets go of it: the frame keeps itself alive until it returns, and the view
    // gets the size only while it is still the frame's attached view.
    const ScopedReference<VST3PlugFrame> held(this);
    IPlugView* const resized = view;
    in_resize = true;
    const bool accepted = ask_application(w, h);
    const bool still_attached = active && view == resized;
    if (still_attached) {
        const PluginCallMark call;
        ViewRect rect{0, 0, w, h};
        resized->onSize(&rect);
    }
    in_resize = false;
    return accepted && still_attached ? kResultOk : kResultFalse;
}

bool VST3PlugFrame::ask_application(int width, int height) {
    // A copy: detaching from inside the callback destroys the member.
    const ResizeCallback callback = resize_callback;
    return callback ? callback(width, height) : false;
}

} // namespace sorvel
