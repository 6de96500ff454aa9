// The authentication plug-in's cases, run natively against the Python stand-in and under Wine
// against the mingw one, both following the scripts of tests/data/ssh/authplugin. A Run starts
// the stand-in with a script (start), runs the event loop until a step stops waiting (until),
// and shows the seat, the event log and the fatal error text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssh/authplugin.h"
#include "ssh/ssh_msg.h"
#include "utils/marshal.h"
#include "utils/memory.h"
#include "utils/prompts.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace authplugin_cases {

// Checks the client side of an authentication helper, with each case written once as a template
// over the Run type that the caller supplies. A case starts the helper with a script and waits for
// its init answer; those that get further offer keyboard-interactive and wait for the reply.
// Waiting goes through until, which repeats a step as long as it returns AUTHPLUGIN_WAIT. Message
// bodies are built in strbufs that the case frees after sending. Results are read from the
// returned codes, the seat, the log and the fatal text.
inline std::string str_of(ptrlen pl)
{
    return std::string(static_cast<const char *>(pl.ptr), pl.len);
}

// Starting succeeds for every script here; the failure shows only when the init answer is awaited.
// It must then give AUTHPLUGIN_GONE, the exact fatal text and no user name.
template <class Run>
void plugin_startup_failures()
{
    struct {
        const char *script;
        const char *text;
    } cases[] = {
        {"exit_before_init.script",
         "Unexpected end of file from auth helper plugin (expected PLUGIN_INIT_RESPONSE or "
         "PLUGIN_INIT_FAILURE)"},
        {"version3.script", "Auth helper plugin announced unsupported version number 3"},
        {"malformed_init.script", "Received malformed PLUGIN_INIT_RESPONSE from auth helper plugin"},
        {"unknown_type.script",
         "Received unknown message type 99 from auth helper plugin (expected "
         "PLUGIN_INIT_RESPONSE or PLUGIN_INIT_FAILURE)"},
        {"empty_message.script",
         "Received malformed packet from auth helper plugin (too short to have a type code) "
         "(expected PLUGIN_INIT_RESPONSE or PLUGIN_INIT_FAILURE)"},
        {"oversized.script", "Received too long message from auth helper plugin"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.script);
        // A new Run for each script, so that the log and fatal text read below belong to that
        // script alone.
        Run run;
        ASSERT_EQ(run.start(c.script), AUTHPLUGIN_DONE);
        EXPECT_TRUE(run.logged_prefix("Started authentication plugin: "));
        char *user = nullptr;
        bool dropped = false;
        EXPECT_EQ(run.init(&user, &dropped), AUTHPLUGIN_GONE);
        EXPECT_EQ(run.fatal(), c.text);
        EXPECT_EQ(user, nullptr);
    }
}

// A failure the plug-in reports itself is no fatal error: init still returns AUTHPLUGIN_DONE, but
// with dropped set, and the plug-in's message is printed on the seat.
template <class Run>
void plugin_init_failure()
{
    Run run;
    ASSERT_EQ(run.start("init_failure.script"), AUTHPLUGIN_DONE);
    char *user = nullptr;
    bool dropped = false;
    EXPECT_EQ(run.init(&user, &dropped), AUTHPLUGIN_DONE);
    EXPECT_TRUE(dropped);
    EXPECT_EQ(run.seat().errout,
              "Authentication plugin failed to initialise:\r\nno ticket for this host\r\n");
    std::vector<std::string> trust;
    // Keeps only the trust calls, in order. They must be one 0 and then one 1, so the status is
    // back at 1 once the message has been printed.
    for (auto &c : run.seat().calls)
        if (c.rfind("trust:", 0) == 0)
            trust.push_back(c);
    EXPECT_EQ(trust, (std::vector<std::string>{"trust:0", "trust:1"}));
    EXPECT_TRUE(run.fatal().empty());
}

// A version 1 refusal gives the bare log line and prints nothing. The version 2 one carries a
// reason, which is added to the log line and also printed under a heading.
template <class Run>
void plugin_reject_by_version()
{
    struct {
        const char *script;
        uint32_t version;
        const char *log;
        const char *printed;
    } cases[] = {
        {"reject_v1.script", 1, "Authentication plugin declined to help with keyboard-interactive",
         ""},
        {"reject_v2.script", 2,
         "Authentication plugin declined to help with keyboard-interactive: not for this server",
         "Authentication plugin failed to set up keyboard-interactive authentication:\r\n"
         "not for this server\r\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.script);
        Run run;
        ASSERT_EQ(run.start(c.script), AUTHPLUGIN_DONE);
        char *user = nullptr;
        // Starts as true so that the check for false proves init wrote it; accepted below does the
        // same for the offer's answer.
        bool dropped = true;
        ASSERT_EQ(run.init(&user, &dropped), AUTHPLUGIN_DONE);
        EXPECT_FALSE(dropped);
        EXPECT_EQ(user, nullptr);
        EXPECT_EQ(authplugin_version(run.ap), c.version);
        authplugin_offer_keyboard_interactive(run.ap);
        bool accepted = true;
        EXPECT_EQ(run.until([&] { return authplugin_offer_answer(run.ap, &accepted); }),
                  AUTHPLUGIN_DONE);
        EXPECT_FALSE(accepted);
        EXPECT_TRUE(run.logged(c.log));
        EXPECT_EQ(run.seat().errout, c.printed);
    }
}

// A known message type in the wrong place ends the plug-in just as an unknown one does, and the
// fatal text names both the message received and the two that were allowed.
template <class Run>
void plugin_unexpected_offer_answer()
{
    Run run;
    ASSERT_EQ(run.start("accept_wrong.script"), AUTHPLUGIN_DONE);
    char *user = nullptr;
    bool dropped;
    ASSERT_EQ(run.init(&user, &dropped), AUTHPLUGIN_DONE);
    authplugin_offer_keyboard_interactive(run.ap);
    // Left unset because it is not read: the expected result is AUTHPLUGIN_GONE, which carries no
    // answer.
    bool accepted;
    EXPECT_EQ(run.until([&] { return authplugin_offer_answer(run.ap, &accepted); }),
              AUTHPLUGIN_GONE);
    EXPECT_EQ(run.fatal(),
              "Received unexpected PLUGIN_AUTH_SUCCESS message from auth helper plugin (expected "
              "PLUGIN_PROTOCOL_ACCEPT or PLUGIN_PROTOCOL_REJECT)");
}

// The plug-in drives one attempt: the server's request, two rounds of user questions, its
// answer for the server, then the failure, and the next attempt's offer.
template <class Run>
void plugin_drives_keyboard_interactive()
{
    Run run;
    ASSERT_EQ(run.start("drive_ki.script"), AUTHPLUGIN_DONE);
    char *user = nullptr;
    bool dropped;
    ASSERT_EQ(run.init(&user, &dropped), AUTHPLUGIN_DONE);
    ASSERT_NE(user, nullptr);
    EXPECT_STREQ(user, "vtplug");
    EXPECT_TRUE(run.logged("Authentication plugin set username 'vtplug'"));
    // The name handed out by init belongs to the caller, which has to free it.
    mem_free(user);

    authplugin_offer_keyboard_interactive(run.ap);
    bool accepted = false;
    ASSERT_EQ(run.until([&] { return authplugin_offer_answer(run.ap, &accepted); }),
              AUTHPLUGIN_DONE);
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(run.logged("Authentication plugin agreed to help with keyboard-interactive"));

    // The body of a keyboard-interactive information request: empty name, instruction and language
    // tag, then the prompt count, and for each prompt its text and echo flag.
    strbuf *req = strbuf_new();
    put_string_cstr(req, "");
    put_string_cstr(req, "");
    put_string_cstr(req, "");
    put_uint32(req, 1);
    put_string_cstr(req, "Password: ");
    put_bool(req, false);
    authplugin_send_server_request(run.ap, ptrlen_of(req));
    strbuf_free(req);

    std::vector<std::string> answers = {"answer1", "answer2"};
    std::vector<size_t> prompt_counts;
    ptrlen body;
    AuthPluginResult r;
    // Any result other than a user request ends the loop. r keeps it for the check below, and body
    // then holds the server response.
    while ((r = run.until([&] { return authplugin_ki_next(run.ap, &body); })) ==
           AUTHPLUGIN_USER_REQUEST) {
        ByteSource src = byte_source_of(body);
        get_string(&src);
        get_string(&src);
        get_string(&src);
        uint32_t n = get_uint32(&src);
        prompt_counts.push_back(n);
        Prompts *p = prompts_new();
        // Bounded by answers too, so an unexpected third prompt is not looked up past the end of
        // the vector; its unread bytes make the get_avail check fail instead.
        for (uint32_t i = 0; i < n && i < answers.size(); i++) {
            get_string(&src);
            get_bool(&src);
            // The plug-in's own prompt text is read past and not kept, since only the results
            // matter for the reply.
            prompts_add(p, str_dup("q"), false);
            put_data(p->prompts[i]->result, answers[i].data(), answers[i].size());
        }
        EXPECT_EQ(get_avail(&src), 0u);
        authplugin_send_user_response(run.ap, p);
        prompts_free(p);
    }
    ASSERT_EQ(r, AUTHPLUGIN_SERVER_RESPONSE);
    // One prompt in the first round and two in the second, with the answers taken from the start
    // of the vector each time.
    EXPECT_EQ(prompt_counts, (std::vector<size_t>{1, 2}));
    strbuf *want = strbuf_new();
    put_uint32(want, 1);
    put_string_cstr(want, "plugin-password");
    // Both sides go through str_of, which copies by length, so the zero bytes in the count and
    // string lengths are compared as well.
    EXPECT_EQ(str_of(body), str_of(ptrlen_of(want)));
    strbuf_free(want);

    // A failure without partial success is reported as PLUGIN_AUTH_FAILURE.
    strbuf *failure = strbuf_new();
    put_string_cstr(failure, "publickey,keyboard-interactive");
    put_bool(failure, false);
    authplugin_send_outcome(run.ap, SSH2_MSG_USERAUTH_FAILURE, ptrlen_of(failure));
    strbuf_free(failure);
    // Runs the loop until nothing is left queued towards the plug-in, before the next attempt's
    // offer is made.
    EXPECT_EQ(run.until([&] {
        return authplugin_backlog(run.ap) == 0 ? AUTHPLUGIN_DONE : AUTHPLUGIN_WAIT;
    }), AUTHPLUGIN_DONE);

    authplugin_offer_keyboard_interactive(run.ap);
    ASSERT_EQ(run.until([&] { return authplugin_offer_answer(run.ap, &accepted); }),
              AUTHPLUGIN_DONE);
    // accepted was true after the first offer, so false here shows that the second answer was
    // really stored.
    EXPECT_FALSE(accepted);
    EXPECT_TRUE(run.fatal().empty());
}

// What the plug-in hears of each outcome; the stand-in checks the order and that nothing else
// came before the next offer.
template <class Run>
void plugin_outcomes()
{
    Run run;
    ASSERT_EQ(run.start("outcomes.script"), AUTHPLUGIN_DONE);
    char *user = nullptr;
    bool dropped;
    ASSERT_EQ(run.init(&user, &dropped), AUTHPLUGIN_DONE);
    // Returns a new strbuf that the caller frees. The two bodies made from it differ only in the
    // last byte, the partial success flag.
    auto failure = [](bool partial) {
        strbuf *b = strbuf_new();
        put_string_cstr(b, "password,keyboard-interactive");
        put_bool(b, partial);
        return b;
    };
    strbuf *partial = failure(true), *plain = failure(false);
    authplugin_send_outcome(run.ap, SSH2_MSG_USERAUTH_FAILURE, ptrlen_of(partial));
    authplugin_send_outcome(run.ap, SSH2_MSG_USERAUTH_SUCCESS, ptrlen_empty());
    authplugin_send_outcome(run.ap, SSH2_MSG_USERAUTH_FAILURE, ptrlen_of(plain));
    // Six bytes hold the four length bytes and two characters of the name list, so the list is cut
    // short and the flag is missing.
    authplugin_send_outcome(run.ap, SSH2_MSG_USERAUTH_FAILURE, ptrlen_make(plain->u, 6));
    // An information request is not an outcome at all, though it is passed in the same way.
    authplugin_send_outcome(run.ap, SSH2_MSG_USERAUTH_INFO_REQUEST, ptrlen_of(plain));
    strbuf_free(partial);
    strbuf_free(plain);
    authplugin_offer_keyboard_interactive(run.ap);
    bool accepted = false;
    // None of the five sends above is waited for. Getting the acceptance shows that the script
    // accepted what it was sent up to the offer.
    ASSERT_EQ(run.until([&] { return authplugin_offer_answer(run.ap, &accepted); }), AUTHPLUGIN_DONE);
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(run.fatal().empty()) << run.fatal();
}

}  // namespace authplugin_cases
