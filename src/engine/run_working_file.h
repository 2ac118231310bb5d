// src/engine/run_working_file.h
#pragma once
// The working file of one conversion run, the run's own: the run makes it
// itself, exclusively (never over an entry of that name, never through a
// link), before its ffmpeg opens it by name, and holds it open until the
// run has ended, so that what the name holds is told from this file by its
// node while the run lasts (a FUSE drive keeps the inode number of a file
// that is open).
//
// While ffmpeg writes, the file is looked at on a thread of the run's own
// (the watch: as soon as ffmpeg has said something and written anything,
// then again at most every kWatchEveryMs as it grows), through a
// descriptor of the run's, and
// remembered in the working folder as it was then (left_working_file.h): a
// drive that stops answering or is unplugged during the run leaves the
// record of what its file was, so that the file is deleted later while it
// is provably that file. A look may wait for the drive: the watch's thread
// is left to it, and neither ■, ✕ nor the end waits for it.
//
// Thread-safe: ffmpeg_said and end_watch from any thread; look, at_its_name,
// folder_device and close from one thread at a time (the run's end, then
// the deletion of its file).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/left_working_file.h"
#include "fs/file_identity.h"

namespace orvid::engine {

inline constexpr int kWatchEveryMs = 2000;

class TRunWorkingFile {
public:
    // Makes the file at path (mode 0666 less the umask, as ffmpeg would)
    // for the task of that hash, whose records are in working_folder; nullptr
    // with error (an errno value: EEXIST when anything has the name) when it
    // cannot be made. Waits for the drive.
    static std::shared_ptr<TRunWorkingFile> create(const std::string& path, const std::string& working_folder,
                                                   const std::string& hash, int& error);
    // Closes the descriptor when close was not called (waits for the drive).
    ~TRunWorkingFile();
    TRunWorkingFile(const TRunWorkingFile&) = delete;
    TRunWorkingFile& operator=(const TRunWorkingFile&) = delete;

    const std::string& path() const { return Fpath; }
    const std::string& working_folder() const { return Fworking_folder; }
    const std::string& hash() const { return Fhash; }

    // ffmpeg wrote lines (its log, its progress): the watch looks at the
    // file now while it has not seen anything in it, else once
    // kWatchEveryMs have passed since its last look. An empty file is not
    // remembered (nothing in it proves it the run's). Returns at once.
    void ffmpeg_said();
    // Ends the watch: no look remembers the file any more. What was
    // remembered last (nullopt when nothing was). Returns at once.
    std::optional<TLeftWorkingFile> end_watch();

    // The file through the run's descriptor now (nullopt once closed or when
    // it cannot be looked at): its node, size, time and the fingerprint of
    // what it holds. Waits for the drive.
    std::optional<fs::TFileIdentity> look() const;
    // The name holds this file now. Waits for the drive.
    bool at_its_name() const;
    // The device of the file's folder as it was made (the drive there).
    uint64_t folder_device() const { return Ffolder_device; }
    // Lets the descriptor go (a FUSE drive is told at the close: waits for
    // it). Idempotent.
    void close();

private:
    TRunWorkingFile() = default;
    struct TWatch;
    std::string Fpath, Fworking_folder, Fhash;
    int Ffd = -1;
    uint64_t Ffolder_device = 0;
    std::shared_ptr<TWatch> Fwatch;
};

}  // namespace orvid::engine
