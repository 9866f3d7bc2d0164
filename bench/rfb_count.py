#!/usr/bin/env python3
"""A small RFB viewer that counts what it receives, for bench/x0vnc_compare.sh.

    rfb_count.py PORT SECONDS SERVER_PID [--x-pid PID] [--encoding tight|zrle]
                 [--quality Q] [--level L]

Connects to 127.0.0.1:PORT (RFB 3.8, security None) and states its encodings in one
SetEncodings message, nothing left to the server's defaults:
  tight (default): Tight (7), JPEG fine quality Q (-512 + Q, default 65), 4:4:4 subsampling
                   (-768) and compression level L (-256 + L, default 1);
  zrle:            ZRLE (16) and compression level L.
It then requests the next incremental update as soon as one has arrived whole (the way the
Vimbrix viewer acknowledges each batch). Rectangles are parsed only as far as needed to find
their ends. After the first update and a warm-up of 1.5 s it counts for SECONDS, from one
update's arrival to another's, what arrives and the processor time SERVER_PID (and the X
server, --x-pid) take meanwhile, and prints one line:
  encodings=<as sent> screens_per_s=<covered area a second / screen area>
  updates_per_s=<n> cpu_ms_per_screen=<server processor time per screen's worth of area>
  cpu_ms_per_update=<per update> cpu_pct=<of one core> x_cpu_pct=<the X server's>
  jpeg_pct=<share of the area sent as JPEG>
"""
import argparse
import glob
import socket
import struct
import time

WARM_UP_S = 1.5

TIGHT, ZRLE = 7, 16
FINE_QUALITY_0 = -512  # + 0..100 (the TurboVNC extension TigerVNC also implements)
SUBSAMP_1X = -768  # 4:4:4, no chrominance subsampling
COMPRESS_LEVEL_0 = -256  # + 0..9
DESKTOP_SIZE = -223


class Conn:
    """Reads from the socket into one reused buffer; payloads are skipped, never copied."""

    SIZE = 1 << 20

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray(self.SIZE)
        self.view = memoryview(self.buf)
        self.pos = self.end = 0  # the unread bytes are buf[pos:end]

    def _receive(self):
        if self.pos == self.end:
            self.pos = self.end = 0
        elif self.end == self.SIZE:  # move the unread tail to the front
            n = self.end - self.pos
            self.buf[:n] = self.buf[self.pos:self.end]
            self.pos, self.end = 0, n
        got = self.sock.recv_into(self.view[self.end:])
        if not got:
            raise EOFError("server closed the connection")
        self.end += got

    def read(self, n):
        """The next n bytes (a header field: n is far below the buffer's size)."""
        while self.end - self.pos < n:
            self._receive()
        out = bytes(self.view[self.pos:self.pos + n])
        self.pos += n
        return out

    def skip(self, n):
        while True:
            take = min(n, self.end - self.pos)
            self.pos += take
            n -= take
            if n == 0:
                return
            self._receive()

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


def cpu_seconds(pid):
    """Processor time of a process so far: the sum over its threads' schedstat (nanoseconds)."""
    total = 0
    for path in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    return total / 1e9


def skip_tight(c, w, h, bpp_bytes):
    """Skips one Tight rectangle of w x h (TPIXEL of bpp_bytes bytes); True when it was JPEG."""
    control = c.u8()
    kind = control >> 4
    if kind == 8:  # fill
        c.skip(bpp_bytes)
        return False
    if kind == 9:  # JPEG
        c.skip(c.compact_length())
        return True
    if kind > 9:
        raise ValueError("bad Tight control byte %#x" % control)
    # Basic compression, optionally with a filter.
    bits_per_pixel = bpp_bytes * 8
    row_bytes = w * bpp_bytes
    if control & 0x40:
        filt = c.u8()
        if filt == 1:  # palette
            colours = c.u8() + 1
            c.skip(colours * bpp_bytes)
            row_bytes = (w + 7) // 8 if colours == 2 else w
        elif filt == 2:  # gradient
            pass
        elif filt != 0:
            raise ValueError("bad Tight filter %d" % filt)
    del bits_per_pixel
    size = row_bytes * h
    c.skip(size if size < 12 else c.compact_length())
    return False


def parse_args():
    p = argparse.ArgumentParser(description="Counts what an RFB server sends.")
    p.add_argument("port", type=int)
    p.add_argument("seconds", type=float)
    p.add_argument("server_pid", type=int)
    p.add_argument("--x-pid", type=int, default=0)
    p.add_argument("--encoding", choices=("tight", "zrle"), default="tight")
    p.add_argument("--quality", type=int, default=65, choices=range(0, 101), metavar="0..100")
    p.add_argument("--level", type=int, default=1, choices=range(0, 10), metavar="0..9")
    return p.parse_args()


def main():
    args = parse_args()
    sock = socket.create_connection(("127.0.0.1", args.port), timeout=30)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    c = Conn(sock)
    c.skip(12)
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
    c.skip(struct.unpack(">I", c.read(4))[0])  # name
    bpp, depth, true_colour = pf[0], pf[1], pf[3]
    # 32 bits per pixel, depth 24: Tight then sends 3-byte TPIXELs.
    tpixel = 3 if (bpp == 32 and depth == 24 and true_colour) else bpp // 8
    if args.encoding == "tight":
        encodings = [TIGHT, FINE_QUALITY_0 + args.quality, SUBSAMP_1X,
                     COMPRESS_LEVEL_0 + args.level]
        stated = "tight,fine-quality-%d,subsamp-4:4:4,compress-level-%d" % (args.quality,
                                                                           args.level)
    else:
        encodings = [ZRLE, COMPRESS_LEVEL_0 + args.level]
        stated = "zrle,compress-level-%d" % args.level
    sock.sendall(struct.pack(">BxH", 2, len(encodings)) +
                 b"".join(struct.pack(">i", e) for e in encodings))
    sock.sendall(struct.pack(">BBHHHH", 3, 0, 0, 0, width, height))

    counting_from = None  # set at the first update: the end of the warm-up
    window_start = None   # (time, server cpu, X cpu) at the update that opened the window
    area = jpeg_area = updates = 0
    while True:
        kind = c.u8()
        if kind == 0:
            c.skip(1)
            rects = struct.unpack(">H", c.read(2))[0]
            got = got_jpeg = 0
            for _ in range(rects):
                x, y, w, h, enc = struct.unpack(">HHHHi", c.read(12))
                if enc == TIGHT:
                    if skip_tight(c, w, h, tpixel):
                        got_jpeg += w * h
                elif enc == ZRLE:
                    c.skip(struct.unpack(">I", c.read(4))[0])
                elif enc == 0:
                    c.skip(w * h * (bpp // 8))
                elif enc == 1:  # copy rect
                    c.skip(4)
                elif enc == DESKTOP_SIZE:
                    width, height = w, h
                    continue
                else:
                    raise SystemExit("unexpected encoding %d" % enc)
                got += w * h
            now = time.monotonic()
            if counting_from is None:
                counting_from = now + WARM_UP_S
            elif window_start is None:
                if now >= counting_from:
                    window_start = (now, cpu_seconds(args.server_pid),
                                    cpu_seconds(args.x_pid) if args.x_pid else 0.0)
            else:
                area += got
                jpeg_area += got_jpeg
                updates += 1
                if now >= window_start[0] + args.seconds:
                    end = (now, cpu_seconds(args.server_pid),
                           cpu_seconds(args.x_pid) if args.x_pid else 0.0)
                    break
            sock.sendall(struct.pack(">BBHHHH", 3, 1, 0, 0, width, height))
        elif kind == 1:  # colour map
            c.skip(3)
            c.skip(struct.unpack(">H", c.read(2))[0] * 6)
        elif kind == 2:  # bell
            pass
        elif kind == 3:  # server cut text
            c.skip(3)
            c.skip(struct.unpack(">I", c.read(4))[0])
        else:
            raise SystemExit("unexpected message %d" % kind)
    window = end[0] - window_start[0]
    cpu = end[1] - window_start[1]
    screens = area / (width * height)
    print("encodings=%s screens_per_s=%.2f updates_per_s=%.2f cpu_ms_per_screen=%.2f "
          "cpu_ms_per_update=%.2f cpu_pct=%.1f x_cpu_pct=%.1f jpeg_pct=%.1f" %
          (stated, screens / window, updates / window, cpu * 1e3 / screens if screens else 0.0,
           cpu * 1e3 / updates, cpu / window * 100, (end[2] - window_start[2]) / window * 100,
           jpeg_area * 100.0 / area if area else 0.0))


if __name__ == "__main__":
    main()
