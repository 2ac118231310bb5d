// src/engine/source_stream_ends.h
#pragma once
// How far a source's streams really run, by the packets ffprobe reads from
// it: what a conversion's output is held to when it came out shorter than
// the length the source was probed with. Matroska gives its streams no
// length of their own, so a sound track that stops before the picture is
// probed with the container's length; a file cut short (a download that
// stopped, one still being written) holds less than its header says.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/conv_settings.h"

namespace orvid::engine {

// The time stamps of one stream's packets, in seconds of the source.
struct TStreamSpan {
    double first = 0;  // the earliest packet's time
    double end = 0;    // the latest end of a packet (its time and duration)
};

struct TSourceStreamEnds {
    std::map<int32_t, TStreamSpan> streams;  // by stream index: the streams with a timed packet

    // From the earliest packet of any stream to the latest end: how much of
    // its length the file holds.
    double file_span() const;
    // From the stream's first packet to the end of its last; 0 for a stream
    // without a timed packet.
    double stream_span(int32_t index) const;
};

// ffprobe's arguments (after its path) that list each packet's stream, time
// and duration of the source read with inputs (source_input_args).
std::vector<std::string> stream_ends_args(const std::vector<std::string>& inputs);

// Reads that listing as ffprobe writes it ("stream_index=1|pts_time=0.02|
// dts_time=0.02|duration_time=0.02"; the decoding time where a packet has no
// presentation time), in pieces of any size, keeping only each stream's span
// and the part of a line not yet ended: its memory stays the same however
// long the source. Lines of another form (ffprobe's messages) are skipped; a
// line longer than any packet line is skipped whole without being kept.
// Not thread-safe: one reader is fed from one thread at a time.
class TStreamEndsReader {
public:
    // The longest line kept until its end comes; a packet line is under 100
    // bytes.
    static constexpr size_t kMaxLine = 1024;

    void feed(std::string_view piece);
    // The listing has ended: a last line without its line end counts.
    void finish();
    const TSourceStreamEnds& ends() const { return ends_; }
    // False when no packet had a time.
    bool any() const { return !ends_.streams.empty(); }
    // The bytes of the unfinished line held (at most kMaxLine).
    size_t held() const { return partial_.size(); }

private:
    void line(std::string_view text);

    TSourceStreamEnds ends_;
    std::string partial_;
    bool overlong_ = false;  // the current line went past kMaxLine: skipped to its end
};

// The length an output of the streams s converts (its first video, its audio
// tracks) should have, given expected_sec from the probe. A file that holds
// its whole length (source_ended_early says no of its span) is held to what
// its converted streams hold, within the duration limit: a sound track that
// stops early gives a short output, which is all there is of it. A file that
// ends early keeps expected_sec, so the verdict says where it ends; so does
// one whose converted streams have no timed packet.
double held_output_seconds(const TSourceStreamEnds& ends, const TFFconv_settings& s, double expected_sec);

}  // namespace orvid::engine
