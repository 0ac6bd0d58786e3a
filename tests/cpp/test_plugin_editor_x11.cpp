// Editor hosting on a real X server (a private Xvfb): the window layer's ownership checks,
// a CLAP editor and a VST 3 view created, attached, resized and closed inside a window of
// ours, checked on the screen's pixels, X errors an editor ignores, editors closed from inside
// the application's callbacks, a VST 3 editor running on the frame's run loop, and editors
// closed or destroyed from callbacks they make themselves. Skipped when Xvfb is not installed.
#include "engine/core/audio_engine.h"
#include "engine/platform/window_x11.h"
#include "engine/plugins/plugin_node.h"
#include "tests/cpp/fixtures/plugins/self_resize_editor.h"
#include "tests/cpp/fixtures/plugins/vst3_run_loop_view.h"
#include "tests/cpp/fixtures/recorder_editor_rig.h"
#include "tests/cpp/fixtures/test_plugins.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/scoped_env.h"
#include "tests/cpp/support/window_system_guard.h"
#include "tests/cpp/support/xvfb_server.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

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

    // A window made on another connection of this process, with _NET_WM_PID set to pid when
    // pid is not 0.
    Window other_connection_window(unsigned long pid) {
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
    // Made by another connection of this process (an application's toolkit): ours, whatever
    // its _NET_WM_PID says. Windows made by other processes: tests/py/test_native_view.py.
    const Window claims_us = other_connection_window(static_cast<unsigned long>(::getpid()));
    const Window inner = XCreateSimpleWindow(probe_, claims_us, 0, 0, 10, 10, 0, 0, 0);
    const Window claims_other = other_connection_window(1);
    const Window anonymous = other_connection_window(0);
    XSync(probe_, False);
    EXPECT_TRUE(native_view_handle_valid(claims_us));
    EXPECT_TRUE(native_view_handle_valid(inner));
    EXPECT_TRUE(native_view_handle_valid(claims_other));
    EXPECT_TRUE(native_view_handle_valid(anonymous));
    EXPECT_TRUE(windows_->resize_window(own, 300, 120));
    XWindowAttributes attributes{};
    XSync(probe_, False);
    ASSERT_NE(XGetWindowAttributes(probe_, static_cast<Window>(own), &attributes), 0);
    EXPECT_EQ(attributes.width, 300);
    windows_->destroy_window(own);
    EXPECT_FALSE(native_view_handle_valid(own));
    EXPECT_FALSE(windows_->resize_window(own, 10, 10));
    XDestroyWindow(probe_, inner);
    for (const Window w : {claims_us, claims_other, anonymous})
        XDestroyWindow(probe_, w);
}

// The recorder editor fills its window with a known colour: attached, it shows inside our
// parent; resized, it covers the new area; closed, the parent is bare again.
class EditorX11Format : public EditorX11, public ::testing::WithParamInterface<test::EditorFormat> {
protected:
    // Loads and prepares the format's recorder editor, drawn and probing its parent for
    // window-manager atoms the display refuses while attaching, with its diagnostics read;
    // the window to attach it to, 0 when anything failed.
    NativeWindow load_probing_editor(test::EditorRecord& record, PluginNode& node) {
        record.gui().draw_x11 = 1;
        record.gui().bad_x_request = 1;
        const test::RecorderEditorPlugin plugin = test::recorder_editor_plugin(GetParam());
        if (!node.load_plugin(plugin.path, plugin.id) || !node.prepare(48000, 256)) {
            ADD_FAILURE() << node.last_error();
            return 0;
        }
        node.consume_diagnostics();
        return windows_->create_window(0, 640, 480);
    }
    // After an open of the probing editor failed: no session is left, the editor was
    // destroyed as often as made, and the attach's two X errors were counted.
    static void expect_no_session_left(PluginNode& node, test::EditorRecord& record) {
        EXPECT_FALSE(node.editor_attached());
        EXPECT_EQ(node.owner_ui_thread(), 0u);
        EXPECT_EQ(node.editor_sessions_opened(), 0u);
        EXPECT_EQ(record.gui().destroy_count, record.gui().create_count);
        EXPECT_NE(
            node.consume_diagnostics().find(" 2 X protocol error(s) raised during editor calls"),
            std::string::npos);
    }
};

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

// An editor that probes its parent for window-manager properties while attaching, as a
// framework's editor does, on a display without a window manager: the server refuses the
// requests (BadAtom in X_GetProperty and X_ChangeProperty on the editor's own connection,
// synced there) and the editor ignores the errors. The process's X error handler records them
// instead of ending the process, the editor opens all the same, 50 times of 50, and the node's
// diagnostics count the errors and name the last one.
TEST_P(EditorX11Format, XErrorsTheEditorIgnoresAreCountedAndItOpens) {
    test::EditorRecord record(GetParam());
    PluginNode node;
    const NativeWindow parent = load_probing_editor(record, node);
    ASSERT_NE(parent, 0u);

    constexpr int kCycles = 50;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        ASSERT_TRUE(node.open_editor(parent)) << "cycle " << cycle << ": " << node.last_error();
        if (cycle == 0) {
            EXPECT_EQ(pixel(parent, 10, 10), SORVEL_REC_EDITOR_COLOUR);
        }
        node.close_editor();
    }
    EXPECT_EQ(node.editor_sessions_opened(), static_cast<std::uint32_t>(kCycles));
    EXPECT_EQ(record.gui().destroy_count, record.gui().create_count);
    EXPECT_EQ(node.consume_diagnostics(),
              "PluginNode '" + node.plugin_name() + "': " + std::to_string(2 * kCycles) +
                  " X protocol error(s) raised during editor calls, left to the plug-in (last: X "
                  "protocol error BadAtom (invalid Atom parameter) in X_ChangeProperty)");
    EXPECT_EQ(node.consume_diagnostics(), "");     // counted once
    EXPECT_TRUE(native_view_handle_valid(parent)); // the layer's own connection still works
    windows_->destroy_window(parent);
}

// A plug-in whose own attach fails while such errors arrive: the open fails, naming the last
// error, leaves no session, and the errors are counted; the next open works.
TEST_P(EditorX11Format, AnAttachThePluginRefusesStillFails) {
    test::EditorRecord record(GetParam());
    PluginNode node;
    const NativeWindow parent = load_probing_editor(record, node);
    ASSERT_NE(parent, 0u);
    record.gui().refuse_set_parent = 1;

    EXPECT_FALSE(node.open_editor(parent));
    EXPECT_EQ(node.last_error(), "attach_editor_view failed: X protocol error BadAtom (invalid "
                                 "Atom parameter) in X_ChangeProperty");
    EXPECT_EQ(record.gui().show_count, 0);
    expect_no_session_left(node, record);

    record.gui().refuse_set_parent = 0;
    ASSERT_TRUE(node.open_editor(parent)) << node.last_error();
    EXPECT_EQ(pixel(parent, 10, 10), SORVEL_REC_EDITOR_COLOUR);
    node.close_editor();
    windows_->destroy_window(parent);
}

// The application closes the editor from its own callback while the plug-in attaches it (the
// VST 3 view asks for its size from inside attached(), the CLAP host says the gui shows),
// while the plug-in's framework raises and handles X errors: the open fails and last_error
// says the editor was closed while it opened, whatever X errors arrived; no session is left
// and the next open works. Catches an attach ended by the application's close that reported
// nothing, or the framework's handled X error, as its cause.
TEST_P(EditorX11Format, AnEditorClosedWhileItOpensSaysSo) {
    test::EditorRecord record(GetParam());
    PluginNode node;
    const NativeWindow parent = load_probing_editor(record, node);
    ASSERT_NE(parent, 0u);
    record.gui().resize_on_attach = 1;
    int closes = 0;
    node.set_editor_resize_callback([&](int, int) {
        ++closes;
        node.close_editor();
        return true;
    });
    node.set_editor_visibility_callback([&](bool visible) {
        if (visible) {
            ++closes;
            node.close_editor();
        }
    });

    EXPECT_FALSE(node.open_editor(parent));
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(node.last_error(),
              "attach_editor_view failed: the editor was closed while it opened");
    expect_no_session_left(node, record);

    record.gui().resize_on_attach = 0;
    node.set_editor_resize_callback(nullptr);
    node.set_editor_visibility_callback(nullptr);
    ASSERT_TRUE(node.open_editor(parent)) << node.last_error();
    node.close_editor();
    windows_->destroy_window(parent);
}

// The application closes the editor from inside its resize callback, called either by the
// host's resize or by the view asking the frame back from inside its onSize: the resize ends
// there, the closed editor gets no size, and a new session opens afterwards.
struct CloseInCallbackCase : test::NamedCase {
    test::EditorFormat format;
    int close_on_call; // the callback call that closes the editor
    int sizes_applied; // onSize or set_size calls the editor saw
};

class EditorX11CloseInCallback : public EditorX11,
                                 public ::testing::WithParamInterface<CloseInCallbackCase> {};

TEST_P(EditorX11CloseInCallback, ClosingFromTheResizeCallbackEndsTheResize) {
    const CloseInCallbackCase& c = GetParam();
    test::EditorRecord record(c.format);
    const test::RecorderEditorPlugin plugin = test::recorder_editor_plugin(c.format);
    PluginNode node;
    ASSERT_TRUE(node.load_plugin(plugin.path, plugin.id)) << node.last_error();
    ASSERT_TRUE(node.prepare(48000, 256));
    const NativeWindow parent = windows_->create_window(0, 640, 480);
    ASSERT_TRUE(node.open_editor(parent)) << node.last_error();
    int calls = 0;
    node.set_editor_resize_callback([&](int, int) {
        if (++calls == c.close_on_call)
            node.close_editor();
        return true;
    });
    const EditorSize applied = node.resize_editor(420, 310);
    EXPECT_EQ(calls, c.close_on_call);
    EXPECT_EQ(applied.width, 0);
    EXPECT_EQ(applied.height, 0);
    EXPECT_EQ(record.gui().set_size_count, c.sizes_applied);
    EXPECT_FALSE(node.editor_attached());
    EXPECT_EQ(record.gui().destroy_count, record.gui().create_count);

    ASSERT_TRUE(node.open_editor(parent)) << node.last_error();
    node.set_editor_resize_callback([](int, int) { return true; });
    EXPECT_EQ(node.resize_editor(420, 310).width, 420);
    node.close_editor();
    windows_->destroy_window(parent);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EditorX11CloseInCallback,
    ::testing::Values(CloseInCallbackCase{{"ClapFromHostResize"}, test::EditorFormat::Clap, 1, 0},
                      CloseInCallbackCase{{"Vst3FromHostResize"}, test::EditorFormat::Vst3, 1, 0},
                      CloseInCallbackCase{
                          {"Vst3FromViewInsideOnSize"}, test::EditorFormat::Vst3, 2, 1}),
    test::CaseName());

// A CLAP editor closed by the application when told it is shown: the open fails and leaves
// no session behind, and the editor is destroyed once.
TEST_F(EditorX11, ClapEditorClosedWhenShownLeavesNoSession) {
    test::EditorRecord record(test::EditorFormat::Clap);
    const test::RecorderEditorPlugin plugin =
        test::recorder_editor_plugin(test::EditorFormat::Clap);
    PluginNode node;
    ASSERT_TRUE(node.load_plugin(plugin.path, plugin.id)) << node.last_error();
    ASSERT_TRUE(node.prepare(48000, 256));
    const NativeWindow parent = windows_->create_window(0, 640, 480);
    node.set_editor_visibility_callback([&](bool visible) {
        if (visible)
            node.close_editor();
    });
    EXPECT_FALSE(node.open_editor(parent));
    EXPECT_FALSE(node.editor_attached());
    EXPECT_EQ(node.owner_ui_thread(), 0u);
    EXPECT_EQ(node.editor_sessions_opened(), 0u);
    EXPECT_EQ(record.gui().create_count, 1);
    EXPECT_EQ(record.gui().destroy_count, 1);
    windows_->destroy_window(parent);
}

// The run-loop editor registers a timer and a pipe with the frame's run loop when attached;
// the node's idle calls, made on the owning thread, run them there, and the first timer call
// makes the pipe readable. Idle calls from another thread run nothing.
TEST_F(EditorX11, Vst3EditorRunsOnTheFramesRunLoop) {
    const std::string path = test::test_plugin_path(test::kVst3RunLoopBundle);
    const ModuleHandle module = load_module_secure(resolve_vst3_binary(path));
    ASSERT_NE(module, nullptr);
    auto* record = reinterpret_cast<sorvel_run_loop_record* (*)()>(
        find_module_symbol(module, "sorvel_test_run_loop_record"))();
    *record = sorvel_run_loop_record{};
    record->timer_interval_ms = 5;
    {
        PluginNode node;
        ASSERT_TRUE(node.load_plugin(
            path, test::vst3_class_uid_text(test::kVst3RunLoopBundle, "Sorvel Test Sine")))
            << node.last_error();
        ASSERT_TRUE(node.prepare(48000, 256));
        const NativeWindow parent = windows_->create_window(0, 320, 200);
        ASSERT_TRUE(node.open_editor(parent)) << node.last_error();
        EXPECT_EQ(record->found_run_loop, 1);
        EXPECT_EQ(record->registered, 1);

        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the timer is due
        std::thread([&] { node.editor_idle(); }).join();
        EXPECT_EQ(record->timer_calls, 0);

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((record->timer_calls < 3 || record->fd_calls < 1) &&
               std::chrono::steady_clock::now() < deadline) {
            node.editor_idle();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_GE(record->timer_calls, 3);
        EXPECT_EQ(record->fd_calls, 1);
        EXPECT_EQ(record->calls_off_thread, 0);

        node.close_editor();
        EXPECT_EQ(record->unregistered, 1);
        node.editor_idle(); // no session: nothing runs
        windows_->destroy_window(parent);
    }
    EXPECT_EQ(record->views_alive, 0);
    free_module(module);
}

// Editors that behave as the common plug-in frameworks' do (plugins/self_resize_editor.h): from
// a callback the host runs (a run-loop timer or descriptor, a main-thread callback, the attach or
// show itself) they ask for a new size, or to be shown, hidden or closed, and go on with their
// window object afterwards; closing the editor frees that object. The application answers by
// closing the editor, acknowledging the plug-in's close, destroying the node or tearing down
// every chain. Whatever it asks takes effect once the plug-in's call has returned, so the
// plug-in never returns into its freed object, and the run loop never lets go of a freed
// handler. Catches teardown carried out from inside the plug-in's own call.
enum class Answer { CloseEditor, AcknowledgeClosed, DestroyNode, DestroyAllChains };

struct SelfResizeCase : test::NamedCase {
    test::EditorFormat format;
    int trigger;
    int request;
    Answer answer;
};

class EditorX11SelfResize : public EditorX11, public ::testing::WithParamInterface<SelfResizeCase> {
protected:
    // The fixture module's record, reset; the module stays loaded while the test runs.
    sorvel_self_resize_record* open_record(const std::string& binary) {
        module_ = load_module_secure(binary);
        if (module_ == nullptr)
            return nullptr;
        auto* record = reinterpret_cast<sorvel_self_resize_record* (*)()>(
            find_module_symbol(module_, "sorvel_test_self_resize_record"))();
        *record = sorvel_self_resize_record{};
        return record;
    }
    void TearDown() override {
        if (module_ != nullptr)
            free_module(module_);
        EditorX11::TearDown();
    }
    ModuleHandle module_ = nullptr;
};

TEST_P(EditorX11SelfResize, TeardownAskedFromThePluginsCallbackWaitsForItsReturn) {
    const SelfResizeCase& c = GetParam();
    const bool clap = c.format == test::EditorFormat::Clap;
    const std::string path =
        test::test_plugin_path(clap ? test::kClapSelfResizeFile : test::kVst3SelfResizeBundle);
    const std::string uid =
        clap ? test::kClapSelfResizeId
             : test::vst3_class_uid_text(test::kVst3SelfResizeBundle, "Sorvel Test Sine");
    sorvel_self_resize_record* const record = open_record(clap ? path : resolve_vst3_binary(path));
    ASSERT_NE(record, nullptr);
    record->request = c.request;

    AudioEngine engine;
    const std::int32_t id = engine.create_plugin_node(path, uid);
    ASSERT_NE(id, 0);
    PluginNode* node = engine.plugin_node(id);
    ASSERT_NE(node, nullptr);
    const NativeWindow parent = windows_->create_window(0, 640, 480);
    int answers = 0;
    const auto answer = [&] {
        ++answers;
        switch (c.answer) {
        case Answer::CloseEditor:
            node->close_editor();
            break;
        case Answer::AcknowledgeClosed:
            node->acknowledge_editor_closed();
            break;
        case Answer::DestroyNode:
            engine.destroy_plugin_node(id);
            break;
        case Answer::DestroyAllChains:
            engine.destroy_all_plugin_chains();
            break;
        }
    };
    node->set_editor_resize_callback([&](int, int) {
        answer();
        return true;
    });

    record->trigger = c.trigger;
    const bool opened = node->open_editor(parent);
    if (c.trigger == SORVEL_SELF_RESIZE_ON_ATTACH) {
        EXPECT_FALSE(opened); // closed while opening
    } else {
        ASSERT_TRUE(opened) << node->last_error();
        // Set after opening: the host itself tells the application that a CLAP editor shows.
        node->set_editor_visibility_callback([&](bool) { answer(); });
        node->set_editor_closed_callback([&] { answer(); });
        // The host runs the editor's callbacks until the application has answered once.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (answers == 0 && std::chrono::steady_clock::now() < deadline) {
            if (clap) {
                // The editor's timer thread asks for a main-thread call; the engine's poll
                // makes it.
                reinterpret_cast<void (*)()>(
                    find_module_symbol(module_, "sorvel_test_self_resize_tick"))();
                engine.poll_plugin_latency_changes();
            } else {
                node->editor_idle();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    EXPECT_EQ(answers, 1);
    EXPECT_GE(record->requests, 1);
    EXPECT_EQ(record->returned_into_freed, 0);
    EXPECT_EQ(record->components_alive, 0);
    if (!clap) {
        EXPECT_EQ(record->unregistered, 1);
    }

    if (c.answer == Answer::DestroyNode || c.answer == Answer::DestroyAllChains) {
        EXPECT_EQ(engine.plugin_node(id), nullptr);
    } else {
        // The node lives on, and a new session opens and closes as usual.
        EXPECT_FALSE(node->editor_attached());
        record->trigger = SORVEL_SELF_RESIZE_NEVER;
        node->set_editor_resize_callback(nullptr);
        node->set_editor_visibility_callback(nullptr);
        node->set_editor_closed_callback(nullptr);
        ASSERT_TRUE(node->open_editor(parent)) << node->last_error();
        EXPECT_EQ(record->components_alive, 1);
        node->close_editor();
        EXPECT_EQ(record->components_alive, 0);
    }
    windows_->destroy_window(parent);
}

// The VST 3 editor asks for a size (the request is always a resize); the CLAP editor for a size,
// to be shown, hidden or closed, from on_main_thread or from inside show().
SelfResizeCase vst3_case(const char* name, int trigger, Answer answer) {
    return {{name}, test::EditorFormat::Vst3, trigger, SORVEL_SELF_REQUEST_RESIZE, answer};
}
SelfResizeCase clap_case(const char* name, int trigger, int request, Answer answer) {
    return {{name}, test::EditorFormat::Clap, trigger, request, answer};
}

INSTANTIATE_TEST_SUITE_P(
    Table, EditorX11SelfResize,
    ::testing::Values(
        vst3_case("Vst3TimerCloses", SORVEL_SELF_RESIZE_ON_TIMER, Answer::CloseEditor),
        vst3_case("Vst3EventCloses", SORVEL_SELF_RESIZE_ON_EVENT, Answer::CloseEditor),
        vst3_case("Vst3AttachCloses", SORVEL_SELF_RESIZE_ON_ATTACH, Answer::CloseEditor),
        vst3_case("Vst3TimerDestroysNode", SORVEL_SELF_RESIZE_ON_TIMER, Answer::DestroyNode),
        vst3_case("Vst3EventDestroysNode", SORVEL_SELF_RESIZE_ON_EVENT, Answer::DestroyNode),
        vst3_case("Vst3TimerTearsDownChains", SORVEL_SELF_RESIZE_ON_TIMER,
                  Answer::DestroyAllChains),
        clap_case("ClapMainThreadResizeCloses", SORVEL_SELF_RESIZE_ON_MAIN_THREAD,
                  SORVEL_SELF_REQUEST_RESIZE, Answer::CloseEditor),
        clap_case("ClapMainThreadShowCloses", SORVEL_SELF_RESIZE_ON_MAIN_THREAD,
                  SORVEL_SELF_REQUEST_SHOW, Answer::CloseEditor),
        clap_case("ClapMainThreadHideCloses", SORVEL_SELF_RESIZE_ON_MAIN_THREAD,
                  SORVEL_SELF_REQUEST_HIDE, Answer::CloseEditor),
        clap_case("ClapMainThreadClosedIsAcknowledged", SORVEL_SELF_RESIZE_ON_MAIN_THREAD,
                  SORVEL_SELF_REQUEST_CLOSED, Answer::AcknowledgeClosed),
        clap_case("ClapShowResizeCloses", SORVEL_SELF_RESIZE_ON_ATTACH, SORVEL_SELF_REQUEST_RESIZE,
                  Answer::CloseEditor),
        clap_case("ClapMainThreadResizeDestroysNode", SORVEL_SELF_RESIZE_ON_MAIN_THREAD,
                  SORVEL_SELF_REQUEST_RESIZE, Answer::DestroyNode),
        clap_case("ClapMainThreadClosedTearsDownChains", SORVEL_SELF_RESIZE_ON_MAIN_THREAD,
                  SORVEL_SELF_REQUEST_CLOSED, Answer::DestroyAllChains)),
    test::CaseName());

INSTANTIATE_TEST_SUITE_P(Format, EditorX11Format,
                         ::testing::Values(test::EditorFormat::Clap, test::EditorFormat::Vst3),
                         ::testing::PrintToStringParamName());

} // namespace
} // namespace sorvel
