#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus: real keeper replies for the reply
target, real request streams for the keeper target, each file named for what
it holds. The first byte of each file follows the targets' Decode rules."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# reply_fuzz.cpp: kPieceSizes and Decode.
REPLY_PIECES = [0, 1, 2, 3, 4, 5, 7, 8, 13, 23, 24, 25, 28, 64, 161, 165, 255, 1019, 1020, 1021,
                4096]
# keeper_fuzz.cpp: kPieceSizes.
KEEPER_PIECES = [0, 1, 2, 3, 4, 5, 7, 8, 13, 24, 27, 28, 29, 64, 161, 165]
REG, UNREG, GET = 0, 1, 2


def reply_first(op, piece, reset=False, limited=True):
    mode = (1 if reset else 0) | (0 if limited else 2)
    byte = (mode * len(REPLY_PIECES) + REPLY_PIECES.index(piece)) * 3 + op
    assert byte < 256
    return bytes([byte])


def frame(kind, payload, length=None):
    return struct.pack('<HH', len(payload) if length is None else length, kind) + payload


def field(text, size):
    return text.encode().ljust(size, b'\0')


def reg(i):
    return frame(20, field(i, 24))


def unreg(i):
    return frame(30, field(i, 24))


def get(f):
    return frame(40, field(f, 161))


REPLIES = {
    'reg-ack-whole': reply_first(REG, 0) + frame(21, b''),
    'reg-ack-no-limit': reply_first(REG, 0, limited=False) + frame(21, b''),
    'reg-nak-already-registered-bytewise': reply_first(REG, 1) + frame(22, b'\x02'),
    'reg-nak-200-then-reset': reply_first(REG, 0, True) + frame(22, b'\xc8'),
    'reg-unknown-type': reply_first(REG, 2) + frame(99, b'\x01'),
    'reg-closed-without-reply': reply_first(REG, 0),
    'reg-two-header-bytes-then-close': reply_first(REG, 1) + b'\x18\x00',
    'reg-two-header-bytes-then-reset-no-limit': reply_first(REG, 1, True, False) + b'\x18\x00',
    'reg-reset-after-long-tail-bytewise': reply_first(REG, 1, True)
    + frame(1, b'\0\0\0\0\x01' + b'\x11' * 19100, 0x1863),
    'unreg-ack-in-3s': reply_first(UNREG, 3) + frame(31, b''),
    'unreg-nak-not-registered': reply_first(UNREG, 0) + frame(32, b'\x03'),
    'unreg-registration-ack': reply_first(UNREG, 0) + frame(21, b''),
    'get-ack-id-in-5s': reply_first(GET, 5) + frame(41, field('node-a', 24)),
    'get-ack-id-bytewise-no-limit': reply_first(GET, 1, limited=False) + frame(41, field('slow', 24)),
    'get-ack-id-without-zero': reply_first(GET, 24) + frame(41, b'ID-WITHOUT-ANY-ZERO-BYTE'),
    'get-nak-no-endpoint': reply_first(GET, 0) + frame(42, b'\x04'),
    'get-ack-cut-part-way-then-close': reply_first(GET, 4) + frame(41, field('partial', 24))[:14],
    'get-ack-cut-part-way-then-reset': reply_first(GET, 4, True) + frame(41, field('partial', 24))[:14],
    'get-ack-length-65535': reply_first(GET, 1020) + frame(41, field('big', 24) + b'\x11' * (65535 - 24)),
    'get-nak-length-65535-header-only': reply_first(GET, 0) + frame(42, b'', 65535),
    'get-ack-1021-bytes-bytewise': reply_first(GET, 1) + frame(41, field('edge', 24) + b'\x22' * 997),
    'get-ack-then-trailing-bytes-then-reset': reply_first(GET, 0, True) + frame(41, field('x', 24))
    + b'\xee' * 300,
    'get-other-type-then-reset-after-library-left': reply_first(GET, 4, True)
    + frame(0xffff, b'\xff' * 24) + b'\xff' * 103,
    'get-closed-without-reply': reply_first(GET, 0),
}


def keeper_first(piece):
    return bytes([KEEPER_PIECES.index(piece)])


KEEPER = {
    'round-trip-whole': keeper_first(0) + reg('node-a') + reg('node-a') + get('node') + unreg('node-a')
    + unreg('node-a') + get(''),
    'round-robin-bytewise': keeper_first(1) + reg('a-1') + reg('a-2') + reg('b-1') + get('a-') + get('a-')
    + get('a-') + get('b'),
    'fill-the-store-in-7s': keeper_first(7) + b''.join(reg('n%02d' % i) for i in range(18)) + get('n1'),
    'malformed-lengths-and-text': keeper_first(0) + frame(20, b'a' * 23) + frame(30, field('a', 161))
    + frame(40, field('a', 24)) + frame(20, field('a b', 24)) + frame(20, b'\0' * 24),
    'unknown-type-ends-the-frame': keeper_first(4) + frame(99, b'\0' * 24) + reg('after'),
    'length-65535-header': keeper_first(0) + frame(40, b'', 65535) + get(''),
    'frame-cut-short': keeper_first(3) + reg('whole') + reg('cut')[:15],
    'longest-filter': keeper_first(161) + reg('~' * 23) + frame(40, b'~' * 160 + b'\0') + get('~'),
}

for folder, seeds in (('reply', REPLIES), ('keeper', KEEPER)):
    os.makedirs(os.path.join(HERE, 'corpus', folder), exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(HERE, 'corpus', folder, name), 'wb') as out:
            out.write(data)
