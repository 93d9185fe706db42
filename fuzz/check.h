#pragma once

#include <cstdio>
#include <cstdlib>

// A property a fuzz target asserts. Unlike assert() it stays on in every build
// type, and it aborts so that libFuzzer records the input as a crash.
#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)
