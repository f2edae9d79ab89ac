#!/usr/bin/env python3
"""Reads an MCAP file that may have been cut short (a killed writer) with the
PyPI `mcap` stream reader, CRCs checked: every message of the chunks that
reached the file whole, in file order, and whether the file ended cleanly.

As a script, for the C++ tests (space-separated; texts are "x" + hex):
  message <topic> <sequence> <log time>
  end complete | end cut
"""

import sys

from mcap.exceptions import EndOfFile
from mcap.records import Channel, Message
from mcap.stream_reader import StreamReader


def read_until_cut(path):
    """([(topic, sequence, log_time, data)], complete) of the file at
    `path`: its messages up to the first record the file does not hold
    whole; complete is False when the file stops there."""
    topics = {}
    messages = []
    with open(path, "rb") as f:
        try:
            for record in StreamReader(f, validate_crcs=True).records:
                if isinstance(record, Channel):
                    topics[record.id] = record.topic
                elif isinstance(record, Message):
                    messages.append((topics[record.channel_id], record.sequence, record.log_time, record.data))
        except EndOfFile:
            return messages, False
    return messages, True


def main():
    if len(sys.argv) != 2:
        print("usage: mcap_partial.py FILE", file=sys.stderr)
        return 2
    messages, complete = read_until_cut(sys.argv[1])
    for topic, sequence, log_time, _ in messages:
        print(f"message x{topic.encode().hex()} {sequence} {log_time}")
    print("end", "complete" if complete else "cut")
    return 0


if __name__ == "__main__":
    sys.exit(main())
