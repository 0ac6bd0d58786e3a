/* The CLAP plug-in interface (1.2 series), declared by this project from the published
 * interface description: version, entry, plug-in factory, descriptor, host and plug-in
 * records, processing and event records. Extensions are in clap_ext.h.
 *
 * Plain C, so that a plug-in written in C checks the same declarations the host uses. All
 * records are plain data and tables of function pointers; nothing here allocates or owns. */
#ifndef SORVEL_PLUGINS_ABI_CLAP_H
#define SORVEL_PLUGINS_ABI_CLAP_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
/* C++ spells the check static_assert and C11 spells it _Static_assert, so one macro lets the
   layout checks in both headers compile in either language. */
#define CLAP_ABI_ASSERT(cond, text) static_assert(cond, text)
extern "C" {
#else
#define CLAP_ABI_ASSERT(cond, text) _Static_assert(cond, text)
#endif

#define CLAP_VERSION_MAJOR 1
#define CLAP_VERSION_MINOR 2
#define CLAP_VERSION_REVISION 7
/* Part of the binary layout, not a tunable limit: clap_ext.h embeds char arrays of these sizes in
   its records, so changing one moves the fields after it and trips the assertions there. */
#define CLAP_NAME_SIZE 256
#define CLAP_PATH_SIZE 1024
/* The top uint32_t value, 4294967295, is reserved to mean "no id", so no real port or parameter
   may use it. */
#define CLAP_INVALID_ID UINT32_MAX
#define CLAP_CORE_EVENT_SPACE_ID 0

typedef uint32_t clap_id;

typedef struct clap_version {
    uint32_t major;
    uint32_t minor;
    uint32_t revision;
} clap_version_t;

/* Expands to the brace list { 1, 2, 7 }, so it serves as an initialiser in a declaration; C does
   not accept it as the right side of a plain assignment. */
#define CLAP_VERSION_INIT                                                                          \
    { CLAP_VERSION_MAJOR, CLAP_VERSION_MINOR, CLAP_VERSION_REVISION }

/* A plug-in built for any 1.x release can be hosted by any other 1.x host. */
static inline bool clap_version_is_compatible(clap_version_t v) {
    /* Minor and revision are not looked at, so 1.0.0 and 1.2.7 both pass, while a 0.x version is
       refused. */
    return v.major >= 1;
}

/* ---- host and plug-in ---------------------------------------------------------------------- */

typedef struct clap_host {
    /* Comes first so that the other side can check the version before relying on the rest. Its 12
       bytes are followed by 4 of padding, which puts host_data at 16. */
    clap_version_t clap_version;
    /* The host's own state. The callbacks below receive the clap_host pointer, and this field is
       how the host gets from there back to its object; the plug-in leaves it alone. */
    void* host_data;
    const char* name;
    const char* vendor;
    const char* url;
    const char* version;
    /* The result is untyped: the caller casts it to the table that belongs to the id it asked for,
       and null means the extension is not offered. */
    const void* (*get_extension)(const struct clap_host* host, const char* extension_id);
    /* The three requests ask for something to happen later and do no work for the caller on
       return; request_callback is answered by a call to the plug-in's on_main_thread. */
    void (*request_restart)(const struct clap_host* host);
    void (*request_process)(const struct clap_host* host);
    void (*request_callback)(const struct clap_host* host);
} clap_host_t;

typedef struct clap_plugin_descriptor {
    clap_version_t clap_version;
    const char* id;
    const char* name;
    const char* vendor;
    const char* url;
    const char* manual_url;
    const char* support_url;
    const char* version;
    const char* description;
    const char* const* features; /* null-terminated array */
} clap_plugin_descriptor_t;

/* ---- events -------------------------------------------------------------------------------- */

typedef struct clap_event_header {
    /* Byte size of the whole event, header included, such as 40 for a clap_event_note. It lets a
       reader copy or skip an event whose type it does not know. */
    uint32_t size;
    /* Offset in sample frames from the start of the block being processed, so it stays below that
       block's frames_count. */
    uint32_t time;
    /* Qualifies type: the clap_event_type values apply only when this is CLAP_CORE_EVENT_SPACE_ID,
       so test both before casting the header to a larger record. */
    uint16_t space_id;
    uint16_t type;
    uint32_t flags;
} clap_event_header_t;

enum clap_event_flags { CLAP_EVENT_IS_LIVE = 1 << 0, CLAP_EVENT_DONT_RECORD = 1 << 1 };

enum clap_event_type {
    CLAP_EVENT_NOTE_ON = 0,
    CLAP_EVENT_NOTE_OFF = 1,
    CLAP_EVENT_NOTE_CHOKE = 2,
    CLAP_EVENT_NOTE_END = 3,
    CLAP_EVENT_NOTE_EXPRESSION = 4,
    CLAP_EVENT_PARAM_VALUE = 5,
    CLAP_EVENT_PARAM_MOD = 6,
    CLAP_EVENT_PARAM_GESTURE_BEGIN = 7,
    CLAP_EVENT_PARAM_GESTURE_END = 8,
    CLAP_EVENT_TRANSPORT = 9,
    CLAP_EVENT_MIDI = 10,
    CLAP_EVENT_MIDI_SYSEX = 11,
    CLAP_EVENT_MIDI2 = 12,
};

typedef struct clap_event_note {
    clap_event_header_t header;
    /* A value of -1 here, or in port_index, channel or key, is a wildcard that matches all, which
       is why these four fields are signed. */
    int32_t note_id;
    int16_t port_index;
    int16_t channel;
    int16_t key;
    double velocity;
} clap_event_note_t;

enum clap_note_expression_id {
    CLAP_NOTE_EXPRESSION_VOLUME = 0,
    CLAP_NOTE_EXPRESSION_PAN = 1,
    CLAP_NOTE_EXPRESSION_TUNING = 2,
    CLAP_NOTE_EXPRESSION_VIBRATO = 3,
    CLAP_NOTE_EXPRESSION_EXPRESSION = 4,
    CLAP_NOTE_EXPRESSION_BRIGHTNESS = 5,
    CLAP_NOTE_EXPRESSION_PRESSURE = 6,
};
typedef int32_t clap_note_expression;

typedef struct clap_event_note_expression {
    clap_event_header_t header;
    clap_note_expression expression_id;
    int32_t note_id;
    int16_t port_index;
    int16_t channel;
    int16_t key;
    double value;
} clap_event_note_expression_t;

typedef struct clap_event_param_value {
    clap_event_header_t header;
    clap_id param_id;
    /* The cookie the plug-in gave for this parameter in clap_param_info, or null. It spares the
       plug-in a lookup by param_id, but it must cope with null. */
    void* cookie;
    int32_t note_id;
    int16_t port_index;
    int16_t channel;
    int16_t key;
    double value;
} clap_event_param_value_t;

typedef struct clap_event_param_mod {
    clap_event_header_t header;
    clap_id param_id;
    void* cookie;
    int32_t note_id;
    int16_t port_index;
    int16_t channel;
    int16_t key;
    /* An offset on top of the parameter's value, not a replacement: a value of 0.5 with an amount
       of 0.2 sounds as 0.7, and 0.5 remains the value to store. */
    double amount;
} clap_event_param_mod_t;

typedef struct clap_event_param_gesture {
    clap_event_header_t header;
    clap_id param_id;
} clap_event_param_gesture_t;

typedef int64_t clap_beattime;
typedef int64_t clap_sectime;
/* Fixed-point scale: 1.5 beats is stored as 1.5 * 2147483648 = 3221225472. The cast must come
   before the shift, because 1 << 31 does not fit a 32-bit int. */
#define CLAP_BEATTIME_FACTOR ((int64_t)1 << 31)
#define CLAP_SECTIME_FACTOR ((int64_t)1 << 31)

enum clap_transport_flags {
    CLAP_TRANSPORT_HAS_TEMPO = 1 << 0,
    CLAP_TRANSPORT_HAS_BEATS_TIMELINE = 1 << 1,
    CLAP_TRANSPORT_HAS_SECONDS_TIMELINE = 1 << 2,
    CLAP_TRANSPORT_HAS_TIME_SIGNATURE = 1 << 3,
    CLAP_TRANSPORT_IS_PLAYING = 1 << 4,
    CLAP_TRANSPORT_IS_RECORDING = 1 << 5,
    CLAP_TRANSPORT_IS_LOOP_ACTIVE = 1 << 6,
    CLAP_TRANSPORT_IS_WITHIN_PRE_ROLL = 1 << 7,
};

typedef struct clap_event_transport {
    clap_event_header_t header;
    /* Holds clap_transport_flags and is separate from header.flags. The HAS_ bits say which fields
       below carry meaning; tempo, for one, is to be read only when CLAP_TRANSPORT_HAS_TEMPO is
       set. */
    uint32_t flags;
    clap_beattime song_pos_beats;
    clap_sectime song_pos_seconds;
    double tempo;
    double tempo_inc;
    clap_beattime loop_start_beats;
    clap_beattime loop_end_beats;
    clap_sectime loop_start_seconds;
    clap_sectime loop_end_seconds;
    clap_beattime bar_start;
    int32_t bar_number;
    uint16_t tsig_num;
    uint16_t tsig_denom;
} clap_event_transport_t;

typedef struct clap_event_midi {
    clap_event_header_t header;
    uint16_t port_index;
    uint8_t data[3];
} clap_event_midi_t;

typedef struct clap_event_midi_sysex {
    clap_event_header_t header;
    uint16_t port_index;
    /* Points outside the record, so copying header.size bytes copies this pointer and not the
       message. Whoever keeps the event past the call must copy the bytes too. */
    const uint8_t* buffer;
    /* Length of buffer in bytes, not to be confused with header.size, which is the size of this
       record. */
    uint32_t size;
} clap_event_midi_sysex_t;

typedef struct clap_event_midi2 {
    clap_event_header_t header;
    uint16_t port_index;
    uint32_t data[4];
} clap_event_midi2_t;

typedef struct clap_input_events {
    void* ctx;
    uint32_t (*size)(const struct clap_input_events* list);
    /* Returns the common header; the caller picks the full record type from space_id and type.
       Valid indexes run from 0 to size() - 1. */
    const clap_event_header_t* (*get)(const struct clap_input_events* list, uint32_t index);
} clap_input_events_t;

typedef struct clap_output_events {
    void* ctx;
    /* False means the event was not queued, for example because the list is full, so the caller
       must not assume delivery. */
    bool (*try_push)(const struct clap_output_events* list, const clap_event_header_t* event);
} clap_output_events_t;

/* ---- processing ---------------------------------------------------------------------------- */

typedef struct clap_audio_buffer {
    float** data32;
    double** data64;
    uint32_t channel_count;
    uint32_t latency;
    /* Bit n set says channel n holds one value for the whole block, so a mask of 2 marks channel 1
       alone. It is a hint: the samples must still be filled in. */
    uint64_t constant_mask;
} clap_audio_buffer_t;

enum {
    /* Zero is the error value, so a status left zeroed reads as failure, not success. */
    CLAP_PROCESS_ERROR = 0,
    CLAP_PROCESS_CONTINUE = 1,
    CLAP_PROCESS_CONTINUE_IF_NOT_QUIET = 2,
    CLAP_PROCESS_TAIL = 3,
    CLAP_PROCESS_SLEEP = 4,
};
typedef int32_t clap_process_status;

typedef struct clap_process {
    int64_t steady_time;
    uint32_t frames_count;
    /* May be null when there is no transport to follow, so test it before reading. */
    const clap_event_transport_t* transport;
    const clap_audio_buffer_t* audio_inputs;
    clap_audio_buffer_t* audio_outputs;
    uint32_t audio_inputs_count;
    uint32_t audio_outputs_count;
    const clap_input_events_t* in_events;
    const clap_output_events_t* out_events;
} clap_process_t;

typedef struct clap_plugin {
    const clap_plugin_descriptor_t* desc;
    void* plugin_data;
    /* Calls nest: init, activate, start_processing, process, then stop_processing, deactivate and
       destroy. If init fails, destroy is what remains to be called. */
    bool (*init)(const struct clap_plugin* plugin);
    void (*destroy)(const struct clap_plugin* plugin);
    /* max_frames_count bounds frames_count in later process calls, so the plug-in can size its
       buffers here and need not allocate while processing. */
    bool (*activate)(const struct clap_plugin* plugin, double sample_rate,
                     uint32_t min_frames_count, uint32_t max_frames_count);
    void (*deactivate)(const struct clap_plugin* plugin);
    bool (*start_processing)(const struct clap_plugin* plugin);
    void (*stop_processing)(const struct clap_plugin* plugin);
    void (*reset)(const struct clap_plugin* plugin);
    clap_process_status (*process)(const struct clap_plugin* plugin, const clap_process_t* process);
    const void* (*get_extension)(const struct clap_plugin* plugin, const char* id);
    void (*on_main_thread)(const struct clap_plugin* plugin);
} clap_plugin_t;

/* ---- entry and factory --------------------------------------------------------------------- */

#define CLAP_PLUGIN_FACTORY_ID "clap.plugin-factory"
/* Names an exported clap_plugin_entry record, not a function: a symbol lookup yields the address
   of the data itself. */
#define CLAP_ENTRY_SYMBOL "clap_entry"

typedef struct clap_plugin_factory {
    uint32_t (*get_plugin_count)(const struct clap_plugin_factory* factory);
    const clap_plugin_descriptor_t* (*get_plugin_descriptor)(
        const struct clap_plugin_factory* factory, uint32_t index);
    const clap_plugin_t* (*create_plugin)(const struct clap_plugin_factory* factory,
                                          const clap_host_t* host, const char* plugin_id);
} clap_plugin_factory_t;

typedef struct clap_plugin_entry {
    clap_version_t clap_version;
    /* Must succeed before get_factory is used, and deinit comes after the last use of anything
       obtained through the entry. */
    bool (*init)(const char* plugin_path);
    void (*deinit)(void);
    const void* (*get_factory)(const char* factory_id);
} clap_plugin_entry_t;

/* The assertions from here on hold for 8-byte pointers with natural alignment; a target with
   4-byte pointers fails to compile instead of running with a mismatched layout. */
CLAP_ABI_ASSERT(sizeof(clap_version_t) == 12, "clap_version");
CLAP_ABI_ASSERT(sizeof(clap_host_t) == 88 && offsetof(clap_host_t, host_data) == 16 &&
                    offsetof(clap_host_t, get_extension) == 56,
                "clap_host");
CLAP_ABI_ASSERT(sizeof(clap_plugin_descriptor_t) == 88 &&
                    offsetof(clap_plugin_descriptor_t, id) == 16 &&
                    offsetof(clap_plugin_descriptor_t, features) == 80,
                "clap_plugin_descriptor");
CLAP_ABI_ASSERT(sizeof(clap_event_header_t) == 16, "clap_event_header");
CLAP_ABI_ASSERT(sizeof(clap_event_note_t) == 40 && offsetof(clap_event_note_t, velocity) == 32,
                "clap_event_note");
CLAP_ABI_ASSERT(sizeof(clap_event_note_expression_t) == 40 &&
                    offsetof(clap_event_note_expression_t, value) == 32,
                "clap_event_note_expression");
/* param_id ends at 20, so 4 bytes of padding bring cookie to 24; key ends at 42, so 6 more bring
   value to 48. */
CLAP_ABI_ASSERT(sizeof(clap_event_param_value_t) == 56 &&
                    offsetof(clap_event_param_value_t, cookie) == 24 &&
                    offsetof(clap_event_param_value_t, value) == 48,
                "clap_event_param_value");
CLAP_ABI_ASSERT(sizeof(clap_event_param_mod_t) == 56, "clap_event_param_mod");
CLAP_ABI_ASSERT(sizeof(clap_event_param_gesture_t) == 20, "clap_event_param_gesture");
CLAP_ABI_ASSERT(sizeof(clap_event_transport_t) == 104 &&
                    offsetof(clap_event_transport_t, song_pos_beats) == 24 &&
                    offsetof(clap_event_transport_t, tempo) == 40 &&
                    offsetof(clap_event_transport_t, bar_number) == 96 &&
                    offsetof(clap_event_transport_t, tsig_denom) == 102,
                "clap_event_transport");
/* The three data bytes end at 21 and the header's 4-byte alignment rounds the record up to 24. */
CLAP_ABI_ASSERT(sizeof(clap_event_midi_t) == 24 && offsetof(clap_event_midi_t, data) == 18,
                "clap_event_midi");
CLAP_ABI_ASSERT(sizeof(clap_event_midi_sysex_t) == 40, "clap_event_midi_sysex");
CLAP_ABI_ASSERT(sizeof(clap_event_midi2_t) == 36, "clap_event_midi2");
CLAP_ABI_ASSERT(sizeof(clap_input_events_t) == 24 && sizeof(clap_output_events_t) == 16,
                "clap event lists");
CLAP_ABI_ASSERT(sizeof(clap_audio_buffer_t) == 32 &&
                    offsetof(clap_audio_buffer_t, channel_count) == 16 &&
                    offsetof(clap_audio_buffer_t, constant_mask) == 24,
                "clap_audio_buffer");
CLAP_ABI_ASSERT(sizeof(clap_process_t) == 64 && offsetof(clap_process_t, transport) == 16 &&
                    offsetof(clap_process_t, audio_inputs_count) == 40 &&
                    offsetof(clap_process_t, in_events) == 48,
                "clap_process");
/* Twelve pointers of 8 bytes. The offset of process also catches two slots swapped across it,
   which the size alone would miss. */
CLAP_ABI_ASSERT(sizeof(clap_plugin_t) == 96 && offsetof(clap_plugin_t, process) == 72 &&
                    offsetof(clap_plugin_t, on_main_thread) == 88,
                "clap_plugin");
CLAP_ABI_ASSERT(sizeof(clap_plugin_factory_t) == 24, "clap_plugin_factory");
CLAP_ABI_ASSERT(sizeof(clap_plugin_entry_t) == 40 && offsetof(clap_plugin_entry_t, init) == 16,
                "clap_plugin_entry");

#ifdef __cplusplus
}
#endif

#endif
