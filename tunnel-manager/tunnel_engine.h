// The hop engine: runs a tunnel as one tool process per hop, keeps a state per hop and for the
// whole tunnel, starts a hop through the previous one once that one is connected, and restarts
// lost hops after a growing delay. It runs on the window's thread and reaches the platform
// (processes, clock, timers) and the window (log, tray, dialogs) only through the two tables
// below. The Win32 tables are in win_engine.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tunnel-manager/tunnel_model.h"

enum HopState : int {
    HOP_IDLE = 0,
    HOP_WAITING = 1,
    HOP_STARTING = 2,
    HOP_PROMPT = 3,
    HOP_OPENING_PORTS = 4,
    HOP_CONNECTED = 5,
    HOP_RECONNECT_WAIT = 6,
    HOP_FAILED = 7,
};

enum TunnelState : int {
    TUNNEL_OFF = 0,
    TUNNEL_CONNECTING = 1,
    TUNNEL_UP = 2,
    TUNNEL_PARTIAL = 3,
    TUNNEL_FAILED = 4,
};

enum TunnelLogLevel : int {
    LOG_INFO = 0,
    LOG_DETAIL = 1,
    LOG_NOTABLE = 2,
    LOG_ERROR = 3,
};

// The answers of the host-key and yes/no dialog.
enum class HostkeyChoice : int {
    Accept = 0,
    Once = 1,
    Cancel = 2,
};

// Timer ids: the tunnel timer, and the prompt timer of hop i is TIMER_PROMPT_FIRST + i.
inline constexpr unsigned TIMER_TUNNEL = 1;
inline constexpr unsigned TIMER_PROMPT_FIRST = 100;
inline constexpr unsigned TUNNEL_TIMER_MS = 1000;
inline constexpr size_t PROMPT_ANSWER_SIZE = 256;  // up to 255 units

// Output of a hop's tool as read: allocated by the reader (output_chunk_new), handed to
// hop_on_output, which frees it also when it discards it. The bytes are followed by one NUL.
struct OutputChunk {
    int32_t hop;
    uint32_t generation;
    uint32_t count;
    char *bytes() { return reinterpret_cast<char *>(this + 1); }
};

// The tool has ended; allocated by the reader, freed by hop_on_exit.
struct ExitNotice {
    int32_t hop;
    uint32_t generation;
    uint32_t exit_code;
};

// Null when memory runs out.
OutputChunk *output_chunk_new(int hop, uint32_t generation, const char *bytes, size_t count);
void output_chunk_free(OutputChunk *chunk);
ExitNotice *exit_notice_new(int hop, uint32_t generation, uint32_t exit_code);
void exit_notice_free(ExitNotice *notice);

// The platform's record of one running tool: its process and the write end of its input.
struct ToolProcess;

enum class ToolStartStatus {
    Ok,
    PipeFailed,    // error: the system's code of the failed pipe
    CreateFailed,  // error: the system's code of the failed process creation
};

// What the engine needs of the platform; ctx is the platform's own.
struct TunnelPlatformOps {
    // Milliseconds since system start, 64 bits.
    uint64_t (*now_ms)(void *ctx);
    // A repeating timer; setting a running one restarts it with the new interval. Its firing
    // comes back as engine_on_timer(id).
    void (*timer_set)(void *ctx, unsigned id, unsigned ms);
    void (*timer_kill)(void *ctx, unsigned id);
    // Starts the tool with its standard handles on pipes; its output comes back as
    // hop_on_output and its end as hop_on_exit, each carrying hop and generation.
    ToolStartStatus (*tool_start)(void *ctx, const char16_t *tool, const char16_t *command_line,
                                  int hop, uint32_t generation, ToolProcess **process,
                                  unsigned long *error);
    // Ends the tool (exit code 1) and frees the record; its reader still reports the end.
    void (*tool_terminate)(void *ctx, ToolProcess *process);
    // One write to the tool's standard input.
    bool (*tool_write)(void *ctx, ToolProcess *process, const char *bytes, size_t count);
    // Called last by engine_shutdown, after every tool was terminated.
    void (*release)(void *ctx);
};

// What the engine needs of the window; ctx is the window's own.
struct TunnelWindowOps {
    // One line of the log for a hop (0..7) or for the tunnel (-1).
    void (*log_add)(void *ctx, int hop, TunnelLogLevel level, const char16_t *text);
    void (*tray_balloon)(void *ctx, bool warning, const char16_t *text);
    // Redraw the hop list, buttons, status bar and icons.
    void (*window_refresh)(void *ctx);
    // Bring the window up before a dialog.
    void (*window_show)(void *ctx);
    // The prompt dialog: true for OK with the answer in answer (answer_size units). remember
    // holds the starting choice and gets the user's.
    bool (*prompt_dialog)(void *ctx, const char16_t *label, const char16_t *prompt, bool echo,
                          char16_t *answer, size_t answer_size, bool *remember);
    // The host-key dialog, or the yes/no dialog when hostkey is false (no "once" then).
    HostkeyChoice (*hostkey_dialog)(void *ctx, const char16_t *label, const char16_t *text,
                                    const char16_t *prompt, bool hostkey);
};

struct TunnelEngine;

TunnelEngine *engine_init(const TunnelPlatformOps *platform, void *platform_ctx,
                          const TunnelWindowOps *window, void *window_ctx);
// Disconnects, releases the platform side and frees the engine. Called while a dialog of the
// engine is open, the engine is freed when that dialog returns.
void engine_shutdown(TunnelEngine *e);
bool engine_is_running(const TunnelEngine *e);

// Connects a deep copy of the given configuration; later edits take effect at the next connect.
void tunnel_connect(TunnelEngine *e, const Tunnel *t);
void tunnel_disconnect(TunnelEngine *e);
// Both outputs may be null.
TunnelState tunnel_state(const TunnelEngine *e, int *connected, int *count);
const char16_t *tunnel_state_text(TunnelState state);
HopState hop_state(const TunnelEngine *e, int index);
// The status column text; empty for an index above 7.
const char16_t *hop_status_text(TunnelEngine *e, int index);
// "%d %s" with the hop's number and name, "%d" without a name, "?" outside the hops.
const char16_t *hop_label(TunnelEngine *e, int index);

// Handlers of the platform's messages and timers.
void hop_on_output(TunnelEngine *e, OutputChunk *chunk);
void hop_on_exit(TunnelEngine *e, ExitNotice *notice);
void engine_on_timer(TunnelEngine *e, unsigned id);
