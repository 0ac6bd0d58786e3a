#include "engine/plugins/vst3/plug_frame.h"

#include "engine/platform/thread.h"
#include "engine/plugins/plugin_call.h"
#include "engine/plugins/vst3/run_loop.h"
#include "tests/cpp/support/pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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
        frame->ui_thread = current_thread_token();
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

// The application closes the editor from inside its callback: the frame is detached and the
// host lets go of its reference. The view the frame no longer serves gets no size, the answer
// is false, and the frame stays alive until its call returns.
TEST_F(Vst3PlugFrame, CallbackThatClosesTheEditorEndsTheRequest) {
    frame->addRef(); // the closing callback lets go of this one, as the editor's close does
    frame->resize_callback = [this](int, int) {
        frame->detach();
        frame->release();
        return true;
    };
    ViewRect r{0, 0, 100, 100};
    EXPECT_EQ(frame->resizeView(&view, &r), kResultFalse);
    EXPECT_TRUE(view.sizes.empty());
    EXPECT_FALSE(frame->in_resize);
}

TEST_F(Vst3PlugFrame, QueryAddsAReference) {
    void* obj = nullptr;
    ASSERT_EQ(frame->queryInterface(IPlugFrame::iid.data(), &obj), kResultOk);
    EXPECT_EQ(obj, static_cast<IPlugFrame*>(frame));
    EXPECT_EQ(frame->release(), 1u);
    EXPECT_EQ(frame->queryInterface(IPlugView::iid.data(), &obj), kNoInterface);
    EXPECT_EQ(obj, nullptr);
    EXPECT_EQ(frame->queryInterface(IRunLoop::iid.data(), &obj), kNoInterface); // none offered
    EXPECT_EQ(obj, nullptr);
}

// A handler of both kinds that counts its calls and, when asked to, acts on the loop from
// inside its call as editors do.
class CountingHandler final : public IEventHandler, public ITimerHandler {
public:
    VST3RunLoop* loop = nullptr;
    std::function<void()> on_call;
    int fd_calls = 0;
    int timer_calls = 0;
    int references = 1;

    tresult queryInterface(const TUID, void** obj) override {
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 addRef() override { return static_cast<uint32>(++references); }
    uint32 release() override { return static_cast<uint32>(--references); }
    void onFDIsSet(FileDescriptor) override {
        ++fd_calls;
        if (on_call)
            on_call();
    }
    void onTimer() override {
        ++timer_calls;
        if (on_call)
            on_call();
    }
};

using test::Pipe;

class Vst3RunLoop : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(loop->release(), 0u); }
    VST3RunLoop* loop = new VST3RunLoop();
    CountingHandler first;
    CountingHandler second;
    Pipe pipe;
};

TEST_F(Vst3RunLoop, OfferedByTheFrameAndRunOnlyOnItsThread) {
    VST3PlugFrame* frame = new VST3PlugFrame();
    frame->offer_run_loop(loop);
    void* obj = nullptr;
    ASSERT_EQ(frame->queryInterface(IRunLoop::iid.data(), &obj), kResultOk);
    EXPECT_EQ(obj, static_cast<IRunLoop*>(loop));
    static_cast<IRunLoop*>(obj)->release();
    frame->detach(); // lets go of the loop
    EXPECT_EQ(frame->queryInterface(IRunLoop::iid.data(), &obj), kNoInterface);
    frame->release();

    EXPECT_EQ(loop->registerEventHandler(nullptr, pipe.fds[0]), kInvalidArgument);
    EXPECT_EQ(loop->registerEventHandler(&first, -1), kInvalidArgument);
    EXPECT_EQ(loop->registerTimer(&first, 0), kInvalidArgument);
    EXPECT_EQ(loop->unregisterTimer(&first), kResultFalse); // never registered
    tresult off_thread = kResultOk;
    std::thread([&] { off_thread = loop->registerTimer(&first, 1); }).join();
    EXPECT_EQ(off_thread, kResultFalse);

    ASSERT_EQ(loop->registerEventHandler(&first, pipe.fds[0]), kResultOk);
    ASSERT_EQ(loop->registerTimer(&second, 1), kResultOk);
    EXPECT_EQ(first.references, 2);
    pipe.make_readable();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::thread([&] { loop->run_due(); }).join();
    EXPECT_EQ(first.fd_calls + second.timer_calls, 0);
    EXPECT_EQ(loop->run_due(), 2);
    EXPECT_EQ(first.fd_calls, 1);
    EXPECT_EQ(second.timer_calls, 1);

    EXPECT_EQ(loop->unregisterEventHandler(&first), kResultOk);
    EXPECT_EQ(first.references, 1);
    loop->close(); // lets go of what is still registered, refuses new registrations
    EXPECT_EQ(second.references, 1);
    EXPECT_EQ(loop->registerTimer(&second, 1), kResultFalse);
}

// An editor torn down on another thread than its UI thread (its node destroyed there): the
// view's handlers, which the plug-in frees with the view whatever the loop's references,
// unregister there and leave the loop at once; the loop calls them no more and has nothing of
// them left to let go when it closes. Catches the refusal of those unregistrations, after which
// the loop's close released handlers the plug-in had freed.
TEST_F(Vst3RunLoop, HandlersUnregisteredOnAnotherThreadLeaveAtOnce) {
    ASSERT_EQ(loop->registerEventHandler(&first, pipe.fds[0]), kResultOk);
    ASSERT_EQ(loop->registerTimer(&second, 1), kResultOk);
    tresult events = kResultFalse;
    tresult timers = kResultFalse;
    std::thread([&] {
        events = loop->unregisterEventHandler(&first);
        timers = loop->unregisterTimer(&second);
    }).join();
    EXPECT_EQ(events, kResultOk);
    EXPECT_EQ(timers, kResultOk);
    EXPECT_EQ(first.references, 1);
    EXPECT_EQ(second.references, 1);
    EXPECT_EQ(loop->event_handler_count() + loop->timer_count(), 0u);
    pipe.make_readable();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(loop->run_due(), 0);

    // Stopped and closed on another thread: what is still registered is let go there.
    ASSERT_EQ(loop->registerTimer(&second, 1), kResultOk);
    std::thread([&] {
        loop->stop();
        loop->close();
    }).join();
    EXPECT_EQ(second.references, 1);
    EXPECT_EQ(loop->run_due(), 0);
    EXPECT_EQ(loop->registerTimer(&second, 1), kResultFalse);
}

// Handlers that unregister each other, or close the loop (the editor closed from inside), from
// inside their calls: a handler removed meanwhile is not called.
TEST_F(Vst3RunLoop, HandlersRemovedFromInsideARunAreNotCalled) {
    ASSERT_EQ(loop->registerEventHandler(&first, pipe.fds[0]), kResultOk);
    ASSERT_EQ(loop->registerTimer(&second, 1), kResultOk);
    first.on_call = [&] { loop->unregisterTimer(&second); };
    pipe.make_readable();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(loop->run_due(), 1);
    EXPECT_EQ(second.timer_calls, 0);
    EXPECT_EQ(second.references, 1);

    ASSERT_EQ(loop->registerTimer(&second, 1), kResultOk);
    first.on_call = [&] { loop->close(); };
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(loop->run_due(), 1);
    EXPECT_EQ(second.timer_calls, 0);
    EXPECT_EQ(first.references, 1);
    EXPECT_EQ(second.references, 1);
}

// A handler on the heap that a plug-in lets go of: freed when its last reference goes.
class FreedHandler final : public ITimerHandler {
public:
    explicit FreedHandler(bool& freed) : freed_(freed) {}
    ~FreedHandler() { freed_ = true; }
    std::function<void()> on_call;

    tresult queryInterface(const TUID, void** obj) override {
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 addRef() override { return refs_.add(); }
    uint32 release() override {
        const uint32 left = refs_.drop();
        if (left == 0)
            delete this;
        return left;
    }
    void onTimer() override { on_call(); }

private:
    bool& freed_;
    AtomicRefCount refs_;
};

// A handler that unregisters itself from inside its call and lets go of its own last
// reference: the loop's reference for the call keeps it alive until it has returned, the call
// is marked as a plug-in call, and teardown it asks for runs once the loop has let go of it.
TEST_F(Vst3RunLoop, HandlerUnregisteredAndLetGoInsideItsOwnCallLivesUntilItReturns) {
    bool freed = false;
    bool marked = false;
    bool freed_before_teardown = false;
    auto* handler = new FreedHandler(freed);
    ASSERT_EQ(loop->registerTimer(handler, 1), kResultOk);
    handler->on_call = [&] {
        marked = PluginCallMark::held();
        EXPECT_EQ(loop->unregisterTimer(handler), kResultOk);
        handler->release(); // the plug-in's own
        EXPECT_FALSE(freed);
        after_plugin_calls(nullptr, [&] { freed_before_teardown = freed; });
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(loop->run_due(), 1);
    EXPECT_TRUE(marked);
    EXPECT_TRUE(freed);
    EXPECT_TRUE(freed_before_teardown);
    EXPECT_EQ(loop->timer_count(), 0u);
}

// Stopped from inside a handler (an editor session cut off while it closes): nothing more
// runs, registering is refused, unregistering still lets go, and close lets go of the rest.
TEST_F(Vst3RunLoop, StoppedInsideARunRunsNothingMore) {
    ASSERT_EQ(loop->registerEventHandler(&first, pipe.fds[0]), kResultOk);
    ASSERT_EQ(loop->registerTimer(&second, 1), kResultOk);
    first.on_call = [&] { loop->stop(); };
    pipe.make_readable();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(loop->run_due(), 1);
    EXPECT_EQ(second.timer_calls, 0);
    EXPECT_EQ(loop->run_due(), 0);
    EXPECT_EQ(loop->registerTimer(&first, 1), kResultFalse);
    EXPECT_EQ(loop->unregisterEventHandler(&first), kResultOk);
    EXPECT_EQ(first.references, 1);
    EXPECT_EQ(second.references, 2);
    loop->close();
    EXPECT_EQ(second.references, 1);
}

// The loop's last reference let go from inside a handler (the editor closed and let go of the
// loop): the run ends in a loop that is still alive, and the loop goes afterwards.
TEST(Vst3RunLoopLifetime, LastReferenceLetGoInsideARun) {
    auto* loop = new VST3RunLoop();
    CountingHandler first;
    CountingHandler second;
    Pipe pipe;
    ASSERT_EQ(loop->registerEventHandler(&first, pipe.fds[0]), kResultOk);
    ASSERT_EQ(loop->registerTimer(&second, 1), kResultOk);
    first.on_call = [&] {
        loop->close();
        loop->release();
    };
    pipe.make_readable();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(loop->run_due(), 1);
    EXPECT_EQ(second.timer_calls, 0);
    EXPECT_EQ(first.references, 1);
    EXPECT_EQ(second.references, 1);
}

} // namespace
} // namespace sorvel
