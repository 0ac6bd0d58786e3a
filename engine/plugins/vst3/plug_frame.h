#pragma once
// The frame a VST 3 editor view talks back to when it wants another size. The owning node
// creates it (count 1), points it at its view and UI thread, and detaches it when the view
// goes; the view holds its own references.
//
// Threads: resizeView is refused off the UI thread that attached the view; the other members
// are set on that thread. The count is atomic because a plug-in may release from anywhere.
#include "engine/plugins/abi/vst3_editing.h"
#include "engine/plugins/vst3/com_support.h"

#include <cstdint>
#include <functional>

namespace sorvel {

class VST3PlugFrame final : public vst3::IPlugFrame {
public:
    // Asked whether the application accepts a size (width, height).
    using ResizeCallback = std::function<bool(int width, int height)>;

    vst3::IPlugView* view = nullptr; // not a counted reference
    ResizeCallback resize_callback;
    std::uint32_t ui_thread_id = 0;
    bool active = false;
    bool in_resize = false;

    // [any] IPlugFrame and FUnknown hand out the frame with a reference added.
    vst3::tresult queryInterface(const vst3::TUID interface_id, void** obj) override;
    // [any]
    vst3::uint32 addRef() override;
    // [any] At 0 the resize callback is destroyed and the frame freed.
    vst3::uint32 release() override;
    // [any] Refused (kResultFalse) when inactive, for another view, for an empty size, or off
    // the UI thread (with a line on standard error). A request that arrives while the host
    // resizes the view only informs the callback; otherwise the callback is asked and the
    // view is given the size whatever the answer; kResultOk when the callback accepted.
    vst3::tresult resizeView(vst3::IPlugView* target, vst3::ViewRect* new_size) override;

    // [control, UI thread] The view is gone: inactive, no view, no callback.
    void detach();

private:
    ~VST3PlugFrame() = default;
    vst3::AtomicRefCount references_;
};

} // namespace sorvel
