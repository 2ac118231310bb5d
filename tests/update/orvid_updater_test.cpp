// The program's update bundle: the engine pack's request fields, the engine
// key in the state file and the rules it adds.
#include <gtest/gtest.h>

#include <filesystem>

#include "proc/binary.h"
#include "support/temp_dir.h"
#include "update/actions.h"
#include "update/orvid_updater.h"
#include "update_server.h"

using namespace orvid::update;
namespace fsys = std::filesystem;

namespace {

// Stand-in engine programs that print a version line.
struct FakeEngine {
    // Both scripts print their version line whatever arguments they get. The list order fixes the
    // indexes used below: bins[0] is ffmpeg and bins[1] is ffprobe. The scripts differ in the name
    // they print, so their SHA-1 values differ too and a swapped hash shows up in the key.
    FakeEngine() {
        for (const char* name : {"ffmpeg", "ffprobe"}) {
            const std::string path = dir.file(name);
            orvid::test::write_file(path, std::string("#!/bin/sh\necho \"") + name + " version 6.1.2 test build\"\n");
            fsys::permissions(path, fsys::perms::owner_all);
            auto b = orvid::proc::new_binary(name);
            b->add_search(orvid::fs::KF_EXECUTABLE, dir.str());
            bins.push_back(b);
        }
    }
    // Declared before bins, so it is destroyed after it: the folder outlives this object's own
    // references to the programs.
    orvid::test::TempDir dir;
    std::vector<std::shared_ptr<orvid::proc::IBinary>> bins;
};

// The callbacks copy the flags but keep only the engine pointer, so the FakeEngine must outlive
// every bundle made from this environment. A null engine stands for a machine without the
// programs.
TOrvidBundleEnvironment env_of(bool known, bool is_default, bool gpl, const FakeEngine* engine) {
    TOrvidBundleEnvironment env;
    // The return value says whether the setting is known at all, and d carries the answer. The two
    // are independent, so a test can give "unknown" together with either value.
    env.bin_folder_is_default = [=](bool& d) {
        d = is_default;
        return known;
    };
    env.allow_gpl = [=] { return gpl; };
    env.engine_binaries = [=](std::vector<std::shared_ptr<orvid::proc::IBinary>>& b) {
        if (!engine) return false;
        b = engine->bins;
        return true;
    };
    return env;
}

}  // namespace

TEST(OrvidBundle, EngineFieldsOfTheRequest) {
    FakeEngine engine;
    ASSERT_TRUE(engine.bins[0]->available());
    // Taken from the program object itself, so the expected key follows the script text and needs
    // no fixed hash here.
    const std::string ffmpeg_hash = engine.bins[0]->SHA1hash();
    ASSERT_EQ(engine.bins[0]->version(), "6.1.2");
    struct Case {
        bool known, is_default, gpl, with_engine;
        const char* allow_gpl;  // nullptr: field absent
        const char* ffpack_id;
        bool engine_fields, mandatory;
        const char* why;
    };
    // The third row shows that an unknown folder setting counts as the default one. The fourth
    // shows that a folder of the user's suppresses all pack fields without making the check
    // mandatory, which sets it apart from the missing engine in the last row.
    const Case cases[] = {
        {true, true, false, true, "0", "4130", true, false, "default folder, engine present"},
        {true, true, true, true, "1", "4120", true, false, "GPL builds allowed"},
        {false, false, false, true, "0", "4130", true, false, "a store without bin_folder searches the pack"},
        {true, false, false, true, nullptr, nullptr, false, false, "an engine folder of the user's"},
        {true, true, false, false, "0", "4130", false, true, "no engine: the check is mandatory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each row needs a bundle of its own, because init() succeeds only once per bundle.
        TOrvidOnlineBundle b(nullptr, env_of(c.known, c.is_default, c.gpl, c.with_engine ? &engine : nullptr));
        ASSERT_TRUE(b.init());
        EXPECT_FALSE(b.init()) << "only the first check builds the request";
        auto req = b.request();
        EXPECT_EQ(req->GetPostValue("allow_gpl", "<none>"), c.allow_gpl ? c.allow_gpl : "<none>");
        EXPECT_EQ(req->GetPostValue("ffpack_id", "<none>"), c.ffpack_id ? c.ffpack_id : "<none>");
        EXPECT_EQ(req->GetPostValue("ffmpeg_v", "<none>"), c.engine_fields ? "6.1.2" : "<none>");
        EXPECT_EQ(req->GetPostValue("ffmpeg_h", "<none>"), c.engine_fields ? ffmpeg_hash : "<none>");
        EXPECT_EQ(req->GetPostValue("ffprobe_v", "<none>"), c.engine_fields ? "6.1.2" : "<none>");
        EXPECT_EQ(b.update_mandatory(), c.mandatory);
        // The key is name_version_hash with a closing semicolon for each program, in the order of
        // bins. Without engine fields it is a single dash.
        if (c.engine_fields)
            EXPECT_EQ(b.engine_key(), "ffmpeg_6.1.2_" + ffmpeg_hash + ";ffprobe_6.1.2_" + engine.bins[1]->SHA1hash() + ";");
        else
            EXPECT_EQ(b.engine_key(), "-");
    }
}

TEST(OrvidBundle, EngineKeyRules) {
    FakeEngine engine;
    TOrvidOnlineBundle b(nullptr, env_of(true, true, false, &engine));
    b.init();
    const double now = now_local_datetime();
    TIniFile f("/nonexistent/state");
    // Recent enough that the weekly rule alone is not due, so a true result under that rule has to
    // come from the engine checks.
    f.write_datetime("update", "timestamp", now - 2);
    f.write_integer("update", "status", obs_uptodate);
    EXPECT_TRUE(b.must_check_update(UpdateRule_Weekly, f)) << "no section Engine";
    // Neither entry matches the installed engine. The weekly rule is content that a key exists,
    // while the once-a-version rule compares it.
    f.write_string("Engine", "ffpack_key", "ffmpeg_5.0_x;ffprobe_5.0_y;");
    EXPECT_FALSE(b.must_check_update(UpdateRule_Weekly, f)) << "the key is tested only once a version";
    EXPECT_TRUE(b.must_check_update(UpdateRule_OnceAVersion, f)) << "engine replaced since";
    // With a stored key present, the missing section can no longer be the reason for the result
    // that follows.
    f.write_string("Engine", "ffpack_key", b.engine_key());
    f.write_string("update", "exe_h", "");
    TOrvidOnlineBundle no_engine(nullptr, env_of(true, true, false, nullptr));
    no_engine.init();
    EXPECT_TRUE(no_engine.must_check_update(UpdateRule_Weekly, f)) << "missing engine";

    // A fresh state, so the key read back can only come from store_check_response.
    TIniFile g("/nonexistent/state");
    b.store_check_response(g);
    EXPECT_EQ(g.read_string("Engine", "ffpack_key", ""), b.engine_key());
}

TEST(OrvidBundle, ProcessWideBundleAndStoredKey) {
    // Declared first and so destroyed last: the process-wide bundle holds a pointer to it until
    // release_online_bundle at the end.
    FakeEngine engine;
    orvid::test::UpdateServer server;
    set_update_server_base(server.base());
    IOnlineBundlePtr first, second;
    // The id 0x2A returns as the suffix of the state file read below, oupdate_2A.
    ASSERT_TRUE(GetOrvidBundle(first, orvid::fs::get_exe_version_info(0x2A, engine.dir.file("ffmpeg")),
                               env_of(true, true, false, &engine)));
    ASSERT_TRUE(GetOrvidBundle(second, nullptr));
    EXPECT_EQ(first, second) << "later calls return the first bundle";
    size_t update_actions = 0;
    for (const auto& a : registered_actions()) update_actions += a->match("untar") ? 1 : 0;
    EXPECT_EQ(update_actions, 1u) << "the install actions were registered once";

    // The mutex guards last, which the callback may set from another thread. It starts as
    // obs_ready, so the wait below cannot pass before a notification came.
    struct Waiter : IOnlineBundleNotifier {
        void OnOnlineBundleNotify(const std::shared_ptr<IOnlineBundle>&, EOnlineBundleStatus s) override {
            std::lock_guard<std::mutex> g(m);
            last = s;
            cv.notify_all();
        }
        std::mutex m;
        std::condition_variable cv;
        EOnlineBundleStatus last = obs_ready;
    };
    auto w = std::make_shared<Waiter>();
    // Registered before the check starts, or a quick result could be told before anyone listens.
    first->RegisterNotifier(w);
    first->SetRules(UpdateRule_Weekly);
    ASSERT_TRUE(first->start_check_update_avail(updatecheck_automatic)) << "no state file: due";
    {
        // The block releases the mutex before wait_idle. A notification still on its way would
        // otherwise block on it while this thread waits for the work to end.
        std::unique_lock<std::mutex> g(w->m);
        ASSERT_TRUE(w->cv.wait_for(g, std::chrono::seconds(30), [&] { return w->last == obs_uptodate; }));
    }
    std::static_pointer_cast<TOnlineBundle>(first)->wait_idle();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_NE(reqs[0].find("\"ffpack_id\": \"4130\""), std::string::npos) << reqs[0];
    EXPECT_NE(reqs[0].find("\"ffprobe_v\": \"6.1.2\""), std::string::npos) << reqs[0];
    TIniFile state(server.dir().file("config/Yuq/Online/oupdate_2A"));
    EXPECT_EQ(state.read_string("Engine", "ffpack_key", ""),
              std::static_pointer_cast<TOrvidOnlineBundle>(first)->engine_key());
    // Drops the process-wide bundle while the engine and the server it uses still exist.
    release_online_bundle();
}
