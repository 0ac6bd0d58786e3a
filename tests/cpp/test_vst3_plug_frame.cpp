#include "engine/plugins/vst3/plug_frame.h"

#include "engine/platform/thread.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace sorvel {
namespace {

using namespace vst3;

// A view that records its sizes and, when asked to, requests another size from inside
// onSize as real editors do.
class RecordingView final : public IPlugView {
public:
    VST3PlugFrame* frame = nullptr;
    bool resize_from_on_size = false;
    std::vector<std::pair<int, int>> sizes;

    tresult queryInterface(const TUID, void** obj) override {
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 addRef() override { return 1; }
    uint32 release() override { return 1; }
    tresult isPlatformTypeSupported(FIDString) override { return kResultTrue; }
    tresult attached(void*, FIDString) override { return kResultOk; }
    tresult removed() override { return kResultOk; }
    tresult onWheel(float) override { return kResultOk; }
    tresult onKeyDown(char16, int16, int16) override { return kResultOk; }
    tresult onKeyUp(char16, int16, int16) override { return kResultOk; }
    tresult getSize(ViewRect*) override { return kResultOk; }
    tresult onSize(ViewRect* r) override {
        sizes.emplace_back(r->right - r->left, r->bottom - r->top);
        if (resize_from_on_size) {
            ViewRect again{0, 0, 50, 60};
            nested_result = frame->resizeView(this, &again);
        }
        return kResultOk;
    }
    tresult onFocus(TBool) override { return kResultOk; }
    tresult setFrame(IPlugFrame*) override { return kResultOk; }
    tresult canResize() override { return kResultTrue; }
    tresult checkSizeConstraint(ViewRect*) override { return kResultOk; }

    tresult nested_result = -100;
};

class Vst3PlugFrame : public ::testing::Test {
protected:
    void SetUp() override {
        frame = new VST3PlugFrame();
        view.frame = frame;
        frame->view = &view;
        frame->ui_thread_id = current_thread_id();
        frame->active = true;
        frame->resize_callback = [this](int w, int h) {
            asked.emplace_back(w, h);
            return accept;
        };
    }
    void TearDown() override { EXPECT_EQ(frame->release(), 0u); }

    VST3PlugFrame* frame = nullptr;
    RecordingView view;
    bool accept = true;
    std::vector<std::pair<int, int>> asked;
};

TEST_F(Vst3PlugFrame, AcceptedSizeReachesTheViewOnce) {
    ViewRect r{10, 20, 310, 220};
    EXPECT_EQ(frame->resizeView(&view, &r), kResultOk);
    EXPECT_EQ(asked, (std::vector<std::pair<int, int>>{{300, 200}}));
    EXPECT_EQ(view.sizes, (std::vector<std::pair<int, int>>{{300, 200}}));
    EXPECT_FALSE(frame->in_resize);
}

TEST_F(Vst3PlugFrame, RefusedSizeStillResizesTheViewButAnswersFalse) {
    accept = false;
    ViewRect r{0, 0, 40, 30};
    EXPECT_EQ(frame->resizeView(&view, &r), kResultFalse);
    EXPECT_EQ(view.sizes.size(), 1u);
}

TEST_F(Vst3PlugFrame, RequestFromInsideOnSizeDoesNotReenterIt) {
    view.resize_from_on_size = true;
    ViewRect r{0, 0, 100, 100};
    EXPECT_EQ(frame->resizeView(&view, &r), kResultOk);
    EXPECT_EQ(view.nested_result, kResultOk);
    EXPECT_EQ(view.sizes.size(), 1u);
    EXPECT_EQ(asked, (std::vector<std::pair<int, int>>{{100, 100}, {50, 60}}));
}

TEST_F(Vst3PlugFrame, RefusesInvalidRequestsWithoutTouchingTheView) {
    RecordingView other;
    ViewRect r{0, 0, 10, 10};
    ViewRect empty{5, 5, 5, 50};
    EXPECT_EQ(frame->resizeView(&other, &r), kResultFalse);
    EXPECT_EQ(frame->resizeView(nullptr, &r), kResultFalse);
    EXPECT_EQ(frame->resizeView(&view, nullptr), kResultFalse);
    EXPECT_EQ(frame->resizeView(&view, &empty), kResultFalse);
    testing::internal::CaptureStderr();
    tresult off_thread = kResultOk;
    std::thread([&] { off_thread = frame->resizeView(&view, &r); }).join();
    EXPECT_EQ(off_thread, kResultFalse);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[sorvel] VST3PlugFrame::resizeView called OFF the UI thread — refused (plugin "
              "spec violation)\n");
    frame->detach();
    EXPECT_EQ(frame->resizeView(&view, &r), kResultFalse);
    EXPECT_TRUE(view.sizes.empty());
    EXPECT_TRUE(asked.empty());
}

TEST_F(Vst3PlugFrame, QueryAddsAReference) {
    void* obj = nullptr;
    ASSERT_EQ(frame->queryInterface(IPlugFrame::iid.data(), &obj), kResultOk);
    EXPECT_EQ(obj, static_cast<IPlugFrame*>(frame));
    EXPECT_EQ(frame->release(), 1u);
    EXPECT_EQ(frame->queryInterface(IPlugView::iid.data(), &obj), kNoInterface);
    EXPECT_EQ(obj, nullptr);
}

} // namespace
} // namespace sorvel
