/*
 * Feeds raw stderr bytes to log_proxy_stderr and compares the log lines that reach a recording
 * plug. The ProxyStderrBuf carries an unfinished line from one call to the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/network.h"

namespace {

struct LinePlug {
    std::vector<std::string> lines;
    Plug plug;
};

void lp_log(Plug *p, Socket *, int type, SockAddr *addr, int port, const char *text, int code)
{
    EXPECT_EQ(type, PLUG_LOG_PROXY_MESSAGE);
    EXPECT_EQ(addr, nullptr);
    EXPECT_EQ(port, 0);
    EXPECT_EQ(code, 0);
    VT_CONTAINER_OF(p, LinePlug, plug)->lines.push_back(text);
}
const PlugVtable line_plug_vt = {
    .log = lp_log,
};

TEST(ProxyStderrTest, CompleteLinesAreLoggedWithThePrefix)
{
    LinePlug lp;
    lp.plug.vt = &line_plug_vt;
    ProxyStderrBuf psb;
    psb_init(&psb);
    log_proxy_stderr(&lp.plug, nullptr, &psb, "a\r\nb\nc", 6);
    EXPECT_EQ(lp.lines, (std::vector<std::string>{"proxy: a", "proxy: b"}));
    EXPECT_EQ(psb.size, 1u);  // "c" waits for its line feed
    psb_set_prefix(&psb, "cmd");
    // The held "c" joins "d" to give "cd", both carriage returns before the line feed are dropped,
    // and the new prefix applies although "c" arrived under the old one.
    log_proxy_stderr(&lp.plug, nullptr, &psb, "d\r\r\n", 4);
    EXPECT_EQ(lp.lines.back(), "cmd: cd");
}

TEST(ProxyStderrTest, OverlongLinesGoOutInFullBuffers)
{
    LinePlug lp;
    lp.plug.vt = &line_plug_vt;
    ProxyStderrBuf psb;
    psb_init(&psb);
    // 8292 characters and a line feed: the first 8192 go out marked as partial, the other 100 as
    // an ordinary line.
    std::string data(8192 + 100, 'x');
    data += "\n";
    log_proxy_stderr(&lp.plug, nullptr, &psb, data.data(), data.size());
    ASSERT_EQ(lp.lines.size(), 2u);
    EXPECT_EQ(lp.lines[0], "proxy (partial line): " + std::string(8192, 'x'));
    EXPECT_EQ(lp.lines[1], "proxy: " + std::string(100, 'x'));
    EXPECT_EQ(psb.size, 0u);
}

}  // namespace
