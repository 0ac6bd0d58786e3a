/*
 * Declares the processing half of the plug-in boundary: the component with its buses and state,
 * the audio processor, and the records passed for one block. The host negotiates arrangements and
 * sets up rate and block size, activates the component, switches processing on and then calls
 * process repeatedly. A single ProcessData gathers audio buffers, parameter changes, events and
 * transport for that call, mostly by pointer. Both sides read these structures straight from
 * memory, so types and order are part of the contract; the closing assertions check many of the
 * sizes and offsets.
 */
#pragma once
// The VST 3 component and audio-processing interfaces and the records of one processing
// block (bus buffers, parameter changes, events, the process context), declared by this
// project in their Linux form. See vst3_base.h for the conventions.
#include "engine/plugins/abi/vst3_base.h"

namespace sorvel::vst3 {

using MediaType = int32;
using BusDirection = int32;
using BusType = int32;
using IoMode = int32;
using SpeakerArrangement = uint64;
using Speaker = uint64;
using ParamID = uint32;
using ParamValue = double;
using SampleRate = double;
using Sample32 = float;
using Sample64 = double;
using TSamples = int64;
using TQuarterNotes = double;
using CtrlNumber = int16;
using NoteExpressionTypeID = uint32;
using NoteExpressionValue = double;
using UnitID = int32;

enum MediaTypes : MediaType { kAudio = 0, kEvent = 1 };
enum BusDirections : BusDirection { kInput = 0, kOutput = 1 };
enum BusTypes : BusType { kMain = 0, kAux = 1 };
enum IoModes : IoMode { kSimple = 0, kAdvanced = 1, kOfflineProcessing = 2 };
enum ProcessModes : int32 { kRealtime = 0, kPrefetch = 1, kOffline = 2 };
// Selects the sample type, and with it the member of the AudioBusBuffers union that may be read.
enum SymbolicSampleSizes : int32 { kSample32 = 0, kSample64 = 1 };

inline constexpr uint32 kNoTail = 0;
// A marker rather than a length: adding it to a 32-bit sample position would wrap around.
inline constexpr uint32 kInfiniteTail = 0xFFFFFFFFu;

namespace speaker {
inline constexpr Speaker kSpeakerL = 1ull << 0;
inline constexpr Speaker kSpeakerR = 1ull << 1;
// Mono has a speaker of its own and is not the left one, so kMono is 0x80000 while kStereo is 1 |
// 2 = 3. An arrangement's channel count is its number of set bits.
inline constexpr Speaker kSpeakerM = 1ull << 19;
} // namespace speaker
namespace speaker_arr {
inline constexpr SpeakerArrangement kEmpty = 0;
inline constexpr SpeakerArrangement kMono = speaker::kSpeakerM;
inline constexpr SpeakerArrangement kStereo = speaker::kSpeakerL | speaker::kSpeakerR;
} // namespace speaker_arr

struct BusInfo {
    enum BusFlags : uint32 { kDefaultActive = 1 << 0, kIsControlVoltage = 1 << 1 };
    MediaType mediaType;
    BusDirection direction;
    int32 channelCount;
    String128 name;
    BusType busType;
    uint32 flags;
};

struct RoutingInfo {
    MediaType mediaType;
    int32 busIndex;
    int32 channel;
};

// The processing side of a plug-in, driven by the host. Buses are addressed by media type,
// direction and index together, so index 0 exists separately for audio inputs, audio outputs and
// event inputs.
class IComponent : public IPluginBase {
public:
    static constexpr Uid iid = make_uid(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
    // TUID is an array type, so the callee writes the class id into the caller's storage; the host
    // uses it to create the matching edit controller.
    virtual tresult getControllerClassId(TUID class_id) = 0;
    virtual tresult setIoMode(IoMode mode) = 0;
    virtual int32 getBusCount(MediaType type, BusDirection dir) = 0;
    virtual tresult getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus) = 0;
    virtual tresult getRoutingInfo(RoutingInfo& in_info, RoutingInfo& out_info) = 0;
    virtual tresult activateBus(MediaType type, BusDirection dir, int32 index, TBool state) = 0;
    // Brackets the time in which blocks may be processed; setup and bus arrangements are to be
    // settled while the component is inactive.
    virtual tresult setActive(TBool state) = 0;
    virtual tresult setState(IBStream* state) = 0;
    virtual tresult getState(IBStream* state) = 0;

protected:
    ~IComponent() = default;
};

// ---- one processing block ----------------------------------------------------------------------

struct ProcessSetup {
    int32 processMode;
    int32 symbolicSampleSize;
    int32 maxSamplesPerBlock;
    SampleRate sampleRate;
};

struct AudioBusBuffers {
    int32 numChannels;
    // One bit per channel, bit 0 for the first: a value of 3 marks both channels of a stereo bus
    // as silent.
    uint64 silenceFlags;
    // Both members share one pointer, and nothing in this record says which applies;
    // symbolicSampleSize in the setup and in ProcessData decides.
    union {
        Sample32** channelBuffers32;
        Sample64** channelBuffers64;
    };
};

struct Chord {
    uint8 keyNote;
    uint8 rootNote;
    int16 chordMask;
};

struct FrameRate {
    uint32 framesPerSecond;
    uint32 flags;
};

// Transport and time for one block. Most fields are meaningful only when their bit in state is
// set, so a reader must test kTempoValid before it uses tempo. sampleRate and projectTimeSamples
// have no such bit.
struct ProcessContext {
    enum StatesAndFlags : uint32 {
        kPlaying = 1 << 1,
        kCycleActive = 1 << 2,
        kRecording = 1 << 3,
        kSystemTimeValid = 1 << 8,
        kProjectTimeMusicValid = 1 << 9,
        kTempoValid = 1 << 10,
        kBarPositionValid = 1 << 11,
        kCycleValid = 1 << 12,
        kTimeSigValid = 1 << 13,
        kSmpteValid = 1 << 14,
        kClockValid = 1 << 15,
        kContTimeValid = 1 << 17,
        kChordValid = 1 << 18,
    };
    // Mixes what the transport is doing with which fields are filled: playing with a valid tempo
    // is 2 + 1024 = 1026.
    uint32 state;
    double sampleRate;
    TSamples projectTimeSamples;
    int64 systemTime;
    TSamples continousTimeSamples;
    TQuarterNotes projectTimeMusic;
    TQuarterNotes barPositionMusic;
    TQuarterNotes cycleStartMusic;
    TQuarterNotes cycleEndMusic;
    double tempo;
    int32 timeSigNumerator;
    int32 timeSigDenominator;
    Chord chord;
    int32 smpteOffsetSubframes;
    FrameRate frameRate;
    int32 samplesToNextClock;
};

// MIDI controller numbers beyond the 128 MIDI controllers.
enum ControllerNumbers : CtrlNumber { kAfterTouch = 128, kPitchBend = 129, kCountCtrlNumber = 130 };

struct NoteOnEvent {
    int16 channel;
    int16 pitch;
    float tuning;
    float velocity;
    int32 length;
    int32 noteId;
};

// Not a prefix of NoteOnEvent: the float after pitch is velocity here but tuning there, so the two
// can't be read through a common layout.
struct NoteOffEvent {
    int16 channel;
    int16 pitch;
    float velocity;
    int32 noteId;
    float tuning;
};

struct DataEvent {
    enum DataTypes : uint32 { kMidiSysEx = 0 };
    uint32 size;
    uint32 type;
    // Points to size bytes outside the event. Copying the event copies only this pointer, so data
    // needed after the block must be copied separately.
    const uint8* bytes;
};

struct PolyPressureEvent {
    int16 channel;
    int16 pitch;
    float pressure;
    int32 noteId;
};

struct NoteExpressionValueEvent {
    NoteExpressionTypeID typeId;
    int32 noteId;
    NoteExpressionValue value;
};

// The largest payload: 12 bytes of fields, 4 of padding and an 8-byte pointer make 24, which sets
// the size of the union in Event.
struct NoteExpressionTextEvent {
    NoteExpressionTypeID typeId;
    int32 noteId;
    uint32 textLen;
    const TChar* text;
};

struct ChordEvent {
    int16 root;
    int16 bassNote;
    int16 mask;
    uint16 textLen;
    const TChar* text;
};

struct ScaleEvent {
    int16 root;
    int16 mask;
    uint16 textLen;
    const TChar* text;
};

struct LegacyMIDICCOutEvent {
    uint8 controlNumber;
    int8 channel;
    int8 value;
    int8 value2;
};

// A common header followed by a payload. type alone tells which union member is filled, so check
// it first and skip values you don't know.
struct Event {
    enum EventFlags : uint16 {
        kIsLive = 1 << 0,
        kUserReserved1 = 1 << 14,
        kUserReserved2 = 1 << 15
    };
    enum EventTypes : uint16 {
        kNoteOnEvent = 0,
        kNoteOffEvent = 1,
        kDataEvent = 2,
        kPolyPressureEvent = 3,
        kNoteExpressionValueEvent = 4,
        kNoteExpressionTextEvent = 5,
        kChordEvent = 6,
        kScaleEvent = 7,
        kLegacyMIDICCOutEvent = 65535,
    };
    int32 busIndex;
    // Counted in samples from the start of the current block, not from the start of the project.
    int32 sampleOffset;
    TQuarterNotes ppqPosition;
    uint16 flags;
    uint16 type;
    union {
        NoteOnEvent noteOn;
        NoteOffEvent noteOff;
        DataEvent data;
        PolyPressureEvent polyPressure;
        NoteExpressionValueEvent noteExpressionValue;
        NoteExpressionTextEvent noteExpressionText;
        ChordEvent chord;
        ScaleEvent scale;
        LegacyMIDICCOutEvent midiCCOut;
    };
};

class IEventList : public FUnknown {
public:
    static constexpr Uid iid = make_uid(0x3A2C4214, 0x346349FE, 0xB2C4F397, 0xB9695A44);
    virtual int32 getEventCount() = 0;
    // Fills the caller's Event, but text and byte pointers inside it still refer to memory owned
    // elsewhere.
    virtual tresult getEvent(int32 index, Event& e) = 0;
    virtual tresult addEvent(Event& e) = 0;

protected:
    ~IEventList() = default;
};

// The changes of one parameter within one block, as points of sample offset and normalized value.
class IParamValueQueue : public FUnknown {
public:
    static constexpr Uid iid = make_uid(0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA);
    virtual ParamID getParameterId() = 0;
    virtual int32 getPointCount() = 0;
    virtual tresult getPoint(int32 index, int32& sample_offset, ParamValue& value) = 0;
    // index is an output: it receives the position at which the point was placed.
    virtual tresult addPoint(int32 sample_offset, ParamValue value, int32& index) = 0;

protected:
    ~IParamValueQueue() = default;
};

// Holds one queue per changed parameter. The index used here is a position in this list, so the
// parameter itself is known only through the queue's getParameterId.
class IParameterChanges : public FUnknown {
public:
    static constexpr Uid iid = make_uid(0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D);
    virtual int32 getParameterCount() = 0;
    virtual IParamValueQueue* getParameterData(int32 index) = 0;
    virtual IParamValueQueue* addParameterData(const ParamID& id, int32& index) = 0;

protected:
    ~IParameterChanges() = default;
};

// All that one process call works on, valid only during that call. numInputs and numOutputs count
// buses, the lengths of the two arrays, not channels. A call with numSamples of 0 carries no audio
// but can still deliver parameter changes.
struct ProcessData {
    int32 processMode;
    int32 symbolicSampleSize;
    int32 numSamples;
    int32 numInputs;
    int32 numOutputs;
    AudioBusBuffers* inputs;
    AudioBusBuffers* outputs;
    IParameterChanges* inputParameterChanges;
    IParameterChanges* outputParameterChanges;
    IEventList* inputEvents;
    IEventList* outputEvents;
    ProcessContext* processContext;
};

class IAudioProcessor : public FUnknown {
public:
    static constexpr Uid iid = make_uid(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
    virtual tresult setBusArrangements(SpeakerArrangement* inputs, int32 num_ins,
                                       SpeakerArrangement* outputs, int32 num_outs) = 0;
    virtual tresult getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr) = 0;
    virtual tresult canProcessSampleSize(int32 symbolic_sample_size) = 0;
    virtual uint32 getLatencySamples() = 0;
    // Belongs before setActive(true); a new rate or block size requires deactivating the component
    // first.
    virtual tresult setupProcessing(ProcessSetup& setup) = 0;
    // Called after activation and before the first block, then again with false before
    // deactivation.
    virtual tresult setProcessing(TBool state) = 0;
    virtual tresult process(ProcessData& data) = 0;
    virtual uint32 getTailSamples() = 0;

protected:
    ~IAudioProcessor() = default;
};

class IProcessContextRequirements : public FUnknown {
public:
    // Bit positions differ from ProcessContext::StatesAndFlags: kNeedTempo is 64 but kTempoValid
    // is 1024, the number that means kNeedTransportState here. The two sets must not be mixed.
    enum Flags : uint32 {
        kNeedSystemTime = 1 << 0,
        kNeedContinousTimeSamples = 1 << 1,
        kNeedProjectTimeMusic = 1 << 2,
        kNeedBarPositionMusic = 1 << 3,
        kNeedCycleMusic = 1 << 4,
        kNeedSamplesToNextClock = 1 << 5,
        kNeedTempo = 1 << 6,
        kNeedTimeSignature = 1 << 7,
        kNeedChord = 1 << 8,
        kNeedFrameRate = 1 << 9,
        kNeedTransportState = 1 << 10,
    };
    static constexpr Uid iid = make_uid(0x2A654303, 0xEF764E3D, 0x95B5FE83, 0x730EF6D0);
    virtual uint32 getProcessContextRequirements() = 0;

protected:
    ~IProcessContextRequirements() = default;
};

// 12 bytes of integers plus a 256-byte name put busType at 268, with no padding anywhere.
static_assert(sizeof(BusInfo) == 276 && offsetof(BusInfo, name) == 12 &&
              offsetof(BusInfo, busType) == 268 && offsetof(BusInfo, flags) == 272);
static_assert(sizeof(RoutingInfo) == 12);
// Three int32 fields take 12 bytes, and 4 bytes of padding align the double at 16.
static_assert(sizeof(ProcessSetup) == 24 && offsetof(ProcessSetup, sampleRate) == 16);
static_assert(sizeof(AudioBusBuffers) == 24 && offsetof(AudioBusBuffers, silenceFlags) == 8 &&
              offsetof(AudioBusBuffers, channelBuffers32) == 16);
static_assert(sizeof(ProcessContext) == 112 && offsetof(ProcessContext, sampleRate) == 8 &&
              offsetof(ProcessContext, tempo) == 72 &&
              offsetof(ProcessContext, timeSigNumerator) == 80 &&
              offsetof(ProcessContext, chord) == 88 && offsetof(ProcessContext, frameRate) == 96 &&
              offsetof(ProcessContext, samplesToNextClock) == 104);
static_assert(sizeof(NoteOnEvent) == 20 && sizeof(NoteOffEvent) == 16 && sizeof(DataEvent) == 16);
static_assert(sizeof(NoteExpressionTextEvent) == 24 && sizeof(LegacyMIDICCOutEvent) == 4);
// The header ends at 20 and the union starts at 24 for its pointers and doubles; 24 + 24 gives 48.
static_assert(sizeof(Event) == 48 && offsetof(Event, ppqPosition) == 8 &&
              offsetof(Event, flags) == 16 && offsetof(Event, type) == 18 &&
              offsetof(Event, noteOn) == 24);
// Five int32 fields end at 20, the pointers start at 24, and seven of them reach 80.
static_assert(sizeof(ProcessData) == 80 && offsetof(ProcessData, inputs) == 24 &&
              offsetof(ProcessData, inputParameterChanges) == 40 &&
              offsetof(ProcessData, inputEvents) == 56 &&
              offsetof(ProcessData, processContext) == 72);

} // namespace sorvel::vst3
