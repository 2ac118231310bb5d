// src/l10n/translation_poster.cpp
// The translation server's requests through the form POST with JSON answer.
#include <exception>

#include "l10n/translation_parser.h"
#include "net/json_request.h"

namespace orvid::l10n {

TTranslationPoster default_translation_poster() {
    return [](const std::string& url, const std::vector<std::pair<std::string, std::string>>& params, TJson& answer,
              std::string& error) {
        try {
            auto request = net::create_json_request(url, "post");
            for (const auto& [name, value] : params) request->PostParams().AddParam(name, value, net::vfmt_url);
            request->Setutf8_json(true);
            if (!request->execute()) {
                error = std::to_string(request->error_code()) + " " + request->error_text();
                return false;
            }
            auto doc = request->JSONObject();
            if (!doc) {
                error = "no JSON document";
                return false;
            }
            answer = *doc;
            return true;
        } catch (const std::exception& e) {
            // An address that is none, or an answer that is not UTF-8.
            error = e.what();
            return false;
        }
    };
}

}  // namespace orvid::l10n
