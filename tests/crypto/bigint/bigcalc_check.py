#!/usr/bin/python3
"""Compares bigcalc with Python's integers on random operands.

Usage: bigcalc_check.py BIGCALC COUNT SEED

Generates COUNT random lines "OP A B [C]" (signed hex; negatives, zero, 2^(32k) +- 1 and
random values up to 8192 bits), runs them through BIGCALC in one go and checks every
result line against Python. Exits 1 and prints the first mismatches when any differ.
"""
import math
import random
import subprocess
import sys


def hexs(v):
    return ('-' + format(-v, 'x')) if v < 0 else format(v, 'x')


def clmul(a, b):
    r = 0
    while b:
        low = b & -b
        r ^= a << (low.bit_length() - 1)
        b ^= low
    return r


def gf2mod(a, p):
    m = p.bit_length() - 1
    while a.bit_length() - 1 >= m:
        a ^= p << (a.bit_length() - 1 - m)
    return a


class Generator:
    def __init__(self, rng):
        self.rng = rng

    def magnitude(self, max_bits):
        r = self.rng
        kind = r.random()
        if kind < 0.05:
            return r.choice([0, 1, 2, 3])
        if kind < 0.25:
            k = r.randint(1, max(1, max_bits // 32))
            return (1 << (32 * k)) + r.choice([-1, 0, 1])
        if kind < 0.30:
            k = r.randint(1, max(1, max_bits // 64))
            return (1 << (64 * k)) - (1 << r.randint(0, 64 * k - 1))
        bits = r.randint(1, max_bits)
        return r.getrandbits(bits) | (1 << (bits - 1))

    def signed(self, max_bits):
        v = self.magnitude(max_bits)
        return -v if self.rng.random() < 0.35 else v

    def sizes(self):
        # Mostly moderate sizes, now and then up to 8192 bits.
        return 8192 if self.rng.random() < 0.08 else self.rng.choice([64, 128, 256, 600, 1100, 2100])


def expected(op, a, b, c):
    if op == 'add':
        return a + b
    if op == 'sub':
        return a - b
    if op == 'mul':
        return a * b
    if op == 'div':
        if b == 0:
            return None
        q = abs(a) // abs(b)
        return -q if (a < 0) != (b < 0) else q
    if op == 'mod':
        return None if b == 0 else a % abs(b)
    if op == 'shl':
        return a << b
    if op == 'shr':
        return a >> b
    if op == 'modpow':
        if a < 0 or b < 0 or c == 0:
            return None
        return pow(a, b, abs(c))
    if op == 'modinv':
        if b == 0:
            return None
        m = abs(b)
        if m == 1:
            return 0
        if math.gcd(a % m, m) != 1:
            return None
        return pow(a, -1, m)
    if op == 'gcd':
        return math.gcd(a, b)
    if op == 'gf2mul':
        return None if a < 0 or b < 0 else clmul(a, b)
    if op == 'gf2mod':
        if a < 0 or b < 0 or bin(b).count('1') not in (3, 5):
            return None
        return gf2mod(a, b)
    raise ValueError(op)


def make_case(g):
    r = g.rng
    op = r.choices(
        ['add', 'sub', 'mul', 'div', 'mod', 'shl', 'shr', 'modpow', 'modinv', 'gcd', 'gf2mul', 'gf2mod'],
        weights=[10, 10, 12, 12, 12, 5, 5, 6, 5, 5, 4, 4])[0]
    n = g.sizes()
    if op in ('shl', 'shr'):
        return op, g.signed(n), r.randint(0, 300 if r.random() < 0.9 else 9000), None
    if op in ('div', 'mod'):
        a = g.signed(n)
        b = g.signed(r.randint(1, n)) if r.random() < 0.97 else 0
        return op, a, b, None
    if op == 'modpow':
        mbits = r.choice([8, 64, 65, 128, 256, 512, 1024, 1536, 3100, 4200])
        m = g.magnitude(mbits)
        if r.random() < 0.5:
            m |= 1  # odd moduli take the Montgomery path
        if r.random() < 0.1:
            m = -m
        # Moduli past the Karatsuba threshold get short exponents to keep the run quick;
        # those above 64 bits still take the fixed-window path.
        ebits = r.choice([1, 2, 17, 64, 65, 130] if mbits > 2048 else [1, 2, 17, 64, 65, mbits])
        e = g.magnitude(ebits)
        a = g.magnitude(mbits + 64)
        if r.random() < 0.05:
            a = -a
        return op, a, e, m
    if op == 'modinv':
        m = g.magnitude(r.choice([64, 256, 1024, 2048]))
        if r.random() < 0.6:
            m |= 1
        return op, g.signed(m.bit_length() + 64), m, None
    if op in ('gf2mul',):
        return op, g.magnitude(min(n, 2048)), g.magnitude(min(n, 2048)), None
    if op == 'gf2mod':
        m = r.randint(2, 1200)
        terms = {m}
        wanted = r.choice([3, 5, 5, 2, 4])
        while len(terms) < min(wanted, m + 1):
            terms.add(r.randint(0, m - 1))
        p = sum(1 << t for t in terms)
        return op, g.magnitude(r.choice([m, 2 * m, 3 * m + 70])), p, None
    return op, g.signed(n), g.signed(n), None


def main():
    bigcalc, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    g = Generator(random.Random(seed))
    cases = [make_case(g) for _ in range(count)]
    lines = []
    for op, a, b, c in cases:
        fields = [op, hexs(a), str(b) if op in ('shl', 'shr') else hexs(b)]
        if c is not None:
            fields.append(hexs(c))
        lines.append(' '.join(fields))
    # Malformed lines: each must give an error line and leave the tool running.
    bad = ['', 'add 1', 'mul 1 2 3', 'frobnicate 1 2', 'add 1g 2', 'add - 1', 'add -0 1',
           'shl 1 -1', 'shl 1 x', 'modpow 2 3', 'div 5 0', 'mod 5 0', 'modpow -2 3 5',
           'modpow 2 -3 5', 'modpow 2 3 0', 'modinv 2 4', 'modinv 0 7', 'gf2mod 5 11',
           'gf2mul -1 3']
    text = '\n'.join(lines + bad) + '\n'
    result = subprocess.run([bigcalc], input=text, capture_output=True, text=True, check=False)
    if result.returncode != 0:
        print(f'bigcalc exited with {result.returncode}: {result.stderr[:2000]}')
        return 1
    out = result.stdout.split('\n')
    if len(out) < len(lines) + len(bad):
        print(f'bigcalc wrote {len(out)} lines for {len(lines) + len(bad)}')
        return 1
    failures = []
    for i, (op, a, b, c) in enumerate(cases):
        want = expected(op, a, b, c)
        got = out[i]
        if want is None:
            ok = got.startswith('error')
        else:
            ok = got == hexs(want)
        if not ok:
            failures.append(f'{lines[i][:300]}\n  want {"error" if want is None else hexs(want)[:200]}\n  got  {got[:200]}')
    for j, line in enumerate(bad):
        if not out[len(lines) + j].startswith('error'):
            failures.append(f'{line!r}: want an error line, got {out[len(lines) + j]!r}')
    if failures:
        print(f'{len(failures)} of {count} lines differ; first ones:')
        print('\n'.join(failures[:10]))
        return 1
    print(f'{count} random lines agree with Python (seed {seed})')
    return 0


if __name__ == '__main__':
    sys.exit(main())
