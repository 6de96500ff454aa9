// The security questions of the key exchange: weak algorithms, the 'Terrapin' exposure, a weak
// stored host-key type, and the host-key question itself. Each builds its DialogText and puts
// it to the seat.
#pragma once

#include <cstddef>

#include "settings/storage.h"
#include "utils/dialogtext.h"
#include "utils/prompts.h"
#include "utils/seat.h"

// Kinds of the weak-algorithm question.
enum WeakCryptoKind : int {
    WEAK_CRYPTO_BELOW_DIVIDER = 0,
    WEAK_CRYPTO_TERRAPIN = 1,
    WEAK_CRYPTO_TERRAPIN_AVOIDABLE = 2,  // reordering the cipher list would avoid it
};

// Help contexts of the host-key question, as seats and message boxes number them.
enum HostKeyHelp : int {
    HOSTKEY_HELP_ABSENT = 1,         // "errors-hostkey-absent"
    HOSTKEY_HELP_WRONG = 2,          // "errors-hostkey-wrong"
    HOSTKEY_HELP_CERT_MISMATCH = 6,  // "errors-cert-mismatch"
};

// The texts, new (free with dialog_text_free). descriptions are the seat's answer wordings.
// algtype is a description such as "key-exchange algorithm"; better lists the types above the
// warning threshold that are not stored.
DialogText *weak_crypto_text(const PromptDescriptions *descriptions, const char *algtype,
                             const char *algname, int kind);
DialogText *weak_hostkey_text(const PromptDescriptions *descriptions, const char *algname,
                              const char *const *better, size_t nbetter);

// What the host-key question shows.
struct HostKeyQuestion {
    const char *host;
    int port;
    const char *keytype_text;  // the key type as the fingerprint heading names it
    const char *keydisp;       // the key in OpenSSH one-line form
    char **fingerprints;       // indexed by FPTYPE_*
    bool certificate;
    int ca_count;              // applicable trusted authorities (certificates only)
    HostKeyCheck stored;       // HOSTKEY_ABSENT or HOSTKEY_DIFFERENT
};
// The question's text and help context.
DialogText *hostkey_question_text(const PromptDescriptions *descriptions,
                                  const HostKeyQuestion *q, int *helpctx);

// Build the text and call the seat's question; the seat's result is returned (SPRK_PENDING:
// the answer comes through callback).
SeatPromptResult weak_crypto_question(Seat *seat, const char *algtype, const char *algname,
                                      SeatAnswerFn callback, void *ctx, int kind);
SeatPromptResult weak_hostkey_question(Seat *seat, const char *algname,
                                       const char *const *better, size_t nbetter,
                                       SeatAnswerFn callback, void *ctx);
