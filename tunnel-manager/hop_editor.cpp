/*
 * Turns the hop editor's typed texts into a forwarding and checks an edited hop before it is
 * accepted. forward_from_texts and hop_validate stop at the first problem they find, put a message
 * and the field it belongs to into a HopProblem and return false. hop_validate reaches the file
 * system and the user only through the callbacks in HopCheckOps, so its order of checks is also
 * the order in which questions appear. hop_import_localhost rewrites a pasted hop so that it goes
 * through the previous one; hop_validate later checks the jump port set there.
 */
#include "tunnel-manager/hop_editor.h"

#include "tunnel-manager/tunnel_text.h"

namespace {

// forward_from_texts uses its type number as the index here, so swapping entries would turn one
// choice into another.
constexpr ForwardType TYPES[] = {ForwardType::Local, ForwardType::Remote, ForwardType::Dynamic};

// Returns false so that a check can report and leave in one statement. The problem is written only
// on failure; after a success it holds whatever it held before.
bool fail(HopProblem *p, std::u16string message, HopField field)
{
    p->message = std::move(message);
    p->field = field;
    return false;
}

// "host:port" with a host before the last colon and 1..65535 after it.
bool destination_valid(std::u16string_view d)
{
    // The last colon counts, so "::1:80" splits into host "::1" and port "80"; ":80" has no host
    // and is refused.
    size_t colon = d.rfind(u':');
    if (colon == std::u16string_view::npos || colon == 0)
        return false;
    std::u16string_view port = d.substr(colon + 1);
    // Five digits at most keep the value within 99999, so the sum below cannot overflow an int.
    // "00080" passes as 80, "000080" does not.
    if (port.empty() || port.size() > 5)
        return false;
    int value = 0;
    for (char16_t c : port) {
        if (c < u'0' || c > u'9')
            return false;
        value = value * 10 + (c - u'0');
    }
    return value >= 1 && value <= 65535;
}

}  // namespace

bool forward_from_texts(int type_index, const char16_t *listen, const char16_t *destination,
                        const char16_t *comment, Forward *out, HopProblem *problem)
{
    out->type = type_index >= 0 && type_index < 3 ? TYPES[type_index] : ForwardType::Local;
    // The output is filled before the checks, so it has changed even when false is returned. The
    // checks then judge the trimmed and cut texts, which are the ones that would be kept.
    text_copy(out->listen, text_trimmed(listen), TEXT_SHORT);
    text_copy(out->destination, text_trimmed(destination), TEXT_SHORT);
    text_copy(out->comment, text_trimmed(comment), TEXT_SHORT);
    if (port_parse(out->listen) < 0)
        return fail(problem, u"Enter the listening port, e.g. \"3320\" or \"127.0.0.1:3320\".",
                    HopField::Listen);
    // A dynamic forwarding has no fixed destination. Dropping the typed one also lets
    // hop_has_forward find two dynamic entries with the same listen text equal.
    if (out->type == ForwardType::Dynamic) {
        out->destination[0] = 0;
        return true;
    }
    if (!destination_valid(out->destination))
        return fail(problem, u"Enter the destination as host:port, e.g. \"127.0.0.1:3306\".",
                    HopField::Destination);
    return true;
}

bool hop_has_forward(const Hop *h, const Forward *f)
{
    for (int i = 0; i < h->forward_count; i++) {
        const Forward &g = h->forwards[i];
        if (g.type == f->type && std::u16string_view(g.listen) == f->listen &&
            std::u16string_view(g.destination) == f->destination)
            return true;
    }
    return false;
}

const char16_t *hop_question_text(HopQuestion q)
{
    return q == HopQuestion::MissingProfile
               ? u"The session profile file does not exist. Use it anyway?"
               : u"The private key file does not exist. Use it anyway?";
}

bool hop_validate(const Tunnel *t, int index, Hop *edited, const char16_t *port_text,
                  const HopCheckOps *ops, HopProblem *problem)
{
    // A profile takes the place of a host, so the host may stay empty here. The question is put
    // only when the file is missing.
    if (edited->profile[0]) {
        if (!ops->file_exists(ops->ctx, edited->profile) &&
            !ops->ask(ops->ctx, HopQuestion::MissingProfile))
            return fail(problem, u"", HopField::None);
    } else if (!edited->host[0]) {
        return fail(problem, u"Enter a host name or choose a session profile.", HopField::Host);
    }
    // An empty Port field passes whatever edited->port holds, while a typed 0 is refused.
    if (!text_trimmed(port_text).empty() && (edited->port < 1 || edited->port > 65535))
        return fail(problem, u"The port must be between 1 and 65535.", HopField::Port);
    // The first hop has no previous one, so its flag is ignored and index - 1 below stays valid.
    if (index > 0 && edited->via_previous) {
        if (edited->jump_port < 1 || edited->jump_port > 65535)
            return fail(problem,
                        u"Enter the local port (1-65535) that the previous hop forwards to this "
                        u"hop's host.",
                        HopField::JumpPort);
        const Hop &prev = t->hops[index - 1];
        for (int i = 0; i < prev.forward_count; i++) {
            const Forward &f = prev.forwards[i];
            // A remote forwarding listens at the far end and cannot take the local port, so it is
            // skipped.
            if (f.type != ForwardType::Remote && port_parse(f.listen) == edited->jump_port) {
                // Hops are shown counted from 1, so index is the previous hop's number: for index
                // 2 the message names hop 2, which is hops[1].
                std::u16string n = text_number(index);
                return fail(problem,
                            u"Hop " + n + u" already has a forwarding on port " +
                                text_number(edited->jump_port) + u" (" + f.destination +
                                u"). The Tunnel Manager creates the forwarding to this hop by "
                                u"itself, so remove that entry from hop " +
                                n + u" or choose another local port.",
                            HopField::JumpPort);
            }
        }
        char16_t host[TEXT_SHORT];
        // The effective host is asked for because a hop with a profile passed the first check even
        // with its own host empty.
        hop_effective_target(edited, host, TEXT_SHORT, nullptr, nullptr, 0);
        if (!host[0])
            return fail(problem,
                        u"Enter the host this hop connects to (as seen from the previous hop).",
                        HopField::Host);
    }
    // Placed after the field checks, so a hop they refuse does not raise this question first.
    if (edited->key_file[0] && !ops->file_exists(ops->ctx, edited->key_file) &&
        !ops->ask(ops->ctx, HopQuestion::MissingKey))
        return fail(problem, u"", HopField::None);
    if (!edited->name[0])
        text_copy(edited->name, u"Hop " + text_number(index + 1), TEXT_SHORT);
    return true;
}

std::u16string hop_import_localhost(int index, Hop *imported)
{
    if (index < 1 || imported->port < 1 ||
        !(text_equal_nocase(imported->host, u"127.0.0.1") ||
          text_equal_nocase(imported->host, u"localhost")))
        return {};
    // The numbers are turned into text before the fields below are cleared.
    std::u16string port = text_number(imported->port), prev = text_number(index);
    std::u16string text =
        u"This command connects to 127.0.0.1:" + port + u", probably through a forwarding of hop " +
        prev + u".\n\nEnter the real target host of this hop in \"Host\" and " + port +
        u" as local port of \"Connect through the previous hop\"; the Tunnel Manager then adds "
        u"the forwarding to hop " +
        prev + u" itself (remove it there if it is listed).";
    imported->via_previous = true;
    imported->jump_port = imported->port;
    imported->host[0] = 0;
    imported->port = 0;
    return text;
}
