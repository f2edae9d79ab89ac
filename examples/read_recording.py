"""Opens a recording directory with readers the SDK did not write and checks
what it holds: for every line of "manifest.jsonl", the episode's MCAP file
(PyPI `mcap` with `mcap-protobuf-support`: every record read, every chunk and
the data section checked against their CRCs, every message decoded) and its
sidecar (parsed strictly by `protobuf`'s json_format over the descriptor set
the MCAP file carries as its schema data). An empty manifest is an empty
recording. An episode whose sidecar says RECORDING_MODE_SIDECAR_ONLY and
whose MCAP file is gone (moved or removed) is listed as such, and its sidecar
is still read and checked, over the descriptor set of another MCAP file of
the recording or, when there is none, over the schema files beside this
script (quodra/v0, compiled with `grpcio-tools`). Prints a summary per
episode and per topic; exits with status 1 when anything is wrong.

usage: python examples/read_recording.py DIR
"""

import importlib
import json
import sys
import tempfile
from collections import Counter, defaultdict
from pathlib import Path
from typing import Any, Callable, Optional, Union

from google.protobuf import descriptor_pb2, descriptor_pool, json_format, message_factory
from mcap.reader import make_reader
from mcap.records import Chunk, DataEnd, Message
from mcap.stream_reader import StreamReader, breakup_chunk
from mcap_protobuf.decoder import DecoderFactory

MANIFEST = "manifest.jsonl"
MANIFEST_KEYS = ["cellId", "episodeId", "outcome", "path", "robotId", "tStartUnixNs", "task"]
TOPICS = {
    "/quodra/events": "quodra.v0.EpisodeEvent",
    "/quodra/actions": "quodra.v0.ActionChunk",
    "/quodra/observations": "quodra.v0.ObservationUpdate",
}
CLOCK_ANCHOR = "quodra/clock_anchor"
SIDECAR_ONLY = "RECORDING_MODE_SIDECAR_ONLY"
# The schema files of the checkout this script belongs to.
SCHEMA_ROOT = Path(__file__).resolve().parent.parent


class Problems(list[str]):
    def add(self, where: Union[str, Path], text: str) -> None:
        self.append(f"{where}: {text}")


class Episode:
    """What one episode's files hold, once read."""

    def __init__(self, episode_id: str) -> None:
        self.episode_id = episode_id
        self.topics: dict[str, dict[str, Any]] = {}  # topic -> {"schema", "count", "first", "last"}
        self.events: list[Any] = []  # decoded /quodra/events messages, in file order
        # (provenance tag, first step's target arm) per /quodra/actions message, in file order
        self.actions: list[tuple[Any, Optional[str]]] = []
        self.clock_anchor: Optional[dict[str, str]] = None  # {"monotonic_ns": ..., "unix_ns": ...}
        self.sidecar: Any = None
        self.manifest: Optional[dict[str, str]] = None
        self.schema_data: Optional[bytes] = None
        self.summary: Any = None
        # The sidecar says RECORDING_MODE_SIDECAR_ONLY and the MCAP file is gone.
        self.sidecar_only = False


def read_manifest(directory: Path, problems: Problems) -> list[tuple[str, dict[str, str]]]:
    path = directory / MANIFEST
    try:
        data = path.read_bytes()
    except OSError as e:
        problems.add(path, f"cannot read: {e}")
        return []
    if data and not data.endswith(b"\n"):
        problems.add(path, "the last line is not terminated")
    lines: list[tuple[str, dict[str, str]]] = []
    raws = data.split(b"\n")[:-1] if data.endswith(b"\n") else data.split(b"\n") if data else []
    for n, raw in enumerate(raws, 1):
        where = f"{path}:{n}"
        try:
            pairs = json.loads(raw.decode("utf-8"), object_pairs_hook=list)
        except (UnicodeDecodeError, ValueError) as e:
            problems.add(where, f"not a JSON line: {e}")
            continue
        if not isinstance(pairs, list) or [k for k, _ in pairs] != MANIFEST_KEYS:
            problems.add(where, f"keys are not {MANIFEST_KEYS}")
            continue
        line = dict(pairs)
        if not all(isinstance(v, str) for v in line.values()):
            problems.add(where, "every value must be a string")
            continue
        lines.append((where, line))
    return lines


def check_data_section(path: Path, problems: Problems) -> Counter[int]:
    """A linear pass over every record: chunk and data-section CRCs present
    and right. Returns the messages per channel id."""
    counts: Counter[int] = Counter()
    saw_data_end = False
    with open(path, "rb") as f:
        for record in StreamReader(f, emit_chunks=True, validate_crcs=True).records:
            if isinstance(record, Chunk):
                if record.uncompressed_crc == 0:
                    problems.add(path, f"chunk at {record.message_start_time} has no CRC")
                for inner in breakup_chunk(record, validate_crc=True):
                    if isinstance(inner, Message):
                        counts[inner.channel_id] += 1
            elif isinstance(record, Message):
                counts[record.channel_id] += 1
            elif isinstance(record, DataEnd):
                saw_data_end = True
                if record.data_section_crc == 0:
                    problems.add(path, "the data section has no CRC")
    if not saw_data_end:
        problems.add(path, "no data-end record")
    return counts


def read_summary(path: Path, episode: Episode, problems: Problems) -> None:
    """Schemas, channels, statistics and the clock anchor, through the
    summary and the metadata index."""
    with open(path, "rb") as f:
        reader = make_reader(f, validate_crcs=True)
        summary = reader.get_summary()
        if summary is None or summary.statistics is None:
            raise ValueError("no summary with statistics")
        episode.summary = summary
        for m in reader.iter_metadata():
            if m.name == CLOCK_ANCHOR:
                episode.clock_anchor = dict(m.metadata)
    if episode.clock_anchor is None:
        problems.add(path, f"no {CLOCK_ANCHOR!r} metadata")
    elif list(episode.clock_anchor) != ["monotonic_ns", "unix_ns"]:
        problems.add(path, f"clock anchor keys {list(episode.clock_anchor)}")
    for schema in summary.schemas.values():
        if schema.encoding != "protobuf":
            problems.add(path, f"schema {schema.name} encoded as {schema.encoding!r}")
        if episode.schema_data is None:
            episode.schema_data = schema.data
        elif schema.data != episode.schema_data:
            problems.add(path, f"schema {schema.name} carries a different descriptor set")
    for channel in summary.channels.values():
        channel_schema = summary.schemas.get(channel.schema_id)
        want = TOPICS.get(channel.topic)
        if want is None:
            problems.add(path, f"unexpected topic {channel.topic!r}")
        elif channel_schema is None or channel_schema.name != want or channel.message_encoding != "protobuf":
            problems.add(path, f"{channel.topic} is not {want} in protobuf")


def read_messages(path: Path, episode: Episode, problems: Problems) -> None:
    """Every message through the chunk index, decoded; sequences, times and
    counts against the statistics and the linear pass."""
    linear_counts = check_data_section(path, problems)
    sequences: defaultdict[int, list[int]] = defaultdict(list)
    with open(path, "rb") as f:
        reader = make_reader(f, validate_crcs=True, decoder_factories=[DecoderFactory()])
        for schema, channel, message, decoded in reader.iter_decoded_messages(log_time_order=False):
            topic = channel.topic
            schema_name = schema.name if schema is not None else None
            if decoded.DESCRIPTOR.full_name != schema_name:
                problems.add(path, f"{topic} message decoded as {decoded.DESCRIPTOR.full_name}")
            if message.log_time != message.publish_time:
                problems.add(path, f"{topic} #{message.sequence}: log and publish times differ")
            t = topic_time(decoded)
            if t is not None and message.log_time != max(t, 0):
                problems.add(path, f"{topic} #{message.sequence}: logged at {message.log_time}, message says {t}")
            info = episode.topics.setdefault(
                topic, {"schema": schema_name, "count": 0, "first": message.log_time, "last": message.log_time})
            info["count"] += 1
            info["first"] = min(info["first"], message.log_time)
            info["last"] = max(info["last"], message.log_time)
            sequences[channel.id].append(message.sequence)
            if topic == "/quodra/events":
                episode.events.append(decoded)
            elif topic == "/quodra/actions":
                first = decoded.actions[0].WhichOneof("target") if decoded.actions else None
                episode.actions.append((decoded.provenance, first))

    summary = episode.summary
    stats = summary.statistics
    for channel_id, seqs in sequences.items():
        topic = summary.channels[channel_id].topic
        if sorted(seqs) != list(range(len(seqs))):
            problems.add(path, f"{topic}: sequences are not 0..{len(seqs) - 1}")
        if stats.channel_message_counts.get(channel_id) != len(seqs):
            problems.add(path, f"{topic}: statistics count {stats.channel_message_counts.get(channel_id)}, "
                         f"decoded {len(seqs)}")
        if linear_counts.get(channel_id) != len(seqs):
            problems.add(path, f"{topic}: {linear_counts.get(channel_id)} messages in the data section, "
                         f"{len(seqs)} through the index")
    decoded_total = sum(len(s) for s in sequences.values())
    if stats.message_count != decoded_total:
        problems.add(path, f"statistics count {stats.message_count} messages, decoded {decoded_total}")


def topic_time(decoded: Any) -> Optional[int]:
    name = decoded.DESCRIPTOR.full_name
    if name == "quodra.v0.ActionChunk":
        return int(decoded.t_emitted_ns)
    if name in ("quodra.v0.EpisodeEvent", "quodra.v0.ObservationUpdate"):
        return int(decoded.t_ns)
    return None


def sidecar_class(schema_data: bytes) -> Any:
    fds = descriptor_pb2.FileDescriptorSet.FromString(schema_data)
    pool = descriptor_pool.DescriptorPool()
    for f in fds.file:  # the set lists every file after its imports
        pool.Add(f)
    return message_factory.GetMessageClass(pool.FindMessageTypeByName("quodra.v0.Sidecar"))


def says_sidecar_only(path: Path) -> bool:
    """Whether the sidecar, read as plain JSON, says its episode's MCAP file
    is not vouched for."""
    try:
        sidecar = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, UnicodeDecodeError, ValueError):
        return False
    return isinstance(sidecar, dict) and sidecar.get("recordingMode") == SIDECAR_ONLY


def schema_data_of(path: Path) -> Optional[bytes]:
    """The descriptor set an MCAP file carries, when it can be read."""
    try:
        with open(path, "rb") as f:
            summary = make_reader(f, validate_crcs=True).get_summary()
    except Exception:  # an unreadable file simply offers none
        return None
    if summary is None:
        return None
    for schema in summary.schemas.values():
        if schema.encoding == "protobuf" and schema.data:
            return bytes(schema.data)
    return None


def compiled_schema() -> tuple[Optional[bytes], str]:
    """The descriptor set of the schema files beside this script, compiled
    with grpcio-tools; (None, why) when that cannot be done."""
    sidecar_proto = SCHEMA_ROOT / "quodra" / "v0" / "sidecar.proto"
    if not sidecar_proto.is_file():
        return None, f"no schema files at {sidecar_proto.parent}"
    try:
        protoc = importlib.import_module("grpc_tools.protoc")
    except ImportError:
        return None, "grpcio-tools is not installed to compile the schema files"
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "quodra_v0.desc"
        args = ["protoc", f"-I{SCHEMA_ROOT}", f"--descriptor_set_out={out}", "--include_imports",
                str(sidecar_proto.relative_to(SCHEMA_ROOT))]
        if protoc.main(args) != 0 or not out.is_file():
            return None, f"the schema files at {sidecar_proto.parent} did not compile"
        return out.read_bytes(), ""


def descriptor_set_without_mcap(directory: Path, episodes: list[Episode]) -> tuple[Optional[bytes], str]:
    """A descriptor set for a sidecar whose MCAP file is gone: another
    episode's (the one the SDK wrote with), any MCAP file's of the directory,
    else the schema files compiled. (None, why) when there is none."""
    for e in episodes:
        if e.schema_data is not None:
            return e.schema_data, ""
    for path in sorted(directory.glob("*.mcap")):
        data = schema_data_of(path)
        if data is not None:
            return data, ""
    data, why = compiled_schema()
    if data is None:
        return None, f"no MCAP file of the recording carries one, and {why}"
    return data, ""


def read_sidecar(path: Path, episode: Episode, problems: Problems,
                 why_none: str = "none was read from the MCAP file") -> None:
    if episode.schema_data is None:
        problems.add(path, f"no descriptor set to read it with ({why_none})")
        return
    text = path.read_text(encoding="utf-8")
    if not text.endswith("\n") or "\n" in text[:-1]:
        problems.add(path, "not one line of JSON ending in a line feed")
    sidecar = sidecar_class(episode.schema_data)()
    json_format.Parse(text, sidecar)  # unknown fields are an error
    episode.sidecar = sidecar


def cross_check(where: str, episode: Episode, problems: Problems) -> None:
    """The manifest, the sidecar and the MCAP file describe one episode."""
    s, line = episode.sidecar, episode.manifest
    assert line is not None  # check() sets it before any read
    expect = {
        "cellId": s.cell_id,
        "episodeId": s.episode_id,
        "outcome": s.DESCRIPTOR.fields_by_name["outcome"].enum_type.values_by_number[s.outcome].name,
        "robotId": s.robot_id,
        "tStartUnixNs": str(s.t_start_unix_ns),
        "task": s.task,
    }
    for key, value in expect.items():
        if line[key] != value:
            problems.add(where, f"{key} is {line[key]!r}, the sidecar says {value!r}")
    if Path(line["path"]).name != f"{s.episode_id}.sidecar.json":
        problems.add(where, f"path {line['path']!r} does not name the episode's sidecar")
    anchor = episode.clock_anchor
    if anchor and (anchor.get("monotonic_ns"), anchor.get("unix_ns")) != (
            str(s.clock_anchor.monotonic_ns), str(s.clock_anchor.unix_ns)):
        problems.add(where, f"MCAP clock anchor {anchor} differs from the sidecar's")
    # Every episode event the record kept is in the file, in the same order.
    in_file = [e.SerializeToString(deterministic=True) for e in episode.events]
    in_sidecar = [e.SerializeToString(deterministic=True) for e in s.events]
    if not episode.sidecar_only and in_file != in_sidecar:
        problems.add(where, f"{len(in_file)} events in the MCAP file, {len(in_sidecar)} in the sidecar, "
                     "or they differ")
    if s.bounds.t_end_ns and s.bounds.t_end_ns < s.bounds.t_start_ns:
        problems.add(where, "the episode ends before it starts")


def check(directory: Union[str, Path]) -> tuple[list[Episode], Problems]:
    """Reads the recording directory; returns (episodes, problems)."""
    directory = Path(directory)
    problems = Problems()
    episodes: list[Episode] = []
    # Sidecars whose MCAP file is gone, read once every MCAP file was.
    later: list[tuple[str, Episode, Path]] = []
    for where, line in read_manifest(directory, problems):
        episode = Episode(line["episodeId"])
        episode.manifest = line
        episodes.append(episode)
        mcap_path = directory / f"{episode.episode_id}.mcap"
        sidecar_path = directory / f"{episode.episode_id}.sidecar.json"
        if not mcap_path.exists() and says_sidecar_only(sidecar_path):
            # What the sidecar says: not a problem of its own.
            episode.sidecar_only = True
            later.append((where, episode, sidecar_path))
            continue
        steps: list[tuple[Path, Callable[[Path, Episode, Problems], None]]] = [(mcap_path, read_summary), (mcap_path, read_messages),
                 (directory / f"{episode.episode_id}.sidecar.json", read_sidecar)]
        for path, read in steps:
            if read is read_messages and episode.summary is None:
                continue  # already reported: nothing to check the messages against
            try:
                read(path, episode, problems)
            except Exception as e:  # any reader failure is a finding, not a crash
                problems.add(path, f"{type(e).__name__}: {e}" if str(e) else type(e).__name__)
        if episode.sidecar is not None and not any(p.startswith(str(mcap_path)) for p in problems):
            cross_check(where, episode, problems)
    if later:
        schema_data, why_none = descriptor_set_without_mcap(directory, episodes)
        for where, episode, sidecar_path in later:
            episode.schema_data = schema_data
            try:
                read_sidecar(sidecar_path, episode, problems, why_none)
            except Exception as e:  # any reader failure is a finding, not a crash
                problems.add(sidecar_path, f"{type(e).__name__}: {e}" if str(e) else type(e).__name__)
            if episode.sidecar is not None:
                cross_check(where, episode, problems)
    return episodes, problems


def describe(episode: Episode) -> list[str]:
    out = [f"episode {episode.episode_id}"]
    if episode.sidecar_only:
        out.append("  sidecar only: the MCAP file was moved or removed")
    s = episode.sidecar
    if s is not None:
        outcome = s.DESCRIPTOR.fields_by_name["outcome"].enum_type.values_by_number[s.outcome].name
        out.append(f"  task {s.task!r} on {s.robot_id}, {outcome.removeprefix('TERMINAL_OUTCOME_').lower()}, "
                   f"{(s.bounds.t_end_ns - s.bounds.t_start_ns) / 1e9:.3f} s")
    for topic, info in sorted(episode.topics.items()):
        out.append(f"  {topic:<22} {info['schema']:<28} {info['count']:>5} messages "
                   f"{info['first'] / 1e9:8.3f} .. {info['last'] / 1e9:.3f} s")
    if episode.events:
        arms = Counter(e.WhichOneof("event") for e in episode.events)
        out.append("    events: " + ", ".join(f"{n} {arm}" for arm, n in sorted(arms.items())))
    if s is not None:
        kinds = [span.tag.DESCRIPTOR.fields_by_name["kind"].enum_type.values_by_number[span.tag.kind].name
                 .removeprefix("PROVENANCE_KIND_").lower() for span in s.provenance]
        out.append(f"  sidecar: {len(s.events)} events, {len(s.claims)} claim(s), {len(s.leases)} lease(s), "
                   f"provenance {' > '.join(kinds) or '-'}")
        for span in s.interventions:
            phases = [p.DESCRIPTOR.fields_by_name["phase"].enum_type.values_by_number[p.phase].name
                      .removeprefix("INTERVENTION_PHASE_").lower() for p in span.phases]
            out.append(f"    intervention {span.span.t_start_ns / 1e9:.3f} .. {span.span.t_end_ns / 1e9:.3f} s: "
                       f"{' > '.join(phases)}")
    return out


def provenance_text(tag: Any) -> str:
    """A provenance tag as the session names it: "policy", "teleop", "agent"
    or "custom:" and the source's name."""
    kind = tag.DESCRIPTOR.fields_by_name["kind"].enum_type.values_by_number[tag.kind].name
    text = kind.removeprefix("PROVENANCE_KIND_").lower()
    return f"custom:{tag.custom_name}" if text == "custom" else text


def summarize(episodes: list[Episode]) -> list[dict[str, Any]]:
    """One dict per episode read: its task and outcome; the ticks the gate
    recorded, how many carried another actor's step instead of the policy's
    (substituted) and how many commanded nothing (held); who acted in turn
    (the sidecar's provenance spans); and the sources of the claims whose
    steps came in (the sidecar's claims)."""
    out: list[dict[str, Any]] = []
    for e in episodes:
        s = e.sidecar
        outcome: Optional[str] = None
        actors: list[str] = []
        sources: list[str] = []
        if s is not None:
            name = s.DESCRIPTOR.fields_by_name["outcome"].enum_type.values_by_number[s.outcome].name
            outcome = name.removeprefix("TERMINAL_OUTCOME_").lower()
            for span in s.provenance:
                who = provenance_text(span.tag)
                if not actors or actors[-1] != who:
                    actors.append(who)
            for claim in s.claims:
                if claim.claim.source_name not in sources:
                    sources.append(claim.claim.source_name)
        out.append({
            "episode_id": e.episode_id,
            "task": s.task if s is not None else None,
            "outcome": outcome,
            "ticks": len(e.actions),
            "substituted": sum(1 for tag, target in e.actions
                               if target not in (None, "noop") and provenance_text(tag) != "policy"),
            "held": sum(1 for _, target in e.actions if target in (None, "noop")),
            "actors": actors,
            "sources": sources,
        })
    return out


def format_summary(summary: list[dict[str, Any]]) -> list[str]:
    lines = [f"{len(summary)} episode(s) recorded"]
    for n, s in enumerate(summary, 1):
        lines.append(f"  {n}. {s['task']!r}: {s['outcome']}, {s['ticks']} ticks, {s['substituted']} substituted, "
                     f"{s['held']} held; acted: {' > '.join(s['actors']) or '-'}; "
                     f"chunk sources: {', '.join(s['sources']) or '-'}")
    return lines


def main(argv: list[str]) -> int:
    if len(argv) != 1:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    episodes, problems = check(argv[0])
    for episode in episodes:
        print("\n".join(describe(episode)))
    for p in problems:
        print(f"PROBLEM {p}", file=sys.stderr)
    if problems:
        return 1
    if not episodes:
        print("0 episodes: the manifest lists none (an empty recording)")
    else:
        print(f"{len(episodes)} episode(s) read back without a problem")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
