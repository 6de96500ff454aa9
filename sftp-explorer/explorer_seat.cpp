// The explorer's seat and log policy: channel output becomes the SFTP byte stream, everything
// for the user becomes log lines, and every question a message sent to the window.
#include "sftp-explorer/explorer_seat.h"

#include <cstring>

#include "settings/storage.h"
#include "sftp-explorer/transfer.h"
#include "sftp-explorer/worker.h"
#include "sftp-explorer/worker_core.h"
#include "utils/dialogtext.h"
#include "utils/prompts.h"

namespace {

bufchain received_data;
bool received_data_ready;

// The text is on the heap because a posted message outlives this call. Once the post succeeds the
// receiver owns it; if the post fails, it is released here.
void post_log(int level, const std::string &text)
{
    WorkerHost *host = worker_host();
    auto *wide = new std::u16string(utf8_to_wide(text));
    if (!host->post(host, MSG_LOG, static_cast<uintptr_t>(level), wide))
        delete wide;
}

// Splits the channel's output: stderr becomes log text, the rest is appended to the buffer that
// worker_received_data returns. It returns 0 on each path, so the caller is told of no backlog.
size_t seat_output_sftp(Seat *, bool is_stderr, const void *data, size_t len)
{
    if (is_stderr) {
        // Each call makes its own log line, so a message arriving in two chunks is logged as two.
        // A chunk of nothing but line breaks gives an empty text and is skipped.
        std::string line = stderr_log_line(data, len);
        if (!line.empty())
            post_log(LOG_INFO, line);
        return 0;
    }
    bufchain *rd = worker_received_data();
    // Once a fatal error is pending, further data is dropped instead of being queued behind it.
    if (worker_fatal_pending())
        return 0;
    // Going over the limit ends the session rather than discarding the surplus, because SFTP
    // packets are length-prefixed and a gap would misalign everything after it.
    if (bufchain_size(rd) + len > RECEIVED_DATA_MAX) {
        worker_fatal_later(TEXT_BAD_REPLY);
        return 0;
    }
    bufchain_add(rd, data, len);
    return 0;
}

bool explorer_seat_eof(Seat *)
{
    worker_fatal_later("The server closed the SFTP connection.");
    return false;
}

// Uses send rather than post because the result is needed here: p is passed by pointer for the
// window to fill in, and a zero result counts as the user giving up.
SeatPromptResult explorer_seat_get_userpass_input(Seat *, Prompts *p)
{
    WorkerHost *host = worker_host();
    intptr_t r = host->send(host, MSG_PROMPTS, p);
    return seat_prompt_result(r ? SPRK_ANSWERED : SPRK_USER_ABORT);
}

void explorer_seat_connection_fatal(Seat *, const char *message)
{
    worker_fatal_later(message);
}

void explorer_seat_nonfatal(Seat *, const char *message)
{
    post_log(LOG_ERROR, message);
}

char *explorer_seat_get_ttymode(Seat *, const char *)
{
    return nullptr;
}

void explorer_seat_set_busy_status(Seat *, int) {}

// The question lives on this stack frame, so the window has to be done with it when send returns;
// posting it would leave a dangling pointer.
intptr_t ask(DialogText *text, bool three_buttons)
{
    YesNoQuestion q;
    q.text = dialog_text_to_question(text, &q.caption);
    q.three_buttons = three_buttons;
    WorkerHost *host = worker_host();
    return host->send(host, MSG_QUESTION, &q);
}

// Yes stores the key and goes on, No goes on without storing it, and any other answer aborts. The
// answer is known on return, so the callback parameters stay unused.
SeatPromptResult seat_confirm_host_key(Seat *, const char *host, int port, const char *keytype,
                                       char *keystr, DialogText *text, int, SeatAnswerFn, void *)
{
    intptr_t r = ask(text, true);
    if (r == ANSWER_YES) {
        store_host_key(nullptr, host, port, keytype, keystr);
        return seat_prompt_result(SPRK_ANSWERED);
    }
    if (r == ANSWER_NO)
        return seat_prompt_result(SPRK_ANSWERED);
    return seat_prompt_result(SPRK_USER_ABORT);
}

// Asks with two buttons, so whatever is not Yes aborts. The table below also uses it for weak
// cached host keys.
SeatPromptResult explorer_seat_confirm_weak_crypto_primitive(Seat *, DialogText *text,
                                                             SeatAnswerFn, void *)
{
    return seat_prompt_result(ask(text, false) == ANSWER_YES ? SPRK_ANSWERED : SPRK_USER_ABORT);
}

// These phrases must match the buttons that ask offers: three for a host key, where No means
// connecting once, and two for the weak-algorithm questions, where No means cancelling.
const PromptDescriptions *explorer_seat_prompt_descriptions(Seat *)
{
    static const PromptDescriptions pds = {
        .accept_action = "press \"Yes\"",
        .connect_once_action = "press \"No\"",
        .cancel_action = "press \"Cancel\"",
        .cancel_action_sentence = "Pressing \"Cancel\"",
        .weak_accept_action = "press \"Yes\"",
        .weak_cancel_action = "press \"No\"",
    };
    return &pds;
}

bool explorer_seat_get_window_pixel_size(Seat *, int *, int *)
{
    return false;
}

ByteSink *explorer_seat_stripctrl_new(Seat *, ByteSink *, int)
{
    return nullptr;
}

void explorer_seat_set_trust_status(Seat *, bool) {}

bool explorer_seat_get_cursor_position(Seat *, int *, int *)
{
    return false;
}

const SeatVtable explorer_seat_vt = {
    .output = seat_output_sftp,
    .eof = explorer_seat_eof,
    .sent = seat_default_sent,
    .banner = seat_banner_as_stderr,
    .get_userpass_input = explorer_seat_get_userpass_input,
    .notify_session_started = seat_default_nothing,
    .notify_remote_exit = seat_default_nothing,
    .notify_remote_disconnect = seat_default_nothing,
    .connection_fatal = explorer_seat_connection_fatal,
    .nonfatal = explorer_seat_nonfatal,
    .update_specials_menu = seat_default_nothing,
    .get_ttymode = explorer_seat_get_ttymode,
    .set_busy_status = explorer_seat_set_busy_status,
    .confirm_ssh_host_key = seat_confirm_host_key,
    .confirm_weak_crypto_primitive = explorer_seat_confirm_weak_crypto_primitive,
    .confirm_weak_cached_hostkey = explorer_seat_confirm_weak_crypto_primitive,
    .prompt_descriptions = explorer_seat_prompt_descriptions,
    .is_utf8 = seat_default_false,
    .echoedit_update = seat_default_echoedit_update,
    .get_x_display = seat_default_get_x_display,
    .get_windowid = seat_default_get_windowid,
    .get_window_pixel_size = explorer_seat_get_window_pixel_size,
    .stripctrl_new = explorer_seat_stripctrl_new,
    .set_trust_status = explorer_seat_set_trust_status,
    .can_set_trust_status = seat_default_true,
    .has_mixed_input_stream = seat_default_false,
    .verbose = seat_default_false,
    .interactive = seat_default_true,
    .get_cursor_position = explorer_seat_get_cursor_position,
};

// Each event line is also tested for the shared-connection message, as the log text is how this
// code learns that an existing connection is being used.
void eventlog_line(LogPolicy *, const char *text)
{
    if (eventlog_line_is_shared(text))
        worker_set_shared_connection();
    post_log(LOG_EVENT, text);
}

// Returns its fixed answer without asking, so the callback is never used.
int explorer_askappend(LogPolicy *, Filename *, LogPolicyAnswerFn, void *)
{
    return 0;
}

void explorer_logging_error(LogPolicy *, const char *text)
{
    post_log(LOG_ERROR, text);
}

bool explorer_lp_verbose(LogPolicy *)
{
    return false;
}

const LogPolicyVtable explorer_log_policy_vt = {
    .eventlog = eventlog_line,
    .askappend = explorer_askappend,
    .logging_error = explorer_logging_error,
    .verbose = explorer_lp_verbose,
};

const char SHARED_LINE_PREFIX[] = "Using existing shared connection";

}  // namespace

// The seat and the log policy hold just their function tables; the receive buffer is kept in this
// file's own variables.
Seat explorer_seat = {&explorer_seat_vt};
LogPolicy explorer_log_policy = {&explorer_log_policy_vt};

// Sets up the buffer on first use, so it does not matter whether the reader or seat_output_sftp
// gets here first. The flag is a plain bool, so calls must not overlap between threads.
bufchain *worker_received_data()
{
    if (!received_data_ready) {
        bufchain_init_empty(&received_data);
        received_data_ready = true;
    }
    return &received_data;
}

// Flattens a chunk into one line: "Hi\r\nthere\n" becomes "Hi there ". A run of line breaks gives
// one space, and none at the start. Other control characters, tabs and escapes included, are
// dropped, while bytes from 0x80 up are kept so that UTF-8 text survives.
std::string stderr_log_line(const void *data, size_t len)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    std::string line;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = p[i];
        if (c == '\r' || c == '\n') {
            if (!line.empty() && line.back() != ' ')
                line.push_back(' ');
        } else if ((c >= 0x20 && c <= 0x7E) || c >= 0x80) {
            line.push_back(static_cast<char>(c));
        }
    }
    return line;
}

// Joins the items into one text, with a blank line after each paragraph and labels set before
// their values, so "Host" and "a" give "Host: a" on one line. The caption starts with a default
// and the last title item replaces it.
std::string dialog_text_to_question(const DialogText *text, std::string *caption)
{
    *caption = "Vantu Larimon SFTP Explorer";
    std::string out;
    for (size_t i = 0; i < text->nitems; i++) {
        const DialogTextItem &item = text->items[i];
        switch (item.kind) {
          case DT_PARAGRAPH:
          case DT_EMPHASIS:
          case DT_WARNING_HEADING:
          case DT_QUESTION:
            out += item.text;
            out += "\n\n";
            break;
          case DT_TITLE:
            *caption = item.text;
            break;
          case DT_INFO_LABEL:
            out += item.text;
            out += ": ";
            break;
          case DT_INFO_VALUE_LINE:
            out += item.text;
            out += "\n";
            break;
          default:  // DT_ABANDONED, DT_INFO_VALUE_BLOCK: left out
            break;
        }
    }
    return out;
}

// sizeof counts the terminator, so 1 is taken off to compare the prefix alone; whatever follows it
// in the line is ignored. A shorter line differs at its own terminator.
bool eventlog_line_is_shared(const char *line)
{
    return std::strncmp(line, SHARED_LINE_PREFIX, sizeof SHARED_LINE_PREFIX - 1) == 0;
}
