/*
 * Changes a tunnel's hop array in place and turns its hops into the texts of the list and of the
 * question before connecting. Moving and removing keep the first hop direct, as there is nothing
 * before it to go through. Hops change slots as raw bytes, so whatever a hop owns goes with them,
 * and a slot left behind must be initialised again.
 */
#include "tunnel-manager/tunnel_edit.h"

#include <cstring>

#include "tunnel-manager/tunnel_cmdline.h"
#include "tunnel-manager/tunnel_text.h"

namespace {

// A jump port counts only while its hop goes through the previous one; a leftover number in a
// direct hop does not block the port.
bool port_taken(const Tunnel *t, int port)
{
    for (int i = 0; i < t->hop_count; i++) {
        const Hop &h = t->hops[i];
        if (h.via_previous && h.jump_port == port)
            return true;
        for (int f = 0; f < h.forward_count; f++)
            if (port_parse(h.forwards[f].listen) == port)
                return true;
    }
    return false;
}

}  // namespace

void tunnel_new_hop(const Tunnel *t, Hop *out)
{
    hop_init(out);
    text_copy(out->name, u"Hop " + text_number(t->hop_count + 1), TEXT_SHORT);
    if (t->hop_count == 0)
        return;
    out->via_previous = true;
    // With a jump port on 2222 and a forwarding listening on 2223, the new hop gets 2224.
    int port = JUMP_PORT_DEFAULT;
    while (port < 65535 && port_taken(t, port))
        port++;
    out->jump_port = port;
}

bool tunnel_can_move(const Tunnel *t, int index, int direction)
{
    int other = index + direction;
    return index >= 0 && index < t->hop_count && other >= 0 && other < t->hop_count;
}

bool tunnel_move_hop(Tunnel *t, int index, int direction)
{
    if (!tunnel_can_move(t, index, direction))
        return false;
    Hop tmp;
    memcpy(&tmp, &t->hops[index], sizeof(Hop));
    memcpy(&t->hops[index], &t->hops[index + direction], sizeof(Hop));
    memcpy(&t->hops[index + direction], &tmp, sizeof(Hop));
    // The swap may have put a hop that went through another one into first place. It becomes
    // direct, and the result lets the caller tell the user.
    bool fixed = t->hops[0].via_previous;
    t->hops[0].via_previous = false;
    for (int i = 1; i < t->hop_count; i++)
        if (t->hops[i].via_previous && t->hops[i].jump_port < 1)
            t->hops[i].jump_port = JUMP_PORT_DEFAULT;
    return fixed;
}

void tunnel_remove_hop(Tunnel *t, int index)
{
    if (index < 0 || index >= t->hop_count)
        return;
    // Freed before the later hops move down, because the first copy overwrites this slot.
    hop_free(&t->hops[index]);
    for (int i = index; i + 1 < t->hop_count; i++)
        memcpy(&t->hops[i], &t->hops[i + 1], sizeof(Hop));
    t->hop_count--;
    // After the move this slot still holds the bytes of the last hop; initialising it keeps two
    // slots from owning the same data.
    hop_init(&t->hops[t->hop_count]);
    t->hops[0].via_previous = false;
}

std::u16string hop_cell_text(const Tunnel *t, int index, int column, const char16_t *status)
{
    const Hop &h = t->hops[index];
    switch (column) {
    case HOP_COL_NUMBER:
        return text_number(index + 1);
    case HOP_COL_NAME:
        return h.name;
    case HOP_COL_TARGET: {
        char16_t target[TEXT_LONG];
        hop_target_text(&h, target, TEXT_LONG);
        std::u16string s = target;
        if (h.profile[0]) {
            // Only the part after the last backslash is shown: "Work\db" gives "(db)".
            std::u16string_view p = h.profile;
            size_t slash = p.rfind(u'\\');
            s += u"  (" + std::u16string(slash == p.npos ? p : p.substr(slash + 1)) + u")";
        }
        return s;
    }
    case HOP_COL_VIA:
        // The zero-based index equals the previous hop's number as shown to the user: index 2
        // gives "hop 2".
        if (index > 0 && h.via_previous)
            return u"hop " + text_number(index) + u", port " + text_number(h.jump_port);
        return u"direct";
    case HOP_COL_FORWARDS: {
        std::u16string s;
        for (int f = 0; f < h.forward_count; f++) {
            char16_t text[TEXT_LONG];
            forward_format(&h.forwards[f], text, TEXT_LONG);
            if (f)
                s += u",  ";
            s += text;
            if (h.forwards[f].comment[0])
                s += u" (" + std::u16string(h.forwards[f].comment) + u")";
        }
        return s;
    }
    case HOP_COL_STATUS:
        return status ? status : u"";
    default:
        return {};
    }
}

bool tunnel_has_own_commands(const Tunnel *t)
{
    if (t->tool_path[0])
        return true;
    for (int i = 0; i < t->hop_count; i++)
        if (t->hops[i].extra[0])
            return true;
    return false;
}

std::u16string tunnel_commands_question(const Tunnel *t)
{
    std::u16string s = u"Connect with these commands?\n\n";
    for (int i = 0; i < t->hop_count; i++) {
        char16_t line[HOP_ARGS_SIZE + TEXT_LONG];
        // The result is not needed: for a hop whose arguments cannot be built, the line holds the
        // error text instead.
        hop_command_preview(t, i, line, sizeof line / sizeof line[0]);
        if (i)
            s += u"\n";
        s += line;
    }
    return s;
}
