// src/proc/relaunch_helper.cpp
#include "proc/relaunch_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "fs/file_ops.h"
#include "fs/process_helpers.h"
#include "platform/file_ops.h"
#include "platform/own_temp.h"
#include "platform/process.h"
#include "platform/sys_error.h"
#include "proc/run_app.h"


namespace orvid::proc {

namespace {

std::string dir_of(const std::string& path) {
    const size_t p = path.rfind('/');
    return p == std::string::npos ? std::string(".") : path.substr(0, p);
}

std::string resolved(const std::string& path) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf)) return buf;
    return path;
}

// Starts argv with the standard handles on /dev/null. 0 or errno.
int spawn(const std::vector<std::string>& argv, pid_t& pid) {
    platform::UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    platform::UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    platform::SpawnRequest req;
    req.argv = argv;
    req.search_path = false;
    req.stdin_fd = null_in.get();
    req.stdout_fd = null_out.get();
    req.stderr_fd = null_out.get();
    return platform::spawn_process(req, pid);
}

bool wait_pidfd(int pidfd, int timeout_ms) {
    pollfd p{pidfd, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

// Waits (kRelaunchGraceMs at most) for the program at pid to end, then stops
// it (through its pidfd, never by name) only when it is proven to be
// exactly (pid, start time, program). A program in the middle of its exit
// has released its memory and shows no image, yet still holds its files:
// it is waited for all the same; a pid whose start time is another's was
// taken by another process once the program had ended, and holds nothing.
void wait_for_exact_process(int pid, unsigned long long start, const std::string& program) {
    if (pid <= 0) return;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return;  // already gone
    const unsigned long long started = process_start_time(pid);
    if (start != 0 && started != 0 && started != start) {
        ::close(pidfd);
        return;
    }
    if (!wait_pidfd(pidfd, kRelaunchGraceMs)) {
        // The pid is ours to stop only while it is still the same process.
        const bool same = process_start_time(pid) == start &&
                          (program.empty() || resolved(fs::get_process_image_name(static_cast<uint32_t>(pid))) ==
                                                  resolved(program));
        if (same) {
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
            if (!wait_pidfd(pidfd, 5000)) {
                ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
                wait_pidfd(pidfd, -1);
            }
        }
    }
    ::close(pidfd);
}

}  // namespace

unsigned long long process_start_time(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    if (!std::getline(f, s)) return 0;
    // The name (field 2) may hold blanks and parentheses: count from its end.
    const size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(s.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i)
        if (!(rest >> field)) return 0;
    return std::strtoull(field.c_str(), nullptr, 10);
}

bool write_relaunch_outcome(const std::string& path, const TRelaunchOutcome& outcome) {
    const nlohmann::json js = {{"target", outcome.target},
                               {"started", outcome.started},
                               {"exit_code", outcome.exit_code},
                               {"error", outcome.error}};
    // The installer's path is only ever shown: one that is no UTF-8 (a
    // Latin-1 home) is written readable rather than not at all.
    const std::string text = js.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Under the program's own temporary name: one a kill leaves goes at a
    // later start (platform/own_temp.h).
    platform::TOwnTempFile tmp;
    int err = tmp.create(path, 0600);
    if (err == 0) err = tmp.write_all(text.data(), text.size());
    if (err == 0) err = tmp.commit(path);
    return err == 0;
}

bool take_relaunch_outcome(const std::string& path, TRelaunchOutcome& outcome, std::string* why) {
    outcome = TRelaunchOutcome{};
    if (why) why->clear();
    // A few hundred bytes in the runtime folder; never waited on.
    std::string text, refused;
    if (!fs::load_regular_text(path, text, 64 << 10, refused)) {
        const int32_t err = fs::get_last_file_error();
        if (why && err != platform::ERROR_FILE_NOT_FOUND && err != platform::ERROR_PATH_NOT_FOUND)
            *why = "the file " + refused;
        return false;
    }
    ::unlink(path.c_str());
    nlohmann::json js;
    if (!base::parse_json_text(text, js) || !js.is_object()) {
        if (why) *why = "the file is damaged";
        return false;
    }
    try {
        outcome.target = js.value("target", std::string());
        outcome.started = js.value("started", false);
        outcome.exit_code = js.value("exit_code", -1);
        outcome.error = js.value("error", std::string());
    } catch (const nlohmann::json::exception&) {
        outcome = TRelaunchOutcome{};
        if (why) *why = "the file is damaged";
        return false;
    }
    return true;
}

bool run_launch_script(const std::string& target_exe, const std::string& parameters,
                       const std::string& other_program, const std::string& helper_path,
                       const std::string& restart_path, const std::string& result_path) {
    if (target_exe.empty()) return false;
    const std::string self = fs::get_exe_path();
    const std::string helper = helper_path.empty() ? dir_of(self) + "/orvid-relaunch" : helper_path;
    const int me = static_cast<int>(::getpid());
    std::vector<std::string> argv = {helper,
                                     "--pid",
                                     std::to_string(me),
                                     "--start",
                                     std::to_string(process_start_time(me)),
                                     "--path",
                                     self,
                                     "--restart",
                                     restart_path.empty() ? self : restart_path};
    if (!other_program.empty()) {
        argv.push_back("--other");
        argv.push_back(other_program);
    }
    if (!result_path.empty()) {
        argv.push_back("--result");
        argv.push_back(result_path);
    }
    argv.push_back("--target");
    argv.push_back(target_exe);
    argv.push_back("--");
    for (auto& p : split_command_line(parameters)) argv.push_back(std::move(p));
    pid_t pid = 0;
    if (spawn(argv, pid) != 0) return false;
    // The helper is reaped by whoever adopts it once we are gone; while we
    // live, a failed start shows at once.
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    return true;
}

int relaunch_helper_main(const std::vector<std::string>& args) {
    int pid = 0;
    unsigned long long start = 0;
    std::string path, restart, other, target, result;
    std::vector<std::string> params;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            params.assign(args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        }
        if (i + 1 >= args.size()) return 2;
        const std::string& v = args[++i];
        if (a == "--pid") pid = std::atoi(v.c_str());
        else if (a == "--start") start = std::strtoull(v.c_str(), nullptr, 10);
        else if (a == "--path") path = v;
        else if (a == "--restart") restart = v;
        else if (a == "--other") other = v;
        else if (a == "--target") target = v;
        else if (a == "--result") result = v;
        else return 2;
    }
    if (pid <= 0 || target.empty() || restart.empty()) return 2;
    // A session of its own: the helper outlives the program that started it
    // and its terminal.
    ::setsid();

    if (!other.empty()) {
        const uint32_t opid = fs::find_process(other, true);  // this user's, exact name
        if (opid != fs::kNoProcess) {
            const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<int>(opid), 0));
            if (fd >= 0) {
                ::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0);
                if (!wait_pidfd(fd, 5000)) {
                    ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
                    wait_pidfd(fd, -1);
                }
                ::close(fd);
            }
        }
    }
    wait_for_exact_process(pid, start, path);

    std::vector<std::string> argv = {target};
    argv.insert(argv.end(), params.begin(), params.end());
    pid_t child = 0;
    TRelaunchOutcome outcome;
    outcome.target = target;
    if (const int err = spawn(argv, child); err == 0) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        outcome.started = true;
        outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
        outcome.error = std::strerror(err);
    }
    ::unlink(target.c_str());
    // The program started again reads how the installer ended: a failure is
    // never taken for an update.
    if (!result.empty()) write_relaunch_outcome(result, outcome);
    pid_t again = 0;
    if (spawn({restart}, again) != 0) return 1;
    return outcome.succeeded() ? 0 : 1;
}

}  // namespace orvid::proc
