/*
 * Covers both ends of the clipboard work: which clipboards the mouse uses under given settings,
 * and how a block of clipboard data becomes text for the terminal. The last test joins conversion
 * and paste, feeding a large text through a terminal harness and collecting what the host would
 * receive.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/terminal/term_fixture.h"
#include "windows/clipboard.h"

namespace {

TEST(Clipboards, MouseClipboardsFromTheSettings)
{
    // Selecting always writes the local clipboard, and autocopy adds the system one as a second.
    struct {
        bool autocopy;
        int paste;
        int n;
        int paste_clip;
    } cases[] = {
        {true, 0, 2, CLIP_NULL}, {false, 1, 1, CLIP_LOCAL}, {true, 2, 2, CLIP_SYSTEM},
        {false, 3, 1, CLIP_NULL},  // custom text: the paste button has no clipboard
    };
    for (auto &c : cases) {
        TermHarness h;
        conf_set_bool(h.conf, CONF_MouseAutocopy, c.autocopy);
        conf_set_int(h.conf, CONF_MousePaste, c.paste);
        setup_clipboards(h.term, h.conf);
        EXPECT_EQ(h.term->n_mouse_select_clipboards, c.n);
        EXPECT_EQ(h.term->mouse_select_clipboards[0], CLIP_LOCAL);
        if (c.n == 2) {
            EXPECT_EQ(h.term->mouse_select_clipboards[1], CLIP_SYSTEM);
        }
        EXPECT_EQ(h.term->mouse_paste_clipboard, c.paste_clip);
    }
}

std::u16string pasted(bool unicode, const void *data, size_t size)
{
    // Starts with a junk value, so a conversion that fails to set the length is noticed.
    size_t len = 12345;
    char16_t *p = clip_paste_text(unicode, data, size, 1252, &len);
    std::u16string s(p, len);
    // The result carries a NUL just past the reported length, even when the block had none.
    EXPECT_EQ(p[len], 0);
    mem_free(p);
    return s;
}

TEST(PasteText, StopsAtTheNulAndTheBlock)
{
    const char16_t wide[] = u"ab\0cd";
    EXPECT_EQ(pasted(true, wide, sizeof(wide)), u"ab");
    // No NUL in the block: the whole block, never beyond it (an odd byte is left out).
    EXPECT_EQ(pasted(true, wide + 3, 5), u"cd");
    const char ansi[] = "caf\xe9\0junk";
    EXPECT_EQ(pasted(false, ansi, sizeof(ansi)), u"caf\x00E9");
    // These four bytes stop short of the literal's own NUL, so only the size can end the text.
    EXPECT_EQ(pasted(false, ansi + 5, 4), u"junk");
    EXPECT_EQ(pasted(false, ansi, 0), u"");
}

TEST(PasteText, OneMebibyteReachesTheHostInOrder)
{
    TermHarness h;
    std::u16string text;
    std::string expect;
    for (size_t i = 0; text.size() < (1u << 20); i++) {
        std::string line = "line " + std::to_string(i) + " of the paste\r\n";
        for (char c : line)
            text.push_back(static_cast<char16_t>(c));
        // The paste sends CR for each line break.
        expect += line.substr(0, line.size() - 1);
    }
    size_t len = 0;
    char16_t *p = clip_paste_text(true, text.data(), text.size() * 2, 1252, &len);
    ASSERT_EQ(len, text.size());
    term_paste(h.term, p, len);
    mem_free(p);
    std::string got;
    // The paste goes out piece by piece as the harness clock advances. The bound ends the loop if
    // output stalls.
    for (int i = 0; i < 100000 && got.size() < expect.size(); i++) {
        h.platform.advance(1);
        got += h.answers();
    }
    EXPECT_EQ(got.size(), expect.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of text.
    EXPECT_TRUE(got == expect);
}

}  // namespace
