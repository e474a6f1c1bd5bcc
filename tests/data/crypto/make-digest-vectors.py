#!/usr/bin/python3
# Writes digest.vec and hmac.vec: the messages and keys of the RFC and FIPS test suites
# (RFC 1319/1320/1321 appendices, FIPS 180-4 examples, RFC 7693 appendix A, RFC 2202,
# RFC 4231), with the expected values computed by Python's hashlib and hmac, an
# implementation independent of ours. MD2 and MD4 are not in hashlib: their values are
# the ones printed in RFC 1319 and RFC 1320 and are written here literally.
import hashlib
import hmac

suite = [b"", b"a", b"abc", b"message digest", b"abcdefghijklmnopqrstuvwxyz",
         b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         b"1234567890" * 8]
md2 = ["8350e5a3e24c153df2275c9f80692773", "32ec01ec4a6dac72c0ab96fb34c0b5d1",
       "da853b0d3f88d99b30283a69e6ded6bb", "ab4f496bfb2a530b219ff33031fe06b0",
       "4e8ddff3650292ab5a4108c3aa47940b", "da33def2a42df13975352846c30338cd",
       "d5976f79d83d3a0dc9806c3c66f3efd8"]
sha_suite = [(b"", 1), (b"abc", 1),
             (b"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1),
             (b"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu", 1),
             (b"a", 1000000)]
# Lengths around the padding boundaries of 64- and 128-byte blocks.
boundary = [55, 56, 63, 64, 65, 111, 112, 119, 127, 128, 129, 255, 256]

md4 = ["31d6cfe0d16ae931b73c59d7e0c089c0", "bde52cb31de33e46245e05fbdbd6fb24",
       "a448017aaf21d8525fc10ae87aa6729d", "d9130a8164549fe818874806e1c7014b",
       "d79e1c308aa5bbcdeea8ed63df412da9", "043f8582f241db351ce627e153e7f0e4",
       "e33b4ddc9c38f2199c3e7b164fcc0536"]

with open("digest.vec", "w") as out:
    out.write("# Made by make-digest-vectors.py; see there for the sources.\n\n")
    for name, digests in [("MD2", md2), ("MD4", md4)]:
        out.write(f"[{name}]\n")
        for msg, digest in zip(suite, digests):
            out.write(f"In = {msg.hex()}\nRepeat = 1\nOut = {digest}\n\n")
    out.write("[MD5]\n")
    for msg in suite:
        out.write(f"In = {msg.hex()}\nRepeat = 1\nOut = {hashlib.md5(msg).hexdigest()}\n\n")
    for name, h in [("SHA-1", "sha1"), ("SHA-224", "sha224"), ("SHA-256", "sha256"),
                    ("SHA-384", "sha384"), ("SHA-512", "sha512"), ("BLAKE2b", "blake2b")]:
        out.write(f"[{name}]\n")
        for msg, repeat in sha_suite:
            out.write(f"In = {msg.hex()}\nRepeat = {repeat}\nOut = {hashlib.new(h, msg * repeat).hexdigest()}\n\n")
        for n in boundary:
            msg = bytes((i * 7 + 3) & 0xff for i in range(n))
            out.write(f"In = {msg.hex()}\nRepeat = 1\nOut = {hashlib.new(h, msg).hexdigest()}\n\n")
    # RFC 7693 keyed mode: 64-byte key 00..3f (the reference code's test key), with
    # the empty message (the key block is the last block) and longer ones.
    out.write("[BLAKE2b-keyed]\n")
    key = bytes(range(64))
    for n in [0, 1, 127, 128, 129, 255]:
        msg = bytes(i & 0xff for i in range(n))
        out.write(f"Key = {key.hex()}\nIn = {msg.hex()}\nOut = {hashlib.blake2b(msg, key=key).hexdigest()}\n\n")
    out.write("[BLAKE2b-256]\n")
    for msg, _ in sha_suite[:3]:
        out.write(f"In = {msg.hex()}\nOut = {hashlib.blake2b(msg, digest_size=32).hexdigest()}\n\n")

# RFC 2202 (HMAC-MD5, HMAC-SHA-1) and RFC 4231 (HMAC-SHA-2) test cases.
rfc2202 = [
    (b"\x0b" * 16, b"Hi There"), (b"Jefe", b"what do ya want for nothing?"),
    (b"\xaa" * 16, b"\xdd" * 50), (bytes(range(1, 26)), b"\xcd" * 50),
    (b"\x0c" * 16, b"Test With Truncation"),
    (b"\xaa" * 80, b"Test Using Larger Than Block-Size Key - Hash Key First"),
    (b"\xaa" * 80, b"Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
]
rfc2202_sha1 = [(b"\x0b" * 20, b"Hi There")] + rfc2202[1:2] + [(b"\xaa" * 20, b"\xdd" * 50)] + rfc2202[3:4] + \
    [(b"\x0c" * 20, b"Test With Truncation")] + rfc2202[5:]
rfc4231 = [
    (b"\x0b" * 20, b"Hi There"), (b"Jefe", b"what do ya want for nothing?"),
    (b"\xaa" * 20, b"\xdd" * 50), (bytes(range(1, 26)), b"\xcd" * 50),
    (b"\xaa" * 131, b"Test Using Larger Than Block-Size Key - Hash Key First"),
    (b"\xaa" * 131, b"This is a test using a larger than block-size key and a larger than block-size data. The key needs to be hashed before being used by the HMAC algorithm."),
]
# Keys at the block-size edge: used as is up to the block, hashed one byte beyond.
edges = [(bytes(range(64)), b"block-size key"), (bytes(range(65)), b"block-size key plus one"),
         (bytes(range(128)), b"block-size key"), (bytes(range(129)), b"block-size key plus one"),
         (b"", b"")]

with open("hmac.vec", "w") as out:
    out.write("# Made by make-digest-vectors.py; see there for the sources.\n\n")
    for name, h, cases in [("MD5", "md5", rfc2202), ("SHA-1", "sha1", rfc2202_sha1),
                           ("SHA-224", "sha224", rfc4231 + edges), ("SHA-256", "sha256", rfc4231 + edges),
                           ("SHA-384", "sha384", rfc4231 + edges), ("SHA-512", "sha512", rfc4231 + edges)]:
        out.write(f"[{name}]\n")
        for key, msg in cases:
            out.write(f"Key = {key.hex()}\nIn = {msg.hex()}\nOut = {hmac.new(key, msg, h).hexdigest()}\n\n")
