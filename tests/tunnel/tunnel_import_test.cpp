// A pasted tool command line turned into a hop.
#include <gtest/gtest.h>

#include "tests/tunnel/tunnel_fixture.h"
#include "tunnel-manager/tunnel_import.h"
#include "tunnel-manager/tunnel_platform.h"
#include "tunnel-manager/tunnel_text.h"

using namespace tunnel_test;

namespace {

// Checks how a pasted command line fills a hop and how single arguments are quoted into the hop's
// extra options. Each table row is imported into a fresh hop and all its fields are compared, so a
// value landing in the wrong field shows as well. The quoting test splits the result again to
// prove that the argument survives the round trip.
struct ImportCase {
    const char *text;
    bool found;
    const char *host, *user, *profile, *key, *extra;
    int port;
    const char *forwards;  // "type listen>destination;" each
};

// The result is true only when a host or profile was found, so a lone key file gives false though
// the key is stored. Options without a field of their own go to the extra text, -l wins over the
// user in admin@gw, and the first host is kept. An option missing its value and a forwarding
// without a full destination are skipped.
const ImportCase IMPORT_CASES[] = {
    {"tarko -ssh -v -N -P 2222 -l admin -L 3320:db:3306 -D 1080 gw", true, "gw", "admin", "", "",
     "", 2222, "L 3320>db:3306;D 1080>;"},
    {"\"C:\\Program Files\\T\\tarko.exe\" -ssh -v -N -P 2222 -l admin -L 3320:db:3306 -D 1080 gw",
     true, "gw", "admin", "", "", "", 2222, "L 3320>db:3306;D 1080>;"},
    {"tools/TARKO -P2222 -ladmin -L3320:db:3306 -D1080 gw", true, "gw", "admin", "", "", "", 2222,
     "L 3320>db:3306;D 1080>;"},
    {"tarko -l keep admin@gw", true, "gw", "keep", "", "", "", 0, ""},
    {"tarko admin@gw", true, "gw", "admin", "", "", "", 0, ""},
    {"tarko -pw s3cret gw", true, "gw", "", "", "", "", 0, ""},
    {"tarko -hostkey aa:bb -C gw", true, "gw", "", "", "", "-hostkey aa:bb -C", 0, ""},
    {"tarko -proxycmd \"nc -q 1 %host %port\" gw", true, "gw", "", "", "", "-proxycmd \"nc -q 1 %host %port\"", 0, ""},
    {"tarko -proxycmd \"cmd \\\"x\\\"\" gw", true, "gw", "", "", "", "-proxycmd \"cmd \\\"x\\\"\"", 0, ""},
    {"tarko -m \"C:\\dir with blank\\\\\" gw", true, "gw", "", "", "", "-m \"C:\\dir with blank\\\\\"", 0, ""},
    {"tarko -sercfg \"\" gw", true, "gw", "", "", "", "-sercfg \"\"", 0, ""},
    {"tarko -L 127.0.0.1:3320:[::1]:22 -R [::]:80:web:8080 gw", true, "gw", "", "", "", "", 0,
     "L 127.0.0.1:3320>[::1]:22;R [::]:80>web:8080;"},
    {"tarko -L 3320 -L 3320:db -L :db:1 gw", true, "gw", "", "", "", "", 0, ""},
    {"tarko -load saved C:\\p\\site.vantu", true, "", "", "C:\\p\\site.vantu", "", "", 0, ""},
    {"tarko C:\\p\\site.VANTU", true, "", "", "C:\\p\\site.VANTU", "", "", 0, ""},
    {"tarko .vantu", true, ".vantu", "", "", "", "", 0, ""},
    {"-P 22 gw extra", true, "gw", "", "", "", "", 22, ""},
    {"ssh -P 22 gw", true, "ssh", "", "", "", "", 22, ""},
    {"tarko gw -P", true, "gw", "", "", "", "", 0, ""},
    {"tarko -load p.vantu -i", true, "", "", "p.vantu", "", "", 0, ""},
    {"tarko -i \"C:\\My Keys\\k.ppk\" -P", false, "", "", "", "C:\\My Keys\\k.ppk", "", 0, ""},
    {"tarko -batch -t -T -no-antispoof -noninteractive -v -N -ssh", false, "", "", "", "", "", 0, ""},
    {"", false, "", "", "", "", "", 0, ""},
};

// The type's enum value is its letter, so the cast prints it. A dynamic forwarding has no
// destination and gives, for example, "D 1080>;".
std::string forwards_text(const Hop &h)
{
    std::string s;
    for (int i = 0; i < h.forward_count; i++)
        s += std::string(1, static_cast<char>(h.forwards[i].type)) + " " + u8(h.forwards[i].listen) +
             ">" + u8(h.forwards[i].destination) + ";";
    return s;
}

TEST(TunnelImport, Table)
{
    for (const ImportCase &c : IMPORT_CASES) {
        SCOPED_TRACE(c.text);
        Hop h;
        hop_init(&h);
        std::u16string text = u16(c.text);
        EXPECT_EQ(import_command(&h, text.c_str()), c.found);
        EXPECT_EQ(u8(h.host), c.host);
        EXPECT_EQ(u8(h.user), c.user);
        EXPECT_EQ(u8(h.profile), c.profile);
        EXPECT_EQ(u8(h.key_file), c.key);
        EXPECT_EQ(u8(h.extra), c.extra);
        EXPECT_EQ(h.port, c.port);
        EXPECT_EQ(forwards_text(h), c.forwards);
        hop_free(&h);
    }
}

TEST(TunnelImport, PasswordLeavesNoTrace)
{
    Hop h;
    hop_init(&h);
    ASSERT_TRUE(import_command(&h, u"tarko -pw hunter2 -C admin@gw"));
    // The password must be dropped together with its option, not passed on to the extra text like
    // an unknown one.
    const char16_t *fields[] = {h.name, h.profile, h.host, h.user, h.key_file, h.extra};
    for (const char16_t *f : fields)
        EXPECT_EQ(u8(f).find("hunter2"), std::string::npos);
    EXPECT_EQ(u8(h.extra), "-C");
    hop_free(&h);
}

TEST(TunnelImport, ExtraAppendQuotesForTheTool)
{
    // Quotes are added only for blanks, tabs, quotes or an empty argument. A backslash at the end
    // of a quoted argument is doubled, or it would escape the closing quote; elsewhere it stays
    // single.
    const std::pair<const char16_t *, const char *> cases[] = {
        {u"-C", "-C"},
        {u"a b", "\"a b\""},
        {u"", "\"\""},
        {u"say \"hi\"", "\"say \\\"hi\\\"\""},
        {u"C:\\x y\\", "\"C:\\x y\\\\\""},
        {u"tab\there", "\"tab\there\""},
        {u"back\\slash", "back\\slash"},
    };
    for (auto [arg, expected] : cases) {
        SCOPED_TRACE(expected);
        Hop h;
        hop_init(&h);
        extra_append(&h, arg);
        EXPECT_EQ(u8(h.extra), expected);
        // What the tool's parser gets back is the argument itself.
        std::vector<std::u16string> words = tunnel_split_command_line((u"x " + std::u16string(h.extra)).c_str());
        // The "x" in front takes the place of the program name, so the argument is the second
        // word.
        ASSERT_EQ(words.size(), 2u);
        EXPECT_EQ(u8(words[1]), u8(arg));
    }
}

TEST(TunnelImport, ExtraIsCutAt1023)
{
    Hop h;
    hop_init(&h);
    std::u16string long_arg(700, u'a');
    // Two arguments of 700 characters do not fit together; the text is cut at 1023, followed by
    // its closing zero.
    extra_append(&h, long_arg.c_str());
    extra_append(&h, long_arg.c_str());
    EXPECT_EQ(text_len(h.extra), 1023u);
}

}  // namespace
