// Constant-time check, run under valgrind: the secret inputs are marked undefined, so any branch
// or memory address that depends on them is reported. Results are checked afterwards.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "crypto/mpint.h"
#include "utils/memory.h"

namespace {

// Counts wrong results, which decide the exit status. Dependence on secret data is reported by
// valgrind itself and is not counted here.
int failures = 0;

// Parses the text, then copies the value into nw words, so the caller sets the width and not the
// number of digits. X has 80 hex digits, 5 words of 64 bits, yet takes 32 words beside the
// modulus. The caller frees the result.
mp_int *hex(const char *text, size_t nw)
{
    mp_int *v = mp_parse_hex(text);
    mp_int *r = mp_alloc(nw);
    mp_copy_into(r, v);
    mp_free(v);
    return r;
}

// Marks the words of the number but not nw, so the word count stays public and code may branch on
// it. Call it after hex(), since parsing is not part of what is being checked.
void secret(mp_int *x)
{
    VALGRIND_MAKE_MEM_UNDEFINED(x->w, x->nw * sizeof(BignumInt));
}

// A result computed from undefined words is itself undefined, so it is marked defined first;
// otherwise the formatting and strcmp below would be reported as branches on secret data. The
// comparison is on text, so the wanted value must be in the form mp_format_hex gives.
void expect(const char *what, mp_int *x, const char *want)
{
    VALGRIND_MAKE_MEM_DEFINED(x->w, x->nw * sizeof(BignumInt));
    char *got = mp_format_hex(x);
    if (std::strcmp(got, want) != 0) {
        std::fprintf(stderr, "%s: got %s, want %s\n", what, got, want);
        failures++;
    }
    mem_free(got);
}

// Operands of RSA-2048 size, and their results from Python's integers.
const char M[] =
    "f175e2f5cd6071769e8fc46f79f05dc91bcac0255844ed7d38894270d110de9b9b7e1fcbe7958ae40d94dc48ef"
    "fe83251fb16fbd40cfb3f17a028a1f4d7ae5e45305061d3150724106563679812ea0961ee2df968277b361c519"
    "bacae5255352c514d4cf27d33e1f819e343e4eb203f77453dd0c77375270637fd70c5c0adc8e42a1100c41b7ec"
    "edaddff41fe205c70116a21c97d2214d993184ff8e78c9e782d1f8df81f311ccc529e0af3328b9152b56fcc490"
    "ee7d1c525f6896028fd2692a84c5442eefc6775d4bf09436d5462775430a78665e12e3c79cb095dbf600084ffd"
    "2d2bb4aad9be80359961e56c3583b4f1bc0f0ce1a8c32e9e3b2e77e0b93daf";
// Serves as the base, as the number to invert and as the divisor. At 320 bits it is far shorter
// than M, so its upper words are zero when it is held at full width.
const char X[] =
    "1792665ce17b794dcc9753703b52a73ec4b3ce43ac085d08f4b333339f54b1cf29bd30e5768b7117";
// The exponent for M, and also the upper half of the long numerator in the division.
const char E[] =
    "ab3f04c8981d4a460e3fea6f61c7a805bf121ff1624142894a300b06a34c20f71cf36e6f5a818891d10cb6c6dc"
    "6940fd523977400836a257687ab281dd09fb32e909c3e92418b12d83b0960f3d3e382b9bd9103771b60aa04cbc"
    "277178a37962bb833f9ac900408b503371a6946fbb5eeac480a1f33edd40384174233afe67760be95c1d747255"
    "6f625b85168c02b404a2d66fb5619851974e40304d0450440445ef24b1874467358deca2288f730a219e352abf"
    "3f811cb877df932974edab9865d9f9e2b345897bf42585f2722739ae079b62ef11b8eec2565e104cf8120817a7"
    "ed27e4fdd0d14f56210f536e1f04379cf37d5fd4dad0d513faf2838dfc37b3";
// X^E mod M, expected from both mp_modpow and the separate Montgomery steps.
const char MODPOW[] =
    "2fee26d9e90d0d0a0e2e3d26d8d939f2944a283da046f9bcf946ca119c7c1570ce0d5949add62a2b0e53f12d1e"
    "1b38c36a4d991aacbe698570639645cf2d3ea2916f37a9f6c59b08a90db5a0c7f49d2b4674dcab350e13715c9f"
    "88b09a92292d8db5ece54879ba5d960360e44e4d9de92c15d962658b483e91bf92f00a02d95d0d00ec2b44b0f2"
    "02ccd513e6c0c7605c90df821de9713a98535f1b9f900d5a722adff0f97889c7bfce8d46800d34dbb1a57774e4"
    "1d27bf38e629bb6aee5e35837b6ec0bc0ad4ec9d02d83dcdbbee03b2d422e12f774a1ae9ddd70099ce147fdbad"
    "266ab625ae321c9b0bcde94d21782ed632098b09a5d6de8e8a6e192f1a5d91";
// The inverse of X modulo M.
const char INVERT[] =
    "b75b3b14468c29eb2ae6423e5c109787dfdc40b4903e17d923d4ab0ca44c2e495bc16ccd48766594eb58d6aaca"
    "0f5dde97707712b4618c6799fda3470525a3a5ded713636c3534c723dba926466b2de33d81ae305c0061428768"
    "4d42bfb3e332da40848f889d4caaedf6e5e493818e062c9719a0d2a942d52b2e7cfad83a61e962aec5e81f02a0"
    "9339faecdcb79bea9e268216cf797bea11ba7233f84f9ab1f9cb2e47dfef0fd515e94bc4325223a6e4d4a2bc22"
    "8972ea86d84bdfc5a7990af21b296c09fe8902b86d64eecbee3af3924171ab4a69e9da9ca5a5ff37a7f1594767"
    "5aec4222e55aa0ee10daf729648a40239359a1ad379cb7f689aaa2827a792b";
// The quotient of E*2^2048 + M divided by X.
const char QUOTIENT[] =
    "743cd4e67a5b0806e910804b76b58b871db998637064ebd2530ca2d3fc3146d037683997343a3e95989d43a3db"
    "cd956aca41e6f97df48ea5ae6c1ed0820861c594f3a32fd3ac238349c537a0daf3500cdd22a7ddd0d8e9182398"
    "b5a183df87a22ca680be45941249c64b211c94a18e4dda0d03f30017bd77f043a4387d4df589201224458a6fdb"
    "06ff9c39e2469fcbed69067dc53d8e5e9482b0980d875918596b4d601539103694376352538fba46518d463e07"
    "af66f73bf7e9f72e00ac34575f7088928bb500bef8634321f3a5840ecca02061fb1b59cfd7282f1129089b0c2d"
    "57f88dca0786f7ca7db179b608426e9ac28ccc3ab6fb681fe36ba20b893ae2bf4b8fcd3ea4836b2d90962ff34b"
    "ca9d709666b92307e4d4c91eda0621f07ca8efd6377f2cc0dabd988a55ba99744cb0bc23d5cd79d8080c6cd656"
    "dd87b697a250c2254ef6a7fcf6e15e1d5fd89d69a5f497db16943161bb936122344cb20f78df06c156b4ac89bf"
    "51bc6a805a0924f4b618e8c122a4bc22b3004b7af80b5e375361b79dde86ae4dd7ee09a8c4d51acc5b3d54533c"
    "6dbe7fe5c55ac686120665a7b609a27fe023a0f8d15ad80159ce900d387a76de90400184a7daf4e9a6e9d71207"
    "c6a7ea7ac422571f8b7cbc18db1b2310c1f4fc2d7ad0f";
// The remainder of the same division. It has 79 digits against the 80 of X and is written without
// a leading zero, to match the formatted result.
const char REMAINDER[] =
    "644b27af6f8cf094ae80f714d6f0a03a7623a50c0b8034bd45cdd74855b438d31c056014ad01256";

// A 1280-bit modulus: a size with no unrolled code of its own, below the Karatsuba threshold.
const char M20[] =
    "f76b5efc6a3096bedc439a1d6520813ef808ab7493deaeb7a2ff4b2e68ec3b78bd4f26c5bb59bad656b4436b0d"
    "95b1fdc93d04ba2cfe6942f040548933c4c5816eb6b005cd5f07bc62ba7f3c0be2ccfeff252dc5880cd363fd2a"
    "3fef612c34c6bde304ed0e75d8d6ae9a87e203f69179f4f3f9c2317e64e3b687262104c15b8e6d7fb6beb32079"
    "91b20c9646c928e70822f2846e8bd81ab8273096df256c41b7";
// The base for the 20-word case, used with exponent E20 and modulus M20.
const char X20[] =
    "c550c3968067d7f7741715fca64b29f07a82db68b065360c9459c25877718db61b4879c935803791e648c80bef"
    "1f257acf2d7497627222a8f366a32c7b2cdd1c63b30112874d8edf711633355c13d54975272c917f59685dfee2"
    "0457d2f746d39be5e2a57eaa2c5a62f45e483ea4dc1e966611d59fd56a962bc7a98be2a9c81267b7592f5758fb"
    "a7b0d6678b58a1af12769b42a8ef41";
const char E20[] =
    "3ded0397bd712328f5da5cf1cd9e255dd7339c4101d5f9013b7454021f05f464a129d46dbfdda965de04025b7b"
    "c5e38d55c2976b8386ad7c46f9924662a473511b96bf03e77704405330b2f638c8acb50e4bc4d191f18adc39c4"
    "267f0cad5e9b1dfb8b835d9951313987cb59dddef703727ecd24ab92b5adc055c9924e6b658865c721d165ed7e"
    "84657b8c563a0a0756f18dfe22299ef261c36150f5fe310782";
// X20^E20 mod M20.
const char MODPOW20[] =
    "a2be8dfdfdc986ddd3054cc4c533112889996715e66250c0cf06f647a7257db53c6cf1d8de8d20a66a5cc7327c"
    "c313c56bd54ac2b21cf3b56ce6af266561a958991ecd5b926bbe09cba184d779331b76d04f8d4f68170ca0c5d9"
    "1f68ecfbb63914066a5e0bcb12d431ad1a32fc8fc812a589928311e5b23fd96b80112a6dcc9c9787a8a89c7b2c"
    "0f9ffe662e06704d47870264a89b8fbbb514b346f0c7b519cc";
}  // namespace

// Each block builds its operands, marks them secret, runs the operation and passes the result to
// expect. That order matters: marking before parsing would bring reports from the parser, and
// reading a result before expect has marked it defined would bring reports from the test itself.
int main()
{
    {
        // Secret base, exponent and modulus (as for the primes of an RSA key).
        mp_int *m = hex(M, 32), *b = hex(X, 32), *e = hex(E, 32);
        secret(m);
        secret(b);
        secret(e);
        mp_int *r = mp_modpow(b, e, m);
        expect("mp_modpow", r, MODPOW);
        mp_free(r);
        // The Montgomery power alone, public modulus, secret base and exponent.
        VALGRIND_MAKE_MEM_DEFINED(m->w, m->nw * sizeof(BignumInt));
        // Built after m was made defined again, since the modulus counts as public in this part. b
        // and e still carry their marks from above.
        mont_ctx *mc = mont_ctx_new(m);
        mp_int *bm = mont_import(mc, b);
        // Marks the whole imported base, so the power and the inverse start from a fully undefined
        // operand whatever the import left behind.
        secret(bm);
        mp_int *pm = mont_pow(mc, bm, e);
        mp_int *p = mont_export(mc, pm);
        expect("mont_pow", p, MODPOW);
        // The inverse is checked by its property instead of a stored constant: inv times bm, taken
        // out of Montgomery form, must be 1. This works because X has an inverse modulo M, the
        // value held in INVERT.
        mp_int *inv = mont_invert(mc, bm);
        mp_int *one = mont_mul(mc, inv, bm);
        mp_int *onex = mont_export(mc, one);
        expect("mont_invert", onex, "1");
        mp_free(inv);
        mp_free(one);
        mp_free(onex);
        mp_free(bm);
        mp_free(pm);
        mp_free(p);
        mont_ctx_free(mc);
        mp_free(m);
        mp_free(b);
        mp_free(e);
    }
    {
        // 1280 bits is 20 words of 64 bits, so the operands take up exactly the width of the
        // modulus.
        mp_int *m = hex(M20, 20), *b = hex(X20, 20), *e = hex(E20, 20);
        secret(m);
        secret(b);
        secret(e);
        mp_int *r = mp_modpow(b, e, m);
        expect("mp_modpow (20 words)", r, MODPOW20);
        mp_free(r);
        mp_free(m);
        mp_free(b);
        mp_free(e);
    }
    {
        // mp_invert takes ordinary numbers, so no Montgomery context is set up and the modulus
        // stays secret as well.
        mp_int *m = hex(M, 32), *x = hex(X, 32);
        secret(m);
        secret(x);
        mp_int *r = mp_invert(x, m);
        expect("mp_invert", r, INVERT);
        mp_free(r);
        mp_free(m);
        mp_free(x);
    }
    {
        // A 64-word numerator over a divisor whose top words are zero (secret length).
        std::string n = std::string(E) + M;
        // Joining the digits puts E above the 512 digits of M, giving E*2^2048 + M in 64 words.
        // The divisor fills 5 of its 32 words, and the 27 zero words above must not show in the
        // timing. The quotient gets the width of the numerator, the remainder that of the divisor.
        mp_int *nn = hex(n.c_str(), 64), *d = hex(X, 32), *q = mp_alloc(64), *r = mp_alloc(32);
        secret(nn);
        secret(d);
        mp_divmod_into(nn, d, q, r);
        expect("mp_divmod_into quotient", q, QUOTIENT);
        expect("mp_divmod_into remainder", r, REMAINDER);
        mp_free(nn);
        mp_free(d);
        mp_free(q);
        mp_free(r);
    }
    // Checked once at the end, so one wrong result does not keep the later operations from
    // running.
    if (failures)
        return 1;
    std::printf("constant-time check: ran mp_modpow, mont_pow, mont_invert, mp_invert, mp_divmod_into\n");
    return 0;
}
