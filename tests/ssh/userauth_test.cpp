// The user-authentication layer against a scripted server: the method order, failure
// reports, partial success, banners, keyboard-interactive, password and its change dialogue.
#include <gtest/gtest.h>

#include <string>

#include "tests/ssh/userauth_harness.h"

namespace {

bool contains(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

// Checks the three fields that start each request: user name, service and method. The reader is
// handed back just behind them, so the caller goes on with the fields of that method.
ClientPacket expect_request(UaHarness &h, const std::string &method, BodyReader *rest)
{
    ClientPacket p = h.next();
    EXPECT_EQ(p.type, SSH2_MSG_USERAUTH_REQUEST);
    BodyReader r{p.body};
    EXPECT_EQ(r.str(), h.username_seen);
    EXPECT_EQ(r.str(), "ssh-connection");
    EXPECT_EQ(r.str(), method);
    *rest = r;
    return p;
}

std::string expect_password(UaHarness &h)
{
    BodyReader r;
    expect_request(h, "password", &r);
    // False marks an ordinary login. The change dialogue sends true here and then two passwords.
    EXPECT_FALSE(r.boolean());
    std::string pw = r.str();
    EXPECT_TRUE(r.done());
    // Short secrets go out behind padding: at least 256 bytes on the wire.
    EXPECT_GE(h.padding_before_last() + h.wire_length_of_last(), 256u);
    return pw;
}

TEST(Userauth, NoneAcceptedHandsOverAndMarksOutputUntrusted)
{
    UaHarness h;
    h.expect_none();
    // Until the server accepts, the output must not be marked yet, so the count is checked on both
    // sides of the success.
    EXPECT_EQ(h.useat.count("trust:0"), 0);
    h.success();
    EXPECT_TRUE(h.lp.has("Access granted"));
    EXPECT_TRUE(h.handed_over());
    // Once at the hand-over, once more as the connection layer starts.
    EXPECT_EQ(h.useat.count("trust:0"), 2);
    EXPECT_TRUE(h.useat.fatal.empty());
}

TEST(Userauth, TrivialSuccessEndsTheSessionWhenConfigured)
{
    // "none", and a keyboard-interactive exchange without prompts, are both trivial.
    for (bool via_ki : {false, true}) {
        // One set with no answers in it: the dialogue is completed, not abandoned, which a request
        // with no prompts needs.
        Answers a{{{}}};
        UaOptions o;
        o.notrivialauth = true;
        o.answers = &a;
        UaHarness h(o);
        h.expect_none();
        if (via_ki) {
            h.failure("keyboard-interactive");
            BodyReader r;
            expect_request(h, "keyboard-interactive", &r);
            // The zero is the prompt count. The client still has to reply, with an answer count of
            // zero.
            h.server_packet(SSH2_MSG_USERAUTH_INFO_REQUEST,
                            ua_str("") + ua_str("") + ua_str("") + ua_u32(0));
            ClientPacket resp = h.next();
            EXPECT_EQ(resp.type, SSH2_MSG_USERAUTH_INFO_RESPONSE);
            EXPECT_EQ(resp.body, ua_u32(0));
        }
        h.success();
        // The server has said success, yet the session ends with a fatal error and is not handed
        // over, because nothing secret was ever asked for.
        ASSERT_EQ(h.useat.fatal.size(), 1u) << via_ki;
        EXPECT_EQ(h.useat.fatal[0],
                  "Authentication was trivial! Abandoning session as specified in configuration.");
        EXPECT_FALSE(h.handed_over());
    }
}

TEST(Userauth, PasswordIsNotTrivial)
{
    Answers a{{{"pw"}}};
    UaOptions o;
    // The same option as in the trivial case is set, but one password sent is enough for the
    // success to be accepted.
    o.notrivialauth = true;
    o.answers = &a;
    UaHarness h(o);
    h.expect_none();
    h.failure("password");
    EXPECT_EQ(expect_password(h), "pw");
    h.success();
    EXPECT_TRUE(h.useat.fatal.empty());
    EXPECT_TRUE(h.handed_over());
}

TEST(Userauth, EmptyMethodListEndsWithNothingAfterTheColon)
{
    UaHarness h;
    h.expect_none();
    h.failure("");
    ASSERT_EQ(h.useat.fatal.size(), 1u);
    // The list is printed as the server sent it, so an empty one leaves nothing between the colon
    // and the bracket.
    EXPECT_EQ(h.useat.fatal[0], "No supported authentication methods available (server sent: )");
    ClientPacket d = h.next();
    ASSERT_EQ(d.type, SSH2_MSG_DISCONNECT);
    BodyReader r{d.body};
    // Reason 14 goes with running out of methods, where an abandoned prompt gives 13. The text
    // sent to the server leaves out the method list that the user sees.
    EXPECT_EQ(r.u32(), 14u);
    EXPECT_EQ(r.str(), "No supported authentication methods available");
}

TEST(Userauth, UnknownMethodsOnlyNameTheList)
{
    UaHarness h;
    h.expect_none();
    // publickey is a known method, but no key is configured here, so it cannot be tried any more
    // than hostbased can.
    h.failure("hostbased,publickey");
    ASSERT_EQ(h.useat.fatal.size(), 1u);
    EXPECT_EQ(h.useat.fatal[0], "No supported authentication methods available (server sent: "
                                "hostbased,publickey)");
}

TEST(Userauth, WrongPasswordIsDeniedAndAskedAgain)
{
    Answers a{{{"wrong"}, {"right"}}};
    UaOptions o;
    o.answers = &a;
    UaHarness h(o);
    h.expect_none();
    h.failure("publickey,password");
    EXPECT_EQ(expect_password(h), "wrong");
    // A plain failure keeps the password method open: the user is told, and a new prompt takes the
    // second answer set.
    h.failure("publickey,password");
    EXPECT_TRUE(contains(h.err(), "Access denied\r\n"));
    EXPECT_TRUE(h.lp.has("Password authentication failed"));
    EXPECT_EQ(expect_password(h), "right");
    h.success();
    EXPECT_TRUE(h.handed_over());
    ASSERT_EQ(a.seen.size(), 2u);
    EXPECT_EQ(a.seen[0].name, "SSH password");
    EXPECT_EQ(a.seen[0].prompts[0], "alice@testhost's password: ");
    EXPECT_TRUE(a.seen[0].main_login);
    EXPECT_TRUE(a.seen[0].utf8);
    // The seat sees the same prompt text, marked as hidden because a password is not echoed.
    EXPECT_EQ(h.useat.prompts_seen[0], "alice@testhost's password:  (hidden)");
}

TEST(Userauth, PartialSuccessPrintsOnlyFurtherAuthentication)
{
    Answers a{{{"pw"}}};
    UaOptions o;
    o.answers = &a;
    UaHarness h(o);
    h.expect_none();
    h.failure("password");
    expect_password(h);
    // The true flag is partial success: the password was right, but the server wants another
    // method too. The user must therefore not be told that access was denied, nor may the log say
    // that the password failed.
    h.failure("publickey", true);
    EXPECT_TRUE(contains(h.err(), "Further authentication required\r\n"));
    EXPECT_TRUE(h.lp.has("Further authentication required"));
    EXPECT_FALSE(contains(h.err(), "Access denied"));
    EXPECT_FALSE(h.lp.has("Password authentication failed"));
}

TEST(Userauth, AbandonedPasswordPromptDisconnects)
{
    // No answer set exists, so the password prompt is given up and the client disconnects without
    // sending a password.
    Answers a{{}};
    UaOptions o;
    o.answers = &a;
    UaHarness h(o);
    h.expect_none();
    h.failure("password");
    ClientPacket d = h.next();
    ASSERT_EQ(d.type, SSH2_MSG_DISCONNECT);
    BodyReader r{d.body};
    EXPECT_EQ(r.u32(), 13u);
    EXPECT_EQ(r.str(), "Unable to authenticate");
    EXPECT_TRUE(h.lp.has("User aborted at password prompt"));
}

TEST(Userauth, UnexpectedPacketIsAProtocolError)
{
    UaHarness h;
    h.expect_none();
    // Number 60 has a different meaning for each method, such as an accepted key or a prompt
    // request. After "none" it has no meaning, so the error calls the type unknown.
    h.server_packet(SSH2_MSG_USERAUTH_PK_OK, "");
    ASSERT_EQ(h.useat.fatal.size(), 1u);
    EXPECT_EQ(h.useat.fatal[0], "Received unexpected packet in response to authentication "
                                "request, type 60 (unknown)");
}

TEST(Userauth, MalformedFailureIsAProtocolError)
{
    UaHarness h;
    h.expect_none();
    // The list and the flag are valid, and only the extra byte behind them makes the packet
    // malformed. Trailing data is not ignored.
    h.server_packet(SSH2_MSG_USERAUTH_FAILURE, ua_str("password") + ua_bool(false) + "x");
    ASSERT_EQ(h.useat.fatal.size(), 1u);
    EXPECT_EQ(h.useat.fatal[0], "Server sent malformed SSH2_MSG_USERAUTH_FAILURE packet");
}

TEST(Userauth, ChangeUsernameAsksForANewNameAfterAFailedPassword)
{
    // The sets are used in the order name, password, name, password, so a failed password leads
    // back to the name prompt and not to a second password prompt.
    Answers a{{{"bob"}, {"pw1"}, {"carol"}, {"pw2"}}};
    UaOptions o;
    // With no user name configured the layer has to ask for one, which uses the first answer set.
    o.username = nullptr;
    o.change_username = true;
    o.answers = &a;
    UaHarness h(o);
    h.username_seen = "bob";
    h.expect_none();
    h.failure("password");
    EXPECT_EQ(expect_password(h), "pw1");
    h.failure("password");
    // A new name starts authentication over from "none". The expected name has to change first, as
    // each request is compared with it.
    h.username_seen = "carol";
    h.expect_none();
    h.failure("password");
    EXPECT_EQ(expect_password(h), "pw2");
    ASSERT_EQ(a.seen.size(), 4u);
    EXPECT_EQ(a.seen[0].name, "SSH login name");
    EXPECT_EQ(a.seen[2].prompts[0], "login as: ");
    EXPECT_EQ(a.seen[3].prompts[0], "carol@testhost's password: ");
    // The login name is not a secret for the main login step, unlike the password, whose prompt
    // does carry the flag.
    EXPECT_FALSE(a.seen[0].main_login);
}

TEST(Userauth, DefaultUserNameIsAnnounced)
{
    UaHarness h;
    EXPECT_TRUE(contains(h.err(), "Using username \"alice\".\r\n"));
}

// ---- keyboard-interactive ----

std::string info_request(const std::string &name, const std::string &inst,
                         const std::vector<std::pair<std::string, bool>> &prompts)
{
    // The count comes from the list, so requests built here are always consistent; the truncated
    // one further down is put together by hand.
    std::string b = ua_str(name) + ua_str(inst) + ua_str("") +
                    ua_u32(static_cast<uint32_t>(prompts.size()));
    for (auto &p : prompts)
        b += ua_str(p.first) + ua_bool(p.second);
    return b;
}

TEST(Userauth, KeyboardInteractivePromptsAnswersAndTrustLines)
{
    // One set with two answers, because both prompts arrive in a single request and are shown as
    // one dialogue.
    Answers a{{{"secret", "42"}}};
    UaOptions o;
    o.answers = &a;
    UaHarness h(o);
    h.expect_none();
    h.failure("keyboard-interactive,password");
    BodyReader r;
    expect_request(h, "keyboard-interactive", &r);
    EXPECT_EQ(r.str(), "");
    EXPECT_EQ(r.str(), "");
    EXPECT_TRUE(r.done());
    h.server_packet(SSH2_MSG_USERAUTH_INFO_REQUEST,
                    info_request("PAM", "Say \x1b[31mhi", {{"Password: ", false}, {"", true}}));
    ClientPacket resp = h.next();
    ASSERT_EQ(resp.type, SSH2_MSG_USERAUTH_INFO_RESPONSE);
    // The reply holds the number of answers and then the answers in prompt order, without the
    // prompts.
    EXPECT_EQ(resp.body, ua_u32(2) + ua_str("secret") + ua_str("42"));
    // The answers are hidden behind padding in the same way as a password, so that their length
    // does not show on the wire.
    EXPECT_GE(h.padding_before_last() + h.wire_length_of_last(), 256u);
    ASSERT_EQ(a.seen.size(), 1u);
    // Line limiting marks each server line.
    EXPECT_EQ(a.seen[0].name, "| PAM");
    EXPECT_TRUE(a.seen[0].show_name);
    // The escape is gone: the filter passed only printable text.
    EXPECT_EQ(a.seen[0].instruction.find('\x1b'), std::string::npos);
    EXPECT_TRUE(a.seen[0].show_instruction);
    EXPECT_TRUE(a.seen[0].main_login);
    EXPECT_TRUE(a.seen[0].from_server);
    // A server prompt is marked like the name. The empty second prompt is replaced by a local
    // text, which carries no mark because the server did not write it.
    EXPECT_EQ(a.seen[0].prompts[0], "| Password: ");
    EXPECT_EQ(a.seen[0].prompts[1], "<server failed to send prompt>: ");
    EXPECT_TRUE(contains(h.err(), "Keyboard-interactive authentication prompts from server:"));
    h.success();
    // The closing line appears once the server's verdict is in, since until then more prompt
    // requests could follow.
    EXPECT_TRUE(contains(h.err(), "End of keyboard-interactive prompts from server"));
    EXPECT_TRUE(h.handed_over());
}

TEST(Userauth, KeyboardInteractiveWithoutPromptsPrintsNoHeader)
{
    Answers a{{{}}};
    UaOptions o;
    o.answers = &a;
    UaHarness h(o);
    h.expect_none();
    h.failure("keyboard-interactive");
    BodyReader r;
    expect_request(h, "keyboard-interactive", &r);
    // With name, instruction and prompts all empty there is nothing from the server to set apart,
    // so neither the opening nor the closing line is printed.
    h.server_packet(SSH2_MSG_USERAUTH_INFO_REQUEST, info_request("", "", {}));
    EXPECT_EQ(h.next().type, SSH2_MSG_USERAUTH_INFO_RESPONSE);
    h.success();
    EXPECT_FALSE(contains(h.err(), "Keyboard-interactive authentication prompts"));
    EXPECT_FALSE(contains(h.err(), "End of keyboard-interactive"));
    ASSERT_EQ(a.seen.size(), 1u);
    // The local default title stands in for the missing name and has no mark. show_name stays
    // false, as the title is not the server's.
    EXPECT_EQ(a.seen[0].name, "SSH server authentication");
    EXPECT_FALSE(a.seen[0].show_name);
}

TEST(Userauth, RefusedKeyboardInteractiveFallsBackToPassword)
{
    Answers a{{{"pw"}}};
    UaOptions o;
    o.answers = &a;
    UaHarness h(o);
    h.expect_none();
    h.failure("keyboard-interactive,password");
    BodyReader r;
    expect_request(h, "keyboard-interactive", &r);
    // The failure comes before any prompt request, which counts as a refusal of the method and not
    // as a wrong answer.
    h.failure("keyboard-interactive,password");
    EXPECT_TRUE(h.lp.has("Server refused keyboard-interactive authentication"));
    EXPECT_EQ(expect_password(h), "pw");
    // Refused once: not offered again for this user name; the password is asked again.
    h.failure("keyboard-interactive,password");
    // The only answer set went to the first password prompt. The second prompt finds none and is
    // given up, which ends in the disconnect; had keyboard-interactive been tried again, a request
    // would be here.
    EXPECT_EQ(h.next().type, SSH2_MSG_DISCONNECT);
    ASSERT_EQ(a.seen.size(), 2u);
    EXPECT_EQ(a.seen[1].name, "SSH password");
}

TEST(Userauth, FailedKeyboardInteractiveIsTriedAgain)
{
    Answers a{{{"x"}, {"y"}}};
    UaOptions o;
    o.answers = &a;
    UaHarness h(o);
    h.expect_none();
    h.failure("keyboard-interactive");
    // Here each failure follows an answered prompt, so the method stays usable and the second
    // round starts with a new request. Compare the refusal above, which drops it.
    for (int round = 0; round < 2; round++) {
        BodyReader r;
        expect_request(h, "keyboard-interactive", &r);
        h.server_packet(SSH2_MSG_USERAUTH_INFO_REQUEST, info_request("", "", {{"P: ", false}}));
        EXPECT_EQ(h.next().type, SSH2_MSG_USERAUTH_INFO_RESPONSE);
        h.failure("keyboard-interactive");
    }
    EXPECT_TRUE(h.lp.has("Keyboard-interactive authentication failed"));
    EXPECT_TRUE(contains(h.err(), "Access denied\r\n"));
}

TEST(Userauth, TruncatedInfoRequestIsAProtocolError)
{
    UaHarness h;
    h.expect_none();
    h.failure("keyboard-interactive");
    BodyReader r;
    expect_request(h, "keyboard-interactive", &r);
    // The count announces two prompts but only one follows. Reading past the end is reported as an
    // error, and no dialogue is shown for the first prompt.
    h.server_packet(SSH2_MSG_USERAUTH_INFO_REQUEST,
                    ua_str("") + ua_str("") + ua_str("") + ua_u32(2) + ua_str("P: ") + ua_bool(0));
    ASSERT_EQ(h.useat.fatal.size(), 1u);
    EXPECT_EQ(h.useat.fatal[0], "Server sent truncated SSH_MSG_USERAUTH_INFO_REQUEST packet");
}

// ---- password change ----

TEST(Userauth, PasswordChangeKeepsTheOldPasswordAndRepeatsOnMismatch)
{
    // The first set is the login password. The second has two new passwords that differ, the third
    // repeats the dialogue with matching ones, and the fourth serves the server's second change
    // request.
    Answers a{{{"old"}, {"", "new1", "new2"}, {"", "new", "new"}, {"typed", "n2", "n2"}}};
    UaOptions o;
    o.answers = &a;
    UaHarness h(o);
    h.expect_none();
    h.failure("password");
    EXPECT_EQ(expect_password(h), "old");
    // The mismatch is settled on the client's side: both dialogues run on this one packet, and the
    // server hears nothing until the new passwords agree.
    h.server_packet(SSH2_MSG_USERAUTH_PASSWD_CHANGEREQ, ua_str("Expired") + ua_str(""));
    EXPECT_TRUE(contains(h.err(), "Server requested password change\r\n"));
    EXPECT_TRUE(contains(h.err(), "Passwords do not match\r\n"));
    BodyReader r;
    expect_request(h, "password", &r);
    EXPECT_TRUE(r.boolean());
    // The blank first answer stands for the password entered before, so "old" is sent and not an
    // empty string.
    EXPECT_EQ(r.str(), "old");
    EXPECT_EQ(r.str(), "new");
    EXPECT_TRUE(r.done());
    // Another change request in reply to a change means that the new password was rejected, so the
    // dialogue starts again with the new instruction.
    h.server_packet(SSH2_MSG_USERAUTH_PASSWD_CHANGEREQ, ua_str("Again") + ua_str(""));
    EXPECT_TRUE(h.lp.has("Server rejected new password"));
    expect_request(h, "password", &r);
    EXPECT_TRUE(r.boolean());
    // A typed current password takes the place of the remembered one, so "typed" is sent and not
    // "old".
    EXPECT_EQ(r.str(), "typed");
    EXPECT_EQ(r.str(), "n2");
    h.success();
    EXPECT_TRUE(h.handed_over());
    ASSERT_EQ(a.seen.size(), 4u);
    EXPECT_EQ(a.seen[1].name, "New SSH password");
    EXPECT_EQ(a.seen[1].instruction, "Expired");
    // The repeat after the mismatch shows the server's instruction again.
    EXPECT_EQ(a.seen[2].instruction, "Expired");
    EXPECT_EQ(a.seen[1].prompts,
              (std::vector<std::string>{"Current password (blank for previously entered password): ",
                                        "Enter new password: ", "Confirm new password: "}));
}

// ---- banners ----

TEST(Userauth, BannerBetweenTrustLinesWithLineEndAdded)
{
    UaHarness h;
    // The bell character is filtered out, giving "Welcome here". The text has no line end of its
    // own, so one is added to keep the closing trust line on a line by itself.
    h.banner("Welcome\x07 here");
    h.expect_none();
    h.failure("password");
    const std::string &e = h.err();
    size_t start = e.find("Pre-authentication banner message from server:");
    size_t text = e.find("Welcome here\r\n");
    size_t end = e.find("End of banner message from server");
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(text, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    // The banner has to lie between the two trust lines, or the user could not tell the server's
    // text from the program's own.
    EXPECT_LT(start, text);
    EXPECT_LT(text, end);
}

TEST(Userauth, BannerOverSeveralPackets)
{
    UaHarness h;
    h.expect_none();
    // The first part ends its line and the second does not, so only the second needs a line end
    // added. Both belong behind the same opening line.
    h.banner("first part\n");
    h.banner("second part");
    h.failure("password");
    size_t start = h.err().find("Pre-authentication banner message from server:");
    ASSERT_NE(start, std::string::npos) << h.err();
    EXPECT_NE(h.err().find("first part\n", start), std::string::npos) << h.err();
    EXPECT_NE(h.err().find("second part\r\n", start), std::string::npos) << h.err();
}

TEST(Userauth, BannerIsCutAtItsLimitOverSeveralPackets)
{
    UaOptions o;
    // Without filters no trust lines are printed, so the bytes counted below come from the banner
    // alone.
    o.seat_filters = false;
    UaHarness h(o);
    // Each banner text is 999 letters and a line feed, 1000 bytes. The 140 of them make 140000
    // bytes, more than the limit.
    std::string line(999, 'b');
    line += '\n';
    // 140 packets of 1000 bytes before the server's answer: 131072 are kept.
    std::string all;
    for (int i = 0; i < 140; i++) {
        std::string payload = std::string(1, char(SSH2_MSG_USERAUTH_BANNER)) + ua_str(line) +
                              ua_str("");
        // The four length bytes, the padding-length byte, the payload and the padding must
        // together be a multiple of 8, with at least 4 bytes of padding. If 5 plus the payload
        // leaves 6, the padding is 2 and is raised to 10.
        size_t pad = 8 - (5 + payload.size()) % 8;
        if (pad < 4)
            pad += 8;
        // The length field counts the padding-length byte, the payload and the padding, but not
        // its own four bytes.
        all += ua_u32(static_cast<uint32_t>(1 + payload.size() + pad)) + char(pad) + payload +
               std::string(pad, '\0');
    }
    // All packets go out in one delivery, so the client has the whole banner to deal with before
    // the server's answer.
    h.send(all);
    h.failure("password");
    std::string shown = h.err();
    size_t first = shown.find('b');
    ASSERT_NE(first, std::string::npos);
    size_t count = 0;
    // Letters and line feeds are counted from the first banner letter on. A carriage return is not
    // counted, so the line end added after the cut adds one.
    for (size_t i = first; i < shown.size(); i++)
        count += shown[i] == 'b' || shown[i] == '\n';
    // Without a filter there are no trust lines; the cut text gets a line end.
    EXPECT_EQ(count, 131072u + 1);
    EXPECT_FALSE(contains(shown, "Pre-authentication banner"));
    // The 131072 bytes hold 131 full lines, 131000 bytes, and 72 letters of the next. The last
    // line shown is therefore 72 letters long and ends with the added line end.
    EXPECT_TRUE(contains(shown, "\n" + std::string(72, 'b') + "\r\n"));
}

TEST(Userauth, BannerNotShown)
{
    // A seat that is neither verbose nor interactive keeps it; with banners off it is dropped.
    for (bool off : {false, true}) {
        // Each round switches off just one of the two conditions: first the seat is not
        // interactive while banners are on, then it is interactive while banners are off.
        UaOptions o;
        o.seat_interactive = off;
        o.show_banner = !off;
        UaHarness h(o);
        h.banner("hello\n");
        h.failure("password");
        EXPECT_FALSE(contains(h.err(), "hello")) << off;
    }
}

TEST(Userauth, BannerBeforeAFatalPacketIsShown)
{
    UaHarness h;
    h.expect_none();
    // Banner and a fatal packet in one delivery: the banner comes out first.
    h.banner("bye\n");
    // No key was offered, so this packet is unexpected and ends the session. The text already
    // received must still reach the user, as it may explain the failure.
    h.server_packet(SSH2_MSG_USERAUTH_PK_OK, "");
    EXPECT_TRUE(contains(h.err(), "bye\n"));
    EXPECT_EQ(h.useat.fatal.size(), 1u);
}

}  // namespace
