#include "engine/plugins/vst3/plug_frame.h"

#include "engine/platform/thread.h"

#include <cstdio>
#include <cstdlib>

namespace sorvel {

using namespace vst3;

tresult VST3PlugFrame::queryInterface(const TUID interface_id, void** obj) {
    return query_single<IPlugFrame>(this, interface_id, obj, QueryCounting::AddReference);
}

uint32 VST3PlugFrame::addRef() {
    return references_.add();
}

uint32 VST3PlugFrame::release() {
    const uint32 left = references_.drop();
    if (left == 0) {
        resize_callback = nullptr;
        delete this;
    }
    return left;
}

void VST3PlugFrame::detach() {
    active = false;
    view = nullptr;
    resize_callback = nullptr;
}

tresult VST3PlugFrame::resizeView(IPlugView* target, ViewRect* new_size) {
    if (!active || !target || !new_size || target != view)
        return kResultFalse;
    if (current_thread_id() != ui_thread_id) {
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
        if (resize_callback)
            resize_callback(w, h);
        return kResultOk;
    }
    // The callback may detach the frame; the view it was asked for still gets the size.
    IPlugView* resized = view;
    in_resize = true;
    const bool accepted = resize_callback ? resize_callback(w, h) : false;
    ViewRect rect{0, 0, w, h};
    resized->onSize(&rect);
    in_resize = false;
    return accepted ? kResultOk : kResultFalse;
}

} // namespace sorvel
