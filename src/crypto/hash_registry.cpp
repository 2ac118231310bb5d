// src/crypto/hash_registry.cpp
#include "crypto/hash_registry.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "base/utf16_text.h"

namespace orvid::crypto {

// Classes are compared by address, so the caller's row must outlive its registration. Search and
// append share one exclusive lock, which stops two threads from both adding the same class.
bool THashList::registerHash(const THashClass* aClass) {
    if (aClass == nullptr) return false;
    std::unique_lock g(lock_);
    if (std::find(list_.begin(), list_.end(), aClass) != list_.end()) return false;
    list_.push_back(aClass);
    return true;
}

bool THashList::unregisterHash(const THashClass* aClass) {
    std::unique_lock g(lock_);
    const auto it = std::find(list_.begin(), list_.end(), aClass);
    if (it == list_.end()) return false;
    list_.erase(it);
    return true;
}

// The argument is lower-cased but the row names are not, so a class whose row name holds a capital
// can never be found here. A bare bit size such as "256" matches no row either.
bool THashList::find(std::string_view name, const THashClass*& aClass) const {
    aClass = nullptr;
    const std::string lower = base::unicode_lower(name);
    std::shared_lock g(lock_);
    for (const THashClass* c : list_)
        for (const THashDescription& d : c->hash_support())
            if (d.name == lower) {
                aClass = c;
                return true;
            }
    return false;
}

bool THashList::find(const TBytes& OID, const THashClass*& aClass) const {
    aClass = nullptr;
    // Without this check, a row that has no identifier would match an empty argument.
    if (OID.empty()) return false;
    std::shared_lock g(lock_);
    for (const THashClass* c : list_)
        for (const THashDescription& d : c->hash_support())
            if (d.OID == OID) {
                aClass = c;
                return true;
            }
    return false;
}

bool THashList::find(std::string_view name, std::shared_ptr<IHash>& aHash) const {
    aHash.reset();
    const THashClass* c = nullptr;
    if (!find(name, c)) return false;
    // Creation matches names exactly, so it must get the same lower-cased text that the search
    // used: "SHA256" is created as "sha256". The list lock is already released at this point.
    aHash = c->Create(base::unicode_lower(name));
    return aHash != nullptr;
}

bool THashList::find(const TBytes& OID, std::shared_ptr<IHash>& aHash) const {
    aHash.reset();
    const THashClass* c = nullptr;
    if (!find(OID, c)) return false;
    aHash = c->Create_OID(OID);
    return aHash != nullptr;
}

std::vector<const THashClass*> THashList::classes() const {
    // Returns a snapshot; later registrations do not change the caller's copy.
    std::shared_lock g(lock_);
    return list_;
}

THashList& hash_list() {
    // The list is allocated once and never deleted, so it stays usable while other static objects
    // are being destroyed.
    static THashList* list = [] {
        auto* l = new THashList();
        for (const THashClass& c : hash_classes()) l->registerHash(&c);
        return l;
    }();
    return *list;
}

bool hash_by_name(std::string_view name, std::shared_ptr<IHash>& aHash) { return hash_list().find(name, aHash); }
bool hash_by_oid(const TBytes& OID, std::shared_ptr<IHash>& aHash) { return hash_list().find(OID, aHash); }

}  // namespace orvid::crypto
