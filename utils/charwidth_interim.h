// Display widths for the control-character filter until the character-set module's char_width
// and char_width_cjk are in the tree: controls -1, a few combining ranges 0, the main wide
// blocks 2, everything else 1. Replace the calls with char_width / char_width_cjk.
#pragma once

int interim_char_width(unsigned c);
int interim_char_width_cjk(unsigned c);
