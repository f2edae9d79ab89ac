"""Checks JSON written by the recording layer with PyPI protobuf's json_format.

Usage: check_sidecar_json.py ROOT

ROOT holds descriptor_set.bin (the embedded descriptor set), cases.tsv
("<stem>\t<full message name>" per line), cases/<stem>.bin (the binary
encoding) and cases/<stem>.json (our JSON), and rec/ with sidecar files, their
binary twins (<id>.sidecar.bin) and manifest.jsonl.

Each JSON text must be valid UTF-8, compact, and parse strictly (unknown
fields refused) to the message its binary twin encodes. For each case the
checker writes cases/<stem>.py.json, json_format's own JSON of the message,
for the caller to read back. Exits 1 listing every failure.
"""

import json
import pathlib
import sys

from google.protobuf import descriptor_pb2, descriptor_pool, json_format, message_factory

MANIFEST_KEYS = ["cellId", "episodeId", "outcome", "path", "robotId", "tStartUnixNs", "task"]


def compact(text):
    """True when no whitespace stands outside a string."""
    in_string = escaped = False
    for ch in text:
        if in_string:
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                in_string = False
        elif ch == '"':
            in_string = True
        elif ch in " \t\r\n":
            return False
    return True


def main(root):
    fds = descriptor_pb2.FileDescriptorSet.FromString((root / "descriptor_set.bin").read_bytes())
    pool = descriptor_pool.DescriptorPool()
    for f in fds.file:
        pool.Add(f)
    classes = {}

    def cls(name):
        if name not in classes:
            classes[name] = message_factory.GetMessageClass(pool.FindMessageTypeByName(name))
        return classes[name]

    failures = []

    def check(label, name, text_bytes, binary):
        try:
            text = text_bytes.decode("utf-8")
        except UnicodeDecodeError as e:
            failures.append(f"{label}: not UTF-8: {e}")
            return None
        if not compact(text):
            failures.append(f"{label}: not compact: {text!r}")
        want = cls(name).FromString(binary)
        got = cls(name)()
        try:
            json_format.Parse(text, got, ignore_unknown_fields=False)
        except json_format.ParseError as e:
            failures.append(f"{label}: json_format refused it: {e}\n  {text!r}")
            return want
        if got != want:
            failures.append(f"{label}: parsed to a different message\n  ours:   {text!r}\n"
                            f"  python: {json_format.MessageToJson(want, indent=None)!r}")
        return want

    cases = 0
    for line in (root / "cases.tsv").read_text().splitlines():
        stem, name = line.split("\t")
        base = root / "cases" / stem
        msg = check(f"case {stem} ({name})", name, base.with_suffix(".json").read_bytes(),
                    base.with_suffix(".bin").read_bytes())
        n = int(stem)
        py = json_format.MessageToJson(msg, preserving_proto_field_name=(n % 2 == 0),
                                       indent=None if n % 3 else 2)
        (root / "cases" / f"{stem}.py.json").write_text(py, encoding="utf-8")
        cases += 1

    rec = root / "rec"
    sidecars = sorted(rec.glob("*.sidecar.json"))
    for path in sidecars:
        raw = path.read_bytes()
        if not raw.endswith(b"\n") or raw.count(b"\n") != 1:
            failures.append(f"{path.name}: must end in exactly one line feed")
        binary = path.with_name(path.name[: -len(".json")] + ".bin").read_bytes()
        check(path.name, "quodra.v0.Sidecar", raw[:-1], binary)

    lines = (rec / "manifest.jsonl").read_bytes().split(b"\n")
    if lines[-1] != b"":
        failures.append("manifest.jsonl: does not end in a line feed")
    entries = []
    for line in lines[:-1]:
        try:
            entries.append(json.loads(line.decode("utf-8"), object_pairs_hook=list))
        except ValueError as e:
            failures.append(f"manifest line is not JSON: {e}: {line!r}")
    if len(entries) != len(sidecars):
        failures.append(f"manifest.jsonl: {len(entries)} lines for {len(sidecars)} sidecars")
    for pairs in entries:
        keys = [k for k, _ in pairs]
        if keys != MANIFEST_KEYS or not all(isinstance(v, str) for _, v in pairs):
            failures.append(f"manifest line has keys {keys} / values {pairs}")
            continue
        entry = dict(pairs)
        sidecar = cls("quodra.v0.Sidecar")()
        json_format.Parse(pathlib.Path(entry["path"]).read_text(encoding="utf-8"), sidecar)
        expected = {
            "cellId": sidecar.cell_id,
            "episodeId": sidecar.episode_id,
            "outcome": pool.FindEnumTypeByName("quodra.v0.TerminalOutcome")
            .values_by_number[sidecar.outcome].name,
            "path": entry["path"],
            "robotId": sidecar.robot_id,
            "tStartUnixNs": str(sidecar.t_start_unix_ns),
            "task": sidecar.task,
        }
        if entry != expected:
            failures.append(f"manifest line {entry} does not match its sidecar {expected}")

    for f in failures:
        print(f)
    print(f"{cases} cases, {len(sidecars)} sidecars, {len(entries)} manifest lines, "
          f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1])))
