#include "engine/core/audio_library_seam.h"

namespace sorvel {

namespace {

class UnavailableAudioLibrary final : public AudioLibrarySeam {
public:
    static constexpr int kNotAvailable = -10000;

    int initialize() override { return kNotAvailable; }
    int terminate() override { return kNotAvailable; }
    int start_stream(AudioStreamHandle) override { return kNotAvailable; }
    int stop_stream(AudioStreamHandle) override { return kNotAvailable; }
    int close_stream(AudioStreamHandle) override { return kNotAvailable; }
    std::string error_text(int) const override { return "audio library not available"; }
};

} // namespace

std::shared_ptr<AudioLibrarySeam> unavailable_audio_library() {
    static const std::shared_ptr<AudioLibrarySeam> library =
        std::make_shared<UnavailableAudioLibrary>();
    return library;
}

} // namespace sorvel
