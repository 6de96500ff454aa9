// The authentication plug-in: a child process that user authentication talks to over its
// standard input and output in frames of uint32 length, type byte and body. It may replace the
// default user name and drive keyboard-interactive authentication.
//
// The layer's coroutine calls these and, on AUTHPLUGIN_WAIT, waits for its wake function; on
// AUTHPLUGIN_GONE a reporter ran and the layer returns at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/ptrlen.h"

struct Prompts;
struct Ssh;

enum : int {
    PLUGIN_INIT = 1,
    PLUGIN_INIT_RESPONSE = 2,
    PLUGIN_PROTOCOL = 3,
    PLUGIN_PROTOCOL_ACCEPT = 4,
    PLUGIN_PROTOCOL_REJECT = 5,
    PLUGIN_AUTH_SUCCESS = 6,
    PLUGIN_AUTH_FAILURE = 7,
    PLUGIN_INIT_FAILURE = 8,
    PLUGIN_KI_SERVER_REQUEST = 20,
    PLUGIN_KI_SERVER_RESPONSE = 21,
    PLUGIN_KI_USER_REQUEST = 22,
    PLUGIN_KI_USER_RESPONSE = 23,
    // Conditions rather than messages.
    PLUGIN_MSG_TOO_SHORT = 256,
    PLUGIN_EOF = 257,
};
// The highest protocol version the client speaks.
constexpr uint32_t PLUGIN_PROTOCOL_MAX_VERSION = 2;
// The longest message taken from a plug-in, its prefix excluded.
constexpr size_t PLUGIN_MAX_MSGLEN = 262144;

enum AuthPluginResult {
    AUTHPLUGIN_WAIT,  // nothing to act on yet
    AUTHPLUGIN_DONE,
    AUTHPLUGIN_GONE,  // a reporter ended the connection
    // Plug-in-driven keyboard-interactive only:
    AUTHPLUGIN_USER_REQUEST,     // *body: a PLUGIN_KI_USER_REQUEST body for the prompt reader
    AUTHPLUGIN_SERVER_RESPONSE,  // *body: the USERAUTH_INFO_RESPONSE body to send
};

struct AuthPlugin;
using AuthPluginWake = void (*)(void *ctx);

// Starts cmd (not empty) and sends PLUGIN_INIT with the configured host and port and the
// configured default user name (empty when there is none).
// A command that cannot be started logs its error and ends the connection: AUTHPLUGIN_GONE and
// no plug-in. wake(ctx) is called from the socket whenever input, end of file or a change of
// the send backlog arrives.
AuthPluginResult authplugin_start(Ssh *ssh, const char *cmd, const char *host, int port,
                                  const char *username, AuthPluginWake wake, void *ctx,
                                  AuthPlugin **out);
void authplugin_free(AuthPlugin *ap);

// The answer to PLUGIN_INIT. DONE with *username set (a new text, or null to keep the default)
// and *dropped false; or DONE with *dropped true after an initialisation failure was printed:
// the caller frees the plug-in and goes on without it.
AuthPluginResult authplugin_init_answer(AuthPlugin *ap, char **username, bool *dropped);

// Offers keyboard-interactive: sends PLUGIN_PROTOCOL; the answer gives *accepted.
void authplugin_offer_keyboard_interactive(AuthPlugin *ap);
AuthPluginResult authplugin_offer_answer(AuthPlugin *ap, bool *accepted);

// One server INFO_REQUEST (its body after the type byte) goes to the plug-in; then the
// plug-in's messages: USER_REQUEST (its prompts read with the plug-in wording of the
// keyboard-interactive prompt reader; answer with authplugin_send_user_response, then ask again)
// or SERVER_RESPONSE (sent on as USERAUTH_INFO_RESPONSE of at least 256 bytes). *body stays
// valid until the next call on ap.
void authplugin_send_server_request(AuthPlugin *ap, ptrlen info_request);
AuthPluginResult authplugin_ki_next(AuthPlugin *ap, ptrlen *body);
void authplugin_send_user_response(AuthPlugin *ap, const Prompts *answers);

// The outcome of a plug-in-driven attempt: the server's packet type and its unread body. Then
// wait until authplugin_backlog is 0.
void authplugin_send_outcome(AuthPlugin *ap, int pkt_type, ptrlen body);
size_t authplugin_backlog(AuthPlugin *ap);
uint32_t authplugin_version(AuthPlugin *ap);

// The text of an unexpected message, with " (expected)" when expected is not null.
char *authplugin_unexpected_text(int type, const char *expected);
