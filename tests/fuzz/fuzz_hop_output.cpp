// Any tool output into a running two-hop tunnel: bytes up to a 0xFF byte form a chunk for a
// hop; the byte after it moves the clock, ends a hop's tool or answers the next dialogs. The
// texts the engine keeps stay within their capacities.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tunnel-manager/hop_runtime.h"
#include "tunnel-manager/tunnel_engine.h"
#include "tunnel-manager/tunnel_model.h"
#include "tunnel-manager/tunnel_platform.h"
#include "tunnel-manager/tunnel_text.h"

// Runs the tunnel engine with no real processes, windows or waiting: one Fake is the context of
// both callback tables and holds a virtual clock. The input loop collects a chunk, delivers it to
// the hop chosen by the previous operation, then carries out the next operation. Timers fire only
// inside advance, and check runs after every operation. The Fake and the Tunnel must outlive the
// engine, which is shut down first.
#define REQUIRE(c) do { if (!(c)) std::abort(); } while (0)

namespace {

struct Fake {
    uint64_t clock = 0;
    uint64_t due[TIMER_PROMPT_FIRST + TUNNEL_MAX_HOPS] = {};
    // Indexed by timer id, like due; zero means the timer is off.
    unsigned interval[TIMER_PROMPT_FIRST + TUNNEL_MAX_HOPS] = {};
    // Generation of the hop's latest start, sent back with its output and exit notice.
    uint32_t generation[TUNNEL_MAX_HOPS] = {};
    // Set by tool_start and cleared only by the exit operation, not by tool_terminate, so output
    // can still arrive from a tool the engine has ended.
    bool running[TUNNEL_MAX_HOPS] = {};
    // Only the addresses matter: each serves as a distinct process handle.
    int tool_id[TUNNEL_MAX_HOPS] = {};
    unsigned choice = 0;
};

Fake *fake(void *c)
{
    return static_cast<Fake *>(c);
}

const TunnelPlatformOps PLATFORM = {
    .now_ms = [](void *c) { return fake(c)->clock; },
    .timer_set =
        [](void *c, unsigned id, unsigned ms) {
            fake(c)->interval[id] = ms;
            fake(c)->due[id] = fake(c)->clock + ms;
        },
    .timer_kill = [](void *c, unsigned id) { fake(c)->interval[id] = 0; },
    .tool_start =
        [](void *c, const char16_t *, const char16_t *, int hop, uint32_t generation,
           ToolProcess **process, unsigned long *) {
            fake(c)->generation[hop] = generation;
            fake(c)->running[hop] = true;
            *process = reinterpret_cast<ToolProcess *>(&fake(c)->tool_id[hop]);
            return ToolStartStatus::Ok;
        },
    .tool_terminate = [](void *, ToolProcess *) {},
    .tool_write = [](void *, ToolProcess *, const char *, size_t) { return true; },
    .release = [](void *) {},
};

const TunnelWindowOps WINDOW = {
    .log_add = [](void *, int, TunnelLogLevel, const char16_t *) {},
    .tray_balloon = [](void *, bool, const char16_t *) {},
    .window_refresh = [](void *) {},
    .window_show = [](void *) {},
    .prompt_dialog =
        [](void *c, const char16_t *, const char16_t *, bool, char16_t *answer, size_t size,
           bool *remember) {
            // The counter is shared with the host key dialog. Value 0 refuses, 1 accepts and
            // remembers, 2 accepts without remembering, 3 refuses again.
            unsigned n = fake(c)->choice++;
            text_copy(answer, u"answer", size);
            *remember = n & 1;
            return n % 3 != 0;
        },
    .hostkey_dialog =
        [](void *c, const char16_t *, const char16_t *, const char16_t *, bool) {
            return static_cast<HostkeyChoice>(fake(c)->choice++ % 3);
        },
};

// Fires the timers due up to and including the end time, earliest first and lowest id on a tie.
// With the clock at 0, a 300 ms timer and ms = 1000, it fires at 300, 600 and 900, and the clock
// stops at 1000.
void advance(TunnelEngine *e, Fake *f, uint64_t ms)
{
    uint64_t end = f->clock + ms;
    for (;;) {
        unsigned id = 0;
        uint64_t when = end + 1;
        for (unsigned i = 0; i < TIMER_PROMPT_FIRST + TUNNEL_MAX_HOPS; i++)
            if (f->interval[i] && f->due[i] < when) {
                when = f->due[i];
                id = i;
            }
        if (when > end)
            break;
        f->clock = when;
        // Rearmed before the handler runs, so a timer_set or timer_kill made by the handler has
        // the last word.
        f->due[id] = when + f->interval[id];
        engine_on_timer(e, id);
    }
    f->clock = end;
}

void check(TunnelEngine *e)
{
    for (int i = 0; i < TUNNEL_MAX_HOPS; i++) {
        const HopRuntime &rt = e->hops[i];
        // Strictly less, because the capacity includes the terminating zero.
        REQUIRE(text_len(hop_status_text(e, i)) < STATUS_TEXT_SIZE);
        REQUIRE(text_len(rt.last_error) < TEXT_SHORT);
        REQUIRE(text_len(rt.hostkey_text) < HOSTKEY_TEXT_SIZE);
        REQUIRE(rt.answer_count >= 0 && rt.answer_count <= HOP_ANSWERS_MAX);
        REQUIRE(rt.output.length <= HOP_OUTPUT_MAX);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The tool is looked up beside the program: this program stands in for it.
    static std::u16string tool =
        std::filesystem::read_symlink("/proc/self/exe").filename().u16string();
    Tunnel t;
    tunnel_init(&t);
    t.hop_count = 2;
    for (int i = 0; i < 2; i++)
        hop_init(&t.hops[i]);
    text_copy(t.tool_path, tool, TEXT_LONG);
    text_copy(t.hops[0].host, u"gw", TEXT_SHORT);
    Forward f{ForwardType::Local, u"3306", u"db:3306", u""};
    hop_add_forward(&t.hops[0], &f);
    text_copy(t.hops[1].host, u"db", TEXT_SHORT);
    t.hops[1].via_previous = true;
    t.hops[1].jump_port = 3320;

    Fake fk;
    TunnelEngine *e = engine_init(&PLATFORM, &fk, &WINDOW, &fk);
    tunnel_connect(e, &t);
    std::string chunk;
    int hop = 0;
    for (size_t i = 0; i < size; i++) {
        if (data[i] != 0xff) {
            chunk += static_cast<char>(data[i]);
            continue;
        }
        // Text for a hop whose tool is not running is dropped, not kept for later.
        if (!chunk.empty() && fk.running[hop])
            hop_on_output(e, output_chunk_new(hop, fk.generation[hop], chunk.data(), chunk.size()));
        chunk.clear();
        // For example, 0x2B selects hop 1 for the next chunk and moves the clock by 5000 ms. A
        // missing byte counts as 0.
        uint8_t op = i + 1 < size ? data[++i] : 0;
        hop = op & 1;
        switch ((op >> 1) & 3) {
        case 0:
            advance(e, &fk, 300);
            break;
        case 1:
            advance(e, &fk, 1000 * (op >> 3));
            break;
        case 2:
            if (fk.running[hop]) {
                // Cleared before the notice, so that a restart from within hop_on_exit stays
                // marked as running.
                fk.running[hop] = false;
                hop_on_exit(e, exit_notice_new(hop, fk.generation[hop], op));
            }
            break;
        case 3:
            // One generation behind the latest start, and sent even when the hop is not running.
            hop_on_output(e, output_chunk_new(hop, fk.generation[hop] - 1, "stale\n", 6));
            break;
        }
        check(e);
    }
    // Text after the last 0xFF is delivered too, and the timers then get five seconds to act on
    // it.
    if (!chunk.empty() && fk.running[hop])
        hop_on_output(e, output_chunk_new(hop, fk.generation[hop], chunk.data(), chunk.size()));
    advance(e, &fk, 5000);
    check(e);
    engine_shutdown(e);
    tunnel_free(&t);
    return 0;
}
