// The terminal window's platform services for the terminal: raw print jobs on the system's
// spooler and the caret blink time.
#pragma once

#include "terminal/term_links.h"
#include "windows/printing.h"

TermPlatform *win_term_platform();
