/*
 * Checks the storage of shared objects keyed by type together with its change events, then the
 * replaceable source of reference time, then the naming and splitting of target platforms. The
 * storage tests install an event that records what it receives, change entries and compare the
 * record with the expected sequence. One of them changes the storage from inside the event, and
 * another does so from several threads at once. The reference time provider is process-wide, so
 * its test starts and ends by removing it.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/exception.h"
#include "base/instance_storage.h"
#include "base/target_platform.h"

using namespace orvid::base;

namespace {

// Holds the arguments of one event. The shared pointers are copies, so the values can still be
// compared after the callback has returned and the storage has moved on.
struct Note {
    EStorageOperation op;
    std::shared_ptr<void> old_value, new_value;
};

// These types are never instantiated; only their typeid serves as a key. D derives from C to show
// that a lookup ignores inheritance.
struct C {};
struct D : C {};
struct E {};

std::type_index idx(const std::type_info& t) { return std::type_index(t); }

// Passes no event for the entry, so the storage's own event hears of the change.
void put(TGPStorage& st, const std::type_info& t, std::shared_ptr<void> obj) { st.Add_instance(idx(t), std::move(obj), nullptr); }

// Drops the result of find_instance, so a missing entry and an entry holding an empty object both
// come back as null. Tests that must tell them apart call find_instance directly.
std::shared_ptr<void> get(TGPStorage& st, const std::type_info& t) {
    std::shared_ptr<void> p;
    st.find_instance(idx(t), p);
    return p;
}

}  // namespace

TEST(InstanceStorage, NotificationSequence) {
    TGPStorage st;
    std::vector<Note> notes;
    st.SetOnStorageEvent([&](EStorageOperation op, const std::shared_ptr<void>& o, const std::shared_ptr<void>& n) {
        notes.push_back({op, o, n});
    });
    auto A = std::make_shared<int>(1), B = std::make_shared<int>(2);
    struct Step { std::shared_ptr<void> store; bool fires; EStorageOperation op; std::shared_ptr<void> old_v; const char* why; };
    // The steps run in this order on one key, so each expected old value is what an earlier step
    // stored: A, then B. Where fires is false, op and old_v are only fillers and are not compared.
    const Step steps[] = {
        {A, true, EStorageOperation::op_add, nullptr, "first object: add"},
        {B, true, EStorageOperation::op_replace, A, "another object: replace"},
        {B, false, EStorageOperation::op_add, nullptr, "same object: nothing"},
        {nullptr, true, EStorageOperation::op_replace, B, "an empty object replaces too"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.why);
        // Emptied before each step, so that the size counts only the events of this one change.
        notes.clear();
        st.Add_instance(idx(typeid(C)), s.store, nullptr);
        // ASSERT rather than EXPECT, because notes[0] is read next.
        ASSERT_EQ(notes.size(), s.fires ? 1u : 0u);
        if (s.fires) {
            EXPECT_EQ(notes[0].op, s.op);
            EXPECT_EQ(notes[0].old_value, s.old_v);
            EXPECT_EQ(notes[0].new_value, s.store);
        }
    }
    // Starts as A, so the null expected below shows that the lookup really wrote the empty object
    // to the output.
    std::shared_ptr<void> found = A;
    EXPECT_TRUE(st.find_instance(idx(typeid(C)), found));
    EXPECT_EQ(found, nullptr) << "an entry may hold an empty object";
    EXPECT_FALSE(st.find_instance(idx(typeid(D)), found)) << "a derived class is another key";
    // Drops the note of the last replacement, so that the check for silence covers the removals
    // alone.
    notes.clear();
    EXPECT_TRUE(st.remove_instance(idx(typeid(C))));
    EXPECT_FALSE(st.remove_instance(idx(typeid(C))));
    EXPECT_TRUE(notes.empty()) << "removal announces nothing";
}

TEST(InstanceStorage, OwnEventAndClear) {
    int global = 0, own = 0;
    std::vector<std::shared_ptr<void>> removed;
    auto a = std::make_shared<int>(1), b = std::make_shared<int>(2), c = std::make_shared<int>(3);
    {
        // The inner scope makes the destructor run before the last check. The counters and the
        // vector are declared outside it because the events still write to them during
        // destruction.
        TGPStorage st;
        st.SetOnStorageEvent([&](EStorageOperation op, const std::shared_ptr<void>& o, const std::shared_ptr<void>&) {
            ++global;
            if (op == EStorageOperation::op_remove) removed.push_back(o);
        });
        st.Add_instance(idx(typeid(C)), a, [&](EStorageOperation, const std::shared_ptr<void>&, const std::shared_ptr<void>&) { ++own; });
        EXPECT_EQ(own, 1);
        EXPECT_EQ(global, 0) << "an entry's own event replaces the storage's";
        put(st, typeid(D), b);
        put(st, typeid(E), c);
        EXPECT_EQ(get(st, typeid(D)), b);
        // The earlier adds raised both counters, so they are reset to make the next check count
        // only what clear announces.
        global = 0;
        own = 0;
        st.clear();
        for (auto t : {idx(typeid(C)), idx(typeid(D)), idx(typeid(E))}) {
            std::shared_ptr<void> x;
            EXPECT_FALSE(st.find_instance(t, x));
        }
        EXPECT_EQ(own, 1);
        // Entries were added in the order a, b, c, so clear goes c, b, a. The removal of a goes to
        // the entry's own event, which leaves c and b here and one call in own.
        EXPECT_EQ(removed, (std::vector<std::shared_ptr<void>>{c, b})) << "most recent first, once each";
        // Stores b once more after the clear, then empties the record, so that what is found after
        // the scope can only come from the destructor.
        put(st, typeid(D), b);
        removed.clear();
    }
    EXPECT_EQ(removed, (std::vector<std::shared_ptr<void>>{b})) << "the destructor announces what is left";
}

// An event runs without the lock; it may remove its own entry (or clear the
// storage) meanwhile. The change in progress must finish on a valid entry.
TEST(InstanceStorage, EntryStaysValidWhileEventRemovesIt) {
    TGPStorage st;
    auto a = std::make_shared<int>(1), b = std::make_shared<int>(2);
    // Stored before the event is installed, so this add is not counted and the next put on the
    // same key is a replacement.
    put(st, typeid(C), a);
    int calls = 0;
    st.SetOnStorageEvent([&](EStorageOperation, const std::shared_ptr<void>&, const std::shared_ptr<void>&) {
        // The put of E below fires this same event again. That second call returns at once, which
        // ends the recursion and gives the two calls expected: one for replacing a by b, one for
        // adding E.
        if (++calls > 1) return;
        EXPECT_TRUE(st.remove_instance(idx(typeid(C))));
        st.clear();
        put(st, typeid(E), std::make_shared<int>(9));
    });
    put(st, typeid(C), b);
    EXPECT_EQ(calls, 2) << "the replace, then the add of E from inside";
    EXPECT_EQ(get(st, typeid(C)), nullptr) << "the removed entry does not come back";
    EXPECT_NE(get(st, typeid(E)), nullptr);
}

TEST(InstanceStorage, ConcurrentChanges) {
    TGPStorage st;
    // Atomic because the event runs on whichever thread made the change, so several may count at
    // the same moment.
    std::atomic<int> events{0};
    st.SetOnStorageEvent([&](EStorageOperation, const std::shared_ptr<void>&, const std::shared_ptr<void>&) { ++events; });
    std::vector<std::thread> th;
    for (int t = 0; t < 4; ++t) {
        th.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // A fresh object each time differs from the one still stored, so every put is an
                // add or a replacement and never the silent case of the same object.
                put(st, typeid(C), std::make_shared<int>(i));
                // The remainder is compared with the thread number, so the four threads remove at
                // different values of i and the removals mix with the puts of the others.
                if (i % 7 == t) st.remove_instance(idx(typeid(C)));
                if (i % 97 == 0) st.clear();
                get(st, typeid(C));
            }
        });
    }
    // The threads use st and events by reference, so they must end before the counter is read and
    // both go out of scope.
    for (auto& x : th) x.join();
    // The number of events depends on how the threads interleave, so only a lower bound can be
    // checked; the main point is that all threads finish.
    EXPECT_GT(events.load(), 0);
}

namespace {
// A provider with constant answers. With ok false it returns false and leaves the output
// untouched, as a source without a valid time would.
class FixedTime : public IReferenceTimeProvider {
public:
    explicit FixedTime(bool ok) : ok_(ok) {}
    bool unix_now(int64_t& u) override { if (ok_) u = 1700000000; return ok_; }
    bool datetime_now(double& d) override { if (ok_) d = 45000; return ok_; }
    void reset_reference() override {}
private:
    bool ok_;
};
}  // namespace

TEST(ReferenceTime, ModesAndProvider) {
    set_reference_time_provider(nullptr);
    // Without a provider the mode decides: 0 gives the system clock, 1 throws, and both 2 and the
    // unlisted 7 give 0.
    EXPECT_EQ(reference_unix_time(2), 0);
    EXPECT_EQ(reference_unix_time(7), 0);
    int64_t now = time(nullptr);
    // The clock is read twice, so the two values may differ slightly; two seconds are allowed.
    EXPECT_NEAR(static_cast<double>(reference_unix_time(0)), static_cast<double>(now), 2);
    try {
        reference_unix_time(1);
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Reference time is not available");
    }
    auto trusted = std::make_shared<FixedTime>(true);
    // The setter returns the provider it replaces: none here, and the first one when the second is
    // installed below.
    EXPECT_EQ(set_reference_time_provider(trusted), nullptr);
    // While the provider can answer, its time is used for each of these modes, even mode 1, which
    // threw above.
    for (uint8_t mode : {0, 1, 2}) EXPECT_EQ(reference_unix_time(mode), 1700000000);
    EXPECT_EQ(set_reference_time_provider(std::make_shared<FixedTime>(false)), trusted);
    EXPECT_EQ(reference_unix_time(2), 0) << "a provider without trusted time falls back on the mode";
    EXPECT_THROW(reference_unix_time(1), Exception);
    set_reference_time_provider(nullptr);
}

TEST(TargetPlatform, ParseNamesAndSplit) {
    using T = ETargetPlatform;
    struct Case { const char* in; T want; const char* why; };
    const Case cases[] = {
        {"WIN", T::targetplatform_win64, "short name, upper case"},
        {"Win64ARM", T::targetplatform_win64arm, "mixed case"},
        {" win64", T::targetplatform_unknown, "no trimming"},
        {"independent", T::targetplatform_unknown, "only the stored spelling"},
        {"independant", T::targetplatform_independant, "stored spelling"},
        {"linux", T::targetplatform_linux64, "linux"},
        {"current", current_target_platform(), "the running program"},
        {"", T::targetplatform_unknown, "empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Preset to a platform that no row spells out, so a parser that left its output unwritten
        // would not pass unnoticed.
        T got = T::targetplatform_win32;
        parse_target_platform(c.in, got);
        EXPECT_EQ(got, c.want);
    }
#if defined(__x86_64__)
    EXPECT_EQ(current_target_platform(), T::targetplatform_linux64);
#endif
    // Each name must parse back to the value it came from. The bound covers the values 1 to 10, so
    // a platform added beyond them needs a higher one.
    for (int i = 1; i <= 10; ++i) {
        T t = static_cast<T>(i);
        T back = T::targetplatform_unknown;
        parse_target_platform(target_platform_name(t), back);
        EXPECT_EQ(back, t) << target_platform_name(t);
    }
    EXPECT_EQ(target_platform_name(T::targetplatform_unknown), "");
    // Both outputs start with values other than the expected ones, so the first split must write
    // both. The two failing splits must then leave pfWindows in place.
    EOSPlatform os = EOSPlatform::pfLinux;
    EArchitecture arch = EArchitecture::arARM64;
    EXPECT_TRUE(target_platform_split(T::targetplatform_win32, os, arch));
    EXPECT_EQ(os, EOSPlatform::pfWindows);
    EXPECT_EQ(arch, EArchitecture::arIntelX86);
    EXPECT_FALSE(target_platform_split(T::targetplatform_independant, os, arch));
    EXPECT_FALSE(target_platform_split(T::targetplatform_unknown, os, arch));
    EXPECT_EQ(os, EOSPlatform::pfWindows) << "outputs unset";
    EXPECT_EQ(os_platform_name(EOSPlatform::pfLinux), "linux");
    // A number outside the named values yields "-" instead of an error; the same holds for
    // architectures below.
    EXPECT_EQ(os_platform_name(static_cast<EOSPlatform>(9)), "-");
    EXPECT_EQ(architecture_name(EArchitecture::arIntelX64), "intel_x64");
    EXPECT_EQ(architecture_name(static_cast<EArchitecture>(9)), "-");
}
