// A pasted tool command line turned into a hop.
#pragma once

#include <string>
#include <vector>

#include "tunnel-manager/tunnel_model.h"

// The hop (initialised) is emptied first. True when a target was found: a host argument, or
// at least a profile.
bool import_command(Hop *h, const char16_t *text);
bool import_args(Hop *h, const std::vector<std::u16string> &args, size_t first);
// Appends one argument to the extra options, quoted as the tool's command line needs it.
void extra_append(Hop *h, const char16_t *arg);
