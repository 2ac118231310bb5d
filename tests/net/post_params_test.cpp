// tests/net/post_params_test.cpp
#include "net/post_params.h"

#include <gtest/gtest.h>

#include "crypto/rtti_storage.h"

namespace orvid::net {
namespace {

// Builds parameter lists pair by pair and checks the text they encode to, the pairs read back from
// answer text, and the mark that tells whether a list has changed. The helper sets the encoding
// before the value, because SetStrValue raises when no encoding is chosen. Expected bodies are
// written out in full, so a change in key order, escaping or the hex byte count shows up as a
// differing string.
TPostParam pair(const std::string& key, const std::string& value, EEncodingFormat e = EF_URL, bool cache = false) {
    TPostParam p;
    p.Key = key;
    p.Encoding = e;
    p.CacheKey = cache;
    p.SetStrValue(value);
    return p;
}

TEST(PostParams, EncodesInKeyOrder) {
    auto sens = TpostParams::CreateCaseSens();
    for (const char* k : {"b", "a", "B", "_", "A", "ab"}) sens.AddOrSetParam(pair(k, k));
    EXPECT_EQ(sens.Encode(), "A=A&B=B&_=_&a=a&ab=ab&b=b") << "bytes order: upper case, '_', then lower case";
    // The six keys get index 0 to 5 in the order added. "ab" came last and has 5, although it
    // stands fifth in the encoded text.
    EXPECT_EQ(sens.Find("ab")->index, 5) << "index is the count when added";

    auto nocase = TpostParams::CreateIgnoreCase();
    for (const char* k : {"b", "a", "B", "_"}) nocase.AddOrSetParam(pair(k, k));
    // The later pair replaces the key's spelling as well as its value, so the body has "B=B" and
    // not "b=B". '_' is 0x5F, between 'Z' (0x5A) and 'a' (0x61); folding to lower case would put
    // it first.
    EXPECT_EQ(nocase.Encode(), "a=a&B=B&_=_") << "'b' and 'B' are one key; letters sort as upper case, before '_'";
    EXPECT_TRUE(nocase.HaveParam("A"));
    EXPECT_EQ(TpostParams::CreateCaseSens().Encode(), "");
}

TEST(PostParams, ValueEncodings) {
    struct Case { EEncodingFormat enc; std::string value; std::string body; const char* why; };
    // "~~~" is three bytes 7E, in six-bit groups 31, 39, 57, 62, hence "fn5+". Its final '+' would
    // become "%2b" if base64 text were escaped like a URL value.
    const Case cases[] = {
        {EF_URL, "a b+c/\xc3\xa9", "k=a+b%2bc%2f%c3%a9", "form-URL encoding of the UTF-8 bytes"},
        {EF_BASE64, "~~~", "k=fn5+", "base64 goes into the body without percent escapes"},
        {EF_BASE64, "ab", "k=YWI=", "padding kept"},
        {EF_BINARY, "xyz", "k=[bin+3]xyz", "binary: byte count in hex, then the raw bytes"},
        {EF_BINARY, "", "k=[bin+]", "empty binary value: no digits at all"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto list = TpostParams::CreateCaseSens();
        list.AddOrSetParam(pair("k", c.value, c.enc));
        EXPECT_EQ(list.Encode(), c.body);
        std::string back;
        ASSERT_TRUE(list.ReadStrParam("k", back));
        EXPECT_EQ(back, c.value) << "GetStrValue undoes SetStrValue";
    }

    TPostParam bin;
    bin.Key = "b";
    bin.SetBinData(TBytes(255, 0x00));
    // 255 is ff, two hex digits, so the text is 10 + 255 = 265 bytes. The zero bytes count as data
    // and do not end the string.
    EXPECT_EQ(bin.encoded(), "b=[bin+ff]" + std::string(255, '\0'));
    // AllocForEncoding is an upper bound: it may exceed the encoded size but must not fall below
    // it.
    EXPECT_LE(static_cast<int64_t>(bin.encoded().size()), bin.AllocForEncoding());
}

TEST(PostParams, InvalidEncodingRaises) {
    TPostParam p;
    p.Key = "k";
    EXPECT_THROW(p.SetStrValue("x"), EPostParamException) << "no encoding chosen";
    p.Encoding = static_cast<EEncodingFormat>(9);
    // A plain try block is used here because the message text is compared too.
    try {
        p.GetStrValue();
        ADD_FAILURE();
    } catch (const EPostParamException& e) {
        EXPECT_STREQ(e.what(), "[POST PARAMETER] Invalid encoding.");
    }
    EXPECT_THROW(p.AllocForEncoding(), EPostParamException);
    std::string buf;
    int64_t pos = 0;
    EXPECT_THROW(p.Encode(buf, pos), EPostParamException);
}

TEST(PostParams, DecodesAnswerLines) {
    const std::string text =
        "\r\n  first=one\r\n"
        "second==?URL?=a+b%2bc%c3%a9\n"
        "third==?B64?=fn5+\n"
        "bare\n"
        "first=two\r\n"
        "raw=\xe9t\xe9\n"
        "empty=\n"
        "last=x";
    auto list = TpostParams::CreateCaseSens();
    // The count is of pairs read, not of keys kept: "first" occurs twice, so eight pairs leave
    // seven entries.
    EXPECT_EQ(list.Decode(text), 8);
    EXPECT_FALSE(list.Changed());
    struct Case { const char* key; EEncodingFormat enc; const char* value; int64_t index; };
    // "first" held index 0 until its second line, the fifth pair, replaced it with index 4. No
    // entry has index 0 afterwards.
    const Case cases[] = {
        {"first", EF_UNSPECIFIED, "two", 4},       // a repeated key keeps the later value
        {"second", EF_URL, "a b+c\xc3\xa9", 1},
        {"third", EF_BASE64, "~~~", 2},
        {"bare", EF_UNSPECIFIED, "", 3},           // no "=": empty value, next line its own pair
        {"raw", EF_UNSPECIFIED, "\xc3\xa9t\xc3\xa9", 5},  // not UTF-8: one character per byte
        {"empty", EF_UNSPECIFIED, "", 6},
        {"last", EF_UNSPECIFIED, "x", 7},          // no line end after the last value
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const TPostParam* p = list.Find(c.key);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->Encoding, c.enc);
        EXPECT_EQ(p->GetStrValue(), c.value);
        EXPECT_EQ(p->index, c.index);
    }
    const TPostParam* second = list.Find("second");
    EXPECT_EQ(second->start_pos, static_cast<int64_t>(text.find("second")));
    // next_pos is the offset of the line end that closes the value, not the start of the next key.
    EXPECT_EQ(second->next_pos, static_cast<int64_t>(text.find("\nthird")));

    std::string raw;
    int64_t pos = -1;
    ASSERT_TRUE(list.ReadStrParam("second", raw, pos));
    EXPECT_EQ(raw, "a+b%2bc%c3%a9") << "the raw form, whatever the encoding";
    EXPECT_EQ(pos, second->start_pos);
    TBytes b64;
    ASSERT_TRUE(list.ReadB64Param("third", b64));
    EXPECT_EQ(std::string(b64.begin(), b64.end()), "~~~");
    EXPECT_FALSE(list.ReadB64Param("raw", b64)) << "stops inside the text: not base64";
    EXPECT_FALSE(list.ReadStrParam("missing", raw));
    // A failed read clears the output, which still held the raw text of "second".
    EXPECT_EQ(raw, "");

    auto none = TpostParams::CreateCaseSens();
    EXPECT_EQ(none.Decode(std::string_view("\r\n=\n&&\n")), 0) << "nothing that can start a key";
}

TEST(PostParams, ChangedMarkAndAssign) {
    auto list = TpostParams::CreateCaseSens();
    EXPECT_FALSE(list.Changed());
    list.AddOrSetParam(pair("a", "1"));
    EXPECT_TRUE(list.Changed());
    list.Encode();
    EXPECT_FALSE(list.Changed());
    EXPECT_FALSE(list.RemoveParam("zz"));
    EXPECT_FALSE(list.Changed()) << "removing nothing changes nothing";
    EXPECT_TRUE(list.RemoveParam("a"));
    EXPECT_TRUE(list.Changed());

    auto src = TpostParams::CreateCaseSens();
    src.AddOrSetParam(pair("y", "2"));
    src.AddOrSetParam(pair("x", "1"));
    // Encoding clears the mark left by RemoveParam, so the mark seen next can only come from
    // Assign.
    list.Encode();
    list.Assign(src);
    EXPECT_TRUE(list.Changed());
    EXPECT_EQ(list.Encode(), "x=1&y=2");
    src.AddOrSetParam(pair("z", "3"));
    EXPECT_EQ(list.Count(), 2) << "copies, not shared entries";
}

TEST(PostParams, CacheKeyHash) {
    const TPostParam plain = pair("k", "v", EF_URL, false);
    EXPECT_EQ(plain.KVHash(), 0u) << "not a cache key";
    const TPostParam a = pair("k", "v", EF_URL, true);
    const TPostParam b = pair("k", "w", EF_URL, true);
    // The length 3 covers "k=v" alone, without any separator.
    EXPECT_EQ(a.KVHash(), crypto::hashlittle("k=v", 3, 0)) << "hash of the encoded pair";
    EXPECT_NE(a.KVHash(), b.KVHash());
}

}  // namespace
}  // namespace orvid::net
