// tovrel-sandbox: runs one shell command, or a shell reading its standard input, confined to a
// working folder, and exits with the shell's code.

#include <iostream>
#include <string>
#include <vector>

#include "linux_sandbox.hpp"
#include "run.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    tovrel::sandbox::LinuxSandbox port;
    return static_cast<int>(tovrel::sandbox::launch(args, port, std::cerr));
}
