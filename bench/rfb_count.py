#!/usr/bin/env python3
"""A small RFB viewer that counts what it receives, for bench/x0vnc_compare.sh.

    rfb_count.py PORT SECONDS QUALITY

Connects to 127.0.0.1:PORT (RFB 3.8, security None), asks for Tight with JPEG at the fine
quality QUALITY and 4:4:4 subsampling, and requests the next incremental update as soon as one
has arrived whole (the way the Vimbrix viewer acknowledges each batch). Rectangles are parsed
only as far as needed to find their ends. After a one-second warm-up it counts for SECONDS and
prints one line: "screens_per_s=<covered area per second / screen area> updates_per_s=<n>".
"""
import socket
import struct
import sys
import time


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()

    def read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError("server closed the connection")
            self.buf += chunk
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def u8(self):
        return self.read(1)[0]

    def compact_length(self):
        b = self.u8()
        n = b & 0x7F
        if b & 0x80:
            b = self.u8()
            n |= (b & 0x7F) << 7
            if b & 0x80:
                n |= self.u8() << 14
        return n


def skip_tight(c, w, h, bpp_bytes):
    """Skips one Tight rectangle of w x h (TPIXEL of bpp_bytes bytes)."""
    control = c.u8()
    kind = control >> 4
    if kind == 8:  # fill
        c.read(bpp_bytes)
        return
    if kind == 9:  # JPEG
        c.read(c.compact_length())
        return
    if kind > 9:
        raise ValueError("bad Tight control byte %#x" % control)
    # Basic compression, optionally with a filter.
    bits_per_pixel = bpp_bytes * 8
    row_bytes = w * bpp_bytes
    if control & 0x40:
        filt = c.u8()
        if filt == 1:  # palette
            colours = c.u8() + 1
            c.read(colours * bpp_bytes)
            row_bytes = (w + 7) // 8 if colours == 2 else w
        elif filt == 2:  # gradient
            pass
        elif filt != 0:
            raise ValueError("bad Tight filter %d" % filt)
    del bits_per_pixel
    size = row_bytes * h
    if size < 12:
        c.read(size)
    else:
        c.read(c.compact_length())


def main():
    port, seconds, quality = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    c = Conn(sock)
    c.read(12)
    sock.sendall(b"RFB 003.008\n")
    types = c.read(c.u8())
    if 1 not in types:
        raise SystemExit("the server offers no security type None")
    sock.sendall(b"\x01")
    if struct.unpack(">I", c.read(4))[0] != 0:
        raise SystemExit("security failed")
    sock.sendall(b"\x01")  # shared
    width, height = struct.unpack(">HH", c.read(4))
    pf = c.read(16)
    c.read(struct.unpack(">I", c.read(4))[0])  # name
    bpp, depth, big, true_colour = pf[0], pf[1], pf[2], pf[3]
    # 32 bits per pixel, depth 24: Tight then sends 3-byte TPIXELs.
    tpixel = 3 if (bpp == 32 and depth == 24 and true_colour) else bpp // 8
    del big
    encodings = [7, -512 + quality, -768, -32 + 6]  # Tight, fine quality, 4:4:4, level 6
    sock.sendall(struct.pack(">BxH", 2, len(encodings)) + b"".join(struct.pack(">i", e) for e in encodings))
    sock.sendall(struct.pack(">BBHHHH", 3, 0, 0, 0, width, height))

    start = time.monotonic()
    counting_from = start + 1.0
    area = 0
    updates = 0
    while True:
        kind = c.u8()
        if kind == 0:
            c.read(1)
            rects = struct.unpack(">H", c.read(2))[0]
            got = 0
            for _ in range(rects):
                x, y, w, h, enc = struct.unpack(">HHHHi", c.read(12))
                if enc == 7:
                    skip_tight(c, w, h, tpixel)
                elif enc == 0:
                    c.read(w * h * (bpp // 8))
                elif enc == 1:  # copy rect
                    c.read(4)
                elif enc == -223:  # desktop size
                    width, height = w, h
                    continue
                else:
                    raise SystemExit("unexpected encoding %d" % enc)
                got += w * h
            now = time.monotonic()
            if now >= counting_from:
                area += got
                updates += 1
            if now >= counting_from + seconds:
                break
            sock.sendall(struct.pack(">BBHHHH", 3, 1, 0, 0, width, height))
        elif kind == 1:  # colour map
            c.read(3)
            c.read(struct.unpack(">H", c.read(2))[0] * 6)
        elif kind == 2:  # bell
            pass
        elif kind == 3:  # server cut text
            c.read(3)
            c.read(struct.unpack(">I", c.read(4))[0])
        else:
            raise SystemExit("unexpected message %d" % kind)
    print("screens_per_s=%.2f updates_per_s=%.2f" % (area / (width * height) / seconds, updates / seconds))


if __name__ == "__main__":
    main()
