/*
 * Checks the objects a VST3 host hands to plug-ins, by calling them through their interfaces as a
 * plug-in would. The shared host context is a single uncounted object that also creates messages
 * and attribute lists, which are counted and end with their last release. The component handler
 * passes edits and restart flags on to targets wired in beforehand. The block containers hold
 * events and parameter points within capacity set aside in advance, refusing or dropping what does
 * not fit. The memory stream is a growing byte buffer with a seek position, and the last test
 * shares one attribute list between two threads.
 */
#include "engine/plugins/vst3/host_objects.h"

#include "support/case_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

using namespace vst3;
using vst3_host::BasicComponentHandler;
using vst3_host::BasicHostContext;
using vst3_host::shared_host_context;

// ---- host context --------------------------------------------------------------------------

TEST(Vst3HostContext, NamesTheHostInAClearedString128) {
    String128 name;
    // The array is filled with a visible character first, so that zeros after the name prove the
    // call cleared them.
    std::fill(std::begin(name), std::end(name), u'x');
    ASSERT_EQ(shared_host_context().getName(name), kResultOk);
    EXPECT_EQ(std::u16string(name), u"Sorvel Studio");
    // The name has 13 characters and its terminator sits at index 13, so the tail to check runs
    // from 14 to 127.
    EXPECT_TRUE(std::all_of(name + 14, name + 128, [](char16 c) { return c == 0; }));
}

TEST(Vst3HostContext, BothViewsAreOneUncountedObject) {
    BasicHostContext& host = shared_host_context();
    void* app = nullptr;
    void* support = nullptr;
    void* unknown = nullptr;
    ASSERT_EQ(host.queryInterface(IHostApplication::iid.data(), &app), kResultOk);
    ASSERT_EQ(host.queryInterface(IPlugInterfaceSupport::iid.data(), &support), kResultOk);
    ASSERT_EQ(host.queryInterface(FUnknown::iid.data(), &unknown), kResultOk);
    // The object has two interface bases whose addresses can differ, so each result is compared
    // with the matching cast and not with the address of the object itself.
    EXPECT_EQ(app, static_cast<IHostApplication*>(&host));
    // A query for FUnknown must give one fixed pointer, because COM-style callers compare it to
    // tell whether two interfaces belong to the same object.
    EXPECT_EQ(unknown, app);
    EXPECT_EQ(support, static_cast<IPlugInterfaceSupport*>(&host));
    auto* via_support = static_cast<IPlugInterfaceSupport*>(support);
    void* back = nullptr;
    // The way back from the second view must lead to the same first view.
    EXPECT_EQ(via_support->queryInterface(IHostApplication::iid.data(), &back), kResultOk);
    EXPECT_EQ(back, app);
    // The count is a constant 1, so the three queries above need no matching releases and a stray
    // release cannot end the shared object.
    EXPECT_EQ(host.addRef(), 1u);
    EXPECT_EQ(via_support->release(), 1u);

    // The pointer starts out non-null so that the check for null proves the refused query wrote to
    // it.
    void* none = &host;
    EXPECT_EQ(host.queryInterface(IComponentHandler::iid.data(), &none), kNoInterface);
    EXPECT_EQ(none, nullptr);
    // With no place to store the result, the call is an argument error even though the interface
    // itself is supported.
    EXPECT_EQ(host.queryInterface(IHostApplication::iid.data(), nullptr), kInvalidArgument);
    EXPECT_EQ(&shared_host_context(), &host);
}

struct SupportCase : test::NamedCase {
    Uid iid;
    tresult expected;
};

class Vst3HostInterfaceSupport : public ::testing::TestWithParam<SupportCase> {};

// The question is which plug-in side interfaces the host makes use of, which is separate from what
// queryInterface on the context returns.
TEST_P(Vst3HostInterfaceSupport, AnswersExactlyTheSixInterfaces) {
    EXPECT_EQ(shared_host_context().isPlugInterfaceSupported(GetParam().iid.data()),
              GetParam().expected);
}

// The last two rows are genuine VST3 interfaces outside the supported set, so an implementation
// that says yes to everything fails.
INSTANTIATE_TEST_SUITE_P(
    Table, Vst3HostInterfaceSupport,
    ::testing::Values(SupportCase{{"ConnectionPoint"}, IConnectionPoint::iid, kResultTrue},
                      SupportCase{
                          {"ContextRequirements"}, IProcessContextRequirements::iid, kResultTrue},
                      SupportCase{{"MidiMapping"}, IMidiMapping::iid, kResultTrue},
                      SupportCase{{"NoteExpression"}, INoteExpressionController::iid, kResultTrue},
                      SupportCase{{"PlugView"}, IPlugView::iid, kResultTrue},
                      SupportCase{{"ContentScale"}, IPlugViewContentScaleSupport::iid, kResultTrue},
                      SupportCase{{"ComponentHandlerIsNot"}, IComponentHandler::iid, kResultFalse},
                      SupportCase{{"EditControllerIsNot"}, IEditController::iid, kResultFalse}),
    test::CaseName());

TEST(Vst3HostContext, CreatesAMessageWithItsOwnAttributeList) {
    void* obj = nullptr;
    // createInstance takes the class to create and the interface wanted on it as two separate ids.
    // For a plain message both are the same.
    TUID cid, iid;
    std::memcpy(cid, IMessage::iid.data(), 16);
    std::memcpy(iid, IMessage::iid.data(), 16);
    ASSERT_EQ(shared_host_context().createInstance(cid, iid, &obj), kResultOk);
    auto* message = static_cast<IMessage*>(obj);
    // A new message has no id, and that reads as null and not as an empty string.
    EXPECT_EQ(message->getMessageID(), nullptr);
    message->setMessageID("hello");
    EXPECT_STREQ(message->getMessageID(), "hello");
    // Setting null is allowed and takes the message back to having no id.
    message->setMessageID(nullptr);
    EXPECT_EQ(message->getMessageID(), nullptr);
    // The list is borrowed from the message: the test takes no reference and does not release it.
    IAttributeList* attributes = message->getAttributes();
    ASSERT_NE(attributes, nullptr);
    EXPECT_EQ(attributes->setInt("n", 7), kResultOk);
    // The caller holds the only reference: one more and two releases end the message.
    EXPECT_EQ(message->addRef(), 2u);
    EXPECT_EQ(message->release(), 1u);
    EXPECT_EQ(message->release(), 0u);
}

TEST(Vst3HostContext, RefusedInterfaceLeavesNothingBehind) {
    // Any non-null value will do here. It lets the later check tell a pointer set to null from one
    // left alone.
    void* obj = &obj;
    TUID cid, iid;
    std::memcpy(cid, IMessage::iid.data(), 16);
    // The class can be created but does not offer this interface, so the object has to be made and
    // then given up again.
    std::memcpy(iid, IAttributeList::iid.data(), 16);
    EXPECT_EQ(shared_host_context().createInstance(cid, iid, &obj), kNoInterface);
    EXPECT_EQ(obj, nullptr); // the new message was destroyed (ASan would report a leak)
    // This id names an interface for which the host context creates no object, so the refusal
    // comes from the class and not from the interface.
    std::memcpy(cid, IBStream::iid.data(), 16);
    obj = &obj;
    EXPECT_EQ(shared_host_context().createInstance(cid, iid, &obj), kNoInterface);
    EXPECT_EQ(obj, nullptr);
    EXPECT_EQ(shared_host_context().createInstance(cid, iid, nullptr), kInvalidArgument);
    // The interface id still holds IAttributeList from above, so changing the class id alone makes
    // the pair valid.
    std::memcpy(cid, IAttributeList::iid.data(), 16);
    ASSERT_EQ(shared_host_context().createInstance(cid, iid, &obj), kResultOk);
    EXPECT_EQ(static_cast<IAttributeList*>(obj)->release(), 0u);
}

// ---- attribute list --------------------------------------------------------------------------

class Vst3AttributeList : public ::testing::Test {
protected:
    void SetUp() override {
        TUID cid, iid;
        std::memcpy(cid, IAttributeList::iid.data(), 16);
        std::memcpy(iid, IAttributeList::iid.data(), 16);
        void* obj = nullptr;
        // A fatal failure here skips the test body, but googletest still calls TearDown, which is
        // why that checks the pointer before the release.
        ASSERT_EQ(shared_host_context().createInstance(cid, iid, &obj), kResultOk);
        list = static_cast<IAttributeList*>(obj);
    }
    void TearDown() override {
        if (list)
            list->release();
    }
    // The fixture owns exactly one reference. A test that takes another must release it itself, or
    // the list outlives TearDown.
    IAttributeList* list = nullptr;
};

TEST_F(Vst3AttributeList, ValuesAreTypedAndReplacedWhole) {
    int64 i = 0;
    double d = 0;
    EXPECT_EQ(list->setInt("a", -5), kResultOk);
    EXPECT_EQ(list->getInt("a", i), kResultOk);
    EXPECT_EQ(i, -5);
    // A recognisable value goes in first, so that the refused read can be seen to leave it alone.
    d = 3.5;
    // The entry holds an integer, and reading it as a float is refused and not converted.
    EXPECT_EQ(list->getFloat("a", d), kResultFalse);
    EXPECT_EQ(d, 3.5); // untouched
    // An id has one value whatever its type, so storing a float removes the integer -5 that was
    // there.
    EXPECT_EQ(list->setFloat("a", 0.25), kResultOk);
    EXPECT_EQ(list->getFloat("a", d), kResultOk);
    EXPECT_EQ(d, 0.25);
    i = 9;
    EXPECT_EQ(list->getInt("a", i), kResultFalse);
    EXPECT_EQ(i, 9);
    EXPECT_EQ(list->getInt("A", i), kResultFalse); // ids are case-sensitive
}

TEST_F(Vst3AttributeList, MissingOrEmptyIdsAreInvalid) {
    int64 i = 0;
    EXPECT_EQ(list->setInt(nullptr, 1), kInvalidArgument);
    EXPECT_EQ(list->setInt("", 1), kInvalidArgument);
    // An empty id is an argument error even when reading. An id that is well formed but absent
    // gives kResultFalse instead.
    EXPECT_EQ(list->getInt("", i), kInvalidArgument);
    EXPECT_EQ(list->setString("s", nullptr), kInvalidArgument);
    // Null data is wrong here because the size is 4. With size 0 the same null is accepted, as the
    // binary test shows.
    EXPECT_EQ(list->setBinary("b", nullptr, 4), kInvalidArgument);
}

struct GetStringCase : test::NamedCase {
    // The size counts bytes while the text is made of two-byte units, so half of it, rounded down,
    // is the room including the terminator.
    uint32 size_in_bytes;
    tresult expected;
    // Used for successful cases only. For a refused one the test checks that the buffer kept its
    // fill.
    std::u16string text;
};

// The parameter comes in through WithParamInterface because TestWithParam would bring a second
// googletest Test base beside the one from the fixture.
class Vst3AttributeListGetString : public Vst3AttributeList,
                                   public ::testing::WithParamInterface<GetStringCase> {};

TEST_P(Vst3AttributeListGetString, CopiesWhatFitsAndTerminates) {
    ASSERT_EQ(list->setString("s", u"hello"), kResultOk);
    TChar buffer[16];
    // The fill character shows whether a refused call wrote anything, and a missing terminator
    // would let it appear in the text.
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(list->getString("s", buffer, GetParam().size_in_bytes), GetParam().expected);
    if (GetParam().expected == kResultOk)
        EXPECT_EQ(std::u16string(buffer), GetParam().text);
    else
        EXPECT_EQ(buffer[0], u'#');
}

// Seven bytes hold three whole units, so two letters and the terminator fit and the result is
// "he". Twelve bytes are exactly five letters and the terminator. One byte cannot even hold the
// terminator and is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, Vst3AttributeListGetString,
    ::testing::Values(GetStringCase{{"OneByteIsInvalid"}, 1, kInvalidArgument, u""},
                      GetStringCase{{"TwoBytesOnlyTerminate"}, 2, kResultOk, u""},
                      GetStringCase{{"FourBytesOneUnit"}, 4, kResultOk, u"h"},
                      GetStringCase{{"OddSizeRoundsDown"}, 7, kResultOk, u"he"},
                      GetStringCase{{"ExactFit"}, 12, kResultOk, u"hello"},
                      GetStringCase{{"Roomy"}, 32, kResultOk, u"hello"}),
    test::CaseName());

TEST_F(Vst3AttributeList, BinaryIsCopiedAndEmptyBinaryHasNoData) {
    std::vector<std::uint8_t> bytes = {1, 2, 3};
    ASSERT_EQ(list->setBinary("b", bytes.data(), 3), kResultOk);
    // The source changes after the call, so reading back 1 and not 9 proves the list keeps its own
    // copy.
    bytes[0] = 9;
    const void* data = nullptr;
    uint32 size = 0;
    ASSERT_EQ(list->getBinary("b", data, size), kResultOk);
    ASSERT_EQ(size, 3u);
    EXPECT_EQ(static_cast<const std::uint8_t*>(data)[0], 1);
    // Storing empty data replaces the three bytes and leaves the entry in place: the read below
    // succeeds with a null pointer and size 0, unlike the read of a missing id.
    ASSERT_EQ(list->setBinary("b", nullptr, 0), kResultOk);
    ASSERT_EQ(list->getBinary("b", data, size), kResultOk);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(list->getBinary("missing", data, size), kResultFalse);
}

TEST_F(Vst3AttributeList, QueryAddsAReference) {
    void* obj = nullptr;
    ASSERT_EQ(list->queryInterface(FUnknown::iid.data(), &obj), kResultOk);
    EXPECT_EQ(obj, list);
    // The query raised the count to 2, so this release gives back its reference and leaves the
    // fixture's.
    EXPECT_EQ(list->release(), 1u);
    EXPECT_EQ(list->queryInterface(IMessage::iid.data(), &obj), kNoInterface);
    // The pointer still held the list from the first query, so null here shows that a refused
    // query clears it.
    EXPECT_EQ(obj, nullptr);
    EXPECT_EQ(list->queryInterface(IMessage::iid.data(), nullptr), kInvalidArgument);
}

// ---- component handler ---------------------------------------------------------------------

struct EditRecorder {
    std::vector<std::pair<ParamID, ParamValue>> edits;
    // Stands in for a ring with no room left: push then refuses and records nothing.
    bool full = false;
    // The handler calls a plain function with an untyped owner, so this is static and gets its
    // recorder back by a cast. The owner passed to wire must therefore be an EditRecorder.
    static bool push(void* owner, ParamID id, ParamValue value) {
        auto* self = static_cast<EditRecorder*>(owner);
        if (self->full)
            return false;
        self->edits.emplace_back(id, value);
        return true;
    }
};

// The table covers both edges of the normalised range from 0 to 1, and the values that cannot be
// clamped in a meaningful way.
struct PerformEditCase : test::NamedCase {
    double value;
    tresult expected;
    double queued; // NaN: nothing queued
};

class Vst3ComponentHandlerEdit : public ::testing::TestWithParam<PerformEditCase> {};

TEST_P(Vst3ComponentHandlerEdit, ClampsFiniteValuesAndRefusesOthers) {
    EditRecorder recorder;
    BasicComponentHandler handler;
    // The first argument holds the restart flags, unused here, and the second pairs the owner with
    // the function that receives the edits.
    handler.wire({}, {&recorder, &EditRecorder::push});
    EXPECT_EQ(handler.performEdit(3, GetParam().value), GetParam().expected);
    // NaN compares unequal even to itself, so the marker has to be found with isnan.
    if (std::isnan(GetParam().queued)) {
        EXPECT_TRUE(recorder.edits.empty());
    } else {
        ASSERT_EQ(recorder.edits.size(), 1u);
        EXPECT_EQ(recorder.edits[0].first, 3u);
        EXPECT_EQ(recorder.edits[0].second, GetParam().queued);
    }
}

// Serves both as the NaN fed to the handler and as the marker in the expected column for nothing
// queued.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Values outside the range but finite are pulled to the nearest edge, so 1.7 becomes 1.0. Infinity
// is refused and not treated as a very large value.
INSTANTIATE_TEST_SUITE_P(
    Table, Vst3ComponentHandlerEdit,
    ::testing::Values(PerformEditCase{{"InRange"}, 0.25, kResultOk, 0.25},
                      PerformEditCase{{"AboveOneClamps"}, 1.7, kResultOk, 1.0},
                      PerformEditCase{{"BelowZeroClamps"}, -0.2, kResultOk, 0.0},
                      PerformEditCase{{"NaNRefused"}, kNone, kResultFalse, kNone},
                      PerformEditCase{{"InfinityRefused"}, kInf, kResultFalse, kNone},
                      PerformEditCase{{"MinusInfinityRefused"}, -kInf, kResultFalse, kNone}),
    test::CaseName());

TEST(Vst3ComponentHandler, RefusesWithoutOwnerOrWithAFullRing) {
    BasicComponentHandler unwired;
    // A handler that was never wired has nowhere to put the edit and says so with its result,
    // without failing in any other way.
    EXPECT_EQ(unwired.performEdit(0, 0.5), kResultFalse);
    EditRecorder recorder;
    recorder.full = true;
    BasicComponentHandler handler;
    handler.wire({}, {&recorder, &EditRecorder::push});
    // The sink's refusal comes back to the caller as kResultFalse, so a dropped edit is not
    // reported as done.
    EXPECT_EQ(handler.performEdit(0, 0.5), kResultFalse);
    // The begin and end of a gesture succeed even though the ring is full, because they queue
    // nothing.
    EXPECT_EQ(handler.beginEdit(0), kResultOk);
    EXPECT_EQ(handler.endEdit(0), kResultOk);
    EXPECT_TRUE(recorder.edits.empty());
}

struct RestartCase : test::NamedCase {
    int32 flags;
    // One expected state for each flag, in the order in which the flags are wired.
    bool latency, io, values, titles;
};

class Vst3ComponentHandlerRestart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(Vst3ComponentHandlerRestart, RaisesOnlyTheFourFlags) {
    std::atomic<bool> latency{false}, io{false}, values{false}, titles{false};
    BasicComponentHandler handler;
    // The order of the pointers matters: latency, io, values, titles. All four have the same type,
    // so the compiler would not notice a swap.
    handler.wire({&latency, &io, &values, &titles}, {});
    EXPECT_EQ(handler.restartComponent(GetParam().flags), kResultOk);
    EXPECT_EQ(latency.exchange(false), GetParam().latency);
    EXPECT_EQ(io.exchange(false), GetParam().io);
    EXPECT_EQ(values.exchange(false), GetParam().values);
    EXPECT_EQ(titles.exchange(false), GetParam().titles);
}

// The value -1 has every bit set, so it raises all four flags along with bits that have no target.
// Bits without a flag are ignored, and the call still succeeds.
INSTANTIATE_TEST_SUITE_P(
    Table, Vst3ComponentHandlerRestart,
    ::testing::Values(
        RestartCase{{"ReloadChangesNothing"}, kReloadComponent, false, false, false, false},
        RestartCase{{"Latency"}, kLatencyChanged, true, false, false, false},
        RestartCase{{"Io"}, kIoChanged, false, true, false, false},
        RestartCase{{"Values"}, kParamValuesChanged, false, false, true, false},
        RestartCase{{"Titles"}, kParamTitlesChanged, false, false, false, true},
        RestartCase{{"AllBits"}, -1, true, true, true, true},
        RestartCase{{"OtherBitsIgnored"},
                    kMidiCCAssignmentChanged | kNoteExpressionChanged | kRoutingInfoChanged,
                    false,
                    false,
                    false,
                    false}),
    test::CaseName());

TEST(Vst3ComponentHandler, UnsetFlagTargetsAreSkipped) {
    std::atomic<bool> io{false};
    BasicComponentHandler handler;
    handler.wire({nullptr, &io, nullptr, nullptr}, {});
    // Both changes arrive in one call. The latency change has no flag to raise, and that must not
    // keep the io flag from being raised.
    EXPECT_EQ(handler.restartComponent(kLatencyChanged | kIoChanged), kResultOk);
    EXPECT_TRUE(io.load());
}

// ---- block containers ------------------------------------------------------------------------

Event note_on(int32 offset, int16 pitch) {
    // The braces zero the rest of the event, so the fields not set here have defined values.
    Event e{};
    e.sampleOffset = offset;
    e.type = Event::kNoteOnEvent;
    e.noteOn.pitch = pitch;
    e.noteOn.velocity = 1.0f;
    return e;
}

TEST(Vst3EventList, RefusesEverythingBeforeCapacityIsReserved) {
    vst3_host::SimpleEventList list;
    Event e = note_on(0, 60);
    // The list does not grow by itself: adding without a reservation is refused, not answered with
    // an allocation.
    EXPECT_EQ(list.addEvent(e), kOutOfMemory);
    EXPECT_EQ(list.getEventCount(), 0);
}

TEST(Vst3EventList, RefusesThe513thEventAndKeepsCapacityWhenCleared) {
    vst3_host::SimpleEventList list;
    list.reserve(512);
    for (int i = 0; i < 512; ++i) {
        // The pitch wraps at 128 to stay within the MIDI range, while the offset stays unique and
        // identifies the event later.
        Event e = note_on(i, static_cast<int16>(i % 128));
        ASSERT_EQ(list.addEvent(e), kResultOk) << i;
    }
    Event extra = note_on(600, 1);
    EXPECT_EQ(list.addEvent(extra), kOutOfMemory);
    EXPECT_EQ(list.getEventCount(), 512);
    Event got{};
    EXPECT_EQ(list.getEvent(511, got), kResultOk);
    EXPECT_EQ(got.sampleOffset, 511);
    // The limit for reading is the number of events held. Index 512 is one past the last, and a
    // negative index is refused as well.
    EXPECT_EQ(list.getEvent(512, got), kInvalidArgument);
    EXPECT_EQ(list.getEvent(-1, got), kInvalidArgument);
    list.clear();
    EXPECT_EQ(list.getEventCount(), 0);
    // Adding works again without another reserve, so clearing drops the events and keeps the
    // capacity.
    EXPECT_EQ(list.addEvent(extra), kResultOk);
}

TEST(Vst3ParamValueQueue, AddPointKeepsOffsetOrderAndOnePointPerOffset) {
    vst3_host::SimpleParamValueQueue queue;
    queue.assign(42);
    EXPECT_EQ(queue.getParameterId(), 42u);
    int32 index = -1;
    for (int32 i = 0; i < 16; ++i) {
        // Offsets run from 100 down to 85, so each new point belongs in front. Afterwards index j
        // holds offset 85 + j and the queue has its full 16 points.
        ASSERT_EQ(queue.addPoint(100 - i, i / 16.0, index), kResultOk);
        EXPECT_EQ(index, 0); // each lands ahead of the later offsets
    }
    ASSERT_EQ(queue.addPoint(90, 0.99, index), kResultOk); // an offset already held
    // Offset 90 sits at index 90 - 85 = 5. Its value is replaced and the count stays at 16.
    EXPECT_EQ(index, 5);
    // Offset 7 goes to the front, the others move up by one and the point at offset 100 falls off
    // the end. That is why 90 is found at index 6 below and 99 at index 15.
    ASSERT_EQ(queue.addPoint(7, 0.5, index), kResultOk); // a full queue loses its last point
    EXPECT_EQ(index, 0);
    EXPECT_EQ(queue.getPointCount(), 16);
    int32 offset = 0;
    double value = 0;
    ASSERT_EQ(queue.getPoint(0, offset, value), kResultOk);
    EXPECT_EQ(offset, 7);
    ASSERT_EQ(queue.getPoint(6, offset, value), kResultOk);
    EXPECT_EQ(offset, 90);
    EXPECT_EQ(value, 0.99);
    ASSERT_EQ(queue.getPoint(15, offset, value), kResultOk);
    EXPECT_EQ(offset, 99);
    EXPECT_EQ(queue.getPoint(16, offset, value), kResultFalse);
    EXPECT_EQ(queue.getPoint(-1, offset, value), kResultFalse);
}

// The host's own insertions keep a queue in offset order with at most one point per offset,
// where the later value stands: points added in order replace the value at their offset,
// leading points (edits from before the block) go at offset 0 ahead of the block's points, a
// newer edit replacing the older and the block's own point at offset 0 superseding both.
struct QueueStep {
    enum Kind : std::uint8_t { InOrder, Leading, Clamp, MakeLeading } kind;
    // Leading and MakeLeading steps ignore this.
    int32 offset; // the point's offset, or the last frame for Clamp
    // Clamp and MakeLeading steps ignore this.
    double value;
};

struct QueueOrderCase : test::NamedCase {
    std::vector<QueueStep> steps;
    // Pairs of offset and value, listed in queue order because the test compares them by index.
    std::vector<std::pair<int32, double>> expected;
};

class Vst3ParamValueQueueOrder : public ::testing::TestWithParam<QueueOrderCase> {};

// The steps are replayed on one fresh queue and just the final content is compared, so a case
// describes a whole sequence and not single calls.
TEST_P(Vst3ParamValueQueueOrder, HostInsertionsKeepOffsetOrder) {
    vst3_host::SimpleParamValueQueue queue;
    queue.assign(3);
    for (const QueueStep& step : GetParam().steps) {
        if (step.kind == QueueStep::InOrder)
            queue.add_point_in_order(step.offset, step.value);
        else if (step.kind == QueueStep::Leading)
            queue.add_leading_point(step.value);
        else if (step.kind == QueueStep::Clamp)
            queue.clamp_offsets(step.offset);
        else
            queue.make_leading();
    }
    const auto& expected = GetParam().expected;
    // The count is a fatal check because the loop below uses the same index for the expected list.
    ASSERT_EQ(queue.getPointCount(), static_cast<int32>(expected.size()));
    for (int32 i = 0; i < queue.getPointCount(); ++i) {
        int32 offset = -1;
        double value = -1;
        ASSERT_EQ(queue.getPoint(i, offset, value), kResultOk);
        EXPECT_EQ(offset, expected[static_cast<std::size_t>(i)].first) << i;
        EXPECT_EQ(value, expected[static_cast<std::size_t>(i)].second) << i;
    }
}

std::vector<QueueOrderCase> queue_order_cases() {
    using S = QueueStep;
    // In the clamp case, offsets 300 and 900 both land on 255 and the later value, 0.3, is kept.
    // In the flush case, the points at 0 and 40 shrink to one leading point with value 0.2, which
    // the next leading edit replaces with 0.5.
    std::vector<QueueOrderCase> cases = {
        {{"LaterOffsetGivenFirst"},
         {{S::InOrder, 100, 0.1}, {S::InOrder, 0, 0.2}, {S::InOrder, 50, 0.3}},
         {{0, 0.2}, {50, 0.3}, {100, 0.1}}},
        {{"EqualOffsetsKeepTheLaterValue"},
         {{S::InOrder, 8, 0.1}, {S::InOrder, 8, 0.2}},
         {{8, 0.2}}},
        {{"ANewerLeadingEditReplacesTheOlder"},
         {{S::InOrder, 30, 0.2}, {S::Leading, 0, 0.3}, {S::Leading, 0, 0.4}},
         {{0, 0.4}, {30, 0.2}}},
        {{"TheBlocksOwnPointAtZeroSupersedesEdits"},
         {{S::InOrder, 0, 0.1}, {S::InOrder, 30, 0.2}, {S::Leading, 0, 0.3}, {S::Leading, 0, 0.4}},
         {{0, 0.1}, {30, 0.2}}},
        {{"ABlockPointAtZeroReplacesALeadingEdit"},
         {{S::Leading, 0, 0.3}, {S::InOrder, 0, 0.1}, {S::Leading, 0, 0.4}},
         {{0, 0.1}}},
        {{"ClampMovesLatePointsOntoTheLastFrame"},
         {{S::InOrder, 10, 0.1},
          {S::InOrder, 300, 0.2},
          {S::InOrder, 900, 0.3},
          {S::Clamp, 255, 0}},
         {{10, 0.1}, {255, 0.3}}},
        {{"AFlushLeavesTheLastValueLeading"},
         {{S::Leading, 0, 0.1},
          {S::InOrder, 40, 0.2},
          {S::MakeLeading, 0, 0},
          {S::Leading, 0, 0.5}},
         {{0, 0.5}}},
    };
    // Full queues: an early point pushes the last one out; a point after all overwrites it.
    QueueOrderCase full{{"FullQueueLosesItsLastPoint"}, {}, {}};
    // Sixteen points at offsets 10 to 25 fill the queue exactly. Sixteenths are exact in binary,
    // so the values can be compared for equality.
    for (int32 i = 0; i < 16; ++i)
        full.steps.push_back({S::InOrder, 10 + i, i / 16.0});
    // The seventeenth point goes to offset 0 and pushes out offset 25, which leaves 10 to 24
    // behind it.
    full.steps.push_back({S::Leading, 0, 0.9});
    full.expected.push_back({0, 0.9});
    for (int32 i = 0; i < 15; ++i)
        full.expected.push_back({10 + i, i / 16.0});
    cases.push_back(full);
    // The steps are copied with the leading edit still at their end, and the next line swaps that
    // one for a point after all the others.
    QueueOrderCase last{{"FullQueueKeepsTheNewestLastPoint"}, full.steps, {}};
    last.steps.back() = {S::InOrder, 500, 0.9};
    for (int32 i = 0; i < 15; ++i)
        last.expected.push_back({10 + i, i / 16.0});
    // Offset 500 takes the last place and overwrites 25: when the queue is full, the most recent
    // final value counts for more than the one before it.
    last.expected.push_back({500, 0.9});
    cases.push_back(last);
    QueueOrderCase leading{{"SeventeenLeadingEditsLeaveTheNewest"}, {}, {}};
    // Each edit replaces the one before, so the queue never gets past one point and the last
    // value, 16/16 = 1.0, remains.
    for (int32 i = 0; i < 17; ++i)
        leading.steps.push_back({S::Leading, 0, i / 16.0});
    leading.expected.push_back({0, 1.0});
    cases.push_back(leading);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, Vst3ParamValueQueueOrder, ::testing::ValuesIn(queue_order_cases()),
                         test::CaseName());

TEST(Vst3EventList, ClampMovesLateEventsOntoTheLastFrameInQueueOrder) {
    vst3_host::SimpleEventList list;
    list.reserve(4);
    for (const int32 offset : {3, 256, 1000}) {
        Event e = note_on(offset, 60);
        ASSERT_EQ(list.addEvent(e), kResultOk);
    }
    list.clamp_offsets(255);
    Event got{};
    // With 255 as the last frame, 256 and 1000 both become 255. Unlike parameter points, events on
    // the same frame are all kept, in the order they were added.
    const int32 expected[] = {3, 255, 255};
    for (int32 i = 0; i < 3; ++i) {
        ASSERT_EQ(list.getEvent(i, got), kResultOk);
        EXPECT_EQ(got.sampleOffset, expected[i]) << i;
    }
}

TEST(Vst3ParameterChanges, HandsOutPooledQueuesByIdUntilThePoolIsExhausted) {
    vst3_host::SimpleParameterChanges changes;
    int32 index = -1;
    ParamID id = 5;
    // With no queues in the pool there is nothing to hand out. The index is still set to 0, so the
    // null pointer is what tells the caller.
    EXPECT_EQ(changes.addParameterData(id, index), nullptr); // empty pool
    EXPECT_EQ(index, 0);
    changes.resize_pool(2);
    IParamValueQueue* a = changes.addParameterData(id, index);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(index, 0);
    int32 point = 0;
    a->addPoint(0, 0.5, point);
    // Asking again for an id in use returns its queue, so edits to one parameter gather in one
    // place.
    EXPECT_EQ(changes.addParameterData(id, index), a);
    EXPECT_EQ(index, 0);
    ParamID other = 9;
    IParamValueQueue* b = changes.addParameterData(other, index);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(b->getPointCount(), 0);
    ParamID third = 11;
    // A value other than 0 goes in so that the 0 below is known to come from the failed call.
    index = 7;
    EXPECT_EQ(changes.addParameterData(third, index), nullptr);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(changes.getParameterCount(), 2);
    EXPECT_EQ(changes.getParameterData(1), b);
    // Data is looked up by position among the queues in use, not by parameter id, so with two in
    // use index 2 is already outside.
    EXPECT_EQ(changes.getParameterData(2), nullptr);
    EXPECT_EQ(changes.getParameterData(-1), nullptr);

    // Resetting returns the queues to the pool without freeing them. Queue pointers taken earlier,
    // such as a, then stand for whichever parameter is handed that queue next.
    changes.reset();
    EXPECT_EQ(changes.getParameterCount(), 0);
    EXPECT_EQ(changes.getParameterData(0), nullptr);
    IParamValueQueue* again = changes.addParameterData(third, index);
    ASSERT_EQ(again, a); // the first pool queue, reassigned with no points
    EXPECT_EQ(again->getParameterId(), 11u);
    // The queue held a point at 0.5 for parameter 5 before the reset. It must not show up under
    // parameter 11.
    EXPECT_EQ(again->getPointCount(), 0);
}

TEST(Vst3BlockContainers, AnswerTheirOwnInterfaceWithoutCounting) {
    vst3_host::SimpleEventList events;
    vst3_host::SimpleParameterChanges changes;
    void* obj = nullptr;
    EXPECT_EQ(events.queryInterface(IEventList::iid.data(), &obj), kResultOk);
    EXPECT_EQ(obj, static_cast<IEventList*>(&events));
    // A count that never moves lets these containers live on the stack, as here, whatever a
    // plug-in does with references.
    EXPECT_EQ(events.addRef(), 1u);
    EXPECT_EQ(changes.queryInterface(IParameterChanges::iid.data(), &obj), kResultOk);
    // Each container answers for its own interface, and asking for the other one's is refused with
    // a cleared pointer.
    EXPECT_EQ(changes.queryInterface(IEventList::iid.data(), &obj), kNoInterface);
    EXPECT_EQ(obj, nullptr);
}

// ---- memory stream -----------------------------------------------------------------------------

// Streams are heap objects released by their user; this keeps each test's reference.
struct StreamRef {
    explicit StreamRef(MemoryStream* s) : stream(s) {}
    // Gives back the reference that came with creation. The stream deletes itself on its last
    // release, so it must come from new and must not be deleted here.
    ~StreamRef() { stream->release(); }
    MemoryStream* operator->() const { return stream; }
    MemoryStream* stream;
};

TEST(Vst3MemoryStream, SeekPastTheEndThenWriteFillsTheGapWithZeros) {
    StreamRef s(new MemoryStream({1, 2, 3, 4}));
    int64 pos = -1;
    // The stream has 4 bytes, so 10 past its end is position 14. Seeking alone does not make it
    // longer.
    ASSERT_EQ(s->seek(10, IBStream::kIBSeekEnd, &pos), kResultOk);
    EXPECT_EQ(pos, 14);
    std::uint8_t data[2] = {7, 8};
    int32 written = 0;
    ASSERT_EQ(s->write(data, 2, &written), kResultOk);
    EXPECT_EQ(written, 2);
    // The write starts at 14, so bytes 4 to 13 become ten zeros, and the position ends at 14 + 2 =
    // 16.
    const std::vector<std::uint8_t> expected = {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 8};
    EXPECT_EQ(s->bytes(), expected);
    EXPECT_EQ(s->tell(&pos), kResultOk);
    EXPECT_EQ(pos, 16);
}

struct SeekCase : test::NamedCase {
    // The position before the tested seek, set from the beginning of the stream.
    int64 start;
    int64 offset;
    int32 mode;
    tresult expected;
    // For a refused seek this is the starting position, as a failure must not move the stream.
    int64 position;
};

class Vst3MemoryStreamSeek : public ::testing::TestWithParam<SeekCase> {};

TEST_P(Vst3MemoryStreamSeek, MovesFromTheGivenOrigin) {
    StreamRef s(new MemoryStream({1, 2, 3, 4, 5, 6, 7, 8}));
    ASSERT_EQ(s->seek(GetParam().start, IBStream::kIBSeekSet, nullptr), kResultOk);
    int64 reported = -1;
    EXPECT_EQ(s->seek(GetParam().offset, GetParam().mode, &reported), GetParam().expected);
    int64 pos = -1;
    s->tell(&pos);
    EXPECT_EQ(pos, GetParam().position);
    // The reported position is compared for successful seeks only. What a refused one leaves in it
    // is not part of this test.
    if (GetParam().expected == kResultOk) {
        EXPECT_EQ(reported, GetParam().position);
    }
}

constexpr int64 kMax64 = std::numeric_limits<int64>::max();

// The stream has 8 bytes, so -2 from the end is 6. Targets before the start are clamped to 0,
// while 100 is kept although it lies past the end. From position 8, adding the largest 64-bit
// value would overflow, which is refused and not clamped.
INSTANTIATE_TEST_SUITE_P(
    Table, Vst3MemoryStreamSeek,
    ::testing::Values(
        SeekCase{{"Set"}, 0, 3, IBStream::kIBSeekSet, kResultOk, 3},
        SeekCase{{"Cur"}, 2, 3, IBStream::kIBSeekCur, kResultOk, 5},
        SeekCase{{"End"}, 0, -2, IBStream::kIBSeekEnd, kResultOk, 6},
        SeekCase{{"NegativeClampsToZero"}, 4, -5, IBStream::kIBSeekSet, kResultOk, 0},
        SeekCase{{"NegativeCurClampsToZero"}, 4, -9, IBStream::kIBSeekCur, kResultOk, 0},
        SeekCase{{"PastEndIsKept"}, 0, 100, IBStream::kIBSeekSet, kResultOk, 100},
        SeekCase{{"UnknownModeRefused"}, 2, 0, 3, kInvalidArgument, 2},
        SeekCase{{"OverflowRefused"}, 8, kMax64, IBStream::kIBSeekCur, kInvalidArgument, 8}),
    test::CaseName());

TEST(Vst3MemoryStream, ReadsWhatIsLeftAndNothingPastTheEnd) {
    StreamRef s(new MemoryStream({1, 2, 3}));
    std::uint8_t buffer[8] = {};
    int32 got = -1;
    ASSERT_EQ(s->read(buffer, 2, &got), kResultOk);
    EXPECT_EQ(got, 2);
    // Eight bytes are asked for and one is left: a short read succeeds and reports the true count.
    ASSERT_EQ(s->read(buffer, 8, &got), kResultOk);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(buffer[0], 3);
    // The end of the stream is no error either. The caller recognises it by a count of 0.
    ASSERT_EQ(s->read(buffer, 8, &got), kResultOk);
    EXPECT_EQ(got, 0);
    s->seek(50, IBStream::kIBSeekSet, nullptr);
    // A position far past the end reads like the end itself, and the count pointer may be null.
    ASSERT_EQ(s->read(buffer, 8, nullptr), kResultOk);
    EXPECT_EQ(s->read(nullptr, 1, &got), kInvalidArgument);
    EXPECT_EQ(s->read(buffer, -1, &got), kInvalidArgument);
    EXPECT_EQ(s->write(nullptr, 1, &got), kInvalidArgument);
    EXPECT_EQ(s->write(buffer, -1, &got), kInvalidArgument);
    EXPECT_EQ(s->tell(nullptr), kInvalidArgument);
}

// The address sanitizer aborts on an allocation this size instead of failing it.
#if !defined(__SANITIZE_ADDRESS__)
TEST(Vst3MemoryStream, WriteFarPastAnyMemoryIsRefusedNotThrown) {
    StreamRef s(new MemoryStream());
    // The seek to about 4.6e18 succeeds because it reserves nothing. The memory is first needed by
    // the write.
    ASSERT_EQ(s->seek(kMax64 / 2, IBStream::kIBSeekSet, nullptr), kResultOk);
    std::uint8_t byte = 1;
    // The buffer would have to grow to more bytes than can be allocated. The failure must come
    // back as a result code, since an exception must not cross the plug-in interface.
    EXPECT_EQ(s->write(&byte, 1, nullptr), kOutOfMemory);
    EXPECT_TRUE(s->bytes().empty());
}
#endif

TEST(Vst3MemoryStream, QueryCountsAndTheLastReleaseFrees) {
    auto* s = new MemoryStream();
    void* obj = nullptr;
    ASSERT_EQ(s->queryInterface(IBStream::iid.data(), &obj), kResultOk);
    EXPECT_EQ(obj, static_cast<IBStream*>(s));
    // The count starts at 1 and the query makes it 2, so this release leaves the stream alive. The
    // refused query below adds nothing, which lets the final release reach 0.
    EXPECT_EQ(s->release(), 1u);
    EXPECT_EQ(s->queryInterface(IAttributeList::iid.data(), &obj), kNoInterface);
    EXPECT_EQ(obj, nullptr);
    EXPECT_EQ(s->release(), 0u); // ASan reports a leak or double free otherwise
}

// Catches a list or count that is not safe to share: two plug-in threads writing, reading
// and taking references of one list, the last release (on either thread) freeing it.
TEST(Vst3AttributeListConcurrency, TwoThreadsShareOneList) {
    TUID cid, iid;
    std::memcpy(cid, IAttributeList::iid.data(), 16);
    std::memcpy(iid, IAttributeList::iid.data(), 16);
    void* obj = nullptr;
    ASSERT_EQ(shared_host_context().createInstance(cid, iid, &obj), kResultOk);
    auto* list = static_cast<IAttributeList*>(obj);
    constexpr int kRounds = 20000;
    // The count is now 2: the reference from creation goes to one thread and this one to the
    // other. It is taken before either thread starts, so neither can free the list under the
    // other.
    list->addRef(); // one reference per thread
    auto work = [list](const char* id, std::int64_t base) {
        std::int64_t seen = 0;
        for (int i = 0; i < kRounds; ++i) {
            list->setInt(id, base + i);
            // Both threads write this same id, so they contend for one entry as well as for the
            // list as a whole.
            list->setString("shared", u"text");
            // Each thread reads an id that it alone writes, so it must see its own latest value
            // whatever the other thread does.
            list->getInt(id, seen);
            list->addRef();
            list->release();
        }
        // For the second thread this is 1,000,000 + 20,000 - 1 = 1,019,999. The bases lie so far
        // apart that a value from the other thread could not pass.
        EXPECT_EQ(seen, base + kRounds - 1);
        // Whichever thread gets here last frees the list, so nothing may touch it after this line.
        list->release();
    };
    std::thread a(work, "a", 0);
    std::thread b(work, "b", 1'000'000);
    a.join();
    b.join(); // the list is gone now; ASan reports a leak or a use after free otherwise
}

} // namespace
} // namespace sorvel
