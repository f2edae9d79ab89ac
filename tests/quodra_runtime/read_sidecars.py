"""Reads a recording directory's manifest and sidecars with PyPI protobuf,
for the runtime's C++ tests.

usage: read_sidecars.py DESCRIPTOR_SET DIR

For each line of DIR/manifest.jsonl: the line must be a JSON object with
exactly the manifest's keys, in order; the sidecar it names is parsed
strictly (unknown fields refused) by json_format into quodra.v0.Sidecar from
the descriptor set, and written back in binary form beside it as
<sidecar>.bin.test for the caller. Prints "entry <n> <binary path>" and one
"key <name> <value>" line per manifest key. Exits 1 on any failure.
"""

import json
import sys
from pathlib import Path

from google.protobuf import descriptor_pb2, descriptor_pool, json_format, message_factory

MANIFEST_KEYS = ["cellId", "episodeId", "outcome", "path", "robotId", "tStartUnixNs", "task"]


def main():
    descriptors, directory = Path(sys.argv[1]), Path(sys.argv[2])
    fds = descriptor_pb2.FileDescriptorSet.FromString(descriptors.read_bytes())
    pool = descriptor_pool.DescriptorPool()
    for f in fds.file:
        pool.Add(f)
    sidecar_cls = message_factory.GetMessageClass(pool.FindMessageTypeByName("quodra.v0.Sidecar"))
    manifest = directory / "manifest.jsonl"
    lines = manifest.read_text(encoding="utf-8").splitlines() if manifest.exists() else []
    for n, text in enumerate(lines):
        line = json.loads(text)
        if list(line.keys()) != MANIFEST_KEYS:
            raise SystemExit(f"manifest line {n}: keys {list(line.keys())}")
        sidecar = json_format.Parse(Path(line["path"]).read_text(encoding="utf-8"), sidecar_cls())
        out = Path(line["path"] + ".bin.test")
        out.write_bytes(sidecar.SerializeToString())
        print(f"entry {n} {out}")
        for k in MANIFEST_KEYS:
            print(f"key {k} {line[k]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
