// fuzz/answer_key.h
// The RSA key (1024 bits, made with openssl for fuzzing only) that signs the
// seeds of the signed-answer targets: fuzz/make_seeds.cpp signs with it and
// signed_answer trusts its public half under the id "K", so a seed passes the
// signature check and the fuzzer reaches the cache rules behind it. No build
// of the program knows this key.
#pragma once

namespace orvid::fuzzing {

inline constexpr const char* kAnswerKeyId = "K";

inline constexpr const char kAnswerKeyPem[] =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIICXQIBAAKBgQCn/Gvd0imf+v947j/IODjNKR7bbrBZ6lhuetNzvcogZBntT3L3\n"
    "4FunKlr2stNFA2R1vx9uy7anc0hl98yIUcqlZQOR7ClOZoDnLAJwyb8MUzu/aV8r\n"
    "BYp+CZ8egNtrcoGV4wiHkTKnBQ7Um2B4pI1fnTkWI0Z2HlV27oeYmdqEEQIDAQAB\n"
    "AoGAVN5MSLci3HZcl2YWxzrQR6ZctpPHeMXSg45+Qd1CvvaTurcG6IBrDZtydWyH\n"
    "HDjIikxSvxEgaJzvmMSGiuB3tiIz0e02oh9/t26X+UqWtc08n4oNO0xaNQXi6NBC\n"
    "a8D121s70b7LQNA/BbOCuqLIXRCpS2cX0r/uL7w/q9/6oAECQQDRdWURMXuKwL23\n"
    "wu5EixYMblGeDzpYs6OBd3h37HeWlPN5g254NUIiQGD02+waLhURqdlPGkWgship\n"
    "tvjuZ+cBAkEAzU/y29xRrKZUnFGiUxnTVEiPQJEb2k5ceMjZ6/XlSBxaSBAjo5kN\n"
    "xJONIV9vaS36mxkAnEsKX/jCx2TrMlktEQJBAJ8DKWQBFdIDesO715jvoiBzy8Bb\n"
    "vSbD0Zgi87DPMwZ9M82HCuF1RSythS2+m6JQY6xSLmhQAJX7Pp/xCVAsTwECQQDF\n"
    "9ODvdbVWJyWLdvZw84ScTj24/nCBg26LkvTzGqrQZW3y74S9V3Q75hx8Yf0Ux51K\n"
    "78dz6rJ9KGf9QuO3Lt5RAkAHyLsh6BzUo2npGD8hHoe0K1mqviAOKxTKTqKJaxKa\n"
    "R3Vhh5aoSlPjt0j1F6vHSrM8t2C+6lUE4sasMVsovc6y\n"
    "-----END RSA PRIVATE KEY-----\n"
    ;

}  // namespace orvid::fuzzing
