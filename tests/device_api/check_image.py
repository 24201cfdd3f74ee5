#!/usr/bin/env python3
"""Opens a BMP or PNG written by the device library with an independent reader and checks that
its pixels are the raw 8-bit image given. Usage: check_image.py bmp|png FILE RAW|- WIDTH HEIGHT ("-": sizes only)"""
import struct
import sys
import zlib


def read_bmp(data):
    if data[:2] != b"BM":
        raise ValueError("no BM signature")
    size, _, offset = struct.unpack_from("<IIi", data, 2)
    if size != len(data):
        raise ValueError("file size %d != %d" % (size, len(data)))
    hsize, width, height, planes, bits, comp, isize = struct.unpack_from("<IiiHHII", data, 14)
    if hsize != 40 or planes != 1 or bits != 8 or comp != 0:
        raise ValueError("unexpected info header")
    palette = data[54:offset]
    for i in range(256):
        if palette[4 * i:4 * i + 4] != bytes([i, i, i, 0]):
            raise ValueError("palette entry %d is not grey" % i)
    top_down = height < 0
    height = abs(height)
    stride = (width + 3) // 4 * 4
    if isize != stride * height or offset + isize != len(data):
        raise ValueError("image size mismatch")
    rows = [data[offset + y * stride: offset + y * stride + width] for y in range(height)]
    if not top_down:
        rows.reverse()
    return width, height, b"".join(rows)


def read_png(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("no PNG signature")
    pos, idat, width = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack_from(">I", data, pos)
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack_from(">I", data, pos + 8 + length)
        if zlib.crc32(kind + body) != crc:
            raise ValueError("bad CRC in " + kind.decode())
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack_from(">IIBB", body)
            if depth != 8 or colour != 0:
                raise ValueError("not 8-bit grey")
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    rows = []
    for y in range(height):
        line = raw[y * (width + 1):(y + 1) * (width + 1)]
        if line[0] != 0:
            raise ValueError("unsupported filter")
        rows.append(line[1:])
    return width, height, b"".join(rows)


def main():
    kind, path, raw_path, width, height = sys.argv[1:6]
    data = open(path, "rb").read()
    w, h, pixels = (read_bmp if kind == "bmp" else read_png)(data)
    if (w, h) != (int(width), int(height)):
        raise SystemExit("size %dx%d" % (w, h))
    if len(pixels) != w * h:
        raise SystemExit("%d pixels" % len(pixels))
    if raw_path != "-" and pixels != open(raw_path, "rb").read():
        raise SystemExit("pixels differ")
    print("ok %s %dx%d" % (kind, w, h))


if __name__ == "__main__":
    main()
