// Whether a choice is exposed to prefix truncation before strict key exchange, and whether
// another cipher order would avoid it.
#include "crypto/cipher.h"
#include "crypto/mac.h"
#include "ssh/kexinit.h"
#include "ssh/ssh_msg.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/strbuf.h"

// Judges one direction alone, so callers ask twice. The result is a name to show the user, or null
// when strict key exchange is on, there is no cipher, or the combination is not affected.
const char *terrapin_vulnerable_cipher(bool strict_kex, const KexDirection *dir)
{
    if (strict_kex || !dir->cipher)
        return nullptr;
    if (dir->cipher == &ssh2_chacha20_poly1305)
        return "ChaCha20-Poly1305";
    // Both conditions are needed: a CBC cipher whose MAC is not in ETM mode gives null.
    if ((dir->cipher->flags & CIPHER_FLAG_CBC) && dir->etm_mode)
        return "a CBC-mode cipher in OpenSSH ETM mode";
    return nullptr;
}

namespace {

// The byte of a cookie that is never sent.
constexpr unsigned char UNSENT_COOKIE_BYTE = 0x78;

// Moves ChaCha20-Poly1305 to just below the divider; false when it is not above it.
bool move_chacha_below_divider(Conf *conf)
{
    // Positions in the preference list, with -1 for an entry not found; a lower position is
    // preferred.
    int divider = -1, chacha = -1;
    for (int i = 0; i < CIPHER_MAX; i++) {
        int value = conf_get_int_int(conf, CONF_Cipher, i);
        if (value == CIPHER_WARN)
            divider = i;
        else if (value == CIPHER_CHACHA20)
            chacha = i;
    }
    if (chacha < 0 || divider < 0 || chacha > divider)
        return false;
    // With ChaCha20 at 1 and the divider at 3, entries 2 and 3 move up to 1 and 2, and ChaCha20
    // takes 3, just below the divider now at 2.
    for (int i = chacha; i < divider; i++)
        conf_set_int_int(conf, CONF_Cipher, i, conf_get_int_int(conf, CONF_Cipher, i + 1));
    conf_set_int_int(conf, CONF_Cipher, divider, CIPHER_CHACHA20);
    return true;
}

bool newly_below(bool now, bool before)
{
    return now && !before;
}

}  // namespace

// Replays the negotiation against the server's real KEXINIT with a reordered copy of the settings.
// The caller's settings and choice are left as they were.
bool terrapin_avoidable(const KexinitParams *params, ptrlen server_kexinit, const KexChoice *real)
{
    Conf *conf = conf_copy(params->conf);
    bool avoidable = false;
    if (move_chacha_below_divider(conf)) {
        KexinitParams p = *params;
        p.conf = conf;
        p.host_cas = kexinit_host_ca_tree_new();
        strbuf *ours = strbuf_new();
        put_byte(ours, SSH2_MSG_KEXINIT);
        put_padding(ours, KEXINIT_COOKIE_LEN, UNSENT_COOKIE_BYTE);
        KexinitLists lists = {};
        kexinit_write_lists(&ours->sink, &lists, &p);
        put_bool(ours, false);
        put_uint32(ours, 0);

        KexChoice sim = *real;
        KexinitScanResult r = kexinit_scan(ptrlen_of(ours), server_kexinit, false,
                                           params->first_time, &lists, &sim, nullptr, nullptr);
        // The other order counts only if it still negotiates, brings no warning the real choice
        // lacked, and leaves neither direction affected.
        avoidable = r.success && !newly_below(sim.warn_kex, real->warn_kex) &&
                    !newly_below(sim.warn_hk, real->warn_hk) &&
                    !newly_below(sim.warn_cscipher, real->warn_cscipher) &&
                    !newly_below(sim.warn_sccipher, real->warn_sccipher) &&
                    !terrapin_vulnerable_cipher(sim.strict_kex, &sim.cs) &&
                    !terrapin_vulnerable_cipher(sim.strict_kex, &sim.sc);
        kexinit_lists_clear(&lists);
        strbuf_free(ours);
        kexinit_host_ca_tree_free(p.host_cas);
    }
    conf_destroy(conf);
    return avoidable;
}
