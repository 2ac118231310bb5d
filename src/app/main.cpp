// Orvid's entry point.
#include "base/runtime.h"

int main() {
    orvid::base::runtime_startup();
    orvid::base::runtime_shutdown();
    return 0;
}
