#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "fs/environment.h"

using namespace orvid::fs;

extern char** environ;

TEST(Environment, SnapshotEntries) {
    static char drive_entry[] = "=C:=C:\\temp";
    ASSERT_EQ(putenv(drive_entry), 0);
    setenv("ORVID_ABC", "b=c", 1);
    auto env = get_environment(false);
    auto pairs = env->GetEnumerator();
    std::set<std::string> names;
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
    setenv("PATH", "/usr/bin:/bin", 1);
    auto env = get_environment(false);
    const int before = env->count();
    EXPECT_TRUE(env->add_var("Path", "x"));
    EXPECT_FALSE(env->add_var("Path", "y"));
    EXPECT_EQ(env->count(), before + 1);
    std::string v;
    EXPECT_TRUE(env->find_var("PATH", v));
    EXPECT_EQ(v, "/usr/bin:/bin") << "add_var never changes the process environment";
    // A refresh adds and replaces but never removes.
    unsetenv("PATH");
    env->Refresh();
    EXPECT_EQ(env->count(), before + 1);
}

TEST(Environment, FindVarReadsLive) {
    auto env = get_environment(true);
    EXPECT_EQ(env, get_environment(true));
    setenv("PATH", "/first", 1);
    std::string v;
    ASSERT_TRUE(env->find_var("path", v));
    EXPECT_EQ(v, "/first");
    setenv("PATH", "/second", 1);
    ASSERT_TRUE(env->find_var("path", v));
    EXPECT_EQ(v, "/second") << "the live value, not the snapshot's";

    setenv("ORVID_EMPTY", "", 1);
    v = "stale";
    EXPECT_TRUE(env->find_var("ORVID_EMPTY", v));
    EXPECT_EQ(v, "");
    unsetenv("ORVID_UNSET");
    v = "stale";
    EXPECT_FALSE(env->find_var("ORVID_UNSET", v));
    EXPECT_EQ(v, "");

    // Names are case-sensitive first, then tried upper-cased.
    setenv("orvid_mixed", "lower", 1);
    setenv("ORVID_MIXED", "upper", 1);
    ASSERT_TRUE(env->find_var("orvid_mixed", v));
    EXPECT_EQ(v, "lower");
    ASSERT_TRUE(env->find_var("Orvid_Mixed", v));
    EXPECT_EQ(v, "upper");

    // TRANSLATIONS is the translations folder, whatever the environment says.
    setenv("TRANSLATIONS", "/from/env", 1);
    EXPECT_FALSE(env->find_var("translations", v));
    EXPECT_EQ(v, "");
}

TEST(Environment, OneProcessWideSnapshot) {
    std::vector<std::shared_ptr<IEnvironment>> got(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&got, i] { got[i] = get_environment(true); });
    for (auto& t : threads) t.join();
    for (const auto& e : got) EXPECT_EQ(e, got[0]);
    EXPECT_NE(get_environment(false), got[0]);
}
