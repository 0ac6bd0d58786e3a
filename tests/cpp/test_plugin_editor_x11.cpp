// Editor hosting on a real X server (a private Xvfb): the window layer's ownership checks,
// and a CLAP editor and a VST 3 view created, attached, resized and closed inside a window of
// ours, checked on the screen's pixels. Skipped when Xvfb is not installed.
#include "engine/platform/window_x11.h"
#include "engine/plugins/plugin_node.h"
#include "tests/cpp/fixtures/recorder_editor_rig.h"
#include "tests/cpp/fixtures/test_plugins.h"
#include "tests/cpp/support/scoped_env.h"
#include "tests/cpp/support/window_system_guard.h"
#include "tests/cpp/support/xvfb_server.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>

#include <memory>

namespace sorvel {
namespace {

class EditorX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new test::XvfbServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        if (!server_->running())
            GTEST_SKIP() << "Xvfb is not available";
        display_env_ = std::make_unique<test::ScopedEnv>("DISPLAY", server_->name().c_str());
        windows_ = X11WindowSystem::open(server_->name());
        ASSERT_NE(windows_, nullptr);
        guard_ = std::make_unique<test::WindowSystemGuard>(*windows_);
        probe_ = XOpenDisplay(server_->name().c_str());
        ASSERT_NE(probe_, nullptr);
    }
    void TearDown() override {
        guard_.reset();
        windows_.reset();
        if (probe_ != nullptr)
            XCloseDisplay(probe_);
    }

    // The colour on screen at (x, y) of a window, as 0xRRGGBB.
    unsigned long pixel(NativeWindow window, int x, int y) {
        windows_->sync();
        XSync(probe_, False);
        XImage* image =
            XGetImage(probe_, static_cast<Window>(window), x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr)
            return 0xFFFFFFFFul;
        const unsigned long value = XGetPixel(image, 0, 0) & 0xFFFFFFul;
        XDestroyImage(image);
        return value;
    }

    // A window made on another connection, with _NET_WM_PID set to pid when pid is not 0.
    Window foreign_window(unsigned long pid) {
        const Window w =
            XCreateSimpleWindow(probe_, DefaultRootWindow(probe_), 0, 0, 50, 50, 0, 0, 0);
        if (pid != 0)
            XChangeProperty(probe_, w, XInternAtom(probe_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        XSync(probe_, False);
        return w;
    }

    static test::XvfbServer* server_;
    std::unique_ptr<test::ScopedEnv> display_env_;
    std::unique_ptr<X11WindowSystem> windows_;
    std::unique_ptr<test::WindowSystemGuard> guard_;
    Display* probe_ = nullptr;
};

test::XvfbServer* EditorX11::server_ = nullptr;

TEST_F(EditorX11, WindowLayerAcceptsOnlyWindowsOfThisProcess) {
    const NativeWindow own = windows_->create_window(0, 200, 100);
    ASSERT_NE(own, 0u);
    const NativeWindow child = windows_->create_window(own, 50, 50);
    EXPECT_TRUE(native_view_handle_valid(own));
    EXPECT_TRUE(native_view_handle_valid(child));
    EXPECT_FALSE(native_view_handle_valid(0));
    // Made by another connection: ours when its top level carries this process's id.
    const Window ours = foreign_window(static_cast<unsigned long>(::getpid()));
    const Window inner = XCreateSimpleWindow(probe_, ours, 0, 0, 10, 10, 0, 0, 0);
    const Window theirs = foreign_window(1);
    const Window anonymous = foreign_window(0);
    XSync(probe_, False);
    EXPECT_TRUE(native_view_handle_valid(ours));
    EXPECT_TRUE(native_view_handle_valid(inner));
    EXPECT_FALSE(native_view_handle_valid(theirs));
    EXPECT_FALSE(native_view_handle_valid(anonymous));
    EXPECT_TRUE(windows_->resize_window(own, 300, 120));
    XWindowAttributes attributes{};
    XSync(probe_, False);
    ASSERT_NE(XGetWindowAttributes(probe_, static_cast<Window>(own), &attributes), 0);
    EXPECT_EQ(attributes.width, 300);
    windows_->destroy_window(own);
    EXPECT_FALSE(native_view_handle_valid(own));
    EXPECT_FALSE(windows_->resize_window(own, 10, 10));
    XDestroyWindow(probe_, inner);
    XDestroyWindow(probe_, ours);
}

// The recorder editor fills its window with a known colour: attached, it shows inside our
// parent; resized, it covers the new area; closed, the parent is bare again.
class EditorX11Format : public EditorX11,
                        public ::testing::WithParamInterface<test::EditorFormat> {};

TEST_P(EditorX11Format, EditorShowsResizesAndGoesAway) {
    test::EditorRecord record(GetParam());
    record.gui().draw_x11 = 1;
    const test::RecorderEditorPlugin plugin = test::recorder_editor_plugin(GetParam());
    PluginNode node;
    ASSERT_TRUE(node.load_plugin(plugin.path, plugin.id)) << node.last_error();
    ASSERT_TRUE(node.prepare(48000, 256));
    const NativeWindow parent = windows_->create_window(0, 640, 480);
    ASSERT_NE(parent, 0u);
    EXPECT_EQ(pixel(parent, 10, 10), 0u);

    ASSERT_TRUE(node.create_editor_view());
    ASSERT_TRUE(node.attach_editor_view(parent)) << node.last_error();
    EXPECT_EQ(record.gui().parent, parent);
    EXPECT_EQ(pixel(parent, 10, 10), SORVEL_REC_EDITOR_COLOUR);
    EXPECT_EQ(pixel(parent, 399, 299), SORVEL_REC_EDITOR_COLOUR);
    EXPECT_EQ(pixel(parent, 500, 400), 0u); // outside the 400 x 300 editor

    node.set_editor_resize_callback(
        [&](int w, int h) { return windows_->resize_window(parent, w, h); });
    const EditorSize applied = node.resize_editor(600, 450);
    EXPECT_EQ(applied.width, 600);
    EXPECT_EQ(applied.height, 450);
    EXPECT_EQ(pixel(parent, 500, 400), SORVEL_REC_EDITOR_COLOUR);

    node.close_editor();
    EXPECT_EQ(record.gui().drawn_window, 0u);
    EXPECT_EQ(pixel(parent, 10, 10), 0u);
    windows_->destroy_window(parent);
}

INSTANTIATE_TEST_SUITE_P(Format, EditorX11Format,
                         ::testing::Values(test::EditorFormat::Clap, test::EditorFormat::Vst3),
                         ::testing::PrintToStringParamName());

} // namespace
} // namespace sorvel
