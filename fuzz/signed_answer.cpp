// Fuzz target: a signed answer read back from its cache file (envelope,
// line decoding, signature decoding and check, cache rules). The input is a
// flag byte (bit 0: unsigned answers are accepted) and the file. Answers are
// checked against the fuzzing key of answer_key.h, which signs the seeds, so
// the rules behind a valid signature are reached too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "answer_key.h"
#include "crypto/rsa.h"
#include "net/online_client.h"

namespace {

// The private configuration folder, removed when the run ends.
struct Folder {
    std::string path;
    ~Folder() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};
Folder g_folder;

std::shared_ptr<orvid::net::INetRequest> make_request() {
    char folder[] = "/tmp/fuzz_signed_answer_XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    g_folder.path = folder;
    setenv("XDG_CONFIG_HOME", folder, 1);
    orvid::crypto::TRSAKey key;
    if (!key.Load(orvid::fuzzing::kAnswerKeyPem) || !key.have_public_key()) std::abort();
    std::vector<uint8_t> modulus, exponent;
    key.Fmodulus.write(modulus);
    key.FpublicExponent.write(exponent);
    orvid::net::set_online_verification_keys({{orvid::fuzzing::kAnswerKeyId, modulus, exponent}});
    auto r = orvid::net::new_internet_post_request();
    r->SetCacheBaseName("fuzz", nullptr);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto request = make_request();
    if (size == 0) return 0;
    std::string path;
    if (!request->BuildCachePath(path)) std::abort();
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    request->init();
    request->SetOptionalSignature((data[0] & 1) != 0);
    if (request->load_cached(false)) {
        (void)request->GetResponseList();
        std::vector<uint8_t> bytes;
        (void)request->GetResponseBytes("signd", bytes);
    }
    (void)request->GetResponseValue("raw_response");
    return 0;
}
