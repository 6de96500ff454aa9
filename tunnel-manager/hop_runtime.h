// The engine's records, shared by the engine and the output handler (and their tests).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tunnel-manager/temp_profile.h"
#include "tunnel-manager/tunnel_engine.h"
#include "tunnel-manager/tunnel_model.h"

inline constexpr int HOP_ANSWERS_MAX = 4;
inline constexpr size_t HOSTKEY_TEXT_SIZE = 4096;  // up to 4095 units
inline constexpr size_t STATUS_TEXT_SIZE = 64;
inline constexpr size_t HOP_LABEL_SIZE = 272;
inline constexpr size_t COMMAND_LINE_SIZE = 5120;
// Output kept while it forms no line; more is a tool gone wrong, and the chunk is dropped.
inline constexpr size_t HOP_OUTPUT_MAX = 1u << 20;

struct RememberedAnswer {
    char16_t prompt[TEXT_SHORT];
    char16_t answer[TEXT_SHORT];
};

// The output not yet handled: an incomplete line.
struct ByteBuf {
    char *data;
    size_t length;
    size_t capacity;
};

struct HopRuntime : ProfileCopy {
    HopState state;
    ToolProcess *process;  // with the write end of the tool's input
    uint32_t generation;
    ByteBuf output;
    int attempt;
    uint64_t reconnect_at;
    bool fatal;
    bool cancelled;
    bool authenticated;
    uint64_t authenticated_at;
    int expected_forwards;
    int seen_forwards;
    char16_t hostkey_text[HOSTKEY_TEXT_SIZE];
    bool in_hostkey_block;
    bool after_if_you;
    RememberedAnswer answers[HOP_ANSWERS_MAX];
    int answer_count;
    char16_t status_text[STATUS_TEXT_SIZE];
    char16_t last_error[TEXT_SHORT];
    char16_t label[HOP_LABEL_SIZE];
};

struct TunnelEngine {
    const TunnelPlatformOps *platform;
    void *platform_ctx;
    const TunnelWindowOps *window;
    void *window_ctx;
    Tunnel tunnel;  // the private copy
    bool running;
    bool prompt_open;
    int dialog_depth;        // dialogs of the engine on the stack
    bool shutdown_pending;   // engine_shutdown came while one was open
    HopRuntime hops[TUNNEL_MAX_HOPS];
};

// The engine's steps the output handler uses.
void hops_start_ready(TunnelEngine *e);
bool hop_start(TunnelEngine *e, int index);
void hop_stop(TunnelEngine *e, int index);
void hop_connected(TunnelEngine *e, int index);
void hop_forget_answers(HopRuntime *rt);
// True when hop index + 1 goes through hop index.
bool hop_next_goes_through(const TunnelEngine *e, int index);
void engine_log(TunnelEngine *e, int hop, TunnelLogLevel level, const char16_t *text);
void engine_refresh(TunnelEngine *e);
// Frees the engine and its records (the platform side was released).
void engine_free(TunnelEngine *e);
// Ends the running tool without stopping the hop: its exit notice then ends the hop.
void hop_terminate_tool(TunnelEngine *e, int index);

// The output handler.
void hop_handle_line(TunnelEngine *e, int index, const char16_t *line);
void hop_check_prompt(TunnelEngine *e, int index);
void hop_send_answer(TunnelEngine *e, HopRuntime *rt, const char16_t *text);
bool text_ends_with(const char16_t *text, const char16_t *suffix);
