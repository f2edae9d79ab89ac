// Included ahead of every test source. The checkout and build folders are
// defined once per build in a generated file rather than spelled into each
// test's compile line, so test objects compile identically in any checkout
// and the compiler cache can share them between clones.
#pragma once

extern "C" const char quodra_test_source_dir[];
extern "C" const char quodra_test_binary_dir[];

#define QUODRA_SOURCE_DIR quodra_test_source_dir
#define QUODRA_BINARY_DIR quodra_test_binary_dir
