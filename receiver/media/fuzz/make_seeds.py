#!/usr/bin/python3
"""Writes the fuzzer's seeds (access units of a small H.264 stream made by
ffmpeg, and AudioSpecificConfigs) into the folder given as the argument."""
import os
import subprocess
import sys


def main(folder):
    seeds = {"asc_48k_stereo": bytes([0x11, 0x90]), "asc_44k_mono": bytes([0x12, 0x08]),
             "asc_bad": bytes([0x17, 0xF8]), "nal_only": bytes([0, 0, 1, 0x41, 0x9A, 0, 0, 0, 1, 0x06, 5])}
    try:
        data = subprocess.run(
            ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=176x144:r=10", "-t", "1",
             "-c:v", "libx264", "-preset", "ultrafast", "-g", "5", "-bf", "0", "-f", "h264", "-"],
            check=True, capture_output=True).stdout
        # The first access units: parameter sets with an IDR slice, then P slices.
        cut = [i for i in range(len(data) - 4) if data[i:i + 4] == b"\0\0\0\1"]
        seeds["stream_head"] = data[:cut[min(4, len(cut) - 1)] if cut else len(data)]
        seeds["stream_all"] = data[:60000]
    except (OSError, subprocess.CalledProcessError):
        pass
    for name, blob in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(blob)


if __name__ == "__main__":
    main(sys.argv[1])
