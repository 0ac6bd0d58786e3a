#pragma once
// The device-callback contract shared by every audio back end: the real audio library and the
// simulated Windows audio system call the engine through these same signatures, so the engine
// opens a stream on either without knowing which one runs it.
#include <cstdint>

namespace sorvel {

// Times of one block in seconds on the back end's stream clock.
struct StreamTimeInfo {
    double input_buffer_adc_time = 0.0;  // when the first input frame was captured
    double current_time = 0.0;           // when the callback was invoked
    double output_buffer_dac_time = 0.0; // when the first output frame will be played
};

// Status bits of one block, as the audio library numbers them.
using StreamCallbackFlags = unsigned long;
inline constexpr StreamCallbackFlags kInputUnderflow = 0x1;
inline constexpr StreamCallbackFlags kInputOverflow = 0x2;
inline constexpr StreamCallbackFlags kOutputUnderflow = 0x4;
inline constexpr StreamCallbackFlags kOutputOverflow = 0x8;
inline constexpr StreamCallbackFlags kPrimingOutput = 0x10;

// What a callback returns: keep going, finish after this block, or stop at once.
inline constexpr int kStreamContinue = 0;
inline constexpr int kStreamComplete = 1;
inline constexpr int kStreamAbort = 2;

// [audio] One block: interleaved 32-bit float input (null without an input side) and output
// (null without an output side) of `frames` frames. Must not allocate, lock, throw or make
// system calls; returns one of the three results above.
using AudioStreamCallback = int (*)(const void* input, void* output, unsigned long frames,
                                    const StreamTimeInfo* time, StreamCallbackFlags flags,
                                    void* user_data);

// [audio] or [control] The stream became inactive (stopped, aborted, completed or lost its
// device). Runs on the back end's thread or inside the stop call; must not call back into the
// audio library.
using StreamFinishedCallback = void (*)(void* user_data);

} // namespace sorvel
