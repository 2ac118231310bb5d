// The process-wide hash class list and private lists.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto/hash_registry.h"
#include "crypto/hashes.h"
#include "peer.h"

using namespace orvid::crypto;
using orvid::crypto::testing::python_lines;

// Checks lookup at two levels: find on the list yields the class that owns a name or identifier,
// while hash_by_name and hash_by_oid go on to create an object of the exact variant. Both keys
// must lead to the same class pointer, and here, unlike in the class constructors, letter case in
// names does not matter. The second test pins the order of the process-wide list, then tries
// adding and removing on a local THashList.
TEST(HashRegistry, FindsByNameAndOid) {
    struct Case { const char* name; const char* oid; const char* class_name; int bits; };
    const Case cases[] = {
        {"SHA1", "1.3.14.3.2.26", "TSha1", 160},
        {"sha256", "2.16.840.1.101.3.4.2.1", "Tsha2", 256},
        {"Sha224", "2.16.840.1.101.3.4.2.4", "Tsha2", 224},
        {"sha512", "2.16.840.1.101.3.4.2.3", "TSha512", 512},
        {"MD5", "1.2.840.113549.2.5", "TMD5", 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const THashClass* by_name = nullptr;
        const THashClass* by_oid = nullptr;
        ASSERT_TRUE(hash_list().find(std::string_view(c.name), by_name));
        ASSERT_TRUE(hash_list().find(orvid::base::text_to_oid(c.oid), by_oid));
        EXPECT_EQ(by_name, by_oid);
        EXPECT_EQ(by_name->class_name, c.class_name);
        std::shared_ptr<IHash> h1, h2;
        ASSERT_TRUE(hash_by_name(c.name, h1));
        ASSERT_TRUE(hash_by_oid(orvid::base::text_to_oid(c.oid), h2));
        EXPECT_EQ(h1->hash_bitsize(), c.bits) << "the variant asked for, not the class's first";
        EXPECT_EQ(h2->hash_bitsize(), c.bits);
        EXPECT_EQ(h1->hash_name(), h2->hash_name());
    }
    // The objects really compute the variant: compare with hashlib.
    std::shared_ptr<IHash> h;
    ASSERT_TRUE(hash_by_oid(orvid::base::text_to_oid("2.16.840.1.101.3.4.2.1"), h));
    const auto lines = python_lines("import hashlib\nprint(hashlib.sha256(b'orvid').hexdigest())\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(h->hash_AsHex(std::string_view("orvid"), false), lines[0]);

    // Starts from a live object so that the null check shows a failed lookup resets the output.
    std::shared_ptr<IHash> none = h;
    EXPECT_FALSE(hash_by_name("sha-1024", none));
    EXPECT_EQ(none, nullptr);
    none = h;
    EXPECT_FALSE(hash_by_oid(TBytes{}, none));
    EXPECT_EQ(none, nullptr);
    EXPECT_FALSE(hash_by_oid(orvid::base::text_to_oid("1.2.3.4"), none));
}

TEST(HashRegistry, RegistrationOrderAndUniqueness) {
    const auto all = hash_list().classes();
    ASSERT_EQ(all.size(), 7u);
    // The order is part of the check, so a newly registered class needs an entry here and a higher
    // count above.
    const char* order[] = {"TCRC32", "TMD5", "TSha1", "Tsha2", "TSha512", "TRipeMD", "THaval"};
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(all[i]->class_name, order[i]);

    THashList list;
    const THashClass* sha1 = find_hash_class("TSha1");
    const THashClass* sha2 = find_hash_class("Tsha2");
    ASSERT_TRUE(list.registerHash(sha1));
    // A second registration of the same class is refused and leaves the list at one entry.
    EXPECT_FALSE(list.registerHash(sha1));
    EXPECT_EQ(list.classes().size(), 1u);
    // Removing a class that was not registered reports false.
    EXPECT_FALSE(list.unregisterHash(sha2));
    const THashClass* found = nullptr;
    EXPECT_FALSE(list.find(std::string_view("sha256"), found)) << "only listed classes are searched";
    EXPECT_EQ(found, nullptr);
    EXPECT_TRUE(list.registerHash(sha2));
    EXPECT_TRUE(list.find(std::string_view("sha256"), found));
    EXPECT_TRUE(list.unregisterHash(sha1));
    EXPECT_FALSE(list.find(std::string_view("sha1"), found));
}
