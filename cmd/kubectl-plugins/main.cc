#include "cmd/kubectl-plugins/command.h"

int main(int argc, char** argv) { return kubectl_plugins::Main(argc, argv); }
