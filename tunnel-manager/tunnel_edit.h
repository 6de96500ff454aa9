// Changes the window makes to a tunnel's hop list (a new hop, moving, removing), the texts of
// the hop list's cells, and the question asked before a file's own commands run.
#pragma once

#include <string>

#include "tunnel-manager/tunnel_model.h"

enum HopColumn : int {
    HOP_COL_NUMBER,
    HOP_COL_NAME,
    HOP_COL_TARGET,
    HOP_COL_VIA,
    HOP_COL_FORWARDS,
    HOP_COL_STATUS,
    HOP_COL_COUNT,
};

// An empty hop for slot hop_count named "Hop %d"; after hop 1 it goes through the previous
// hop on the first port from 2222 that no hop jumps on and no forwarding listens on.
void tunnel_new_hop(const Tunnel *t, Hop *out);
// Swaps hop index with its neighbour in direction -1 or +1; true when the hop now first had to
// become direct. Every later hop through its previous one without a port gets 2222.
bool tunnel_move_hop(Tunnel *t, int index, int direction);
bool tunnel_can_move(const Tunnel *t, int index, int direction);
void tunnel_remove_hop(Tunnel *t, int index);

// The cell texts of row index; status is the hop's state text (empty when off).
std::u16string hop_cell_text(const Tunnel *t, int index, int column, const char16_t *status);

// True when the tunnel names its own tool or a hop carries extra options: those come from the
// file, so opening it must not run them unasked.
bool tunnel_has_own_commands(const Tunnel *t);
// "Connect with these commands?\n\n" and each hop's command preview on a line of its own.
std::u16string tunnel_commands_question(const Tunnel *t);
