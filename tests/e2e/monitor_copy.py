"""Copies the raw frames parec writes to standard input into a WAV file, and
notes after each read the time (time.monotonic()) and the frames so far.

Runs as a process of its own, so that the test's analysis never holds up the
reading: python3 monitor_copy.py RATE OUT.wav NOTES. NOTES gets one record per
read: a float64 time and an int64 frame count, little-endian.
"""

import os
import struct
import sys
import time


def main(rate, wav, notes):
    with open(wav, "wb", buffering=0) as out, open(notes, "wb", buffering=0) as log:
        # Sizes unknown: read_wav reads a data chunk of this size to the end.
        out.write(b"RIFF" + struct.pack("<I", 0xFFFFFFFF) + b"WAVEfmt "
                  + struct.pack("<IHHIIHH", 16, 3, 2, rate, rate * 8, 8, 32)
                  + b"data" + struct.pack("<I", 0xFFFFFFFF))
        got = 0
        while True:
            chunk = os.read(0, 1 << 16)
            if not chunk:
                return
            now = time.monotonic()
            out.write(chunk)
            got += len(chunk)
            log.write(struct.pack("<dq", now, got // 8))


if __name__ == "__main__":
    main(int(sys.argv[1]), sys.argv[2], sys.argv[3])
