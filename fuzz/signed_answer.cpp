// Fuzz target: a signed answer read back from its cache file (envelope,
// line decoding, cache rules, signature decoding and check).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "net/online_client.h"

namespace {

std::shared_ptr<orvid::net::INetRequest> make_request() {
    char folder[] = "/tmp/fuzz_signed_answer_XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    setenv("XDG_CONFIG_HOME", folder, 1);
    // Any odd modulus: the check runs, no signature can pass.
    std::vector<uint8_t> modulus(128, 0xC5);
    modulus.back() = 0x6B;
    orvid::net::set_online_verification_keys({{"K", modulus, {0x01, 0x00, 0x01}}});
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
