// The control-plane client's scripted fake transport, shared with the
// control-plane suites, for the runtime suites that watch what reaches the
// plane.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "quodra_controlplane/support_fake.cpp"  // NOLINT: compiled once per runtime test program
