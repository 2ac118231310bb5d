// src/base/utf8_string_stream.h
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/stream.h"

namespace orvid::base {

// One form field: the name is written unchanged, the value as UTF-8.
struct TUTF8NameValue {
    std::string name;
    std::string value;
};
using TUTF8NameValueList = std::vector<TUTF8NameValue>;
// Turns a field value into its written form (url_encode_ansi fits).
using TValueStringConvertProc = std::function<std::string(std::string_view)>;

// A stream over one UTF-8 text buffer: request bodies are set into one and
// read by the HTTP client, answers are written into another and taken as
// text. The position is clamped to the buffer by seeking; it can lie past
// the end only after set_size shrank the buffer, and then a read returns 0
// and a write first fills the gap with zeros. Setting a new text keeps the
// position. One thread at a time.
class TUtf8StringStream : public Stream {
public:
    TUtf8StringStream() = default;
    using Stream::read;
    using Stream::write;

    int64_t read(void* buffer, int64_t count) override;
    int64_t write(const void* buffer, int64_t count) override;
    int64_t seek(int64_t offset, SeekOrigin origin) override;
    int64_t size() override { return static_cast<int64_t>(FStr.size()); }
    int64_t position() override { return FPos; }
    void set_size(int64_t new_size) override;

    const std::string& Str() const { return FStr; }

    void SetString(std::string_view utf8);
    // Every line followed by LF.
    void SetString(const std::vector<std::string>& lines);
    // name=value LF for every field.
    void SetString(const TUTF8NameValueList& list);
    // name=convert(value) joined by "&".
    void SetString(const TUTF8NameValueList& list, const TValueStringConvertProc& convert);
    void AddString(std::string_view utf8);
    // Empties the buffer and moves to 0.
    void Clear();

    // Replaces the buffer by the file's content (below 2 GiB) and moves to 0;
    // false, with the buffer unchanged, when the file is missing or cannot be
    // read.
    bool LoadFromFile(const std::string& filename);
    // Creates the missing folders of filename, writes the buffer to a
    // temporary file beside it, flushes it and renames it over filename.
    // False when any step fails; a failure never leaves a partial file under
    // the final name nor destroys the old one.
    bool SaveToFile(const std::string& filename);

private:
    std::string FStr;
    int64_t FPos = 0;
};

}  // namespace orvid::base
