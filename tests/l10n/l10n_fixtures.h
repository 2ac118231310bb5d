// tests/l10n/l10n_fixtures.h
// Live objects of a pretend user interface and the Python peer for digests.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "l10n/live_object.h"
#include "support/temp_dir.h"

namespace orvid::l10n::testing {

// A component or plain object with text, font, string-list and object
// properties held in maps.
class FakeObject : public TLiveObject {
public:
    // The name is optional: nullopt means no name at all, while an empty string is a name that
    // happens to be blank. The parent is a raw pointer that is not owned, so it must outlive this
    // object.
    FakeObject(std::string cls, std::optional<std::string> name, FakeObject* parent = nullptr,
               ELiveRole role = ELiveRole::lr_other, bool component = true)
        : cls_(std::move(cls)), name_(std::move(name)), parent_(parent), role_(role), component_(component) {}

    std::string class_name() const override { return cls_; }
    bool is_component() const override { return component_; }
    std::optional<std::string> name() const override { return name_; }
    TLiveObject* parent_component() const override { return parent_; }
    ELiveRole role() const override { return role_; }
    bool container_size(float& cx, float& cy) const override {
        // Without a call to set_size the object reports no size and leaves cx and cy as they were.
        if (!size_) return false;
        cx = size_->first;
        cy = size_->second;
        return true;
    }

    // Looks in texts, then objects, then others, so a name present in more than one map takes the
    // first kind. The writable flag is set for missing names too, so the kind must be checked
    // first.
    EPropertyKind property_kind(const std::string& name, bool& writable) const override {
        writable = !read_only_.count(name);
        if (texts.count(name)) return EPropertyKind::pk_string;
        if (auto it = objects.find(name); it != objects.end()) return it->second.first;
        if (others.count(name)) return EPropertyKind::pk_other;
        return EPropertyKind::pk_missing;
    }
    // The pointer stays owned by the objects map and is valid only while that entry keeps its
    // object.
    TLiveObject* object_property(const std::string& name) override {
        auto it = objects.find(name);
        return it == objects.end() ? nullptr : it->second.second.get();
    }
    // Writes without asking whether the name is read-only and creates the text if it is new.
    // Honouring the writable flag is left to the caller, so a wrong write shows up in texts.
    bool write_string(const std::string& name, const std::string& value) override {
        texts[name] = value;
        return true;
    }
    // Lists the text properties only, sorted by name as the map keeps them.
    std::vector<std::string> property_names() const override {
        std::vector<std::string> r;
        for (const auto& [k, v] : texts) r.push_back(k);
        return r;
    }
    bool write_property_text(const std::string& name, const std::string& text) override {
        texts[name] = text;
        return true;
    }
    int32_t string_count() const override { return int32_t(items.size()); }
    // at() throws for an index outside the list, so a writer that runs past string_count() is
    // caught.
    void set_string(int32_t i, const std::string& v) override { items.at(size_t(i)) = v; }
    void begin_update() override { ++updates; }
    void end_update() override { --updates; }

    void set_size(float cx, float cy) { size_ = std::make_pair(cx, cy); }
    // Only the presence of the key counts, so the mark cannot be taken back.
    void make_read_only(const std::string& name) { read_only_[name] = true; }
    FakeObject& add_object(const std::string& prop, EPropertyKind kind, const std::string& cls) {
        // Sub-objects have neither name nor parent and are no components. The returned reference
        // is valid until the same property is added again, which drops the former object.
        auto o = std::make_shared<FakeObject>(cls, std::nullopt, nullptr, ELiveRole::lr_other, false);
        objects[prop] = {kind, o};
        return *o;
    }

    std::map<std::string, std::string> texts;  // text properties (fonts: Family, Size, Style)
    std::map<std::string, std::pair<EPropertyKind, std::shared_ptr<FakeObject>>> objects;
    std::map<std::string, bool> others;
    std::vector<std::string> items;  // string lists
    // Goes up with begin_update and down with end_update, so it is 0 again when the calls were
    // paired.
    int updates = 0;

private:
    std::string cls_;
    std::optional<std::string> name_;
    FakeObject* parent_;
    ELiveRole role_;
    bool component_;
    std::optional<std::pair<float, float>> size_;
    std::map<std::string, bool> read_only_;
};

inline std::string to_hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string r;
    // unsigned char matters for bytes from 80 up: C3 must index digits 12 and 3, while a negative
    // char would reach outside the table.
    for (unsigned char c : s) {
        r += d[c >> 4];
        r += d[c & 15];
    }
    return r;
}

// Runs a Python expression over each pair of bytes k and m (handed to Python
// as hex) in one interpreter, and answers what it printed for each pair.
inline std::vector<std::string> python_digests(const std::string& expr,
                                               const std::vector<std::pair<std::string, std::string>>& km) {
    // Builds one script for the whole list, so the interpreter starts once and not once per pair.
    std::string script = "import hashlib, hmac\nfor k, m in [";
    // Hex keeps quotes, line breaks and non-ASCII bytes out of the script text; the script turns
    // them back into the same bytes.
    for (const auto& [k, m] : km) script += "('" + to_hex(k) + "','" + to_hex(m) + "'),";
    // The expression sees k and m as bytes and must print exactly one line per pair, because the
    // answers are matched to the pairs by position.
    script += "]:\n    k = bytes.fromhex(k); m = bytes.fromhex(m)\n    print(" + expr + ")\n";
    std::string out;
    int rc = orvid::test::run_capture({"python3", "-c", script}, &out);
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in this
    // function.
    EXPECT_EQ(rc, 0) << "python3 failed";
    std::vector<std::string> lines;
    size_t start = 0;
    // Takes the pieces that end in a line feed; text after the last one is ignored.
    for (size_t p; (p = out.find('\n', start)) != std::string::npos; start = p + 1) lines.push_back(out.substr(start, p - start));
    EXPECT_EQ(lines.size(), km.size());
    // Callers index one answer per pair, so a short output is filled with empty strings and leads
    // to failed comparisons rather than reads past the end.
    lines.resize(km.size());
    return lines;
}

}  // namespace orvid::l10n::testing

#include "l10n/translation_sources.h"

namespace orvid::l10n::testing {

// A parser that only knows its digest key: the entries ask it for nothing else.
class KeyOnlyParser : public ITranslationParser {
public:
    // The string given here comes back from sensitive_key(). The other queries return empty, null
    // or false, and each start or init call reports failure, so code that needs more of a parser
    // gets nothing from this one.
    explicit KeyOnlyParser(std::string key) : key_(std::move(key)) {}
    int32_t available_count() override { return 0; }
    std::string local_path() override { return {}; }
    std::string update_url() override { return {}; }
    std::string resource_name() override { return {}; }
    std::string sensitive_key() override { return key_; }
    std::string soft_name() override { return {}; }
    TTranslationAvailableList availables() override { return {}; }
    ETranslationSource operation() override { return txsrc_resource; }
    ETranslationParserState state() override { return tps_idle; }
    ITranslationPtr current() override { return nullptr; }
    void register_client(const std::shared_ptr<ITranslationParserClient>&) override {}
    bool init(const INakedOriginalProviderPtr&, const std::string&, const std::string&, const std::string&,
              const std::string&, const std::string&) override {
        return false;
    }
    ITranslationPtr new_translation(const ILocalePtr&, ETranslationSource) override { return nullptr; }
    bool start_list_op(ETranslationSource, const std::string&) override { return false; }
    bool start_load_op(int32_t) override { return false; }
    bool start_load_op(const TTranslationAvailable&) override { return false; }
    bool mark_applied(const ITranslationPtr&) override { return false; }
    bool best_available(const ILocalePtr&, TTranslationAvailable&) override { return false; }
    bool is_available(int32_t, TTranslationAvailable&) override { return false; }
    bool is_available(const std::string&, TTranslationAvailable&, bool) override { return false; }
    bool is_available(const ILocalePtr&, TTranslationAvailable&) override { return false; }
    bool get_local_available(TTranslationAvailableList&) override { return false; }
    bool get_online_available(TTranslationAvailableList&) override { return false; }

private:
    std::string key_;
};

// Registers a parser for the scope of a test and clears the slot after.
struct ScopedParser {
    // Puts the parser into the shared slot, so code under test finds it without being handed a
    // pointer.
    explicit ScopedParser(std::string key) { set_translation_parser(std::make_shared<KeyOnlyParser>(std::move(key))); }
    // Clears the slot rather than restoring a former parser, so two of these must not be nested:
    // the inner one would leave the outer scope without its parser.
    ~ScopedParser() { set_translation_parser(nullptr); }
};

}  // namespace orvid::l10n::testing
