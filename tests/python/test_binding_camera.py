"""The camera path seen from Python: a frame's pixels are copied with the
interpreter lock let go of, stills reach the test control plane at their
declared rate and in their declared colours (decoded by Pillow), and a
depth preview with nowhere to go is said once."""

import base64
import io
import sys
import threading
import time

import numpy as np
import pytest

from conftest import REPO
from test_binding_support import Logged, joint_position, robot, sessions, wait_until  # noqa: F401

sys.path.insert(0, str(REPO / "tools" / "testplane"))
from driver import TestPlane  # noqa: E402

def camera(name, width, height, **extra):
    return {"name": name, "width": width, "height": height, "fps": 30, "encoding": "CAMERA_ENCODING_RGB8", **extra}


def test_a_frame_is_copied_with_the_interpreter_lock_let_go(sessions):  # noqa: F811
    """Another Python thread runs while a large frame is copied. The switch
    interval is made long, so the counting thread gets the lock only when
    the publishing thread lets go of it: a count that moves across the call
    shows the lock was let go."""
    side = 4096
    s = sessions(robot_json=robot(joint_position(1), cameras=[camera("big", side, side)]))
    frame = np.full((side, side, 3), 7, np.uint8)
    count = [0]
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            count[0] += 1
            time.sleep(0)  # lets go of the lock at once

    old = sys.getswitchinterval()
    sys.setswitchinterval(10.0)
    t = threading.Thread(target=counter)
    t.start()
    try:
        moved = []
        for _ in range(3):
            before = count[0]
            s.publish_frame("big", frame)
            moved.append(count[0] - before)
    finally:
        sys.setswitchinterval(old)
        stop.set()
        t.join()
    assert any(m > 0 for m in moved), moved
    w, h, data = s._ui_frame("big")
    assert (w, h, len(data)) == (side, side, side * side * 3) and data[:3] == b"\x07\x07\x07"


# --- stills at the plane -----------------------------------------------------------------------

@pytest.fixture
def plane(tmp_path):
    with TestPlane.start(listen=f"unix:{tmp_path / 'plane.sock'}") as p:
        p.command("scenario", features=["quodra.v0.obs.stills"])
        yield p


def stills(plane):
    return [m["still"] for m in plane.command("received", stream="observations")["messages"] if "still" in m]


def decoded_pixel(still):
    from PIL import Image

    with Image.open(io.BytesIO(base64.b64decode(still["data"]))) as img:
        assert img.size == (int(still["width"]), int(still["height"]))
        return img.convert("RGB").getpixel((img.size[0] // 2, img.size[1] // 2))


def test_stills_keep_their_declared_rate_and_colours(plane, sessions):  # noqa: F811
    """Frames at 30 fps on an absolute schedule for 2 s: stills at 10 and at
    30 a second each arrive at (nearly) every due time; a pure blue frame
    decodes blue from an RGB8 camera and from a BGR8 one alike."""
    cams = [camera("ten", 16, 8, stream={"stillFps": 10}),
            camera("thirty", 16, 8, encoding="CAMERA_ENCODING_BGR8", stream={"stillFps": 30})]
    s = sessions(robot_json=robot(joint_position(1), cameras=cams), transport_url=plane.url)
    blue_rgb = np.zeros((8, 16, 3), np.uint8)
    blue_rgb[..., 2] = 255
    blue_bgr = np.ascontiguousarray(blue_rgb[..., ::-1])

    def first_stills():
        s.publish_frame("ten", blue_rgb)
        s.publish_frame("thirty", blue_bgr)
        return {st["camera"] for st in stills(plane)} == {"ten", "thirty"}

    # Stills flow once the plane has taken the feature.
    assert wait_until(first_stills, 30, interval=0.05)
    time.sleep(0.2)  # the last of them reach the plane before the count starts
    before = {name: sum(st["camera"] == name for st in stills(plane)) for name in ("ten", "thirty")}
    seconds, fps = 2.0, 30
    start = time.monotonic()
    for k in range(int(seconds * fps)):
        delay = start + k / fps - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        s.publish_frame("ten", blue_rgb)
        s.publish_frame("thirty", blue_bgr)
    due = {"ten": int(seconds * 10), "thirty": int(seconds * 30)}
    wait_until(lambda: len(stills(plane)) >= sum(due.values()) + sum(before.values()), 5)
    got = stills(plane)
    for name, n in due.items():
        mine = [st for st in got if st["camera"] == name]
        assert 0.9 * n <= len(mine) - before[name] <= n + 2, (name, len(mine) - before[name], n)
        r, g, b = decoded_pixel(mine[-1])
        assert r < 16 and g < 16 and b > 239, (name, (r, g, b))


# --- depth previews ----------------------------------------------------------------------------

def test_a_depth_preview_without_a_media_plane_is_said_once(sessions):  # noqa: F811
    s = sessions(robot_json=robot(joint_position(1), cameras=[camera("cam", 4, 2), camera("other", 4, 2)]))
    with Logged() as log:
        for name in ["cam", "other", "cam"]:
            s.publish_depth_preview(name, np.zeros((2, 4, 3), np.uint8))
        assert wait_until(lambda: log.messages)
        time.sleep(0.05)
    assert log.messages == [
        ("WARNING", "depth previews are dropped: this session has no media plane (said once) (camera=cam)")]
