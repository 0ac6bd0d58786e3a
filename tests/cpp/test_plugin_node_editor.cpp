// Plug-in editor sessions through the node, on the fake window system: the owning UI thread,
// the parent-window check, the session cap, and the CLAP gui and VST 3 view behind them with
// their frames' answers.
#include "engine/platform/thread.h"
#include "engine/platform/window_fake.h"
#include "engine/plugins/plugin_node.h"
#include "tests/cpp/fixtures/recorder_editor_rig.h"
#include "tests/cpp/fixtures/test_plugins.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/stderr_capture.h"
#include "tests/cpp/support/window_system_guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace sorvel {
namespace {

constexpr const char* kHwndText =
    "attach_editor_view refused: parent handle is not a valid host-owned HWND";

// The recorder editor of a format in a node, with its editor record, on a fake display.
struct EditorRig {
    FakeWindowSystem windows;
    test::WindowSystemGuard guard{windows};
    // Before the load: the record is reset here and then counts the new plug-in's editor.
    test::EditorRecord record;
    PluginNode node;
    NativeWindow parent = 0;

    explicit EditorRig(test::EditorFormat format = test::EditorFormat::Clap) : record(format) {
        const test::RecorderEditorPlugin plugin = test::recorder_editor_plugin(format);
        EXPECT_TRUE(node.load_plugin(plugin.path, plugin.id)) << node.last_error();
        EXPECT_TRUE(node.prepare(48000, 256));
        parent = windows.create_window(0, 800, 600);
    }
    sorvel_rec_gui& gui() { return record.gui(); }
};

// Where the formats differ under the same session.
struct FormatCase : test::NamedCase {
    test::EditorFormat format;
    const char* api;       // what the editor was created or attached for
    int hides_when_hidden; // a view has no visibility of its own
    int asks_per_resize;   // the frame tells the application of a view's nested request too
};

class PluginNodeEditorFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PluginNodeEditorFormat, SessionOpensResizesAndCloses) {
    const FormatCase& c = GetParam();
    EditorRig rig(c.format);
    EXPECT_TRUE(rig.node.has_editor());
    ASSERT_TRUE(rig.node.create_editor_view());
    // The VST 3 answer to has_editor comes from a view made and let go at once.
    EXPECT_EQ(rig.gui().create_count - rig.gui().destroy_count, 1);
    EXPECT_EQ(rig.node.owner_ui_thread(), current_thread_token());
    ASSERT_TRUE(rig.node.attach_editor_view(rig.parent, 2.0));
    EXPECT_EQ(rig.gui().parent, rig.parent);
    EXPECT_STREQ(rig.gui().api, c.api);
    EXPECT_EQ(rig.gui().show_count, 1);
    EXPECT_EQ(rig.gui().scale_sets, 1);
    EXPECT_TRUE(rig.node.editor_attached());
    EXPECT_EQ(rig.node.editor_sessions_opened(), 1u);
    EXPECT_TRUE(rig.node.attach_editor_view(rig.parent)); // already attached
    EXPECT_EQ(rig.gui().set_parent_count, 1);
    EXPECT_EQ(rig.node.editor_sessions_opened(), 1u);

    EXPECT_TRUE(rig.node.editor_can_resize());
    EXPECT_EQ(rig.node.editor_size().width, 400);
    EXPECT_EQ(rig.node.editor_size().height, 300);
    int asked_w = 0, asked_h = 0, asks = 0;
    rig.node.set_editor_resize_callback([&](int w, int h) {
        asked_w = w;
        asked_h = h;
        ++asks;
        return true;
    });
    EXPECT_TRUE(rig.node.call_editor_resize_callback(1, 2));
    asks = 0;
    const EditorSize applied = rig.node.resize_editor(517, 389);
    EXPECT_EQ(applied.width, 510); // the editor's own size steps
    EXPECT_EQ(applied.height, 380);
    EXPECT_EQ(asked_w, 510);
    EXPECT_EQ(asked_h, 380);
    EXPECT_EQ(asks, c.asks_per_resize);
    // The editor asks back for the size from inside its own resize: answered yes, and the
    // size is not applied a second time.
    EXPECT_EQ(rig.gui().set_size_count, 1);
    EXPECT_EQ(rig.gui().echo_accepted, 1);
    EXPECT_EQ(rig.node.editor_size().width, 510);
    EXPECT_FALSE(rig.node.set_editor_content_scale(0.0));
    EXPECT_TRUE(rig.node.set_editor_content_scale(1.5));
    EXPECT_EQ(rig.gui().scale_sets, 2);
    EXPECT_TRUE(rig.node.set_editor_visible(false));
    EXPECT_EQ(rig.gui().hide_count, c.hides_when_hidden);

    rig.gui().resizable = 0;
    EXPECT_FALSE(rig.node.editor_can_resize());
    EXPECT_EQ(rig.node.resize_editor(600, 600).width, 510);
    EXPECT_EQ(rig.gui().set_size_count, 1);

    rig.node.close_editor();
    EXPECT_EQ(rig.gui().destroy_count, rig.gui().create_count);
    EXPECT_FALSE(rig.node.editor_attached());
    EXPECT_EQ(rig.node.owner_ui_thread(), 0u);
    EXPECT_THROW(rig.node.call_editor_resize_callback(1, 1), std::bad_function_call);
}

// A refused attach leaves no editor behind and no session counted; the next one opens.
TEST_P(PluginNodeEditorFormat, RefusedAttachIsUndone) {
    EditorRig rig(GetParam().format);
    rig.gui().refuse_set_parent = 1;
    EXPECT_FALSE(rig.node.open_editor(rig.parent));
    EXPECT_EQ(rig.gui().set_parent_count, 1);
    EXPECT_EQ(rig.gui().show_count, 0);
    EXPECT_EQ(rig.gui().destroy_count, rig.gui().create_count);
    EXPECT_FALSE(rig.node.editor_attached());
    EXPECT_EQ(rig.node.owner_ui_thread(), 0u);
    EXPECT_EQ(rig.node.editor_sessions_opened(), 0u);

    rig.gui().refuse_set_parent = 0;
    ASSERT_TRUE(rig.node.open_editor(rig.parent));
    EXPECT_EQ(rig.gui().show_count, 1);
    EXPECT_EQ(rig.node.editor_sessions_opened(), 1u);
    rig.node.close_editor();
    EXPECT_EQ(rig.gui().destroy_count, rig.gui().create_count);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PluginNodeEditorFormat,
    ::testing::Values(FormatCase{{"Clap"}, test::EditorFormat::Clap, "x11", 1, 1},
                      FormatCase{{"Vst3"}, test::EditorFormat::Vst3, "X11EmbedWindowID", 0, 2}),
    test::CaseName{});

// A parent that is 0, belongs to another process or is gone is refused before the plug-in
// sees it.
struct ParentCase : test::NamedCase {
    std::function<NativeWindow(FakeWindowSystem&)> make;
};

class PluginNodeEditorParent : public ::testing::TestWithParam<ParentCase> {};

TEST_P(PluginNodeEditorParent, InvalidParentIsRefused) {
    EditorRig rig;
    const NativeWindow parent = GetParam().make(rig.windows);
    test::StderrCapture capture;
    EXPECT_FALSE(rig.node.open_editor(parent));
    const std::string printed = capture.text();
    EXPECT_EQ(rig.node.last_error(), kHwndText);
    EXPECT_NE(printed.find(std::string("[sorvel] PluginNode::attach_editor_view: ") + kHwndText),
              std::string::npos)
        << printed;
    EXPECT_EQ(rig.gui().set_parent_count, 0);
    EXPECT_FALSE(rig.node.editor_attached());
    EXPECT_EQ(rig.node.owner_ui_thread(), 0u);
    EXPECT_EQ(rig.node.editor_sessions_opened(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PluginNodeEditorParent,
    ::testing::Values(ParentCase{{"Null"}, [](FakeWindowSystem&) { return NativeWindow{0}; }},
                      ParentCase{
                          {"OtherProcess"},
                          [](FakeWindowSystem& w) { return w.add_foreign_window(100, 100); }},
                      ParentCase{{"Destroyed"},
                                 [](FakeWindowSystem& w) {
                                     const NativeWindow gone = w.create_window(0, 100, 100);
                                     w.destroy_window(gone);
                                     return gone;
                                 }}),
    test::CaseName{});

TEST(PluginNodeEditor, LifecycleOffTheOwningThreadIsRefused) {
    EditorRig rig;
    ASSERT_TRUE(rig.node.create_editor_view());
    bool attached = true, visible = true;
    EditorSize size{1, 1};
    std::string attach_error, visible_error, close_error;
    std::thread other([&] {
        attached = rig.node.attach_editor_view(rig.parent);
        attach_error = rig.node.last_error();
        size = rig.node.editor_size();
        visible = rig.node.set_editor_visible(true);
        visible_error = rig.node.last_error();
        test::StderrCapture capture;
        rig.node.close_editor();
        close_error = capture.text();
    });
    other.join();
    EXPECT_FALSE(attached);
    EXPECT_EQ(attach_error,
              "attach_editor_view refused: editor lifecycle called off its owning UI thread");
    EXPECT_EQ(size.width, 0);
    EXPECT_EQ(size.height, 0);
    EXPECT_FALSE(visible);
    EXPECT_EQ(visible_error,
              "set_editor_visible refused: editor lifecycle called off its owning UI thread");
    EXPECT_NE(close_error.find("[sorvel] PluginNode::close_editor: close_editor refused"),
              std::string::npos);
    EXPECT_EQ(rig.gui().set_parent_count, 0);
    EXPECT_EQ(rig.gui().destroy_count, 0);
    rig.node.close_editor(); // the owner still can
    EXPECT_EQ(rig.gui().destroy_count, 1);
}

TEST(PluginNodeEditor, AThreadGivenTheOwnersKernelIdIsRefused) {
    // Catches the owner named by its kernel id: a later thread that the kernel gives the same id
    // (the seam plays it while the owner lives) passed the owner check and ran the editor.
    EditorRig rig;
    ASSERT_TRUE(rig.node.create_editor_view());
    const std::uint32_t owner_id = current_thread_id();
    bool attached = true;
    std::string error;
    std::thread other([&] {
        assume_thread_id_for_test(owner_id);
        attached = rig.node.attach_editor_view(rig.parent);
        error = rig.node.last_error();
        test::StderrCapture capture;
        rig.node.close_editor();
    });
    other.join();
    EXPECT_FALSE(attached);
    EXPECT_EQ(error,
              "attach_editor_view refused: editor lifecycle called off its owning UI thread");
    EXPECT_EQ(rig.gui().set_parent_count, 0);
    EXPECT_EQ(rig.gui().destroy_count, 0);
    rig.node.close_editor();
    EXPECT_EQ(rig.gui().destroy_count, 1);
}

struct LimitCase : test::NamedCase {
    std::uint32_t limit;
    bool third_opens;
};

class PluginNodeEditorLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(PluginNodeEditorLimit, SessionsAreCappedPerLoad) {
    EditorRig rig;
    rig.node.set_editor_session_limit(GetParam().limit);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(rig.node.open_editor(rig.parent)) << "session " << i;
        rig.node.close_editor();
    }
    EXPECT_EQ(rig.node.create_editor_view(), GetParam().third_opens);
    if (!GetParam().third_opens) {
        EXPECT_EQ(rig.node.last_error(),
                  "native editor session limit reached for this plug-in; using the generic "
                  "parameter editor prevents measured memory growth until the plug-in is "
                  "reloaded");
    }
    EXPECT_EQ(rig.node.editor_sessions_opened(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Table, PluginNodeEditorLimit,
                         ::testing::Values(LimitCase{{"LimitTwo"}, 2, false},
                                           LimitCase{{"NoLimit"}, 0, true}),
                         test::CaseName{});

// Nodes without a native editor: the VST 3 gain has no view, a placeholder has no
// plug-in. Visibility is not a failure for them.
TEST(PluginNodeEditor, NodesWithoutEditorAnswerAsWithoutBackEnd) {
    FakeWindowSystem windows;
    test::WindowSystemGuard guard(windows);
    const NativeWindow parent = windows.create_window(0, 300, 200);
    PluginNode vst3;
    ASSERT_TRUE(
        vst3.load_plugin(test::test_plugin_path(test::kVst3GainBundle),
                         test::vst3_class_uid_text(test::kVst3GainBundle, "Sorvel Test Gain")));
    PluginNode placeholder;
    placeholder.load_offline_placeholder("/p/Gone.vst3", "", "", "", "", false, false);
    for (PluginNode* node : {&vst3, &placeholder}) {
        EXPECT_FALSE(node->has_editor());
        EXPECT_FALSE(node->create_editor_view());
        EXPECT_FALSE(node->open_editor(parent));
        EXPECT_FALSE(node->attach_editor_view(parent));
        EXPECT_TRUE(node->set_editor_visible(true));
        EXPECT_FALSE(node->set_editor_content_scale(0.0));
        EXPECT_FALSE(node->editor_can_resize());
        EXPECT_EQ(node->resize_editor(100, 100).width, 0);
        EXPECT_EQ(node->owner_ui_thread(), 0u);
        node->close_editor();
    }
}

// The window helpers answer for existing windows of this process only.
TEST(NativeWindow, HandleValidityFollowsTheWindowSystem) {
    FakeWindowSystem windows;
    test::WindowSystemGuard guard(windows);
    const NativeWindow own = windows.create_window(0, 10, 10);
    const NativeWindow child = windows.create_window(own, 5, 5);
    const NativeWindow foreign = windows.add_foreign_window(10, 10);
    EXPECT_TRUE(native_view_handle_valid(own));
    EXPECT_TRUE(set_native_view_clips_to_bounds(child));
    EXPECT_FALSE(native_view_handle_valid(0));
    EXPECT_FALSE(native_view_handle_valid(foreign));
    EXPECT_FALSE(set_native_view_clips_to_bounds(foreign));
    EXPECT_TRUE(windows.resize_window(own, 20, 30));
    EXPECT_FALSE(windows.resize_window(own, 0, 30));
    windows.destroy_window(own);
    EXPECT_FALSE(native_view_handle_valid(own));
    EXPECT_FALSE(native_view_handle_valid(child)); // gone with its parent
}

} // namespace
} // namespace sorvel
