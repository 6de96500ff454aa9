/*
 * Owns the memory of a tunnel's configuration and moves it between memory and its text file.
 * tunnel_load reads sections and keys line by line and brings the numbers into range once the file
 * is read; tunnel_save writes the same keys back, so a key added to one belongs in the other. Each
 * Hop owns a malloc'ed array of forwards, which is why hops are copied and freed through the
 * functions here and must be initialised first. When a hop leaves host, port or user open,
 * hop_effective_target fills them from the profile file it names.
 */
#include "tunnel-manager/tunnel_model.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "tunnel-manager/tunnel_platform.h"
#include "tunnel-manager/tunnel_text.h"

namespace {

constexpr int FORWARDS_FIRST_CAPACITY = 8;
constexpr size_t FORWARD_VALUE_MAX = 1023;

enum class Section {
    None,
    Tunnel,
    Hop,
    Ignored,
};

// Calls take(line) for every line split at LF, without one trailing CR, trimmed, and neither
// empty nor a comment.
template <typename Take> void for_each_line(std::u16string_view text, Take take)
{
    while (!text.empty()) {
        size_t lf = text.find(u'\n');
        std::u16string_view line = text.substr(0, lf);
        // Without a further line feed the rest was the last line, and the empty view ends the
        // loop.
        text = lf == std::u16string_view::npos ? std::u16string_view() : text.substr(lf + 1);
        if (!line.empty() && line.back() == u'\r')
            line.remove_suffix(1);
        line = text_trimmed(line);
        if (line.empty() || line.front() == u';' || line.front() == u'#')
            continue;
        take(line);
    }
}

// Only the first character decides: "yes", "True" and "10" are true, while "on" and an empty value
// are false.
bool parse_bool(std::u16string_view v)
{
    if (v.empty())
        return false;
    char16_t c = v.front();
    return c == u'1' || c == u'y' || c == u'Y' || c == u't' || c == u'T';
}

// Sets one field from one line of a [Hop] section. Unknown keys are ignored and a repeated key
// overwrites the earlier value, except Forward, where each valid line adds an entry.
void hop_key(Hop *h, std::u16string_view key, std::u16string_view value)
{
    auto is = [&](std::u16string_view name) { return text_equal_nocase(key, name); };
    if (is(u"Name")) {
        text_copy(h->name, value, TEXT_SHORT);
    } else if (is(u"Profile")) {
        text_copy(h->profile, value, TEXT_LONG);
    } else if (is(u"Host")) {
        text_copy(h->host, value, TEXT_SHORT);
    } else if (is(u"Port")) {
        h->port = text_to_int(value);
    } else if (is(u"User")) {
        text_copy(h->user, value, TEXT_SHORT);
    } else if (is(u"KeyFile")) {
        text_copy(h->key_file, value, TEXT_LONG);
    } else if (is(u"ViaPrevious")) {
        h->via_previous = parse_bool(value);
    } else if (is(u"JumpPort")) {
        h->jump_port = text_to_int(value);
    } else if (is(u"Extra")) {
        text_copy(h->extra, value, TEXT_LONG);
    } else if (is(u"Forward")) {
        // forward_parse needs text that ends in NUL, which a view into the file's text does not.
        std::u16string v(value);
        Forward f;
        if (forward_parse(v.c_str(), &f))
            hop_add_forward(h, &f);
    }
}

// Up to the next "|" (or the end) from *rest, cut to the field's capacity.
std::u16string_view take_field(std::u16string_view *rest, bool *more)
{
    size_t bar = rest->find(u'|');
    std::u16string_view field = rest->substr(0, bar);
    *more = bar != std::u16string_view::npos;
    *rest = *more ? rest->substr(bar + 1) : std::u16string_view();
    return field;
}

void set_profile_user(ProfileTarget *t, std::u16string_view user)
{
    text_copy(t->user, user, TEXT_SHORT);
}

// The profile reader's own unescape: "\\" is one backslash, "\n" and "\r" a blank.
std::u16string profile_unescape(std::u16string_view v)
{
    std::u16string out;
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] == u'\\' && i + 1 < v.size()) {
            char16_t next = v[i + 1];
            if (next == u'\\') {
                out += u'\\';
                // Skipping the second character keeps it from starting an escape of its own: two
                // backslashes followed by n give one backslash and an n, not a blank. Other
                // sequences and a lone backslash at the end are kept as they are.
                i++;
                continue;
            }
            if (next == u'n' || next == u'r') {
                out += u' ';
                i++;
                continue;
            }
        }
        out += v[i];
    }
    return out;
}

}  // namespace

// Overwrites the hop without freeing its forwards, so it is for raw memory or a hop whose array is
// already gone. All zero means no array, no entries and no capacity.
void hop_init(Hop *h)
{
    std::memset(h, 0, sizeof(*h));
}

void hop_free(Hop *h)
{
    // The hop is initialised again afterwards, so it can be reused or freed a second time.
    std::free(h->forwards);
    hop_init(h);
}

// Deep copy. The destination must be initialised, since its old forwards are freed first.
void hop_copy(Hop *dst, const Hop *src)
{
    if (dst == src)
        return;
    hop_free(dst);
    std::memcpy(dst, src, sizeof(*dst));
    // After the memcpy this still points at the source's array. Clearing the pointer and both
    // counts makes hop_add_forward allocate a separate one, so that the two hops never free the
    // same memory.
    dst->forwards = nullptr;
    dst->forward_count = 0;
    dst->forward_capacity = 0;
    for (int i = 0; i < src->forward_count; i++)
        hop_add_forward(dst, &src->forwards[i]);
}

void hop_add_forward(Hop *h, const Forward *f)
{
    if (h->forward_count == h->forward_capacity) {
        // The capacity goes 0, 8, 16, 32 and so on; the first realloc gets a null pointer and acts
        // as malloc.
        int capacity = h->forward_capacity ? h->forward_capacity * 2 : FORWARDS_FIRST_CAPACITY;
        auto *grown = static_cast<Forward *>(
            std::realloc(h->forwards, static_cast<size_t>(capacity) * sizeof(Forward)));
        // The result is checked before it replaces the pointer, so when memory runs out the old
        // array stays valid and the hop is unchanged.
        if (!grown)
            return;
        h->forwards = grown;
        h->forward_capacity = capacity;
    }
    h->forwards[h->forward_count++] = *f;
}

void hop_remove_forward(Hop *h, int index)
{
    if (index < 0 || index >= h->forward_count)
        return;
    // The ranges overlap, hence memmove. For the last entry the length is 0. The capacity stays as
    // it was, ready for the next addition.
    std::memmove(&h->forwards[index], &h->forwards[index + 1],
                 static_cast<size_t>(h->forward_count - index - 1) * sizeof(Forward));
    h->forward_count--;
}

void tunnel_init(Tunnel *t)
{
    std::memset(t, 0, sizeof(*t));
    // The one default that is not zero; a file without an AutoReconnect key therefore loads with
    // it on.
    t->auto_reconnect = true;
}

void tunnel_free(Tunnel *t)
{
    // Goes over every slot, not just the first hop_count, so unused hops must be initialised too,
    // as tunnel_init leaves them.
    for (Hop &h : t->hops)
        hop_free(&h);
    tunnel_init(t);
}

void tunnel_copy(Tunnel *dst, const Tunnel *src)
{
    if (dst == src)
        return;
    tunnel_free(dst);
    dst->auto_reconnect = src->auto_reconnect;
    text_copy(dst->tool_path, src->tool_path, TEXT_LONG);
    dst->hop_count = src->hop_count;
    for (int i = 0; i < src->hop_count; i++)
        hop_copy(&dst->hops[i], &src->hops[i]);
}

bool tunnel_load(Tunnel *t, const char16_t *path, char16_t *msg, size_t msg_size)
{
    // The file is read before the tunnel is emptied, so a failed read leaves the current
    // configuration as it was.
    std::optional<std::u16string> text = text_file_read(path, false, msg, msg_size);
    if (!text)
        return false;
    tunnel_free(t);
    Section section = Section::None;
    bool dropped = false;
    for_each_line(*text, [&](std::u16string_view line) {
        if (line.front() == u'[') {
            // In "[Hop]" the bracket is at 4, which gives length 3 and the name Hop. Without a
            // closing bracket the length runs past the end and substr takes the rest of the line.
            std::u16string_view name = line.substr(1, line.find(u']') - 1);
            if (text_equal_nocase(name, u"Tunnel")) {
                section = Section::Tunnel;
            } else if (text_equal_nocase(name, u"Hop")) {
                if (t->hop_count < TUNNEL_MAX_HOPS) {
                    hop_init(&t->hops[t->hop_count++]);
                    section = Section::Hop;
                } else {
                    dropped = true;
                    // The keys of a surplus hop must go nowhere; with the section left at Hop they
                    // would overwrite the last hop that was loaded.
                    section = Section::Ignored;
                }
            } else {
                section = Section::Ignored;
            }
            return;
        }
        // The first "=" splits, so a value may contain more of them.
        size_t eq = line.find(u'=');
        if (eq == std::u16string_view::npos)
            return;
        std::u16string_view key = text_trimmed(line.substr(0, eq));
        std::u16string_view value = text_trimmed(line.substr(eq + 1));
        if (section == Section::Tunnel) {
            if (text_equal_nocase(key, u"AutoReconnect"))
                t->auto_reconnect = parse_bool(value);
            else if (text_equal_nocase(key, u"Tarko"))
                text_copy(t->tool_path, value, TEXT_LONG);
        } else if (section == Section::Hop) {
            // Section::Hop is set only after hop_count was raised, so the index is never below 0.
            hop_key(&t->hops[t->hop_count - 1], key, value);
        }
    });
    // The first hop has no previous one to go through, whatever the file says.
    if (t->hop_count > 0)
        t->hops[0].via_previous = false;
    // Done after the last line because ViaPrevious and JumpPort may come in either order. A port
    // out of range becomes 0, which hop_effective_target takes as not set.
    for (int i = 0; i < t->hop_count; i++) {
        Hop &h = t->hops[i];
        if (h.port < 0 || h.port > 65535)
            h.port = 0;
        if (h.via_previous && (h.jump_port < 1 || h.jump_port > 65535))
            h.jump_port = JUMP_PORT_DEFAULT;
    }
    if (dropped)
        text_copy(msg, u"Only the first " + text_number(TUNNEL_MAX_HOPS) + u" hops were loaded.",
                  msg_size);
    else if (msg)
        text_copy(msg, u"", msg_size);
    return true;
}

bool tunnel_save(const Tunnel *t, const char16_t *path, char16_t *msg, size_t msg_size)
{
    // The whole text is built in memory first. The appends are not checked one by one; a failure
    // shows in buf.failed, which is tested once before the file is touched.
    WBuf buf{};
    wbuf_append(&buf, u"; Vantu Larimon tunnel configuration (vantulr-tunnel.exe)\r\n");
    wbuf_append(&buf, u"; Forward=<L|R|D>|<[address:]port>|<host:port>|<comment>\r\n");
    wbuf_append(&buf, u"[Tunnel]\r\n");
    wbuf_append_key_value(&buf, u"AutoReconnect", t->auto_reconnect ? u"1" : u"0");
    if (t->tool_path[0])
        wbuf_append_key_value(&buf, u"Tarko", t->tool_path);
    for (int i = 0; i < t->hop_count; i++) {
        const Hop &h = t->hops[i];
        wbuf_append(&buf, u"\r\n[Hop]\r\n");
        wbuf_append_key_value(&buf, u"Name", h.name);
        wbuf_append_key_value(&buf, u"Profile", h.profile);
        wbuf_append_key_value(&buf, u"Host", h.host);
        wbuf_append_key_value(&buf, u"Port", text_number(h.port));
        wbuf_append_key_value(&buf, u"User", h.user);
        wbuf_append_key_value(&buf, u"KeyFile", h.key_file);
        wbuf_append_key_value(&buf, u"ViaPrevious", h.via_previous ? u"1" : u"0");
        // A hop that does not go through the previous one is saved with 0. If ViaPrevious is later
        // set to 1 by hand, loading replaces that 0 with the default.
        wbuf_append_key_value(&buf, u"JumpPort", text_number(h.via_previous ? h.jump_port : 0));
        wbuf_append_key_value(&buf, u"Extra", h.extra);
        for (int j = 0; j < h.forward_count; j++) {
            const Forward &f = h.forwards[j];
            // The enum's value is the letter itself, the one forward_parse casts back when
            // loading.
            std::u16string v(1, static_cast<char16_t>(f.type));
            v += u'|';
            v += f.listen;
            v += u'|';
            v += f.destination;
            v += u'|';
            v += f.comment;
            // The comment stands last, so the cut takes from it before it reaches the addresses.
            wbuf_append_key_value(&buf, u"Forward", std::u16string_view(v).substr(0, FORWARD_VALUE_MAX));
        }
    }
    if (buf.failed) {
        wbuf_free(&buf);
        text_copy(msg, u"Out of memory.", msg_size);
        return false;
    }
    std::string bytes = wide_to_utf8(std::u16string_view(buf.data, buf.length));
    // The bytes are a copy of their own, so the buffer can go before the file is written.
    wbuf_free(&buf);
    unsigned long error = 0;
    TfileStatus status = tfile_replace(path, bytes, &error);
    std::u16string p(path);
    // Only a failed creation is reported with the name of the temporary file; other failures name
    // the target.
    if (status == TfileStatus::CreateFailed) {
        text_copy(msg, u"Cannot write \"" + p + u".tmp\" (error " + text_number(error) + u").",
                  msg_size);
        return false;
    }
    if (status != TfileStatus::Ok) {
        text_copy(msg, u"Cannot save \"" + p + u"\" (error " + text_number(error) + u").", msg_size);
        return false;
    }
    text_copy(msg, u"", msg_size);
    return true;
}

// Reads "L|8080|db:5432|main" into type, listen, destination and comment. Fields that are absent
// stay empty, as in "D|1080". Only a listen address is required; a missing destination does not
// make it fail. On false the forward may be partly filled.
bool forward_parse(const char16_t *text, Forward *f)
{
    std::memset(f, 0, sizeof(*f));
    std::u16string_view v(text);
    if (v.empty())
        return false;
    // Lower-case letters are accepted. Only the first character counts, so "local|8080|db:22" is
    // read as L.
    char16_t letter = v.front() >= u'a' && v.front() <= u'z' ? v.front() - 32 : v.front();
    if (letter != u'L' && letter != u'R' && letter != u'D')
        return false;
    size_t bar = v.find(u'|');
    if (bar == std::u16string_view::npos)
        return false;
    f->type = static_cast<ForwardType>(letter);
    std::u16string_view rest = v.substr(bar + 1);
    bool more = true;
    text_copy(f->listen, take_field(&rest, &more), TEXT_SHORT);
    text_trim(f->listen);
    if (more) {
        text_copy(f->destination, take_field(&rest, &more), TEXT_SHORT);
        text_trim(f->destination);
    }
    // The comment is the whole remainder, so it may contain "|" itself.
    if (more)
        text_copy(f->comment, rest, TEXT_SHORT);
    return f->listen[0] != 0;
}

// Gives "D 1080 (SOCKS)" for a dynamic forward, which has no destination to show, and "L 8080 →
// db:5432" for the others.
void forward_format(const Forward *f, char16_t *out, size_t size)
{
    std::u16string s;
    if (f->type == ForwardType::Dynamic) {
        s = u"D " + std::u16string(f->listen) + u" (SOCKS)";
    } else {
        s = std::u16string(1, static_cast<char16_t>(f->type)) + u" " + f->listen + u" \u2192 " +
            f->destination;
    }
    text_copy(out, s, size);
}

int port_parse(const char16_t *text)
{
    std::u16string_view v(text ? text : u"");
    size_t colon = v.rfind(u':');
    if (colon != std::u16string_view::npos)
        v = v.substr(colon + 1);
    // At most five digits keep the value at 99999 or below, so it cannot overflow; leading zeros
    // count, so "000080" is refused.
    if (v.empty() || v.size() > 5)
        return -1;
    int value = 0;
    for (char16_t c : v) {
        if (c < u'0' || c > u'9')
            return -1;
        value = value * 10 + (c - u'0');
    }
    return value >= 1 && value <= 65535 ? value : -1;
}

bool profile_read(const char16_t *path, ProfileTarget *target)
{
    // Cleared before the read, so on failure the caller finds empty texts and port 0.
    std::memset(target, 0, sizeof(*target));
    std::optional<std::u16string> text = text_file_read(path, true, nullptr, 0);
    if (!text)
        return false;
    bool in_session = false;
    for_each_line(*text, [&](std::u16string_view line) {
        if (line.front() == u'[') {
            in_session = text_starts_nocase(line, u"[Vantu Session]");
            return;
        }
        size_t eq = line.find(u'=');
        if (!in_session || eq == std::u16string_view::npos)
            return;
        std::u16string_view key = line.substr(0, eq);
        std::u16string value = profile_unescape(line.substr(eq + 1));
        if (text_equal_nocase(key, u"HostName")) {
            // HostName may carry a user: ops@srv gives user ops and host srv. That user only fills
            // a gap, while UserName overwrites it, so a non-empty UserName wins whichever line
            // comes first.
            size_t at = value.rfind(u'@');
            if (at != std::u16string::npos) {
                if (!target->user[0])
                    set_profile_user(target, std::u16string_view(value).substr(0, at));
                text_copy(target->host, std::u16string_view(value).substr(at + 1), TEXT_SHORT);
            } else {
                text_copy(target->host, value, TEXT_SHORT);
            }
        } else if (text_equal_nocase(key, u"PortNumber")) {
            target->port = text_to_int(value);
        } else if (text_equal_nocase(key, u"UserName")) {
            if (!value.empty())
                set_profile_user(target, value);
        }
    });
    std::memset(text->data(), 0, text->size() * sizeof(char16_t));
    return true;
}

// Works out each value on its own: the hop's entry first, then the profile's, and for the port at
// last PORT_DEFAULT. A hop with host db, port 0 and no user, whose profile has port 2222 and user
// ops, gives db, 2222 and ops. Outputs passed as null are skipped.
void hop_effective_target(const Hop *h, char16_t *host, size_t host_size, int *port,
                          char16_t *user, size_t user_size)
{
    ProfileTarget p{};
    // The file is read only when the hop leaves something open. If the read fails, p stays zeroed,
    // so host and user may come out empty.
    if (h->profile[0] && (!h->host[0] || h->port == 0 || !h->user[0]))
        profile_read(h->profile, &p);
    if (host)
        text_copy(host, h->host[0] ? h->host : p.host, host_size);
    if (port)
        *port = h->port > 0 ? h->port : p.port > 0 ? p.port : PORT_DEFAULT;
    if (user)
        text_copy(user, h->user[0] ? h->user : p.user, user_size);
}

// Gives "ops@db:2222", without the "ops@" when no user is known and with "?" in place of an
// unknown host. It may read the profile file on each call.
void hop_target_text(const Hop *h, char16_t *out, size_t size)
{
    char16_t host[TEXT_SHORT], user[TEXT_SHORT];
    int port = 0;
    hop_effective_target(h, host, TEXT_SHORT, &port, user, TEXT_SHORT);
    std::u16string s(user);
    if (user[0])
        s += u'@';
    s += host[0] ? host : u"?";
    s += u':';
    s += text_number(port);
    text_copy(out, s, size);
}
