// The authentication plug-in: the child process link, its message frames and the exchanges
// of user authentication with it.
#include "ssh/authplugin.h"

#include <cstring>

#include "logging/logging.h"
#include "proxy/network.h"
#include "ssh/ssh.h"
#include "ssh/ssh_msg.h"
#include "utils/bufchain.h"
#include "utils/marshal.h"
#include "utils/memory.h"
#include "utils/prompts.h"
#include "utils/seat.h"
#include "utils/str.h"
#include "utils/strbuf.h"

// Runs a helper process behind a Socket and exchanges length-prefixed messages with it during user
// authentication. The receive, closing and sent callbacks only record what happened and call wake;
// parsing happens when the caller asks for an answer, through next_message and read_message, which
// leave the body in msg and src. Calls go from authplugin_start to authplugin_init_answer, then
// the offer and its answer, then rounds of authplugin_send_server_request and authplugin_ki_next,
// and last authplugin_send_outcome. Unexpected, malformed or too long messages end the connection
// through ssh_fail_local.
struct AuthPlugin {
    Ssh *ssh;
    Socket *sock;
    Plug plug;
    bufchain incoming;
    bool eof;
    // What is still unsent, as last told by sk_write or by ap_sent.
    size_t backlog;
    strbuf *msg;  // secret, reused for each message
    // Points into msg, so it is valid only until the next message is read.
    ByteSource src;
    // Zero until a PLUGIN_INIT_RESPONSE has been accepted; it decides whether a
    // PLUGIN_PROTOCOL_REJECT carries a text.
    uint32_t version;
    AuthPluginWake wake;
    void *wake_ctx;
};

namespace {

// Indexed directly by type code; codes start at 1, hence the null at index 0.
const char *const message_names[] = {
    nullptr,
    "PLUGIN_INIT",
    "PLUGIN_INIT_RESPONSE",
    "PLUGIN_PROTOCOL",
    "PLUGIN_PROTOCOL_ACCEPT",
    "PLUGIN_PROTOCOL_REJECT",
    "PLUGIN_AUTH_SUCCESS",
    "PLUGIN_AUTH_FAILURE",
    "PLUGIN_INIT_FAILURE",
};
// Indexed by type minus PLUGIN_KI_SERVER_REQUEST: type 22 gives index 2, PLUGIN_KI_USER_REQUEST.
const char *const ki_message_names[] = {
    "PLUGIN_KI_SERVER_REQUEST",
    "PLUGIN_KI_SERVER_RESPONSE",
    "PLUGIN_KI_USER_REQUEST",
    "PLUGIN_KI_USER_RESPONSE",
};

AuthPlugin *plugin_of(Plug *p)
{
    return VT_CONTAINER_OF(p, AuthPlugin, plug);
}

void ap_log(Plug *p, Socket *, int type, SockAddr *, int, const char *text, int)
{
    if (type == PLUG_LOG_PROXY_MESSAGE)
        log_event_fmt(ssh_logctx_of(plugin_of(p)->ssh), "%s", text);
}

// The socket stays open here and buffered input is kept, so messages received before the end can
// still be read.
void ap_closing(Plug *p, int, const char *)
{
    AuthPlugin *ap = plugin_of(p);
    ap->eof = true;
    ap->wake(ap->wake_ctx);
}

void ap_receive(Plug *p, int, const char *data, size_t len)
{
    AuthPlugin *ap = plugin_of(p);
    bufchain_add(&ap->incoming, data, len);
    ap->wake(ap->wake_ctx);
}

void ap_sent(Plug *p, size_t bufsize)
{
    AuthPlugin *ap = plugin_of(p);
    ap->backlog = bufsize;
    ap->wake(ap->wake_ctx);
}

const PlugVtable authplugin_plugvt = {
    .log = ap_log,
    .closing = ap_closing,
    .receive = ap_receive,
    .sent = ap_sent,
    .accepting = nullptr,
};

strbuf *message_new(int type)
{
    strbuf *m = strbuf_new_secret();
    // Reserves the four bytes of the length prefix, which message_send fills in once the body is
    // complete.
    put_uint32(m, 0);
    put_byte(m, static_cast<unsigned char>(type));
    return m;
}

// Takes over m and frees it. It needs a live socket, so nothing may be sent after
// authplugin_init_answer has reported a dropped plug-in.
void message_send(AuthPlugin *ap, strbuf *m)
{
    VT_ASSERT(ap->sock);
    strbuf_finish_length_prefix(m);
    ap->backlog = sk_write(ap->sock, m->u, m->len);
    strbuf_free(m);
}

enum ReadResult { READ_WAIT, READ_GOT, READ_TOO_LONG };

// A whole message moves into ap->msg and ap->src reads it after its type. Complete messages
// already buffered are taken before end of file is reported.
ReadResult read_message(AuthPlugin *ap, int *type)
{
    unsigned char prefix[4];
    // The prefix is peeked at and stays buffered until the whole message is there, so a call that
    // has to wait changes nothing.
    if (bufchain_try_fetch(&ap->incoming, prefix, 4)) {
        ByteSource prefix_src = byte_source_of(ptrlen_make(prefix, 4));
        uint32_t len = get_uint32(&prefix_src);
        // Checked before the body is awaited, so that a huge announced length does not make
        // incoming grow to match it.
        if (len > PLUGIN_MAX_MSGLEN)
            return READ_TOO_LONG;
        // With an announced length of 5, nine bytes must be buffered. A length of 0 also makes a
        // message, reported as PLUGIN_MSG_TOO_SHORT because it has no type byte.
        if (bufchain_size(&ap->incoming) >= 4 + size_t{len}) {
            bufchain_consume(&ap->incoming, 4);
            // Reusing the buffer overwrites the previous message, which ends the life of every
            // ptrlen taken from it.
            if (ap->msg)
                strbuf_truncate(ap->msg, 0);
            else
                ap->msg = strbuf_new_secret();
            bufchain_fetch_consume(&ap->incoming, strbuf_append_space(ap->msg, len), len);
            // Set only after the body is in place, since it takes the buffer's current address and
            // length.
            byte_source_init(&ap->src, ptrlen_of(ap->msg));
            *type = len == 0 ? int{PLUGIN_MSG_TOO_SHORT} : int{get_byte(&ap->src)};
            return READ_GOT;
        }
    }
    // A message cut off by the end of the stream also lands here and is reported as end of file.
    if (ap->eof) {
        *type = PLUGIN_EOF;
        return READ_GOT;
    }
    return READ_WAIT;
}

AuthPluginResult protocol_error(AuthPlugin *ap, int type, const char *expected)
{
    char *text = authplugin_unexpected_text(type, expected);
    // The text is formatted into the failure first and freed before done() runs; ap is not touched
    // after that.
    SshGone gone = ssh_fail_local(ap->ssh, "%s", text);
    mem_free(text);
    gone.done();
    return AUTHPLUGIN_GONE;
}

AuthPluginResult malformed(AuthPlugin *ap, const char *name)
{
    ssh_fail_local(ap->ssh, "Received malformed %s from auth helper plugin", name).done();
    return AUTHPLUGIN_GONE;
}

// The next message, or the condition that ended the connection.
AuthPluginResult next_message(AuthPlugin *ap, int *type)
{
    ReadResult r = read_message(ap, type);
    if (r == READ_WAIT)
        return AUTHPLUGIN_WAIT;
    if (r == READ_TOO_LONG) {
        ssh_fail_local(ap->ssh, "Received too long message from auth helper plugin").done();
        return AUTHPLUGIN_GONE;
    }
    return AUTHPLUGIN_DONE;
}

// Requires that no read ran past the end and that no bytes are left over, so one extra byte after
// the last field makes a message malformed.
bool source_finished(const ByteSource *src)
{
    return get_err(src) == SOURCE_OK && get_avail(src) == 0;
}

// Prints text from the plug-in with the seat's trust status off.
void print_untrusted(Seat *seat, ptrlen text)
{
    seat_set_trust_status(seat, false);
    // The text has no terminating null, so its length goes in as the precision, clamped because
    // printf takes that as an int.
    char *line = str_printf("%.*s\r\n", to_int_clamped(text.len), ptrlen_chars(text));
    seat_output(seat, true, line, std::strlen(line));
    mem_free(line);
    seat_set_trust_status(seat, true);
}

void print_text(Seat *seat, const char *text)
{
    seat_output(seat, true, text, std::strlen(text));
}

}  // namespace

// The range tests keep the table indexes in bounds; codes in the gap, such as 9 to 19, are
// reported as unknown by number. The caller frees the result.
char *authplugin_unexpected_text(int type, const char *expected)
{
    strbuf *sb = strbuf_new();
    if (type >= PLUGIN_INIT && type <= PLUGIN_INIT_FAILURE)
        put_fmt(sb, "Received unexpected %s message from auth helper plugin", message_names[type]);
    else if (type >= PLUGIN_KI_SERVER_REQUEST && type <= PLUGIN_KI_USER_RESPONSE)
        put_fmt(sb, "Received unexpected %s message from auth helper plugin",
                ki_message_names[type - PLUGIN_KI_SERVER_REQUEST]);
    else if (type == PLUGIN_MSG_TOO_SHORT)
        put_fmt(sb, "Received malformed packet from auth helper plugin (too short to have a type code)");
    else if (type == PLUGIN_EOF)
        put_fmt(sb, "Unexpected end of file from auth helper plugin");
    else
        put_fmt(sb, "Received unknown message type %u from auth helper plugin",
                static_cast<unsigned>(type));
    if (expected)
        put_fmt(sb, " (%s)", expected);
    return strbuf_release_text(sb);
}

AuthPluginResult authplugin_start(Ssh *ssh, const char *cmd, const char *host, int port,
                                  const char *username, AuthPluginWake wake, void *ctx,
                                  AuthPlugin **out)
{
    AuthPlugin *ap = mem_new_array<AuthPlugin>(1);
    // Zeroing makes sock and msg null, which authplugin_free relies on when the start fails early.
    std::memset(static_cast<void *>(ap), 0, sizeof *ap);
    ap->ssh = ssh;
    // The plug, buffer and wake function are set before the process starts, because the socket's
    // callbacks use them.
    ap->plug.vt = &authplugin_plugvt;
    bufchain_init_empty(&ap->incoming);
    ap->wake = wake;
    ap->wake_ctx = ctx;
    *out = nullptr;

    LogContext *logctx = ssh_logctx_of(ssh);
    ap->sock = platform_start_subprocess(cmd, &ap->plug, "plugin", nullptr);
    log_event_fmt(logctx, "Started authentication plugin: %s", cmd);
    if (const char *err = sk_socket_error(ap->sock)) {
        // Nothing may be written to an error socket: the connection ends here.
        char *text = str_dup(err);
        // Closes the socket that supplied err, which is why the text was copied first. *out is
        // still null, so the caller gets no dangling pointer.
        authplugin_free(ap);
        log_event_fmt(logctx, "%s", text);
        SshGone gone = ssh_fail_local(ssh, "Unable to start authentication plugin: %s", text);
        mem_free(text);
        gone.done();
        return AUTHPLUGIN_GONE;
    }
    *out = ap;

    strbuf *m = message_new(PLUGIN_INIT);
    put_uint32(m, PLUGIN_PROTOCOL_MAX_VERSION);
    put_string_cstr(m, host);
    put_uint32(m, static_cast<uint32_t>(port));
    put_string_cstr(m, username ? username : "");
    message_send(ap, m);
    return AUTHPLUGIN_DONE;
}

void authplugin_free(AuthPlugin *ap)
{
    if (!ap)
        return;
    // The socket is already null when an initialisation failure closed it.
    if (ap->sock)
        sk_close(ap->sock);
    bufchain_clear(&ap->incoming);
    if (ap->msg)
        strbuf_free(ap->msg);
    mem_free(ap);
}

AuthPluginResult authplugin_init_answer(AuthPlugin *ap, char **username, bool *dropped)
{
    *username = nullptr;
    *dropped = false;
    int type;
    // On AUTHPLUGIN_WAIT the caller repeats the call after a wake; nothing has been consumed.
    AuthPluginResult r = next_message(ap, &type);
    if (r != AUTHPLUGIN_DONE)
        return r;
    Ssh *ssh = ap->ssh;
    if (type == PLUGIN_INIT_RESPONSE) {
        uint32_t version = get_uint32(&ap->src);
        ptrlen name = get_string(&ap->src);
        if (!source_finished(&ap->src))
            return malformed(ap, "PLUGIN_INIT_RESPONSE");
        // Versions 1 and 2 pass; 3 ends the connection, as the client cannot speak it.
        if (version > PLUGIN_PROTOCOL_MAX_VERSION) {
            ssh_fail_local(ssh, "Auth helper plugin announced unsupported version number %u",
                           static_cast<unsigned>(version))
                .done();
            return AUTHPLUGIN_GONE;
        }
        ap->version = version;
        // The name lies in msg, which the next message overwrites, so the caller gets its own
        // copy.
        if (name.len > 0) {
            *username = ptrlen_to_str(name);
            log_event_fmt(ssh_logctx_of(ssh), "Authentication plugin set username '%s'", *username);
        }
        return AUTHPLUGIN_DONE;
    }
    if (type == PLUGIN_INIT_FAILURE) {
        ptrlen text = get_string(&ap->src);
        if (!source_finished(&ap->src))
            return malformed(ap, "PLUGIN_INIT_FAILURE");
        Seat *seat = ssh_seat_of(ssh);
        print_text(seat, "Authentication plugin failed to initialise:\r\n");
        print_untrusted(seat, text);
        sk_close(ap->sock);
        // Cleared so that the caller's authplugin_free does not close the socket a second time.
        ap->sock = nullptr;
        *dropped = true;
        return AUTHPLUGIN_DONE;
    }
    return protocol_error(ap, type, "expected PLUGIN_INIT_RESPONSE or PLUGIN_INIT_FAILURE");
}

void authplugin_offer_keyboard_interactive(AuthPlugin *ap)
{
    strbuf *m = message_new(PLUGIN_PROTOCOL);
    put_string_cstr(m, "keyboard-interactive");
    message_send(ap, m);
}

AuthPluginResult authplugin_offer_answer(AuthPlugin *ap, bool *accepted)
{
    *accepted = false;
    int type;
    AuthPluginResult r = next_message(ap, &type);
    if (r != AUTHPLUGIN_DONE)
        return r;
    LogContext *logctx = ssh_logctx_of(ap->ssh);
    if (type == PLUGIN_PROTOCOL_ACCEPT) {
        if (!source_finished(&ap->src))
            return malformed(ap, "PLUGIN_PROTOCOL_ACCEPT");
        *accepted = true;
        log_event_fmt(logctx, "Authentication plugin agreed to help with keyboard-interactive");
        return AUTHPLUGIN_DONE;
    }
    if (type == PLUGIN_PROTOCOL_REJECT) {
        ptrlen text = ptrlen_empty();
        // Only version 2 and later send a reason. With version 1 the text stays empty, and any
        // body bytes fail the check below.
        if (ap->version >= 2)
            text = get_string(&ap->src);
        if (!source_finished(&ap->src))
            return malformed(ap, "PLUGIN_PROTOCOL_REJECT");
        if (text.len > 0) {
            Seat *seat = ssh_seat_of(ap->ssh);
            print_text(seat,
                       "Authentication plugin failed to set up keyboard-interactive authentication:\r\n");
            print_untrusted(seat, text);
            log_event_fmt(logctx, "Authentication plugin declined to help with keyboard-interactive: %.*s",
                          to_int_clamped(text.len), ptrlen_chars(text));
        } else {
            log_event_fmt(logctx, "Authentication plugin declined to help with keyboard-interactive");
        }
        return AUTHPLUGIN_DONE;
    }
    return protocol_error(ap, type, "expected PLUGIN_PROTOCOL_ACCEPT or PLUGIN_PROTOCOL_REJECT");
}

void authplugin_send_server_request(AuthPlugin *ap, ptrlen info_request)
{
    strbuf *m = message_new(PLUGIN_KI_SERVER_REQUEST);
    // Appended without a string length of its own, so the server's fields directly follow the type
    // byte.
    put_data_ptrlen(m, info_request);
    message_send(ap, m);
}

AuthPluginResult authplugin_ki_next(AuthPlugin *ap, ptrlen *body)
{
    *body = ptrlen_empty();
    int type;
    AuthPluginResult r = next_message(ap, &type);
    if (r != AUTHPLUGIN_DONE)
        return r;
    // The body is passed on unparsed as a view into msg; checking its fields is left to the reader
    // of the prompts.
    if (type == PLUGIN_KI_USER_REQUEST) {
        *body = get_rest(&ap->src);
        return AUTHPLUGIN_USER_REQUEST;
    }
    if (type == PLUGIN_KI_SERVER_RESPONSE) {
        *body = get_rest(&ap->src);
        return AUTHPLUGIN_SERVER_RESPONSE;
    }
    return protocol_error(ap, type,
                          "expected PLUGIN_KI_SERVER_RESPONSE or PLUGIN_PROTOCOL_USER_REQUEST");
}

// Writes the number of answers and then each as a string, in the order of the prompts.
void authplugin_send_user_response(AuthPlugin *ap, const Prompts *answers)
{
    strbuf *m = message_new(PLUGIN_KI_USER_RESPONSE);
    put_uint32(m, static_cast<uint32_t>(answers->n_prompts));
    for (size_t i = 0; i < answers->n_prompts; i++)
        put_string_ptrlen(m, ptrlen_of(answers->prompts[i]->result));
    message_send(ap, m);
}

void authplugin_send_outcome(AuthPlugin *ap, int pkt_type, ptrlen body)
{
    int outcome = 0;
    if (pkt_type == SSH2_MSG_USERAUTH_SUCCESS) {
        outcome = PLUGIN_AUTH_SUCCESS;
    } else if (pkt_type == SSH2_MSG_USERAUTH_FAILURE) {
        // The failure body is a string followed by a boolean for partial success. Partial success
        // is reported as PLUGIN_AUTH_SUCCESS, since the plug-in's own method was accepted even
        // though the server wants more. A truncated body leaves outcome at 0.
        ByteSource src = byte_source_of(body);
        get_string(&src);
        bool partial = get_bool(&src);
        if (get_err(&src) == SOURCE_OK)
            outcome = partial ? PLUGIN_AUTH_SUCCESS : PLUGIN_AUTH_FAILURE;
    }
    // Zero is no message type: any other packet from the server tells the plug-in nothing.
    if (outcome)
        message_send(ap, message_new(outcome));
}

size_t authplugin_backlog(AuthPlugin *ap)
{
    return ap->backlog;
}

uint32_t authplugin_version(AuthPlugin *ap)
{
    return ap->version;
}
