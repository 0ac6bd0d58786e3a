/* CLAP extensions (1.2 series), declared by this project: audio ports, note ports,
 * parameters, state, latency, tail, render mode, GUI, timers, POSIX file descriptors, thread
 * check and log. Plain C like clap.h; each extension is a table of function pointers found by
 * its id string. */
#ifndef SORVEL_PLUGINS_ABI_CLAP_EXT_H
#define SORVEL_PLUGINS_ABI_CLAP_EXT_H

#include "engine/plugins/abi/clap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- audio ports --------------------------------------------------------------------------- */

#define CLAP_EXT_AUDIO_PORTS "clap.audio-ports"
/* Port types are compared by content with strcmp, not by address, since host and plug-in each
   carry their own copy of the literal. */
#define CLAP_PORT_MONO "mono"
#define CLAP_PORT_STEREO "stereo"

/* Independent bits to be combined: a main port that also takes 64-bit samples has flags 1 | 2 = 3. */
enum {
    CLAP_AUDIO_PORT_IS_MAIN = 1 << 0,
    CLAP_AUDIO_PORT_SUPPORTS_64BITS = 1 << 1,
    CLAP_AUDIO_PORT_PREFERS_64BITS = 1 << 2,
    CLAP_AUDIO_PORT_REQUIRES_COMMON_SAMPLE_SIZE = 1 << 3,
};

typedef struct clap_audio_port_info {
    /* Identifies the port across rescans, whereas the index passed to get is just a position and
       may change when the list does. */
    clap_id id;
    /* Stored inline, so the text lives in the caller's record and has to be cut to fit with its
       terminating null. */
    char name[CLAP_NAME_SIZE];
    uint32_t flags;
    uint32_t channel_count;
    /* Unlike name, this is a pointer to text that the record does not hold. It may be null when
       the type is unspecified. */
    const char* port_type;
    /* Id of the port in the opposite direction that may share this port's buffer, or
       CLAP_INVALID_ID when there is none. */
    clap_id in_place_pair;
} clap_audio_port_info_t;

typedef struct clap_plugin_audio_ports {
    /* Inputs and outputs are numbered separately: with two inputs and one output, get accepts
       indexes 0 and 1 for is_input true, and just 0 for false. */
    uint32_t (*count)(const clap_plugin_t* plugin, bool is_input);
    bool (*get)(const clap_plugin_t* plugin, uint32_t index, bool is_input,
                clap_audio_port_info_t* info);
} clap_plugin_audio_ports_t;

/* What changed about the plug-in's audio ports, for the host's rescan. */
enum {
    CLAP_AUDIO_PORTS_RESCAN_NAMES = 1 << 0,
    CLAP_AUDIO_PORTS_RESCAN_FLAGS = 1 << 1,
    CLAP_AUDIO_PORTS_RESCAN_CHANNEL_COUNT = 1 << 2,
    CLAP_AUDIO_PORTS_RESCAN_PORT_TYPE = 1 << 3,
    CLAP_AUDIO_PORTS_RESCAN_IN_PLACE_PAIR = 1 << 4,
    CLAP_AUDIO_PORTS_RESCAN_LIST = 1 << 5,
};

typedef struct clap_host_audio_ports {
    /* Asks about one flag, whereas rescan takes a combination, such as names and list together as
       1 | 32 = 33. */
    bool (*is_rescan_flag_supported)(const clap_host_t* host, uint32_t flag);
    void (*rescan)(const clap_host_t* host, uint32_t flags);
} clap_host_audio_ports_t;

/* ---- note ports ---------------------------------------------------------------------------- */

#define CLAP_EXT_NOTE_PORTS "clap.note-ports"

enum clap_note_dialect {
    CLAP_NOTE_DIALECT_CLAP = 1 << 0,
    CLAP_NOTE_DIALECT_MIDI = 1 << 1,
    CLAP_NOTE_DIALECT_MIDI_MPE = 1 << 2,
    CLAP_NOTE_DIALECT_MIDI2 = 1 << 3,
};

typedef struct clap_note_port_info {
    clap_id id;
    /* A mask of clap_note_dialect bits, while preferred_dialect holds a single one of them: a port
       that takes CLAP and MIDI but favours CLAP has 3 here and 1 there. */
    uint32_t supported_dialects;
    uint32_t preferred_dialect;
    char name[CLAP_NAME_SIZE];
} clap_note_port_info_t;

typedef struct clap_plugin_note_ports {
    uint32_t (*count)(const clap_plugin_t* plugin, bool is_input);
    bool (*get)(const clap_plugin_t* plugin, uint32_t index, bool is_input,
                clap_note_port_info_t* info);
} clap_plugin_note_ports_t;

/* ---- parameters ---------------------------------------------------------------------------- */

#define CLAP_EXT_PARAMS "clap.params"

/* Bits to be combined: automatable and modulatable together give 32 | 1024 = 1056. The PER_ bits
   refine the plain automatable and modulatable bits by note, key, channel or port. */
enum {
    CLAP_PARAM_IS_STEPPED = 1 << 0,
    CLAP_PARAM_IS_PERIODIC = 1 << 1,
    CLAP_PARAM_IS_HIDDEN = 1 << 2,
    CLAP_PARAM_IS_READONLY = 1 << 3,
    CLAP_PARAM_IS_BYPASS = 1 << 4,
    CLAP_PARAM_IS_AUTOMATABLE = 1 << 5,
    CLAP_PARAM_IS_AUTOMATABLE_PER_NOTE_ID = 1 << 6,
    CLAP_PARAM_IS_AUTOMATABLE_PER_KEY = 1 << 7,
    CLAP_PARAM_IS_AUTOMATABLE_PER_CHANNEL = 1 << 8,
    CLAP_PARAM_IS_AUTOMATABLE_PER_PORT = 1 << 9,
    CLAP_PARAM_IS_MODULATABLE = 1 << 10,
    CLAP_PARAM_IS_MODULATABLE_PER_NOTE_ID = 1 << 11,
    CLAP_PARAM_IS_MODULATABLE_PER_KEY = 1 << 12,
    CLAP_PARAM_IS_MODULATABLE_PER_CHANNEL = 1 << 13,
    CLAP_PARAM_IS_MODULATABLE_PER_PORT = 1 << 14,
    CLAP_PARAM_REQUIRES_PROCESS = 1 << 15,
    CLAP_PARAM_IS_ENUM = 1 << 16,
};
/* The enum itself has no fixed width in C, so fields and arguments use this 32-bit type to keep
   the layout the same for both compilers. */
typedef uint32_t clap_param_info_flags;

typedef struct clap_param_info {
    clap_id id;
    clap_param_info_flags flags;
    /* Chosen by the plug-in and opaque to the host, which passes it back in the cookie field of
       parameter events. */
    void* cookie;
    char name[CLAP_NAME_SIZE];
    /* Path of the group the parameter belongs to, with parts separated by slashes; it may be
       empty. */
    char module[CLAP_PATH_SIZE];
    double min_value;
    double max_value;
    double default_value;
} clap_param_info_t;

typedef struct clap_plugin_params {
    uint32_t (*count)(const clap_plugin_t* plugin);
    /* Takes a position from 0 to count() - 1, while the functions after it take the clap_id found
       in the returned record. The two are not interchangeable. */
    bool (*get_info)(const clap_plugin_t* plugin, uint32_t param_index,
                     clap_param_info_t* param_info);
    bool (*get_value)(const clap_plugin_t* plugin, clap_id param_id, double* out_value);
    /* out_buffer_capacity counts the terminating null, so a capacity of 16 leaves room for 15
       bytes of text. */
    bool (*value_to_text)(const clap_plugin_t* plugin, clap_id param_id, double value,
                          char* out_buffer, uint32_t out_buffer_capacity);
    bool (*text_to_value)(const clap_plugin_t* plugin, clap_id param_id,
                          const char* param_value_text, double* out_value);
    /* Moves parameter events both ways without processing audio, using the same event lists as
       process. It must not run at the same time as process on the same plug-in. */
    void (*flush)(const clap_plugin_t* plugin, const clap_input_events_t* in,
                  const clap_output_events_t* out);
} clap_plugin_params_t;

/* What changed about the plug-in's parameters, for the host's rescan, and what the host is
 * to forget for a parameter that goes away. */
enum {
    CLAP_PARAM_RESCAN_VALUES = 1 << 0,
    CLAP_PARAM_RESCAN_TEXT = 1 << 1,
    CLAP_PARAM_RESCAN_INFO = 1 << 2,
    /* The value is 8, a bit of its own and not the union of the three above (7), so code that
       tests for a single kind of change must check this bit as well. */
    CLAP_PARAM_RESCAN_ALL = 1 << 3,
};
typedef uint32_t clap_param_rescan_flags;

enum {
    CLAP_PARAM_CLEAR_ALL = 1 << 0,
    CLAP_PARAM_CLEAR_AUTOMATIONS = 1 << 1,
    CLAP_PARAM_CLEAR_MODULATIONS = 1 << 2,
};
typedef uint32_t clap_param_clear_flags;

typedef struct clap_host_params {
    /* Called by the plug-in after the change, so that the host reads values, text or info again
       through clap_plugin_params. */
    void (*rescan)(const clap_host_t* host, clap_param_rescan_flags flags);
    void (*clear)(const clap_host_t* host, clap_id param_id, clap_param_clear_flags flags);
    /* Asks the host to arrange a parameter exchange, by flush or by a process call; the events do
       not move inside this call. */
    void (*request_flush)(const clap_host_t* host);
} clap_host_params_t;

/* ---- state --------------------------------------------------------------------------------- */

#define CLAP_EXT_STATE "clap.state"

typedef struct clap_istream {
    void* ctx;
    /* Returns the bytes read, 0 at the end of the stream or -1 on error. A short count is not a
       failure, so the caller loops: if 64 of 100 bytes arrive, it asks for the other 36. */
    int64_t (*read)(const struct clap_istream* stream, void* buffer, uint64_t size);
} clap_istream_t;

typedef struct clap_ostream {
    void* ctx;
    /* Returns the bytes written or -1 on error. As with read, fewer bytes than asked may be taken,
       so the caller continues from where the count stops. */
    int64_t (*write)(const struct clap_ostream* stream, const void* buffer, uint64_t size);
} clap_ostream_t;

typedef struct clap_plugin_state {
    /* The stream belongs to the caller and is valid for the duration of the call, so the plug-in
       should not keep the pointer. */
    bool (*save)(const clap_plugin_t* plugin, const clap_ostream_t* stream);
    bool (*load)(const clap_plugin_t* plugin, const clap_istream_t* stream);
} clap_plugin_state_t;

/* ---- latency and tail ---------------------------------------------------------------------- */

#define CLAP_EXT_LATENCY "clap.latency"
#define CLAP_EXT_TAIL "clap.tail"

typedef struct clap_plugin_latency {
    /* Counted in sample frames, so the same number is a different time at another rate: 480 frames
       are 10 ms at 48000 Hz. */
    uint32_t (*get)(const clap_plugin_t* plugin);
} clap_plugin_latency_t;

typedef struct clap_host_latency {
    void (*changed)(const clap_host_t* host);
} clap_host_latency_t;

typedef struct clap_plugin_tail {
    /* Length in sample frames of the sound that goes on after the input ends; very large values
       stand for an endless tail. */
    uint32_t (*get)(const clap_plugin_t* plugin);
} clap_plugin_tail_t;

typedef struct clap_host_tail {
    void (*changed)(const clap_host_t* host);
} clap_host_tail_t;

/* ---- render mode --------------------------------------------------------------------------- */

#define CLAP_EXT_RENDER "clap.render"

enum { CLAP_RENDER_REALTIME = 0, CLAP_RENDER_OFFLINE = 1 };
typedef int32_t clap_plugin_render_mode;

typedef struct clap_plugin_render {
    /* True means the plug-in cannot run faster or slower than real time, so offline rendering does
       not suit it. */
    bool (*has_hard_realtime_requirement)(const clap_plugin_t* plugin);
    bool (*set)(const clap_plugin_t* plugin, clap_plugin_render_mode mode);
} clap_plugin_render_t;

/* ---- GUI ----------------------------------------------------------------------------------- */

#define CLAP_EXT_GUI "clap.gui"
#define CLAP_WINDOW_API_WIN32 "win32"
#define CLAP_WINDOW_API_COCOA "cocoa"
#define CLAP_WINDOW_API_X11 "x11"
#define CLAP_WINDOW_API_WAYLAND "wayland"

/* Handle types are declared by hand so that no platform header is needed. The X11 one is unsigned
   long because Xlib defines its window ids that way. */
typedef void* clap_hwnd;
typedef void* clap_nsview;
typedef unsigned long clap_xwnd;

typedef struct clap_window {
    /* Tells which union member is set, so compare this string before reading one; reading another
       reinterprets the same bytes. */
    const char* api;
    union {
        clap_nsview cocoa;
        clap_xwnd x11;
        clap_hwnd win32;
        void* ptr;
    };
} clap_window_t;

typedef struct clap_gui_resize_hints {
    bool can_resize_horizontally;
    bool can_resize_vertically;
    bool preserve_aspect_ratio;
    /* The ratio has meaning only with preserve_aspect_ratio set: 16 and 9 ask for a width of 1280
       at a height of 720. */
    uint32_t aspect_ratio_width;
    uint32_t aspect_ratio_height;
} clap_gui_resize_hints_t;

typedef struct clap_plugin_gui {
    bool (*is_api_supported)(const clap_plugin_t* plugin, const char* api, bool is_floating);
    /* Both arguments are outputs: the plug-in stores a pointer to one of the API names, so the
       caller gets no buffer to free. */
    bool (*get_preferred_api)(const clap_plugin_t* plugin, const char** api, bool* is_floating);
    /* Comes before the calls that size, parent or show the editor, and destroy ends that run. The
       api and is_floating given here decide whether set_parent or set_transient applies. */
    bool (*create)(const clap_plugin_t* plugin, const char* api, bool is_floating);
    void (*destroy)(const clap_plugin_t* plugin);
    bool (*set_scale)(const clap_plugin_t* plugin, double scale);
    bool (*get_size)(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height);
    bool (*can_resize)(const clap_plugin_t* plugin);
    bool (*get_resize_hints)(const clap_plugin_t* plugin, clap_gui_resize_hints_t* hints);
    /* Rewrites width and height in place to the nearest size the plug-in accepts and does not
       resize; the result is then passed to set_size. */
    bool (*adjust_size)(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height);
    bool (*set_size)(const clap_plugin_t* plugin, uint32_t width, uint32_t height);
    bool (*set_parent)(const clap_plugin_t* plugin, const clap_window_t* window);
    bool (*set_transient)(const clap_plugin_t* plugin, const clap_window_t* window);
    void (*suggest_title)(const clap_plugin_t* plugin, const char* title);
    bool (*show)(const clap_plugin_t* plugin);
    bool (*hide)(const clap_plugin_t* plugin);
} clap_plugin_gui_t;

typedef struct clap_host_gui {
    void (*resize_hints_changed)(const clap_host_t* host);
    bool (*request_resize)(const clap_host_t* host, uint32_t width, uint32_t height);
    bool (*request_show)(const clap_host_t* host);
    bool (*request_hide)(const clap_host_t* host);
    /* was_destroyed true says the editor is already gone; the host still calls the plug-in's gui
       destroy to acknowledge it. */
    void (*closed)(const clap_host_t* host, bool was_destroyed);
} clap_host_gui_t;

/* ---- timers and POSIX file descriptors ------------------------------------------------------
 * How a plug-in's editor gets its turn on Linux: the host calls on_timer and on_fd on its main
 * thread for what the plug-in registered there. */

#define CLAP_EXT_TIMER_SUPPORT "clap.timer-support"

typedef struct clap_plugin_timer_support {
    void (*on_timer)(const clap_plugin_t* plugin, clap_id timer_id);
} clap_plugin_timer_support_t;

typedef struct clap_host_timer_support {
    /* The host chooses the id and writes it to timer_id; the plug-in keeps it to recognise its
       timer in on_timer and to unregister it. */
    bool (*register_timer)(const clap_host_t* host, uint32_t period_ms, clap_id* timer_id);
    bool (*unregister_timer)(const clap_host_t* host, clap_id timer_id);
} clap_host_timer_support_t;

#define CLAP_EXT_POSIX_FD_SUPPORT "clap.posix-fd-support"

enum {
    CLAP_POSIX_FD_READ = 1 << 0,
    CLAP_POSIX_FD_WRITE = 1 << 1,
    CLAP_POSIX_FD_ERROR = 1 << 2,
};
typedef uint32_t clap_posix_fd_flags_t;

typedef struct clap_plugin_posix_fd_support {
    void (*on_fd)(const clap_plugin_t* plugin, int fd, clap_posix_fd_flags_t flags);
} clap_plugin_posix_fd_support_t;

typedef struct clap_host_posix_fd_support {
    bool (*register_fd)(const clap_host_t* host, int fd, clap_posix_fd_flags_t flags);
    /* The flags replace the earlier set instead of adding to it: to go from reading to reading and
       writing, pass 1 | 2 = 3. */
    bool (*modify_fd)(const clap_host_t* host, int fd, clap_posix_fd_flags_t flags);
    bool (*unregister_fd)(const clap_host_t* host, int fd);
} clap_host_posix_fd_support_t;

/* ---- thread check and log ------------------------------------------------------------------ */

#define CLAP_EXT_THREAD_CHECK "clap.thread-check"
#define CLAP_EXT_LOG "clap.log"

typedef struct clap_host_thread_check {
    bool (*is_main_thread)(const clap_host_t* host);
    bool (*is_audio_thread)(const clap_host_t* host);
} clap_host_thread_check_t;

enum {
    CLAP_LOG_DEBUG = 0,
    CLAP_LOG_INFO = 1,
    CLAP_LOG_WARNING = 2,
    CLAP_LOG_ERROR = 3,
    CLAP_LOG_FATAL = 4,
    /* This value and the next name who is at fault instead of a higher severity, so a filter that
       compares numbers ranks them above CLAP_LOG_FATAL. */
    CLAP_LOG_HOST_MISBEHAVING = 5,
    CLAP_LOG_PLUGIN_MISBEHAVING = 6,
};
typedef int32_t clap_log_severity;

typedef struct clap_host_log {
    void (*log)(const clap_host_t* host, clap_log_severity severity, const char* msg);
} clap_host_log_t;

/* id and name fill 260 bytes and the two 32-bit fields end at 268, so 4 bytes of padding precede
   port_type at 272; in_place_pair ends at 284 and the record rounds up to 288. */
CLAP_ABI_ASSERT(sizeof(clap_audio_port_info_t) == 288 &&
                    offsetof(clap_audio_port_info_t, flags) == 260 &&
                    offsetof(clap_audio_port_info_t, port_type) == 272 &&
                    offsetof(clap_audio_port_info_t, in_place_pair) == 280,
                "clap_audio_port_info");
CLAP_ABI_ASSERT(sizeof(clap_note_port_info_t) == 268 && offsetof(clap_note_port_info_t, name) == 12,
                "clap_note_port_info");
/* Ids and cookie take 16 bytes, name 256 and module 1024, so min_value starts at 1296, and three
   doubles bring the total to 1320. */
CLAP_ABI_ASSERT(sizeof(clap_param_info_t) == 1320 && offsetof(clap_param_info_t, cookie) == 8 &&
                    offsetof(clap_param_info_t, module) == 272 &&
                    offsetof(clap_param_info_t, min_value) == 1296,
                "clap_param_info");
CLAP_ABI_ASSERT(sizeof(clap_plugin_params_t) == 48, "clap_plugin_params");
CLAP_ABI_ASSERT(sizeof(clap_istream_t) == 16 && sizeof(clap_ostream_t) == 16, "clap streams");
CLAP_ABI_ASSERT(sizeof(clap_window_t) == 16, "clap_window");
/* Three one-byte bools and one byte of padding, then two 32-bit fields: 4 + 8 = 12. */
CLAP_ABI_ASSERT(sizeof(clap_gui_resize_hints_t) == 12, "clap_gui_resize_hints");
/* Fifteen and five pointers. The sizes catch an added or missing slot but not two that are
   swapped, so the order of the members needs care. */
CLAP_ABI_ASSERT(sizeof(clap_plugin_gui_t) == 120 && sizeof(clap_host_gui_t) == 40, "clap gui");
CLAP_ABI_ASSERT(sizeof(clap_plugin_timer_support_t) == 8 &&
                    sizeof(clap_host_timer_support_t) == 16 &&
                    offsetof(clap_host_timer_support_t, unregister_timer) == 8,
                "clap timer support");
CLAP_ABI_ASSERT(sizeof(clap_posix_fd_flags_t) == 4 && sizeof(clap_plugin_posix_fd_support_t) == 8 &&
                    sizeof(clap_host_posix_fd_support_t) == 24 &&
                    offsetof(clap_host_posix_fd_support_t, modify_fd) == 8 &&
                    offsetof(clap_host_posix_fd_support_t, unregister_fd) == 16,
                "clap posix fd support");

#ifdef __cplusplus
}
#endif

#endif
