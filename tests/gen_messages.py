"""Write a fixed set of BOOTP messages for the printer to decode, one raw
file each: the reply fixtures mutated, and messages built from scratch.
The same seed gives the same files on every machine, so the decode of two
builds (two architectures) can be compared byte for byte.

  gen_messages.py OUT-DIR [MUTATED [GENERATED]]
"""

import os
import random
import struct
import sys

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
COOKIE = bytes([99, 130, 83, 99])
ORB = b"ORB\0"


def load_fixture(name):
    """A message of tests/fixtures/NAME.hex: hex digits, '#' starts a comment."""
    with open(os.path.join(FIXTURES, name + ".hex")) as f:
        digits = "".join(line.split("#", 1)[0] for line in f.read().splitlines())
    return bytes.fromhex("".join(digits.split()))


def fixtures():
    return [load_fixture(name[:-4]) for name in sorted(os.listdir(FIXTURES)) if name.endswith(".hex")]


def options(rng, room):
    """RFC 1048 options: known and unknown tags, odd lengths, overruns."""
    out = bytearray()
    while len(out) < room:
        tag = rng.choice([0, 1, 2, 3, 6, 12, 13, 15, 19, 28, 51, 53, 54, 55, 61, 66, 255, rng.randrange(256)])
        if tag in (0, 255):
            out.append(tag)
            continue
        n = rng.choice([0, 1, 2, 3, 4, 5, 7, 8, 12, rng.randrange(256)])
        out += bytes([tag, n]) + bytes(rng.randrange(256) for _ in range(min(n, rng.randrange(1, 40))))
    return bytes(out[:room])


def generated(rng):
    length = rng.choice([300, 300, 300, rng.randrange(0, 300), rng.randrange(300, 1025)])
    msg = bytearray(max(length, 300))
    msg[0] = rng.choice([1, 2, 2, 3, rng.randrange(256)])
    msg[1] = rng.choice([0, 1, 6, rng.randrange(256)])
    msg[2] = rng.choice([0, 6, 16, 20, rng.randrange(256)])
    msg[3] = rng.choice([0, 0, 1, 255])
    struct.pack_into("!IH", msg, 4, rng.getrandbits(32), rng.choice([0, 1, 10, 65535, rng.getrandbits(16)]))
    for off in (12, 16, 20, 24):
        if rng.random() < 0.6:
            struct.pack_into("!I", msg, off, rng.getrandbits(32))
    msg[28:44] = bytes(rng.randrange(256) for _ in range(16))
    for off, size in ((44, 64), (108, 128)):
        n = rng.choice([0, 1, 8, size - 1, size])
        msg[off:off + n] = bytes(rng.choice([rng.randrange(32, 127), rng.randrange(256)]) for _ in range(n))
    kind = rng.random()
    vend_room = len(msg) - 236
    if kind < 0.7:
        msg[236:] = COOKIE + options(rng, vend_room - 4)
    elif kind < 0.85:
        msg[236:300] = ORB + bytes(rng.randrange(256) for _ in range(60))
    else:
        msg[236:] = bytes(rng.choice([0, rng.randrange(256)]) for _ in range(vend_room))
    return bytes(msg[:length])


def mutated(rng, base):
    msg = bytearray(base)
    for _ in range(rng.randrange(1, 8)):
        what = rng.random()
        if what < 0.4 and msg:
            msg[rng.randrange(len(msg))] = rng.randrange(256)
        elif what < 0.55 and msg:
            del msg[rng.randrange(len(msg)):]
        elif what < 0.7:
            msg += bytes(rng.randrange(256) for _ in range(rng.randrange(1, 64)))
        elif what < 0.85 and len(msg) > 240:
            at = rng.randrange(240, len(msg))
            msg[at:at] = options(rng, rng.randrange(1, 32))
        elif msg:
            at = rng.randrange(len(msg))
            msg[at:at + 4] = struct.pack("!I", rng.getrandbits(32))
    return bytes(msg[:1024])


def main():
    out = sys.argv[1]
    n_mutated = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    n_generated = int(sys.argv[3]) if len(sys.argv) > 3 else 5000
    os.makedirs(out, exist_ok=True)
    rng = random.Random(951)
    bases = fixtures()
    for i in range(n_mutated):
        with open(os.path.join(out, "mutated-%05d" % i), "wb") as f:
            f.write(mutated(rng, rng.choice(bases)))
    for i in range(n_generated):
        with open(os.path.join(out, "generated-%05d" % i), "wb") as f:
            f.write(generated(rng))
    print("%d mutated and %d generated messages in %s" % (n_mutated, n_generated, out))


if __name__ == "__main__":
    main()
