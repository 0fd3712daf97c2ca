// X25519 of a private key with the base point: the interface's public key,
// as "wg pubkey" derives it. Radix 2^16 limbs, constant time is not needed.
#include "wg_standin.h"

#include <cstring>

namespace {

using Limbs = long long[16];

// Brings limbs back to 16 bits. Adding 2^16 first, then passing on c - 1, handles negative limbs:
// -1 becomes 65535 with -1 carried. The carry out of limb 15 returns to limb 0 times 38, as 2^256
// is 38 modulo 2^255 - 19. That can push limb 0 out of range again, so callers repeat the pass.
void Carry(Limbs o) {
    for (int i = 0; i < 16; ++i) {
        o[i] += 1LL << 16;
        const long long c = o[i] >> 16;
        o[(i + 1) * (i < 15)] += c - 1 + 37 * (c - 1) * (i == 15);
        o[i] -= c * (1LL << 16);
    }
}

// Swaps p and q when b is 1 and leaves them when it is 0; b must be one of these, since the mask c
// is then all ones or all zeros.
void Select(Limbs p, Limbs q, int b) {
    const long long c = ~(b - 1LL);
    for (int i = 0; i < 16; ++i) {
        const long long t = c & (p[i] ^ q[i]);
        p[i] ^= t;
        q[i] ^= t;
    }
}

// Add and Sub do not carry, so limbs may leave the 16-bit range or go negative until a Mul reduces
// them.
void Add(Limbs o, const Limbs a, const Limbs b) {
    for (int i = 0; i < 16; ++i) {
        o[i] = a[i] + b[i];
    }
}

void Sub(Limbs o, const Limbs a, const Limbs b) {
    for (int i = 0; i < 16; ++i) {
        o[i] = a[i] - b[i];
    }
}

// Products gather in t, so o may be the same array as a or b, as in Mul(c, c, c).
void Mul(Limbs o, const Limbs a, const Limbs b) {
    long long t[31] = {};
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) {
            t[i + j] += a[i] * b[j];
        }
    }
    for (int i = 0; i < 15; ++i) {
        t[i] += 38 * t[i + 16];
    }
    std::memcpy(o, t, sizeof(Limbs));
    Carry(o);
    Carry(o);
}

// Raises to the power p - 2 = 2^255 - 21 by square and multiply; bits 2 and 4 are the only zeros
// in that exponent.
void Invert(Limbs o, const Limbs in) {
    Limbs c;
    std::memcpy(c, in, sizeof c);
    for (int a = 253; a >= 0; --a) {
        Mul(c, c, c);
        if (a != 2 && a != 4) {
            Mul(c, c, in);
        }
    }
    std::memcpy(o, c, sizeof c);
}

void Pack(unsigned char out[32], const Limbs n) {
    Limbs m, t;
    std::memcpy(t, n, sizeof t);
    Carry(t);
    Carry(t);
    Carry(t);
    // After the carries the value is below 2^256, which is 2p + 38, so up to two subtractions of p
    // are needed. A borrow (b = 1) means t was already below p and is kept.
    for (int j = 0; j < 2; ++j) {
        m[0] = t[0] - 0xffed;
        for (int i = 1; i < 15; ++i) {
            m[i] = t[i] - 0xffff - ((m[i - 1] >> 16) & 1);
            m[i - 1] &= 0xffff;
        }
        m[15] = t[15] - 0x7fff - ((m[14] >> 16) & 1);
        const int b = static_cast<int>((m[15] >> 16) & 1);
        m[14] &= 0xffff;
        Select(t, m, 1 - b);
    }
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = static_cast<unsigned char>(t[i] & 0xff);
        out[2 * i + 1] = static_cast<unsigned char>(t[i] >> 8);
    }
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool Decode(const std::string& text, unsigned char out[32]) {
    if (text.size() != 44 || text[43] != '=') {
        return false;
    }
    unsigned value = 0;
    int bits = 0, n = 0;
    for (size_t i = 0; i < 43; ++i) {
        const char* at = std::strchr(kBase64, text[i]);
        // strchr also matches the terminator, so a zero character needs its own test.
        if (!text[i] || !at) {
            return false;
        }
        value = (value << 6) | static_cast<unsigned>(at - kBase64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[n++] = static_cast<unsigned char>(value >> bits);
        }
    }
    // 43 characters carry 258 bits: 32 bytes, with the last two bits dropped.
    return n == 32;
}

std::string Encode(const unsigned char in[32]) {
    std::string text;
    for (int i = 0; i < 32; i += 3) {
        const unsigned v =
            (in[i] << 16) | ((i + 1 < 32 ? in[i + 1] : 0) << 8) | (i + 2 < 32 ? in[i + 2] : 0);
        text += kBase64[(v >> 18) & 63];
        text += kBase64[(v >> 12) & 63];
        text += i + 1 < 32 ? kBase64[(v >> 6) & 63] : '=';
        text += i + 2 < 32 ? kBase64[v & 63] : '=';
    }
    return text;
}

}  // namespace

std::string PublicKeyOf(const std::string& privateKey) {
    unsigned char z[32];
    if (!Decode(privateKey, z)) {
        return "(none)";
    }
    // X25519 clamping: bit 255 is cleared, bit 254 set and the low three bits cleared, which makes
    // the scalar a multiple of 8.
    z[31] = static_cast<unsigned char>((z[31] & 127) | 64);
    z[0] &= 248;
    Limbs a = {1}, b = {9}, c = {}, d = {1}, e, f, x = {9};
    const Limbs k121665 = {0xDB41, 1};
    for (int i = 254; i >= 0; --i) {
        const int r = (z[i >> 3] >> (i & 7)) & 1;
        // The ladder keeps two points, a/c and b/d, whose difference is the base point. Swapping
        // by the key bit before and after the step lets the same formulas serve both bit values.
        Select(a, b, r);
        Select(c, d, r);
        Add(e, a, c);
        Sub(a, a, c);
        Add(c, b, d);
        Sub(b, b, d);
        Mul(d, e, e);
        Mul(f, a, a);
        Mul(a, c, a);
        Mul(c, b, e);
        Add(e, a, c);
        Sub(a, a, c);
        Mul(b, a, a);
        Sub(c, d, f);
        Mul(a, c, k121665);
        Add(a, a, d);
        Mul(c, c, a);
        Mul(a, d, f);
        Mul(d, b, x);
        Mul(b, e, e);
        Select(a, b, r);
        Select(c, d, r);
    }
    // The ladder works on fractions to avoid dividing at each step; this single inversion yields
    // a/c.
    Invert(c, c);
    Mul(a, a, c);
    unsigned char out[32];
    Pack(out, a);
    return Encode(out);
}
