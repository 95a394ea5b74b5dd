"""Write the benchmark's replies as a pcap of COUNT packets (Ethernet, IPv4,
UDP 67 -> 68), for timing another decoder over the same bytes.

  pcap.py OUT.pcap COUNT FIXTURE.hex..."""

import struct
import sys


def load_hex(path):
    text = "".join(line.split("#", 1)[0] for line in open(path))
    return bytes.fromhex("".join(text.split()))


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def frame(payload):
    udp = struct.pack("!HHHH", 67, 68, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                     bytes([198, 51, 100, 1]), bytes([198, 51, 100, 20]))
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    eth = bytes.fromhex("525400123456") + bytes.fromhex("52540000aa01") + b"\x08\x00"
    return eth + ip + udp


def main():
    out, count, paths = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    frames = [frame(load_hex(p)) for p in paths]
    with open(out, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
        for i in range(count):
            fr = frames[i % len(frames)]
            f.write(struct.pack("<IIII", 1700000000 + i // 1000, (i % 1000) * 1000, len(fr), len(fr)))
            f.write(fr)


if __name__ == "__main__":
    main()
