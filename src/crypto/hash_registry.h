// src/crypto/hash_registry.h
#pragma once
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "crypto/hash.h"

namespace orvid::crypto {

// An ordered list of hash classes (rows of hash_classes()), each at most
// once, that finds a class, or makes a hash object, by variant name or by
// object identifier. Thread-safe.
class THashList {
public:
    THashList() = default;
    THashList(const THashList&) = delete;
    THashList& operator=(const THashList&) = delete;

    // Appends aClass unless listed; true when it was appended.
    bool registerHash(const THashClass* aClass);
    // Removes aClass when listed; true when it was removed.
    bool unregisterHash(const THashClass* aClass);

    // By variant name, compared lower-cased and exactly; the first class (in
    // registration order) listing it wins.
    bool find(std::string_view name, const THashClass*& aClass) const;
    // By the content bytes of an object identifier; false for an empty one.
    bool find(const TBytes& OID, const THashClass*& aClass) const;
    // A new hash object of the variant found (nullptr and false when none).
    bool find(std::string_view name, std::shared_ptr<IHash>& aHash) const;
    bool find(const TBytes& OID, std::shared_ptr<IHash>& aHash) const;

    std::vector<const THashClass*> classes() const;

private:
    mutable std::shared_mutex lock_;
    std::vector<const THashClass*> list_;
};

// The process-wide list, made on first use with every class of
// hash_classes() in order: CRC-32, MD5, SHA-1, SHA-224/256, the SHA-512
// family, RIPEMD and HAVAL.
THashList& hash_list();

bool hash_by_name(std::string_view name, std::shared_ptr<IHash>& aHash);
bool hash_by_oid(const TBytes& OID, std::shared_ptr<IHash>& aHash);

}  // namespace orvid::crypto
