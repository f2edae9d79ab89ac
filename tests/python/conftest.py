"""Shared fixtures of the Python suites (run by tools/run_pytest.sh against the
installed package)."""

import os
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


def _descriptor_set_path() -> Path:
    # run_pytest.sh names the file the module embeds; a plain `pytest` run
    # falls back to the usual build directories.
    candidates = [os.environ.get("QUODRA_DESCRIPTOR_SET")]
    candidates += [str(REPO / d / "gen" / "quodra_v0.desc") for d in ("build-py", "build")]
    for c in candidates:
        if c and Path(c).is_file():
            return Path(c)
    pytest.fail("no quodra_v0.desc found: run tools/run_pytest.sh (or build the project) first")


@pytest.fixture(scope="session")
def descriptor_pool():
    """A protobuf pool of the schema, built by protobuf's own Python library
    from the descriptor set the module embeds."""
    from google.protobuf import descriptor_pb2, descriptor_pool as dp

    fds = descriptor_pb2.FileDescriptorSet.FromString(_descriptor_set_path().read_bytes())
    pool = dp.DescriptorPool()
    for f in fds.file:
        pool.Add(f)
    return pool


@pytest.fixture(scope="session")
def message_class(descriptor_pool):
    """message_class("quodra.v0.X") -> the generated Python class of X."""
    from google.protobuf import message_factory

    def make(full_name):
        return message_factory.GetMessageClass(descriptor_pool.FindMessageTypeByName(full_name))

    return make
