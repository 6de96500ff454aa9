// The seat and log policy through which the SSH back end talks to the worker, the
// configuration the explorer forces, and the received bytes of the SFTP channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/bufchain.h"
#include "utils/logpolicy.h"
#include "utils/seat.h"

struct Conf;

extern Seat explorer_seat;
extern LogPolicy explorer_log_policy;

// Unread channel bytes above this end the worker: no legal reply leaves this much unread.
constexpr size_t RECEIVED_DATA_MAX = size_t(64) << 20;

// The SFTP channel's bytes, filled by the seat's output and drained by sftp_recv_bytes.
bufchain *worker_received_data();

// Standard error text as one log line: CR and LF become one space (none at the line start or
// after a space); printable ASCII and bytes 0x80 and up are kept, other controls dropped.
std::string stderr_log_line(const void *data, size_t len);

// A question's caption and message text from its paragraphs.
std::string dialog_text_to_question(const DialogText *text, std::string *caption);

// Whether an event-log line says the connection runs over another window's shared connection.
bool eventlog_line_is_shared(const char *line);

// The settings forced for an SFTP session (user from the host name, SSH-2 only, no forwarding,
// the subsystem with its fallback command, no log file, sharing as a downstream only).
void conf_prepare_for_sftp(Conf *conf);
// Sharing on, as a downstream only: the explorer may join a connection but never offers its own.
void conf_share_as_downstream(Conf *conf);

extern const char SFTP_FALLBACK_COMMAND[];

// What the three sent questions carry.
struct YesNoQuestion {
    std::string caption;
    std::string text;
    bool three_buttons;
};

// Message-box results the questions give back.
enum : intptr_t { ANSWER_YES = 6, ANSWER_NO = 7, ANSWER_CANCEL = 2 };
