// The hop editor's checks: a forwarding typed into its fields, and the checks on OK in their
// order. The questions the checks ask go through a callback, so the dialog and the tests share
// one sequence.
#pragma once

#include <string>

#include "tunnel-manager/tunnel_model.h"

enum class HopField {
    None,
    Name,
    Host,
    Port,
    JumpPort,
    Listen,
    Destination,
};

struct HopProblem {
    std::u16string message;  // empty: no message (a question was answered No)
    HopField field;
};

// Type 0 local, 1 remote, 2 dynamic (anything else local); the texts are trimmed and cut.
bool forward_from_texts(int type_index, const char16_t *listen, const char16_t *destination,
                        const char16_t *comment, Forward *out, HopProblem *problem);
// A forwarding of the list equal in type, listen and destination (the comment aside).
bool hop_has_forward(const Hop *h, const Forward *f);

enum class HopQuestion {
    MissingProfile,  // "The session profile file does not exist. Use it anyway?"
    MissingKey,      // "The private key file does not exist. Use it anyway?"
};
struct HopCheckOps {
    bool (*file_exists)(void *ctx, const char16_t *path);
    bool (*ask)(void *ctx, HopQuestion question);  // true for Yes
    void *ctx;
};

// The checks after the pending forwarding, for the edited copy of hop index of t; port_text is
// the Port field as typed. On success an empty name has become "Hop %d".
bool hop_validate(const Tunnel *t, int index, Hop *edited, const char16_t *port_text,
                  const HopCheckOps *ops, HopProblem *problem);
const char16_t *hop_question_text(HopQuestion q);

// The message and port when the hop (index > 0, through the previous hop) was pasted as a
// command to 127.0.0.1 or localhost with a port; the hop then goes through the previous hop on
// that port with no host. Empty otherwise.
std::u16string hop_import_localhost(int index, Hop *imported);
