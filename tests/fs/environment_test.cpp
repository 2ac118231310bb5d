/*
 * Tests an environment object with two sides: counting and enumerating use a snapshot of the
 * variables, while looking up a name reads the live process environment. Asking for it with true
 * gives one object shared by the whole process, with false a separate one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "fs/environment.h"
#include "support/scoped_env.h"

using namespace orvid::fs;

extern char** environ;

TEST(Environment, SnapshotEntries) {
    orvid::test::ScopedEnv vars;
    // putenv keeps the pointer it is given and makes no copy, so the text must outlive the test; a
    // local array would leave environ pointing at dead memory.
    static char drive_entry[] = "=C:=C:\\temp";
    ASSERT_EQ(putenv(drive_entry), 0);
    vars.set("ORVID_ABC", "b=c");
    auto env = get_environment(false);
    auto pairs = env->GetEnumerator();
    std::set<std::string> names;
    // Works out the expected count on its own: names end at the first =, entries that begin with =
    // are left out, and the set counts a repeated name once.
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq == 0) continue;
        names.insert(entry.substr(0, eq));
    }
    EXPECT_EQ(env->count(), static_cast<int>(names.size()));
    bool found = false;
    for (const auto& [name, value] : pairs) {
        EXPECT_FALSE(name.empty()) << "an entry with an empty name is skipped";
        if (name == "ORVID_ABC") {
            found = true;
            EXPECT_EQ(value, "b=c") << "the value may hold =";
        }
    }
    EXPECT_TRUE(found);
}

TEST(Environment, AddVarKeepsNamesAsGiven) {
    orvid::test::ScopedEnv vars;
    vars.set("PATH", "/usr/bin:/bin");
    auto env = get_environment(false);
    const int before = env->count();
    EXPECT_TRUE(env->add_var("Path", "x"));
    // Names in the snapshot differ by case, so Path goes in beside PATH. Adding it again is
    // refused, and the count grows by one in all.
    EXPECT_FALSE(env->add_var("Path", "y"));
    EXPECT_EQ(env->count(), before + 1);
    std::string v;
    EXPECT_TRUE(env->find_var("PATH", v));
    EXPECT_EQ(v, "/usr/bin:/bin") << "add_var never changes the process environment";
    // A refresh adds and replaces but never removes.
    vars.unset("PATH");
    env->Refresh();
    EXPECT_EQ(env->count(), before + 1);
}

TEST(Environment, FindVarReadsLive) {
    orvid::test::ScopedEnv vars;
    auto env = get_environment(true);
    EXPECT_EQ(env, get_environment(true));
    vars.set("PATH", "/first");
    std::string v;
    ASSERT_TRUE(env->find_var("path", v));
    EXPECT_EQ(v, "/first");
    vars.set("PATH", "/second");
    ASSERT_TRUE(env->find_var("path", v));
    EXPECT_EQ(v, "/second") << "the live value, not the snapshot's";

    vars.set("ORVID_EMPTY", "");
    v = "stale";
    EXPECT_TRUE(env->find_var("ORVID_EMPTY", v));
    EXPECT_EQ(v, "");
    vars.unset("ORVID_UNSET");
    // An empty variable and a missing one both give an empty string; the return value is what
    // tells them apart.
    v = "stale";
    EXPECT_FALSE(env->find_var("ORVID_UNSET", v));
    EXPECT_EQ(v, "");

    // Names are case-sensitive first, then tried upper-cased.
    vars.set("orvid_mixed", "lower");
    vars.set("ORVID_MIXED", "upper");
    ASSERT_TRUE(env->find_var("orvid_mixed", v));
    EXPECT_EQ(v, "lower");
    // No variable has this exact spelling, so the upper-cased name is tried and gives the other
    // value.
    ASSERT_TRUE(env->find_var("Orvid_Mixed", v));
    EXPECT_EQ(v, "upper");

    // TRANSLATIONS is the translations folder, whatever the environment says.
    vars.set("TRANSLATIONS", "/from/env");
    EXPECT_FALSE(env->find_var("translations", v));
    EXPECT_EQ(v, "");
}

TEST(Environment, OneProcessWideSnapshot) {
    std::vector<std::shared_ptr<IEnvironment>> got(8);
    std::vector<std::thread> threads;
    // Each thread writes its own element of a vector that already has its full size, so no lock is
    // needed; the joins below come before the first read.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&got, i] { got[i] = get_environment(true); });
    for (auto& t : threads) t.join();
    for (const auto& e : got) EXPECT_EQ(e, got[0]);
    EXPECT_NE(get_environment(false), got[0]);
}
