// A tiny program that runs a long child through the runner, prints the
// child's pid, and waits to be killed: the test kills it with SIGKILL and
// checks that the child does not outlive it. The run is started from a
// thread that ends at once, as the program's own short-lived threads do.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "base/runtime.h"
#include "proc/run_app.h"

int main() {
    orvid::base::runtime_startup();
    auto app = orvid::proc::new_run_app({"sh", "-c", "echo $$; exec sleep 600"});
    app->Setline_split(true);
    app->Setrecord_stdout(true);
    std::thread([&] { app->run(true); }).join();
    for (int i = 0; i < 2000 && app->getstdout_rec().empty(); ++i) ::usleep(5000);
    const auto lines = app->getstdout_rec();
    if (lines.empty()) return 3;
    std::printf("%s", lines.front().c_str());
    std::fflush(stdout);
    for (;;) ::pause();
}
