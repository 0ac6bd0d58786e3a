/*
 * Declares the abstract interfaces and plain records through which a host and a plug-in's edit
 * controller call each other across a binary boundary. The host reads parameters from the
 * controller by index and then addresses them by id, while user edits travel back through the
 * component handler it installed. For the editor, the controller creates a view, the host gives
 * that view a frame and attaches it to a window, and the view finds the run loop through the
 * frame. Method order fixes the vtable slots and field order fixes the offsets, so neither may be
 * rearranged; the assertions at the end check several record layouts.
 */
#pragma once
// The VST 3 edit-controller side: parameters, the component handler, MIDI mapping, note
// expression, the editor view with its frame and the Linux run loop the frame offers, declared
// by this project in their Linux form.
// See vst3_base.h for the conventions.
#include "engine/plugins/abi/vst3_processing.h"

namespace sorvel::vst3 {

struct ParameterInfo {
    // Bits to be combined in flags; 5 to 14 have no name here, so test single bits rather than
    // comparing the whole value.
    enum ParameterFlags : int32 {
        kNoFlags = 0,
        kCanAutomate = 1 << 0,
        kIsReadOnly = 1 << 1,
        kIsWrapAround = 1 << 2,
        kIsList = 1 << 3,
        kIsHidden = 1 << 4,
        kIsProgramChange = 1 << 15,
        kIsBypass = 1 << 16,
    };
    ParamID id;
    String128 title;
    String128 shortTitle;
    String128 units;
    int32 stepCount;
    // Normalized, so within 0 to 1, whatever plain range the parameter shows to the user.
    ParamValue defaultNormalizedValue;
    UnitID unitId;
    int32 flags;
};

inline constexpr UnitID kRootUnitId = 0;
// All 32 bits set, the largest ParamID, which marks "no parameter" and so can't serve as a real
// id.
inline constexpr ParamID kNoParamId = 0xFFFFFFFFu;

// Single bits, so one restartComponent call can report several changes: kIoChanged |
// kLatencyChanged is 2 + 8 = 10.
enum RestartFlags : int32 {
    kReloadComponent = 1 << 0,
    kIoChanged = 1 << 1,
    kParamValuesChanged = 1 << 2,
    kLatencyChanged = 1 << 3,
    kParamTitlesChanged = 1 << 4,
    kMidiCCAssignmentChanged = 1 << 5,
    kNoteExpressionChanged = 1 << 6,
    kIoTitlesChanged = 1 << 7,
    kPrefetchableSupportChanged = 1 << 8,
    kRoutingInfoChanged = 1 << 9,
    kKeyswitchChanged = 1 << 10,
};

// Implemented by the host and called by the plug-in's controller. An edit is a bracket: beginEdit,
// any number of performEdit calls, then endEdit with the same id, which lets the host treat one
// knob drag as one gesture.
class IComponentHandler : public FUnknown {
public:
    // The 128-bit identity that queryInterface compares; with one digit changed, the other side no
    // longer recognises the interface.
    static constexpr Uid iid = make_uid(0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6);
    virtual tresult beginEdit(ParamID id) = 0;
    virtual tresult performEdit(ParamID id, ParamValue value_normalized) = 0;
    virtual tresult endEdit(ParamID id) = 0;
    virtual tresult restartComponent(int32 flags) = 0;

protected:
    // Protected and non-virtual on purpose: deleting through the interface doesn't compile, as
    // lifetime belongs to the reference count, and a virtual destructor would add vtable entries
    // that the other side doesn't expect.
    ~IComponentHandler() = default;
};

// Holds edges, not a size: the width is right - left and the height bottom - top.
struct ViewRect {
    int32 left;
    int32 top;
    int32 right;
    int32 bottom;
};

inline constexpr const char* kPlatformTypeX11EmbedWindowID = "X11EmbedWindowID";
inline constexpr const char* kEditorViewName = "editor";

// Declared ahead because the view and the frame name each other in their signatures.
class IPlugFrame;

class IPlugView : public FUnknown {
public:
    static constexpr Uid iid = make_uid(0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29);
    virtual tresult isPlatformTypeSupported(FIDString type) = 0;
    // For the X11 type, parent carries the window id itself converted to a pointer, so it must not
    // be dereferenced.
    virtual tresult attached(void* parent, FIDString type) = 0;
    virtual tresult removed() = 0;
    virtual tresult onWheel(float distance) = 0;
    virtual tresult onKeyDown(char16 key, int16 key_code, int16 modifiers) = 0;
    virtual tresult onKeyUp(char16 key, int16 key_code, int16 modifiers) = 0;
    virtual tresult getSize(ViewRect* size) = 0;
    virtual tresult onSize(ViewRect* new_size) = 0;
    virtual tresult onFocus(TBool state) = 0;
    // Comes before attached, because on Linux the view needs the frame to reach the run loop while
    // it sets up its window.
    virtual tresult setFrame(IPlugFrame* frame) = 0;
    virtual tresult canResize() = 0;
    // Both input and output: the view may change the proposed rectangle to one it can accept, so
    // the caller must read it back.
    virtual tresult checkSizeConstraint(ViewRect* rect) = 0;

protected:
    ~IPlugView() = default;
};

class IPlugFrame : public FUnknown {
public:
    static constexpr Uid iid = make_uid(0x367FAF01, 0xAFA94693, 0x8D4DA2A0, 0xED0882A3);
    // Called by the plug-in when it wants another size. The host resizes its window and confirms
    // with the view's onSize, which can happen before this call returns.
    virtual tresult resizeView(IPlugView* view, ViewRect* new_size) = 0;

protected:
    ~IPlugFrame() = default;
};

// Kept apart from IPlugView because it is optional: the host queries the view for it and must cope
// when the query fails.
class IPlugViewContentScaleSupport : public FUnknown {
public:
    using ScaleFactor = float;
    static constexpr Uid iid = make_uid(0x65ED9690, 0x8AC44525, 0x8AADEF7A, 0x72EA703F);
    virtual tresult setContentScaleFactor(ScaleFactor factor) = 0;

protected:
    ~IPlugViewContentScaleSupport() = default;
};

// The Linux run loop: an editor on Linux has no event loop of its own in the host's process,
// so it asks the frame for the host's and registers the file descriptors it waits on (its X
// connection) and its timers there. Every call, and every handler call back, is made on the
// thread that runs the editor.
using FileDescriptor = int;
using TimerInterval = uint64; // milliseconds

class IEventHandler : public FUnknown {
public:
    static constexpr Uid iid = make_uid(0x561E65C9, 0x13A0496F, 0x813A2C35, 0x654D7983);
    // Receives the descriptor so that one handler registered for several can tell which is ready.
    virtual void onFDIsSet(FileDescriptor fd) = 0;

protected:
    ~IEventHandler() = default;
};

class ITimerHandler : public FUnknown {
public:
    static constexpr Uid iid = make_uid(0x10BDD94F, 0x41424774, 0x821FAD8F, 0xECA72CA9);
    virtual void onTimer() = 0;

protected:
    ~ITimerHandler() = default;
};

class IRunLoop : public FUnknown {
public:
    static constexpr Uid iid = make_uid(0x18C35366, 0x97764F1A, 0x9C5B8385, 0x7A871389);
    virtual tresult registerEventHandler(IEventHandler* handler, FileDescriptor fd) = 0;
    // Takes the handler alone, so it can't single out one of several descriptors registered with
    // the same handler.
    virtual tresult unregisterEventHandler(IEventHandler* handler) = 0;
    // Repeats until unregistered; an interval of 20 asks for about 50 calls a second.
    virtual tresult registerTimer(ITimerHandler* handler, TimerInterval milliseconds) = 0;
    virtual tresult unregisterTimer(ITimerHandler* handler) = 0;

protected:
    ~IRunLoop() = default;
};

class IEditController : public IPluginBase {
public:
    static constexpr Uid iid = make_uid(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
    // Receives the state saved by the processing component, so the controller can bring its
    // parameter values in line; setState and getState below carry the controller's own data.
    virtual tresult setComponentState(IBStream* state) = 0;
    virtual tresult setState(IBStream* state) = 0;
    virtual tresult getState(IBStream* state) = 0;
    virtual int32 getParameterCount() = 0;
    // Takes a position from 0 to getParameterCount() - 1, not a ParamID. The id found in info is
    // what the other parameter methods expect, and ids need not be consecutive.
    virtual tresult getParameterInfo(int32 param_index, ParameterInfo& info) = 0;
    // String128 is an array type, so this argument is really a pointer and the text is written
    // into the caller's buffer, which must hold 128 characters.
    virtual tresult getParamStringByValue(ParamID id, ParamValue value_normalized,
                                          String128 string) = 0;
    virtual tresult getParamValueByString(ParamID id, TChar* string,
                                          ParamValue& value_normalized) = 0;
    virtual ParamValue normalizedParamToPlain(ParamID id, ParamValue value_normalized) = 0;
    virtual ParamValue plainParamToNormalized(ParamID id, ParamValue plain_value) = 0;
    virtual ParamValue getParamNormalized(ParamID id) = 0;
    virtual tresult setParamNormalized(ParamID id, ParamValue value) = 0;
    virtual tresult setComponentHandler(IComponentHandler* handler) = 0;
    // Hands the caller a reference that it must release, or null when there is no view of that
    // name; the editor is asked for with kEditorViewName.
    virtual IPlugView* createView(FIDString name) = 0;

protected:
    ~IEditController() = default;
};

class IMidiMapping : public FUnknown {
public:
    static constexpr Uid iid = make_uid(0xDF0FF9F7, 0x49B74669, 0xB63AB732, 0x7ADBF5E5);
    // The controller number may also be kAfterTouch (128) or kPitchBend (129). On success the host
    // sends the MIDI value as a change of parameter id.
    virtual tresult getMidiControllerAssignment(int32 bus_index, int16 channel,
                                                CtrlNumber midi_controller_number, ParamID& id) = 0;

protected:
    ~IMidiMapping() = default;
};

struct NoteExpressionValueDescription {
    NoteExpressionValue defaultValue;
    NoteExpressionValue minimum;
    NoteExpressionValue maximum;
    int32 stepCount;
};

struct NoteExpressionTypeInfo {
    NoteExpressionTypeID typeId;
    String128 title;
    String128 shortTitle;
    String128 units;
    int32 unitId;
    NoteExpressionValueDescription valueDesc;
    ParamID associatedParameterId;
    int32 flags;
};

enum NoteExpressionTypeIDs : NoteExpressionTypeID {
    kVolumeTypeID = 0,
    kPanTypeID = 1,
    kTuningTypeID = 2,
    kVibratoTypeID = 3,
    kExpressionTypeID = 4,
    kBrightnessTypeID = 5,
    kTextTypeID = 6,
    kPhonemeTypeID = 7,
};

// Counts and lists are per bus and channel. getNoteExpressionInfo takes an index, whereas the two
// conversions take the type id which that info returned.
class INoteExpressionController : public FUnknown {
public:
    static constexpr Uid iid = make_uid(0xB7F8F859, 0x41234872, 0x91169581, 0x4F3721A3);
    virtual int32 getNoteExpressionCount(int32 bus_index, int16 channel) = 0;
    virtual tresult getNoteExpressionInfo(int32 bus_index, int16 channel,
                                          int32 note_expression_index,
                                          NoteExpressionTypeInfo& info) = 0;
    virtual tresult getNoteExpressionStringByValue(int32 bus_index, int16 channel,
                                                   NoteExpressionTypeID id,
                                                   NoteExpressionValue value_normalized,
                                                   String128 string) = 0;
    virtual tresult getNoteExpressionValueByString(int32 bus_index, int16 channel,
                                                   NoteExpressionTypeID id, const TChar* string,
                                                   NoteExpressionValue& value_normalized) = 0;

protected:
    ~INoteExpressionController() = default;
};

// The id and three 256-byte strings end at 4 + 768 = 772; stepCount then fills the gap up to 776,
// where the double is aligned without padding.
static_assert(sizeof(ParameterInfo) == 792 && offsetof(ParameterInfo, title) == 4 &&
              offsetof(ParameterInfo, stepCount) == 772 &&
              offsetof(ParameterInfo, defaultNormalizedValue) == 776 &&
              offsetof(ParameterInfo, unitId) == 784 && offsetof(ParameterInfo, flags) == 788);
static_assert(sizeof(ViewRect) == 16);
// Three doubles and an int32 make 28 bytes, rounded up to 32 by the doubles' alignment.
static_assert(sizeof(NoteExpressionValueDescription) == 32);
static_assert(sizeof(NoteExpressionTypeInfo) == 816 &&
              offsetof(NoteExpressionTypeInfo, valueDesc) == 776 &&
              offsetof(NoteExpressionTypeInfo, associatedParameterId) == 808);

} // namespace sorvel::vst3
