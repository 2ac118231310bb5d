// src/ffmpeg/audio_encoders.h
#pragma once
#include "ffmpeg/encoder.h"

namespace orvid::ffmpeg {

// The nine audio encoders. They share one builder: channel count, sample
// rate, a channel-layout repair for sources whose layout is "unknown", the
// bitrate and the stream map; AC-3 and LAME add options of their own behind
// it. The builders keep no state.
class TFFmpegEncoder_audio : public TFFmpegEncoderBase {
protected:
    using TFFmpegEncoderBase::TFFmpegEncoderBase;
    bool cmdline_audio(int32_t dest_index, const TFFconv_audio_output& output, std::vector<std::string>& acmd) override;
};

class TFFmpegEncoder_aac_aac : public TFFmpegEncoder_audio {
public:
    explicit TFFmpegEncoder_aac_aac(TEncoderDictionary* aParent);
};

class TFFmpegEncoder_aac_libfdk : public TFFmpegEncoder_audio {
public:
    explicit TFFmpegEncoder_aac_libfdk(TEncoderDictionary* aParent);
};

class TFFmpegEncoder_aac_mf : public TFFmpegEncoder_audio {
public:
    explicit TFFmpegEncoder_aac_mf(TEncoderDictionary* aParent);
};

class TFFmpegEncoder_ac3_ac3 : public TFFmpegEncoder_audio {
public:
    explicit TFFmpegEncoder_ac3_ac3(TEncoderDictionary* aParent);

protected:
    bool cmdline_audio(int32_t dest_index, const TFFconv_audio_output& output, std::vector<std::string>& acmd) override;
};

class TFFmpegEncoder_ac3_fixed : public TFFmpegEncoder_ac3_ac3 {
public:
    explicit TFFmpegEncoder_ac3_fixed(TEncoderDictionary* aParent);
};

class TFFmpegEncoder_ac3_mf : public TFFmpegEncoder_audio {
public:
    explicit TFFmpegEncoder_ac3_mf(TEncoderDictionary* aParent);
};

class TFFmpegEncoder_opus_libopus : public TFFmpegEncoder_audio {
public:
    explicit TFFmpegEncoder_opus_libopus(TEncoderDictionary* aParent);
};

class TFFmpegEncoder_mp3_libmp3lame : public TFFmpegEncoder_audio {
public:
    explicit TFFmpegEncoder_mp3_libmp3lame(TEncoderDictionary* aParent);

protected:
    bool cmdline_audio(int32_t dest_index, const TFFconv_audio_output& output, std::vector<std::string>& acmd) override;
};

// Takes the common audio builder like the other Media Foundation encoders, so
// a conversion that picks it gets a complete command line.
class TFFmpegEncoder_mp3_mf : public TFFmpegEncoder_audio {
public:
    explicit TFFmpegEncoder_mp3_mf(TEncoderDictionary* aParent);
};

}  // namespace orvid::ffmpeg
