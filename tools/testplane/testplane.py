#!/usr/bin/env python3
"""A scriptable control plane for tests: a real gRPC server of quodra.v0.ControlPlane.

The stubs are generated at start-up from the repository's own schema files
(quodra/v0/*.proto) into a temporary directory, with grpcio-tools.

The server listens on a Unix socket (--listen unix:PATH) or a loopback TCP
port (--listen tcp:HOST:PORT, port 0 picks a free one), in plain text or, with
--tls-self-signed, with a freshly made self-signed certificate. With
--stallable a byte forwarder sits at that address in front of the server, so
that the "stall" command can freeze every connection (sockets open, no byte
moves either way) the way a broken network or a frozen plane does. It records the
metadata of every call and what every stream received, and it plays the
scenario it is given.

It is driven through its standard input and output, one JSON object per line.
The first line it writes is {"ready": true, "address": ..., "port": ...}; then
every command line gets exactly one reply line {"ok": true, ...} or
{"ok": false, "error": ...}. Closing its standard input stops it.

Commands ("op"):
  scenario   set scenario fields (see Scenario below); unknown fields are refused
  reset      forget recorded calls and messages, restore the default scenario (and unstall)
  calls      {"method": optional, "Register" or "/quodra.v0.ControlPlane/Register"} -> {"calls": [...]};
             each call: method, metadata (name -> list of values), peer, t (monotonic s),
             request (proto3 JSON, unary calls only)
  wait_calls {"method", "count", "timeout_s"} -> the calls once there are that many
  received   {"stream": "gate"|"heartbeat"|"observations"|"reset"} -> {"messages": [...]}
  wait_received  {"stream", "count", "timeout_s"} -> the messages once there are that many
  push       {"stream": "gate"|"heartbeat", "message": {...proto3 JSON...}} to the newest live call;
             {"stream", "messages": [{...}, ...]} several, queued together;
             {"stream", "raw_hex": "0801"} sends those bytes as the message body instead
  close      {"stream": "gate"|"heartbeat"|"observations", "code": "OK" or a status name,
              "details": text} ends the newest live call of that stream
  release    lets every held Register call go on
  cert       -> {"pem": ...} the certificate served now (TLS only)
  tls_identity  {"names": ["host", ...]} serves a fresh self-signed certificate for these DNS names
             on every later handshake (TLS only) -> {"pem": ...}
  stall      (--stallable only) stops moving bytes on every connection, new ones included;
             sockets stay open and nothing is closed
  unstall    moves them again, what was held first
  live       -> number of live calls per stream
  wait_live  {"stream", "count", "timeout_s"} waits until that many calls of the stream are live
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from concurrent import futures

import grpc

SERVICE = "/quodra.v0.ControlPlane/"
REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def generate_stubs(proto_root: str, out_dir: str) -> None:
    from grpc_tools import protoc
    import importlib.resources

    well_known = str(importlib.resources.files("grpc_tools") / "_proto")
    protos = sorted(
        os.path.relpath(p, proto_root) for p in glob.glob(os.path.join(proto_root, "quodra", "v0", "*.proto"))
    )
    if not protos:
        raise SystemExit(f"testplane: no schema files under {proto_root}/quodra/v0")
    args = ["protoc", f"-I{proto_root}", f"-I{well_known}", f"--python_out={out_dir}", f"--grpc_python_out={out_dir}"]
    if protoc.main(args + protos) != 0:
        raise SystemExit("testplane: stub generation failed")


SCHEMA_FILES = ("descriptors", "control", "episode", "sidecar", "services", "media")


class Types:
    """Every quodra.v0 message class by its short name, whichever file declares it."""

    def __init__(self, modules):
        self._modules = modules

    def __getattr__(self, name):
        for m in self._modules:
            if hasattr(m, name):
                return getattr(m, name)
        raise AttributeError(name)


def make_self_signed(out_dir: str, host: str, names=None, stem: str = "plane") -> tuple[str, str]:
    """A key and a self-signed certificate; by default for the IP `host` and
    "localhost", else for exactly the DNS `names`."""
    key = os.path.join(out_dir, f"{stem}.key")
    cert = os.path.join(out_dir, f"{stem}.crt")
    if names:
        cn = names[0]
        san = ",".join(f"DNS:{n}" for n in names)
    else:
        cn = host
        san = f"IP:{host},DNS:localhost"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
         "-days", "1", "-subj", f"/CN={cn}", "-addext", f"subjectAltName={san}"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    return key, cert


class Scenario:
    """What the plane does; every field can be set with the "scenario" command."""

    DEFAULTS = {
        # Register: "accept", "reject" or "hang" (never answers).
        "register": "accept",
        "features": [],
        "session_id": "sess-1",
        # RegisterResponse.detail of an accepted registration.
        "register_detail": "",
        "register_delay_ms": 0,
        # Held until a "release" command (or the call's cancellation).
        "register_hold": False,
        "reject_code": "FAILED_PRECONDITION",
        "reject_details": "registration refused",
        # Trailing metadata of a refusal, name -> value.
        "reject_metadata": {},
        # GateActions / Heartbeat: send response headers when the call opens.
        "gate_headers": True,
        "heartbeat_headers": True,
        # Refuse the stream at open with this status name (e.g. "UNAUTHENTICATED").
        "gate_refuse": None,
        "heartbeat_refuse": None,
        # Messages (proto3 JSON) pushed on GateActions as soon as it opens.
        "gate_on_open": [],
        # Answer every heartbeat ping with an ack that echoes its t_ns.
        "heartbeat_ack": True,
        # What the acks echo: "ping" (the ping answered) or "first" (the first
        # ping this plane received, on whichever call: an ack that ages).
        "heartbeat_echo": "ping",
        # StreamObservations: answer every update with an ack.
        "observations_ack": False,
        # RequestReset: items sent (proto3 JSON), then "OK" or a status name.
        "reset_items": [],
        "reset_end": "OK",
        # Negotiate, ClaimEpisode, HandoffLease: "OK" or a status name.
        "unary_result": "OK",
    }

    def __init__(self) -> None:
        self.values = json.loads(json.dumps(self.DEFAULTS))

    def __getitem__(self, k):
        return self.values[k]


class StallProxy:
    """Forwards bytes between each accepted connection and the server until
    told to stall; then it holds them, both ways, with every socket open."""

    def __init__(self, listener, connect_upstream):
        self.listener = listener
        self.connect_upstream = connect_upstream
        self.flowing = threading.Event()
        self.flowing.set()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                down, _ = self.listener.accept()
            except OSError:
                return
            try:
                up = self.connect_upstream()
            except OSError:
                down.close()
                continue
            for src, dst in ((down, up), (up, down)):
                threading.Thread(target=self._pump, args=(src, dst), daemon=True).start()

    def _pump(self, src, dst):
        import socket

        try:
            while True:
                data = src.recv(65536)
                self.flowing.wait()  # a stall holds what was read, an end included
                if not data:
                    dst.shutdown(socket.SHUT_WR)
                    return
                dst.sendall(data)
        except OSError:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


class LiveStream:
    """One live server side of a streaming call: a queue of what to send."""

    CLOSE = object()

    def __init__(self, kind: str):
        self.kind = kind
        self.out: queue.Queue = queue.Queue()
        self.done = threading.Event()

    def push(self, msg) -> None:
        self.out.put(msg)

    def close(self, code, details) -> None:
        self.out.put((self.CLOSE, code, details))


class Plane:
    def __init__(self, pb, pb_grpc, json_format):
        self.pb = pb
        self.pb_grpc = pb_grpc
        self.json_format = json_format
        self.lock = threading.Condition()
        self.scenario = Scenario()
        self.calls: list[dict] = []
        self.received: dict[str, list] = {"gate": [], "heartbeat": [], "observations": [], "reset": []}
        self.live: dict[str, list[LiveStream]] = {"gate": [], "heartbeat": [], "observations": []}
        self.release = threading.Event()
        # The t_ns of the first heartbeat ping received (for "heartbeat_echo").
        self.first_ping_t = None
        # TLS: the certificate served now, and a replacement for the next handshake.
        self.work_dir = None
        self.cert_pem = None
        self.next_identity = None
        self.identities = 0
        # The byte forwarder in front of the server (--stallable).
        self.proxy = None

    # -- TLS ---------------------------------------------------------------

    def fetch_identity(self):
        """Called by gRPC on every handshake: a new configuration once, else None."""
        with self.lock:
            nxt, self.next_identity = self.next_identity, None
        return nxt

    def tls_identity(self, names):
        if self.work_dir is None:
            raise ValueError("the plane serves no TLS")
        with self.lock:
            self.identities += 1
            stem = f"identity-{self.identities}"
        key, cert = make_self_signed(self.work_dir, "", names=list(names), stem=stem)
        with open(key, "rb") as k, open(cert, "rb") as c:
            key_pem, cert_pem = k.read(), c.read()
        config = grpc.ssl_server_certificate_configuration([(key_pem, cert_pem)])
        with self.lock:
            self.next_identity = config
            self.cert_pem = cert_pem.decode()
        return self.cert_pem

    # -- bookkeeping -------------------------------------------------------

    def record_call(self, method: str, context, request=None) -> None:
        md: dict[str, list[str]] = {}
        for k, v in context.invocation_metadata():
            md.setdefault(k, []).append(v if isinstance(v, str) else v.decode("latin-1"))
        entry = {"method": SERVICE + method, "metadata": md, "peer": context.peer(), "t": time.monotonic()}
        if request is not None:
            entry["request"] = self.to_json(request)
        with self.lock:
            entry["seq"] = len(self.calls)
            self.calls.append(entry)
            self.lock.notify_all()

    def record_received(self, stream: str, msg) -> None:
        with self.lock:
            self.received[stream].append(self.to_json(msg))
            self.lock.notify_all()

    def to_json(self, msg) -> dict:
        return self.json_format.MessageToDict(msg, preserving_proto_field_name=True)

    def status(self, name: str) -> grpc.StatusCode:
        return getattr(grpc.StatusCode, name)

    # -- streams -----------------------------------------------------------

    def serve_stream(self, kind: str, request_iterator, context, on_request, headers: bool, refuse, initial=()):
        """Runs one bidirectional call: a reader thread drains the requests,
        the generator sends what is pushed until it is told to close."""
        if refuse:
            context.abort(self.status(refuse), f"{kind} refused by scenario")
        live = LiveStream(kind)
        with self.lock:
            self.live[kind].append(live)
            self.lock.notify_all()
        context.add_callback(lambda: live.out.put(None))

        def reader():
            try:
                for req in request_iterator:
                    self.record_received(kind, req)
                    answer = on_request(req)
                    if answer is not None:
                        live.push(answer)
            except Exception:  # the call ended under us
                pass
            # The client ended its side (or the call ended): so does the plane.
            live.out.put(None)

        threading.Thread(target=reader, daemon=True).start()
        try:
            if headers:
                context.send_initial_metadata(())
            for m in initial:
                yield m
            while True:
                item = live.out.get()
                if item is None:  # call terminated
                    return
                if isinstance(item, tuple) and item and item[0] is LiveStream.CLOSE:
                    _, code, details = item
                    if code != "OK":
                        context.abort(self.status(code), details or f"{kind} closed by scenario")
                    return
                yield item
        finally:
            with self.lock:
                if live in self.live[kind]:
                    self.live[kind].remove(live)
                self.lock.notify_all()

    def newest_live(self, kind: str) -> LiveStream | None:
        with self.lock:
            return self.live[kind][-1] if self.live[kind] else None

    # -- commands ----------------------------------------------------------

    def command(self, cmd: dict) -> dict:
        op = cmd.get("op")
        if op == "scenario":
            with self.lock:
                for k, v in cmd.items():
                    if k == "op":
                        continue
                    if k not in Scenario.DEFAULTS:
                        return {"ok": False, "error": f"unknown scenario field {k!r}"}
                    self.scenario.values[k] = v
            return {"ok": True}
        if op == "reset":
            with self.lock:
                self.scenario = Scenario()
                self.calls.clear()
                for v in self.received.values():
                    v.clear()
                self.first_ping_t = None
            self.release.clear()
            if self.proxy is not None:
                self.proxy.flowing.set()
            return {"ok": True}
        if op == "calls":
            return {"ok": True, "calls": self.select_calls(cmd.get("method"))}
        if op == "wait_calls":
            deadline = time.monotonic() + float(cmd.get("timeout_s", 10))
            want = int(cmd.get("count", 1))
            with self.lock:
                while len(self.select_calls(cmd.get("method"))) < want:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return {"ok": False, "error": "timeout", "calls": self.select_calls(cmd.get("method"))}
                    self.lock.wait(left)
                return {"ok": True, "calls": self.select_calls(cmd.get("method"))}
        if op == "received":
            with self.lock:
                return {"ok": True, "messages": list(self.received[cmd["stream"]])}
        if op == "wait_received":
            deadline = time.monotonic() + float(cmd.get("timeout_s", 10))
            want = int(cmd.get("count", 1))
            with self.lock:
                while len(self.received[cmd["stream"]]) < want:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return {"ok": False, "error": "timeout", "messages": list(self.received[cmd["stream"]])}
                    self.lock.wait(left)
                return {"ok": True, "messages": list(self.received[cmd["stream"]])}
        if op == "wait_live":
            deadline = time.monotonic() + float(cmd.get("timeout_s", 10))
            want = int(cmd.get("count", 1))
            with self.lock:
                while len(self.live[cmd["stream"]]) < want:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return {"ok": False, "error": "timeout"}
                    self.lock.wait(left)
                return {"ok": True}
        if op == "push":
            kind = cmd["stream"]
            msg_type = {"gate": self.pb.GateServerMessage, "heartbeat": self.pb.HeartbeatAck}[kind]
            live = self.newest_live(kind)
            if live is None:
                return {"ok": False, "error": f"no live {kind} call"}
            if "raw_hex" in cmd:
                live.push(bytes.fromhex(cmd["raw_hex"]))  # sent as it stands, valid or not
            elif "messages" in cmd:
                # Parsed first, then queued together: they leave back to back.
                batch = [self.json_format.ParseDict(m, msg_type()) for m in cmd["messages"]]
                for m in batch:
                    live.push(m)
            else:
                live.push(self.json_format.ParseDict(cmd.get("message", {}), msg_type()))
            return {"ok": True}
        if op == "close":
            live = self.newest_live(cmd["stream"])
            if live is None:
                return {"ok": False, "error": f"no live {cmd['stream']} call"}
            live.close(cmd.get("code", "OK"), cmd.get("details", ""))
            return {"ok": True, "t": time.monotonic()}
        if op == "release":
            self.release.set()
            return {"ok": True}
        if op == "cert":
            if self.cert_pem is None:
                return {"ok": False, "error": "the plane serves no TLS"}
            return {"ok": True, "pem": self.cert_pem}
        if op == "tls_identity":
            return {"ok": True, "pem": self.tls_identity(cmd.get("names", []))}
        if op in ("stall", "unstall"):
            if self.proxy is None:
                return {"ok": False, "error": "the plane was not started with --stallable"}
            (self.proxy.flowing.clear if op == "stall" else self.proxy.flowing.set)()
            return {"ok": True}
        if op == "live":
            with self.lock:
                return {"ok": True, "live": {k: len(v) for k, v in self.live.items()}}
        return {"ok": False, "error": f"unknown op {op!r}"}

    def select_calls(self, method):
        if method is None:
            return list(self.calls)
        full = method if method.startswith("/") else SERVICE + method
        return [c for c in self.calls if c["method"] == full]


def make_servicer(plane: Plane):
    pb = plane.pb

    class Servicer:
        def Register(self, request, context):
            plane.record_call("Register", context, request)
            sc = plane.scenario
            if sc["register_delay_ms"]:
                time.sleep(sc["register_delay_ms"] / 1000.0)
            if sc["register_hold"]:
                while not plane.release.wait(0.05):
                    if not context.is_active():
                        return pb.RegisterResponse()
            mode = sc["register"]
            if mode == "hang":
                done = threading.Event()
                context.add_callback(done.set)
                done.wait()
                return pb.RegisterResponse()
            if mode == "reject":
                md = tuple((k, v) for k, v in sc["reject_metadata"].items())
                if md:
                    context.set_trailing_metadata(md)
                context.abort(plane.status(sc["reject_code"]), sc["reject_details"])
            return pb.RegisterResponse(
                session_id=sc["session_id"],
                t_server_unix_ns=time.time_ns(),
                accepted_feature_flags=list(sc["features"]),
                detail=sc["register_detail"],
            )

        def _unary(self, name, request, context, response):
            plane.record_call(name, context, request)
            result = plane.scenario["unary_result"]
            if result != "OK":
                context.abort(plane.status(result), f"{name} refused by scenario")
            return response

        def Negotiate(self, request, context):
            return self._unary("Negotiate", request, context, pb.NegotiateResponse())

        def ClaimEpisode(self, request, context):
            return self._unary("ClaimEpisode", request, context, pb.ClaimEpisodeResponse())

        def HandoffLease(self, request, context):
            return self._unary("HandoffLease", request, context, pb.HandoffLeaseResponse())

        def RequestReset(self, request, context):
            plane.record_call("RequestReset", context, request)
            plane.record_received("reset", request)
            sc = plane.scenario
            for item in sc["reset_items"]:
                yield plane.json_format.ParseDict(item, pb.ResetProgress())
            if sc["reset_end"] != "OK":
                context.abort(plane.status(sc["reset_end"]), "reset failed by scenario")

        def GateActions(self, request_iterator, context):
            plane.record_call("GateActions", context)
            sc = plane.scenario
            initial = [plane.json_format.ParseDict(m, pb.GateServerMessage()) for m in sc["gate_on_open"]]
            yield from plane.serve_stream(
                "gate", request_iterator, context, lambda req: None, sc["gate_headers"], sc["gate_refuse"], initial
            )

        def Heartbeat(self, request_iterator, context):
            plane.record_call("Heartbeat", context)
            sc = plane.scenario

            def ack(ping):
                with plane.lock:
                    if plane.first_ping_t is None:
                        plane.first_ping_t = ping.t_ns
                    first = plane.first_ping_t
                if not plane.scenario["heartbeat_ack"]:
                    return None
                echo = first if plane.scenario["heartbeat_echo"] == "first" else ping.t_ns
                return pb.HeartbeatAck(t_server_unix_ns=time.time_ns(), echo_t_ns=echo)

            yield from plane.serve_stream(
                "heartbeat", request_iterator, context, ack, sc["heartbeat_headers"], sc["heartbeat_refuse"]
            )

        def StreamObservations(self, request_iterator, context):
            plane.record_call("StreamObservations", context)

            def ack(_update):
                if not plane.scenario["observations_ack"]:
                    return None
                return pb.ObservationAck(t_server_unix_ns=time.time_ns())

            yield from plane.serve_stream("observations", request_iterator, context, ack, True, None)

    return Servicer()


def serialize(msg) -> bytes:
    return msg if isinstance(msg, bytes) else msg.SerializeToString()


def make_handler(plane: Plane):
    """The service's handlers; responses given as bytes go out unchanged."""
    pb = plane.pb
    servicer = make_servicer(plane)
    kinds = {
        "Register": (grpc.unary_unary_rpc_method_handler, pb.RegisterRequest),
        "Negotiate": (grpc.unary_unary_rpc_method_handler, pb.NegotiateRequest),
        "ClaimEpisode": (grpc.unary_unary_rpc_method_handler, pb.ClaimEpisodeRequest),
        "HandoffLease": (grpc.unary_unary_rpc_method_handler, pb.HandoffLeaseRequest),
        "RequestReset": (grpc.unary_stream_rpc_method_handler, pb.ResetRequest),
        "StreamObservations": (grpc.stream_stream_rpc_method_handler, pb.ObservationUpdate),
        "GateActions": (grpc.stream_stream_rpc_method_handler, pb.GateClientMessage),
        "Heartbeat": (grpc.stream_stream_rpc_method_handler, pb.HeartbeatPing),
    }
    handlers = {
        name: make(getattr(servicer, name), request_deserializer=req.FromString, response_serializer=serialize)
        for name, (make, req) in kinds.items()
    }
    return grpc.method_handlers_generic_handler("quodra.v0.ControlPlane", handlers)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--listen", default="tcp:127.0.0.1:0", help="unix:PATH or tcp:HOST:PORT (port 0: any free port)")
    ap.add_argument("--tls-self-signed", action="store_true", help="serve TLS with a fresh self-signed certificate")
    ap.add_argument("--port-file", help="also write the chosen port to this file")
    ap.add_argument("--stallable", action="store_true",
                    help="serve through a byte forwarder that the \"stall\" command can freeze")
    ap.add_argument("--proto-root", default=REPO, help="directory holding quodra/v0/*.proto")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="quodra-testplane-")
    try:
        generate_stubs(args.proto_root, work)
        sys.path.insert(0, work)
        from google.protobuf import json_format
        import importlib

        modules = [importlib.import_module(f"quodra.v0.{n}_pb2") for n in SCHEMA_FILES]
        services_pb2_grpc = importlib.import_module("quodra.v0.services_pb2_grpc")

        plane = Plane(Types(modules), services_pb2_grpc, json_format)
        server = grpc.server(futures.ThreadPoolExecutor(max_workers=128), maximum_concurrent_rpcs=None)
        server.add_generic_rpc_handlers((make_handler(plane),))

        ready = {"ready": True}
        if args.listen.startswith("unix:"):
            path = args.listen[len("unix:"):]
            if args.tls_self_signed:
                raise SystemExit("testplane: TLS is served on TCP only")
            if args.stallable:
                import socket

                inner = os.path.join(work, "server.sock")
                server.add_insecure_port("unix:" + inner)
                listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                listener.bind(path)
                listener.listen(64)

                def upstream(inner=inner):
                    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    c.connect(inner)
                    return c

                plane.proxy = StallProxy(listener, upstream)
            else:
                server.add_insecure_port("unix:" + path)
            ready["address"] = "unix:" + path
        elif args.listen.startswith("tcp:"):
            hostport = args.listen[len("tcp:"):]
            host, _, port_text = hostport.rpartition(":")
            if args.tls_self_signed:
                key, cert = make_self_signed(work, host.strip("[]"))
                with open(key, "rb") as k, open(cert, "rb") as c:
                    key_pem, cert_pem = k.read(), c.read()
                plane.work_dir = work
                plane.cert_pem = cert_pem.decode()
                # Dynamic, so that "tls_identity" can change what later handshakes see.
                creds = grpc.dynamic_ssl_server_credentials(
                    grpc.ssl_server_certificate_configuration([(key_pem, cert_pem)]), plane.fetch_identity)
                port = server.add_secure_port(f"{host}:{port_text}", creds)
                ready["cert"] = cert
            elif args.stallable:
                import socket

                bare = host.strip("[]")
                family = socket.AF_INET6 if ":" in bare else socket.AF_INET
                inner_port = server.add_insecure_port(f"{host}:0")
                listener = socket.socket(family, socket.SOCK_STREAM)
                listener.bind((bare, int(port_text)))
                listener.listen(64)
                port = listener.getsockname()[1]

                def upstream(bare=bare, inner_port=inner_port):
                    return socket.create_connection((bare, inner_port))

                plane.proxy = StallProxy(listener, upstream)
            else:
                port = server.add_insecure_port(f"{host}:{port_text}")
            if port == 0:
                raise SystemExit(f"testplane: cannot listen on {hostport}")
            ready["port"] = port
            ready["address"] = f"{host}:{port}"
        else:
            raise SystemExit(f"testplane: bad --listen {args.listen!r}")
        server.start()
        if args.port_file and "port" in ready:
            with open(args.port_file + ".tmp", "w") as f:
                f.write(str(ready["port"]))
            os.replace(args.port_file + ".tmp", args.port_file)

        def reply(obj) -> None:
            sys.stdout.write(json.dumps(obj) + "\n")
            sys.stdout.flush()

        reply(ready)
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            try:
                reply(plane.command(json.loads(line)))
            except Exception as e:  # a bad command never stops the plane
                reply({"ok": False, "error": f"{type(e).__name__}: {e}"})
        plane.release.set()
        server.stop(grace=0).wait(5)
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
