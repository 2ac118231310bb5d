// src/ffmpeg/output_stream.cpp
#include "ffmpeg/output_stream.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>

#include "base/rtti.h"

namespace orvid::ffmpeg {

// Models the rate control of conversion outputs: turns a codec with its picture size or channel
// count into default and limiting bitrates and qualities, and turns the user's choice into an
// estimated bitrate and data size. A preset routine has to run first, because the getters,
// estimates and slider bounds read the codec and limits it leaves in the record. Qualities stay
// percentages and cross to a codec's own scale through quality_to_q and back through q_to_quality.
// The stream records load and save themselves as JSON, with codecs and speed written by name.
ORVID_ENUM_TYPE(ehw_flavor, "vexa.ffmpeg", "software", "hardware", "hybrid");
ORVID_ENUM_TYPE(ecodec_type, "vexa.ffmpeg", "none", "video", "audio", "subtitle", "attachment");
// The codec and speed names listed here are what the stream records write to JSON, so after a
// rename read_enum no longer recognises the old name in a stored record.
ORVID_ENUM_TYPE(evideo_codec, "vexa.ffmpeg", "none", "copy", "avc", "hevc", "av1", "vp9");
ORVID_ENUM_TYPE(eaudio_codec, "vexa.ffmpeg", "none", "copy", "aac", "ac3", "opus", "mp3");
ORVID_ENUM_TYPE(esubtitle_codec, "vexa.ffmpeg", "none", "copy", "ass", "srt", "dvd", "bd", "mov_text");
ORVID_ENUM_TYPE(eencoding_speed, "vexa.ffmpeg", "normal", "streaming", "slow", "double_pass");
ORVID_ENUM_TYPE(eratecontrol_preset, "vexa.ffmpeg", "automatic", "bitrate", "quality", "both");
ORVID_ENUM_TYPE(ecodec_test_state, "vexa.ffmpeg", "unavailable", "untested", "testing", "tested_broken",
                "tested_working");

namespace {

// Nearest integer, halves to even (the default rounding mode).
int64_t round_even(double v) {
    if (!std::isfinite(v)) return 0;
    // Casting a double beyond the int64_t range is undefined, so values close to the limit of
    // about 9.22e18 saturate before the cast.
    if (v > 9.2e18) return INT64_MAX;
    if (v < -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(std::nearbyint(v));
}

int32_t round_even32(double v) {
    int64_t r = round_even(v);
    return static_cast<int32_t>(std::clamp<int64_t>(r, INT32_MIN, INT32_MAX));
}

// A missing member, a value that is not a string or an unknown name leaves value untouched, so
// loading into a used record can keep its earlier codec. The lookup works on a copy to protect the
// caller's field.
template <typename E>
void read_enum(const TJson& js, std::string_view name, E& value) {
    const TJson* m = json_member(js, name);
    if (!m || !m->is_string()) return;
    E v = value;
    if (base::name_to_enum(v, m->get<std::string>())) value = v;
}

// Turns the codec's reasonable scale values into percentages. For qrange_avc the default 23 gives
// 1 - 22/50 = 56 %, the worst 28 gives 46 % and the best 17 gives 68 %.
void set_video_qualities(TFFconv_ratecontrol& rc, const TFFmpegCodecQRange& r, int32_t steps) {
    rc.sane_quality = q_to_quality(r.reasonable_default, r);
    rc.sane_min_quality = q_to_quality(r.reasonable_worst, r);
    rc.sane_max_quality = q_to_quality(r.reasonable_best, r);
    rc.quality_steps = steps;
}

// The largest entry not above b; the first entry when all are above it.
int32_t snap_to_table(const std::vector<int32_t>& table, int32_t b) {
    // The table must hold an entry and must ascend, because the loop keeps the last entry that
    // fits. In the AC-3 table 200 gives 192, and 20 gives the lowest entry, 32.
    int32_t r = table.front();
    for (int32_t e : table)
        if (e <= b) r = e;
    return r;
}

// A source known to be shorter caps the duration: 128 kbit/s over 60 s is 960000 bytes, but 480000
// when the source lasts 30 s. A source duration of 0 counts as unknown and sets no cap.
int64_t stream_bytes(int32_t kbps, double aduration, double source_duration) {
    double d = aduration;
    if (source_duration > 0 && source_duration <= d) d = source_duration;
    // In 64 bits: a 32-bit bit rate overflows above 2.1 Gbit/s of kbit/s x 1000.
    const int64_t bps = static_cast<int64_t>(kbps) * 1000;
    return round_even(static_cast<double>(bps) * d / 8.0);
}

}  // namespace

// Moves linearly from absolute_worst to absolute_best, whichever is larger, so one formula serves
// both directions of scale. With qrange_avc, 56 % gives 51 - 50 * 0.56 = 23.
int32_t quality_to_q(float quality, const TFFmpegCodecQRange& range) {
    float t = quality / 100.0f;
    if (!(t >= 0.0f)) t = 0.0f;  // NaN reads as the worst
    if (t > 1.0f) t = 1.0f;
    double v = range.absolute_worst +
               static_cast<double>(range.absolute_best - range.absolute_worst) * static_cast<double>(t);
    return round_even32(v);
}

float q_to_quality(int32_t q, const TFFmpegCodecQRange& range) {
    double r;
    if (range.absolute_worst > range.absolute_best) {
        r = 1.0 - static_cast<double>(q - range.absolute_best) / (range.absolute_worst - range.absolute_best);
    } else if (range.absolute_worst < range.absolute_best) {
        r = static_cast<double>(q - range.absolute_worst) / (range.absolute_best - range.absolute_worst);
    } else {
        r = 0.0;  // a scale without extent has no quality to tell
    }
    // A value beyond the scale's ends would leave 0..1: CRF 0 in qrange_avc gives 1.02, which is
    // held at 100 %.
    r = std::clamp(r, 0.0, 1.0);
    return static_cast<float>(r * 100.0);
}

int32_t codec_output_samplerate(eaudio_codec codec, int32_t source_rate) {
    if (source_rate <= 0) return source_rate;
    // The rates of the encoders the catalogue uses, in ffmpeg's order.
    static constexpr int32_t mp3[] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};
    static constexpr int32_t ac3[] = {48000, 44100, 32000};
    static constexpr int32_t aac[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
    // The strict comparison lets the first of two equally near rates win, so the order of each
    // table matters. A source of 46050 Hz is 1950 away from both 44100 and 48000: MP3 gets 44100,
    // AC-3 gets 48000.
    auto nearest = [source_rate](const auto& rates) {
        int32_t best = rates[0];
        int64_t best_diff = INT64_MAX;
        for (int32_t r : rates) {
            const int64_t diff = std::llabs(int64_t{source_rate} - r);
            if (diff < best_diff) best_diff = diff, best = r;
        }
        return best;
    };
    switch (codec) {
        case eaudio_codec::mp3: return nearest(mp3);
        case eaudio_codec::ac3: return nearest(ac3);
        case eaudio_codec::aac: return nearest(aac);
        case eaudio_codec::opus: return 48000;
        case eaudio_codec::none:
        case eaudio_codec::copy: break;
    }
    return source_rate;
}

// Needs a preset routine to have set have_q_mode and the codec. A video codec decides alone; the
// audio codec counts only without one. AAC and Opus have a quality mode in the record and still
// give false.
bool quality_reaches_command_line(const TFFconv_ratecontrol& rc) {
    if (!rc.have_q_mode) return false;
    if (rc.video_codec != evideo_codec::none) return rc.video_codec != evideo_codec::copy;
    return rc.audio_codec == eaudio_codec::mp3;
}

// The exponential of a cubic in the CRF, close to 1 at CRF 23 and falling as the CRF rises: CRF 28
// gives about 0.55.
double avc_crf_factor(int32_t crf) {
    if (crf < 0) return 1.0;
    double c = crf;
    return std::exp(-3.208989201e-05 * c * c * c + 0.00390583650949 * c * c - 0.25434945048887 * c +
                    4.16952853295584);
}

double hevc_crf_factor(int32_t crf) {
    if (crf < 0) return 1.0;
    double c = crf;
    return std::exp(-1.20556947024e-05 * c * c * c + 0.0015749019566482 * c * c - 0.184175898858399 * c +
                    3.5504280711582794);
}

namespace {
// Modelled kbit/s of a picture at a CRF factor of 1, from the logarithm of its pixel count. 1920 x
// 1080 gives a little under 4000.
double size_term(int32_t width, int32_t height) {
    // The pixel count in 64 bits: a large picture must not wrap to a negative size.
    const int64_t px = static_cast<int64_t>(width) * height;
    // Each side is tested as well as the product, because two negative sides multiply to a
    // positive count.
    if (width <= 0 || height <= 0 || px <= 0) return 0.0;  // no picture: no bitrate
    double L = std::log(static_cast<double>(px));
    return std::exp(0.00406740694893 * L * L * L - 0.16827630827902 * L * L + 3.09515654458664 * L -
                    13.65362958749756);
}
}  // namespace

double avc_sane_bitrate(int32_t width, int32_t height, int32_t crf) {
    return size_term(width, height) * avc_crf_factor(crf);
}

double hevc_sane_bitrate(int32_t width, int32_t height, int32_t crf) {
    return size_term(width, height) * hevc_crf_factor(crf);
}

// ---------------------------------------------------------------------------

void TFFconv_ratecontrol::preset_video_limits(evideo_codec aCodec, int32_t width, int32_t height) {
    // Each preset routine sets its own codec and clears the other one. The estimate looks at the
    // video codec first, so a leftover video codec would hide the audio one.
    video_codec = aCodec;
    audio_codec = eaudio_codec::none;
    int32_t B = 0;
    switch (aCodec) {
        case evideo_codec::avc:
            // The base is taken at CRF 23, where the factor is about 1, because
            // estimate_current_bitrate multiplies sane_bitrate by the factor of the chosen CRF.
            // Without a picture size B and the sane bounds are 0.
            B = round_even32(avc_sane_bitrate(width, height, 23));
            have_q_mode = have_b_mode = true;
            min_bitrate = 5;
            max_bitrate = 150000;
            sane_bitrate = B;
            sane_min_bitrate = B / 4;
            sane_max_bitrate = B * 4;
            set_video_qualities(*this, qrange_avc, 50);
            break;
        case evideo_codec::hevc:
            B = round_even32(hevc_sane_bitrate(width, height, 23));
            have_q_mode = have_b_mode = true;
            min_bitrate = 5;
            max_bitrate = 150000;
            sane_bitrate = B;
            sane_min_bitrate = B / 2;
            sane_max_bitrate = B * 3;
            set_video_qualities(*this, qrange_hevc, 50);
            break;
        case evideo_codec::av1:
        case evideo_codec::vp9:
            B = round_even32(hevc_sane_bitrate(width, height, 23) * 4.0 / 5.0);
            have_q_mode = have_b_mode = true;
            min_bitrate = aCodec == evideo_codec::av1 ? 5 : 2;
            max_bitrate = aCodec == evideo_codec::av1 ? 150000 : 100000;
            sane_bitrate = B;
            sane_min_bitrate = B / 4;
            sane_max_bitrate = B * 4;
            // AV1 percentages run over the HEVC scale here, and estimate_current_bitrate converts
            // them back with the same range. Both places have to change together.
            if (aCodec == evideo_codec::av1)
                set_video_qualities(*this, qrange_hevc, 50);
            else
                set_video_qualities(*this, qrange_vp9, 63);
            break;
        default:
            have_q_mode = have_b_mode = false;
            min_bitrate = max_bitrate = sane_bitrate = sane_min_bitrate = sane_max_bitrate = 0;
            sane_quality = sane_min_quality = sane_max_quality = 0;
            quality_steps = 0;
            bitrate_table.clear();
            break;
    }
}

// Channels and sample rate go into the storage shared with the picture size, so one record serves
// either a video or an audio stream. The bitrates depend on the channel count; the sample rate is
// only stored.
void TFFconv_ratecontrol::preset_audio_limits(eaudio_codec aCodec, int32_t nchannels, int32_t nsamplerate) {
    audio_codec = aCodec;
    video_codec = evideo_codec::none;
    a_channels() = nchannels;
    a_samplerate() = nsamplerate;
    const int32_t n = nchannels;
    auto sane = [this](int32_t s, int32_t lo, int32_t hi) {
        sane_bitrate = s;
        sane_min_bitrate = lo;
        sane_max_bitrate = hi;
    };
    auto quality = [this](float s, float lo, float hi, int32_t steps) {
        sane_quality = s;
        sane_min_quality = lo;
        sane_max_quality = hi;
        quality_steps = steps;
    };
    switch (aCodec) {
        case eaudio_codec::aac:
            have_q_mode = have_b_mode = true;
            min_bitrate = 20;
            max_bitrate = 800;
            bitrate_table.clear();
            quality(50, 25, 75, 10);
            // From 3 to 8 channels the bitrate is a base plus a step for each further channel: 6
            // channels give 5 * 48 + 56 = 296, within 200 to 392. The estimate uses the same three
            // formulas for its middle quality bands.
            if (n == 1)
                sane(96, 48, 112);
            else if (n == 2)
                sane(128, 72, 192);
            else if (n >= 3 && n <= 8)
                sane((n - 1) * 48 + 56, (n - 1) * 32 + 40, (n - 1) * 64 + 72);
            break;
        case eaudio_codec::ac3:
            have_q_mode = false;
            have_b_mode = true;
            min_bitrate = 32;
            max_bitrate = 640;
            bitrate_table = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
            quality(0, 0, 0, 0);
            if (n <= 2)
                sane(160, 96, 256);
            else
                sane(448, 256, 512);
            break;
        case eaudio_codec::opus:
            have_q_mode = have_b_mode = true;
            min_bitrate = 6;
            max_bitrate = 510;
            bitrate_table.clear();
            quality(100, 20, 100, 10);
            if (n == 1)
                sane(48, 24, 64);
            else if (n == 2)
                sane(96, 64, 128);
            else if (n >= 3 && n <= 6)
                sane(192, 128, 256);
            else
                sane(320, 256, 450);
            break;
        case eaudio_codec::mp3:
            have_q_mode = have_b_mode = true;
            min_bitrate = 8;
            max_bitrate = 320;
            bitrate_table = {8, 16, 24, 32, 40, 48, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
            // The MP3 scale runs from 9, the worst, to 0, so levels 4, 6 and 3 become about 55.6,
            // 33.3 and 66.7 %.
            quality(q_to_quality(4, qrange_mp3), q_to_quality(6, qrange_mp3), q_to_quality(3, qrange_mp3), 10);
            sane(160, 64, 224);
            break;
        default:
            have_q_mode = have_b_mode = false;
            min_bitrate = max_bitrate = 0;
            bitrate_table.clear();
            sane_quality = sane_min_quality = sane_max_quality = 0;
            sane(0, 0, 0);
            break;
    }
}

// The user's figure is stored as given and snapped only on reading: 200 reads as 192 under AC-3
// but returns as 200 once the table is empty. Unlike adjust_bitrate, this applies no minimum or
// maximum.
int32_t TFFconv_ratecontrol::getcurrent_bitrate() const {
    if (!have_user_bitrate) return sane_bitrate;
    if (bitrate_table.empty()) return user_bitrate;
    return snap_to_table(bitrate_table, user_bitrate);
}

float TFFconv_ratecontrol::getcurrent_quality() const {
    if (!have_user_quality) return sane_quality;
    if (std::isnan(user_quality)) return user_quality;
    return std::clamp(user_quality, 0.0f, 100.0f);
}

// Setting the value already shown changes nothing, so a slider that writes back the default does
// not turn it into a user choice. When a stored 200 reads as 192, setting 192 likewise leaves 200
// stored.
void TFFconv_ratecontrol::setcurrent_bitrate(int32_t Value) {
    if (Value != getcurrent_bitrate()) {
        have_user_bitrate = true;
        user_bitrate = Value;
    }
}

void TFFconv_ratecontrol::setcurrent_quality(float Value) {
    float cur = getcurrent_quality();
    // NaN on either side counts as a difference
    if (!(static_cast<double>(Value) == static_cast<double>(cur))) {
        have_user_quality = true;
        user_quality = Value;
    }
}

// A table takes precedence over the limits. Without one, the limits are ordered first, because
// std::clamp requires a lower bound not above the upper.
int32_t TFFconv_ratecontrol::adjust_bitrate(int32_t abitrate) const {
    if (!bitrate_table.empty()) return snap_to_table(bitrate_table, abitrate);
    return std::clamp(abitrate, std::min(min_bitrate, max_bitrate), std::max(min_bitrate, max_bitrate));
}

// Follows the preset: automatic gives the sane value, bitrate the user's figure made valid or else
// the sane value, and both the user's figure as stored. Only the quality preset goes on to model
// the result from the codec.
int32_t TFFconv_ratecontrol::estimate_current_bitrate() const {
    switch (preset) {
        case eratecontrol_preset::automatic:
            return sane_bitrate;
        case eratecontrol_preset::bitrate:
            return have_user_bitrate ? adjust_bitrate(user_bitrate) : sane_bitrate;
        case eratecontrol_preset::both:
            return user_bitrate;
        case eratecontrol_preset::quality:
            break;
        default:
            return 0;
    }
    if (!have_user_quality) return sane_bitrate;
    const float q = user_quality;
    switch (video_codec) {
        case evideo_codec::avc:
            // With a sane value of 4000, a quality of 46 % becomes CRF 28, whose factor of about
            // 0.55 gives about 2200 kbit/s.
            return round_even32(sane_bitrate * avc_crf_factor(quality_to_q(q, qrange_avc)));
        case evideo_codec::hevc:
            return round_even32(sane_bitrate * hevc_crf_factor(quality_to_q(q, qrange_hevc)));
        case evideo_codec::av1:
            return round_even32(sane_bitrate * hevc_crf_factor(quality_to_q(q, qrange_hevc)) * 4.0 / 5.0);
        case evideo_codec::vp9:
            return round_even32(sane_bitrate * hevc_crf_factor(quality_to_q(q, qrange_vp9)) * 4.0 / 5.0);
        case evideo_codec::copy:
            return sane_bitrate;
        case evideo_codec::none:
            break;
        default:
            return 0;
    }
    switch (audio_codec) {
        case eaudio_codec::aac: {
            const int32_t n = a_channels();
            if (!(q >= 0.0f && q <= 100.0f)) return user_bitrate;
            if (q <= 20) return (n - 1) * 20 + 32;
            if (q <= 40) return (n - 1) * 32 + 40;
            if (q <= 60) return (n - 1) * 48 + 56;
            if (q <= 80) return (n - 1) * 64 + 72;
            return (n - 1) * 96 + 112;
        }
        case eaudio_codec::mp3: {
            static constexpr int32_t lame[10] = {245, 225, 190, 175, 165, 130, 115, 100, 85, 65};
            // The level indexes the table of bitrates: 50 % gives 4.5, which rounds to the even 4
            // and stands for 165 kbit/s.
            int32_t v = quality_to_q(q, qrange_mp3);
            return v >= 0 && v <= 9 ? lame[v] : 0;
        }
        default:
            return 0;
    }
}

// Maps a percentage onto amin..amax, where amin stands for the worst and may be the larger: 56 %
// on 51 to 1 gives 23. The user's quality counts only under the quality and both presets.
float TFFconv_ratecontrol::estimate_current_quality(float amin, float amax, bool on_sane) const {
    float base = sane_quality;
    if ((preset == eratecontrol_preset::quality || preset == eratecontrol_preset::both) && have_user_quality) {
        base = user_quality;
        if (on_sane) base = std::clamp(base, sane_min_quality, std::max(sane_min_quality, sane_max_quality));
    }
    if (std::isnan(base)) base = 0;
    if (on_sane)
        base = std::clamp(base, sane_min_quality, std::max(sane_min_quality, sane_max_quality));
    else
        base = std::clamp(base, 0.0f, 100.0f);
    return amin + (amax - amin) * base / 100.0f;
}

// Returns the slider's position, which is not held between the bounds: a user bitrate outside the
// sane range lies beyond the slider's ends when ause_sane is set.
double TFFconv_ratecontrol::bitrate_trackbar(double& aMin, double& aMax, double& aStep, bool ause_sane) const {
    if (!have_b_mode) return 0;
    aMin = ause_sane ? sane_min_bitrate : min_bitrate;
    aMax = ause_sane ? sane_max_bitrate : max_bitrate;
    aStep = (aMax - aMin) / 100.0;
    return getcurrent_bitrate();
}

double TFFconv_ratecontrol::q_trackbar(double& aMin, double& aMax, double& aStep, bool ause_sane) const {
    if (!have_q_mode) return 0;
    const double steps = quality_steps;
    if (ause_sane) {
        aMin = sane_min_quality;
        aMax = sane_max_quality;
        auto d = static_cast<float>(aMax - aMin);
        // The sane range gets its share of the steps, so a step is as large as on the full range.
        // For AVC with 50 steps, d is 22, span is 11 and the step is 2, like 100 / 50.
        double span = static_cast<double>(d) * steps / 100.0;
        aStep = span != 0.0 ? static_cast<double>(d) / span : 0.0;
    } else {
        aMin = 0;
        aMax = 100;
        aStep = steps != 0.0 ? 100.0 / steps : 0.0;
    }
    return getcurrent_quality();
}

// Given an object, restores only the user's choice. The codec, limits and table stay as they were,
// so a preset routine has to fill them before the estimates mean anything.
bool TFFconv_ratecontrol::LoadFromJson(const TJson& Js) {
    if (!Js.is_object()) {
        *this = TFFconv_ratecontrol{};
        return false;
    }
    int32_t p = json_int32(Js, "preset");
    // an ordinal outside the four keeps the record usable: automatic
    preset = p >= 0 && p <= 3 ? static_cast<eratecontrol_preset>(p) : eratecontrol_preset::automatic;
    user_quality = static_cast<float>(json_double(Js, "user_quality"));
    user_bitrate = json_int32(Js, "user_bitrate");
    have_user_bitrate = json_bool(Js, "have_user_bitrate");
    have_user_quality = json_bool(Js, "have_user_quality");
    return true;
}

void TFFconv_ratecontrol::SaveToJson(TJson& Js) const {
    // Reordering the enumerators would make saved records load as another preset, since only this
    // number is stored.
    Js["preset"] = static_cast<int32_t>(preset);
    Js["user_quality"] = json_number(user_quality);
    Js["user_bitrate"] = user_bitrate;
    Js["have_user_bitrate"] = have_user_bitrate;
    Js["have_user_quality"] = have_user_quality;
}

// ---------------------------------------------------------------------------

int64_t TFFconv_video_output::estimate_raw_datasize(double aduration) const {
    // A copied stream is not encoded again, so the source's size counts whole, whatever duration
    // is asked for.
    if (video_codec == evideo_codec::copy) return source_datasize;
    return stream_bytes(rate_control.estimate_current_bitrate(), aduration, source_duration);
}

// An object fills the stored fields and leaves source_infos alone; anything else resets the whole
// record, that pointer included.
bool TFFconv_video_output::LoadFromJson(const TJson& Js) {
    if (!Js.is_object()) {
        *this = TFFconv_video_output{};
        return false;
    }
    enabled = json_bool(Js, "enabled");
    video_lang = json_str(Js, "video_lang");
    source_input = json_int32(Js, "source_input");
    source_stream = json_int32(Js, "source_stream");
    source_duration = json_double(Js, "source_duration");
    source_datasize = json_int64(Js, "source_datasize");
    read_enum(Js, "video_codec", video_codec);
    read_enum(Js, "encoding_speed", encoding_speed);
    video_width = json_int32(Js, "video_width");
    video_height = json_int32(Js, "video_height");
    video_scaling = json_bool(Js, "video_scaling");
    video_framerate = json_bool(Js, "video_framerate");
    video_fps = json_str(Js, "video_fps");
    video_aspect_ratio = json_str(Js, "video_aspect_ratio");
    const TJson* rc = json_member(Js, "rate_control");
    // Without a rate_control member an empty value is passed on, which resets the rate control
    // instead of keeping an earlier choice.
    rate_control.LoadFromJson(rc ? *rc : TJson());
    return true;
}

void TFFconv_video_output::SaveToJson(TJson& Js) const {
    Js["enabled"] = enabled;
    Js["video_lang"] = video_lang;
    Js["source_input"] = source_input;
    Js["source_stream"] = source_stream;
    Js["source_duration"] = json_number(source_duration);
    Js["source_datasize"] = source_datasize;
    Js["video_codec"] = base::enum_to_name(video_codec);
    Js["encoding_speed"] = base::enum_to_name(encoding_speed);
    Js["video_width"] = video_width;
    Js["video_height"] = video_height;
    Js["video_scaling"] = video_scaling;
    Js["video_framerate"] = video_framerate;
    Js["video_fps"] = video_fps;
    Js["video_aspect_ratio"] = video_aspect_ratio;
    TJson rc = TJson::object();
    rate_control.SaveToJson(rc);
    Js["rate_control"] = std::move(rc);
}

int64_t TFFconv_audio_output::estimate_raw_datasize(double aduration) const {
    return stream_bytes(rate_control.estimate_current_bitrate(), aduration, source_duration);
}

// An object leaves rate_control untouched, so preset_audio_limits has to run with the loaded
// codec, channels and sample rate before a size is estimated.
bool TFFconv_audio_output::LoadFromJson(const TJson& Js) {
    if (!Js.is_object()) {
        *this = TFFconv_audio_output{};
        return false;
    }
    enabled = json_bool(Js, "enabled");
    audio_lang = json_str(Js, "audio_lang");
    source_input = json_int32(Js, "source_input");
    source_stream = json_int32(Js, "source_stream");
    source_duration = json_double(Js, "source_duration");
    source_datasize = json_int64(Js, "source_datasize");
    read_enum(Js, "audio_codec", audio_codec);
    audio_samplerate = json_int32(Js, "audio_samplerate");
    audio_channels = json_int32(Js, "audio_channels");
    audio_kbps = json_int32(Js, "audio_kbps");
    force_samplerate = json_bool(Js, "force_samplerate");
    force_channels = json_bool(Js, "force_channels");
    audio_layout = json_str(Js, "audio_layout");
    force_layout = json_bool(Js, "force_layout");
    return true;
}

void TFFconv_audio_output::SaveToJson(TJson& Js) const {
    Js["enabled"] = enabled;
    Js["audio_lang"] = audio_lang;
    Js["source_input"] = source_input;
    Js["source_stream"] = source_stream;
    Js["source_duration"] = json_number(source_duration);
    Js["source_datasize"] = source_datasize;
    Js["audio_codec"] = base::enum_to_name(audio_codec);
    Js["audio_samplerate"] = audio_samplerate;
    Js["audio_channels"] = audio_channels;
    Js["audio_kbps"] = audio_kbps;
    Js["force_samplerate"] = force_samplerate;
    Js["force_channels"] = force_channels;
    Js["audio_layout"] = audio_layout;
    Js["force_layout"] = force_layout;
}

// Subtitles have no rate control, so the source's size serves as the estimate even when the codec
// changes.
int64_t TFFconv_subtitle_output::estimate_raw_datasize() const { return source_datasize; }

bool TFFconv_subtitle_output::LoadFromJson(const TJson& Js) {
    if (!Js.is_object()) {
        *this = TFFconv_subtitle_output{};
        return false;
    }
    enabled = json_bool(Js, "enabled");
    subtitle_lang = json_str(Js, "subtitle_lang");
    source_input = json_int32(Js, "source_input");
    source_stream = json_int32(Js, "source_stream");
    source_datasize = json_int64(Js, "source_datasize");
    read_enum(Js, "subtitle_codec", subtitle_codec);
    return true;
}

void TFFconv_subtitle_output::SaveToJson(TJson& Js) const {
    Js["enabled"] = enabled;
    Js["subtitle_lang"] = subtitle_lang;
    Js["source_input"] = source_input;
    Js["source_stream"] = source_stream;
    Js["source_datasize"] = source_datasize;
    Js["subtitle_codec"] = base::enum_to_name(subtitle_codec);
}

}  // namespace orvid::ffmpeg
