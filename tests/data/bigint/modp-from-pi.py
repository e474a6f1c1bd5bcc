#!/usr/bin/python3
"""Prints the MODP prime of N bits (RFC 2409 section 6.2, RFC 3526) in upper-case hex:
p = 2^N - 2^(N-64) - 1 + 2^64 * (floor(2^(N-130) * pi) + offset), with pi computed by
Machin's formula in integer arithmetic."""
import sys

OFFSETS = {768: 149686, 1024: 129093, 1536: 741804, 2048: 124476, 3072: 1690314,
           4096: 240904, 6144: 929484, 8192: 4743158}


def pi_times_power_of_two(bits):
    guard = 64
    one = 1 << (bits + guard)

    def arctan_inverse(x):
        total = term = one // x
        x2 = x * x
        n, sign = 1, -1
        while term:
            term //= x2
            total += sign * (term // (2 * n + 1))
            sign, n = -sign, n + 1
        return total

    return (4 * (4 * arctan_inverse(5) - arctan_inverse(239))) >> guard


def modp_prime(n):
    return 2**n - 2**(n - 64) - 1 + 2**64 * (pi_times_power_of_two(n - 130) + OFFSETS[n])


if __name__ == '__main__':
    print(format(modp_prime(int(sys.argv[1])), 'X'))
