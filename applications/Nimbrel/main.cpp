// The watchdog program Nimbrel, started by the daemon from its own directory.

#include "Nimbrel.h"

int main(int argc, char** argv) {
    Nimbrel_main(argc, argv);
    return 0;
}
