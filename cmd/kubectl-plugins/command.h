#pragma once

#include "platform/base/error.h"
#include "platform/env/env.h"

namespace kubectl_plugins {

// Runs the command: configure mode when there is at least one argument after
// the program name, credential mode otherwise. Files, environment variables
// and time are env's. Returns the exit status, or the error that main ends
// the run with through CheckErrorAndDie, so that a test can run the command
// in its own process (only a record that cannot be encoded still ends the
// process here, in SerializeExecCredential).
platform::Result<int> Main(int argc, char** argv, platform::env::Env& env);

// Prints the error's text and a line break where the command's messages go,
// and ends the process with status 1.
[[noreturn]] void CheckErrorAndDie(const platform::Error& err);

}  // namespace kubectl_plugins
