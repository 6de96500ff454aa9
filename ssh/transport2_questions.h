// Where the transport puts its security questions and the first exchange's host-key check.
#pragma once

#include "ssh/hostkey_verify.h"
#include "utils/prompts.h"
#include "utils/seat.h"

struct Ssh;

SeatPromptResult transport_weak_crypto_question(Seat *seat, const char *algtype,
                                                const char *algname, SeatAnswerFn callback,
                                                void *ctx, int kind);
// rows: indices of ssh2_hostkey_rows.
SeatPromptResult transport_weak_hostkey_question(Seat *seat, const char *algname,
                                                 const int *rows, int nrows,
                                                 SeatAnswerFn callback, void *ctx);
SeatPromptResult transport_hostkey_check_first(const HostKeyCheckParams *p, bool *cert_by_cache,
                                               SeatAnswerFn callback, void *ctx);
// True when the answer closed the connection.
bool transport_hostkey_check_answered(Ssh *ssh, SeatPromptResult spr, bool cert_by_cache);
