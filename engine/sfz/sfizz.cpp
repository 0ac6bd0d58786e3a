#include "engine/sfz/sfizz.h"

#include "engine/sfz/synth.h"

#include <new>

struct sfizz_synth_t {
    sorvel::sfz::Synth synth;
};

namespace sorvel {

sfz::Synth* synth_of(sfizz_synth_t* synth) noexcept {
    return synth ? &synth->synth : nullptr;
}

void unload_instrument(sfizz_synth_t* synth) {
    if (synth)
        synth->synth.unload_instrument();
}

void reset_round_robin(sfizz_synth_t* synth) {
    if (synth)
        synth->synth.reset_round_robin();
}

void reset_sampler_state(sfizz_synth_t* synth) {
    if (synth)
        synth->synth.reset_sampler_state();
}

void set_ram_loading(sfizz_synth_t* synth, bool on) {
    if (synth)
        synth->synth.set_ram_loading(on);
}

void wait_for_background_loading(sfizz_synth_t* synth) {
    if (synth)
        synth->synth.wait_for_background_loading();
}

} // namespace sorvel

extern "C" {

sfizz_synth_t* sfizz_create_synth(void) {
    try {
        return new sfizz_synth_t;
    } catch (...) {
        return nullptr;
    }
}

void sfizz_free(sfizz_synth_t* synth) {
    delete synth;
}

bool sfizz_load_file(sfizz_synth_t* synth, const char* path) {
    return synth && path && synth->synth.load_file(path);
}

void sfizz_set_sample_rate(sfizz_synth_t* synth, float sample_rate) {
    if (synth)
        synth->synth.set_sample_rate(sample_rate);
}

void sfizz_set_samples_per_block(sfizz_synth_t* synth, int samples_per_block) {
    if (synth)
        synth->synth.set_samples_per_block(samples_per_block);
}

void sfizz_set_preload_size(sfizz_synth_t* synth, unsigned int preload_size) {
    if (synth)
        synth->synth.set_preload_size(preload_size);
}

unsigned int sfizz_get_preload_size(sfizz_synth_t* synth) {
    return synth ? synth->synth.file_pool().preload_size() : 0;
}

void sfizz_send_note_on(sfizz_synth_t* synth, int delay, int note_number, int velocity) {
    if (synth)
        synth->synth.note_on(delay, note_number, velocity);
}

void sfizz_send_note_off(sfizz_synth_t* synth, int delay, int note_number, int velocity) {
    if (synth)
        synth->synth.note_off(delay, note_number, velocity);
}

void sfizz_send_cc(sfizz_synth_t* synth, int delay, int cc_number, int cc_value) {
    if (synth)
        synth->synth.cc(delay, cc_number, cc_value);
}

void sfizz_send_pitch_wheel(sfizz_synth_t* synth, int delay, int pitch) {
    if (synth)
        synth->synth.pitch_wheel(delay, pitch);
}

void sfizz_send_channel_aftertouch(sfizz_synth_t* synth, int delay, int aftertouch) {
    if (synth)
        synth->synth.channel_aftertouch(delay, aftertouch);
}

void sfizz_send_poly_aftertouch(sfizz_synth_t* synth, int delay, int note_number, int aftertouch) {
    if (synth)
        synth->synth.poly_aftertouch(delay, note_number, aftertouch);
}

void sfizz_send_program_change(sfizz_synth_t* synth, int delay, int program) {
    if (synth)
        synth->synth.program_change(delay, program);
}

void sfizz_all_sound_off(sfizz_synth_t* synth) {
    if (synth)
        synth->synth.all_sound_off();
}

void sfizz_render_block(sfizz_synth_t* synth, float** channels, int num_channels, int num_frames) {
    if (synth)
        synth->synth.render(channels, num_channels, num_frames);
}

int sfizz_get_num_active_voices(sfizz_synth_t* synth) {
    return synth ? synth->synth.num_active_voices() : 0;
}

} // extern "C"
