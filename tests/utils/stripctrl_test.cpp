#include "utils/stripctrl.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "tests/common/missing.h"
#include "utils/strbuf.h"

namespace {

// A stand-in terminal: ASCII controls come back as themselves, other ASCII as line-code-page
// characters (0xD800 + byte); in UTF-8 mode multibyte sequences are decoded.
struct FakeTerm {
    bool utf8;
    bool wide;
};
struct FakeDecoder {
    int remaining;
    unsigned long value;
};
constexpr unsigned long INCOMPLETE = 0x8000003FUL, INVALID = 0x8000002AUL, RETRY = 0x80000021UL;

unsigned long fake_translate(Terminal *t, void *dv, unsigned char b)
{
    FakeTerm *ft = reinterpret_cast<FakeTerm *>(t);
    FakeDecoder *d = static_cast<FakeDecoder *>(dv);
    if (d->remaining) {
        if ((b & 0xC0) != 0x80) {
            d->remaining = 0;
            return RETRY;
        }
        d->value = (d->value << 6) | (b & 0x3F);
        return --d->remaining ? INCOMPLETE : d->value;
    }
    if (b < 0x20 || b == 0x7F)
        return b;
    if (b < 0x80 || !ft->utf8)
        return 0xD800 + b;
    if ((b & 0xE0) == 0xC0) {
        d->remaining = 1;
        d->value = b & 0x1F;
        return INCOMPLETE;
    }
    if ((b & 0xF0) == 0xE0) {
        d->remaining = 2;
        d->value = b & 0x0F;
        return INCOMPLETE;
    }
    return INVALID;
}
bool fake_utf8(Terminal *t)
{
    return reinterpret_cast<FakeTerm *>(t)->utf8;
}
bool fake_wide(Terminal *t)
{
    return reinterpret_cast<FakeTerm *>(t)->wide;
}
const StripCtrlTerminal fake_ops = {fake_translate, fake_utf8, fake_wide};

struct TermFilter {
    FakeTerm term;
    StrbufPtr out{strbuf_new()};
    ByteSink *sc;
    TermFilter(bool utf8, bool permit_cr, wchar_t subst) : term{utf8, false}
    {
        sc = stripctrl_new_term(&out->sink, permit_cr, subst, reinterpret_cast<Terminal *>(&term),
                                &fake_ops);
    }
    ~TermFilter() { stripctrl_free(sc); }
    std::string put(const std::string &s)
    {
        strbuf_truncate(out.get(), 0);
        put_data(sc, s.data(), s.size());
        return std::string(out->s, out->len);
    }
};

TEST(StripCtrlTermTest, ControlsDroppedAndLfBecomesCrLf)
{
    TermFilter f(false, false, 0);
    EXPECT_EQ(f.put("a\rb\n"), "ab\r\n");
    EXPECT_EQ(f.put("x\x1b[31my\x07"), "x[31my");
}

TEST(StripCtrlTermTest, SubstituteAndPermittedCr)
{
    TermFilter f(false, true, L'?');
    EXPECT_EQ(f.put("a\rb\x1b" "c"), "a\rb?c");
}

TEST(StripCtrlTermTest, Utf8DecodingInvalidAndRetry)
{
    TermFilter f(true, false, 0);
    EXPECT_EQ(f.put("\xc3\xa9"), "\xc3\xa9");
    // A lead byte interrupted by an ASCII byte: the error character, then the byte itself.
    EXPECT_EQ(f.put("\xc3" "a"), "\xef\xbf\xbd" "a");
    EXPECT_EQ(f.put("\xff"), "\xef\xbf\xbd");
    // Split across writes: one character, after the second write.
    EXPECT_EQ(f.put("\xe4"), "");
    EXPECT_EQ(f.put("\xb8"), "");
    EXPECT_EQ(f.put("\x80"), "\xe4\xb8\x80");
}

TEST(StripCtrlTermTest, NonUtf8TerminalWritesLowBytes)
{
    TermFilter f(false, false, 0);
    EXPECT_EQ(f.put("A\xe9"), "A\xe9");
    // Switching the terminal to UTF-8 is noticed on the next write.
    f.term.utf8 = true;
    EXPECT_EQ(f.put("\xc3\xa9"), "\xc3\xa9");
}

TEST(StripCtrlTermTest, LineLimitingFoldsAt77Columns)
{
    TermFilter f(false, false, 0);
    stripctrl_limit_lines(f.sc);
    std::string line(100, 'x');
    EXPECT_EQ(f.put(line), "| " + std::string(77, 'x') + "\r\n> " + std::string(23, 'x'));
    EXPECT_EQ(f.put("\nab"), "\r\n| ab");
}

TEST(StripCtrlTermTest, WideCharacterDoesNotStraddleTheFold)
{
    TermFilter f(true, false, 0);
    stripctrl_limit_lines(f.sc);
    std::string s(76, 'x');
    s += "\xe4\xb8\x80";  // two columns, one left
    EXPECT_EQ(f.put(s), "| " + std::string(76, 'x') + "\r\n> \xe4\xb8\x80");
}

TEST(StripCtrlTermTest, RetargetStartsAfresh)
{
    TermFilter f(true, false, 0);
    stripctrl_limit_lines(f.sc);
    EXPECT_EQ(f.put("ab\xe4\xb8"), "| ab");
    StrbufPtr other(strbuf_new());
    stripctrl_set_target(f.sc, &other->sink);
    put_data(f.sc, "\x80" "c", 2);
    // The half character of the old text is gone; a new line starts.
    EXPECT_EQ(std::string(other->s, other->len), "| \xef\xbf\xbd" "c");
    stripctrl_set_target(f.sc, nullptr);
    put_data(f.sc, "ignored", 7);
}

struct LocaleFilter {
    StrbufPtr out{strbuf_new()};
    ByteSink *sc;
    LocaleFilter(bool permit_cr, wchar_t subst) { sc = stripctrl_new(&out->sink, permit_cr, subst); }
    ~LocaleFilter() { stripctrl_free(sc); }
    std::string put(const std::string &s)
    {
        strbuf_truncate(out.get(), 0);
        put_data(sc, s.data(), s.size());
        return std::string(out->s, out->len);
    }
};

TEST(StripCtrlLocaleTest, AsciiControlsAndNul)
{
    LocaleFilter f(false, 0);
    EXPECT_EQ(f.put(std::string("a\rb\x1b\0c\n", 7)), "abc\n");
    LocaleFilter g(true, L'.');
    EXPECT_EQ(g.put(std::string("a\rb\x1b\0c", 6)), "a\rb..c");
}

#ifndef _WIN32
// The user's locale is what the environment names; these cases need a UTF-8 one.
class StripCtrlUtf8LocaleTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        setenv("LC_ALL", "C.UTF-8", 1);
        const char *old = std::setlocale(LC_CTYPE, "");
        if (!old)
            VT_MISSING("no C.UTF-8 locale");
        std::setlocale(LC_CTYPE, "C");
    }
};

TEST_F(StripCtrlUtf8LocaleTest, CharacterSplitAcrossWritesComesOutOnce)
{
    LocaleFilter f(false, 0);
    EXPECT_EQ(f.put("x\xc3"), "x");
    EXPECT_EQ(f.put("\xa9y"), "\xc3\xa9y");
    // Three bytes, one at a time.
    EXPECT_EQ(f.put("\xe4"), "");
    EXPECT_EQ(f.put("\xb8"), "");
    EXPECT_EQ(f.put("\x80"), "\xe4\xb8\x80");
    // The runtime's locale is restored after each write.
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
}

// The filter may run on any thread: it never switches the process's locale, which other
// threads read meanwhile.
struct LocaleProbe {
    ByteSink sink;
    std::string seen;
};
void probe_write(ByteSink *sink, const void *, size_t)
{
    LocaleProbe *p = reinterpret_cast<LocaleProbe *>(sink);
    const char *now = std::setlocale(LC_CTYPE, nullptr);
    p->seen = now ? now : "";
}

TEST_F(StripCtrlUtf8LocaleTest, WriteLeavesTheProcessLocaleAlone)
{
    LocaleProbe probe{{probe_write, nullptr}, ""};
    ByteSink *sc = stripctrl_new(&probe.sink, false, 0);
    put_data(sc, "\xc3\xa9", 2);
    stripctrl_free(sc);
    EXPECT_EQ(probe.seen, "C");
}

TEST_F(StripCtrlUtf8LocaleTest, InvalidBytesSkippedC1Replaced)
{
    LocaleFilter f(false, L'?');
    EXPECT_EQ(f.put("a\xff" "b\xc2\x9b" "c"), "ab?c");
    // A pending lead byte followed by a non-continuation byte.
    EXPECT_EQ(f.put("\xc3"), "");
    EXPECT_EQ(f.put("z"), "z");
}

TEST_F(StripCtrlUtf8LocaleTest, LineLimitingCountsCharactersNotBytes)
{
    LocaleFilter f(false, 0);
    stripctrl_limit_lines(f.sc);
    std::string s;
    for (int i = 0; i < 78; i++)
        s += "\xc3\xa9";
    std::string expected = "| ";
    for (int i = 0; i < 77; i++)
        expected += "\xc3\xa9";
    expected += "\r\n> \xc3\xa9";
    EXPECT_EQ(f.put(s), expected);
}
#endif

}  // namespace
