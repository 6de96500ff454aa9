// SOCKS 5 helpers shared with tests.
#pragma once

#include "utils/ptrlen.h"

struct strbuf;

// HMAC-MD5 keyed with the password over the challenge: a new secret strbuf of 16 bytes.
strbuf *socks5_chap_response(ptrlen challenge, ptrlen password);
const char *socks5_reply_text(int code);
const char *socks5_method_name(int code);
