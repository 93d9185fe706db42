#include <cstdio>

// The command's flow is not built yet.
int main() {
  std::fputs("kubectl-veltra: the command is not built yet\n", stderr);
  return 1;
}
