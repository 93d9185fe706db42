#pragma once

#include "platform/base/error.h"

namespace kubectl_plugins {

// Runs the command: configure mode when there is at least one argument after
// the program name, credential mode otherwise. Returns the exit status; a
// fatal error ends the process through CheckErrorAndDie instead.
int Main(int argc, char** argv);

// Prints the error's text and a line break where the command's messages go,
// and ends the process with status 1.
[[noreturn]] void CheckErrorAndDie(const platform::Error& err);

}  // namespace kubectl_plugins
