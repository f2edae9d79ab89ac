"""Validates robot description files with the installed SDK, as a session
would before it starts, and shows what each declares.

usage: python examples/validate_robots.py FILE.json...
"""

import json
import sys
from typing import Any

import quodra_sdk


def summary(canonical_json: str) -> str:
    doc: dict[str, Any] = json.loads(canonical_json)
    space = doc.get("actionSpace", {})
    kind = next((k for k in space if k not in ("rateHz", "chunking", "gripper")), "none")
    if kind == "composite":
        kind += "(" + ", ".join(p["name"] for p in space[kind].get("parts", [])) + ")"
    verbs = [g.get("verb", "?").removeprefix("VERB_").lower() for g in doc.get("grants", [])]
    return (f"{doc.get('name', '')!r}: {kind} at {space.get('rateHz', 0)} Hz, "
            f"verbs {', '.join(verbs) or 'none'}, {len(doc.get('cameras', []))} camera(s)")


def main(paths: list[str]) -> int:
    failed = 0
    for path in paths:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        try:
            quodra_sdk.validate_robot_json(text)
        except ValueError as e:
            print(f"{path}: INVALID: {e}")
            failed += 1
            continue
        print(f"{path}: valid {summary(quodra_sdk.robot_json_roundtrip(text))}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
