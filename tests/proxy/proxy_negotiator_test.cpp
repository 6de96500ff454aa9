/*
 * Runs the HTTP, SOCKS 4, SOCKS 5 and Telnet negotiators against scripted proxy replies and
 * compares the bytes sent, the done flag, the error text and the unread input. Table tests go
 * through maker, which builds a fresh ProxyHarness for each run, and run_every_split, which
 * replays a reply cut at different places to show that parsing does not depend on how bytes
 * arrive. The Digest, CHAP and challenge-header helpers are also called directly. Tests that need
 * several turns, such as prompts and stale nonces, keep one harness and drive step and feed by
 * hand.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/random.h"
#include "proxy/http_proxy.h"
#include "proxy/socks5.h"
#include "tests/proxy/net_conf.h"
#include "tests/proxy/proxy_harness.h"
#include "utils/callback.h"
#include "utils/strbuf.h"

namespace {

// A snapshot of a finished run, holding copies so that it stays valid after the harness is gone.
struct Outcome {
    std::string out;
    bool done = false;
    std::string error;
    // Input the negotiator did not consume. After success these bytes belong to the connection
    // that runs through the proxy.
    std::string left;
};

using MakeHarness = std::function<std::unique_ptr<ProxyHarness>()>;

// The output is passed in because each step drains the negotiator's queue; the caller has to
// collect the pieces as they come.
Outcome finish(ProxyHarness &h, std::string out)
{
    Outcome o;
    o.out = std::move(out);
    o.done = h.done();
    // A std::string cannot be built from a null pointer, so no error is stored as an empty string.
    o.error = h.error() ? h.error() : "";
    o.left = h.leftover();
    return o;
}

// Feeds the reply in pieces ending at the given cut offsets.
Outcome run_split(const MakeHarness &make, const std::string &reply, std::vector<size_t> cuts)
{
    auto h = make();
    // A step without input lets the negotiator send its opening message before the first piece of
    // the reply arrives.
    std::string out = h->step();
    size_t at = 0;
    // The full length becomes the last cut, so the tail is fed too. A 5-byte reply with the cut 2
    // goes in as bytes 0-1 and then 2-4; with no cuts it goes in whole.
    cuts.push_back(reply.size());
    for (size_t cut : cuts) {
        out += h->feed(reply.substr(at, cut - at));
        at = cut;
    }
    return finish(*h, out);
}

// The outcome of feeding the reply at once, checked against every two-piece split and a
// byte-at-a-time feed.
Outcome run_every_split(const MakeHarness &make, const std::string &reply)
{
    // This run is the reference for the others. It is not judged here: the caller compares the
    // returned outcome with the expected one.
    Outcome whole = run_split(make, reply, {});
    // Cuts after every byte but the last, which run_split adds itself: a 4-byte reply gives 1, 2,
    // 3 and so four pieces of one byte.
    std::vector<size_t> bytes;
    for (size_t i = 1; i < reply.size(); i++)
        bytes.push_back(i);
    std::vector<std::vector<size_t>> plans = {bytes};
    // One plan for each inner position, so a token, length field or line end is split at every
    // possible point. The replies need at least two bytes, as the message below reads the first
    // cut of a plan.
    for (size_t i = 1; i < reply.size(); i++)
        plans.push_back({i});
    for (const auto &plan : plans) {
        Outcome o = run_split(make, reply, plan);
        EXPECT_EQ(o.out, whole.out) << "cuts " << plan.size() << " first " << plan[0];
        EXPECT_EQ(o.done, whole.done);
        EXPECT_EQ(o.error, whole.error);
        // The unread rest matters only after success, when it is handed on. After a failure the
        // harness stops running the negotiator, so no particular rest is required.
        if (whole.done) {
            EXPECT_EQ(o.left, whole.left);
        }
    }
    return whole;
}

// Owns its Conf and destroys it at the end of the scope, also when an assertion leaves the test
// early. It must not be copied, since two owners would destroy the same Conf.
struct ConfPtr {
    Conf *c;
    ConfPtr() : c(net_test_conf()) {}
    ~ConfPtr() { conf_destroy(c); }
};

// Returns a recipe instead of a harness, because a negotiator keeps state and each split has to
// start from a new one.
MakeHarness maker(const ProxyNegotiatorVtable *vt, const char *dest, bool name_only, int port,
                  const char *user, const char *pass, bool interactive = false)
{
    // The capture copies the pointers, not the text behind them, so dest, user and pass must
    // outlive every call of the returned function.
    return [=] {
        // Dies at the end of the call, which is fine because the harness copies the Conf in its
        // constructor.
        ConfPtr conf;
        conf_set_str(conf.c, CONF_ProxyUsername, user);
        conf_set_str(conf.c, CONF_ProxyPassword, pass);
        conf_set_str(conf.c, CONF_ProxyTelnetCommand, "connect %host %port\\n");
        return std::make_unique<ProxyHarness>(vt, dest, name_only, port, conf.c, interactive);
    };
}

// Stops after the Host line without the blank line that ends a request, so that req can still add
// a header. Address and port must agree with those the HTTP tests pass to maker.
const char *const CONNECT = "CONNECT 192.0.2.7:22 HTTP/1.1\r\nHost: 192.0.2.7:22\r\n";
const char *const OK = "HTTP/1.1 200 Connection established\r\n\r\n";

// Builds the whole request expected from the negotiator. Without an argument it is the opening
// request; with one, the Proxy-Authorization line goes between Host and the closing blank line.
std::string req(const std::string &auth = "")
{
    return CONNECT + (auth.empty() ? "" : "Proxy-Authorization: " + auth + "\r\n") + "\r\n";
}

// RFC 7616 section 3.9.1.
TEST(HttpDigestTest, Rfc7616Examples)
{
    struct Case {
        // Selects the algorithm: 0 gives MD5 and 1 gives SHA-256, as the expected text below
        // shows.
        int hash;
        const char *response;
    } cases[] = {
        {0, "8ca523f5e9506fed4657c9700eebdbec"},
        {1, "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
    };
    for (const auto &c : cases) {
        strbuf *out = strbuf_new();
        // Takes the client nonce as an argument, which makes the result repeatable. The order is
        // user, password, realm, method, URI, qop, nonce, opaque with its presence flag, nonce
        // count, hash, userhash flag and client nonce.
        http_digest_response_cnonce(
            &out->sink, ptrlen_make("Mufasa", 6), ptrlen_make("Circle of Life", 14),
            ptrlen_make("http-auth@example.org", 21), ptrlen_make("GET", 3),
            ptrlen_make("/dir/index.html", 15), ptrlen_make("auth", 4),
            ptrlen_make("7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", 44),
            ptrlen_make("FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS", 44), true, 1, c.hash,
            false, ptrlen_make("f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", 44));
        // The whole text is compared, so the order of the fields and their quoting count as well:
        // algorithm, nc and qop stand bare, the others in quotes, and nc has eight hex digits.
        std::string expected =
            std::string("username=\"Mufasa\", realm=\"http-auth@example.org\", "
                        "uri=\"/dir/index.html\", algorithm=") +
            (c.hash ? "SHA-256" : "MD5") +
            ", nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", nc=00000001, "
            "cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", qop=auth, response=\"" +
            c.response + "\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
        EXPECT_EQ(std::string(out->s, out->len), expected);
        strbuf_free(out);
    }
}

// The Digest fields read back with the header tokenizer, name to value.
std::map<std::string, std::string> digest_fields(const std::string &text)
{
    std::map<std::string, std::string> fields;
    strbuf *header = strbuf_new(), *token = strbuf_new();
    put_data(&header->sink, text.data(), text.size());
    size_t pos = 0;
    // Header, position and token buffer are shared by the calls below: each one moves pos on and
    // overwrites token.
    HttpTokenizer t = {header, &pos, token};
    do {
        if (!http_get_token(&t))
            break;
        // Copied at once, since reading the value reuses the same buffer.
        std::string name(token->s, token->len);
        // The quoted form is tried first, then a bare token as in nc=00000001. A parse failure
        // ends the loop quietly with the fields read so far, and a field that is missing then
        // compares as an empty string in the caller.
        if (!http_expect_char(&t, '=') || !(http_get_quoted_string(&t) || http_get_token(&t)))
            break;
        fields[name] = std::string(token->s, token->len);
    } while (http_expect_char(&t, ','));
    strbuf_free(header);
    strbuf_free(token);
    return fields;
}

// Lower-case hex of the MD5 digest, computed apart from the Digest code so that the tests have
// something independent to compare with.
std::string md5_hex(const std::string &s)
{
    unsigned char d[16];
    hash_oneshot(&ssh_md5, ptrlen_make(s.data(), s.size()), d);
    // 32 digits and a terminator. Each snprintf writes two digits and a null, which the next one
    // overwrites.
    char hex[33];
    for (int i = 0; i < 16; i++)
        std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

// Quoted-string values carry '"' and '\\' behind a backslash; the hashes take them unescaped.
TEST(HttpDigestTest, QuotedValuesEscapeQuoteAndBackslash)
{
    // Plain values for the four fields that can need escaping. The rows cover a quote, a
    // backslash, both together and an empty opaque.
    struct Case {
        std::string user, realm, nonce, opaque;
        const char *written;  // a part of the output
    } cases[] = {
        {"o\"brien", "r", "n", "o", "username=\"o\\\"brien\", realm=\"r\", "},
        {"dom\\user", "r", "n", "o", "username=\"dom\\\\user\", realm=\"r\", "},
        {"u", "a \"b\" \\c", "n", "o", "username=\"u\", realm=\"a \\\"b\\\" \\\\c\", "},
        {"u", "r", "\"\\", "\\\"", "nonce=\"\\\"\\\\\", nc="},
        {"u", "r", "n", "\\\"", ", opaque=\"\\\\\\\"\""},
        {"\\", "\"", "plain", "", "username=\"\\\\\", realm=\"\\\"\", "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user + " " + c.realm);
        strbuf *out = strbuf_new();
        http_digest_response_cnonce(
            &out->sink, ptrlen_make(c.user.data(), c.user.size()), ptrlen_make("pw", 2),
            ptrlen_make(c.realm.data(), c.realm.size()), ptrlen_make("CONNECT", 7),
            ptrlen_make("h:1", 3), ptrlen_make("auth", 4),
            ptrlen_make(c.nonce.data(), c.nonce.size()),
            ptrlen_make(c.opaque.data(), c.opaque.size()), true, 1, 0, false,
            ptrlen_make("cn", 2));
        std::string text(out->s, out->len);
        strbuf_free(out);
        // Checks the escaped spelling itself. The tokenizer check that follows could not notice if
        // writer and reader shared a different escaping.
        EXPECT_NE(text.find(c.written), std::string::npos) << text;
        auto f = digest_fields(text);
        // Reading the fields back must give the original values again, without the added
        // backslashes.
        EXPECT_EQ(f["username"], c.user);
        EXPECT_EQ(f["realm"], c.realm);
        EXPECT_EQ(f["nonce"], c.nonce);
        EXPECT_EQ(f["opaque"], c.opaque);
        EXPECT_EQ(f["uri"], "h:1");
        EXPECT_EQ(f["qop"], "auth");
        // The hash is made from the raw values: for the user o"brien it covers o"brien:r:pw, with
        // no backslash in it. Hashing the escaped text would make a proxy compute a different
        // response.
        std::string ha1 = md5_hex(c.user + ":" + c.realm + ":pw");
        std::string ha2 = md5_hex("CONNECT:h:1");
        // Nonce count and client nonce are the 1 and the cn passed in above, the count in its
        // eight-digit written form.
        EXPECT_EQ(f["response"], md5_hex(ha1 + ":" + c.nonce + ":00000001:cn:auth:" + ha2));
    }
}

TEST(HttpDigestTest, UserhashHashesNameAndRealm)
{
    strbuf *out = strbuf_new();
    // The count 0x1a is 26, so a decimal field would read 00000026 and fail the check for
    // 0000001a. The opaque flag is false here and the userhash flag is true.
    http_digest_response_cnonce(&out->sink, ptrlen_make("Mufasa", 6), ptrlen_make("pw", 2),
                                ptrlen_make("r", 1), ptrlen_make("CONNECT", 7),
                                ptrlen_make("h:1", 3), ptrlen_make("auth", 4),
                                ptrlen_make("n", 1), ptrlen_make("", 0), false, 0x1a, 0, true,
                                ptrlen_make("c", 1));
    std::string s(out->s, out->len);
    // MD5("Mufasa:r")
    unsigned char d[16];
    hash_oneshot(&ssh_md5, ptrlen_make("Mufasa:r", 8), d);
    char hex[33];
    for (int i = 0; i < 16; i++)
        std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    // Searching backwards from position 0 can only match at the start, so this demands that the
    // hashed user name opens the text.
    EXPECT_EQ(s.rfind(std::string("username=\"") + hex + "\"", 0), 0u) << s;
    EXPECT_NE(s.find("nc=0000001a"), std::string::npos);
    // The suffix is 15 characters long, so userhash has to be the last field.
    EXPECT_EQ(s.substr(s.size() - 15), ", userhash=true");
    // With the presence flag off the field is left out altogether instead of being written with an
    // empty value.
    EXPECT_EQ(s.find("opaque"), std::string::npos);
    strbuf_free(out);
}

// RFC 2202 section 2.
TEST(Socks5ChapTest, Rfc2202HmacMd5)
{
    struct Case {
        // Sized strings instead of literals, since the keys are raw bytes given by value and
        // length. The last key, at 80 bytes, is longer than the 64-byte block of MD5 and so takes
        // the path that hashes the key first.
        std::string key, data;
        const char *mac;
    } cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    };
    for (const auto &c : cases) {
        // The challenge comes first and the password second: the password is the HMAC key and the
        // challenge is the message.
        strbuf *r = socks5_chap_response(ptrlen_make(c.data.data(), c.data.size()),
                                         ptrlen_make(c.key.data(), c.key.size()));
        // Ends the test on a wrong length, because the loop below reads 16 bytes.
        ASSERT_EQ(r->len, 16u);
        char hex[33];
        for (int i = 0; i < 16; i++)
            std::snprintf(hex + 2 * i, 3, "%02x", r->u[i]);
        EXPECT_STREQ(hex, c.mac);
        strbuf_free(r);
    }
}

TEST(HttpAuthHeaderTest, ParsesChallenges)
{
    // Rows differ in small ways to fix the grammar. The scheme name matches in any case but the
    // qop value does not; algorithm may be quoted or bare, while realm, nonce, opaque and qop need
    // quotes and stale must not have them. Unknown fields are skipped if they are well formed, and
    // a missing or trailing comma is an error.
    struct Case {
        const char *value;
        // 0 stands for a challenge that cannot be used, 2 for Basic and 3 for Digest.
        int kind;
        // Only the part after the prefix that these errors share, which is added in the comparison
        // below.
        const char *error;
    } cases[] = {
        {"", 0, "parse error"},
        {"basic realm=\"x\"", 2, ""},
        {"NTLM", 0, "authentication type 'NTLM' not supported"},
        {"Digest realm=\"r\", nonce=\"n\"", 3, ""},
        {"Digest realm=r", 0, "parse error in Digest realm field"},
        {"Digest nonce", 0, "parse error in Digest nonce field"},
        {"Digest opaque=1", 0, "parse error in Digest opaque field"},
        {"Digest stale=\"x\"", 0, "parse error in Digest stale field"},
        {"Digest userhash", 0, "parse error in Digest userhash field"},
        {"Digest algorithm=\"SHA-256\"", 3, ""},
        {"Digest algorithm=md6", 0, "Digest hash algorithm 'md6' not recognised"},
        {"Digest algorithm=sha-512-256", 0, "Digest hash algorithm 'sha-512-256' not supported"},
        {"Digest algorithm=", 0, "parse error in Digest algorithm field"},
        {"Digest qop=\"auth-int\"", 0,
         "quality-of-protection list \"auth-int\" does not include our only supported option "
         "\"auth\""},
        {"Digest qop=\"auth-int,auth\"", 3, ""},
        {"Digest qop=\"Auth\"", 0,
         "quality-of-protection list \"Auth\" does not include our only supported option "
         "\"auth\""},
        {"Digest qop=auth", 0, "parse error in Digest qop field"},
        {"Digest foo=\"a\\\"b\", bar=baz", 3, ""},
        {"Digest foo=", 0, "parse error in Digest header"},
        {"Digest realm=\"r\" nonce=\"n\"", 0, "parse error in Digest header"},
        {"Digest realm=\"r\",", 0, "parse error in Digest header"},
        {"Digest realm=\"unterminated", 0, "parse error in Digest realm field"},
    };
    for (const auto &c : cases) {
        strbuf *header = strbuf_new(), *token = strbuf_new();
        put_fmt(header, "%s", c.value);
        size_t pos = 0;
        // Starts at the scheme name, as the header holds just the value without the
        // Proxy-Authenticate name.
        HttpTokenizer t = {header, &pos, token};
        HttpAuthDetails *d = http_parse_auth_header(&t);
        EXPECT_EQ(d->kind, c.kind) << c.value;
        // The error text is compared only for unusable challenges; the rows with another kind
        // leave it empty.
        if (c.kind == 0) {
            EXPECT_EQ(std::string(d->error->s),
                      std::string("Unable to parse auth header from HTTP proxy: ") + c.error)
                << c.value;
        }
        http_auth_details_free(d);
        strbuf_free(header);
        strbuf_free(token);
    }
}

// One scripted exchange. The reply holds everything the proxy sends, which may be several
// responses in a row, since the negotiator has to find the end of each by itself.
struct HttpCase {
    const char *name;
    const char *user, *pass;
    std::string reply;
    std::string out;  // everything sent
    bool done;
    std::string error;
    // Compared only when done is true.
    std::string left;
};

TEST(HttpProxyTest, ScriptedRepliesSplitAtEveryByte)
{
    // The status line alone, so that each row adds its own headers and the blank line.
    const std::string c407 = "HTTP/1.1 407 Proxy Authentication Required\r\n";
    const std::string basic_userpass = "Basic dXNlcjpwYXNz";  // user:pass
    // A response body has to be skipped exactly, or the next status line is misread. With
    // Content-Length 3 and the body abcdef, abc is dropped and def is left over. In the chunked
    // row the length A is hexadecimal, so ten digits follow it. Rows with two requests in out get
    // a 407 first and answer it with the configured credentials; a second 407 then fails, as there
    // is nobody to ask for others.
    HttpCase cases[] = {
        {"open", "", "", std::string(OK) + "SSH-2.0-x\r\n", req(), true, "", "SSH-2.0-x\r\n"},
        {"open with body length", "", "",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", req(), true, "", "def"},
        {"forbidden", "", "", "HTTP/1.1 403 Forbidden\r\n\r\n", req(), false,
         "HTTP response 403 Forbidden", ""},
        {"malformed", "", "", "SSH-2.0-OpenSomething\r\n", req(), false,
         "HTTP response was absent or malformed", ""},
        {"no credentials", "", "", c407 + "Proxy-Authenticate: Basic realm=\"p\"\r\n\r\n", req(),
         false, "HTTP proxy requested authentication which we do not have", ""},
        {"no challenge", "user", "pass", c407 + "Content-Length: 0\r\n\r\n", req(), false,
         "Unable to parse auth header from HTTP proxy: no Proxy-Authenticate header seen in "
         "HTTP 407 Proxy Authentication Required response",
         ""},
        {"ntlm only", "user", "pass", c407 + "Proxy-Authenticate: NTLM\r\n\r\n", req(), false,
         "Unable to parse auth header from HTTP proxy: authentication type 'NTLM' not supported",
         ""},
        {"basic with configured credentials", "user", "pass",
         c407 + "Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 5\r\n\r\nhello" + OK +
             "x",
         req() + req(basic_userpass), true, "", "x"},
        {"configured credentials refused", "user", "pass",
         c407 + "Proxy-Authenticate: Basic realm=\"p\"\r\n\r\n" + c407 +
             "Proxy-Authenticate: Basic realm=\"p\"\r\n\r\n",
         req() + req(basic_userpass), false,
         "HTTP proxy requested authentication which we do not have", ""},
        {"chunked body", "user", "pass",
         c407 + "Proxy-Authenticate: Basic\r\nTransfer-Encoding: Chunked\r\n\r\n"
                "5\r\nhello\r\nA\r\n0123456789\r\n0\r\n\r\n" +
             OK,
         req() + req(basic_userpass), true, "", ""},
        {"chunk extension", "user", "pass",
         c407 + "Transfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n0\r\n\r\n", req(), false,
         "Received bad character 0x3B in chunk length during HTTP chunked transfer encoding", ""},
        {"high byte in chunk length", "user", "pass",
         c407 + "Transfer-Encoding: chunked\r\n\r\n\xe9\r\n", req(), false,
         "Received bad character 0xE9 in chunk length during HTTP chunked transfer encoding", ""},
        {"missing crlf after chunk", "user", "pass",
         c407 + "Transfer-Encoding: chunked\r\n\r\n2\r\nhiX\r\n", req(), false,
         "Missing CRLF after chunk during HTTP chunked transfer encoding", ""},
        {"folded headers", "user", "pass",
         c407 + "Proxy-Authenticate:\r\n Basic\r\n\trealm=\"p\"\r\nTransfer-Encoding:\r\n "
                "chunked\r\n\r\n0\r\n\r\n" +
             OK,
         req() + req(basic_userpass), true, "", ""},
        {"lower-case header names and LF line ends", "user", "pass",
         "HTTP/1.1 407 x\nproxy-authenticate: basic\ncontent-length: 2\n\nab" + std::string(OK),
         req() + req(basic_userpass), true, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The default of maker applies here, so no row can prompt and missing credentials end in
        // an error.
        Outcome o = run_every_split(
            maker(&http_proxy_negotiator_vt, "192.0.2.7", false, 22, c.user, c.pass), c.reply);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.done, c.done);
        EXPECT_EQ(o.error, c.error);
        if (c.done) {
            EXPECT_EQ(o.left, c.left);
        }
    }
}

TEST(HttpProxyTest, Ipv6TargetInBracketsAndNamesAsGiven)
{
    // A numeric IPv6 address is full of colons, so it goes in brackets to keep the port apart, in
    // the request line as well as in Host.
    auto h = maker(&http_proxy_negotiator_vt, "2001:db8::5", false, 443, "", "")();
    EXPECT_EQ(h->step(), "CONNECT [2001:db8::5]:443 HTTP/1.1\r\nHost: [2001:db8::5]:443\r\n\r\n");
    // With name_only the text is passed on unresolved and without brackets.
    auto n = maker(&http_proxy_negotiator_vt, "example.org", true, 80, "", "")();
    EXPECT_EQ(n->step(), "CONNECT example.org:80 HTTP/1.1\r\nHost: example.org:80\r\n\r\n");
}

TEST(HttpProxyTest, OverlongLinesFailWithClearError)
{
    // None of the replies ends its last line, so the error has to come while the line is still
    // growing, not once it is complete. In the third row the spaces begin a new line after a
    // header, which makes them a folded continuation, and that is held to the header limit too.
    struct Case {
        std::string reply;
        const char *error;
    } cases[] = {
        {"HTTP/1.1 200 " + std::string(20000, 'x'), "HTTP response status line was too long"},
        {"HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'x'),
         "HTTP response header line was too long"},
        {"HTTP/1.1 200 OK\r\nX: a\r\n" + std::string(20000, ' '),
         "HTTP response header line was too long"},
    };
    for (const auto &c : cases) {
        auto h = maker(&http_proxy_negotiator_vt, "192.0.2.7", false, 22, "", "")();
        // Sends the opening request, so that the bytes fed next count as its reply.
        h->step();
        h->feed(c.reply);
        ASSERT_TRUE(h->error());
        EXPECT_STREQ(h->error(), c.error);
    }
}

TEST(HttpProxyTest, ReconnectsAfter407WhenTheProxyCloses)
{
    // Each reply asks for credentials but differs in how it says whether the connection stays
    // open.
    const char *replies[] = {
        "HTTP/1.0 407 x\r\nProxy-Authenticate: Basic\r\n\r\n",
        "HTTP/1.1 407 x\r\nConnection: close, foo\r\nProxy-Authenticate: Basic\r\n\r\n",
        "HTTP/1.1 407 x\r\nProxy-Connection: Close\r\nProxy-Authenticate: Basic\r\n\r\n",
        "HTTP/1.0 407 x\r\nConnection: keep-alive\r\nProxy-Authenticate: Basic\r\n\r\n",
    };
    // In the order of the replies: HTTP/1.0 closes unless told otherwise; close is found within a
    // list; Proxy-Connection counts as well, in any case; and keep-alive holds an HTTP/1.0
    // connection open.
    bool expect[] = {true, true, true, false};
    for (size_t i = 0; i < 4; i++) {
        auto h = maker(&http_proxy_negotiator_vt, "192.0.2.7", false, 22, "user", "pass")();
        h->step();
        // The request with credentials is produced in either case; the reconnect flag only tells
        // the owner of the negotiator to send it over a new connection.
        EXPECT_EQ(h->feed(replies[i]), req("Basic dXNlcjpwYXNz"));
        EXPECT_EQ(h->pn->reconnect, expect[i]) << replies[i];
    }
}

// The value of a Digest field in the last request of s.
std::string field(const std::string &s, const char *name)
{
    // The leading space matters: without it a search for nonce would also match the end of cnonce.
    std::string key = std::string(" ") + name + "=";
    // Searches from the end, so with several requests in the text the latest one counts.
    size_t at = s.rfind(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    // Quoted and bare values are both accepted: cnonce="abc" gives abc and nc=00000002 gives
    // 00000002.
    if (s[at] == '"')
        at++;
    // Ends at a quote, comma or carriage return, so this is only for values that contain none of
    // them, unlike digest_fields, which undoes escapes.
    size_t end = s.find_first_of("\",\r", at);
    return s.substr(at, end - at);
}

TEST(HttpProxyTest, DigestPreferredHoldsThePoolAndCountsNonces)
{
    // The checks on the count below rely on nobody holding the random pool at the start, so the
    // test stops here if somebody does.
    ASSERT_EQ(random_refcount(), 0);
    auto h = maker(&http_proxy_negotiator_vt, "192.0.2.7", false, 22, "Mufasa", "Circle")();
    h->step();
    // Four offers in one response. The Digest answer with SHA-256 and the nonce abc shows that
    // Basic lost although it came first, and that the later MD5 offer did not replace the stronger
    // one.
    std::string challenge =
        "HTTP/1.1 407 x\r\n"
        "Proxy-Authenticate: Basic realm=\"b\"\r\n"
        "Proxy-Authenticate: Digest realm=\"r\", nonce=\"abc\", algorithm=SHA-256, "
        "opaque=\"op\", qop=\"auth,auth-int\"\r\n"
        "Proxy-Authenticate: Digest realm=\"r\", nonce=\"md5\", algorithm=MD5\r\n"
        "Proxy-Authenticate: Basic realm=\"b2\"\r\n\r\n";
    std::string out = h->feed(challenge);
    EXPECT_EQ(random_refcount(), 1);  // held for the negotiation, whatever the protocol
    EXPECT_NE(out.find("Proxy-Authorization: Digest username=\"Mufasa\", realm=\"r\", "
                       "uri=\"192.0.2.7:22\", algorithm=SHA-256, nonce=\"abc\", nc=00000001, "),
              std::string::npos)
        << out;
    // The client nonce is random, so it is read back from the request and used to compute the
    // expected header again.
    std::string cnonce = field(out, "cnonce");
    EXPECT_EQ(cnonce.size(), 44u);
    strbuf *expect = strbuf_new();
    // Count 1 and hash 1 match nc=00000001 and SHA-256 in the request. Finding the full text also
    // proves the response field, which the partial check above leaves out.
    http_digest_response_cnonce(&expect->sink, ptrlen_make("Mufasa", 6), ptrlen_make("Circle", 6),
                                ptrlen_make("r", 1), ptrlen_make("CONNECT", 7),
                                ptrlen_make("192.0.2.7:22", 12), ptrlen_make("auth", 4),
                                ptrlen_make("abc", 3), ptrlen_make("op", 2), true, 1, 1, false,
                                ptrlen_make(cnonce.data(), cnonce.size()));
    EXPECT_NE(out.find(expect->s), std::string::npos);
    strbuf_free(expect);

    // A stale nonce is retried with the same credentials; the count goes on for the same
    // nonce and restarts for a new one.
    out = h->feed("HTTP/1.1 407 x\r\nProxy-Authenticate: Digest realm=\"r\", nonce=\"abc\", "
                  "stale=TRUE\r\n\r\n");
    // The nonce is still abc, and the count goes from 1 to 2, since a server may refuse a count it
    // has already seen for a nonce.
    EXPECT_EQ(field(out, "nc"), "00000002");
    // The second challenge names no algorithm, which means MD5. The SHA-256 of the first one must
    // not carry over.
    EXPECT_EQ(field(out, "algorithm"), "MD5");
    h->feed(OK);
    EXPECT_TRUE(h->done());
    // Destroying the harness frees the negotiator, and that has to give the random pool back;
    // being done is not what the check relies on.
    h.reset();
    EXPECT_EQ(random_refcount(), 0);

    // A new negotiation starts its count again at 1, even though the nonce has the same text as
    // before.
    h = maker(&http_proxy_negotiator_vt, "192.0.2.7", false, 22, "Mufasa", "Circle")();
    h->step();
    out = h->feed("HTTP/1.1 407 x\r\nProxy-Authenticate: Digest realm=\"r\", nonce=\"abc\"\r\n\r\n");
    EXPECT_EQ(field(out, "nc"), "00000001");
    out = h->feed("HTTP/1.1 407 x\r\nProxy-Authenticate: Digest realm=\"r\", nonce=\"new\", "
                  "stale=true, userhash=true\r\n\r\n");
    // The nonce changed from abc to new, so the count starts over although the credentials are the
    // same.
    EXPECT_EQ(field(out, "nc"), "00000001");
    // The flag follows the latest challenge and stands last in the header, directly before the
    // line end.
    EXPECT_NE(out.find(", userhash=true\r\n"), std::string::npos);
    // Compares with the client nonce of the first negotiation, which must not be used again.
    EXPECT_NE(cnonce, field(out, "cnonce"));
    h->feed(OK);
    EXPECT_TRUE(h->done());
    h.reset();
    EXPECT_EQ(random_refcount(), 0);
}

// A stale reply earns one resend of the same request; another stale reply to that resend,
// whatever its nonce, is a refusal.
TEST(HttpProxyTest, StaleNonceIsResentOnceForARequest)
{
    // Builds a Digest 407 with the given nonce; the stale flag is what separates an expired nonce
    // from refused credentials.
    auto challenge = [](const char *nonce, bool stale) {
        return std::string("HTTP/1.1 407 x\r\nProxy-Authenticate: Digest realm=\"r\", nonce=\"") +
               nonce + "\"" + (stale ? ", stale=true" : "") + "\r\n\r\n";
    };
    const std::string kept = "HTTP proxy authentication failed: server kept answering stale";
    struct Case {
        const char *name;
        bool interactive;
        std::vector<std::string> replies;
        // Counts every request, including the opening one without credentials.
        int requests;
        bool done;
        // Two different failures are told apart: the text in kept after a second stale reply, and
        // the usual lack of credentials when the resend is refused without the stale flag.
        std::string error;
    } cases[] = {
        {"stale, then accepted", false,
         {challenge("a", false), challenge("a", true), OK}, 3, true, ""},
        {"stale twice", false,
         {challenge("a", false), challenge("a", true), challenge("a", true)}, 3, false, kept},
        {"stale twice with fresh nonces", false,
         {challenge("a", false), challenge("b", true), challenge("c", true)}, 3, false, kept},
        {"stale to the request without credentials", false,
         {challenge("a", true), challenge("a", true), challenge("a", true)}, 3, false, kept},
        {"refused after the resend", false,
         {challenge("a", false), challenge("a", true), challenge("a", false)}, 3, false,
         "HTTP proxy requested authentication which we do not have"},
        {"new credentials earn a resend again", true,
         {challenge("a", false), challenge("a", true), challenge("b", false),
          challenge("b", true), OK},
         5, true, ""},
    };
    // In the first row the requests are the opening one, the one with credentials and the resend,
    // so 3. A stale flag on the reply to the opening request does not use up the resend, so that
    // row also reaches 3. In the last row the refusal with nonce b leads to a new prompt, whose
    // request may be resent once more: 5 in all.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The interactive row has no configured credentials, so that they come from prompts and
        // can be asked for again after a refusal.
        auto h = maker(&http_proxy_negotiator_vt, "192.0.2.7", false, 22,
                       c.interactive ? "" : "user", c.interactive ? "" : "pass",
                       c.interactive)();
        // Set for every row, but used only where maker was given an interactor.
        h->answers = {"user", "pass"};
        std::string out = h->step();
        for (const std::string &r : c.replies)
            out += h->feed(r);
        int requests = 0;
        // Each request holds the method with its trailing space once, so counting that text counts
        // the requests.
        for (size_t at = out.find("CONNECT "); at != std::string::npos;
             at = out.find("CONNECT ", at + 1))
            requests++;
        EXPECT_EQ(requests, c.requests);
        EXPECT_EQ(h->done(), c.done);
        // A null error becomes an empty string, which is what the successful rows expect.
        EXPECT_EQ(h->error() ? h->error() : "", c.error);
    }
}

TEST(HttpProxyTest, PromptsAsTheProxysOwnQuestions)
{
    // Empty credentials together with an interactor are what make the negotiator ask.
    auto h = maker(&http_proxy_negotiator_vt, "192.0.2.7", false, 22, "", "", true)();
    h->answers = {"user", "pass"};
    h->step();
    std::string out = h->feed("HTTP/1.1 407 x\r\nProxy-Authenticate: Basic\r\n\r\n");
    EXPECT_EQ(h->prompt_name, "HTTP proxy authentication");
    EXPECT_EQ(h->prompt_texts, (std::vector<std::string>{"Proxy username: ", "Proxy password: "}));
    EXPECT_FALSE(h->prompt_for_server);  // a password for the remote side must not answer it
    EXPECT_EQ(out, req("Basic dXNlcjpwYXNz"));

    // Refused again: a configured user name is kept, only the password asked; answered later.
    h->answer_pending = true;
    out = h->feed("HTTP/1.1 407 x\r\nProxy-Authenticate: Basic\r\n\r\n");
    // Nothing may be sent while the answer is outstanding.
    EXPECT_EQ(out, "");
    // The earlier user name is remembered, so this list has one entry, and the new password goes
    // to index 0 below.
    EXPECT_EQ(h->prompt_texts, (std::vector<std::string>{"Proxy password: "}));
    // Plays a user who answers late: the text goes into the negotiator's own prompt list, then the
    // final result is set, and the next step picks both up. Stepping before the result is set
    // would find the prompt still pending.
    prompt_set_result_text(h->last_prompts->prompts[0], "second");
    h->last_prompts->final_result = seat_prompt_result(SPRK_ANSWERED);
    EXPECT_EQ(h->step(), req("Basic dXNlcjpzZWNvbmQ="));  // user:second

    // A user who cancels sets the aborted flag, so the owner can tell it from a failure of the
    // proxy.
    auto c = maker(&http_proxy_negotiator_vt, "192.0.2.7", false, 22, "", "", true)();
    c->answer_kind = SPRK_USER_ABORT;
    c->step();
    c->feed("HTTP/1.1 407 x\r\nProxy-Authenticate: Basic\r\n\r\n");
    EXPECT_TRUE(c->pn->aborted);
    // An abort by the program itself carries a reason, and that reason has to come through as the
    // negotiator's error.
    auto f = maker(&http_proxy_negotiator_vt, "192.0.2.7", false, 22, "", "", true)();
    f->answer_kind = SPRK_SW_ABORT;
    f->step();
    f->feed("HTTP/1.1 407 x\r\nProxy-Authenticate: Basic\r\n\r\n");
    EXPECT_STREQ(f->error(), "no terminal to ask on");
}

// Makes a binary string from numbers. It takes ints so that values above 127 such as 0xff can be
// written without a cast, and appends byte by byte so that zeros are kept.
std::string bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int x : b)
        s += char(x);
    return s;
}

// One scripted exchange as in HttpCase, with the destination added, because its type changes the
// request that is sent.
struct SocksCase {
    const char *name;
    const char *dest;
    bool name_only;
    const char *user, *pass;
    // All the proxy's messages joined together. The negotiator has to find where each one ends
    // from its length fields.
    std::string reply;
    std::string out;
    bool done;
    std::string error;
    std::string left;
};

void run_socks_cases(const ProxyNegotiatorVtable *vt, const std::vector<SocksCase> &cases)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Port 0x1234 has two different bytes, so a request with them swapped would not match the
        // expected 0x12, 0x34.
        Outcome o = run_every_split(maker(vt, c.dest, c.name_only, 0x1234, c.user, c.pass),
                                    c.reply);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.done, c.done);
        EXPECT_EQ(o.error, c.error);
        if (c.done) {
            EXPECT_EQ(o.left, c.left);
        }
    }
}

TEST(Socks4ProxyTest, ScriptedRepliesSplitAtEveryByte)
{
    // Version 4, command 1, the port, the four address bytes, then the user name and its null. The
    // null is added as a one-character string, because appending an empty-looking literal would
    // add nothing.
    const std::string v4 = bytes({4, 1, 0x12, 0x34, 192, 0, 2, 7}) + "fred" + std::string(1, '\0');
    // A reply is 8 bytes, where 0 is the version and 90 means granted. The last six have no
    // meaning for the test except that they must be consumed: in the first row only data is left.
    const std::string ok = bytes({0, 90, 1, 2, 3, 4, 5, 6});
    run_socks_cases(
        &socks4_proxy_negotiator_vt,
        {
            {"ipv4", "192.0.2.7", false, "fred", "", ok + "data", v4, true, "", "data"},
            {"name left to the proxy (4A)", "example.org", true, "fred", "", ok,
             bytes({4, 1, 0x12, 0x34, 0, 0, 0, 1}) + "fred" + std::string(1, '\0') +
                 "example.org" + std::string(1, '\0'),
             true, "", ""},
            {"bad version", "192.0.2.7", false, "fred", "", bytes({4, 90, 0, 0, 0, 0, 0, 0}), v4,
             false, "SOCKS proxy response contained reply version number 4 (expected 0)", ""},
            {"failure", "192.0.2.7", false, "fred", "", bytes({0, 91, 0, 0, 0, 0, 0, 0}), v4,
             false, "SOCKS server reported failure to connect", ""},
            {"identd", "192.0.2.7", false, "fred", "", bytes({0, 92, 0, 0, 0, 0, 0, 0}), v4,
             false, "SOCKS server wanted IDENTD on client", ""},
            {"identd mismatch", "192.0.2.7", false, "fred", "", bytes({0, 93, 0, 0, 0, 0, 0, 0}),
             v4, false, "Username and IDENTD on client don't agree", ""},
            {"unknown code", "192.0.2.7", false, "fred", "", bytes({0, 200, 0, 0, 0, 0, 0, 0}),
             v4, false, "SOCKS server sent unrecognised error code 200", ""},
        });
    // An IPv6 address fails in the very first step, before anything is sent, since the request has
    // room for four address bytes only.
    auto h = maker(&socks4_proxy_negotiator_vt, "::1", false, 22, "", "")();
    EXPECT_EQ(h->step(), "");
    EXPECT_STREQ(h->error(), "SOCKS version 4 does not support IPv6");
}

TEST(Socks5ProxyTest, ScriptedRepliesSplitAtEveryByte)
{
    // Version 5, one method, and that method is 0, no authentication. This is what goes out
    // without credentials or anyone to ask.
    const std::string greet0 = bytes({5, 1, 0});
    // Three methods on offer: none, CHAP and password. Rows with credentials expect this greeting,
    // whichever method the proxy then picks.
    const std::string greet3 = bytes({5, 3, 0, 3, 2});
    // Version, connect command, a reserved zero and address type 1, then the IPv4 address and the
    // port.
    const std::string req4 = bytes({5, 1, 0, 1, 192, 0, 2, 7, 0x12, 0x34});
    const std::string ok4 = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0, 80});
    // Sub-negotiation version 1, then user name and password, each behind a length byte.
    const std::string pw = bytes({1, 4}) + "user" + bytes({4}) + "pass";
    // Version 1 and a count of 2 attributes, each made of a type, a length and a value. The second
    // one, of length 4, carries the user name.
    const std::string chap_hello = bytes({1, 2, 0x11, 1, 0x85, 0x02, 4}) + "user";
    const std::string challenge = "0123456789abcdef";
    // The expected answer comes from the same helper that the RFC 2202 test checks against known
    // values, so this test only has to show that it is used on the right challenge.
    strbuf *r = socks5_chap_response(ptrlen_make(challenge.data(), 16), ptrlen_make("pass", 4));
    // The digest is binary and may contain zeros, hence the explicit length of 16.
    const std::string chap_answer = bytes({1, 1, 0x04, 16}) + std::string(r->s, 16);
    strbuf_free(r);
    const std::string chal_attr = bytes({0x03, 16}) + challenge;
    // In the CHAP rows the attribute of type 0 holds the result, where 0 is success and 1 failure;
    // it may come in its own message or in the same one as the challenge, and the answer is sent
    // in both cases. In the domain row the reply gives a length of 5, proxy, two port bytes and
    // then D, which is left over. The refused rows stop after four bytes of the connect reply, so
    // the error must not wait for an address.
    run_socks_cases(
        &socks5_proxy_negotiator_vt,
        {
            {"no auth", "192.0.2.7", false, "", "", bytes({5, 0}) + ok4 + "x", greet0 + req4,
             true, "", "x"},
            {"ipv6 destination", "2001:db8::1", false, "", "",
             bytes({5, 0}) + bytes({5, 0, 0, 4}) + std::string(16, 'a') + "pp",
             greet0 + bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8}) + std::string(11, '\0') +
                 bytes({1, 0x12, 0x34}),
             true, "", ""},
            {"name with domain reply", "example.org", true, "", "",
             bytes({5, 0}) + bytes({5, 0, 0, 3, 5}) + "proxy" + "pp" + "D",
             greet0 + bytes({5, 1, 0, 3, 11}) + "example.org" + bytes({0x12, 0x34}), true, "",
             "D"},
            {"password", "192.0.2.7", false, "user", "pass",
             bytes({5, 2}) + bytes({1, 0}) + ok4, greet3 + pw + req4, true, "", ""},
            {"password refused", "192.0.2.7", false, "user", "pass", bytes({5, 2, 1, 1}),
             greet3 + pw, false, "SOCKS 5 server rejected our password", ""},
            {"password reply version", "192.0.2.7", false, "user", "pass", bytes({5, 2, 5, 0}),
             greet3 + pw, false, "SOCKS 5 password reply had version number 5 (expected 1)", ""},
            {"chap in separate messages", "192.0.2.7", false, "user", "pass",
             bytes({5, 3}) + bytes({1, 2, 0x11, 1, 0x85}) + chal_attr + bytes({1, 1, 0, 1, 0}) +
                 ok4,
             greet3 + chap_hello + chap_answer + req4, true, "", ""},
            {"chap in one message", "192.0.2.7", false, "user", "pass",
             bytes({5, 3}) + bytes({1, 3, 0x11, 1, 0x85}) + chal_attr + bytes({0, 1, 0}) + ok4,
             greet3 + chap_hello + chap_answer + req4, true, "", ""},
            {"chap failure", "192.0.2.7", false, "user", "pass",
             bytes({5, 3}) + bytes({1, 1}) + chal_attr + bytes({1, 1, 0, 1, 1}),
             greet3 + chap_hello + chap_answer, false, "SOCKS 5 CHAP authentication failed", ""},
            {"chap bad version", "192.0.2.7", false, "user", "pass", bytes({5, 3, 2, 1}),
             greet3 + chap_hello, false, "SOCKS 5 CHAP reply had version number 2 (expected 1)",
             ""},
            {"chap no attributes", "192.0.2.7", false, "user", "pass", bytes({5, 3, 1, 0}),
             greet3 + chap_hello, false, "SOCKS 5 CHAP reply sent no attributes", ""},
            {"bad version", "192.0.2.7", false, "", "", bytes({4, 0}), greet0, false,
             "SOCKS proxy returned unexpected reply version 4 (expected 5)", ""},
            {"all rejected", "192.0.2.7", false, "", "", bytes({5, 0xff}), greet0, false,
             "SOCKS server rejected every authentication method we offered", ""},
            {"not offered", "192.0.2.7", false, "", "", bytes({5, 2}), greet0, false,
             "SOCKS server asked for auth method 2 (password), which we did not offer", ""},
            {"gssapi", "192.0.2.7", false, "user", "pass", bytes({5, 1}), greet3, false,
             "SOCKS server asked for auth method 1 (GSSAPI), which we did not offer", ""},
            {"connect refused", "192.0.2.7", false, "", "", bytes({5, 0, 5, 5, 0, 1}),
             greet0 + req4, false, "SOCKS proxy failed to connect, error 5 (connection refused)",
             ""},
            {"unknown reply code", "192.0.2.7", false, "", "", bytes({5, 0, 5, 9, 0, 1}),
             greet0 + req4, false, "SOCKS proxy failed to connect, error 9 (unknown)", ""},
            {"unknown address type", "192.0.2.7", false, "", "", bytes({5, 0, 5, 0, 0, 7}),
             greet0 + req4, false, "SOCKS proxy response included unknown address type 7", ""},
        });
    // The length of a name is sent in one byte, which limits it to 255. The temporary string lives
    // until the end of this statement, and the harness is built within it.
    auto h = maker(&socks5_proxy_negotiator_vt, std::string(300, 'a').c_str(), true, 1, "", "")();
    h->step();
    // The name is needed only for the connect request, so the error shows up after the proxy has
    // accepted a method.
    h->feed(bytes({5, 0}));
    EXPECT_STREQ(h->error(), "SOCKS 5 cannot support host names longer than 255 chars");
    // 256 is the first length that does not fit into the length byte.
    std::string longname(256, 'u');
    auto u = maker(&socks5_proxy_negotiator_vt, "192.0.2.7", false, 1, longname.c_str(), "p")();
    u->step();
    u->feed(bytes({5, 2}));
    EXPECT_STREQ(u->error(),
                 "SOCKS 5 authentication cannot support usernames longer than 255 chars");
    // The same string now serves as the password, with a short user name, so that the other length
    // check is reached.
    auto p = maker(&socks5_proxy_negotiator_vt, "192.0.2.7", false, 1, "u", longname.c_str())();
    p->step();
    p->feed(bytes({5, 2}));
    EXPECT_STREQ(p->error(),
                 "SOCKS 5 authentication cannot support passwords longer than 255 chars");
    // CHAP has its own check with its own message, reached by choosing method 3 instead of 2.
    auto c = maker(&socks5_proxy_negotiator_vt, "192.0.2.7", false, 1, longname.c_str(), "p")();
    c->step();
    c->feed(bytes({5, 3}));
    EXPECT_STREQ(c->error(),
                 "SOCKS 5 CHAP authentication cannot support usernames longer than 255 chars");
}

TEST(Socks5ProxyTest, OffersAuthWhenItCanAskAndPromptsForMissingParts)
{
    // The password is missing, but the interactor can supply it, so the greeting still offers all
    // three methods.
    auto h = maker(&socks5_proxy_negotiator_vt, "192.0.2.7", false, 0x1234, "user", "", true)();
    // One answer is enough, as the user name is configured and must not be asked for.
    h->answers = {"pass"};
    EXPECT_EQ(h->step(), bytes({5, 3, 0, 3, 2}));
    std::string out = h->feed(bytes({5, 2}));
    EXPECT_EQ(h->prompt_name, "SOCKS proxy authentication");
    EXPECT_EQ(h->prompt_texts, (std::vector<std::string>{"Proxy password: "}));
    EXPECT_FALSE(h->prompt_for_server);
    EXPECT_EQ(out, bytes({1, 4}) + "user" + bytes({4}) + "pass");

    // With neither part configured both are asked for, in this order, and CHAP prompts in the same
    // way as the password method.
    auto a = maker(&socks5_proxy_negotiator_vt, "192.0.2.7", false, 1, "", "", true)();
    a->answer_kind = SPRK_USER_ABORT;
    a->step();
    a->feed(bytes({5, 3}));
    EXPECT_EQ(a->prompt_texts,
              (std::vector<std::string>{"Proxy username: ", "Proxy password: "}));
    EXPECT_TRUE(a->pn->aborted);
}

TEST(TelnetProxyTest, SendsCommandAndCensorsPasswordInLog)
{
    // Built by hand because the command template differs from the one that maker sets.
    ConfPtr conf;
    conf_set_str(conf.c, CONF_ProxyUsername, "fred");
    conf_set_str(conf.c, CONF_ProxyPassword, "s3cret");
    // The doubled backslash puts a backslash and an n into the setting; the negotiator turns them
    // into a line feed.
    conf_set_str(conf.c, CONF_ProxyTelnetCommand, "login %user %pass\\nconnect %host %port\\n");
    ProxyHarness h(&telnet_proxy_negotiator_vt, "192.0.2.7", false, 23, conf.c, true);
    // The banner is already queued when the command goes out, which shows that the negotiator
    // neither waits for it nor reads it.
    EXPECT_EQ(h.feed("banner"), "login fred s3cret\nconnect 192.0.2.7 23\n");
    EXPECT_TRUE(h.done());
    EXPECT_EQ(h.leftover(), "banner");  // the proxy's reply is the client's
    ASSERT_EQ(h.logs.size(), 1u);
    // The log keeps the template's written escapes and puts a marker where %pass stood, while the
    // user name stays readable.
    EXPECT_EQ(h.logs[0],
              "Sending Telnet proxy command: login fred *password*\\nconnect 192.0.2.7 23\\n");
    // There is an interactor, but both credentials are configured, so it is not used.
    EXPECT_EQ(h.prompt_calls, 0);
}

TEST(TelnetProxyTest, AsksForEmptyCredentialsTheTemplateUses)
{
    ConfPtr conf;
    conf_set_str(conf.c, CONF_ProxyUsername, "");
    conf_set_str(conf.c, CONF_ProxyPassword, "");
    conf_set_str(conf.c, CONF_ProxyTelnetCommand, "%user:%pass %host\\n");
    // The Conf is copied here, so changing the template further down does not affect this harness.
    ProxyHarness h(&telnet_proxy_negotiator_vt, "192.0.2.7", false, 23, conf.c, true);
    h.answers = {"ann", "pw"};
    // The first step sends nothing and only queues a callback to ask later.
    EXPECT_EQ(h.step(), "");
    EXPECT_FALSE(h.done());
    EXPECT_EQ(h.prompt_calls, 0);  // asked from a queued step
    EXPECT_TRUE(toplevel_callback_pending());
    // The test steps by hand instead of running the callback, and the seat answers at once: %user
    // becomes ann, %pass becomes pw, and the colon between them is kept. The queued callback is
    // dropped when the harness is destroyed.
    EXPECT_EQ(h.step(), "ann:pw 192.0.2.7\n");
    EXPECT_EQ(h.prompt_name, "Telnet proxy authentication");
    EXPECT_FALSE(h.prompt_for_server);
    EXPECT_TRUE(h.done());

    // No %pass in the template: an empty password is not asked for.
    conf_set_str(conf.c, CONF_ProxyTelnetCommand, "connect %host %port\\n");
    // This template uses neither credential, so the command goes out in the first step although
    // both are empty.
    ProxyHarness n(&telnet_proxy_negotiator_vt, "192.0.2.7", false, 23, conf.c, true);
    EXPECT_EQ(n.step(), "connect 192.0.2.7 23\n");
    EXPECT_EQ(n.prompt_calls, 0);
}

}  // namespace
