#!/usr/bin/env python3
"""Reads one MCAP file with the PyPI `mcap` reader and `mcap-protobuf-support`
and prints what it holds, one record per line, for the C++ tests to compare.

Before printing, it checks what the readers leave to the writer's honesty:
chunk and data-section CRCs (through the reader), the summary CRC, the
summary offsets, message indexes, chunk indexes, metadata indexes and the
statistics. Any failure exits with status 1 and a message on stderr.

Output (space-separated; every text or byte string is "x" + hex):
  header <profile> <library>
  metadata <name> [<key> <value>]...
  chunk <compression> <start> <end> <uncompressed size> <records>
  schema <id> <name> <encoding> <data>             (in the chunk above, or outside any)
  channel <id> <schema id> <topic> <encoding> [<key> <value>]...
  message <channel id> <sequence> <log time> <publish time> <data>  (in the chunk above)
  message_index <channel id> <entries>
  data_end
  summary_schema <id> | summary_channel <id>
  statistics <messages> <schemas> <channels> <attachments> <metadata> <chunks>
             <start> <end> [<channel id>:<count>]...
  chunk_index <start> <end> <compression>
  metadata_index <name>
  summary_offset <opcode>
  footer
  decoded <topic> <sequence> <message full name> <text format, one line>
  undecoded <topic> <sequence>                      (no protobuf schema)
"""

import io
import sys
import zlib

from google.protobuf import text_format
from mcap.data_stream import ReadDataStream
from mcap.opcode import Opcode
from mcap.reader import SeekingReader
from mcap.records import (
    Attachment,
    AttachmentIndex,
    Channel,
    Chunk,
    ChunkIndex,
    DataEnd,
    Footer,
    Header,
    Message,
    MessageIndex,
    Metadata,
    MetadataIndex,
    Schema,
    Statistics,
    SummaryOffset,
)
from mcap.stream_reader import StreamReader, get_chunk_data_stream
from mcap_protobuf.decoder import DecoderFactory

MAGIC = b"\x89MCAP0\r\n"
RECORDS = {
    Opcode.ATTACHMENT: Attachment,
    Opcode.ATTACHMENT_INDEX: AttachmentIndex,
    Opcode.CHANNEL: Channel,
    Opcode.CHUNK: Chunk,
    Opcode.CHUNK_INDEX: ChunkIndex,
    Opcode.DATA_END: DataEnd,
    Opcode.FOOTER: Footer,
    Opcode.HEADER: Header,
    Opcode.MESSAGE: Message,
    Opcode.MESSAGE_INDEX: MessageIndex,
    Opcode.METADATA: Metadata,
    Opcode.METADATA_INDEX: MetadataIndex,
    Opcode.SCHEMA: Schema,
    Opcode.STATISTICS: Statistics,
    Opcode.SUMMARY_OFFSET: SummaryOffset,
}
SUMMARY_OPCODES = {
    Opcode.SCHEMA,
    Opcode.CHANNEL,
    Opcode.CHUNK_INDEX,
    Opcode.ATTACHMENT_INDEX,
    Opcode.STATISTICS,
    Opcode.METADATA_INDEX,
}


class Bad(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Bad(what)


def x(value):
    if isinstance(value, str):
        value = value.encode("utf-8")
    return "x" + value.hex()


def entries(mapping):
    out = []
    for k, v in mapping.items():
        out += [x(k), x(v)]
    return out


def framed(buf, start, end):
    """(offset, opcode, content) of each record in buf[start:end]."""
    out = []
    pos = start
    while pos < end:
        check(pos + 9 <= end, f"record header cut off at {pos}")
        opcode = buf[pos]
        length = int.from_bytes(buf[pos + 1 : pos + 9], "little")
        check(pos + 9 + length <= end, f"record at {pos} runs past its section")
        out.append((pos, opcode, buf[pos + 9 : pos + 9 + length]))
        pos += 9 + length
    return out


def parse(opcode, content):
    cls = RECORDS.get(opcode)
    check(cls is not None, f"unknown opcode {opcode:#x}")
    stream = ReadDataStream(io.BytesIO(content))
    if cls is Message:
        return cls.read(stream, len(content))
    return cls.read(stream)


def schema_line(s):
    return ["schema", str(s.id), x(s.name), x(s.encoding), x(s.data)]


def channel_line(c):
    return ["channel", str(c.id), str(c.schema_id), x(c.topic), x(c.message_encoding)] + entries(
        c.metadata
    )


def dump(path):
    with open(path, "rb") as f:
        buf = f.read()
    lines = []

    check(buf[:8] == MAGIC and buf[-8:] == MAGIC, "magic missing at start or end")

    # The reader's own sequential pass: data-section and chunk CRCs.
    with open(path, "rb") as f:
        for _ in StreamReader(f, validate_crcs=True).records:
            pass

    footer_at = len(buf) - 8 - (9 + 20)
    check(buf[footer_at] == Opcode.FOOTER, "footer not where the file ends")
    footer = parse(Opcode.FOOTER, buf[footer_at + 9 : footer_at + 29])
    check(footer.summary_start != 0 and footer.summary_offset_start != 0, "file has no summary")
    check(footer.summary_crc != 0, "summary CRC not written")
    check(
        zlib.crc32(buf[footer.summary_start : footer_at + 9 + 16]) == footer.summary_crc,
        "summary CRC does not match",
    )

    records = framed(buf, 8, footer_at + 29)
    data_end = [i for i, r in enumerate(records) if r[1] == Opcode.DATA_END]
    check(len(data_end) == 1, "expected exactly one data-end record")
    data = records[: data_end[0] + 1]
    summary = [r for r in records[data_end[0] + 1 : -1] if r[0] < footer.summary_offset_start]
    offsets = [r for r in records[data_end[0] + 1 : -1] if r[0] >= footer.summary_offset_start]
    check(data[0][1] == Opcode.HEADER, "first record is not the header")
    check(
        summary and summary[0][0] == footer.summary_start,
        "summary_start does not point at the first summary record",
    )

    # Data section.
    chunks = {}  # offset -> (record length, chunk, index offsets, index length, records)
    metadata = {}  # offset -> (length, name)
    schemas, channels, per_channel = {}, {}, {}
    message_count, times = 0, []
    chunk_count = 0
    i = 0
    while i < len(data):
        pos, opcode, content = data[i]
        rec = parse(opcode, content)
        i += 1
        if opcode == Opcode.HEADER:
            check(pos == 8, "header is not the first record")
            lines.append(["header", x(rec.profile), x(rec.library)])
        elif opcode == Opcode.METADATA:
            metadata[pos] = (9 + len(content), rec.name)
            lines.append(["metadata", x(rec.name)] + entries(rec.metadata))
        elif opcode == Opcode.CHUNK:
            chunk_count += 1
            stream, size = get_chunk_data_stream(rec, validate_crc=True)
            check(size == rec.uncompressed_size, "chunk uncompressed size is wrong")
            check(rec.uncompressed_crc != 0, "chunk CRC not written")
            inner = framed(stream.read(size), 0, size)
            lines.append(
                [
                    "chunk",
                    x(rec.compression),
                    str(rec.message_start_time),
                    str(rec.message_end_time),
                    str(rec.uncompressed_size),
                    str(len(inner)),
                ]
            )
            by_offset = {}
            chunk_times = []
            for ipos, iop, icontent in inner:
                r = parse(iop, icontent)
                if iop == Opcode.SCHEMA:
                    check(schemas.setdefault(r.id, r) == r, f"schema {r.id} differs")
                    lines.append(schema_line(r))
                elif iop == Opcode.CHANNEL:
                    check(r.schema_id == 0 or r.schema_id in schemas, "channel before its schema")
                    check(channels.setdefault(r.id, r) == r, f"channel {r.id} differs")
                    lines.append(channel_line(r))
                elif iop == Opcode.MESSAGE:
                    check(r.channel_id in channels, "message before its channel")
                    by_offset[ipos] = r
                    chunk_times.append(r.log_time)
                    per_channel[r.channel_id] = per_channel.get(r.channel_id, 0) + 1
                    lines.append(
                        [
                            "message",
                            str(r.channel_id),
                            str(r.sequence),
                            str(r.log_time),
                            str(r.publish_time),
                            x(r.data),
                        ]
                    )
                else:
                    raise Bad(f"opcode {iop:#x} inside a chunk")
            message_count += len(by_offset)
            times += chunk_times
            if chunk_times:
                check(
                    (rec.message_start_time, rec.message_end_time)
                    == (min(chunk_times), max(chunk_times)),
                    "chunk time range is wrong",
                )
            # The message indexes that follow: one per channel with messages.
            index_offsets, index_start = {}, None
            indexed = set()
            while i < len(data) and data[i][1] == Opcode.MESSAGE_INDEX:
                ipos, _, icontent = data[i]
                index_start = ipos if index_start is None else index_start
                mi = parse(Opcode.MESSAGE_INDEX, icontent)
                check(mi.channel_id not in index_offsets, "two message indexes for one channel")
                index_offsets[mi.channel_id] = ipos
                check(
                    [t for t, _ in mi.records] == sorted(t for t, _ in mi.records),
                    "message index not sorted by log time",
                )
                for t, off in mi.records:
                    m = by_offset.get(off)
                    check(m is not None, f"message index points at no message ({off})")
                    check(m.channel_id == mi.channel_id and m.log_time == t, "index entry wrong")
                    check(off not in indexed, "message indexed twice")
                    indexed.add(off)
                lines.append(["message_index", str(mi.channel_id), str(len(mi.records))])
                i += 1
            check(indexed == set(by_offset), "a message of the chunk is not indexed")
            index_length = (data[i][0] - index_start) if index_start is not None else 0
            chunks[pos] = (9 + len(content), rec, index_offsets, index_length)
        elif opcode == Opcode.SCHEMA:
            check(schemas.setdefault(rec.id, rec) == rec, f"schema {rec.id} differs")
            lines.append(schema_line(rec))
        elif opcode == Opcode.CHANNEL:
            check(rec.schema_id == 0 or rec.schema_id in schemas, "channel before its schema")
            check(channels.setdefault(rec.id, rec) == rec, f"channel {rec.id} differs")
            lines.append(channel_line(rec))
        elif opcode == Opcode.DATA_END:
            check(rec.data_section_crc != 0, "data section CRC not written")
            check(
                rec.data_section_crc == zlib.crc32(buf[:pos]),
                "data section CRC does not match",
            )
            lines.append(["data_end"])
        else:
            raise Bad(f"unexpected record {opcode:#x} in the data section")

    # Summary section, grouped by opcode.
    seen_groups = []
    stats = None
    chunk_indexes, metadata_indexes = [], []
    for pos, opcode, content in summary:
        check(opcode in SUMMARY_OPCODES, f"opcode {opcode:#x} in the summary")
        if not seen_groups or seen_groups[-1][0] != opcode:
            check(opcode not in [g[0] for g in seen_groups], "summary not grouped by opcode")
            seen_groups.append([opcode, pos, 0])
        seen_groups[-1][2] += 9 + len(content)
        rec = parse(opcode, content)
        if opcode == Opcode.SCHEMA:
            check(schemas.get(rec.id) == rec, f"summary schema {rec.id} not as in the data")
            lines.append(["summary_schema", str(rec.id)])
        elif opcode == Opcode.CHANNEL:
            check(channels.get(rec.id) == rec, f"summary channel {rec.id} not as in the data")
            lines.append(["summary_channel", str(rec.id)])
        elif opcode == Opcode.STATISTICS:
            check(stats is None, "two statistics records")
            stats = rec
            lines.append(
                [
                    "statistics",
                    str(rec.message_count),
                    str(rec.schema_count),
                    str(rec.channel_count),
                    str(rec.attachment_count),
                    str(rec.metadata_count),
                    str(rec.chunk_count),
                    str(rec.message_start_time),
                    str(rec.message_end_time),
                ]
                + [f"{k}:{v}" for k, v in sorted(rec.channel_message_counts.items())]
            )
        elif opcode == Opcode.CHUNK_INDEX:
            chunk_indexes.append(rec)
            lines.append(
                [
                    "chunk_index",
                    str(rec.message_start_time),
                    str(rec.message_end_time),
                    x(rec.compression),
                ]
            )
        elif opcode == Opcode.METADATA_INDEX:
            metadata_indexes.append(rec)
            lines.append(["metadata_index", x(rec.name)])
        else:
            raise Bad(f"unexpected summary record {opcode:#x}")

    check(set(schemas) <= {int(l[1]) for l in lines if l[0] == "summary_schema"}, "schema missing from the summary")
    check(set(channels) <= {int(l[1]) for l in lines if l[0] == "summary_channel"}, "channel missing from the summary")

    check(stats is not None, "no statistics record")
    check(
        (
            stats.message_count,
            stats.schema_count,
            stats.channel_count,
            stats.attachment_count,
            stats.metadata_count,
            stats.chunk_count,
        )
        == (message_count, len(schemas), len(channels), 0, len(metadata), chunk_count),
        "statistics counts do not match the data section",
    )
    check(
        (stats.message_start_time, stats.message_end_time)
        == ((min(times), max(times)) if times else (0, 0)),
        "statistics time range is wrong",
    )
    check(
        {k: v for k, v in stats.channel_message_counts.items() if v} == per_channel,
        "per-channel message counts are wrong",
    )

    check(len(chunk_indexes) == len(chunks), "chunk index count differs from chunk count")
    for ci in chunk_indexes:
        c = chunks.get(ci.chunk_start_offset)
        check(c is not None, "chunk index points at no chunk")
        length, rec, index_offsets, index_length = c
        check(ci.chunk_length == length, "chunk index length wrong")
        check(
            (ci.message_start_time, ci.message_end_time, ci.compression)
            == (rec.message_start_time, rec.message_end_time, rec.compression),
            "chunk index fields differ from the chunk",
        )
        check(
            (ci.compressed_size, ci.uncompressed_size) == (len(rec.data), rec.uncompressed_size),
            "chunk index sizes wrong",
        )
        check(ci.message_index_offsets == index_offsets, "message index offsets wrong")
        check(ci.message_index_length == index_length, "message index length wrong")

    check(len(metadata_indexes) == len(metadata), "metadata index count wrong")
    for mi in metadata_indexes:
        check(metadata.get(mi.offset) == (mi.length, mi.name), "metadata index wrong")

    # Summary offsets: one per group, in the order of the groups.
    got = []
    for pos, opcode, content in offsets:
        check(opcode == Opcode.SUMMARY_OFFSET, "non-offset record after summary_offset_start")
        so = parse(opcode, content)
        got.append([so.group_opcode, so.group_start, so.group_length])
        lines.append(["summary_offset", str(so.group_opcode)])
    check(got == seen_groups, f"summary offsets {got} do not describe the groups {seen_groups}")
    lines.append(["footer"])

    # The seeking reader over the summary, decoding every protobuf message.
    factory = DecoderFactory()
    decoders = {}
    with open(path, "rb") as f:
        reader = SeekingReader(f, validate_crcs=True)
        seen = 0
        for schema, channel, message in reader.iter_messages(log_time_order=False):
            seen += 1
            decoder = decoders.get(channel.id)
            if decoder is None:
                decoder = factory.decoder_for(channel.message_encoding, schema)
                decoders[channel.id] = decoder
            if decoder is None:
                lines.append(["undecoded", x(channel.topic), str(message.sequence)])
                continue
            proto = decoder(message.data)
            check(proto.DESCRIPTOR.full_name == schema.name, "decoded type differs from schema")
            lines.append(
                [
                    "decoded",
                    x(channel.topic),
                    str(message.sequence),
                    x(proto.DESCRIPTOR.full_name),
                    x(text_format.MessageToString(proto, as_one_line=True)),
                ]
            )
        check(seen == message_count, "seeking reader saw a different number of messages")

    return lines


def main():
    if len(sys.argv) != 2:
        print("usage: mcap_dump.py FILE", file=sys.stderr)
        return 2
    try:
        lines = dump(sys.argv[1])
    except Exception as e:  # noqa: BLE001 - every failure is a finding
        print(f"{sys.argv[1]}: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
    out = sys.stdout
    for line in lines:
        out.write(" ".join(line) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
