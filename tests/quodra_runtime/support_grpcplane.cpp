// The project's test control plane (tools/testplane) as a subprocess, shared
// with the control-plane suites, for the runtime suites that run a session
// against a real gRPC server.
#include "quodra_controlplane/support_grpc_plane.cpp"  // NOLINT: compiled once per runtime test program
