#!/usr/bin/python3
# Checks an archive with Python's zipfile: every CRC, and prints one JSON line
# per entry: name, compression, external attributes, date_time, size, flag bits.
import json
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad is not None:
        print("bad CRC:", bad)
        sys.exit(1)
    for i in z.infolist():
        print(json.dumps({"name": i.filename, "compress_type": i.compress_type,
                          "external_attr": i.external_attr, "date_time": list(i.date_time),
                          "file_size": i.file_size, "flag_bits": i.flag_bits, "extra": i.extra.hex(),
                          "create_system": i.create_system, "data": z.read(i).decode("utf-8", "replace")},
                         ensure_ascii=False))
