// The agent's entry: every argument, `--hidden` included, is ignored.
#include "shell/startup.hpp"

int main() { qp::shell::run(); }
