from typing import Any, Callable, Final, Mapping, Optional, Sequence, Union, final

import numpy
import numpy.typing

__version__: Final[str]
BINDING_API_VERSION: Final[int]
FEATURES: Final[frozenset[str]]

_F64Array = numpy.typing.NDArray[numpy.float64]
# A float vector argument: a float64 array is read in place, anything else
# is copied once.
_Floats = Union[Sequence[float], _F64Array]
# What the send callable and a substitute carry: a float64 row, or one row
# per declared part on a Composite declaration.
_Values = Union[_F64Array, dict[str, _F64Array]]
_ResetHook = Callable[[str], Union[bool, tuple[bool, Optional[bool]]]]

@final
class Chunk:
    """One dispatched chunk, the one argument of the `send` callable."""
    @property
    def steps(self) -> list[tuple[_Values, Optional[float], int]]: ...
    @property
    def velocity_feedforwards(self) -> list[Optional[_Values]]: ...
    @property
    def provenance(self) -> str: ...
    @property
    def seq(self) -> int: ...

@final
class GateInfo:
    """What the last `gate()` call decided (marshalled from the core decision —
    Python never computes any of this)."""
    @property
    def kind(self) -> str: ...
    @property
    def provenance(self) -> Optional[str]: ...
    @property
    def progress(self) -> Optional[float]: ...
    @property
    def gripper(self) -> Optional[float]: ...
    @property
    def velocity_feedforward(self) -> Optional[list[float]]: ...
    @property
    def part(self) -> Optional[str]: ...

@final
class Episode:
    def gate(
        self,
        action: Any,
        obs: Optional[_Floats] = None,
        gripper: Optional[float] = None,
    ) -> Any:
        """Gate one control tick: the caller's own `action` on pass, a fresh
        float64 array (or a per-part dict) on substitute/blend, None on
        no-op and hold."""
    def terminate(self, outcome: str = "abort", reason: str = "") -> None: ...
    @property
    def id(self) -> str: ...
    @property
    def done(self) -> bool: ...
    @property
    def outcome(self) -> Optional[str]: ...
    @property
    def last_gate(self) -> Optional[GateInfo]: ...
    @property
    def records_dropped(self) -> int: ...
    @property
    def post_reset_failed(self) -> bool: ...
    @property
    def recording_error(self) -> Optional[str]:
        """None while the recording is whole; else the first failure to record
        this episode. When set, the recording on disk is incomplete."""

@final
class SessionStamp:
    @property
    def session_ns(self) -> int: ...
    @property
    def unix_ns(self) -> int: ...

@final
class AgentResult:
    @property
    def outcome(self) -> str: ...
    @property
    def episode_id(self) -> str: ...
    @property
    def recording_ref(self) -> Optional[str]: ...
    @property
    def detail(self) -> str: ...

@final
class Session:
    def start_episode(
        self,
        task: str,
        task_metadata: Optional[Mapping[str, str]] = None,
        pre_reset_kind: Optional[str] = None,
        pre_reset_hook: Optional[_ResetHook] = None,
        pre_reset_prompt: Optional[str] = None,
        pre_reset_timeout_ns: int = ...,
        post_reset_kind: Optional[str] = None,
        post_reset_hook: Optional[_ResetHook] = None,
        post_reset_prompt: Optional[str] = None,
        post_reset_timeout_ns: int = ...,
    ) -> Episode: ...
    def agent(
        self,
        prompt: str,
        timeout_ns: int,
        task_metadata: Optional[Mapping[str, str]] = None,
        pre_reset_kind: Optional[str] = None,
        pre_reset_hook: Optional[_ResetHook] = None,
        pre_reset_prompt: Optional[str] = None,
        pre_reset_timeout_ns: int = ...,
        post_reset_kind: Optional[str] = None,
        post_reset_hook: Optional[_ResetHook] = None,
        post_reset_prompt: Optional[str] = None,
        post_reset_timeout_ns: int = ...,
    ) -> AgentResult: ...
    def stamp(self) -> SessionStamp: ...
    def status(self) -> dict[str, Any]: ...
    def shutdown(self) -> None: ...
    def report_proprio(
        self,
        joint_vel: Optional[_Floats] = None,
        ee_pose: Optional[_Floats] = None,
        ee_pose_frame: str = "ee",
        gripper: Optional[float] = None,
        part: str = "",
        joint_pos: Optional[_Floats] = None,
    ) -> None: ...
    def jog(self, kind: str, index: int, direction: int, step: float, part: Optional[str] = None) -> tuple[bool, str, str]: ...
    def jog_heartbeat(self) -> tuple[bool, str, str]: ...
    def jog_release(self) -> None: ...
    def handoff_remote_to_local(self) -> tuple[bool, str, str]: ...
    def request_hold(self, reason: str) -> str: ...
    def request_estop(self) -> str: ...
    def publish_frame(self, camera: str, frame: numpy.typing.NDArray[numpy.uint8]) -> None: ...
    def publish_depth_preview(self, camera: str, frame: numpy.typing.NDArray[numpy.uint8]) -> None: ...
    def _ui_frame(self, camera: str) -> Optional[tuple[int, int, bytes]]: ...
    def chat_submit(self, request_id: str, text: str) -> None: ...
    def chat_events(self, request_id: str, after_sequence: int = 0, timeout_ms: int = 0) -> list[dict[str, Any]]: ...
    def task_session_submit(
        self,
        request_id: str,
        operation: str,
        task_session_id: Optional[str] = None,
        name: Optional[str] = None,
        text: Optional[str] = None,
        after_sequence: int = 0,
    ) -> None: ...
    def task_session_events(
        self, request_id: str, after_sequence: int = 0, timeout_ms: int = 0
    ) -> list[dict[str, Any]]: ...
    def calibration_measurement_submit(
        self,
        calibration_id: str,
        sample_id: str,
        camera: str,
        frame_sequence: int,
        frame_id: str,
        t_ns: int,
        point_xyz: tuple[float, float, float],
        depth_m: Optional[float],
    ) -> None: ...
    def calibration_updates(
        self, calibration_id: str, after_sequence: int = 0, timeout_ms: int = 0
    ) -> list[dict[str, Any]]: ...
    def calibration_measurement_requests(self, after_cursor: int = 0, timeout_ms: int = 0) -> list[dict[str, Any]]: ...
    def workspace_artifact_request(
        self, request_id: str, graph_ids: Sequence[str], calibration_names: Sequence[str]
    ) -> None: ...
    def workspace_artifact_events(self, request_id: str, timeout_ms: int = 0) -> list[dict[str, Any]]: ...
    # PRIVATE/UNSTABLE test hooks; they need a session made with
    # quodra_sdk.init(..., _testing=True).
    def _testing_engage(self, claim_id: str, source: str) -> None: ...
    def _testing_release(self, claim_id: str) -> None: ...
    def _testing_push_teleop(self, values: _Floats, gripper: Optional[float] = None) -> None: ...
    def _testing_push_chunk(
        self,
        values: _Floats,
        part: Optional[str] = None,
        gripper: Optional[float] = None,
        offset_ns: int = 0,
        velocity_feedforward: Optional[_Floats] = None,
    ) -> None: ...
    def _testing_reset_window_engage(self, claim_id: str, actor: str) -> None: ...
    def _testing_reset_window_complete(self, claim_id: str, ok: bool, verified: Optional[bool] = None) -> None: ...
    def _testing_frames(self, camera: str) -> list[bytes]: ...
    def _testing_mark_done(self, outcome: str = "success", reason: str = "") -> None: ...

def create_session(
    project: str,
    robot_json: str,
    send: Optional[Callable[[Chunk], object]] = None,
    hold: Optional[Callable[[], object]] = None,
    resume: Optional[Callable[[], object]] = None,
    home: Optional[Callable[[], object]] = None,
    estop: Optional[Callable[[], object]] = None,
    estop_hardware: bool = False,
    estop_latency_bound_ns: Optional[int] = None,
    recording_dir: Optional[str] = None,
    handoff_kind: str = "hold_first",
    handoff_ns: int = 0,
    lease_enforcement: str = "advisory",
    testing_loopback: bool = False,
    pre_reset_kind: str = "none",
    pre_reset_hook: Optional[_ResetHook] = None,
    pre_reset_prompt: Optional[str] = None,
    pre_reset_timeout_ns: int = ...,
    post_reset_kind: str = "none",
    post_reset_hook: Optional[_ResetHook] = None,
    post_reset_prompt: Optional[str] = None,
    post_reset_timeout_ns: int = ...,
    reset_verification: str = "blocking",
    transport_url: Optional[str] = None,
    transport_token: Optional[str] = None,
    connector_customer_id: Optional[str] = None,
    connector_project_id: Optional[str] = None,
    connector_workspace_id: Optional[str] = None,
    connector_authorization_only: bool = False,
    media_url: Optional[str] = None,
    media_token: Optional[str] = None,
) -> Session: ...

def validate_robot_json(json: str) -> None:
    """Parse a canonical proto3 JSON `quodra.v0.RobotDescription` and validate
    it against the domain layer. Raises `ValueError` with the underlying
    message on either failure."""

def robot_json_roundtrip(json: str) -> str:
    """Decode a `quodra.v0.RobotDescription` as a session does and return the
    canonical proto3 JSON of what was understood (unknown keys vanish). No
    domain validation. Raises `ValueError` when the text does not parse."""

def _shutdown_live_sessions() -> None: ...
def _testing_fail_call_starts(count: int) -> None: ...
def _testing_log_forwarding(on: bool) -> None: ...
