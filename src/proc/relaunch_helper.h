// src/proc/relaunch_helper.h
#pragma once
#include <string>
#include <vector>

// Hands control to a program that must run while this program is not running
// (an installer): a small helper process, detached from this one, waits until
// this process has ended, runs the target with its parameters, waits for it,
// deletes it and starts this program again. Nothing is written as a script and
// nothing goes through a shell: the helper receives an argument vector.
namespace orvid::proc {

// Starts the helper; true when it started (the caller then ends itself).
// parameters is split like a command line (blanks outside double quotes; the
// quotes are removed). other_program, when given, names (exactly) a process
// of this user that the helper stops first. helper_path defaults to
// "orvid-relaunch" beside the running program, restart_path to the running
// program itself. result_path, when given, is where the helper writes how
// the target ended (TRelaunchOutcome) before it starts the program again;
// its folder must exist.
bool run_launch_script(const std::string& target_exe, const std::string& parameters,
                       const std::string& other_program, const std::string& helper_path = "",
                       const std::string& restart_path = "", const std::string& result_path = "");

// The helper's own work, from its argument vector (without argv[0]):
//   --pid <our pid> --start <our start time> --path <our program> --restart <program>
//   [--other <name>] [--result <file>] --target <installer> [-- <parameters...>]
// The process at that pid is waited for (kRelaunchGraceMs at most), unless
// its start time proves it another process; only the process with that pid
// AND that start time AND that program is stopped when it does not end by
// itself (one in the middle of its exit shows no program). Returns the
// helper's exit code (0 when the target ended with 0 and the program was
// started again).
int relaunch_helper_main(const std::vector<std::string>& args);

// How the target the helper ran ended. Written as a small JSON file
// (mode 0600, under a temporary name renamed into place).
struct TRelaunchOutcome {
    std::string target;
    bool started = false;  // false: it could not be started (error says why)
    int exit_code = -1;    // its exit code; 128 + the signal that ended it
    std::string error;
    bool succeeded() const { return started && exit_code == 0; }
};
bool write_relaunch_outcome(const std::string& path, const TRelaunchOutcome& outcome);
// Reads and removes the file; false when there is none or it is unreadable
// (a damaged file is removed too). why (when given) says what was wrong with
// a file that is there ("the file is not a regular file (a FIFO)", "the file
// is damaged"); it stays empty when there is none.
bool take_relaunch_outcome(const std::string& path, TRelaunchOutcome& outcome, std::string* why = nullptr);

// How long the helper lets the program end by itself before it stops it.
inline constexpr int kRelaunchGraceMs = 10000;

// The start time of a process (field 22 of /proc/<pid>/stat), 0 when unknown.
unsigned long long process_start_time(int pid);

}  // namespace orvid::proc
