#!/usr/bin/python3
"""Makes prf.vec beside this script: TLS 1.0/1.1 and 1.2 PRF outputs, master secrets (plain
and extended), key blocks and Finished values, each computed by `openssl kdf TLS1-PRF` and
`openssl dgst` from fixed inputs. Python only lays out the inputs and calls openssl.

Run: tests/data/tls/make-prf-vectors.py  (needs openssl 3)
"""
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


def pattern(length, start):
    return bytes((start + 7 * i) & 0xFF for i in range(length))


def prf(digest, secret, label, seed, length):
    out = subprocess.run(
        ["openssl", "kdf", "-keylen", str(length), "-kdfopt", "digest:" + digest,
         "-kdfopt", "hexsecret:" + secret.hex(), "-kdfopt", "hexseed:" + (label + seed).hex(), "TLS1-PRF"],
        check=True, capture_output=True, text=True).stdout
    return bytes.fromhex(out.strip().replace(":", ""))


def dgst(name, data):
    out = subprocess.run(["openssl", "dgst", "-" + name, "-binary"], input=data, check=True,
                         capture_output=True).stdout
    return out


def transcript_hash(protocol, prf_digest, data):
    if protocol == "tls12":
        return dgst(prf_digest.lower(), data)
    return dgst("md5", data) + dgst("sha1", data)


# (protocol, suite, openssl PRF digest, MAC length, key length, IV length in the key block)
SUITES = [
    ("tls1", "RSA_AES_128_CBC_SHA", "MD5-SHA1", 20, 16, 16),
    ("tls11", "RSA_3DES_168_CBC_SHA", "MD5-SHA1", 20, 24, 0),
    ("tls12", "ECDHE_RSA_AES_128_CBC_SHA", "SHA256", 20, 16, 0),
    ("tls12", "ECDHE_RSA_AES_256_GCM_SHA384", "SHA384", 0, 32, 4),
    ("tls12", "ECDHE_RSA_CHACHA20_POLY1305_SHA256", "SHA256", 0, 32, 12),
]


def main():
    lines = ["# Made by make-prf-vectors.py with openssl kdf TLS1-PRF and openssl dgst.", ""]

    def case(section, **values):
        lines.append("[%s]" % section)
        for key, value in values.items():
            lines.append("%s = %s" % (key, value.hex() if isinstance(value, bytes) else value))
        lines.append("")

    # The bare PRF: an odd secret (the middle byte is in both halves) and an even one.
    for protocol, digest, secret_length in [("tls1", "MD5-SHA1", 47), ("tls1", "MD5-SHA1", 48),
                                            ("tls12", "SHA256", 48), ("tls12", "SHA384", 48)]:
        secret = pattern(secret_length, 3)
        seed = pattern(64, 11)
        case("PRF", Protocol=protocol, Hash=digest, Secret=secret, Label="test label", Seed=seed,
             Output=prf(digest, secret, b"test label", seed, 100))

    transcript = b"".join(pattern(n, n) for n in (92, 350, 40, 300))
    for protocol, suite, digest, mac, key, iv in SUITES:
        premaster = pattern(48, 29)
        randoms = pattern(64, 101)
        master = prf(digest, premaster, b"master secret", randoms, 48)
        session_hash = transcript_hash(protocol, digest, transcript)
        extended = prf(digest, premaster, b"extended master secret", session_hash, 48)
        block = prf(digest, master, b"key expansion", randoms[32:] + randoms[:32], 2 * (mac + key + iv))
        finished_hash = transcript_hash(protocol, digest, transcript + pattern(16, 5))
        case("Keys", Protocol=protocol, Suite=suite, Premaster=premaster, Randoms=randoms,
             Transcript=transcript, Master=master, ExtendedMaster=extended, KeyBlock=block,
             FinishedTranscript=transcript + pattern(16, 5),
             ClientFinished=prf(digest, master, b"client finished", finished_hash, 12),
             ServerFinished=prf(digest, master, b"server finished", finished_hash, 12))
    with open(os.path.join(HERE, "prf.vec"), "w") as out:
        out.write("\n".join(lines))


if __name__ == "__main__":
    main()
