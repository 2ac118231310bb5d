// The settings store: declaration from a record, look-ups, the editing cycle,
// change handlers and the build thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "settings/app_settings.h"
#include "settings/settings_internal.h"
#include "support/temp_dir.h"

namespace orvid::settings {
namespace {

// Declares settings from a small record with one field for each kind the store handles, then works
// on them through the store. A store goes from building to ss_ready, or to ss_error when its
// builder throws; ss_editing is entered and left by editing_start and editing_end, and ordinary
// commits are refused meanwhile. The fixture gives its tests a finished store with the defaults of
// TTestSettings. The StoreBuild tests make their own stores, because they look at the time before
// the build ends and at the threads when the store is dropped.
enum class EColour : uint8_t { red, green, blue };
ORVID_DECLARE_TYPE(EColour);
ORVID_ENUM_TYPE(EColour, "test.store", "red", "green", "blue");

// Used as a field of the test record. A nested record does not become a setting itself; its field
// does, under both names run together: inner and depth give "innerdepth".
struct TInner {
    int32_t depth = 0;
};
ORVID_DECLARE_TYPE(TInner);
ORVID_RECORD_TYPE(TInner, "test.store", ORVID_FIELD(depth));

// The member initialisers are the default values of the settings, as a constant of this type is
// handed to the store. Many tests rely on these numbers, above all on count being 3.
struct TTestSettings {
    int32_t count = 3;
    std::string name = "abc";
    EColour colour = EColour::green;
    bool flag = true;
    double ratio = 0.5;
    std::vector<TSettingIdNumber> rows{{"a", 1, true}, {"b", 0, false}};
    TInner inner{7};
};
ORVID_DECLARE_TYPE(TTestSettings);
// The store knows the fields listed here and takes their order as the order of the settings.
ORVID_RECORD_TYPE(TTestSettings, "test.store", ORVID_FIELD(count), ORVID_FIELD(name), ORVID_FIELD(colour),
                  ORVID_FIELD(flag), ORVID_FIELD(ratio), ORVID_FIELD(rows), ORVID_FIELD(inner));

// Has static storage because its address is handed to the builder's thread; it stays valid however
// long a store uses it.
const TTestSettings kDefaults;

// The builder passed to build_settings. Help texts are matched to fields by position and end at
// the null entry, so count and name have one and the fields after them have none. The revision is
// returned through the second parameter.
void declare(const IAppSettingsPtr& s, int32_t& revision) {
    static const char* const helps[] = {"how many", "who", nullptr};
    s->add_record("", base::type_info_of<TTestSettings>(), &kDefaults, helps);
    revision = 1;
}

class Store : public ::testing::Test {
protected:
    void SetUp() override {
        store = new_app_settings();
        store->build_settings(dir.file("settings.json"), &declare);
        ASSERT_TRUE(store->wait_built(10000));
        ASSERT_EQ(store->settings_state(), ss_ready);
    }
    IAppSettingPtr find(const std::string& n) {
        IAppSettingPtr s;
        EXPECT_TRUE(store->setting_find(n, s)) << n;
        return s;
    }
    // Comes before the store so that it outlives it: a store that is destroyed may still write its
    // file into this folder.
    test::TempDir dir;
    std::shared_ptr<TAppSettings> store;
};

TEST_F(Store, RecordDeclaresOneSettingPerField) {
    struct Case {
        const char* name;
        base::TTypeKind kind;
    };
    // bool counts as an enumeration, so flag and colour have the same kind.
    const Case cases[] = {
        {"count", base::TTypeKind::tkInteger}, {"name", base::TTypeKind::tkUString},
        {"colour", base::TTypeKind::tkEnumeration}, {"flag", base::TTypeKind::tkEnumeration},
        {"ratio", base::TTypeKind::tkFloat}, {"rows", base::TTypeKind::tkDynArray},
        {"innerdepth", base::TTypeKind::tkInteger},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = find(c.name);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->setting_datatype()->kind, c.kind);
        EXPECT_TRUE(s->current_value()->is_default());
    }
    EXPECT_EQ(find("count")->setting_help(), "how many");
    EXPECT_EQ(find("name")->setting_help(), "who");
    EXPECT_EQ(find("colour")->setting_help(), "") << "help stops at the null entry";
    EXPECT_TRUE(find("colour")->setting_flags().contains(svflag_choice_only));
    EXPECT_EQ(find("rows")->setting_array_type(), arraytype_no_duplicate);
    IOptionChoicesPtr l;
    EXPECT_TRUE(store->choices_find(base::type_info_of<EColour>(), l));
    // The store declares this setting on its own, ahead of the record. It takes index 0, which is
    // why count is found at index 1 below.
    EXPECT_EQ(find("settings_expertise")->setting_index(), 0);
    auto ordered = store->settings_list();
    EXPECT_EQ(ordered[1]->setting_name(), "count") << "declaration order";

    TTestSettings out;
    // Spoils two fields first, so the checks below can only pass if update_record writes them.
    out.count = 0;
    out.rows.clear();
    ASSERT_TRUE(store->update_record(base::type_info_of<TTestSettings>(), &out));
    EXPECT_EQ(out.count, 3);
    EXPECT_EQ(out.rows, kDefaults.rows);
    EXPECT_EQ(store->setting_integer_value("count", -1), 3);
    // The second argument is the answer for a name that is not declared.
    EXPECT_EQ(store->setting_integer_value("missing", -1), -1);
    EXPECT_EQ(store->setting_string_value("name", ""), "abc");
    EXPECT_DOUBLE_EQ(store->setting_double_value("ratio", 0), 0.5);
    EXPECT_TRUE(store->setting_boolean_value("flag", false));
}

TEST_F(Store, MisuseRaises) {
    EXPECT_THROW(store->build_settings(dir.file("other.json"), &declare), EAppSettingsException);
    EXPECT_EQ(store->settings_state(), ss_ready);
    // Creating a setting again with the same name and type returns the existing one. With another
    // type it throws, so a setting cannot change its type later.
    EXPECT_EQ(store->setting_create("count", base::type_info_of<int32_t>()), find("count"));
    EXPECT_THROW(store->setting_create("count", base::type_info_of<std::string>()), EAppSettingsException);
    int32_t not_a_record = 0;
    EXPECT_THROW(store->add_record("", base::type_info_of<int32_t>(), &not_a_record, nullptr), EAppSettingsException);
    struct TBad {
        EColour c = static_cast<EColour>(9);
    };
    // The type information is put together by hand for a local record, with a function that finds
    // the field in it. The field's default is 9, while EColour has the values 0 to 2.
    static const base::TypeInfo bad = base::make_record_type<TBad>(
        "test.store", "TBad", {base::field_of<EColour>("c", [](void* r) -> void* { return &static_cast<TBad*>(r)->c; })});
    TBad b;
    // A plain try block instead of EXPECT_THROW, as the text of the message is checked too: it has
    // to name the field, its type and the number. FAIL is reached only if nothing was thrown.
    try {
        store->add_record("bad_", bad, &b, nullptr);
        FAIL();
    } catch (const EAppSettingsException& e) {
        EXPECT_STREQ(e.what(), "Default value for Field c:EColour = 9 is out of range");
    }
}

TEST_F(Store, EditingCycleApplyEndCancel) {
    auto count = find("count");
    int changes = 0;
    // Counts the notifications. Over the whole test 10 and 12 arrive by editing, which makes two;
    // the cancelled 11 must not be counted.
    count->Seton_value_changed([&](auto&, const TValue&, bool&) { ++changes; });

    EXPECT_FALSE(store->editing_apply()) << "outside the editing state";
    EXPECT_FALSE(store->editing_end(false));
    ASSERT_TRUE(store->editing_start());
    EXPECT_EQ(store->settings_state(), ss_editing);
    EXPECT_FALSE(store->commit_value("count", TValue::from(int32_t(4)))) << "no commit while editing";

    IAppSettingValueReadWritePtr e;
    ASSERT_TRUE(store->setting_edit("count", e));
    // An edit starts out with the current value. Applying it untouched answers false and calls no
    // handler.
    EXPECT_FALSE(count->apply_edit()) << "an unchanged edit is no change";
    EXPECT_EQ(changes, 0);
    e->set_integer(10, true);
    EXPECT_TRUE(store->editing_apply());
    EXPECT_EQ(store->setting_integer_value("count", 0), 10);
    EXPECT_EQ(changes, 1);
    // Apply takes over the value but leaves the edit open, so the same e can be used for the next
    // change.
    EXPECT_TRUE(count->is_editing_value()) << "apply keeps the edit";

    e->set_integer(11, true);
    // The argument means cancel: true throws the pending 11 away and leaves 10, while false, used
    // further down, applies the edit before leaving the editing state.
    ASSERT_TRUE(store->editing_end(true));
    EXPECT_EQ(store->setting_integer_value("count", 0), 10) << "cancel keeps the current value";
    EXPECT_FALSE(count->is_editing_value());
    EXPECT_EQ(store->settings_state(), ss_ready);

    ASSERT_TRUE(store->editing_start());
    // Ending the cycle also ended the edit, so a new one is fetched here instead of using the old
    // e.
    ASSERT_TRUE(store->setting_edit("count", e));
    e->set_integer(12, true);
    ASSERT_TRUE(store->editing_end(false));
    EXPECT_EQ(store->setting_integer_value("count", 0), 12);
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(store->settings_changed());

    // commit_record commits in any state.
    ASSERT_TRUE(store->editing_start());
    TTestSettings rec;
    rec.count = 99;
    // The other fields of rec still have their defaults, which the store also holds, so one
    // setting changes. Unlike commit_value above, this works while editing.
    EXPECT_EQ(store->commit_record(base::type_info_of<TTestSettings>(), &rec), 1) << "only count differs";
    EXPECT_EQ(store->setting_integer_value("count", 0), 99);
    store->editing_end(true);
}

TEST_F(Store, SetDefaultNotifiesAndCommitIsRefusedInsideTheHandler) {
    auto count = find("count");
    int calls = 0;
    // Starts as true, so the later check proves that the handler ran and that its commit was
    // refused.
    bool inner_commit = true;
    count->Seton_value_changed([&](const IAppSettingPtr& s, const TValue&, bool& restart) {
        ++calls;
        inner_commit = s->commit(TValue::from(int32_t(1000)));
        // The handler asks for a restart through this parameter. The request is then visible on
        // the setting and on the store as a whole.
        restart = true;
    });
    count->set_default();
    EXPECT_EQ(calls, 1) << "set_default notifies even when the value was the default";
    EXPECT_FALSE(inner_commit);
    EXPECT_TRUE(count->need_restart());
    EXPECT_TRUE(store->need_restart());

    EXPECT_FALSE(count->commit(TValue::from(int32_t(3)))) << "same value";
    // A 64-bit value is accepted for a 32-bit setting and converted to its type.
    EXPECT_TRUE(count->commit(TValue::from(int64_t(5))));
    // One call came from set_default and one from this commit. The refused commit inside the
    // handler and the commit of the same value added none.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(store->setting_integer_value("count", 0), 5);
    EXPECT_FALSE(count->current_value()->is_default());

    // A handler that raises is dropped; the change stands.
    count->Seton_value_changed([&](auto&, const TValue&, bool&) { throw std::runtime_error("boom"); });
    EXPECT_TRUE(count->commit(TValue::from(int32_t(6))));
    // The setting no longer has a handler after the exception, so later commits will not call it
    // again.
    EXPECT_FALSE(count->on_value_changed());
    EXPECT_EQ(store->setting_integer_value("count", 0), 6);

    // pull_value locks commits while its callback runs.
    bool during = true;
    // Reads the value through a callback. The commit tried inside it is refused, and can_commit
    // shows that the lock is released afterwards.
    EXPECT_TRUE(store->pull_value("count", [&](const TValue& v) {
        EXPECT_EQ(v.as_int32(), 6);
        during = count->commit(TValue::from(int32_t(8)));
    }));
    EXPECT_FALSE(during);
    EXPECT_TRUE(count->can_commit());
}

TEST_F(Store, EditTrackingDecidesPrevalidation) {
    auto name = find("name");
    auto adapter = new_setting_gui_adapter(name);
    name->set_gui_adapter(adapter);
    // The tracking handler judges a new value while it is being edited and answers through accept.
    // It also allows for a call without a new value, which it accepts.
    name->Seton_value_tracking([](auto&, auto&, auto&, const IAppSettingValueReadWritePtr& nv,
                                  EAppSettingAcceptState& accept) {
        accept = nv && nv->as_string().empty() ? acceptstate_error : acceptstate_ok;
    });
    IAppSettingValueReadWritePtr e;
    name->start_edit(e);
    e->set_string("", true);
    EXPECT_EQ(adapter->accept(), acceptstate_error);
    // Prevalidation goes by the verdict of the tracking handler: the empty text is refused, and
    // the next text that is accepted clears the error again.
    EXPECT_FALSE(name->prevalidate_edit());
    e->set_string("ok", true);
    EXPECT_TRUE(name->prevalidate_edit());
    EXPECT_EQ(adapter->accept(), acceptstate_ok);
}

TEST_F(Store, ValidationByKindOrValidator) {
    auto name = find("name");
    EXPECT_TRUE(name->validate_edit()) << "nothing is being edited";
    IAppSettingValueReadWritePtr e;
    name->start_edit(e);
    struct Case {
        EAppSettingDataValidation kind;
        std::string text;
        bool valid;
        const char* why;
    };
    orvid::test::write_file(dir.file("readable.txt"), "x");
    // All cases use the same setting and the same edit; just the validation kind and the text are
    // exchanged. The URL case holds no valid URL and must still pass.
    const Case cases[] = {
        {datavalid_file_readonly, dir.file("readable.txt"), true, "a file that opens"},
        {datavalid_file_readonly, dir.file("missing.txt"), false, "no such file"},
        {datavalid_language_code, "fr", true, "an ISO 639-1 code"},
        {datavalid_language_code, "qqqzzz", false, "no language"},
        {datavalid_url, "not checked", true, "kinds without a check pass"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        name->Setsetting_validation(c.kind);
        e->set_string(c.text, false);
        EXPECT_EQ(name->validate_edit(), c.valid);
    }
    // Accepts texts of even length and needs an old value as well, so a call without one would
    // count as invalid.
    struct Even : IAppSettingValueValidator {
        void validate(const IAppSettingPtr&, const IAppSettingValueReadOnlyPtr& old_value,
                      const IAppSettingValueReadWritePtr& nv, bool& valid) override {
            valid = old_value && nv->as_string().size() % 2 == 0;
        }
    };
    // The last case left the kind at datavalid_url, which lets any text pass. The refusal of
    // "odd", with three letters, can therefore come only from this validator; "even" has four and
    // passes.
    name->Setsetting_validator(std::make_shared<Even>());
    e->set_string("odd", false);
    EXPECT_FALSE(name->validate_edit()) << "the validator decides over the kind";
    e->set_string("even", false);
    EXPECT_TRUE(name->validate_edit());
}

TEST_F(Store, GroupsVisibilityAndSearch) {
    // B is created before A on purpose, so that creation order and name order give different
    // lists.
    auto b = store->group_create("B");
    auto a = store->group_create("A");
    auto groups = store->group_list();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0], b) << "creation order, not name order";
    b->add_setting(find("count"));
    // A name without a setting is skipped without an error, which leaves one member in the group.
    store->group_build("A", std::vector<std::string>{"name", "nonexistent"});
    EXPECT_EQ(b->settings_list().size(), 1u);
    EXPECT_EQ(a->settings_list().size(), 1u);
    std::vector<IAppSettingPtr> sel;
    EXPECT_EQ(store->group_select("none", sel), 0);

    auto ca = new_setting_gui_adapter(find("count"));
    ca->Settitle("Number of things");
    find("count")->set_gui_adapter(ca);
    find("count")->Setsettings_expertise(settingexpertise_expert);
    auto na = new_setting_gui_adapter(find("name"));
    na->Settitle("Name");
    na->Setsearch_tags("label caption");
    find("name")->set_gui_adapter(na);
    // An adapter for a group belongs to no setting, hence the null.
    auto ga = new_setting_gui_adapter(nullptr);
    b->set_gui_adapter(ga);

    // The first refresh has to be asked for. The changes of expertise level and search term below
    // take effect without another call.
    store->refresh_visibility();
    EXPECT_FALSE(ca->in_edit()) << "expert setting at the intermediate level";
    EXPECT_TRUE(na->in_edit());
    // The group's visibility follows from its members: count is all it holds, and count is hidden
    // at this level. Once the level rises, both appear.
    EXPECT_FALSE(ga->in_edit()) << "a group without visible settings";
    store->Setsettings_expertise(settingexpertise_expert);
    EXPECT_TRUE(ca->in_edit());
    EXPECT_TRUE(ga->in_edit());
    // The search ignores case and looks into the search tags: "CAPTION" is not in the title "Name"
    // but matches the tag "caption".
    store->Setsearch_term("CAPTION");
    EXPECT_TRUE(na->in_select());
    EXPECT_FALSE(ca->in_select());
    // Both settings with an adapter stay in the list although one of them no longer matches. The
    // search changes what is shown, not what the list contains.
    EXPECT_EQ(store->gui_settings_list().size(), 2u);
}

TEST_F(Store, SaveToJsonWritesOnlyChangesUnlessForced) {
    auto count = find("count");
    json j = json::object();
    count->SaveToJson(j, false);
    EXPECT_FALSE(j.contains("count"));
    count->SaveToJson(j, true);
    EXPECT_EQ(j["count"], (json{{"tk", 1}, {"v", 3}}));
    // Created after the build, so no value was ever loaded or committed for it. A forced save then
    // has to write the default from its preset, 4.
    auto fresh = store->setting_create("never_read", base::type_info_of<int32_t>());
    fresh->setting_preset()->preset_default(TValue::from(int32_t(4)), "");
    fresh->SaveToJson(j, true);
    EXPECT_EQ(j["never_read"]["v"], 4);
}

TEST(StoreBuild, UpdateRecordWaitsForTheBuildAndAnswersFalseOnError) {
    test::TempDir dir;
    auto store = new_app_settings();
    std::promise<void> release;
    // Shared, because the lambda below keeps a copy and a plain future could not be copied along
    // with it.
    auto gate = release.get_future().share();
    store->build_settings(dir.file("s.json"), [gate](const IAppSettingsPtr& s, int32_t& r) {
        gate.wait();
        declare(s, r);
    });
    TTestSettings out;
    out.count = -1;
    // Runs on another thread, because the call is expected to block until the builder has passed
    // the gate.
    auto reader = std::async(std::launch::async, [&] {
        return store->update_record(base::type_info_of<TTestSettings>(), &out);
    });
    // A timeout is the wanted result: the builder is still held, so an answer now would mean that
    // the record was read from an unfinished store.
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(reader.get());
    EXPECT_EQ(out.count, 3);

    auto failing = new_app_settings();
    // Throws in the build thread. The exception must not leave that thread but turn into the state
    // ss_error, and readers waiting for the build must be woken with the answer false.
    failing->build_settings(dir.file("f.json"), [](const IAppSettingsPtr&, int32_t&) {
        throw std::runtime_error("catalogue broken");
    });
    auto r = std::async(std::launch::async, [&] {
        return failing->update_record(base::type_info_of<TTestSettings>(), &out);
    });
    ASSERT_EQ(r.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "must not wait for ever";
    EXPECT_FALSE(r.get());
    EXPECT_EQ(failing->settings_state(), ss_error);
}

TEST(StoreBuild, DroppingTheStoreJoinsItsThreads) {
    test::TempDir dir;
    // Watches the store without keeping it alive. If one of the store's threads still owned a
    // reference after the block, this would not expire.
    std::weak_ptr<TAppSettings> weak;
    {
        auto store = new_app_settings();
        weak = store;
        store->build_settings(dir.file("s.json"), &declare);
        // The lazy save may be started before the build is done; the wait comes after it here.
        store->start_lazy_save();
        ASSERT_TRUE(store->wait_built(10000));
        store->commit_value("count", TValue::from(int32_t(42)));
    }
    EXPECT_TRUE(weak.expired());
    // The destructor stopped the lazy save, which wrote the pending change.
    auto again = new_app_settings();
    // Opens the same file again with a new store. The 42 can come only from the file, as the
    // declared default is 3.
    again->build_settings(dir.file("s.json"), &declare);
    ASSERT_TRUE(again->wait_built(10000));
    EXPECT_EQ(again->setting_integer_value("count", 0), 42);
}

}  // namespace
}  // namespace orvid::settings
