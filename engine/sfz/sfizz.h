#pragma once
// The sampler library's C interface: the sfizz_ calls of the sampler node, plus the five
// extension operations. A synth handle is owned by its creator and freed with sfizz_free.
//
// Thread tags: [control] calls wait for a render in progress and must not overlap other
// control calls on the same synth; [audio] calls come from one thread at a time, never block,
// and are dropped while a control call holds the synth.
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sfizz_synth_t sfizz_synth_t;

// [control] A new synth with no instrument; null when memory is refused.
sfizz_synth_t* sfizz_create_synth(void);
// [control] Frees the synth and everything it loaded; null does nothing.
void sfizz_free(sfizz_synth_t* synth);
// [control] Loads an SFZ file; false when nothing usable loaded.
bool sfizz_load_file(sfizz_synth_t* synth, const char* path);
// [control] Output sample rate in Hz.
void sfizz_set_sample_rate(sfizz_synth_t* synth, float sample_rate);
// [control] Largest block rendered in one span; any positive size is accepted.
void sfizz_set_samples_per_block(sfizz_synth_t* synth, int samples_per_block);
// [control] Frames of each sample loaded before playing; the rest streams.
void sfizz_set_preload_size(sfizz_synth_t* synth, unsigned int preload_size);
// [control]
unsigned int sfizz_get_preload_size(sfizz_synth_t* synth);

// [audio] MIDI input; delay in frames into the next render block.
void sfizz_send_note_on(sfizz_synth_t* synth, int delay, int note_number, int velocity);
void sfizz_send_note_off(sfizz_synth_t* synth, int delay, int note_number, int velocity);
void sfizz_send_cc(sfizz_synth_t* synth, int delay, int cc_number, int cc_value);
// pitch from -8192 to 8191
void sfizz_send_pitch_wheel(sfizz_synth_t* synth, int delay, int pitch);
void sfizz_send_channel_aftertouch(sfizz_synth_t* synth, int delay, int aftertouch);
void sfizz_send_poly_aftertouch(sfizz_synth_t* synth, int delay, int note_number, int aftertouch);
void sfizz_send_program_change(sfizz_synth_t* synth, int delay, int program);
// [audio] Stops every voice at once.
void sfizz_all_sound_off(sfizz_synth_t* synth);
// [audio] Renders frames into channels[0] and channels[1] (overwritten).
void sfizz_render_block(sfizz_synth_t* synth, float** channels, int num_channels, int num_frames);
// [any] Voices sounding now; 0 once every voice has ended.
int sfizz_get_num_active_voices(sfizz_synth_t* synth);

#ifdef __cplusplus
} // extern "C"

namespace sorvel::sfz {
class Synth;
}

namespace sorvel {

// The extensions. Each takes a synth handle like the calls above; null does nothing.

// [control] Drops the instrument as a load of an empty path would: regions, layers and
// voices go, pending background loads finish, the file pool empties, and the default
// controller values and labels return to their initial state. Renders silence afterwards.
void unload_instrument(sfizz_synth_t* synth);
// [control] Every layer's round-robin counter to 0; its sequence switch on exactly when the
// layer has no sequence conditions.
void reset_round_robin(sfizz_synth_t* synth);
// [control] The playing state right after loading: voices reset, MIDI and tempo state reset,
// all 512 controllers at the instrument's defaults, program 0, the default keyswitch, and
// every layer's conditions re-evaluated.
void reset_sampler_state(sfizz_synth_t* synth);
// [control] Whole-file loading on, or back to preloading heads and streaming; a change
// re-fetches every loaded file with its new frame count.
void set_ram_loading(sfizz_synth_t* synth, bool on);
// [control] Blocks until every background sample load of the synth has finished.
void wait_for_background_loading(sfizz_synth_t* synth);

// [any] The synth behind a handle, for the engine's own tests and diagnostics.
sfz::Synth* synth_of(sfizz_synth_t* synth) noexcept;

} // namespace sorvel
#endif
