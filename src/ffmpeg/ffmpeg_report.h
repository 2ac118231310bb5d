// src/ffmpeg/ffmpeg_report.h
#pragma once
// ffmpeg's report file: where ffmpeg is told to write it, and the note added
// to a report that ffmpeg could not write whole. Plain functions; reentrant.
#include <string>

namespace orvid::ffmpeg {

// The value of the environment variable FFREPORT that makes ffmpeg write its
// report exactly to report_path at level 32: the name quoted as
// ffmpeg_quoted does and every "%" doubled (ffmpeg expands %p, %t and %% in
// the report name).
std::string ffreport_value(const std::string& report_path);

// ffmpeg writes its report itself and says nothing when a write fails (a
// full working folder): a report whose last 64 KiB do not hold ffmpeg's last
// message (last_message, as read from its output) was cut off. Such a report
// gets a note saying so appended where it can be, and the answer is why it
// is not whole: the translation of "ffmpeg could not write all of it", or
// the system's reason when the note cannot be written either ("No space left
// on device"). Empty when the report is whole, absent, a folder, or there is
// nothing to compare.
std::string note_cut_off_report(const std::string& report, const std::string& last_message);

}  // namespace orvid::ffmpeg
