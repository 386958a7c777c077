#!/usr/bin/python3
"""Boxes made by the cloud client open with Debian's python3-nacl (the libsodium binding) and the
other way round: secret-key boxes, public-key boxes, control blocks with their sealed backup slot;
SHA-256 and base64 match Python's own."""

import argparse
import base64
import hashlib
import os
import subprocess
import sys

import nacl.public
import nacl.secret

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import peerkit as kit  # noqa: E402
from peerkit import check  # noqa: E402

PEER = None


def peer(*args):
    p = subprocess.run([PEER] + [a.hex() if isinstance(a, bytes) else a for a in args],
                       capture_output=True, text=True, timeout=60)
    out = p.stdout.strip()
    if p.returncode == 3:
        return ("error",) + tuple(out.split(" ", 2)[1:])
    if p.returncode != 0:
        raise RuntimeError(f"peer {args[0]} exited {p.returncode}: {p.stderr}")
    return out


def secret_boxes():
    key = os.urandom(32)
    for message in (b"", b"x", b"the stored session " * 50):
        box = bytes.fromhex(peer("secret-seal", key, message))
        check(len(box) == len(message) + 40, f"secret box of {len(message)} bytes has {len(box)}")
        check(nacl.secret.SecretBox(key).decrypt(box) == message, "python opens the C++ secret box")
        theirs = bytes(nacl.secret.SecretBox(key).encrypt(message))
        check(peer("secret-open", key, theirs) == message.hex(), "C++ opens the python secret box")
    theirs = bytearray(nacl.secret.SecretBox(key).encrypt(b"payload"))
    theirs[30] ^= 1
    check(peer("secret-open", key, bytes(theirs)) == ("error", "1", "Bad message"), "damaged box refused")
    check(peer("secret-open", key, bytes(theirs[:39])) == ("error", "2", "Bad message"), "short box refused")
    check(peer("secret-seal", key[:31], b"x") == ("error", "2", "Bad key length"), "short key refused")


def public_boxes():
    alice, bob = nacl.public.PrivateKey.generate(), nacl.public.PrivateKey.generate()
    apk, ask = bytes(alice.public_key), bytes(alice)
    bpk, bsk = bytes(bob.public_key), bytes(bob)
    for message in (b"", b"credentials of a sign-in"):
        box = bytes.fromhex(peer("public-seal", bpk, ask, message))
        check(nacl.public.Box(bob, alice.public_key).decrypt(box) == message, "python opens the C++ box")
        theirs = bytes(nacl.public.Box(alice, bob.public_key).encrypt(message))
        check(peer("public-open", bsk, apk, theirs) == message.hex(), "C++ opens the python box as recipient")
        check(peer("public-open", ask, bpk, theirs) == message.hex(), "C++ opens the python box as sender")
    check(peer("public-open", bsk, apk, bytes(39)) == ("error", "1", "Bad message"), "short public box refused")

    # A key pair made by the client serves python's boxes.
    cpk, csk = (bytes.fromhex(h) for h in peer("keypair").split())
    box = bytes(nacl.public.Box(alice, nacl.public.PublicKey(cpk)).encrypt(b"for the client"))
    check(peer("public-open", csk, apk, box) == b"for the client".hex(), "client key pair opens python box")


def control_blocks():
    owner, backup = nacl.public.PrivateKey.generate(), nacl.public.PrivateKey.generate()
    opk, osk, bpk = bytes(owner.public_key), bytes(owner), bytes(backup.public_key)
    k_hex, block_hex = peer("controlblock", opk, osk, bpk).split()
    k, block = bytes.fromhex(k_hex), bytes.fromhex(block_hex)
    check(len(block) == 152, "control block is 152 bytes")
    check(nacl.public.SealedBox(backup).decrypt(block[:80]) == k, "backup opens the sealed slot")
    check(nacl.public.Box(owner, owner.public_key).decrypt(block[80:]) == k, "owner opens the owner slot")

    k2 = os.urandom(32)
    theirs = bytes(nacl.public.SealedBox(backup.public_key).encrypt(k2)) + \
        bytes(nacl.public.Box(owner, owner.public_key).encrypt(k2))
    check(peer("controlblock-read", osk, opk, theirs) == k2.hex(), "C++ reads a python control block")

    legacy = bytes(nacl.public.Box(owner, backup.public_key).encrypt(k2)) + \
        bytes(nacl.public.Box(owner, owner.public_key).encrypt(k2))
    check(peer("legacy-read", osk, opk, legacy) == k2.hex(), "C++ reads a python legacy block")
    k3_hex, legacy_hex = peer("legacy-controlblock", opk, osk).split()
    legacy = bytes.fromhex(legacy_hex)
    check(len(legacy) == 144, "legacy block is 144 bytes")
    check(nacl.public.Box(owner, owner.public_key).decrypt(legacy[72:]) == bytes.fromhex(k3_hex),
          "owner opens the C++ legacy block")


def digests():
    for data in (b"", b"a", b"ab", b"abc", bytes(range(256)), os.urandom(1000)):
        check(peer("sha256", data) == hashlib.sha256(data).hexdigest(), f"sha256 of {len(data)} bytes")
        check(peer("base64", data) == base64.b64encode(data).decode(), f"base64 of {len(data)} bytes")


class Nacl(kit.PeerTest):
    def test_boxes_control_blocks_and_digests_agree_with_python_nacl(self):
        secret_boxes()
        public_boxes()
        control_blocks()
        digests()


def prepare(args):
    global PEER
    PEER = args.peer


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--peer", required=True)
    kit.main(ap, prepare)
