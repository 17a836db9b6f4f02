// Stand-in for macOS dscacheutil. "-flushcache" flushes the system's DNS cache; a plain Debian
// system keeps none (no resolver cache runs), so there is nothing to do.
//
//   dscacheutil -flushcache
//
// Both daemons run it once for every link they add and every one they delete, as the link's
// first packets travel: one small program, not a shell reading a script.

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "-flushcache") == 0) return 0;
    std::fputs("Usage: dscacheutil -flushcache\n", stderr);
    return 1;
}
