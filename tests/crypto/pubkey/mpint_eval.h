// Evaluates one line of the integer differential cases (see mpint_cases.py) and returns the
// results as text. Integers are written "NW:HEX" (word count, then the value in hex).
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/mpint.h"
#include "crypto/mpint_ifma.h"
#include "utils/memory.h"
#include "utils/strbuf.h"

namespace mpeval {

// Owns one mp_int and frees it at the end of its scope, which covers the early returns in eval.
// Copying is deleted because two owners would free the same number twice. The conversion to mp_int
// * lets it be passed straight to the mp_ functions, which borrow the pointer.
struct Int {
    mp_int *x;
    explicit Int(mp_int *v) : x(v) {}
    Int(const Int &) = delete;
    Int &operator=(const Int &) = delete;
    ~Int() { mp_free(x); }
    mp_int *operator->() const { return x; }
    operator mp_int *() const { return x; }
};

// Hex to an integer of the given word count, read independently of the text parsers.
inline mp_int *parse_int(const std::string &tok)
{
    // For "2:1ff" the count is 2 and the digits are "1ff", padded to "01ff" so that they split
    // into the bytes 01 and ff.
    size_t colon = tok.find(':');
    size_t nw = std::strtoull(tok.substr(0, colon).c_str(), nullptr, 10);
    std::string hex = tok.substr(colon + 1);
    if (hex.size() % 2)
        hex = "0" + hex;
    std::vector<unsigned char> bytes(hex.size() / 2);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<unsigned char>(std::strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16));
    mp_int *v = mp_from_bytes_be(ptrlen_make(bytes.data(), bytes.size()));
    // The width comes from the token and not from the digits, so a case can ask for zero words at
    // the top.
    mp_int *r = mp_alloc(nw);
    mp_copy_into(r, v);
    mp_free(v);
    return r;
}

// Hex without leading zeros ("0" for zero), from the bytes, independently of the formatters.
inline std::string hex_of(const mp_int *x)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    // Walks from the top byte down, as index 0 is the least significant; a word is 8 bytes. The
    // test comes before the decrement, so the unsigned index reaches 0 and the loop ends without
    // wrapping.
    for (size_t i = x->nw * 8; i-- > 0;) {
        unsigned b = mp_get_byte(x, i);
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    size_t nz = s.find_first_not_of('0');
    return nz == std::string::npos ? "0" : s.substr(nz);
}

// Keeps leading zeros, unlike hex_of, because here they are part of the encoding: bytes 00 05 give
// "0005".
inline std::string hex_bytes(const strbuf *sb)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < sb->len; i++) {
        s += digits[sb->u[i] >> 4];
        s += digits[sb->u[i] & 15];
    }
    return s;
}

// Takes over a string from the mp_format_ functions: copies it, then releases the original with
// mem_free, so the caller must not use t again.
inline std::string take_text(char *t)
{
    std::string s(t);
    mem_free(t);
    return s;
}

// The first word of the line picks the operation and the rest are its operands, whose meaning
// depends on that operation. Results come back separated by spaces, and an unknown name, an empty
// line included, gives "unknown-op".
inline std::string eval(const std::string &line)
{
    std::istringstream in(line);
    std::string op;
    in >> op;
    std::vector<std::string> a;
    for (std::string t; in >> t;)
        a.push_back(t);
    // num reads an operand as a plain decimal count, arg as an "NW:HEX" integer that the caller
    // must own through an Int. Both use at(), so a line with too few operands throws instead of
    // reading past the vector.
    auto num = [&](size_t i) { return static_cast<size_t>(std::strtoull(a.at(i).c_str(), nullptr, 10)); };
    auto arg = [&](size_t i) { return parse_int(a.at(i)); };

    if (op == "add") {
        // Operand 0 is the width of the result in words, chosen apart from the widths of x and y.
        // The same layout serves sub, mul and shl.
        Int r(mp_alloc(num(0))), x(arg(1)), y(arg(2));
        unsigned carry = mp_add_into(r, x, y);
        return hex_of(r) + " " + std::to_string(carry);
    }
    if (op == "sub") {
        Int r(mp_alloc(num(0))), x(arg(1)), y(arg(2));
        mp_sub_into(r, x, y);
        return hex_of(r);
    }
    if (op == "mul") {
        Int r(mp_alloc(num(0))), x(arg(1)), y(arg(2));
        mp_mul_into(r, x, y);
        return hex_of(r);
    }
    if (op == "cmp") {
        Int x(arg(0)), y(arg(1));
        Int mx(mp_max(x, y)), mn(mp_min(x, y));
        return std::to_string(mp_cmp_hs(x, y)) + " " + std::to_string(mp_cmp_eq(x, y)) + " " +
               hex_of(mx) + " " + hex_of(mn);
    }
    if (op == "shl") {
        Int r(mp_alloc(num(0))), x(arg(1));
        mp_lshift_fixed_into(r, x, num(2));
        return hex_of(r);
    }
    if (op == "shr") {
        Int x(arg(0));
        // Runs the same shift through both functions and prints both results, so a difference
        // between them is visible in the output.
        Int r(mp_rshift_fixed(x, num(1)));
        Int s(mp_rshift_safe(x, num(1)));
        return hex_of(r) + " " + hex_of(s);
    }
    if (op == "bits") {
        Int x(arg(0));
        return std::to_string(mp_bit_count(x));
    }
    if (op == "divmod") {
        // Operands 2 and 3 set the widths of quotient and remainder separately from those of the
        // inputs.
        Int n(arg(0)), d(arg(1)), q(mp_alloc(num(2))), r(mp_alloc(num(3)));
        mp_divmod_into(n, d, q, r);
        return hex_of(q) + " " + hex_of(r);
    }
    if (op == "modops") {
        Int x(arg(0)), y(arg(1)), m(arg(2));
        Int r1(mp_mod(x, m)), r2(mp_modadd(x, y, m)), r3(mp_modmul(x, y, m));
        return hex_of(r1) + " " + hex_of(r2) + " " + hex_of(r3);
    }
    if (op == "invert") {
        Int x(arg(0)), m(arg(1));
        Int r(mp_invert(x, m));
        return hex_of(r);
    }
    if (op == "invert2") {
        Int x(arg(0));
        // Operand 1 is the exponent of the modulus, not the modulus: "invert2 1:3 4" works modulo
        // 2^4 = 16 and gives b, since 3 * 11 = 33 = 2*16 + 1.
        Int r(mp_invert_mod_2to(x, num(1)));
        return hex_of(r);
    }
    if (op == "modpow") {
        Int b(arg(0)), e(arg(1)), m(arg(2));
        Int r(mp_modpow(b, e, m));
        if (mpi::ifma_limbs(m->nw)) {
            // The vector code took it: the word-by-word code must agree.
            probe_cache_force(&mpi::ifma_probe_cache, false);
            // Same inputs, but with the cached probe answer forced to false, so the vector code is
            // not chosen. The forced answer is forgotten straight afterwards, before the
            // comparison can return, or it would carry over to later lines.
            Int s(mp_modpow(b, e, m));
            probe_cache_forget(&mpi::ifma_probe_cache);
            if (!mp_cmp_eq(r, s))
                return "vector " + hex_of(r) + " words " + hex_of(s);
        }
        return hex_of(r);
    }
    if (op == "mont") {
        // Products, sums, differences and inverses through the Montgomery forms.
        Int m(arg(0)), x(arg(1)), y(arg(2));
        // The context has to outlive each call that takes it, so it is freed after the last
        // export. The exported numbers are separate objects and are still read after that.
        mont_ctx *mc = mont_ctx_new(m);
        Int xm(mont_import(mc, x)), ym(mont_import(mc, y));
        Int p(mont_mul(mc, xm, ym)), s(mont_add(mc, xm, ym)), d(mont_sub(mc, xm, ym));
        Int inv(mont_invert(mc, xm));
        Int pe(mont_export(mc, p)), se(mont_export(mc, s)), de(mont_export(mc, d)),
            ie(mont_export(mc, inv));
        mont_ctx_free(mc);
        return hex_of(pe) + " " + hex_of(se) + " " + hex_of(de) + " " + hex_of(ie);
    }
    if (op == "sqrt") {
        Int p(arg(0)), z(arg(1)), x(arg(2));
        modsqrt_ctx *sc = modsqrt_ctx_new(p, z);
        Int xm(mont_import(modsqrt_mont(sc), x));
        unsigned ok = 2;
        Int r(mp_modsqrt(sc, xm, &ok));
        Int re(mont_export(modsqrt_mont(sc), r));
        modsqrt_ctx_free(sc);
        // A zero in ok means that x has no square root modulo p; r is then ignored, though still
        // freed by its Int.
        if (!ok)
            return "0";
        // Either root may come back; report the smaller.
        Int neg(mp_sub(p, re));
        // The two roots add up to p. With p = 7 and x = 2 they are 3 and 4, and the answer is "1
        // 3" whichever one the function found.
        Int low(mp_min(re, neg));
        return "1 " + hex_of(low);
    }
    if (op == "text") {
        Int x(arg(0));
        std::string dec = take_text(mp_format_decimal(x));
        std::string hex = take_text(mp_format_hex(x));
        // Parses the formatted text back, so the output holds both texts and both values read from
        // them; the last two should equal x.
        Int pd(mp_parse_decimal(dec.c_str())), ph(mp_parse_hex(hex.c_str()));
        return dec + " " + hex + " " + hex_of(pd) + " " + hex_of(ph);
    }
    if (op == "wire") {
        Int x(arg(0));
        strbuf *s1 = strbuf_new(), *s2 = strbuf_new();
        mp_put_ssh1(s1, x.x);
        mp_put_ssh2(s2, x.x);
        // The sources read from the bytes of s1 and s2 without owning them, so the buffers are
        // freed only after both reads. The two err values are printed side by side with no space.
        ByteSource b1 = byte_source_of(ptrlen_make(s1->u, s1->len));
        ByteSource b2 = byte_source_of(ptrlen_make(s2->u, s2->len));
        Int r1(mp_get_ssh1(&b1)), r2(mp_get_ssh2(&b2));
        std::string out = hex_bytes(s1) + " " + hex_bytes(s2) + " " + hex_of(r1) + " " +
                          hex_of(r2) + " " + std::to_string(b1.err) + std::to_string(b2.err);
        strbuf_free(s1);
        strbuf_free(s2);
        return out;
    }
    return "unknown-op";
}

}  // namespace mpeval
