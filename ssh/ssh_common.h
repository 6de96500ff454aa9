// Helpers several layers share: terminal modes, comma lists, channel ids, message names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/marshal.h"
#include "utils/ptrlen.h"

struct Conf;
struct Seat;
struct strbuf;
struct tree234;
struct RsaKey;

enum : int {
    TTYMODE_CHAR = 0,
    TTYMODE_BOOL = 1,
};
enum : int {
    TTYMODE_ISPEED = 256,
    TTYMODE_OSPEED = 257,
    TTYMODE_LIMIT = 258,
};

struct TerminalModeInfo {
    const char *name;
    int opcode;
    int type;
};
extern const TerminalModeInfo ssh_ttymodes[];
extern const size_t ssh_ttymodes_count;

struct TerminalModeSet {
    bool have_mode[TTYMODE_LIMIT];
    uint32_t mode_val[TTYMODE_LIMIT];
};

TerminalModeSet ttymodes_from_conf(Seat *seat, Conf *conf);
void ttymodes_write(ByteSink *bs, int ssh_version, TerminalModeSet modes);
TerminalModeSet ttymodes_read(ByteSource *src, int ssh_version);

void commasep_add(strbuf *buf, const char *word);
void commasep_add_ptrlen(strbuf *buf, ptrlen word);
bool commasep_next_word(ptrlen *list, ptrlen *word);

// The lowest free id of 256 or more; the tree holds records sorted by the uint32 id at offset.
unsigned alloc_channel_id(tree234 *channels, size_t id_offset);

const char *ssh1_message_name(int type);
const char *ssh2_message_name(int kexctx, int authctx, int type);

void ssh1_session_id(unsigned char out[16], const unsigned char cookie[8], const RsaKey *hostkey,
                     const RsaKey *servkey);
