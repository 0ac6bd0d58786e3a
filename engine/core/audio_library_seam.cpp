#include "engine/core/audio_library_seam.h"

#include "engine/devices/audio_library.h"

namespace sorvel {

namespace {

class FacadeAudioLibrary final : public AudioLibrarySeam {
public:
    int initialize() override { return AudioLibrary::instance().initialize(holder_); }
    int terminate() override { return AudioLibrary::instance().terminate(holder_); }
    int start_stream(AudioStreamHandle stream) override {
        return AudioLibrary::instance().start_stream(static_cast<AudioStream*>(stream));
    }
    int stop_stream(AudioStreamHandle stream) override {
        return AudioLibrary::instance().stop_stream(static_cast<AudioStream*>(stream));
    }
    int close_stream(AudioStreamHandle stream) override {
        return AudioLibrary::instance().close_stream(static_cast<AudioStream*>(stream));
    }
    std::string error_text(int code) const override {
        const char* text = AudioLibrary::instance().error_text(code);
        return text ? text : "";
    }

private:
    AudioLibraryHolder holder_;
};

} // namespace

std::shared_ptr<AudioLibrarySeam> facade_audio_library() {
    return std::make_shared<FacadeAudioLibrary>();
}

} // namespace sorvel
