// src/ffmpeg/video_encoders.h
#pragma once
#include "ffmpeg/encoder.h"

namespace orvid::ffmpeg {

// The twenty-one video encoders. Each constructor fills the definition; each
// builder turns the rate control of one video output into the options of its
// encoder (appended behind "-c:<index>" and the codec name). The builders keep
// no state, so one encoder may build for several streams at once.

// The tile columns (log2) libvpx's VP9 encoder may use for a picture width:
// as many as keep each column at least four superblocks of 64 pixels wide
// (1280 and 1920 pixels: 2, that is four columns; 3840: 3; at most 6).
int32_t vp9_tile_columns_log2(int32_t width);

// Derives straight from the base, as do all the encoders here but TFFmpegEncoder_libx264rgb, so a
// change to one builder does not reach its siblings, even those for the same hardware.
class TFFmpegEncoder_libopenh264 : public TFFmpegEncoderBase {
public:
    // Explicit, so a bare dictionary pointer never turns into an encoder by implicit conversion.
    explicit TFFmpegEncoder_libopenh264(TEncoderDictionary* aParent);

protected:
    // The option names must carry dest_index where they are meant for one stream: ffmpeg applies
    // an option without a stream specifier to all the streams it fits. The override keyword makes
    // a signature that drifts from the base a compile error instead of a builder that is never
    // called.
    bool cmdline_video(int32_t dest_index, const TFFconv_video_output& output, std::vector<std::string>& acmd) override;
};

class TFFmpegEncoder_libx264 : public TFFmpegEncoderBase {
public:
    explicit TFFmpegEncoder_libx264(TEncoderDictionary* aParent);

protected:
    // Virtual and inherited by TFFmpegEncoder_libx264rgb, so whatever changes here changes the
    // options of that encoder too.
    bool cmdline_video(int32_t dest_index, const TFFconv_video_output& output, std::vector<std::string>& acmd) override;
};

// Declares no builder of its own: a call through the base lands in the libx264 one, and the two
// encoders can differ only by what their constructors set.
class TFFmpegEncoder_libx264rgb : public TFFmpegEncoder_libx264 {
public:
    // The libx264 constructor runs first, so this one starts from a filled definition and has to
    // replace whatever must not stay as it is for libx264.
    explicit TFFmpegEncoder_libx264rgb(TEncoderDictionary* aParent);
};

class TFFmpegEncoder_h264_nvenc : public TFFmpegEncoderBase {
public:
    explicit TFFmpegEncoder_h264_nvenc(TEncoderDictionary* aParent);

protected:
    // NVENC has no -crf; its constant quality is -cq under a variable bitrate mode, so libx264
    // options cannot be copied over.
    bool cmdline_video(int32_t dest_index, const TFFconv_video_output& output, std::vector<std::string>& acmd) override;
};

class TFFmpegEncoder_h264_amf : public TFFmpegEncoderBase {
public:
    explicit TFFmpegEncoder_h264_amf(TEncoderDictionary* aParent);

protected:
    bool cmdline_video(int32_t dest_index, const TFFconv_video_output& output, std::vector<std::string>& acmd) override;
};

// Media Foundation belongs to Windows, so an ffmpeg built for another system does not offer this
// encoder.
class TFFmpegEncoder_h264_mf : public TFFmpegEncoderBase {
public:
    explicit TFFmpegEncoder_h264_mf(TEncoderDictionary* aParent);

protected:
    bool cmdline_video(int32_t dest_index, const TFFconv_video_output& output, std::vector<std::string>& acmd) override;
};

class TFFmpegEncoder_h264_qsv : public TFFmpegEncoderBase {
public:
    explicit TFFmpegEncoder_h264_qsv(TEncoderDictionary* aParent);

protected:
    bool cmdline_video(int32_t dest_index, const TFFconv_video_output& output, std::vector<std::string>& acmd) override;
};

class TFFmpegEncoder_hevc_libx265 : public TFFmpegEncoderBase {
public:
    explicit TFFmpegEncoder_hevc_libx265(TEncoderDictionary* aParent);

protected:
    bool cmdline_video(int32_t dest_index, const TFFconv_video_output& output, std::vector<std::string>& acmd) override;
};

// Kvazaar is a separate HEVC library from x265 and does not understand -x265-params; its own
// settings travel in -kvazaar-params.
class TFFmpegEncoder_hevc_libkvazaar : public TFFmpegEncoderBase {
public:
    explicit TFFmpegEncoder_hevc_libkvazaar(TEncoderDictionary* aParent);

protected:
    bool cmdline_video(int32_t dest_index, const TFFconv_video_output& output, std::vector<std::string>& acmd) override;
};

class TFFmpegEncoder_hevc_nvenc : public TFFmpegEncoderBase {
public:
    explicit TFFmpegEncoder_hevc_nvenc(TEncoderDictionary* aParent);

protected:
    bool cmdline_video(int32_t dest_index, const TFFconv_video_output& output, std::vector<std::string>& acmd) override;
};

class TFFmpegEncoder_hevc_amf : public TFFmpegEncoderBase {
public:
    explicit TFFmpegEncoder_hevc_amf(TEncoderDictionary* aParent);

protected:
    bool cmdline_video(int32_t dest_index, const TFFconv_video_output& output, std::vector<std::string>& acmd) override;
};

class TFFmpegEncoder_hevc_mf : public TFFmpegEncoderBase {
public:
    explicit TFFmpegEncoder_hevc_mf(TEncoderDictionary* aParent);

protected:
    bool cmdline_video(int32_t dest_index, const TFFconv_video_output& output, std::vector<std::string>& acmd) override;
};

class TFFmpegEncoder_hevc_qsv : public TFFmpegEncoderBase {
public:
    explicit TFFmpegEncoder_hevc_qsv(TEncoderDictionary* aParent);

protected:
    bool cmdline_video(int32_t dest_index, const TFFconv_video_output& output, std::vector<std::string>& acmd) override;
};

class TFFmpegEncoder_av1_libsvt : public TFFmpegEncoderBase {
public:
    explicit TFFmpegEncoder_av1_libsvt(TEncoderDictionary* aParent);

protected:
    // SVT-AV1 presets are numbers where a higher one is faster, unlike the named presets of x264
    // and x265.
    bool cmdline_video(int32_t dest_index, const TFFconv_video_output& output, std::vector<std::string>& acmd) override;
};

class TFFmpegEncoder_av1_libaom : public TFFmpegEncoderBase {
public:
    explicit TFFmpegEncoder_av1_libaom(TEncoderDictionary* aParent);

protected:
    // With libaom a -crf beside a nonzero bitrate means constrained quality, the bitrate being a
    // ceiling; pure constant quality needs a bitrate of 0.
    bool cmdline_video(int32_t dest_index, const TFFconv_video_output& output, std::vector<std::string>& acmd) override;
};

class TFFmpegEncoder_av1_librav1e : public TFFmpegEncoderBase {
public:
    explicit TFFmpegEncoder_av1_librav1e(TEncoderDictionary* aParent);

protected:
    // The quantizer of librav1e runs from 0 to 255, so a value chosen on the 0 to 63 CRF scale of
    // libaom means something else here.
    bool cmdline_video(int32_t dest_index, const TFFconv_video_output& output, std::vector<std::string>& acmd) override;
};

class TFFmpegEncoder_av1_nvenc : public TFFmpegEncoderBase {
public:
    explicit TFFmpegEncoder_av1_nvenc(TEncoderDictionary* aParent);

protected:
    bool cmdline_video(int32_t dest_index, const TFFconv_video_output& output, std::vector<std::string>& acmd) override;
};

class TFFmpegEncoder_av1_amf : public TFFmpegEncoderBase {
public:
    explicit TFFmpegEncoder_av1_amf(TEncoderDictionary* aParent);

protected:
    bool cmdline_video(int32_t dest_index, const TFFconv_video_output& output, std::vector<std::string>& acmd) override;
};

class TFFmpegEncoder_av1_qsv : public TFFmpegEncoderBase {
public:
    explicit TFFmpegEncoder_av1_qsv(TEncoderDictionary* aParent);

protected:
    bool cmdline_video(int32_t dest_index, const TFFconv_video_output& output, std::vector<std::string>& acmd) override;
};

// The tile limit of vp9_tile_columns_log2 concerns this library. A width of 1920 holds 30
// superblocks, enough for 7 columns of four; the largest power of two within 7 is 4, hence the
// result 2. Eight columns need at least 2048 pixels.
class TFFmpegEncoder_vp9_libvpx : public TFFmpegEncoderBase {
public:
    explicit TFFmpegEncoder_vp9_libvpx(TEncoderDictionary* aParent);

protected:
    bool cmdline_video(int32_t dest_index, const TFFconv_video_output& output, std::vector<std::string>& acmd) override;
};

// Not derived from TFFmpegEncoder_vp9_libvpx although the codec is the same, so libvpx options are
// not inherited.
class TFFmpegEncoder_vp9_qsv : public TFFmpegEncoderBase {
public:
    explicit TFFmpegEncoder_vp9_qsv(TEncoderDictionary* aParent);

protected:
    bool cmdline_video(int32_t dest_index, const TFFconv_video_output& output, std::vector<std::string>& acmd) override;
};

}  // namespace orvid::ffmpeg
