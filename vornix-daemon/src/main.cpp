// Entry point of vornix-daemon (placeholder until the command line lands).
#include <cstdio>

int main() {
    std::fputs("usage: vornix-daemon serve --channel <channel> [--dir <dir>] | vornix-daemon hook\n", stderr);
    return 2;
}
