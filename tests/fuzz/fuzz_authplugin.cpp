// The authentication plug-in fed arbitrary bytes from its side: initialisation, offers of
// keyboard-interactive, and the plug-in-driven exchange, for as long as the bytes last.
#include "ssh/authplugin.h"
#include "tests/fuzz/fuzz_ssh_common.h"
#include "ssh/ssh_msg.h"
#include "utils/prompts.h"
#include "utils/strbuf.h"

namespace {

// Plays the client against a plug-in that is only the far end of an in-memory socket pair. A
// substitute subprocess starter hands the near end to authplugin_start; the whole input and an end
// of stream are then queued before run_exchanges asks for its first answer. What the client sends
// therefore never changes what the plug-in says.
struct PluginEnd {
    ServerEnd end{{&server_end_vt}, {}, {}};
    MemSocketPair pair{nullptr, nullptr};
};

Socket *start_in_memory(void *ctx, const char *, Plug *plug)
{
    PluginEnd *p = static_cast<PluginEnd *>(ctx);
    p->pair = mem_socket_pair(plug, &p->end.plug);
    return &p->pair.a->sock;
}

void wake(void *) {}

// The exchanges in the order user authentication runs them; false when one ended the run.
bool run_exchanges(AuthPlugin *ap)
{
    char *user = nullptr;
    bool dropped = false;
    AuthPluginResult r = authplugin_init_answer(ap, &user, &dropped);
    mem_free(user);
    if (r != AUTHPLUGIN_DONE || dropped)
        return false;
    // A refused offer uses up one of the 16 turns too, so the loop is bounded whatever the input.
    for (int attempt = 0; attempt < 16; attempt++) {
        authplugin_offer_keyboard_interactive(ap);
        bool accepted = false;
        if (authplugin_offer_answer(ap, &accepted) != AUTHPLUGIN_DONE)
            return false;
        if (!accepted)
            continue;
        authplugin_send_server_request(ap, ptrlen_of("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"));
        ptrlen body;
        // Ends at the first server response; after 16 user requests in a row it falls through with
        // the last request's body.
        for (int round = 0; round < 16; round++) {
            r = authplugin_ki_next(ap, &body);
            if (r == AUTHPLUGIN_USER_REQUEST) {
                Prompts *p = prompts_new();
                prompts_add(p, str_dup("answer: "), false);
                put_data(p->prompts[0]->result, body.ptr, body.len < 8 ? body.len : 8);
                authplugin_send_user_response(ap, p);
                prompts_free(p);
                continue;
            }
            if (r != AUTHPLUGIN_SERVER_RESPONSE)
                return false;
            break;
        }
        // Attempt 0 reports failure, attempt 1 success, and so on; the run continues after either.
        authplugin_send_outcome(ap, attempt & 1 ? SSH2_MSG_USERAUTH_SUCCESS : SSH2_MSG_USERAUTH_FAILURE,
                                body);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    SshHarness h;
    h.start();
    if (!h.pair.a)
        return 0;
    PluginEnd plugin;
    posix_net_set_subprocess_starter(start_in_memory, &plugin);
    AuthPlugin *ap = nullptr;
    AuthPluginResult r = authplugin_start(h.ssh(), "fuzz-plugin", "fuzzhost", 22, "user", wake,
                                          nullptr, &ap);
    // The starter holds a pointer to the local plugin, so it is removed as soon as the start is
    // over.
    posix_net_set_subprocess_starter(nullptr, nullptr);
    if (r == AUTHPLUGIN_DONE) {
        sk_write(&plugin.pair.b->sock, data, size);
        sk_write_eof(&plugin.pair.b->sock);
        mem_pump(plugin.pair);
        run_all_callbacks();
        run_exchanges(ap);
    }
    // The client goes before the socket pair it talks through; pair.a is still null if the starter
    // never ran.
    authplugin_free(ap);
    if (plugin.pair.a)
        mem_socket_pair_free(plugin.pair);
    return 0;
}
