/*
 * Hands the arguments to the command and returns its status as the exit code.
 */
#include "cmd/kubectl-plugins/command.h"

int main(int argc, char** argv) {
  const auto status = kubectl_plugins::Main(argc, argv, platform::env::Env::Default());
  if (!status) kubectl_plugins::CheckErrorAndDie(status.error());
  return *status;
}
