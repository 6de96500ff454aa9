/*
 * Expands proxy command templates against a test configuration and compares the text and the flags
 * that report empty credentials. Each row rewrites the user name and password in one shared conf,
 * then expands and frees its result. A second test expands the configured default command.
 */
#include <gtest/gtest.h>

#include <string>

#include "proxy/network.h"
#include "tests/proxy/net_conf.h"
#include "utils/memory.h"

namespace {

struct TemplateCase {
    const char *tmpl;
    const char *user, *pass;
    const char *expect;
    unsigned flags;
};

// A keyword is matched as a prefix in any letter case, so "%hostname" gives the host and then
// "name". Unknown escapes and keywords are kept whole. A flag needs both an empty value and a
// template that uses it: "%pass" with no user gives 0.
TEST(CommandTemplateTest, ExpandsEscapesAndKeywords)
{
    const TemplateCase cases[] = {
        {"connect %host %port\\n", "", "", "connect 192.0.2.1 23\n", 0},
        {"%HOST:%Port", "", "", "192.0.2.1:23", 0},
        {"\\x41\\X4a", "", "", "AJ", 0},
        {"\\x4g", "", "", "\\x4g", 0},
        {"\\xg1", "", "", "\\xg1", 0},
        {"\\q", "", "", "\\q", 0},
        {"\\\\ \\r\\t\\%", "", "", "\\ \r\t%", 0},
        {"end%", "", "", "end%", 0},
        {"end\\", "", "", "end\\", 0},
        {"%foo", "", "", "%foo", 0},
        {"%%host", "", "", "%host", 0},
        {"%hostname", "", "", "192.0.2.1name", 0},
        {"u=%user", "", "", "u=", TEMPLATE_EMPTY_USER},
        {"u=%user", "fred", "", "u=fred", 0},
        {"%user:%pass", "", "", ":", TEMPLATE_EMPTY_USER | TEMPLATE_EMPTY_PASS},
        {"%pass", "", "secret", "secret", 0},
        {"%proxyhost %proxyport", "", "", "proxy.example 8080", 0},
    };
    Conf *conf = net_test_conf();
    conf_set_str(conf, CONF_ProxyHost, "proxy.example");
    conf_set_int(conf, CONF_ProxyPort, 8080);
    for (const TemplateCase &c : cases) {
        conf_set_str(conf, CONF_ProxyUsername, c.user);
        conf_set_str(conf, CONF_ProxyPassword, c.pass);
        // Starts at a value no row expects, so a result of 0 proves that the function stored it.
        unsigned flags = 99;
        char *out = format_command_template_text(c.tmpl, "192.0.2.1", 23, conf, &flags);
        EXPECT_EQ(std::string(out), c.expect) << c.tmpl;
        EXPECT_EQ(flags, c.flags) << c.tmpl;
        mem_free(out);
    }
    conf_destroy(conf);
}

// Passing null for the flags is allowed when the caller has no use for them.
TEST(CommandTemplateTest, DefaultProxyCommandIsConnectLine)
{
    Conf *conf = net_test_conf();
    char *out = format_command_template_text(conf_get_str(conf, CONF_ProxyTelnetCommand),
                                             "192.0.2.1", 23, conf, nullptr);
    EXPECT_STREQ(out, "connect 192.0.2.1 23\n");
    mem_free(out);
    conf_destroy(conf);
}

}  // namespace
