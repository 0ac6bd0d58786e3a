#pragma once
// Reads a recorded take back through libsndfile, as a user's tools would.
#include <sndfile.h>

#include <string>
#include <vector>

namespace sorvel::test {

// [control] The interleaved samples of the file and its channel count and rate; empty with
// channels 0 when libsndfile cannot open it.
inline std::vector<float> read_take(const std::string& path, int& channels, int* rate = nullptr) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    channels = 0;
    if (f == nullptr)
        return {};
    channels = info.channels;
    if (rate != nullptr)
        *rate = info.samplerate;
    std::vector<float> out(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(f, out.data(), info.frames);
    sf_close(f);
    return out;
}

} // namespace sorvel::test
