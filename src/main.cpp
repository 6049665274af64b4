#include "lib/lib.hpp"

int main() {
    tovrel::lib::run();
}
