// The window's portable rules: state icon pixels, the log ring and its pane, the file key, the
// recent list, the proposed and shown names, new, moved and removed hops, the list's cells and
// the question before a file's own commands run.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/tunnel/tunnel_fixture.h"
#include "tunnel-manager/tunnel_edit.h"
#include "tunnel-manager/tunnel_files.h"
#include "tunnel-manager/tunnel_log.h"
#include "tunnel-manager/tunnel_state_icon.h"
#include "tunnel-manager/tunnel_text.h"

using namespace tunnel_test;

namespace {

struct Rgba {
    unsigned a, r, g, b;
};

// Pixels lie row by row with alpha in the top byte: pixel (8, 8) of a 16-wide icon is index 8 * 16
// + 8 = 136.
Rgba at(const std::vector<uint32_t> &px, int w, int x, int y)
{
    uint32_t v = px[static_cast<size_t>(y) * w + x];
    return {v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF};
}

// The points lie outside, at the centre and on the edge of the disc. The edge pixel is half
// covered and premultiplied: green 53 at alpha 127 is 53 * 255 / 127, about 106, before that
// scaling, so the edge is darker than the centre's 225.
TEST(TunnelStateIcon, GreenAt16)
{
    std::vector<uint32_t> px = state_icon_pixels(STATE_COLOUR_UP, 16);
    ASSERT_EQ(px.size(), 256u);
    struct Case {
        int x, y;
        unsigned a, r, g, b;
    } cases[] = {
        {0, 0, 0, 0, 0, 0},
        {8, 8, 255, 50, 225, 87},
        {0, 7, 127, 11, 53, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        Rgba p = at(px, 16, c.x, c.y);
        EXPECT_EQ(p.a, c.a);
        EXPECT_EQ(p.r, c.r);
        EXPECT_EQ(p.g, c.g);
        EXPECT_EQ(p.b, c.b);
    }
}

TEST(TunnelStateIcon, SymmetricDiscAt20)
{
    // Coverage is a disc about the centre: mirrored pixels have equal alpha, and no channel
    // exceeds its alpha (premultiplied).
    std::vector<uint32_t> px = state_icon_pixels(STATE_COLOUR_FAILED, 20);
    for (int y = 0; y < 20; y++) {
        for (int x = 0; x < 20; x++) {
            Rgba p = at(px, 20, x, y);
            EXPECT_EQ(p.a, at(px, 20, 19 - x, 19 - y).a);
            EXPECT_EQ(p.a, at(px, 20, y, x).a);
            EXPECT_LE(std::max({p.r, p.g, p.b}), p.a);
        }
    }
    EXPECT_EQ(at(px, 20, 10, 10).a, 255u);
    EXPECT_EQ(at(px, 20, 10, 10).r, 255u);  // highlight: 210 * 1.25 capped
    EXPECT_EQ(at(px, 20, 14, 14).r, 210u);  // neither rim nor highlight
}

// Hop 2 gets no name, and its jump port is 2222. Several tests below build their expected texts on
// both, so a change here reaches them.
Tunnel two_hops()
{
    Tunnel t;
    tunnel_init(&t);
    t.hop_count = 2;
    text_copy(t.hops[0].name, u"gw", TEXT_SHORT);
    text_copy(t.hops[0].host, u"gw.example", TEXT_SHORT);
    text_copy(t.hops[1].host, u"db", TEXT_SHORT);
    t.hops[1].via_previous = true;
    t.hops[1].jump_port = 2222;
    return t;
}

TEST(TunnelLog, LineFormats)
{
    Tunnel t = two_hops();
    struct Case {
        int level, hop;
        const char *expected;
    } cases[] = {
        {LOG_INFO, -1, "09:05:07 * Loaded x\r\n"},
        {LOG_ERROR, -1, "09:05:07 ! Loaded x\r\n"},
        {LOG_NOTABLE, 0, "09:05:07   [1 gw] Loaded x\r\n"},
        {LOG_ERROR, 0, "09:05:07 ! [1 gw] Loaded x\r\n"},
        {LOG_DETAIL, 1, "09:05:07   [2] Loaded x\r\n"},
        {LOG_INFO, 5, "09:05:07   [6] Loaded x\r\n"},
    };
    // Hop -1 means the tunnel as a whole and gives no bracket. Other indexes are shown one higher,
    // so 0 becomes [1 gw]; index 5 lies beyond the two hops and gives its number without a name.
    for (const Case &c : cases)
        EXPECT_EQ(u8(log_line_format(9, 5, 7, c.level, c.hop, &t, u"Loaded x")), c.expected);
    std::u16string longer(3000, u'x');
    // The time, the mark and their blanks take 11 characters, the text is cut from 3000 to 2047,
    // and the line end adds 2: 2060 in all.
    EXPECT_EQ(log_line_format(0, 0, 0, LOG_INFO, -1, &t, longer).size(), 11 + 2047 + 2u);
    tunnel_free(&t);
}

TEST(TunnelLog, RingDropsOldestAndHidesDetails)
{
    auto *r = new LogRing;
    log_ring_init(r);
    for (int i = 1; i <= LOG_RING_SIZE + 1; i++)
        ASSERT_TRUE(log_ring_push(r, i % 2 ? LOG_DETAIL : LOG_INFO, u16(std::to_string(i) + "\n")));
    EXPECT_EQ(r->count, LOG_RING_SIZE);
    std::u16string all = log_ring_text(r, true);
    EXPECT_EQ(all.substr(0, 2), u"2\n");
    EXPECT_EQ(all.substr(all.size() - 5), u"5001\n");
    std::u16string shown = log_ring_text(r, false);
    EXPECT_EQ(shown.substr(0, 2), u"2\n");
    EXPECT_EQ(shown.find(u"\n3\n"), std::u16string::npos);
    EXPECT_EQ(shown.substr(shown.size() - 5), u"5000\n");
    log_ring_clear(r);
    EXPECT_EQ(log_ring_text(r, true), u"");
    delete r;
}

TEST(TunnelLog, PaneCutAfterTheLineHoldingTheMark)
{
    std::u16string line(99, u'a');
    line += u"\n";
    std::u16string pane;
    // The last line of 100 characters takes the pane past LOG_PANE_MAX. The first check below then
    // cuts it back to exactly the limit, which is still allowed, so the cut is 0.
    while (pane.size() <= LOG_PANE_MAX)
        pane += line;
    EXPECT_EQ(log_pane_cut(std::u16string_view(pane).substr(0, LOG_PANE_MAX)), 0u);
    // Character 200,000 starts line 2001 (0-based 2000): the cut ends after it.
    EXPECT_EQ(log_pane_cut(pane), 200100u);
    pane[LOG_PANE_CUT] = u'\n';  // the mark is itself a line end
    EXPECT_EQ(log_pane_cut(pane), LOG_PANE_CUT + 1);
}

TEST(TunnelFiles, PathHashVectors)
{
    const std::pair<const char *, uint32_t> cases[] = {
        {"", 0x811c9dc5},
        {"a", 0xe40c292c},
        {"\xc3\xa4", 0x610b5af3},
        {"foobar", 0xbf9cf968},
        {"c:\\tunnels\\db.vtunnel", 0xfa349a51},
    };
    // The text is converted first, so the hash sees UTF-16 units: the third case is two bytes of
    // UTF-8 but a single unit.
    for (auto [text, hash] : cases)
        EXPECT_EQ(tunnel_path_hash_units(u16(text)), hash) << text;
}

TEST(TunnelFiles, RecentListOrder)
{
    RecentFiles r{};
    for (int i = 1; i <= 9; i++)
        recent_files_insert(&r, u16("C:\\t\\f" + std::to_string(i) + ".vtunnel").c_str());
    ASSERT_EQ(r.count, 8);
    EXPECT_EQ(u8(r.paths[0]), "C:\\t\\f9.vtunnel");
    EXPECT_EQ(u8(r.paths[7]), "C:\\t\\f2.vtunnel");  // f1 dropped out
    // Before this call f5 is at index 4. It is taken out there and put first in its new spelling;
    // f9 to f6 move down one, and f4 to f2 keep indexes 5 to 7, so no path is lost.
    recent_files_insert(&r, u"c:\\T\\F5.VTUNNEL");      // same file, other case: moves up
    ASSERT_EQ(r.count, 8);
    EXPECT_EQ(u8(r.paths[0]), "c:\\T\\F5.VTUNNEL");
    EXPECT_EQ(u8(r.paths[1]), "C:\\t\\f9.vtunnel");
    EXPECT_EQ(u8(r.paths[5]), "C:\\t\\f4.vtunnel");
    EXPECT_EQ(u8(r.paths[7]), "C:\\t\\f2.vtunnel");
}

TEST(TunnelFiles, RecentMenuHidesMissingFiles)
{
    RecentFiles r{};
    for (const char16_t *p : {u"C:\\c.vtunnel", u"C:\\gone.vtunnel", u"C:\\a.vtunnel"})
        recent_files_insert(&r, p);
    // The newest path comes first, so the list is a, gone, c. The existence check is passed in, so
    // no real files are needed. Menu numbers run on without a gap, while entry stays the 0-based
    // list index.
    std::vector<RecentMenuItem> items = recent_menu_items(&r, [](const char16_t *p) {
        return std::u16string_view(p).find(u"gone") == std::u16string_view::npos;
    });
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].entry, 0);
    EXPECT_EQ(u8(items[0].text), "&1 C:\\a.vtunnel");
    EXPECT_EQ(items[1].entry, 2);  // the command still names the list entry
    EXPECT_EQ(u8(items[1].text), "&2 C:\\c.vtunnel");
    EXPECT_TRUE(recent_menu_items(&r, [](const char16_t *) { return false; }).empty());
}

TEST(TunnelFiles, Names)
{
    Tunnel t = two_hops();
    EXPECT_EQ(save_as_proposal(&t), u"");  // last hop has no name
    // The name comes from the last hop, not from hop 1, which is called gw throughout.
    text_copy(t.hops[1].name, u"db:prod", TEXT_SHORT);
    EXPECT_EQ(u8(save_as_proposal(&t)), "db_prod.vtunnel");
    text_copy(t.hops[1].name, u"a\\b/c*d?e\"f<g>h|i", TEXT_SHORT);
    EXPECT_EQ(u8(save_as_proposal(&t)), "a_b_c_d_e_f_g_h_i.vtunnel");
    const std::pair<const char16_t *, const char *> names[] = {
        {u"", "Untitled"},
        {u"C:\\t\\demo.vtunnel", "demo"},
        {u"C:\\t\\Demo.VTunnel", "Demo"},
        {u"C:\\t\\.vtunnel", ".vtunnel"},
        {u"C:\\t\\notes.txt", "notes.txt"},
        {u"plain", "plain"},
    };
    for (auto [path, name] : names)
        EXPECT_EQ(u8(tunnel_display_name(path)), name);
    tunnel_free(&t);
}

Forward fwd(const char16_t *text)
{
    Forward f;
    // ASSERT_TRUE would need a void function, so a text that does not parse is reported here and
    // the test goes on.
    EXPECT_TRUE(forward_parse(text, &f));
    return f;
}

TEST(TunnelEdit, NewHopTakesTheFirstFreePort)
{
    Tunnel t;
    tunnel_init(&t);
    Hop h;
    tunnel_new_hop(&t, &h);
    EXPECT_EQ(u8(h.name), "Hop 1");
    EXPECT_FALSE(h.via_previous);
    t.hop_count = 1;
    // This listener holds the port a jump would get first, so the search goes on to 2223. Once a
    // hop with jump port 2223 is stored, the next answer is 2224: listeners and jump ports both
    // count as taken.
    Forward f = fwd(u"L|127.0.0.1:2222|db:22|");
    hop_add_forward(&t.hops[0], &f);
    tunnel_new_hop(&t, &h);
    EXPECT_EQ(u8(h.name), "Hop 2");
    EXPECT_TRUE(h.via_previous);
    EXPECT_EQ(h.jump_port, 2223);
    memcpy(&t.hops[1], &h, sizeof h);
    t.hop_count = 2;
    tunnel_new_hop(&t, &h);
    EXPECT_EQ(h.jump_port, 2224);
    tunnel_free(&t);
}

// The result of tunnel_move_hop tells whether a hop's connection had to be changed, not whether
// the hop was moved, so false is no failure here.
TEST(TunnelEdit, MoveKeepsHopOneDirect)
{
    Tunnel t = two_hops();
    text_copy(t.hops[1].name, u"db", TEXT_SHORT);
    EXPECT_FALSE(tunnel_can_move(&t, 0, -1));
    EXPECT_FALSE(tunnel_can_move(&t, 1, +1));
    EXPECT_TRUE(tunnel_move_hop(&t, 1, -1));  // the via hop became hop 1
    EXPECT_EQ(u8(t.hops[0].name), "db");
    EXPECT_FALSE(t.hops[0].via_previous);
    EXPECT_FALSE(tunnel_move_hop(&t, 0, +1));  // gw (direct) to position 1: nothing to mend
    t.hops[0].via_previous = false;
    t.hops[1].via_previous = true;
    t.hops[1].jump_port = 0;
    text_copy(t.hops[2].name, u"x", TEXT_SHORT);
    t.hop_count = 3;
    // Moving x up pushes the via hop with port 0 down to index 2. Removing hop 1 afterwards makes
    // x the first hop, and the slot left over at the end must be empty.
    tunnel_move_hop(&t, 2, -1);
    EXPECT_EQ(t.hops[2].jump_port, 2222);  // a via hop without a port gets the default
    tunnel_remove_hop(&t, 0);
    EXPECT_EQ(t.hop_count, 2);
    EXPECT_FALSE(t.hops[0].via_previous);
    EXPECT_EQ(t.hops[2].name[0], 0);
    tunnel_free(&t);
}

TEST(TunnelEdit, CellTexts)
{
    Tunnel t = two_hops();
    text_copy(t.hops[0].user, u"admin", TEXT_SHORT);
    text_copy(t.hops[0].profile, u"C:\\p\\gw.vantu", TEXT_LONG);
    Forward a = fwd(u"L|3320|db:3306|mysql"), b = fwd(u"D|1080||");
    hop_add_forward(&t.hops[0], &a);
    hop_add_forward(&t.hops[0], &b);
    struct Case {
        int row, column;
        const char *expected;
    } cases[] = {
        {0, HOP_COL_NUMBER, "1"},
        {0, HOP_COL_NAME, "gw"},
        {0, HOP_COL_TARGET, "admin@gw.example:22  (gw.vantu)"},
        {0, HOP_COL_VIA, "direct"},
        {0, HOP_COL_FORWARDS, "L 3320 \xe2\x86\x92 db:3306 (mysql),  D 1080 (SOCKS)"},
        {1, HOP_COL_TARGET, "db:22"},
        {1, HOP_COL_VIA, "hop 1, port 2222"},
        {1, HOP_COL_FORWARDS, ""},
        {1, HOP_COL_STATUS, "Connected"},
    };
    // A hop without a user shows no @, a profile is shortened to its file name, and the status
    // column passes on the text given by the caller.
    for (const Case &c : cases)
        EXPECT_EQ(u8(hop_cell_text(&t, c.row, c.column, u"Connected")), c.expected)
            << c.row << "/" << c.column;
    tunnel_free(&t);
}

TEST(TunnelEdit, OwnCommandsAreAskedFor)
{
    Tunnel t = two_hops();
    EXPECT_FALSE(tunnel_has_own_commands(&t));
    text_copy(t.hops[1].extra, u"-C", TEXT_LONG);
    EXPECT_TRUE(tunnel_has_own_commands(&t));
    std::string q = u8(tunnel_commands_question(&t));
    EXPECT_EQ(q.rfind("Connect with these commands?\n\n", 0), 0u);
    size_t first = q.find("-N -L 127.0.0.1:2222:db:22 gw.example\n");
    ASSERT_NE(first, std::string::npos) << q;
    EXPECT_NE(q.find("-N -P 2222 -C 127.0.0.1", first), std::string::npos) << q;
    EXPECT_NE(q.back(), '\n');
    // The extra arguments are emptied first, so that the tool path alone must make the answer
    // true.
    t.hops[1].extra[0] = 0;
    text_copy(t.tool_path, u"\\\\server\\share\\tarko.exe", TEXT_LONG);
    EXPECT_TRUE(tunnel_has_own_commands(&t));
    tunnel_free(&t);
}

}  // namespace
