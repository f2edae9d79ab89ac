"""The demo's recording: build/examples/record_demo plays one episode through
the state machine and the real writers; examples/read_recording.py reads it
back with the PyPI readers. Also checks that the reader notices damage, so a
clean report means something."""

import importlib.util
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
READER = REPO / "examples" / "read_recording.py"
DEMO = Path(os.environ.get("QUODRA_RECORD_DEMO", REPO / "build" / "examples" / "record_demo"))
ROBOT = REPO / "examples" / "robots" / "arm7_joint_position.json"


def _load_reader():
    spec = importlib.util.spec_from_file_location("read_recording", READER)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


read_recording = _load_reader()


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    if not DEMO.is_file():
        pytest.skip(f"{DEMO} is not built (cmake --build build --target record_demo)")
    out = tmp_path_factory.mktemp("demo") / "rec"
    run = subprocess.run([str(DEMO), str(out), str(ROBOT)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    return out


def test_recording_reads_back_as_the_script_played_it(recording):
    episodes, problems = read_recording.check(recording)
    assert problems == []
    [ep] = episodes
    assert {t: i["count"] for t, i in ep.topics.items()} == {
        "/quodra/events": len(ep.sidecar.events),
        "/quodra/actions": 200,
        "/quodra/observations": 200,
    }
    s = ep.sidecar
    assert s.outcome == 1 and ep.manifest["outcome"] == "TERMINAL_OUTCOME_SUCCESS"
    assert s.robot_description_digest.startswith("fnv1a:")

    # The schema data is the descriptor set the build generated.
    desc = DEMO.parents[1] / "gen" / "quodra_v0.desc"
    if desc.is_file():
        assert ep.schema_data == desc.read_bytes()

    # policy, the remote operator for the intervention, policy again
    assert [p.tag.kind for p in s.provenance] == [1, 2, 1]
    [claim] = s.claims
    [iv] = s.interventions
    assert [p.phase for p in iv.phases] == [1, 2, 3]  # engage, settle, release
    assert iv.claim_id == claim.claim.claim_id
    operator = s.provenance[1]
    assert operator.tag.actor.id == "operator-17"
    lo, hi = operator.span.t_start_ns, operator.span.t_end_ns
    assert s.bounds.t_start_ns < lo < hi < s.bounds.t_end_ns

    # Every recorded action carries the 7 joints and the provenance of the
    # span it was commanded in.
    with open(recording / f"{ep.episode_id}.mcap", "rb") as f:
        reader = read_recording.make_reader(f, decoder_factories=[read_recording.DecoderFactory()])
        for _, _, _, chunk in reader.iter_decoded_messages(topics=["/quodra/actions"]):
            [action] = chunk.actions
            assert len(action.joint_position.values) == 7
            want = 2 if lo <= chunk.t_emitted_ns < hi else 1
            assert chunk.provenance.kind == want, chunk.t_emitted_ns


def _flip_in_first_chunk(d, ep, offset):
    path = d / f"{ep}.mcap"
    with open(path, "rb") as f:
        index = read_recording.make_reader(f).get_summary().chunk_indexes[0]
    data = bytearray(path.read_bytes())
    data[index.chunk_start_offset + offset(index)] ^= 0xFF
    path.write_bytes(bytes(data))


def _chunk_crc_wrong(d, ep):
    # opcode, record length, start and end times, uncompressed size: 33 bytes
    _flip_in_first_chunk(d, ep, lambda index: 33)


def _compressed_byte_flipped(d, ep):
    _flip_in_first_chunk(d, ep, lambda index: index.chunk_length // 2)


def _cut_mcap_tail(d, ep):
    path = d / f"{ep}.mcap"
    path.write_bytes(path.read_bytes()[:-64])


def _unknown_sidecar_field(d, ep):
    path = d / f"{ep}.sidecar.json"
    path.write_text(path.read_text().replace('"project"', '"projekt"', 1))


def _sidecar_missing(d, ep):
    (d / f"{ep}.sidecar.json").unlink()


def _manifest_keys_reordered(d, ep):
    line = json.loads((d / "manifest.jsonl").read_text())
    (d / "manifest.jsonl").write_text(json.dumps(dict(reversed(line.items())), separators=(",", ":")) + "\n")


def _manifest_disagrees(d, ep):
    path = d / "manifest.jsonl"
    path.write_text(path.read_text().replace("TERMINAL_OUTCOME_SUCCESS", "TERMINAL_OUTCOME_FAILURE"))


@pytest.mark.parametrize("damage, reported", [
    (_chunk_crc_wrong, "crc validation failed"),
    (_compressed_byte_flipped, ".mcap: "),
    (_cut_mcap_tail, ".mcap"),
    (_unknown_sidecar_field, "no field named"),
    (_sidecar_missing, ".sidecar.json"),
    (_manifest_keys_reordered, "keys are not"),
    (_manifest_disagrees, "outcome is 'TERMINAL_OUTCOME_FAILURE'"),
])
def test_reader_reports_damage(recording, tmp_path, damage, reported):
    d = tmp_path / "rec"
    shutil.copytree(recording, d)
    [ep] = [p.name.removesuffix(".mcap") for p in d.glob("*.mcap")]
    damage(d, ep)
    run = subprocess.run([sys.executable, str(READER), str(d)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 1
    assert reported in run.stderr, run.stderr
