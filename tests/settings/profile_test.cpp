// Session profile files and the default-settings reader and writer.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "settings/ini.h"
#include "scratch.h"
#include "settings/settings.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

using scratch::read_file;
using scratch::write_file;

// Checks session profile files and the Default Settings section through the same writer and reader
// calls. A typical test opens a writer, writes settings, closes it to commit, then compares the
// raw file and reads the values back with a reader. Opening and closing report failure as
// allocated text, which the test frees. The scratch folder of the base class holds the profiles
// and the INI file, so tests do not see each other's settings.
class Profile : public scratch::ScratchTest {
protected:
    std::string get(SettingsReader *r, const char *key)
    {
        char *s = read_setting_s(r, key);
        std::string out = s ? s : "<none>";
        mem_free(s);
        return out;
    }
};

// Plain line feeds and none at the end: the form in which a key read from its section is given
// back, although the file has CR LF.
const char KEY_TEXT[] = "Vantu-Key-File-1: ssh-ed25519\nEncryption: none\nPrivate-Lines: 1\nAAAA";

TEST_F(Profile, HeaderIsExact)
{
    // The length leaves out the terminating NUL.
    EXPECT_EQ(std::strlen(profile_file_header), PROFILE_FILE_HEADER_LEN);
    EXPECT_EQ(PROFILE_FILE_HEADER_LEN, 104u);
}

TEST_F(Profile, EmbeddedKeyAndForeignSectionRoundTrip)
{
    std::string p = path("work.vantu");
    // Settings of a section that the session writer does not own. The blank lines inside it are
    // dropped on saving, while its escaped backslashes stay as they are.
    const char explorer[] = "[SFTP Explorer]\r\nLocalDir=C:\\\\x\r\n\r\n   \r\nColumns=3\r\n";
    write_file(p, std::string(profile_file_header) + "HostName=old\r\n\r\n" + explorer);

    // The second round saves over the result of the first and must give the same bytes, so nothing
    // may pile up, such as blank lines or a second key section.
    for (int round = 0; round < 2; round++) {
        char *err = nullptr;
        SettingsWriter *w = open_settings_w(p.c_str(), &err);
        ASSERT_NE(w, nullptr) << err;
        write_setting_s(w, "HostName", "example.org");
        write_setting_i(w, "PortNumber", 2222);
        // Holds a backslash and both line-end characters, so it must be escaped to stay on one
        // line of the file.
        write_setting_s(w, "Odd", "a\\b\r\nc");
        write_setting_s(w, "PrivateKey", KEY_TEXT);
        EXPECT_EQ(close_settings_w(w), nullptr);

        std::string text = read_file(p);
        // The old HostName is gone, as the session section is written anew. The key follows it in
        // a section of its own, and the foreign section comes last.
        EXPECT_EQ(text, std::string(profile_file_header) +
                            "HostName=example.org\r\nPortNumber=2222\r\nOdd=a\\\\b\\r\\nc\r\n"
                            "\r\n[Private Key]\r\n"
                            "Vantu-Key-File-1: ssh-ed25519\r\nEncryption: none\r\n"
                            "Private-Lines: 1\r\nAAAA\r\n"
                            "\r\n[SFTP Explorer]\r\nLocalDir=C:\\\\x\r\nColumns=3\r\n");
        SettingsReader *r = open_settings_r(p.c_str());
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(get(r, "HostName"), "example.org");
        EXPECT_EQ(read_setting_i(r, "PortNumber", 0), 2222);
        EXPECT_EQ(get(r, "Odd"), "a\\b\r\nc");
        EXPECT_EQ(get(r, "PrivateKey"), KEY_TEXT);
        EXPECT_EQ(get(r, "LocalDir"), "<none>");  // the explorer's section is not ours
        close_settings_r(r);
    }
    // A committed save leaves no temporary file behind.
    EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
}

TEST_F(Profile, ReaderRules)
{
    std::string p = path("rules.VANTU");
    // One file gathers the reading rules: a byte-order mark, text before any header, mixed line
    // ends, repeated sections and a last line without a line end. The upper-case extension is
    // accepted as well.
    write_file(p, "\xEF\xBB\xBF"
                  "Early=before any header\r\n"
                  "[Vantu Session]\n"
                  "  Spaced  =  kept \n"
                  "hostname=lower\n"
                  "HostName=upper\n"
                  "Num1=12  \n"
                  "Num2=12x\n"
                  "Num3=\n"
                  "Num4= -7\t\n"
                  "=no key\n"
                  "# comment=1\n"
                  "PrivateKey=from the session section\n"
                  "FontIsBold=-1\nFontCharSet=0\nFontHeight=10\nFont=Lucida\n"
                  "[Other]\nIgnored=1\n"
                  "[private key]\n  line one  \n; a comment\n\nline two\n"
                  "[vantu session]\nLater=1");
    SettingsReader *r = open_settings_r(p.c_str());
    ASSERT_NE(r, nullptr);
    // Lines before the first header count as session settings, and the mark is not taken as part
    // of the key.
    EXPECT_EQ(get(r, "Early"), "before any header");
    EXPECT_EQ(get(r, "Spaced"), "  kept ");
    // Keys are case-sensitive here, so both spellings keep their own value, unlike in the INI
    // document.
    EXPECT_EQ(get(r, "hostname"), "lower");
    EXPECT_EQ(get(r, "HostName"), "upper");
    // Blanks around a number are allowed, so Num1 gives 12 and Num4 gives -7. Text after the
    // digits, as in 12x, or an empty value gives the caller's default of 5.
    EXPECT_EQ(read_setting_i(r, "Num1", 5), 12);
    EXPECT_EQ(read_setting_i(r, "Num2", 5), 5);
    EXPECT_EQ(read_setting_i(r, "Num3", 5), 5);
    EXPECT_EQ(read_setting_i(r, "Num4", 5), -7);
    EXPECT_EQ(read_setting_i(r, "Missing", 5), 5);
    EXPECT_EQ(get(r, "Ignored"), "<none>");
    // A repeated session header, in any case, goes on with the session settings.
    EXPECT_EQ(get(r, "Later"), "1");
    // The key section wins over the PrivateKey line. Its lines are trimmed, the comment and the
    // blank line are skipped, and the rest is joined with line feeds.
    EXPECT_EQ(get(r, "PrivateKey"), "line one\nline two");
    EXPECT_EQ(read_setting_font(r, "Font"), nullptr);  // IsBold -1 counts as missing
    close_settings_r(r);

    // A null reader acts like a profile without settings: null for strings and fonts, the given
    // default for numbers. A caller whose open failed can therefore read on.
    EXPECT_EQ(read_setting_s(nullptr, "HostName"), nullptr);
    EXPECT_EQ(read_setting_i(nullptr, "X", 9), 9);
    EXPECT_EQ(read_setting_font(nullptr, "Font"), nullptr);
    close_settings_r(nullptr);
}

// A key text that the private-key section would not give back whole (its lines trimmed,
// skipped or taken for a header) is saved as an escaped setting instead, and reads back the same.
TEST_F(Profile, EmbeddedKeyReadsBackWhole)
{
    // The second case may stay in the section because neither line is a header: the first lacks
    // the closing bracket and the second does not begin with one. The case with [Vantu Session]
    // inside would end the key early and turn its last line into a setting, so it has to be
    // escaped.
    const struct {
        const char *key;
        bool in_section;
    } cases[] = {
        {"line one\nline two", true},
        {"[no close\nx]", true},
        {"a\n\nb", false},
        {"ends in a line feed\n", false},
        {"  indented", false},
        {"trailing\t", false},
        {"a\n; comment", false},
        {"#hash", false},
        {"AAAA\r\x07", false},
        {"x\n[Vantu Session]\nHostName=evil", false},
        {" [Other] ", false},
    };
    // The cases share one file, so a save must also remove the key that the previous case left, in
    // whichever form it was stored.
    std::string p = path("key.vantu");
    for (const auto &c : cases) {
        char *err = nullptr;
        SettingsWriter *w = open_settings_w(p.c_str(), &err);
        ASSERT_NE(w, nullptr) << err;
        write_setting_s(w, "HostName", "example.org");
        write_setting_s(w, "PrivateKey", c.key);
        EXPECT_EQ(close_settings_w(w), nullptr);
        std::string text = read_file(p);
        // Exactly one of the two forms may be in the file: the section or the escaped PrivateKey
        // line.
        EXPECT_EQ(text.find("[Private Key]") != std::string::npos, c.in_section) << c.key;
        EXPECT_EQ(text.find("PrivateKey=") != std::string::npos, !c.in_section) << c.key;
        SettingsReader *r = open_settings_r(p.c_str());
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(get(r, "PrivateKey"), c.key);
        // Shows that no line of the key text was read as a session setting.
        EXPECT_EQ(get(r, "HostName"), "example.org") << c.key;
        close_settings_r(r);
    }
}

TEST_F(Profile, EmptyKeySectionRemovesThePrivateKeyLine)
{
    std::string p = path("nokey.vantu");
    // The key section holds just a blank line. It still overrides the stale setting, and the key
    // then counts as missing, not as empty.
    write_file(p, std::string(profile_file_header) + "PrivateKey=stale\r\n[Private Key]\r\n\r\n");
    SettingsReader *r = open_settings_r(p.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(get(r, "PrivateKey"), "<none>");
    close_settings_r(r);
}

TEST_F(Profile, FontsAndFilenames)
{
    std::string p = path("font.vantu");
    char *err = nullptr;
    SettingsWriter *w = open_settings_w(p.c_str(), &err);
    ASSERT_NE(w, nullptr);
    // The arguments are name, bold, height and character set. They are stored as four settings,
    // with the font's own name as the start of the other three.
    FontSetting *f = font_new("Consolas", true, -13, 204);
    write_setting_fontspec(w, "Font", f);
    // The font is freed before the writer is closed, so the writer must not rely on it after the
    // call.
    font_free(f);
    Filename *fn = filename_from_str("C:\\logs\\a.log");
    write_setting_filename(w, "LogFileName", fn);
    filename_free(fn);
    EXPECT_EQ(close_settings_w(w), nullptr);
    EXPECT_NE(read_file(p).find("Font=Consolas\r\nFontIsBold=1\r\nFontCharSet=204\r\nFontHeight=-13\r\n"),
              std::string::npos);
    SettingsReader *r = open_settings_r(p.c_str());
    FontSetting *back = read_setting_font(r, "Font");
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->name, "Consolas");
    EXPECT_TRUE(back->bold);
    EXPECT_EQ(back->height, -13);
    EXPECT_EQ(back->charset, 204);
    font_free(back);
    Filename *fb = read_setting_filename(r, "LogFileName");
    ASSERT_NE(fb, nullptr);
    // The path has backslashes, which are escaped in the file and must come back single.
    EXPECT_STREQ(fb->cpath, "C:\\logs\\a.log");
    filename_free(fb);
    close_settings_r(r);
}

TEST_F(Profile, WriterErrors)
{
    char *err = nullptr;
    // A name without the profile extension is refused with a message, which the caller has to
    // free.
    EXPECT_EQ(open_settings_w("session-name", &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err, "Sessions can only be saved as session profile files (*.vantu).");
    mem_free(err);

    // The writer does not create missing folders. Just the start of the message is compared; what
    // follows the blank line is left open.
    std::string p = path("missing-folder/x.vantu");
    EXPECT_EQ(open_settings_w(p.c_str(), &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(str_has_prefix(err, ("Unable to create profile file\n" + p + "\n\n").c_str())) << err;
    mem_free(err);
    // Unlike the writer, the reader gives no message, just null, for a missing file as for a name
    // that is no profile.
    EXPECT_EQ(open_settings_r(p.c_str()), nullptr);
    EXPECT_EQ(open_settings_r("not a profile"), nullptr);

    // Writing to a null writer does nothing, and closing it reports no error, so a null from close
    // does not prove that a file was saved.
    write_setting_s(nullptr, "A", "b");
    write_setting_i(nullptr, "A", 1);
    EXPECT_EQ(close_settings_w(nullptr), nullptr);
}

// A profile save that cannot be committed reports it, and the old file stays.
TEST_F(Profile, FailedCommitIsReported)
{
    std::string p = path("busy.vantu");
    write_file(p, std::string(profile_file_header) + "HostName=kept\r\n");
    char *err = nullptr;
    SettingsWriter *w = open_settings_w(p.c_str(), &err);
    ASSERT_NE(w, nullptr);
    write_setting_s(w, "HostName", "new");
    // Make the move impossible: the temporary name becomes a non-empty folder.
    std::filesystem::remove(p + ".tmp");
    // The folder inside keeps the temporary name from being replaced or removed as an empty folder
    // would be.
    std::filesystem::create_directories(p + ".tmp/inside");
    // Write calls return no result, so the failure shows up here, and the return value of close
    // must be checked.
    err = close_settings_w(w);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(str_has_prefix(err, ("Unable to save the session profile\n" + p + "\n\n").c_str()))
        << err;
    mem_free(err);
    EXPECT_EQ(read_file(p), std::string(profile_file_header) + "HostName=kept\r\n");
}

TEST_F(Profile, ProfileNames)
{
    // The extension is matched without regard to case, must end the name and needs at least one
    // character before it, so .vantu alone is no profile.
    EXPECT_TRUE(is_session_profile_path("a.vantu"));
    EXPECT_TRUE(is_session_profile_path("C:\\x\\A.VANTU"));
    EXPECT_FALSE(is_session_profile_path(".vantu"));
    EXPECT_FALSE(is_session_profile_path("a.vantux"));
    EXPECT_FALSE(is_session_profile_path(nullptr));
    // Null and the empty name stand for the Default Settings too. The name itself is compared with
    // case, unlike the extension.
    EXPECT_TRUE(is_default_settings_name(nullptr));
    EXPECT_TRUE(is_default_settings_name(""));
    EXPECT_TRUE(is_default_settings_name("Default Settings"));
    EXPECT_FALSE(is_default_settings_name("default settings"));
}

TEST_F(Profile, DefaultSettingsReplaceTheSectionAndConvert)
{
    // Saving replaces the whole section, so Old must disappear, while [Other] has to stay as it
    // is.
    write_file(ini_file(), "[Default Settings]\r\nOld=gone\r\nHostName=x\r\n\r\n[Other]\r\nA=1\r\n");
    char *err = nullptr;
    SettingsWriter *w = open_settings_w(nullptr, &err);
    // A null name opens the Default Settings, the same place that the reader below opens by name.
    ASSERT_NE(w, nullptr) << err;
    write_setting_s(w, "HostName", "caf\xE9");  // ANSI: e with acute accent
    write_setting_i(w, "PortNumber", 22);
    EXPECT_EQ(close_settings_w(w), nullptr);
    // The INI file holds UTF-8: the single ANSI byte E9 is written as C3 A9 and turned back into
    // E9 on reading.
    EXPECT_EQ(read_file(ini_file()), "[Default Settings]\r\nHostName=caf\xC3\xA9\r\nPortNumber=22\r\n"
                                     "\r\n[Other]\r\nA=1\r\n");
    SettingsReader *r = open_settings_r("Default Settings");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(get(r, "HostName"), "caf\xE9");
    EXPECT_EQ(get(r, "Old"), "<none>");
    close_settings_r(r);
}

TEST_F(Profile, EscapesAndLineWalk)
{
    StrbufPtr sb(strbuf_new());
    escape_setting_value(sb.get(), "a\\b\nc\rd");
    EXPECT_STREQ(sb->s, "a\\\\b\\nc\\rd");
    // Besides the escapes written above, the input has an unknown \x and a single backslash at the
    // end. Both are kept as they are, so no text is lost.
    char *back = unescape_setting_value(ptrlen_of("a\\\\b\\nc\\rd\\x\\"));
    EXPECT_STREQ(back, "a\\b\nc\rd\\x\\");
    mem_free(back);
    // Case is ignored, but the whole name must match: one letter more makes it a different
    // section.
    EXPECT_TRUE(section_name_matches(ptrlen_of("private KEY"), "Private Key"));
    EXPECT_FALSE(section_name_matches(ptrlen_of("Private Keys"), "Private Key"));

    std::string seen;
    // A header is recognised despite the blank before it and the text after it, and its line is
    // already reported with the new section, A. [B has no closing bracket, so it is an ordinary
    // line of A. Lines arrive without their line ends, including the last one, which has none.
    profile_scan_lines(ptrlen_of("top\r\n [A] x\nk=v\n[B\nlast"),
                       [](void *ctx, ptrlen line, ptrlen section, bool header) {
                           // The lambda captures nothing, so the output string reaches it through
                           // the context pointer.
                           std::string &s = *static_cast<std::string *>(ctx);
                           s += std::string(ptrlen_chars(line), line.len) + "|" +
                                (section.ptr ? std::string(ptrlen_chars(section), section.len)
                                             : std::string("-")) +
                                (header ? "|H" : "") + "\n";
                       },
                       &seen);
    EXPECT_EQ(seen, "top|-\n [A] x|A|H\nk=v|A\n[B|A\nlast|A\n");
}

}  // namespace
