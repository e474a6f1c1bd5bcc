#!/usr/bin/python3
# Prints a Wycheproof JSON file (AEAD, AES-CBC-PKCS5, MAC, XDH or EdDSA schema) in the project's
# vector format, one case per test, so that the C++ tests need no JSON parser.
import json
import sys

data = json.load(open(sys.argv[1]))
schema = data["schema"]
for group in data["testGroups"]:
    print(f"[{data['algorithm']}]")
    for t in group["tests"]:
        print(f"TcId = {t['tcId']}")
        print(f"Result = {t['result']}")
        if "aead" in schema:
            print(f"Key = {t['key']}\nIV = {t['iv']}\nAAD = {t['aad']}\nIn = {t['msg']}\nOut = {t['ct']}\nTag = {t['tag']}")
        elif "ind_cpa" in schema:
            print(f"Key = {t['key']}\nIV = {t['iv']}\nIn = {t['msg']}\nOut = {t['ct']}")
        elif "xdh" in schema:
            print(f"Public = {t['public']}\nPrivate = {t['private']}\nShared = {t['shared']}")
            print(f"Flags = {' '.join(t['flags'])}")
        elif "eddsa" in schema:
            print(f"PublicKey = {group['publicKey']['pk']}\nMsg = {t['msg']}\nSig = {t['sig']}")
            print(f"Flags = {' '.join(t['flags'])}")
        elif "mac" in schema:
            print(f"Key = {t['key']}\nIn = {t['msg']}\nTag = {t['tag']}\nTagSize = {group['tagSize']}")
        else:
            sys.exit("unknown schema " + schema)
        print()
