// FENRA's launcher. The installed program is the same code linked with FENRA_PACKAGED=1.
#include "launcher.hpp"

#ifndef FENRA_PACKAGED
#define FENRA_PACKAGED 0
#endif

int main() { return fenra::launcher_main(FENRA_PACKAGED != 0); }
