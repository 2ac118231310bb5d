// Feeds arbitrary bytes as the encoder catalogue's cache file
// ("encoders_dict-<SHA-1 of ffmpeg>.json" in the working folder): once as
// they are, and once (when they are a JSON object) with the executable's own
// "hash" and "version" put in, so that every encoder reads its tests from
// them. The load keeps or refuses the file without raising; what was loaded
// is saved, read back the same by a new catalogue, and prepared for testing.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ffmpeg/encoder_dictionary.h"
#include "ffmpeg/ffmpeg_binaries.h"

using namespace orvid;
using namespace orvid::ffmpeg;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "encoder_cache: %s\n", what);
    std::abort();
}

void write(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) fail("cannot write");
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

struct Engine {
    std::string work;
    std::shared_ptr<proc::IBinary> bin;
};

// A working folder and an engine folder whose "ffmpeg" only tells its version.
const Engine& engine() {
    static const Engine e = [] {
        char tmpl[] = "/tmp/orvid-fuzz-engine-XXXXXX";
        if (!mkdtemp(tmpl)) fail("no scratch folder");
        const std::string root = tmpl;
        Engine out;
        out.work = root + "/work";
        ::mkdir(out.work.c_str(), 0700);
        const std::string exe = root + "/ffmpeg";
        write(exe, "#!/bin/sh\necho 'ffmpeg version 5.1.9-fuzz Copyright (c) 2000-2024 the FFmpeg developers'\n");
        ::chmod(exe.c_str(), 0755);
        if (!new_ffmpeg_binary(out.bin, root, fs::KF_COMMON_APPDATA) || out.bin->fq_path() != exe)
            fail("the engine is not found");
        return out;
    }();
    return e;
}

std::shared_ptr<TEncoderDictionary> catalogue() {
    auto d = std::make_shared<TEncoderDictionary>();
    d->init();
    d->set_working_directory(engine().work);
    d->set_test_profile({"1", "160x120"});
    return d;
}

void check_encoders(TEncoderDictionary& d) {
    for (const auto& e : d.all_encoders()) {
        const float speed = e->speed();
        if (!std::isfinite(speed) || speed < 0) fail("an encoder speed out of range");
        TFFmpegCodecTestItem t;
        for (int32_t i = -1; i < 4; ++i) (void)e->have_test(t, i);
        (void)e->test_state();
        (void)e->test_description();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::shared_ptr<TEncoderDictionary> d = [] {
        auto c = catalogue();
        c->set_ffmpeg_binary(engine().bin);
        return c;
    }();
    const std::string path = d->json_path();
    if (path.empty()) fail("no cache path");
    const std::string raw(reinterpret_cast<const char*>(data), size);

    write(path, raw);
    (void)d->json_load();
    check_encoders(*d);

    TJson js = TJson::parse(raw, nullptr, false);
    if (js.is_discarded() || !js.is_object()) return 0;
    js["hash"] = engine().bin->SHA1hash();
    js["version"] = d->ffmpeg_version_text();
    write(path, js.dump(-1, ' ', true, TJson::error_handler_t::replace));
    (void)d->json_load();
    check_encoders(*d);
    for (const auto& e : d->all_encoders()) e->mark_available();
    std::vector<TffmpegTestRun> runs;
    (void)d->prepare_tests("", runs, false);
    for (const auto& r : runs)
        if (r.encoder) r.encoder->test_abandon(r);

    // What was loaded is saved and read back the same.
    if (!d->json_save()) fail("the cache is not saved");
    auto again = catalogue();
    again->set_ffmpeg_binary(engine().bin);
    for (const auto& e : d->all_encoders()) {
        IffmpegEncoderPtr other;
        if (!again->find_encoder(e->codec_name(), other)) fail("an encoder is missing");
        TFFmpegCodecTestItem a, b;
        for (int32_t i = 0;; ++i) {
            const bool ha = e->have_test(a, i), hb = other->have_test(b, i);
            if (ha != hb) fail("a test is lost or added on the way through the cache");
            if (!ha) break;
            if (a.test_key() != b.test_key()) fail("a test reads back otherwise");
        }
    }
    return 0;
}
