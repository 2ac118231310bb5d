// The detached helper that waits for the program to end, runs an installer,
// deletes it and starts the program again.
#include <string>
#include <vector>

#include "proc/relaunch_helper.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return orvid::proc::relaunch_helper_main(args);
}
