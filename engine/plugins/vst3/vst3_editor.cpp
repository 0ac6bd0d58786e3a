#include "engine/plugins/vst3/vst3_editor.h"

#include "engine/platform/thread.h"

namespace sorvel {

using namespace vst3;

Vst3Editor::~Vst3Editor() {
    close();
}

bool Vst3Editor::create() {
    if (view_ != nullptr)
        return true;
    view_ = instance_.create_view();
    return view_ != nullptr;
}

bool Vst3Editor::scale_view(double scale) {
    if (view_ == nullptr)
        return false;
    void* raw = nullptr;
    if (view_->queryInterface(IPlugViewContentScaleSupport::iid.data(), &raw) != kResultOk ||
        raw == nullptr)
        return false;
    auto* support = static_cast<IPlugViewContentScaleSupport*>(raw);
    const bool ok = support->setContentScaleFactor(static_cast<float>(scale)) == kResultOk;
    support->release();
    return ok;
}

void Vst3Editor::prepare_scale(double scale) {
    scale_view(scale);
}

void Vst3Editor::drop_frame() {
    if (frame_ == nullptr)
        return;
    if (view_ != nullptr)
        view_->setFrame(nullptr);
    frame_->detach();
    frame_->release();
    frame_ = nullptr;
}

bool Vst3Editor::attach(NativeWindow parent) {
    if (view_ == nullptr)
        return false;
    if (frame_ == nullptr)
        frame_ = new VST3PlugFrame(); // count 1, ours
    // The frame asks whatever callback the application has set by the time the view asks.
    frame_->resize_callback = [this](int w, int h) {
        return resize_callback_ ? resize_callback_(w, h) : false;
    };
    frame_->view = view_;
    frame_->ui_thread_id = current_thread_id();
    frame_->active = true;
    view_->setFrame(frame_);
    // The X11 form of the parent is the window id itself, passed as the pointer value.
    if (view_->attached(reinterpret_cast<void*>(static_cast<std::uintptr_t>(parent)),
                        kPlatformTypeX11EmbedWindowID) == kResultOk) {
        view_attached_ = true;
        return true;
    }
    drop_frame();
    view_->release();
    view_ = nullptr;
    return false;
}

void Vst3Editor::close() {
    if (view_ == nullptr)
        return;
    if (view_attached_)
        view_->removed();
    drop_frame();
    view_->release();
    view_ = nullptr;
    view_attached_ = false;
}

void Vst3Editor::discard_unattached() {
    if (view_ == nullptr || view_attached_)
        return;
    drop_frame();
    view_->release();
    view_ = nullptr;
}

bool Vst3Editor::can_resize() {
    return view_ != nullptr && view_->canResize() == kResultTrue;
}

EditorSize Vst3Editor::size() {
    ViewRect rect{};
    if (view_ == nullptr || view_->getSize(&rect) != kResultOk)
        return {};
    return {rect.right - rect.left, rect.bottom - rect.top};
}

EditorSize Vst3Editor::resize(int width, int height) {
    if (view_ == nullptr || !view_attached_ || view_->canResize() != kResultTrue)
        return size();
    ViewRect rect{0, 0, width, height};
    view_->checkSizeConstraint(&rect); // the view may adjust the rectangle; its answer is moot
    const int w = rect.right - rect.left;
    const int h = rect.bottom - rect.top;
    if (w <= 0 || h <= 0)
        return size();
    if (resize_callback_)
        resize_callback_(w, h);
    if (frame_ != nullptr)
        frame_->in_resize = true;
    ViewRect applied{0, 0, w, h};
    view_->onSize(&applied);
    if (frame_ != nullptr)
        frame_->in_resize = false;
    return {w, h};
}

bool Vst3Editor::set_content_scale(double scale) {
    return scale > 0.0 && scale_view(scale);
}

} // namespace sorvel
