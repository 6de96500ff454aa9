// The text of a seat's security question as one box shows it: the paragraphs and emphasised
// lines, each followed by a blank line, with the trailing line ends removed.
#pragma once

struct DialogText;

struct DialogTextJoined {
    char *text;     // new
    char *caption;  // new; "" without a title
    char *heading;  // new, or null without a heading
};
DialogTextJoined dialog_text_join(const DialogText *dt);
void dialog_text_joined_free(DialogTextJoined *j);
