// Terminal modes, comma lists, channel ids and message names.
#include <gtest/gtest.h>

#include <string>

#include "ssh/ssh_common.h"
#include "ssh/ssh_msg.h"
#include "tests/ssh/ssh_harness.h"
#include "utils/strbuf.h"
#include "utils/tree234.h"

namespace {

// Checks the small helpers shared by the SSH code, mostly with tables of input and expected
// result. The terminal mode tests start from a configuration with every mode off and change one
// setting, then look either at the mode set built from it or at its encoded bytes. The remaining
// tests call the comma list, channel number and message name functions directly.
std::string modes_bytes(Conf *conf, int version)
{
    RecSeat seat;
    TerminalModeSet modes = ttymodes_from_conf(&seat.seat, conf);
    strbuf *sb = strbuf_new();
    ttymodes_write(&sb->sink, version, modes);
    // Copied by length, as the encoding contains zero bytes, and before the buffer is freed.
    std::string out(sb->s, sb->len);
    strbuf_free(sb);
    return out;
}

// The caller owns the result and must destroy it.
Conf *all_modes_off()
{
    Conf *conf = ssh_test_conf();
    for (size_t i = 0; i < ssh_ttymodes_count; i++)
        conf_set_str_str(conf, CONF_TerminalModes, ssh_ttymodes[i].name, "N");
    return conf;
}

// Each entry is an opcode byte and a four-byte big-endian value, and a zero byte ends the list.
// The setting gives the output speed first, but the input speed is written first: 0x12c0 is 4800
// and 0x2580 is 9600. Version 1 differs only in the two opcodes.
TEST(SshTtyModes, EveryModeOffLeavesSpeedsAndEnd)
{
    Conf *conf = all_modes_off();
    conf_set_str(conf, CONF_TerminalSpeed, "9600,4800");
    std::string b = modes_bytes(conf, 2);
    EXPECT_EQ(b, std::string("\x80\x00\x00\x12\xc0\x81\x00\x00\x25\x80\x00", 11));
    b = modes_bytes(conf, 1);
    EXPECT_EQ(b, std::string("\xc0\x00\x00\x12\xc0\xc1\x00\x00\x25\x80\x00", 11));
    conf_destroy(conf);
}

// The text after V is the value. For a character, nothing means 255, ^C means 3, and the byte 0xe9
// is sign-extended to 2^32 - 23. For a switch, any non-zero number counts as 1, and an unknown
// word as 0.
TEST(SshTtyModes, ValueTable)
{
    const struct {
        const char *mode, *setting;
        uint32_t value;
    } cases[] = {
        {"INTR", "V", 255},        {"INTR", "V^C", 3},       {"INTR", "Vx", 'x'},
        {"INTR", "V\xe9", 4294967273u},
        {"ECHO", "Vmaybe", 0},     {"ECHO", "V2", 1},        {"ECHO", "VON", 1},
        {"ECHO", "Voff", 0},       {"ECHO", "V+", 1},        {"ECHO", "V-", 0},
    };
    for (auto &c : cases) {
        Conf *conf = all_modes_off();
        conf_set_str_str(conf, CONF_TerminalModes, c.mode, c.setting);
        RecSeat seat;
        TerminalModeSet m = ttymodes_from_conf(&seat.seat, conf);
        int op = 0;
        // The mode set is indexed by opcode, so the name is looked up first.
        for (size_t i = 0; i < ssh_ttymodes_count; i++)
            if (!std::strcmp(ssh_ttymodes[i].name, c.mode))
                op = ssh_ttymodes[i].opcode;
        EXPECT_TRUE(m.have_mode[op]) << c.mode << " " << c.setting;
        EXPECT_EQ(m.mode_val[op], c.value) << c.mode << " " << c.setting;
        conf_destroy(conf);
    }
}

// With no second number, the input speed keeps its default of 38400.
TEST(SshTtyModes, SingleSpeedIsTheOutputSpeed)
{
    Conf *conf = all_modes_off();
    conf_set_str(conf, CONF_TerminalSpeed, "19200");
    RecSeat seat;
    TerminalModeSet m = ttymodes_from_conf(&seat.seat, conf);
    EXPECT_EQ(m.mode_val[TTYMODE_OSPEED], 19200u);
    EXPECT_EQ(m.mode_val[TTYMODE_ISPEED], 38400u);
    conf_destroy(conf);
}

// Opcode 0xa0 ends the reading before anything is stored. The second list is read normally: opcode
// 0x35 is 53 with value 1, then the input speed 0x9600, which is 38400, then the end byte.
TEST(SshTtyModes, ReadStopsAtHighOpcode)
{
    std::string data("\xa0\x00\x00\x00\x01", 5);
    ByteSource src = byte_source_of(ptrlen_make(data.data(), data.size()));
    TerminalModeSet m = ttymodes_read(&src, 2);
    for (bool b : m.have_mode)
        EXPECT_FALSE(b);
    std::string data2("\x35\x00\x00\x00\x01\x80\x00\x00\x96\x00\x00", 11);
    src = byte_source_of(ptrlen_make(data2.data(), data2.size()));
    m = ttymodes_read(&src, 2);
    EXPECT_TRUE(m.have_mode[53]);
    EXPECT_EQ(m.mode_val[53], 1u);
    EXPECT_EQ(m.mode_val[TTYMODE_ISPEED], 38400u);
}

// Each call moves list past the word it returns. Empty entries are skipped, so a list of commas
// alone has no words.
TEST(SshCommasep, Words)
{
    ptrlen list = ptrlen_of(",,a,,b");
    ptrlen w;
    ASSERT_TRUE(commasep_next_word(&list, &w));
    EXPECT_TRUE(ptrlen_equal_str(w, "a"));
    ASSERT_TRUE(commasep_next_word(&list, &w));
    EXPECT_TRUE(ptrlen_equal_str(w, "b"));
    EXPECT_FALSE(commasep_next_word(&list, &w));
    list = ptrlen_of(",,,");
    EXPECT_FALSE(commasep_next_word(&list, &w));
    strbuf *sb = strbuf_new();
    commasep_add(sb, "x");
    commasep_add(sb, "y");
    EXPECT_STREQ(sb->s, "x,y");
    strbuf_free(sb);
}

struct Chan {
    uint32_t id;
};
// Compares rather than subtracts, since a difference of two unsigned 32-bit numbers can come out
// with the wrong sign as an int.
int chan_cmp(void *a, void *b)
{
    uint32_t x = static_cast<Chan *>(a)->id, y = static_cast<Chan *>(b)->id;
    return x < y ? -1 : x > y;
}

// Numbering starts at 256 and the first gap is taken: with 256, 257 and 259 in use the answer is
// 258.
TEST(SshChannelIds, LowestFree)
{
    const struct {
        std::vector<uint32_t> used;
        unsigned expect;
    } cases[] = {{{}, 256}, {{256, 257, 259}, 258}, {{257}, 256}, {{256, 257, 258}, 259}};
    for (auto &c : cases) {
        tree234 *t = create234(chan_cmp);
        std::vector<Chan> chans;
        chans.reserve(c.used.size());
        for (uint32_t id : c.used)
            chans.push_back({id});
        // The tree keeps pointers into the vector, so they are added only once it is complete;
        // growing it afterwards could move the elements.
        for (auto &ch : chans)
            add234(t, &ch);
        EXPECT_EQ(alloc_channel_id(t, offsetof(Chan, id)), c.expect);
        while (count234(t))
            delpos234(t, 0);
        destroy234(t);
    }
}

// Some numbers have a name only in the matching context: 34 is known in group exchange but not in
// ECDH. Number 94 needs no context.
TEST(SshMessageNames, ContextsChooseSharedNumbers)
{
    EXPECT_STREQ(ssh2_message_name(SSH2_PKTCTX_ECDHKEX, 0, 30), "SSH2_MSG_KEX_ECDH_INIT");
    EXPECT_STREQ(ssh2_message_name(SSH2_PKTCTX_DHGEX, 0, 34), "SSH2_MSG_KEX_DH_GEX_REQUEST");
    EXPECT_STREQ(ssh2_message_name(SSH2_PKTCTX_ECDHKEX, 0, 34), "unknown");
    EXPECT_STREQ(ssh2_message_name(0, SSH2_PKTCTX_KBDINTER, 61), "SSH2_MSG_USERAUTH_INFO_RESPONSE");
    EXPECT_STREQ(ssh2_message_name(0, SSH2_PKTCTX_PASSWORD, 61), "unknown");
    EXPECT_STREQ(ssh2_message_name(0, 0, 94), "SSH2_MSG_CHANNEL_DATA");
    EXPECT_STREQ(ssh2_message_name(0, 0, 62), "unknown");
    EXPECT_STREQ(ssh1_message_name(36), "SSH1_MSG_DEBUG");
    EXPECT_STREQ(ssh1_message_name(5), "unknown");
}

}  // namespace
