// src/ffmpeg/ffmpeg_report.cpp
#include "ffmpeg/ffmpeg_report.h"

#include <string_view>

#include "base/core_interfaces.h"
#include "fs/file_ops.h"
#include "fs/node_info.h"
#include "ffmpeg/option_text.h"
#include "platform/sys_error.h"

namespace orvid::ffmpeg {

namespace {

// The cast keeps UTF-8 bytes above 127, negative where char is signed, from counting as control
// characters.
bool is_blank_or_control(char c) { return static_cast<unsigned char>(c) <= ' '; }

}  // namespace

std::string ffreport_value(const std::string& report_path) {
    std::string doubled;
    doubled.reserve(report_path.size() + 4);
    for (char c : report_path) {
        if (c == '%') doubled += '%';
        doubled += c;
    }
    // Quoting keeps a ":" in the path from ending the file option: "/tmp/a:50%.log" gives
    // "file='/tmp/a:50%%.log':level=32".
    return "file=" + ffmpeg_quoted(doubled) + ":level=32";
}

std::string note_cut_off_report(const std::string& report, const std::string& last_message) {
    std::string message = last_message;
    while (!message.empty() && is_blank_or_control(message.back())) message.pop_back();
    while (!message.empty() && is_blank_or_control(message.front())) message.erase(0, 1);
    if (message.empty() || report.empty()) return {};
    const fs::TFileAttributes kind = fs::get_file_attributes(report, true);
    if (kind.empty() || fs::is_invalid(kind) || fs::is_directory(kind)) return {};
    // A regular report is read; another node (a device that took ffmpeg's
    // writes) holds nothing to read.
    if (fs::is_regular_file(kind)) {
        constexpr int64_t kTail = 65536;
        base::TBytes tail;
        std::string unread;
        // A report that cannot be read gets no verdict: the answer is empty and no note is added.
        if (!fs::load_regular_file_tail(report, tail, kTail, unread)) return {};
        const std::string_view text(reinterpret_cast<const char*>(tail.data()), tail.size());
        // A match anywhere in the tail is enough, since other lines may follow the message.
        if (text.find(message) != std::string_view::npos) return {};
    }
    // The leading line break sets the note apart from a line that was cut in the middle.
    static constexpr std::string_view kNote = "\n[Orvid] The report is cut off here: ffmpeg could not write all of it.\n";
    bool opened = false;
    const int err = fs::append_to_file(report, kNote, &opened);
    // Only an error after the report was opened gives the system's reason; a failed opening gets
    // the general answer, as a written note does.
    if (err != 0 && opened) return platform::errno_text(err);
    return base::translate("ffmpeg could not write all of it");
}

}  // namespace orvid::ffmpeg
