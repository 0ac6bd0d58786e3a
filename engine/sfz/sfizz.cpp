/*
 * Wraps the C++ Synth in a C interface of plain functions on an opaque handle, along with the
 * extension operations in namespace sorvel. Commands pass through with(), which checks the handle
 * and stops exceptions, while creation, freeing and the value queries deal with the handle
 * themselves. No state is kept here besides the Synth inside each handle.
 */
#include "engine/sfz/sfizz.h"

#include "engine/sfz/synth.h"

// The Synth is a direct member, so one new and one delete cover handle and synth together, and a
// pointer from synth_of dies with the handle.
struct sfizz_synth_t {
    sorvel::sfz::Synth synth;
};

namespace {

using sorvel::sfz::Synth;

// Runs fn on the synth behind a handle; a null handle does nothing. Nothing thrown leaves
// through the C interface: a call that fails did nothing (a load returns false).
template <class Fn>
bool with(sfizz_synth_t* handle, Fn&& fn) noexcept {
    // The result says only whether fn ran to its end: false covers a null handle and an exception
    // alike. The void functions below discard it, so their callers see no difference.
    if (!handle)
        return false;
    try {
        // Runs before with() returns, so lambdas may capture the caller's locals by reference, as
        // sfizz_load_file does.
        fn(handle->synth);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

namespace sorvel {

sfz::Synth* synth_of(sfizz_synth_t* synth) noexcept {
    return synth ? &synth->synth : nullptr;
}

void unload_instrument(sfizz_synth_t* synth) {
    with(synth, [](Synth& s) { s.unload_instrument(); });
}

void reset_round_robin(sfizz_synth_t* synth) {
    with(synth, [](Synth& s) { s.reset_round_robin(); });
}

void reset_sampler_state(sfizz_synth_t* synth) {
    with(synth, [](Synth& s) { s.reset_sampler_state(); });
}

void set_ram_loading(sfizz_synth_t* synth, bool on) {
    with(synth, [on](Synth& s) { s.set_ram_loading(on); });
}

void wait_for_background_loading(sfizz_synth_t* synth) {
    with(synth, [](Synth& s) { s.wait_for_background_loading(); });
}

} // namespace sorvel

extern "C" {

sfizz_synth_t* sfizz_create_synth(void) {
    try {
        // The handler covers an exception from the Synth constructor as well as a refused
        // allocation; the language releases the memory if construction throws.
        return new sfizz_synth_t;
    } catch (...) {
        return nullptr;
    }
}

void sfizz_free(sfizz_synth_t* synth) {
    delete synth;
}

bool sfizz_load_file(sfizz_synth_t* synth, const char* path) {
    // The answer of load_file travels through this variable, because with() reports only that
    // nothing was thrown. It stays false for a null path, a null handle or an exception before the
    // assignment.
    bool loaded = false;
    if (path)
        with(synth, [&](Synth& s) { loaded = s.load_file(path); });
    return loaded;
}

void sfizz_set_sample_rate(sfizz_synth_t* synth, float sample_rate) {
    with(synth, [=](Synth& s) { s.set_sample_rate(sample_rate); });
}

void sfizz_set_samples_per_block(sfizz_synth_t* synth, int samples_per_block) {
    with(synth, [=](Synth& s) { s.set_samples_per_block(samples_per_block); });
}

void sfizz_set_preload_size(sfizz_synth_t* synth, unsigned int preload_size) {
    with(synth, [=](Synth& s) { s.set_preload_size(preload_size); });
}

unsigned int sfizz_get_preload_size(sfizz_synth_t* synth) {
    // Tests the handle itself, as a value has to come back; 0 stands for no synth.
    return synth ? synth->synth.file_pool().preload_size() : 0;
}

void sfizz_send_note_on(sfizz_synth_t* synth, int delay, int note_number, int velocity) {
    with(synth, [=](Synth& s) { s.note_on(delay, note_number, velocity); });
}

void sfizz_send_note_off(sfizz_synth_t* synth, int delay, int note_number, int velocity) {
    with(synth, [=](Synth& s) { s.note_off(delay, note_number, velocity); });
}

void sfizz_send_cc(sfizz_synth_t* synth, int delay, int cc_number, int cc_value) {
    with(synth, [=](Synth& s) { s.cc(delay, cc_number, cc_value); });
}

void sfizz_send_pitch_wheel(sfizz_synth_t* synth, int delay, int pitch) {
    with(synth, [=](Synth& s) { s.pitch_wheel(delay, pitch); });
}

void sfizz_send_channel_aftertouch(sfizz_synth_t* synth, int delay, int aftertouch) {
    with(synth, [=](Synth& s) { s.channel_aftertouch(delay, aftertouch); });
}

void sfizz_send_poly_aftertouch(sfizz_synth_t* synth, int delay, int note_number, int aftertouch) {
    with(synth, [=](Synth& s) { s.poly_aftertouch(delay, note_number, aftertouch); });
}

void sfizz_send_program_change(sfizz_synth_t* synth, int delay, int program) {
    with(synth, [=](Synth& s) { s.program_change(delay, program); });
}

void sfizz_all_sound_off(sfizz_synth_t* synth) {
    with(synth, [](Synth& s) { s.all_sound_off(); });
}

void sfizz_render_block(sfizz_synth_t* synth, float** channels, int num_channels, int num_frames) {
    // Copies only the pointer to the channel array, so the samples go straight into the caller's
    // memory, which has to stay valid just for this call. With a null handle the channels are left
    // untouched.
    with(synth, [=](Synth& s) { s.render(channels, num_channels, num_frames); });
}

int sfizz_get_num_active_voices(sfizz_synth_t* synth) {
    return synth ? synth->synth.num_active_voices() : 0;
}

} // extern "C"
