#pragma once
// The transport state that the engine publishes once per block for hosted plug-ins. The engine
// owns one; plug-in nodes keep a pointer to it and their back ends read it while they process.
#include <cstdint>

namespace sorvel {

struct HostTransportSnapshot {
    bool valid = false; // filled at least once
    bool playing = false;
    bool loop_active = false;
    double sample_rate = 44100.0;
    std::int64_t position_samples = 0; // transport position at the start of the block
    double ppq_position = 0.0;         // the same in quarter notes
    double tempo_bpm = 120.0;
    std::int32_t time_sig_numerator = 4;
    std::int32_t time_sig_denominator = 4;
    double loop_start_ppq = 0.0;
    double loop_end_ppq = 0.0;
};

} // namespace sorvel
