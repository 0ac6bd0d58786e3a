#pragma once
// The frame a VST 3 editor view talks back to when it wants another size, and where it finds
// the host's run loop on Linux. The owning node creates it (count 1), points it at its view,
// UI thread and run loop, and detaches it when the view goes; the view holds its own
// references.
//
// Threads: resizeView is refused off the UI thread that attached the view; the other members
// are set on that thread. The count is atomic because a plug-in may release from anywhere.
#include "engine/platform/thread.h"
#include "engine/plugins/abi/vst3_editing.h"
#include "engine/plugins/vst3/com_support.h"
#include "engine/plugins/vst3/run_loop.h"

#include <cstdint>
#include <functional>

namespace sorvel {

class VST3PlugFrame final : public vst3::IPlugFrame {
public:
    // Asked whether the application accepts a size (width, height).
    using ResizeCallback = std::function<bool(int width, int height)>;

    vst3::IPlugView* view = nullptr; // not a counted reference
    VST3RunLoop* run_loop = nullptr; // counted; set through offer_run_loop
    ResizeCallback resize_callback;
    ThreadToken ui_thread = 0;
    bool active = false;
    bool in_resize = false;

    // [any] IPlugFrame and FUnknown hand out the frame, IRunLoop the run loop offered (none
    // without one), each with a reference added.
    vst3::tresult queryInterface(const vst3::TUID interface_id, void** obj) override;
    // [any]
    vst3::uint32 addRef() override;
    // [any] At 0 the resize callback is destroyed and the frame freed.
    vst3::uint32 release() override;
    // [any] Refused (kResultFalse) when inactive, for another view, for an empty size, or off
    // the UI thread (with a line on standard error). A request that arrives while the host
    // resizes the view only informs the callback; otherwise the callback is asked and the
    // view is given the size whatever the answer; kResultOk when the callback accepted. A
    // callback that closes the editor (detaching the frame) ends the request there:
    // kResultFalse, and the view it no longer serves is not resized.
    vst3::tresult resizeView(vst3::IPlugView* target, vst3::ViewRect* new_size) override;

    // [control, UI thread] The view is gone: inactive, no view, no callback, no run loop.
    void detach();
    // [control, UI thread] The run loop the view may ask for; the frame takes a reference.
    void offer_run_loop(VST3RunLoop* loop);

private:
    ~VST3PlugFrame() = default;
    // Asks the resize callback; false when there is none.
    bool ask_application(int width, int height);
    vst3::AtomicRefCount references_;
};

} // namespace sorvel
