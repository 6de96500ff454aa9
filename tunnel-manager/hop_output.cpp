// The tool's output: lines classified by fixed phrase tables for the log, host-key warnings
// collected, authentication and forwardings noticed, prompts without a line end asked through
// the dialogs, and answers written back and remembered.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "tunnel-manager/hop_runtime.h"
#include "tunnel-manager/tunnel_text.h"
#include "utils/memory.h"

namespace {

using sv = std::u16string_view;

// Matched with case, anywhere in a line, and tested before NOTABLE_PHRASES. "Server refused our
// key" is therefore logged as an error through "refused", although the other table lists it too.
constexpr sv ERROR_PHRASES[] = {
    u"FATAL ERROR",     u"failed",
    u"refused",         u"Unable to",
    u"denied",          u"Wrong passphrase",
    u"No supported authentication", u"Disconnected",
    u"WARNING",         u"Cannot ",
    u"timed out",       u"Network error",
    u"Connection abandoned", u"not cached",
    u"does not match",  u"Connection closed",
    u"Server unexpectedly closed",
};

constexpr sv NOTABLE_PHRASES[] = {
    u"Connecting to ", u"Connected to ", u"Access granted", u"forwarding to",
    u"SOCKS dynamic forwarding", u"Remote port", u"Authenticating with public key",
    u"Using username", u"Server refused our key", u"Remote debug message", u"fingerprint",
    u"key fingerprint", u"Mavrent", u"Further authentication required",
};

// These must stand at the start of a line. They open the block whose text the host-key dialog
// shows.
constexpr sv HOSTKEY_OPENERS[] = {
    u"WARNING - POTENTIAL SECURITY BREACH", u"The host key is not cached",
    u"This server presented a certified host key", u"The host key does not match",
    u"The first ", u"The server's host key",
};

// After one of these the remembered answers are dropped; otherwise ask_input would send the same
// rejected answer again at the next prompt.
constexpr sv FORGET_PHRASES[] = {u"Wrong passphrase", u"Access denied", u"Server refused our key"};

// The five phrases that a retry cannot cure.
constexpr sv FATAL[] = {
    u"No supported authentication methods", u"Connection abandoned",
    u"Cannot confirm a host key", u"Unable to load key file", u"Unable to use key file",
};

// Starts the advice on how to answer at the end of a host-key warning; from there on nothing more
// is collected for the dialog.
constexpr sv IF_YOU = u"If you ";
constexpr sv ACCESS_GRANTED = u"Access granted";
constexpr sv LOCAL = u"Local ";
// A chunk may stop in the middle of a line, so text without a line end is examined only after this
// pause.
constexpr uint64_t PROMPT_QUIET_MS = 300;
// The wait before looking again while another prompt is open.
constexpr uint64_t PROMPT_RETRY_MS = 500;
constexpr size_t ANSWER_ANSI_MAX = 1024;

// Input leads to the text dialog, Hostkey and YesNo share the other one, and None is handled as an
// ordinary line.
enum class PromptKind {
    None,
    Hostkey,
    YesNo,
    Input,
};

bool contains(sv text, sv phrase)
{
    return text.find(phrase) != sv::npos;
}

template <size_t N>
bool contains_any(sv text, const sv (&phrases)[N])
{
    for (sv p : phrases)
        if (contains(text, p))
            return true;
    return false;
}

template <size_t N>
bool starts_any(sv text, const sv (&phrases)[N])
{
    for (sv p : phrases)
        if (text.starts_with(p))
            return true;
    return false;
}

// Errors win over notable lines, and what matches nothing is a detail.
TunnelLogLevel classify(sv line)
{
    if (contains_any(line, ERROR_PHRASES))
        return LOG_ERROR;
    if (contains_any(line, NOTABLE_PHRASES) || line.starts_with(u"  ssh-") ||
        line.starts_with(u"  ecdsa-") || contains(line, u"SHA256:"))
        return LOG_NOTABLE;
    return LOG_DETAIL;
}

PromptKind prompt_kind(sv text)
{
    // Both question endings include the final blank, so text that has arrived only up to the
    // bracket does not match yet.
    if (text.ends_with(u"i for more info) "))
        return PromptKind::Hostkey;
    if (text.ends_with(u"(y/n) "))
        return PromptKind::YesNo;
    // Trailing blanks are skipped, so "password:" and "password: " are both input prompts. Text of
    // blanks alone brings last to 0 and is no prompt.
    size_t last = text.size();
    while (last > 0 && text_is_space(text[last - 1]))
        last--;
    return last > 0 && text[last - 1] == u':' ? PromptKind::Input : PromptKind::None;
}

// Only prompts for a login name are echoed; one that is not recognised counts as secret. "sername"
// matches both "Username" and "username".
bool is_echoed(sv prompt)
{
    return text_starts_nocase(prompt, u"login as") || contains(prompt, u"sername");
}

// A confirmation line's port for the next hop: "%d forwarding to" after a colon or blank.
bool names_jump_port(sv line, int port)
{
    // The character before the number must be checked: for port 80, "3380 forwarding to" contains
    // the pattern, but the 3 in front rules it out.
    std::u16string pattern = text_number(port) + u" forwarding to";
    size_t at = line.find(pattern);
    return at != sv::npos && at > 0 && (line[at - 1] == u':' || line[at - 1] == u' ');
}

void set_timer(TunnelEngine *e, int index, uint64_t ms)
{
    // Each hop has its own timer id, so hops wait for their prompts independently.
    e->platform->timer_set(e->platform_ctx, TIMER_PROMPT_FIRST + index, static_cast<unsigned>(ms));
}

void kill_timer(TunnelEngine *e, int index)
{
    e->platform->timer_kill(e->platform_ctx, TIMER_PROMPT_FIRST + index);
}

// A line that confirms a forwarding, after "Access granted".
void forwarding_line(TunnelEngine *e, int index, sv line)
{
    HopRuntime *rt = &e->hops[index];
    // The port that carries the next hop gets its own message, since that hop cannot connect
    // without it. The first test also guarantees that hops[index + 1] may be read.
    if (hop_next_goes_through(e, index) && contains(line, LOCAL) && contains(line, u"port ")) {
        int port = e->tunnel.hops[index + 1].jump_port;
        if (names_jump_port(line, port) && contains(line, u" failed")) {
            // index + 2 is the next hop's number counted from 1: a failure in hops[0] speaks of
            // hop 2.
            engine_log(e, index, LOG_ERROR,
                       (u"Local port " + text_number(port) + u" for hop " +
                        text_number(index + 2) +
                        u" could not be opened (in use by another program, e.g. an old tunnel?).")
                           .c_str());
            // Replaces the tool's raw line, which hop_handle_line stores in last_error before it
            // calls here.
            text_copy(rt->last_error, u"local port " + text_number(port) + u" not available",
                      TEXT_SHORT);
            hop_terminate_tool(e, index);
            return;
        }
    }
    // A forwarding that could not be opened is no confirmation: the hop ends as a lost one,
    // with the line as its error.
    if (contains(line, u" failed")) {
        hop_terminate_tool(e, index);
        return;
    }
    // With two forwardings expected, the first confirmation only counts and the second reports the
    // hop connected. The state test keeps later confirmations from reporting it again.
    rt->seen_forwards++;
    if (rt->state == HOP_OPENING_PORTS && rt->seen_forwards >= rt->expected_forwards)
        hop_connected(e, index);
}

void access_granted(TunnelEngine *e, int index)
{
    HopRuntime *rt = &e->hops[index];
    const Hop &h = e->tunnel.hops[index];
    // hop_handle_line passes on forwarding lines only once this is set.
    rt->authenticated = true;
    rt->authenticated_at = e->platform->now_ms(e->platform_ctx);
    // The forwarding to the next hop is not in the hop's own list, so it is counted apart. Remote
    // ones are left out, as only lines starting with "Local " are counted later. A local, a
    // dynamic and a remote entry plus a next hop through this one make 1 + 2 = 3.
    rt->expected_forwards = hop_next_goes_through(e, index) ? 1 : 0;
    for (int i = 0; i < h.forward_count; i++)
        rt->expected_forwards += h.forwards[i].type != ForwardType::Remote;
    rt->seen_forwards = 0;
    // A further "Access granted" on a connected hop must not put it back to opening ports.
    if (rt->state == HOP_CONNECTED)
        return;
    // With nothing to wait for, no confirmation line would ever complete the hop.
    if (rt->expected_forwards == 0) {
        hop_connected(e, index);
        return;
    }
    rt->state = HOP_OPENING_PORTS;
    engine_refresh(e);
}

// True when the dialog's return found the engine shut down (and freed it).
bool dialog_end(TunnelEngine *e)
{
    // Dialogs can be nested, and only the outermost may free the engine, because the inner ones
    // return into code that still runs. At depth 2 with a shutdown pending, the first return
    // reports true without freeing and the second frees. After true, callers must leave the engine
    // and its hops alone.
    e->dialog_depth--;
    if (e->shutdown_pending && e->dialog_depth == 0) {
        engine_free(e);
        return true;
    }
    return e->shutdown_pending;
}

// The input prompt's answer: remembered, or asked. False when the engine is gone.
bool ask_input(TunnelEngine *e, int index, const char16_t *prompt, uint32_t generation)
{
    HopRuntime *rt = &e->hops[index];
    char16_t answer[PROMPT_ANSWER_SIZE] = {};
    bool have = false;
    // The prompt must equal the remembered one exactly, so a prompt naming another user or key is
    // asked anew.
    for (int i = 0; i < rt->answer_count && !have; i++) {
        if (sv(rt->answers[i].prompt) == sv(prompt)) {
            text_copy(answer, rt->answers[i].answer, PROMPT_ANSWER_SIZE);
            engine_log(e, index, LOG_INFO, u"(answered with the remembered input)");
            have = true;
        }
    }
    if (!have) {
        e->window->window_show(e->window_ctx);
        bool remember = true;
        // Must be raised before the dialog runs and lowered by dialog_end, or a shutdown during
        // the dialog could not tell that this call is still using the engine.
        e->dialog_depth++;
        have = e->window->prompt_dialog(e->window_ctx, hop_label(e, index), prompt,
                                        is_echoed(prompt), answer, PROMPT_ANSWER_SIZE, &remember);
        // The answer lies on this stack, so it can still be wiped when the engine is gone.
        if (dialog_end(e)) {
            mem_wipe(answer, sizeof(answer));
            return false;
        }
        // A changed generation means the hop was stopped or restarted while the dialog was open;
        // the answer belongs to the old run and is neither stored nor sent.
        if (have && remember && rt->generation == generation) {
            // Slots 0 to 3 fill in turn; after that the count stays at 4 and each further answer
            // replaces slot 0.
            RememberedAnswer *slot =
                &rt->answers[rt->answer_count < HOP_ANSWERS_MAX ? rt->answer_count++ : 0];
            text_copy(slot->prompt, prompt, TEXT_SHORT);
            text_copy(slot->answer, answer, TEXT_SHORT);
        }
    }
    if (rt->generation == generation) {
        if (have) {
            hop_send_answer(e, rt, answer);
        } else {
            engine_log(e, index, LOG_ERROR, u"Cancelled by user.");
            // Set before the tool is ended, so the flag already stands when its exit is handled.
            rt->cancelled = true;
            hop_terminate_tool(e, index);
        }
    }
    mem_wipe(answer, sizeof(answer));
    return true;
}

// A host-key or yes/no question. False when the engine is gone.
bool ask_question(TunnelEngine *e, int index, const char16_t *prompt, bool hostkey,
                  uint32_t generation)
{
    HopRuntime *rt = &e->hops[index];
    e->window->window_show(e->window_ctx);
    e->dialog_depth++;
    // The warning is passed only while its block is open, since hostkey_text keeps an earlier
    // block's text after that block has closed.
    HostkeyChoice choice = e->window->hostkey_dialog(
        e->window_ctx, hop_label(e, index), rt->in_hostkey_block ? rt->hostkey_text : u"", prompt,
        hostkey);
    if (dialog_end(e))
        return false;
    if (rt->generation != generation)
        return true;
    if (choice == HostkeyChoice::Accept) {
        hop_send_answer(e, rt, u"y");
        engine_log(e, index, LOG_NOTABLE,
                   hostkey ? std::u16string(u"Host key accepted and stored in the cache.").c_str()
                           : (u"Answered yes: " + std::u16string(prompt)).c_str());
    } else if (choice == HostkeyChoice::Once && hostkey) {
        // To the host-key question "n" means connect without storing the key, and an empty answer
        // gives up. To a plain yes/no question "n" is the refusal, so Once falls into the last
        // branch there.
        hop_send_answer(e, rt, u"n");
        engine_log(e, index, LOG_NOTABLE, u"Host key accepted for this connection only.");
    } else {
        // Unlike a cancelled input prompt, the tool is not terminated here: it gets the refusal as
        // its answer.
        hop_send_answer(e, rt, hostkey ? u"" : u"n");
        engine_log(e, index, LOG_ERROR, u"Cancelled by user.");
        rt->cancelled = true;
    }
    return true;
}

}  // namespace

bool text_ends_with(const char16_t *text, const char16_t *suffix)
{
    return sv(text).ends_with(sv(suffix));
}

void hop_on_output(TunnelEngine *e, OutputChunk *chunk)
{
    int index = chunk->hop;
    // The index is tested before it is used on hops. A chunk of an earlier run carries an old
    // generation and is dropped. The chunk is owned here, so every way out frees it.
    if (index < 0 || index >= TUNNEL_MAX_HOPS || chunk->generation != e->hops[index].generation) {
        output_chunk_free(chunk);
        return;
    }
    HopRuntime *rt = &e->hops[index];
    // Once the tool prints anything it has read its profile.
    if (rt->temp_profile[0])
        temp_profile_cleanup(rt);
    ByteBuf *out = &rt->output;
    size_t need = out->length + chunk->count;
    if (need > HOP_OUTPUT_MAX) {
        output_chunk_free(chunk);
        return;
    }
    if (need > out->capacity) {
        // Growing to twice the need spares a reallocation for each small chunk: a need of 100
        // bytes gives 202. The result goes into its own pointer because a failed realloc leaves
        // the old buffer valid.
        size_t capacity = need * 2 + 2;
        char *grown = static_cast<char *>(std::realloc(out->data, capacity));
        if (!grown) {
            output_chunk_free(chunk);
            return;
        }
        out->data = grown;
        out->capacity = capacity;
    }
    std::memcpy(out->data + out->length, chunk->bytes(), chunk->count);
    out->length = need;
    output_chunk_free(chunk);

    // Handling a line may stop the hop, and a changed generation is how the loop notices.
    uint32_t generation = rt->generation;
    size_t start = 0;
    for (size_t i = 0; i < out->length; i++) {
        if (out->data[i] != '\n')
            continue;
        // "abc\r\n" gives "abc", and "\r\n" alone gives an empty line, which still matters inside
        // a host-key block. The test against start keeps the look back within the line.
        size_t end = i > start && out->data[i - 1] == '\r' ? i - 1 : i;
        std::u16string line = ansi_to_wide(out->data + start, end - start);
        start = i + 1;
        hop_handle_line(e, index, line.c_str());
        // The line stopped the hop: its output is gone with the run.
        if (rt->generation != generation)
            return;
    }
    // Only the unfinished tail stays, moved to the front: "a\nb: " leaves "b: ". The ranges may
    // overlap, hence memmove.
    std::memmove(out->data, out->data + start, out->length - start);
    out->length -= start;
    // A remaining tail may be a prompt, so it is looked at after the pause; without one there is
    // nothing to ask.
    if (out->length == 0)
        kill_timer(e, index);
    else
        set_timer(e, index, PROMPT_QUIET_MS);
}

void hop_handle_line(TunnelEngine *e, int index, const char16_t *text)
{
    HopRuntime *rt = &e->hops[index];
    sv line(text);
    // Blank lines are not logged, but inside a warning they keep its paragraphs apart in the
    // dialog.
    if (line.empty()) {
        if (rt->in_hostkey_block)
            text_append(rt->hostkey_text, u"\r\n", HOSTKEY_TEXT_SIZE);
        return;
    }
    TunnelLogLevel level = classify(line);
    // A warning's second line is an opener too: it continues the open block, so the dialog
    // keeps the warning's first line.
    if (starts_any(line, HOSTKEY_OPENERS) && (!rt->in_hostkey_block || rt->after_if_you)) {
        // An opener after the advice begins a new warning, so the text collected so far is
        // discarded.
        rt->in_hostkey_block = true;
        rt->after_if_you = false;
        rt->hostkey_text[0] = 0;
    }
    // Kept apart from level, because the block may lower or raise how a line is logged.
    TunnelLogLevel logged = level;
    if (rt->in_hostkey_block) {
        if (line.starts_with(IF_YOU))
            rt->after_if_you = true;
        // Advice lines go down to detail even if they contain an error phrase, so they cannot
        // become last_error below.
        if (rt->after_if_you) {
            logged = LOG_DETAIL;
        } else {
            text_append(rt->hostkey_text, line, HOSTKEY_TEXT_SIZE);
            text_append(rt->hostkey_text, u"\r\n", HOSTKEY_TEXT_SIZE);
            // The whole warning shows without the details.
            if (level == LOG_DETAIL)
                logged = LOG_NOTABLE;
        }
    }
    engine_log(e, index, logged, text);
    // Warning lines are logged as errors but are not kept as the reason a hop failed.
    if (logged == LOG_ERROR && !contains(line, u"WARNING"))
        text_copy(rt->last_error, line, TEXT_SHORT);
    if (contains_any(line, FORGET_PHRASES))
        hop_forget_answers(rt);
    if (contains_any(line, FATAL))
        rt->fatal = true;
    // Matched at the start only, as this line changes the hop's state.
    if (line.starts_with(ACCESS_GRANTED)) {
        access_granted(e, index);
        return;
    }
    if (rt->authenticated && line.starts_with(LOCAL) &&
        (contains(line, u"forwarding to") || contains(line, u"SOCKS dynamic forwarding")))
        forwarding_line(e, index, line);
}

void hop_check_prompt(TunnelEngine *e, int index)
{
    HopRuntime *rt = &e->hops[index];
    kill_timer(e, index);
    if (rt->output.length == 0)
        return;
    // One prompt is open at a time for the whole engine. The text stays in the buffer and the
    // timer tries again.
    if (e->prompt_open) {
        set_timer(e, index, PROMPT_RETRY_MS);
        return;
    }
    std::u16string text = ansi_to_wide(rt->output.data, rt->output.length);
    // Emptied before the dialog opens, so output arriving meanwhile is not joined to this prompt
    // and the prompt is not taken twice.
    rt->output.length = 0;
    PromptKind kind = prompt_kind(text);
    if (kind == PromptKind::None) {
        // Text that rested without a line end and is no prompt is treated as a complete line.
        hop_handle_line(e, index, text.c_str());
        return;
    }
    // Both are needed after the dialog: the state to return to, and the generation to tell whether
    // the run is still the same.
    HopState previous = rt->state;
    uint32_t generation = rt->generation;
    engine_log(e, index, kind == PromptKind::Input ? LOG_NOTABLE : LOG_DETAIL, text.c_str());
    e->prompt_open = true;
    rt->state = HOP_PROMPT;
    engine_refresh(e);

    char16_t prompt[TEXT_SHORT];
    // The cut and trimmed text is what the dialog shows and what remembered answers are matched
    // by.
    text_copy(prompt, text, TEXT_SHORT);
    text_trim(prompt);
    bool alive = kind == PromptKind::Input
                     ? ask_input(e, index, prompt, generation)
                     : ask_question(e, index, prompt, kind == PromptKind::Hostkey, generation);
    // The engine may already be freed, so nothing below may run.
    if (!alive)
        return;
    rt->in_hostkey_block = false;
    rt->after_if_you = false;
    e->prompt_open = false;
    // The state is restored only if the same run is still waiting; a change made during the dialog
    // stands. A previous HOP_PROMPT becomes HOP_STARTING, or the hop would appear to wait for an
    // answer already given.
    if (rt->generation == generation && rt->state == HOP_PROMPT)
        rt->state = previous == HOP_PROMPT ? HOP_STARTING : previous;
    engine_refresh(e);
}

void hop_send_answer(TunnelEngine *e, HopRuntime *rt, const char16_t *text)
{
    // The tool may have ended while the dialog was open.
    if (!rt->process)
        return;
    std::string answer = wide_to_ansi(text, ANSWER_ANSI_MAX);
    std::string line;
    // Reserving room for the line end keeps the string from reallocating, which would leave a copy
    // of the answer in freed memory that the wipe below cannot reach.
    line.reserve(answer.size() + 1);
    line.append(answer).push_back('\n');
    mem_wipe(answer.data(), answer.size());
    e->platform->tool_write(e->platform_ctx, rt->process, line.data(), line.size());
    mem_wipe(line.data(), line.size());
}
