#pragma once
// An audio clip with the tempo map and transport the engine would give it, played block by
// block as the audio callback plays it; and sub-block sizes that put block boundaries anywhere.
#include "engine/graph/audio_node.h"
#include "engine/nodes/audio_file_node.h"
#include "engine/timeline/tempo_map.h"
#include "engine/timeline/transport.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace sorvel::test {

// A clip with the timeline the engine would give it. render plays blocks from the transport's
// position and advances the transport after each, as the audio callback does.
struct Clip {
    explicit Clip(double rate, double bpm = 120.0)
        : tempo(bpm), transport(tempo, rate), node(transport, tempo) {}

    void load(std::vector<float> samples, std::int32_t channels, std::int32_t file_rate) {
        node.set_source_buffer(std::make_shared<const std::vector<float>>(std::move(samples)),
                               channels, file_rate);
    }

    // [audio] Zeroes `out` (interleaved stereo) and plays block_sizes (cycling) into it until
    // it is full. Real-time safe.
    void render_into(std::vector<float>& out, const std::vector<int>& block_sizes) {
        std::fill(out.begin(), out.end(), 0.0f);
        const std::size_t frames = out.size() / 2;
        for (std::size_t done = 0, b = 0; done < frames; ++b) {
            const auto n = std::min<std::size_t>(
                static_cast<std::size_t>(block_sizes[b % block_sizes.size()]), frames - done);
            AudioBlock block{out.data() + 2 * done, n, 2};
            node.process(block, n);
            transport.advance(n);
            done += n;
        }
    }

    std::vector<float> render(std::size_t frames, const std::vector<int>& block_sizes = {256}) {
        std::vector<float> out(2 * frames, 0.0f);
        render_into(out, block_sizes);
        return out;
    }

    // Stages, primes at the transport's position and swaps in a warp, as the engine's
    // publication does.
    bool warp(const std::vector<WarpAnchor>& anchors, bool preserve_pitch, double semitones = 0.0) {
        if (!node.set_clip_warp(anchors, preserve_pitch, semitones))
            return false;
        node.prime_warp(transport.position_samples(), transport.sample_rate());
        node.swap_staged_warp();
        return true;
    }

    TempoMap tempo;
    Transport transport;
    AudioFileNode node;
};

// Sub-block sizes from a fixed seed (20240611), so block boundaries fall anywhere.
inline std::vector<int> random_blocks() {
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> size(1, 300);
    std::vector<int> v(97);
    for (int& s : v)
        s = size(rng);
    return v;
}

} // namespace sorvel::test
