/*
 * Runs the hops of a tunnel as separate tool processes and moves each one through its states.
 * tunnel_connect copies the tunnel and calls hops_start_ready, which starts direct hops at once
 * and chained ones when the hop before them is connected; hop_connected calls it again for the
 * next in line. Exits arrive in hop_on_exit, which stops the dependent hops and schedules a retry
 * that engine_on_timer carries out. The generation number of a hop ties notices to the run they
 * came from, so hop_stop raises it each time. Platform and window are reached only through their
 * operation tables.
 */
#include "tunnel-manager/tunnel_engine.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "tunnel-manager/hop_runtime.h"
#include "tunnel-manager/temp_profile.h"
#include "tunnel-manager/tunnel_cmdline.h"
#include "tunnel-manager/tunnel_text.h"
#include "utils/memory.h"

namespace {

// Reconnect delays in seconds by attempt; the last one repeats.
constexpr int BACKOFF_S[] = {3, 5, 10, 20, 30, 60};
constexpr int BACKOFF_COUNT = sizeof(BACKOFF_S) / sizeof(BACKOFF_S[0]);
// Tested only when TIMER_TUNNEL fires, so the real wait lasts until the first tick after this
// time.
constexpr uint64_t PORTS_GRACE_MS = 3000;
constexpr char16_t LOOPBACK[] = u"127.0.0.1";

std::u16string num(long long v)
{
    return text_number(v);
}

uint64_t now(const TunnelEngine *e)
{
    return e->platform->now_ms(e->platform_ctx);
}

void log(TunnelEngine *e, int hop, TunnelLogLevel level, const std::u16string &text)
{
    engine_log(e, hop, level, text.c_str());
}

void balloon(TunnelEngine *e, bool warning, const std::u16string &text)
{
    e->window->tray_balloon(e->window_ctx, warning, text.c_str());
}

bool goes_through_previous(const TunnelEngine *e, int index)
{
    return index > 0 && e->tunnel.hops[index].via_previous;
}

// A start that failed: the error logged and, when given, kept for the status column.
bool start_failed(TunnelEngine *e, int index, const std::u16string &logged,
                  const std::u16string &status)
{
    HopRuntime *rt = &e->hops[index];
    log(e, index, LOG_ERROR, logged);
    if (!status.empty())
        text_copy(rt->last_error, status, TEXT_SHORT);
    // No process is running whose exit would lead to the cleanup later, so a copy already written
    // is removed here.
    temp_profile_cleanup(rt);
    rt->state = HOP_FAILED;
    engine_refresh(e);
    return false;
}

// Drops the saved list without writing it back.
void discard_saved_recent(HopRuntime *rt)
{
    std::free(rt->saved_recent);
    rt->saved_recent = nullptr;
    rt->saved_recent_len = 0;
}

}  // namespace

OutputChunk *output_chunk_new(int hop, uint32_t generation, const char *bytes, size_t count)
{
    // Header, bytes and a closing NUL share one block, so a single free releases them. Null is
    // returned when memory runs out.
    void *block = std::malloc(sizeof(OutputChunk) + count + 1);
    if (!block)
        return nullptr;
    OutputChunk *c = new (block) OutputChunk{hop, generation, static_cast<uint32_t>(count)};
    std::memcpy(c->bytes(), bytes, count);
    c->bytes()[count] = 0;
    return c;
}

void output_chunk_free(OutputChunk *chunk)
{
    std::free(chunk);
}

// hop_on_exit takes ownership of the notice and frees it.
ExitNotice *exit_notice_new(int hop, uint32_t generation, uint32_t exit_code)
{
    void *block = std::malloc(sizeof(ExitNotice));
    return block ? new (block) ExitNotice{hop, generation, exit_code} : nullptr;
}

void exit_notice_free(ExitNotice *notice)
{
    std::free(notice);
}

void engine_log(TunnelEngine *e, int hop, TunnelLogLevel level, const char16_t *text)
{
    e->window->log_add(e->window_ctx, hop, level, text);
}

void engine_refresh(TunnelEngine *e)
{
    e->window->window_refresh(e->window_ctx);
}

bool hop_next_goes_through(const TunnelEngine *e, int index)
{
    return index + 1 < e->tunnel.hop_count && e->tunnel.hops[index + 1].via_previous;
}

// hop_stop leaves the answers alone, so they outlast a reconnect; connecting anew, disconnecting
// and freeing the engine wipe them.
void hop_forget_answers(HopRuntime *rt)
{
    mem_wipe(rt->answers, sizeof(rt->answers));
    rt->answer_count = 0;
}

TunnelEngine *engine_init(const TunnelPlatformOps *platform, void *platform_ctx,
                          const TunnelWindowOps *window, void *window_ctx)
{
    TunnelEngine *e = new TunnelEngine{};
    e->platform = platform;
    e->platform_ctx = platform_ctx;
    e->window = window;
    e->window_ctx = window_ctx;
    tunnel_init(&e->tunnel);
    return e;
}

// Ends no tool and restores no profile list, so tunnel_disconnect must have run before, as
// engine_shutdown does.
void engine_free(TunnelEngine *e)
{
    for (HopRuntime &rt : e->hops) {
        hop_forget_answers(&rt);
        discard_saved_recent(&rt);
        std::free(rt.output.data);
    }
    tunnel_free(&e->tunnel);
    delete e;
}

void engine_shutdown(TunnelEngine *e)
{
    // Must come before the release, since stopping the hops still uses the platform for timers and
    // processes.
    tunnel_disconnect(e);
    e->platform->release(e->platform_ctx);
    // A dialog of the engine is still on the stack: it frees the engine when it returns.
    if (e->dialog_depth > 0) {
        e->shutdown_pending = true;
        return;
    }
    engine_free(e);
}

bool engine_is_running(const TunnelEngine *e)
{
    return e->running;
}

void tunnel_connect(TunnelEngine *e, const Tunnel *t)
{
    // The old hops are stopped while their tunnel is still in place, before the copy below
    // replaces it.
    if (e->running)
        tunnel_disconnect(e);
    tunnel_copy(&e->tunnel, t);
    // Goes over all slots and not just those of the new tunnel, because an earlier one may have
    // used more hops.
    for (int i = 0; i < TUNNEL_MAX_HOPS; i++) {
        hop_stop(e, i);
        hop_forget_answers(&e->hops[i]);
        e->hops[i].attempt = 0;
        e->hops[i].state = HOP_IDLE;
    }
    int n = e->tunnel.hop_count;
    if (n == 0) {
        log(e, -1, LOG_ERROR, u"No hops configured.");
        return;
    }
    e->running = true;
    log(e, -1, LOG_NOTABLE, u"Connecting (" + num(n) + u" hop" + (n == 1 ? u"" : u"s") + u")...");
    e->platform->timer_set(e->platform_ctx, TIMER_TUNNEL, TUNNEL_TIMER_MS);
    hops_start_ready(e);
    engine_refresh(e);
}

// Can be called at any time: it touches only idle and waiting hops, so failed hops and those
// counting down stay as they are. With hop 2 going through hop 1 and hop 3 direct, the first call
// starts 1 and 3 and sets 2 to waiting; the call from hop_connected for hop 1 then starts 2.
void hops_start_ready(TunnelEngine *e)
{
    if (!e->running)
        return;
    for (int i = 0; i < e->tunnel.hop_count; i++) {
        HopRuntime *rt = &e->hops[i];
        if (rt->state != HOP_IDLE && rt->state != HOP_WAITING)
            continue;
        if (!goes_through_previous(e, i) || e->hops[i - 1].state == HOP_CONNECTED) {
            hop_start(e, i);
        } else if (rt->state == HOP_IDLE) {
            rt->state = HOP_WAITING;
            engine_refresh(e);
        }
    }
}

// On every failure the hop ends as HOP_FAILED with the reason logged. No retry is scheduled, since
// that is done only in hop_on_exit and no tool ran that could exit.
bool hop_start(TunnelEngine *e, int index)
{
    HopRuntime *rt = &e->hops[index];
    const Hop &h = e->tunnel.hops[index];
    // Clears what the last run left and raises the generation, which is handed to tool_start
    // below.
    hop_stop(e, index);
    rt->cancelled = false;
    rt->fatal = false;
    rt->last_error[0] = 0;

    char16_t tool[TEXT_LONG];
    if (!tool_find(&e->tunnel, tool, TEXT_LONG)) {
        std::u16string where = e->tunnel.tool_path[0]
                                   ? std::u16string(e->tunnel.tool_path)
                                   : u"searched next to this program and in PATH";
        return start_failed(e, index,
                            u"tarko.exe not found (" + where +
                                u"). Put tarko.exe next to vantulr-tunnel.exe or set its path in "
                                u"the tunnel options.",
                            u"tarko.exe not found");
    }
    bool via = goes_through_previous(e, index);

    char16_t msg[TEXT_LONG];
    if (h.profile[0] && (via || h.host[0])) {
        recent_profiles_save(rt);
        if (!temp_profile_write(h.profile, via ? LOOPBACK : h.host, via ? h.jump_port : h.port,
                                rt->temp_profile, TEXT_LONG, index, msg, TEXT_LONG)) {
            // The tool has not run, so there is nothing to put back; dropping the list first keeps
            // the cleanup in start_failed from handling it.
            discard_saved_recent(rt);
            return start_failed(e, index, msg, msg);
        }
    }

    char16_t args[HOP_ARGS_SIZE];
    if (!hop_build_args(&e->tunnel, index, false, rt->temp_profile, args, HOP_ARGS_SIZE))
        return start_failed(e, index, args, args);
    // Starts empty because cmdline_append_arg looks at the first character. The arguments are
    // added as plain text: they are already quoted, and quoting them again would turn them all
    // into one argument.
    char16_t command[COMMAND_LINE_SIZE] = {};
    cmdline_append_arg(command, COMMAND_LINE_SIZE, tool);
    text_append(command, u" ", COMMAND_LINE_SIZE);
    text_append(command, args, COMMAND_LINE_SIZE);

    char16_t target[TEXT_LONG];
    hop_target_text(&h, target, TEXT_LONG);
    if (via)
        log(e, index, LOG_NOTABLE, u"Starting: " + std::u16string(target) + u" through hop " +
                                       num(index) + u" (127.0.0.1:" + num(h.jump_port) + u")");
    else
        log(e, index, LOG_NOTABLE, u"Starting: " + std::u16string(target));
    char16_t preview[COMMAND_LINE_SIZE];
    if (hop_command_preview(&e->tunnel, index, preview, COMMAND_LINE_SIZE))
        engine_log(e, index, LOG_DETAIL, preview);

    unsigned long error = 0;
    ToolProcess *process = nullptr;
    switch (e->platform->tool_start(e->platform_ctx, tool, command, index, rt->generation,
                                    &process, &error)) {
    case ToolStartStatus::Ok:
        break;
    // The empty status leaves last_error blank, so the status column shows only "Failed".
    case ToolStartStatus::PipeFailed:
        return start_failed(e, index, u"CreatePipe failed (error " + num(error) + u")", u"");
    case ToolStartStatus::CreateFailed:
        return start_failed(e, index,
                            u"Cannot start \"" + std::u16string(tool) + u"\" (error " + num(error) +
                                u").",
                            u"cannot start tarko (error " + num(error) + u")");
    }
    rt->process = process;
    rt->state = HOP_STARTING;
    engine_refresh(e);
    return true;
}

// Ends a hop's run but leaves state, attempt count and answers to the caller, which must set the
// state that fits. Also works on a hop that was never started.
void hop_stop(TunnelEngine *e, int index)
{
    HopRuntime *rt = &e->hops[index];
    // Notices still on their way carry the old number: one sent with generation 4 is ignored once
    // this reaches 5.
    rt->generation++;
    e->platform->timer_kill(e->platform_ctx, TIMER_PROMPT_FIRST + index);
    // The tool is ended before its profile copy is deleted, as it may still be using the file.
    hop_terminate_tool(e, index);
    temp_profile_cleanup(rt);
    rt->output.length = 0;
    rt->in_hostkey_block = false;
    rt->after_if_you = false;
    rt->authenticated = false;
}

void hop_connected(TunnelEngine *e, int index)
{
    HopRuntime *rt = &e->hops[index];
    if (rt->state == HOP_CONNECTED)
        return;
    // The next loss starts again with the shortest delay.
    rt->attempt = 0;
    rt->last_error[0] = 0;
    rt->state = HOP_CONNECTED;
    engine_refresh(e);
    if (hop_next_goes_through(e, index))
        log(e, index, LOG_NOTABLE, u"Connected; local port " +
                                       num(e->tunnel.hops[index + 1].jump_port) + u" for hop " +
                                       num(index + 2) + u" is listening.");
    else
        log(e, index, LOG_NOTABLE, u"Connected.");
    // Counted after the state was set above, so the last hop to connect is the one that reports
    // the tunnel as up.
    int connected = 0, count = 0;
    if (e->running && tunnel_state(e, &connected, &count) == TUNNEL_UP) {
        log(e, -1, LOG_NOTABLE,
            u"Tunnel is up (" + num(connected) + u"/" + num(count) + u" hops).");
        balloon(e, false, u"Tunnel is up.");
    }
    hops_start_ready(e);
}

void hop_on_exit(TunnelEngine *e, ExitNotice *notice)
{
    // The fields are copied out because the notice is freed before they are used.
    int index = notice->hop;
    uint32_t generation = notice->generation;
    uint32_t code = notice->exit_code;
    exit_notice_free(notice);
    if (index < 0 || index >= TUNNEL_MAX_HOPS || generation != e->hops[index].generation)
        return;
    HopRuntime *rt = &e->hops[index];
    // A last line without a line end is still waiting in the buffer. It is handled before the
    // flags are read below, so that an error it reveals can still prevent the retry, and before
    // hop_stop empties the buffer.
    if (rt->output.length) {
        std::u16string last = ansi_to_wide(rt->output.data, rt->output.length);
        rt->output.length = 0;
        hop_handle_line(e, index, last.c_str());
    }
    HopState previous = rt->state;
    bool for_good = rt->fatal || rt->cancelled;
    hop_stop(e, index);
    log(e, index, LOG_ERROR, u"tarko exited (code " + num(code) + u").");

    // Follows the chain up to the first direct hop. If hop 1 exits while 2 goes through 1, 3
    // through 2 and 4 is direct, then 2 and 3 are stopped and 4 runs on. The stopped hops wait
    // with a fresh attempt count until the hop before them is connected again.
    for (int j = index + 1; j < e->tunnel.hop_count && e->tunnel.hops[j].via_previous; j++) {
        HopRuntime *dep = &e->hops[j];
        if (dep->process || dep->state == HOP_RECONNECT_WAIT)
            log(e, j, LOG_INFO, u"Stopped: the hop it goes through is down");
        hop_stop(e, j);
        dep->state = HOP_WAITING;
        dep->attempt = 0;
    }

    if (!e->running) {
        rt->state = HOP_IDLE;
    } else if (for_good || !e->tunnel.auto_reconnect) {
        rt->state = HOP_FAILED;
        if (rt->cancelled)
            text_copy(rt->last_error, u"cancelled", TEXT_SHORT);
        log(e, index, LOG_ERROR,
            for_good ? u"Not reconnecting (this error needs your attention). Use Connect to try "
                       u"again."
                     : u"Automatic reconnect is off. Use Connect to try again.");
        balloon(e, true, u"Hop " + std::u16string(hop_label(e, index)) + u" failed: " +
                             (rt->last_error[0] ? std::u16string(rt->last_error)
                                                : std::u16string(u"tarko exited")));
    } else {
        // The count is read before it goes up: the fourth loss in a row finds 3, waits 20 s and is
        // logged as attempt 4. From the sixth on the delay stays at 60 s.
        int delay = BACKOFF_S[rt->attempt < BACKOFF_COUNT ? rt->attempt : BACKOFF_COUNT - 1];
        rt->attempt++;
        rt->state = HOP_RECONNECT_WAIT;
        rt->reconnect_at = now(e) + static_cast<uint64_t>(delay) * 1000;
        log(e, index, LOG_NOTABLE, u"Reconnecting in " + num(delay) + u" s (attempt " +
                                       num(rt->attempt) + u").");
        // Only the loss of a working connection raises a balloon; failed retries are just logged.
        if (previous == HOP_CONNECTED)
            balloon(e, true, u"Connection of hop " + std::u16string(hop_label(e, index)) +
                                 u" lost, reconnecting.");
    }
    engine_refresh(e);
}

void engine_on_timer(TunnelEngine *e, unsigned id)
{
    // Each hop has a prompt timer of its own, with the hop index added to the first id. These are
    // served before the test for a running tunnel, which concerns only the tunnel timer.
    if (id >= TIMER_PROMPT_FIRST && id < TIMER_PROMPT_FIRST + TUNNEL_MAX_HOPS) {
        hop_check_prompt(e, static_cast<int>(id - TIMER_PROMPT_FIRST));
        return;
    }
    if (id != TIMER_TUNNEL || !e->running)
        return;
    bool changed = false, waiting = false;
    uint64_t t = now(e);
    for (int i = 0; i < e->tunnel.hop_count; i++) {
        HopRuntime *rt = &e->hops[i];
        // The forwardings not yet confirmed are taken as open; a hop whose tool was ended for
        // a failed forwarding waits for its end instead.
        if (rt->state == HOP_OPENING_PORTS && rt->process &&
            t - rt->authenticated_at > PORTS_GRACE_MS) {
            hop_connected(e, i);
            changed = true;
        } else if (rt->state == HOP_RECONNECT_WAIT) {
            if (t >= rt->reconnect_at) {
                // Back to idle instead of started here: hops_start_ready below also checks that
                // the hop it goes through is connected.
                rt->state = HOP_IDLE;
                changed = true;
            } else {
                waiting = true;
            }
        }
    }
    if (changed) {
        hops_start_ready(e);
        engine_refresh(e);
    } else if (waiting) {
        // Nothing changed state, but the seconds shown for a waiting hop have to count down.
        engine_refresh(e);
    }
}

void tunnel_disconnect(TunnelEngine *e)
{
    bool was = e->running;
    e->running = false;
    e->platform->timer_kill(e->platform_ctx, TIMER_TUNNEL);
    // From last to first, so that a hop ends before the one that carries its connection.
    for (int i = TUNNEL_MAX_HOPS - 1; i >= 0; i--) {
        hop_stop(e, i);
        e->hops[i].state = HOP_IDLE;
        hop_forget_answers(&e->hops[i]);
    }
    if (was)
        log(e, -1, LOG_NOTABLE, u"Disconnected.");
    engine_refresh(e);
}

TunnelState tunnel_state(const TunnelEngine *e, int *connected, int *count)
{
    int n = e->tunnel.hop_count, up = 0;
    bool failed = false, waiting = false;
    for (int i = 0; i < n; i++) {
        HopState s = e->hops[i].state;
        up += s == HOP_CONNECTED;
        failed = failed || s == HOP_FAILED;
        waiting = waiting || s == HOP_RECONNECT_WAIT;
    }
    // Both counts are filled in before the first return, so they are valid for a tunnel that is
    // off too; either pointer may be null.
    if (connected)
        *connected = up;
    if (count)
        *count = n;
    if (!e->running)
        return TUNNEL_OFF;
    if (n > 0 && up == n)
        return TUNNEL_UP;
    // The order of the tests decides: a failed hop with none connected means failed, even while
    // others are still trying. With one hop up and one failed the tunnel counts as partly
    // connected.
    if (failed && up == 0)
        return TUNNEL_FAILED;
    if (failed || waiting)
        return TUNNEL_PARTIAL;
    return TUNNEL_CONNECTING;
}

const char16_t *tunnel_state_text(TunnelState state)
{
    switch (state) {
    case TUNNEL_OFF:
        return u"Not connected";
    case TUNNEL_CONNECTING:
        return u"Connecting";
    case TUNNEL_UP:
        return u"Connected";
    case TUNNEL_PARTIAL:
        return u"Partly connected / reconnecting";
    case TUNNEL_FAILED:
        return u"Failed";
    }
    return u"";
}

HopState hop_state(const TunnelEngine *e, int index)
{
    return index >= 0 && index < TUNNEL_MAX_HOPS ? e->hops[index].state : HOP_IDLE;
}

// The text lives in the hop's own buffer and is overwritten by the next call for the same hop.
const char16_t *hop_status_text(TunnelEngine *e, int index)
{
    if (index < 0 || index >= TUNNEL_MAX_HOPS)
        return u"";
    HopRuntime *rt = &e->hops[index];
    std::u16string s;
    switch (rt->state) {
    case HOP_IDLE:
        break;
    case HOP_WAITING:
        s = u"Waiting for hop " + num(index);
        break;
    case HOP_STARTING:
        s = u"Connecting...";
        break;
    case HOP_PROMPT:
        s = u"Waiting for your input";
        break;
    case HOP_OPENING_PORTS:
        s = u"Authenticated, opening ports...";
        break;
    case HOP_CONNECTED:
        s = u"Connected";
        break;
    case HOP_RECONNECT_WAIT: {
        uint64_t t = now(e);
        // Rounded up to full seconds, so 2500 ms left shows as 3 and 0 appears only when the time
        // is over. The comparison keeps the unsigned difference from wrapping once the moment has
        // passed.
        uint64_t left = rt->reconnect_at > t ? (rt->reconnect_at - t + 999) / 1000 : 0;
        s = u"Reconnecting in " + num(static_cast<long long>(left)) + u" s";
        break;
    }
    case HOP_FAILED:
        s = u"Failed";
        if (rt->last_error[0])
            s += u": " + std::u16string(rt->last_error);
        break;
    }
    text_copy(rt->status_text, s, STATUS_TEXT_SIZE);
    return rt->status_text;
}

const char16_t *hop_label(TunnelEngine *e, int index)
{
    if (index < 0 || index >= e->tunnel.hop_count)
        return u"?";
    HopRuntime *rt = &e->hops[index];
    const Hop &h = e->tunnel.hops[index];
    std::u16string s = num(index + 1);
    if (h.name[0])
        s += u" " + std::u16string(h.name);
    text_copy(rt->label, s, HOP_LABEL_SIZE);
    return rt->label;
}

// Clearing the pointer makes a second call do nothing. The generation is not raised here, so after
// a call outside hop_stop the exit notice still counts and hop_on_exit decides what follows.
void hop_terminate_tool(TunnelEngine *e, int index)
{
    HopRuntime *rt = &e->hops[index];
    if (rt->process) {
        e->platform->tool_terminate(e->platform_ctx, rt->process);
        rt->process = nullptr;
    }
}
