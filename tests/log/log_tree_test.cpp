// Events, groups, the root, contexts, categories and the object-with-log base.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include <unistd.h>

#include "log/log_dispatcher.h"
#include "log/log_module.h"
#include "log/log_objects.h"
#include "log/object_with_log.h"

using namespace orvid;
using namespace orvid::log;

namespace {

// Records what the registry hands to it.
class RecordingDispatcher : public ILogDispatcher {
public:
    Tlog_kinds ignored_kinds() override { return {}; }
    void set_ignored_kinds(Tlog_kinds) override {}
    Tlog_kinds trigger_kinds() override { return {}; }
    void set_trigger_kinds(Tlog_kinds) override {}
    uint32_t dispatched_count() override { return 0; }
    // The push and counting methods hold m while they touch the lists, so calls from several
    // threads cannot damage them.
    bool push_event(const ILogEventPtr& e) override {
        std::lock_guard l(m);
        events.push_back(e);
        return true;
    }
    // The title is read before m is taken, so the group's own code does not run under this lock.
    // Keeping just the pointer would not be enough: a title set later would then look as if it had
    // been there at the hand-over.
    bool push_group(const ILogGroupPtr& g) override {
        const std::string text = g->text();  // as a writer taking it now reads it
        std::lock_guard l(m);
        groups.push_back(g);
        group_texts.push_back(text);
        return true;
    }
    bool push_category(const ILogCategoryPtr& c) override {
        std::lock_guard l(m);
        categories.push_back(c);
        return true;
    }
    bool push_context(const ILogContextPtr& c) override {
        std::lock_guard l(m);
        contexts.push_back(c);
        return true;
    }
    void shutdown(bool, bool) override { shut = true; }
    bool used_filelist(std::vector<std::string>&) override { return false; }
    int events_count() {
        std::lock_guard l(m);
        return static_cast<int>(events.size());
    }
    // Compares pointers, not contents: the same event committed twice counts as 2, while an equal
    // copy counts as 0.
    int count_of(const ILogEventPtr& e) {
        std::lock_guard l(m);
        int n = 0;
        for (auto& x : events) n += x == e;
        return n;
    }
    std::mutex m;
    std::vector<ILogEventPtr> events;
    std::vector<ILogGroupPtr> groups;
    // Runs parallel to groups: entry i is the text that groups[i] had when it was pushed.
    std::vector<std::string> group_texts;
    std::vector<ILogCategoryPtr> categories;
    std::vector<ILogContextPtr> contexts;
    bool shut = false;
};

// Registers a recorder for one test and takes it off again.
struct Recorder {
    std::shared_ptr<RecordingDispatcher> d = std::make_shared<RecordingDispatcher>();
    Recorder() { register_log_dispatcher(d); }
    // Runs also when an ASSERT leaves the test early, so the next test does not inherit this
    // recorder.
    ~Recorder() { shutdown_log_dispatchers(); }
};

class FakeView : public ILogEventGuiAdapter {
public:
    void* gui_object() override { return nullptr; }
    ILogEventPtr log_event() override { return nullptr; }
    ILogGuiGlobalSettingPtr global_setting() override { return nullptr; }
    std::string StyleLookup() override { return {}; }
    void SetStyleLookup(std::string_view) override {}
    // Keeps the flag of each call in order; true stands for a new item, false for a change to one
    // already there.
    void update_events(const ILogEventPtr&, bool added) override { updates.push_back(added); }
    void delete_events() override {}
    // Does nothing but count, so an event this view is asked for never turns up and the caller's
    // retries run to their limit.
    void sync_events() override { ++syncs; }
    void refresh_display() override {}
    std::vector<bool> updates;
    int syncs = 0;
};

class Owner : public TInterfacedObjectWithLog {
public:
    // Without an id the group takes its name from log_class_name(). The call is made in Owner's
    // own constructor, where the virtual call already reaches Owner's override; from the base
    // constructor it would not.
    explicit Owner(const ILogGroupPtr& parent) { log_group_init(lg, parent); }
    // The result is kept in created: true means the group was made by this call, false that an
    // existing one was taken.
    Owner(std::string_view id, const ILogGroupPtr& parent) { created = log_group_init(lg, id, parent); }
    std::string log_class_name() const override { return "TOwner"; }
    ILogGroupPtr lg;
    bool created = false;
};

}  // namespace

TEST(LogEvent, NewEventState) {
    auto e = TLogEvent::CreateOrphan();
    EXPECT_EQ(e->log_type(), LK_UNDEFINED);
    EXPECT_EQ(e->repeat_count(), 0u);
    EXPECT_EQ(e->add_count(), 0);
    EXPECT_EQ(e->text(), "");
    EXPECT_DOUBLE_EQ(e->last_when(), e->when());
    EXPECT_FALSE(e->is_sealed());
    // The uid checks ask for greater, not for exactly one more, since another object may take a
    // number in between.
    auto e2 = TLogEvent::CreateEmpty();
    EXPECT_GT(e2->uid(), e->uid()) << "every constructor takes a uid";
    auto ctx = std::make_shared<TLogContext>();
    EXPECT_GT(ctx->uid(), e2->uid()) << "contexts and events share the numbering";
}

// A deferred event is recorded later than it happened. Its wall-clock time is worked out from the
// tick count, so two seconds of ticks back must give a when() two seconds before now. Dates count
// in days, hence the factor 86400, and the half second of tolerance covers the time between the
// clock reads.
TEST(LogEvent, DeferedCreation) {
    const int64_t two_s = 2 * base::hr_frequency();
    // A thread id of 0 is replaced by that of the calling thread here, whereas CreateDeferedAt
    // leaves it at 0.
    auto e = TLogEvent::CreateDefered(LK_INFO, base::hr_ticks() - two_s, 0);
    const double age_s = (base::local_datetime_now() - e->when()) * 86400.0;
    EXPECT_NEAR(age_s, 2.0, 0.5);
    EXPECT_EQ(e->thread_id(), log_current_thread_id());
    auto d = TLogEvent::CreateDeferedAt(LK_INFO, 45000.25);
    EXPECT_EQ(d->thread_id(), 0u);
    EXPECT_DOUBLE_EQ(d->when(), 45000.25);
}

// Two events are repeats when kind, text, category, context and thread agree; the refused
// candidates below differ in one of these each. The second argument decides whether a match also
// raises the repeat count, so a mere question leaves the event unchanged.
TEST(LogEvent, RepeatDetection) {
    auto base_ev = [](Tlog_kind k, const char* txt, const char* cat) {
        auto e = TLogEvent::CreateOrphan(k);
        e->AddLogText(txt);
        // An empty name skips the call, so the event stays without a category instead of being
        // given an empty one.
        if (*cat) e->set_category(cat);
        return e;
    };
    auto a = base_ev(LK_INFO, "same", "");
    EXPECT_FALSE(a->check_repeat(a, true)) << "never the same as itself";
    EXPECT_TRUE(a->check_repeat(base_ev(LK_INFO, "same", ""), false));
    EXPECT_EQ(a->repeat_count(), 0u) << "no counting without update_counter";
    EXPECT_TRUE(a->check_repeat(base_ev(LK_INFO, "same", ""), true));
    EXPECT_EQ(a->repeat_count(), 1u);
    EXPECT_FALSE(a->check_repeat(base_ev(LK_WARNING, "same", ""), false)) << "kind";
    EXPECT_FALSE(a->check_repeat(base_ev(LK_INFO, "samE", ""), false)) << "one character";
    EXPECT_FALSE(a->check_repeat(base_ev(LK_INFO, "same", "cat"), false)) << "category";
    auto ctx_ev = base_ev(LK_INFO, "same", "");
    ctx_ev->set_context(std::make_shared<TLogContext>());
    EXPECT_FALSE(a->check_repeat(ctx_ev, false)) << "context";
    ILogEventPtr other_thread;
    // The event is built inside the other thread because it takes its thread id on creation. The
    // join orders that write before the comparison below.
    std::thread([&] { other_thread = base_ev(LK_INFO, "same", ""); }).join();
    EXPECT_FALSE(a->check_repeat(other_thread, false)) << "thread";
    // Sharing the kind LK_GROUP is not enough: a plain event of that kind still does not match a
    // group.
    auto g = TLogGroup::Create("x");
    auto ge = TLogEvent::CreateOrphan(LK_GROUP);
    EXPECT_FALSE(g->check_repeat(ge, false)) << "a group is never an event";
}

// The repeat hash is the FNV-1a of the documented text over UTF-16LE, and
// it follows every change of the event after it was first taken (an event
// whose text grew must no longer fold a copy of its old text).
TEST(LogEvent, RepeatHashFollowsLaterChanges) {
    auto e = TLogEvent::CreateOrphan(LK_INFO);
    e->AddLogText("s\u00e9");
    // With kind and thread filled in, the hashed text ends in cat|| here because neither a
    // category nor a context is set. A change to this layout changes the hash of each event.
    const std::string expected = "cln|TLogEvent|typ|" + std::to_string(static_cast<int>(LK_INFO)) + "|tid|" +
                                 std::to_string(e->thread_id()) + "|txt|s\u00e9|cat||";
    // event_hash() is signed, so the expected value is cast to the same type; a set top bit then
    // reads as a negative number on both sides.
    EXPECT_EQ(e->event_hash(), static_cast<int32_t>(fnv1a_utf16(expected)));

    struct Case {
        const char* why;
        std::function<void(const std::shared_ptr<TLogEvent>&)> change;
    };
    auto ctx = std::make_shared<TLogContext>();
    // Two cases change a line through its entry and not through the event. The event has to notice
    // these as well, although none of its own setters is called.
    const Case cases[] = {
        {"a line added", [](auto& ev) { ev->AddLogText("more"); }},
        {"a line inserted", [](auto& ev) { ev->InsertLogText("first"); }},
        {"the line's text replaced through its entry", [](auto& ev) { ev->text_list()[0]->store("other"); }},
        {"the line's mark set through its entry", [](auto& ev) { ev->text_list()[0]->set_checked(cv_thumb_up); }},
        {"kind", [](auto& ev) { ev->set_log_type(LK_WARNING); }},
        {"category", [](auto& ev) { ev->set_category("c"); }},
        {"context", [&](auto& ev) { ev->set_context(ctx); }},
        {"text replaced", [](auto& ev) { ev->setTextRemoveIndent("x\ny"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto a = TLogEvent::CreateOrphan(LK_INFO);
        a->AddLogText("same");
        auto copy = TLogEvent::CreateOrphan(LK_INFO);
        copy->AddLogText("same");
        // Asking for the hash and comparing once before the change makes the event work out its
        // hash. If it kept that value afterwards, the two checks after the change would fail.
        const int32_t before = a->event_hash();
        ASSERT_TRUE(a->check_repeat(copy, false));
        c.change(a);
        EXPECT_NE(a->event_hash(), before);
        EXPECT_FALSE(a->check_repeat(copy, false)) << "no longer the same";
    }

    // A marked line shows its root's glyph: a new glyph is a new text.
    auto root = TLogRoot::Create();
    auto g = root->new_group("g");
    ILogEventPtr marked;
    ASSERT_TRUE(g->AddLogBool(marked, LK_INFO, "done", true, nullptr, ""));
    const int32_t before = marked->event_hash();
    // Nothing is called on the event here; the change happens two levels up, at the root, and
    // still has to reach the event's hash and text.
    root->set_check_string(cv_checkbox_with_check, "[x]");
    EXPECT_NE(marked->event_hash(), before);
    EXPECT_EQ(marked->text(), "[x]done");
}

TEST(LogEvent, RepeatSettings) {
    auto e = TLogEvent::CreateOrphan(LK_INFO);
    // The end of the repeats is given as 1000 ticks before creation and is raised to the creation
    // time, while the count of 3 is taken as given.
    e->set_repeat(3, e->ticks() - 1000);
    EXPECT_EQ(e->repeat_count(), 3u);
    EXPECT_EQ(e->last_ticks(), e->ticks()) << "never before creation";
    const int64_t lt = e->last_ticks();
    // The count is already 3, so the whole call is ignored, including its duration of one day.
    e->set_repeat_duration(3, 1.0);
    EXPECT_EQ(e->last_ticks(), lt) << "same count: nothing changes";
    // The duration is in days, so 1.0 / 86400 is one second and last_ticks() ends hr_frequency()
    // ticks after creation.
    e->set_repeat_duration(4, 1.0 / 86400);
    EXPECT_EQ(e->last_ticks(), e->ticks() + base::hr_frequency());
}

// commit() returns how often the event has been committed and pushes it each time. seal() pushes
// just what was never committed: e already went out twice, so it returns false and the count stays
// at 2, while f goes out once and gives true.
TEST(LogEvent, CommitAndSeal) {
    Recorder r;
    auto e = TLogEvent::CreateOrphan(LK_INFO);
    EXPECT_EQ(e->commit(), 1);
    EXPECT_EQ(e->commit(), 2);
    EXPECT_FALSE(e->seal());
    EXPECT_EQ(r.d->count_of(e), 2);
    auto f = TLogEvent::CreateOrphan(LK_INFO);
    EXPECT_TRUE(f->seal());
    EXPECT_TRUE(f->is_sealed());
    EXPECT_EQ(r.d->count_of(f), 1);
}

TEST(LogEvent, Chronometer) {
    // Replaces the clock, so time moves by advance_ms alone and the elapsed ticks can be compared
    // exactly.
    base::ManualTickSource clock;
    auto root = TLogRoot::Create();
    auto g = root->new_group("g");
    auto e = g->new_event(LK_INFO);
    // With no parent to measure against, the event counts as the whole, 100 percent. With a parent
    // whose own time is zero the share is defined as 0, so no division by zero can show up.
    EXPECT_DOUBLE_EQ(TLogEvent::CreateOrphan(LK_INFO)->chrono_percent(), 100.0);
    EXPECT_DOUBLE_EQ(e->chrono_percent(), 0.0) << "parent never ran";
    e->chrono_start();
    clock.advance_ms(10);
    // A start on a running chronometer is ignored: the 10 ms before it and the 10 ms after it add
    // up to 20.
    e->chrono_start();
    clock.advance_ms(10);
    EXPECT_EQ(e->chrono_elapsed_ticks(), 20 * base::hr_frequency() / 1000) << "a second start keeps the first";
    e->chrono_stop();
    // These 50 ms fall after the stop and must not be counted.
    clock.advance_ms(50);
    EXPECT_EQ(e->chrono_elapsed_ticks(), 20 * base::hr_frequency() / 1000);
    EXPECT_EQ(g->chrono_elapsed_ticks(), e->chrono_elapsed_ticks()) << "a group without its own takes its items'";
    e->chrono_start();
    clock.advance_ms(5);
    EXPECT_EQ(e->chrono_elapsed_ticks(), 5 * base::hr_frequency() / 1000) << "start after stop restarts from 0";
}

TEST(LogEvent, ParentLinksAndRoot) {
    auto root = TLogRoot::Create();
    auto a = root->new_group("a");
    auto b = a->new_group("b");
    auto e = b->new_event(LK_INFO);
    EXPECT_FALSE(e->is_child_of(nullptr));
    EXPECT_TRUE(e->is_child_of(a));
    EXPECT_TRUE(root->is_child_of(root)) << "a root is a child of itself";
    EXPECT_FALSE(a->is_child_of(a)) << "a group is not";
    EXPECT_TRUE(b->is_child_of(root));
    ILogRootPtr r;
    ASSERT_TRUE(e->root(r));
    // The cast takes the address of the ILogRoot part, which is what r holds; with several base
    // classes it can differ from the address of the whole object.
    EXPECT_EQ(r.get(), static_cast<ILogRoot*>(root.get()));
    EXPECT_FALSE(TLogEvent::CreateOrphan(LK_INFO)->root(r));
    EXPECT_EQ(b->path(), "root.a.b");
    // The depth is the number of ancestors: b, a and the root make 3, and the path of b names the
    // same chain from the top.
    EXPECT_EQ(e->depth(), 3);
}

// The text is split at line breaks, leading blanks and tabs are cut from each line, and the blank
// line is dropped, so three input lines leave two.
TEST(LogEvent, SetTextRemoveIndent) {
    auto g = TLogGroup::Create("g");
    g->set_text("   first\r\n\r\n\t  second");
    auto lines = g->gettextArrayWithIndent(0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "first");
    EXPECT_EQ(lines[1], "second");
}

TEST(LogEvent, MarkedLinesUseTheRootsGlyphs) {
    auto e = TLogEvent::CreateOrphan(LK_INFO);
    e->AddLogTextBool("yes", true);
    e->AddLogText("plain");
    // The indent of 2 applies to the lines after the first; the mark stands directly before the
    // text of its line.
    EXPECT_EQ(e->gettextWithIndent(2, "|"), "\u2611yes|  plain");
    auto root = TLogRoot::Create();
    // Glyphs are looked up when the text is built. The orphan used the default one; under a root
    // the same line shows that root's string without being changed itself.
    root->item_add(e, true);
    root->set_check_string(cv_checkbox_with_check, "[x]");
    EXPECT_EQ(e->gettextWithIndent(0, "|"), "[x]yes|plain");
    auto other = TLogRoot::Create();
    EXPECT_EQ(other->check_string(cv_checkbox_with_check), "\u2611") << "each root has its own strings";
}

TEST(LogEvent, PrintIndentsFollowingLinesAndSkipsDuplicates) {
    auto root = TLogRoot::Create();
    auto g = root->new_group("g");
    auto e = g->new_event(LK_INFO);
    e->AddLogText("one");
    e->AddLogText("two");
    // Remembers which events were printed. Passing the same dictionary to several prints keeps an
    // event from appearing twice; a fresh one would print it again.
    auto dupes = new_log_event_dictionary();
    const std::string p = e->print(dupes, 2, "{type}:", false, false);
    // The padded type and the colon take 13 characters and four blanks follow, so the second line
    // starts with 17 blanks to stand under the first.
    EXPECT_EQ(p, "Info        :    one\n                 two\n") << "following lines under the first";
    EXPECT_EQ(e->print(dupes, 2, "{type}:", false, false), "") << "once per duplicate set";
    // The event has no category, so printing for a named one yields nothing.
    EXPECT_EQ(e->print_category("other", 2, "", false, false), "");
}

TEST(LogEvent, StandardBlocks) {
    auto e = TLogEvent::CreateOrphan(LK_INFO);
    // The argument is a text to hide: a command-line argument that contains it in upper or lower
    // case is replaced by stars as a whole. The check on Arg #00 therefore needs a test program
    // whose path contains test_log.
    e->add_commandline("TEST_LOG");
    auto lines = e->gettextArrayWithIndent(0);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Command line: ", 0), 0u);
    EXPECT_EQ(lines[1], "Arg #00: ********") << "the program path holds test_log, hidden case-insensitively";
    auto m = TLogEvent::CreateOrphan(LK_INFO);
    m->add_memory();
    auto ml = m->gettextArrayWithIndent(0);
    ASSERT_EQ(ml.size(), 7u);
    EXPECT_NE(ml[2].find("Memory Load  : "), std::string::npos);
    EXPECT_NE(ml[2].find("%"), std::string::npos);
    auto c = TLogEvent::CreateOrphan(LK_INFO);
    c->add_cpu();
    EXPECT_EQ(c->add_count(), 2);
    // add_oserror() reads errno, so it is set directly before each call, as library calls in
    // between could change it. Zero means there is nothing to report and gives a null line;
    // ENOENT, 2 on Linux, is printed with eight hex digits.
    errno = 0;
    EXPECT_EQ(c->add_oserror(), nullptr);
    errno = ENOENT;
    auto line = c->add_oserror();
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text().rfind("OS Error 0x00000002 - \"", 0), 0u) << line->text();
    auto x = TLogEvent::CreateOrphan(LK_INFO);
    x->add_exception(std::runtime_error("boom"), "after");
    EXPECT_EQ(x->text(), "Class name: std::runtime_error\nMessage: boom\nafter");
    EXPECT_EQ(x->log_type(), LK_INFO) << "an exception object does not change the kind";
    TExceptionRecord rec;
    // The code is turned into readable text, the address is printed with 16 hex digits and the
    // parameter with 8. Unlike the exception object above, a record also changes the kind of the
    // event.
    rec.ExceptionCode = 0xC0000094;
    rec.ExceptionAddress = 0xABC;
    rec.NumberParameters = 1;
    rec.ExceptionInformation[0] = 0xFEED;
    auto y = TLogEvent::CreateOrphan(LK_INFO);
    y->add_exception(&rec, nullptr, 0);
    EXPECT_EQ(y->log_type(), LK_EXCEPTION);
    // The binary data has its full size even though the second argument of add_exception was null.
    EXPECT_EQ(y->extra_data().size(), 1384u);
    EXPECT_EQ(y->text(), "Integer division by zero at address 0000000000000ABC with 1 parameters: \nParam 0: $0000FEED");
}

TEST(LogEvent, JsonRoundTripKeepsContextAndParent) {
    auto root = TLogRoot::Create();
    auto g = root->new_group("g");
    ILogContextPtr ctx;
    root->context_dictionary()->find("ctx-name", ctx, true);
    ctx->set_prefix("P:");
    ILogEventPtr e;
    ASSERT_TRUE(g->AddLog(e, LK_WARNING, "w %d", base::Args{7}, ctx, "jsoncat"));
    // Started before saving so that the loaded copy has a time above zero to show.
    e->chrono_start();
    json o;
    e->save_to_json(o, false);
    // A second event in the same tree reads it back: the context and the
    // parent are found again through the root.
    auto back = TLogEvent::CreateOrphan(LK_INFO);
    // The event must be in the tree before it is loaded. An orphan has no root, and then there
    // would be nothing to look up the context and the parent in.
    root->item_add(back, true);
    back->load_from_json(o);
    // Loading replaces the identity too: back gives up the uid from its constructor and takes that
    // of e.
    EXPECT_EQ(back->uid(), e->uid());
    EXPECT_EQ(back->log_type(), LK_WARNING);
    EXPECT_EQ(back->text(), "w 7");
    EXPECT_EQ(back->category(), "jsoncat");
    EXPECT_EQ(back->context(), ctx);
    EXPECT_EQ(back->parent(), g);
    EXPECT_GT(back->chrono_elapsed_ticks(), 0);
    // A tree that never saw the context: it is created from its name.
    auto root2 = TLogRoot::Create();
    auto other = TLogEvent::CreateOrphan(LK_INFO);
    root2->item_add(other, true);
    // The saved parent does not exist in this tree, so just the context is checked: it is made
    // anew under its saved name.
    other->load_from_json(o);
    ASSERT_NE(other->context(), nullptr);
    EXPECT_EQ(other->context()->name(), "ctx-name");
    json embed;
    // With true the event's data is wrapped under a key with the class name, so that a surrounding
    // document can tell the types apart.
    e->save_to_json(embed, true);
    EXPECT_TRUE(embed.contains("TLogEvent"));
}

// When no view has the event, load_gui_adapter asks the view to sync and looks again,
// kGuiAdapterSyncRetries times at most. Without that limit a view that never shows the event would
// hold the caller forever. The group itself is found at once because the view is registered on it,
// and an orphan has no group to ask.
TEST(LogEvent, GuiAdapterLookupIsBounded) {
    auto root = TLogRoot::Create();
    auto g = root->new_group("g");
    auto view = std::make_shared<FakeView>();
    g->register_gui_adapter(view);
    auto e = g->new_event(LK_INFO);
    ILogEventGuiAdapterPtr a;
    EXPECT_FALSE(e->load_gui_adapter(a)) << "a view that never shows the event";
    EXPECT_EQ(view->syncs, TLogEvent::kGuiAdapterSyncRetries);
    EXPECT_TRUE(g->load_gui_adapter(a));
    EXPECT_EQ(a, view);
    EXPECT_FALSE(TLogEvent::CreateOrphan(LK_INFO)->load_gui_adapter(a));
}

// ------------------------------------------------------------ groups
TEST(LogGroup, AdmissionAndHeader) {
    auto g = TLogGroup::Create("g");
    ILogEventPtr le;
    // LK_DEBUG is among the kinds a group discards by default. A refused event neither joins the
    // group nor starts it, but the caller still receives an object to write to and needs no null
    // check.
    EXPECT_FALSE(g->AddLog(le, LK_DEBUG, "dbg"));
    EXPECT_NE(le, nullptr) << "the refused event is handed back";
    EXPECT_EQ(g->child_count(), 0);
    EXPECT_FALSE(g->started());
    EXPECT_FALSE(g->AddLog(le, LK_UNDEFINED, "never"));
    g->set_discard(Tlog_kinds{});
    EXPECT_TRUE(g->AddLog(le, LK_DEBUG, "dbg"));
    // The discard set is empty by now and LK_UNDEFINED is still refused, so its refusal does not
    // come from that set.
    EXPECT_FALSE(g->AddLog(le, LK_UNDEFINED, "never"));
    auto h = TLogGroup::Create("h");
    h->set_header("start of {type}");
    // The first accepted event starts the group, and starting writes the header. One call thus
    // leaves two children: the decoration at 0 and the event at 1. The tag in the header is
    // resolved for the group, which is why it reads Group.
    EXPECT_TRUE(h->AddLog(LK_INFO, "x"));
    ASSERT_EQ(h->child_count(), 2);
    EXPECT_EQ(h->getchild(0)->log_type(), LK_DECORATION);
    EXPECT_EQ(h->getchild(0)->text(), "start of Group");
    h->start();
    EXPECT_EQ(h->child_count(), 2) << "a second start adds nothing";
    // The header is counted under its own kind and does not raise the count of LK_INFO.
    EXPECT_EQ(h->kind_count(LK_INFO), 1);
}

TEST(LogGroup, RepeatFoldingCommitsTwiceAndTellsTheView) {
    Recorder r;
    auto g = TLogGroup::Create("g");
    auto view = std::make_shared<FakeView>();
    g->register_gui_adapter(view);
    ASSERT_TRUE(g->AddLog(LK_INFO, "again"));
    // Equal to the last item, so no child is added. The existing event gets a repeat count of 1
    // and is committed a second time, which lets the writers learn about the repeat.
    ASSERT_TRUE(g->AddLog(LK_INFO, "again"));
    ASSERT_EQ(g->child_count(), 1);
    auto e = g->getchild(0);
    EXPECT_EQ(e->repeat_count(), 1u);
    EXPECT_EQ(r.d->count_of(e), 2);
    ASSERT_EQ(view->updates.size(), 2u);
    EXPECT_TRUE(view->updates[0]);
    EXPECT_FALSE(view->updates[1]) << "folded, not added";
    ASSERT_TRUE(g->AddLog(LK_INFO, "between"));
    ASSERT_TRUE(g->AddLog(LK_INFO, "again"));
    // The third "again" follows "between", so it is not folded into the first one although their
    // texts agree.
    EXPECT_EQ(g->child_count(), 3) << "only the last item is compared";
}

// A group keeps its first items and its latest ones: however many events a
// long session logs into it, the tree holds a bounded number, while every
// one is still counted and dispatched.
TEST(LogGroup, KeepsItsFirstAndLatestItems) {
    // The retention applies to the whole process, not to one group, so the former value is kept
    // and put back at the end of the test.
    const TLogRetention saved = log_retention();
    // A head of 3 and a tail of 2. Events 0, 1 and 2 stay for good; each later one enters the tail
    // and pushes out its oldest, so that after event 9 just 8 and 9 remain there.
    set_log_retention({3, 2});
    Recorder r;
    auto root = TLogRoot::Create();
    // With an empty header the root has no line of its own to add to the ten dispatched events
    // counted below.
    root->set_header("");
    auto g = root->new_group("g");
    for (int i = 0; i < 10; ++i) g->AddLog(i == 8 ? LK_ERROR : LK_INFO, "event %d", {i});
    std::vector<std::string> texts;
    for (auto& e : g->child_list()) texts.push_back(e->text());
    EXPECT_EQ(texts, (std::vector<std::string>{"event 0", "event 1", "event 2", "event 8", "event 9"}));
    EXPECT_EQ(g->kind_count(LK_INFO), 9) << "every addition is counted";
    EXPECT_EQ(r.d->events_count(), 10) << "and dispatched";
    ILogEventPtr last_error;
    // The error at position 8 is found because the tail still holds it; the search covers kept
    // items, not the ones already dropped.
    ASSERT_TRUE(g->select_last(last_error, LK_ERROR));
    EXPECT_EQ(last_error->text(), "event 8");
    // A larger head (the viewer shows more) keeps the order of what is there.
    set_log_retention({5, 2});
    // Head and tail now have room for 7, so the sixth item joins without pushing anything out.
    // Items dropped earlier do not come back.
    g->AddLog(LK_INFO, "event 10");
    texts.clear();
    for (auto& e : g->child_list()) texts.push_back(e->text());
    EXPECT_EQ(texts, (std::vector<std::string>{"event 0", "event 1", "event 2", "event 8", "event 9", "event 10"}));
    set_log_retention({3, 2});

    // A dropped group leaves the child groups too, but keeps its parent for
    // whoever still logs into it.
    auto held = g->new_group("held");
    // Each new group is an item of g like an event. With a tail of 2 again, the three groups push
    // held out, and the last two of them remain as the child groups.
    for (int i = 0; i < 3; ++i) g->new_group("");
    EXPECT_EQ(g->group_index(held), -1);
    EXPECT_EQ(g->event_index(held), -1);
    EXPECT_EQ(g->group_count(), 2);
    // A dropped group is gone from the lists but not cut off: the parent link stays, and with it
    // the depth.
    EXPECT_EQ(held->parent(), g);
    EXPECT_EQ(held->depth(), 2);
    set_log_retention(saved);
}

TEST(LogGroup, ResidentEventsStayBoundedInALongSession) {
    const TLogRetention saved = log_retention();
    set_log_retention({1000, 1000});
    auto root = TLogRoot::Create();
    auto task = root->new_group("task");
    // Taken after the root and the task exist, so the differences below count just what the loop
    // leaves alive.
    const int64_t before = log_live_event_count();
    int64_t peak = 0;
    // Per-frame decode errors of a long conversion, none like the one before.
    for (int frame = 0; frame < 300000; ++frame) {
        // The frame number makes each text different from the last, so repeat folding cannot hide
        // growth; 300000 events really enter the group.
        task->AddLog(LK_ERROR, "error while decoding frame %d", {frame});
        if (frame % 1000 == 0) peak = std::max(peak, log_live_event_count() - before);
    }
    // The head of 1000 and the tail of 1000 hold 2000 events, and the bound leaves room for one
    // more that is alive at the moment of counting.
    EXPECT_LE(peak, 2001);
    EXPECT_LE(log_live_event_count() - before, 2001);
    EXPECT_EQ(task->child_count(), 2000);
    EXPECT_EQ(task->kind_count(LK_ERROR), 300000);
    // Both pointers have to be released before the last count, as either of them could keep events
    // of the tree alive.
    task.reset();
    root.reset();
    EXPECT_LE(log_live_event_count(), before) << "nothing left behind";
    set_log_retention(saved);
}

TEST(LogGroup, FindGroupByPathAndUid) {
    auto root = TLogRoot::Create();
    auto a = root->new_group("a");
    ILogGroupPtr found;
    // A path with a leading dot starts below the group that is asked. With true, missing levels
    // are created: a exists and is used, b is made inside it.
    EXPECT_TRUE(root->find_group(".a.b", found, true));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->group_id(), "b");
    EXPECT_EQ(found->parent(), a);
    ILogGroupPtr again;
    EXPECT_TRUE(root->find_group(".a.b", again, true));
    EXPECT_EQ(again, found);
    EXPECT_EQ(a->group_count(), 1) << "found, not created again";
    EXPECT_TRUE(root->find_group("root.a.b", again, false));
    EXPECT_EQ(again, found);
    // A path without a leading dot starts with the root's id, also when a group further down is
    // asked, so a finds itself here. The empty path below means the group itself.
    EXPECT_TRUE(a->find_group("root.a", again, false));
    EXPECT_EQ(again, a);
    EXPECT_TRUE(a->find_group("", again, false));
    EXPECT_EQ(again, a);
    EXPECT_FALSE(TLogGroup::Create("empty")->find_group(".x", again, false));
    // A failed search resets the output, which still held a from the call before, so a stale group
    // cannot be taken for a result.
    EXPECT_EQ(again, nullptr);
    // Creation is allowed, yet nothing is made: the first name fits no starting point, and a new
    // level is added just below an existing one.
    EXPECT_FALSE(a->find_group("elsewhere.x", again, true)) << "a path outside the group";
    EXPECT_TRUE(root->find_group(found->uid(), again));
    EXPECT_EQ(again, found);
    // The search by uid includes the group it is started on, not just its descendants.
    EXPECT_TRUE(root->find_group(root->uid(), again));
    EXPECT_FALSE(root->find_group(0xFFFFFFF0u, again));
}

// The look-up by id follows every way a child group comes and goes: the
// first of two with one id, removal, retention's drop, clear.
TEST(LogGroup, FindGroupFollowsTheChildGroupsAsTheyComeAndGo) {
    const TLogRetention saved = log_retention();
    set_log_retention({1000, 1000});
    auto root = TLogRoot::Create();
    auto g = root->new_group("g");
    // Head and tail together hold exactly these 2000 groups, so t0 to t1999 are all present before
    // the twins arrive.
    for (int i = 0; i < 2000; ++i) g->new_group("t" + std::to_string(i));
    ILogGroupPtr found;
    ASSERT_TRUE(g->find_group(".t1500", found, false));
    EXPECT_EQ(found->group_id(), "t1500");
    auto first = g->new_group("twin");
    // The two twins push the two oldest groups of the tail out, t1000 and t1001. The head, t0 to
    // t999, is not touched.
    auto second = g->new_group("twin");
    ASSERT_TRUE(g->find_group(".twin", found, false));
    EXPECT_EQ(found, first) << "the first added of one id";
    // The look-up must not simply forget the id with the first twin, because the second still
    // carries it and has to be found from now on.
    EXPECT_TRUE(g->event_remove(first));
    ASSERT_TRUE(g->find_group(".twin", found, false));
    EXPECT_EQ(found, second);
    // Past the retention's head, the oldest of the tail leaves the group.
    EXPECT_FALSE(g->find_group(".t1000", found, false)) << "dropped by the retention";
    EXPECT_TRUE(g->find_group(".t999", found, false)) << "kept in the head";
    EXPECT_TRUE(g->find_group(".t1999", found, false));
    ILogGroupPtr made;
    // The id was dropped, so the search creates a new group under it. Had the look-up kept a stale
    // entry, the old group would be returned here.
    EXPECT_TRUE(g->find_group(".t1000", made, true));
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(g->find_group(".t1000", found, false));
    EXPECT_EQ(found, made) << "made again, then found";
    g->clear();
    EXPECT_FALSE(g->find_group(".t999", found, false));
    EXPECT_FALSE(g->find_group(".twin", found, false));
    set_log_retention(saved);
}

// Dots separate the levels of a path, so an id such as a file name with dots would be read as
// nested groups. They are replaced by underscores, and the path root.movie_part1_mkv leads back to
// the same single group.
TEST(LogGroup, GroupIdsFromDataStayOneLevel) {
    auto root = TLogRoot::Create();
    auto g = root->new_group("movie.part1.mkv");
    EXPECT_EQ(g->group_id(), "movie_part1_mkv");
    ILogGroupPtr found;
    EXPECT_TRUE(root->find_group(g->path(), found, false));
    EXPECT_EQ(found, g);
    EXPECT_EQ(log_group_id_from_data("a.b"), "a_b");
}

TEST(LogGroup, NewEventOfKindGroupAddsOnce) {
    auto g = TLogGroup::Create("g");
    // Asking for an event of kind LK_GROUP yields a real group. It appears once among the children
    // and once among the groups, and the id it receives by itself starts with a brace.
    auto sub = g->new_event(LK_GROUP);
    EXPECT_EQ(g->child_count(), 1);
    EXPECT_EQ(g->group_count(), 1);
    EXPECT_EQ(std::dynamic_pointer_cast<ILogGroup>(sub)->group_id().front(), '{');
}

TEST(LogGroup, SelectAndSelectLast) {
    auto g = TLogGroup::Create("g");
    g->AddLog(LK_INFO, "1");
    g->AddLog(LK_INFO, "2");
    auto sub = g->new_group("sub");
    sub->AddLog(LK_INFO, "s");
    // An empty set of kinds leaves nothing out. The four results are 1, 2, the child group as an
    // item of g, and then the event inside it.
    auto all = g->select(Tlog_kinds{}, nullptr, false);
    ASSERT_EQ(all.size(), 4u) << "direct items, then the child group's";
    EXPECT_EQ(all[3]->text(), "s");
    // The given item ends the search and is not part of the result: it sits at index 1, so just
    // the item at index 0 is returned.
    auto some = g->select(Tlog_kinds{}, g->getchild(1), false);
    ASSERT_EQ(some.size(), 1u) << "stops at the item, and skips the child groups";
    EXPECT_EQ(some[0]->text(), "1");
    // The set names kinds to leave out, not kinds to pick. Three of the four items are LK_INFO,
    // and the child group is the one that remains.
    EXPECT_EQ(g->select(Tlog_kinds{LK_INFO}, nullptr, false).size(), 1u);
    ILogEventPtr last;
    EXPECT_FALSE(sub->select_last(last, LK_ERROR));
    sub->AddLog(LK_ERROR, "err");
    sub->AddLog(LK_INFO, "after");
    // The search runs back from the end, so it passes over the later "after" and stops at the
    // error.
    ASSERT_TRUE(sub->select_last(last, LK_ERROR));
    EXPECT_EQ(last->text(), "err");
    ILogEventPtr next;
    // The event passed in is null, so the search begins at the first item.
    ASSERT_TRUE(g->select_next(next, Tlog_kinds{}));
    EXPECT_EQ(next->text(), "1");
}

TEST(LogGroup, ListErrorsAndRemoval) {
    auto g = TLogGroup::Create("g");
    try {
        g->getchild(0);
        FAIL() << "no error";
    } catch (const std::out_of_range& e) {
        // The upper bound in the message is the number of children minus one, hence -1 for an
        // empty group.
        EXPECT_STREQ(e.what(), "Log event # 0 out of bound [0..-1]");
    }
    g->AddLog(LK_INFO, "x");
    EXPECT_THROW(g->getchild(-1), std::out_of_range);
    EXPECT_THROW(g->getchild(1), std::out_of_range);
    EXPECT_THROW(g->group(0), std::out_of_range);
    EXPECT_FALSE(g->event_remove(TLogEvent::CreateOrphan(LK_INFO)));
    EXPECT_EQ(g->event_index(nullptr), -1);
    auto child = g->getchild(0);
    // Changing the parent is not just a change to the link: the item also leaves the old group's
    // list, so the two sides cannot disagree. The local pointer keeps the event alive meanwhile.
    child->set_parent(nullptr);
    EXPECT_EQ(g->child_count(), 0) << "leaving a parent removes the item from it";
}

TEST(LogGroup, ClearDetachesEverything) {
    auto g = TLogGroup::Create("g");
    auto sub = g->new_group("sub");
    sub->AddLog(LK_INFO, "deep");
    g->AddLog(LK_INFO, "x");
    // A copy made before clear() empties the list; it also keeps the events alive, so their parent
    // can still be asked.
    auto items = g->child_list();
    g->clear();
    EXPECT_EQ(g->child_count(), 0);
    EXPECT_EQ(g->group_count(), 0);
    for (auto& e : items) EXPECT_EQ(e->parent(), nullptr);
    // Clearing goes down into the child groups: sub is still held here, yet its own event is gone.
    EXPECT_EQ(sub->child_count(), 0);
}

TEST(LogGroup, StopWritesTheFooterWithTheDuration) {
    base::ManualTickSource clock;
    auto g = TLogGroup::Create("g");
    g->set_footer("stop after {duration}");
    // The first event starts the group, so the duration counts from here. The 1500 ms on the
    // manual clock become 1 second and 500 milliseconds in the footer.
    g->AddLog(LK_INFO, "x");
    clock.advance_ms(1500);
    g->stop();
    auto last = g->getchild(g->child_count() - 1);
    EXPECT_EQ(last->log_type(), LK_DECORATION);
    EXPECT_EQ(last->text(), "stop after 1 second(s) 500 millisecond(s)");
    g->stop();
    // The two children are the event and the one footer; a second stop finds the group already
    // stopped.
    EXPECT_EQ(g->child_count(), 2) << "a stopped group writes no second footer";
}

TEST(LogGroup, SealCommitsChildrenFirst) {
    Recorder r;
    auto g = TLogGroup::Create("g");
    ILogEventPtr e;
    g->AddLog(e, LK_INFO, "uncommitted");
    // Sealing works down the tree: the event is sealed together with its group, and each reaches
    // the recorder exactly once. The second call returns false because nothing is left to commit.
    EXPECT_TRUE(g->seal());
    EXPECT_TRUE(e->is_sealed());
    ASSERT_EQ(r.d->events.size(), 1u);
    ASSERT_EQ(r.d->groups.size(), 1u);
    EXPECT_FALSE(g->seal());
}

TEST(LogGroup, ResultLogs) {
    auto g = TLogGroup::Create("g");
    // The last two arguments are the kinds for success and for failure, and the result picks one
    // of them.
    EXPECT_TRUE(g->AddResultLog("copy", true, false, "", LK_INFO, LK_ERROR));
    EXPECT_EQ(g->getchild(0)->text(), "copy : SUCCESS");
    // This overload puts the result on a line of its own, where the shorter one joins it to the
    // text with a colon.
    EXPECT_TRUE(g->AddResultLog("move", false, nullptr, false, "", LK_INFO, LK_ERROR));
    EXPECT_EQ(g->getchild(1)->text(), "move\nResult: FAILED");
    EXPECT_EQ(g->getchild(1)->log_type(), LK_ERROR);
    auto e = TLogEvent::CreateOrphan(LK_INFO);
    e->AddLogText("step");
    // An existing event gets the result as an additional line with a thumb-up mark, and its own
    // text stays in front.
    EXPECT_TRUE(g->AddResultLog(e, true, false, LK_INFO, LK_ERROR));
    EXPECT_EQ(e->text(), "step\n\U0001F44DResult: SUCCESS");
    EXPECT_FALSE(g->AddResultLog("dbg", true, false, "", LK_DEBUG, LK_ERROR)) << "a refused kind adds nothing";
}

// ------------------------------------------------------------ root
TEST(LogRoot, Defaults) {
    auto r = TLogRoot::Create();
    EXPECT_EQ(r->group_id(), "root");
    EXPECT_EQ(r->group_indent(), 4);
    EXPECT_EQ(r->check_string(cv_thumb_up), check_value_glyphs()[cv_thumb_up]);
    // The header is stored as a template; its tags are still unresolved here and are replaced when
    // the header line is written.
    EXPECT_EQ(r->header(), "{module}:{pid} Log session start {date_short} at {time_short}");
    EXPECT_EQ(r->footer(), "{module}:{pid} Log session stop after {duration}");
    // The indent is clamped to the range 0 to 16, so -3 becomes 0 and 40 becomes 16.
    r->set_group_indent(-3);
    EXPECT_EQ(r->group_indent(), 0);
    r->set_group_indent(40);
    EXPECT_EQ(r->group_indent(), 16);
}

TEST(LogRoot, ExternalFileList) {
    // The process id in the name keeps test runs that go on at the same time from writing to one
    // file.
    const std::string target = ::testing::TempDir() + "fileset_" + std::to_string(::getpid()) + ".json";
    auto r = TLogRoot::Create();
    EXPECT_EQ(r->build_external_filelist(target), 0);
    ILogEventPtr a, b;
    r->AddLog(a, LK_INFO, "exists");
    // On Linux this path exists for each running process, so the test needs no file of its own.
    a->set_file_uri("/proc/self/exe");
    r->AddLog(b, LK_INFO, "missing");
    b->set_file_uri("/nonexistent/file.bin");
    // Counts the files listed, not the files found: the missing one is listed too, marked as
    // unavailable and without a size, so a reader must check for that key.
    EXPECT_EQ(r->build_external_filelist(target), 2);
    std::ifstream f(target);
    json o = json::parse(f);
    ASSERT_EQ(o["fileset"].size(), 2u);
    EXPECT_TRUE(o["fileset"][0]["available"].get<bool>());
    EXPECT_TRUE(o["fileset"][0].contains("size"));
    EXPECT_FALSE(o["fileset"][1]["available"].get<bool>());
    EXPECT_FALSE(o["fileset"][1].contains("size"));
    std::remove(target.c_str());
    // A failure to write gives -1, which callers can tell apart from 0 for a tree that refers to
    // no files.
    EXPECT_EQ(r->build_external_filelist("/nonexistent/dir/x.json"), -1);
}

// ------------------------------------------------------------ contexts and categories
TEST(LogContext, StateHashAndDictionary) {
    auto make = [] {
        auto c = std::make_shared<TLogContext>();
        c->set_name("n");
        c->set_prefix("p");
        c->set_category("c");
        c->add_opaque(42);
        c->add_thread(7);
        return c;
    };
    auto a = make(), b = make();
    // The two contexts have different uids but the same contents, so the hash cannot include the
    // uid.
    EXPECT_EQ(a->state_hash(), b->state_hash());
    auto d = new_log_context_dictionary();
    EXPECT_TRUE(d->add(a));
    EXPECT_FALSE(d->add(a));
    // With true, a state that is not found is added. b equals a and is found, so the count stays
    // 1; after its prefix changes it matches nothing, the call returns false and b joins as the
    // second entry.
    EXPECT_TRUE(d->find(ILogContextPtr(b), true));
    EXPECT_EQ(d->count(), 1) << "an equal state is found, nothing added";
    b->set_prefix("other");
    EXPECT_FALSE(d->find(ILogContextPtr(b), true));
    EXPECT_EQ(d->count(), 2);
    ILogContextPtr c;
    // The typed constant selects the search by opaque value. Both stored contexts carry 42, and
    // the one added first is returned.
    EXPECT_TRUE(d->find(uint64_t{42}, c));
    EXPECT_EQ(c, a);
    EXPECT_TRUE(a->add_opaque(1));
    EXPECT_FALSE(a->add_opaque(1));
}

TEST(LogContext, FindByNameCreatesAndAnnouncesOnce) {
    Recorder r;
    auto d = new_log_context_dictionary();
    ILogContextPtr c1, c2;
    // The result says whether the context existed, not whether the output is filled: false
    // together with a pointer means it was created now. The second call finds it and announces
    // nothing.
    EXPECT_FALSE(d->find("job", c1, true));
    ASSERT_NE(c1, nullptr);
    EXPECT_EQ(c1->name(), "job");
    EXPECT_TRUE(d->find("job", c2, true));
    EXPECT_EQ(c1, c2);
    EXPECT_EQ(r.d->contexts.size(), 1u);
}

// A context without thread ids admits any thread. The first id turns the list into a restriction,
// and then the other thread is refused.
TEST(LogContext, AllowedThread) {
    auto c = std::make_shared<TLogContext>();
    bool other = false;
    std::thread([&] { other = c->allowed_thread(); }).join();
    EXPECT_TRUE(other);
    c->add_thread(static_cast<uint32_t>(log_current_thread_id()));
    EXPECT_TRUE(c->allowed_thread());
    std::thread([&] { other = c->allowed_thread(); }).join();
    EXPECT_FALSE(other);
}

TEST(LogContext, BinaryBodyRoundTrip) {
    auto c = std::make_shared<TLogContext>();
    c->set_name("n\u00e9");
    c->set_prefix("p");
    c->set_category("cat");
    c->add_opaque(0x1122334455667788ull);
    c->add_thread(99);
    base::TMemoryStream s;
    c->save_to_stream(s, false);
    s.seek(0, base::SeekOrigin::Begin);
    auto back = std::make_shared<TLogContext>();
    // The new context already has a uid from its constructor; loading must replace it with the
    // stored one.
    back->load_body(s);
    EXPECT_EQ(back->uid(), c->uid());
    EXPECT_EQ(back->name(), "n\u00e9");
    EXPECT_EQ(back->opaques(), c->opaques());
    EXPECT_EQ(back->thread_ids(), c->thread_ids());
    // The prefix is not compared by itself, but it belongs to the state, so losing it would show
    // up here.
    EXPECT_EQ(back->state_hash(), c->state_hash());
}

TEST(LogCategory, UidFromNameOverUtf16) {
    // FNV-1a 32 over the UTF-16LE bytes of "A\u00e9\U0001F600", computed by hand:
    // bytes 41 00 E9 00 3D D8 00 DE.
    uint32_t h = 0x811C9DC5u;
    for (uint8_t b : {0x41, 0x00, 0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE}) h = (h ^ b) * 0x01000193u;
    TLogCategory c("A\u00e9\U0001F600");
    EXPECT_EQ(c.uid(), h);
    // A uid given explicitly is taken as it is, and the name is not hashed.
    EXPECT_EQ(TLogCategory("x", 5).uid(), 5u);
}

TEST(LogCategory, EventsAreHeldWeakly) {
    auto dict = log_category_dictionary();
    ASSERT_NE(dict, nullptr);
    std::weak_ptr<ILogEvent> gone;
    {
        auto e = TLogEvent::Create(nullptr, LK_INFO, nullptr, "weakcat");
        gone = e;
        // Creating an event with a category enters it in the shared dictionary, with no further
        // call needed. The event dies at the end of this block, because e is its one owner.
        EXPECT_EQ(dict->Getevents("weakcat").size(), 1u);
    }
    EXPECT_TRUE(gone.expired()) << "the category does not keep the event alive";
    EXPECT_TRUE(dict->Getevents("weakcat").empty());
    auto kept = TLogEvent::Create(nullptr, LK_INFO, nullptr, "weakcat");
    // A change of category moves the event: it leaves the list of the old name and enters that of
    // the new one.
    kept->set_category("weakcat2");
    EXPECT_TRUE(dict->Getevents("weakcat").empty());
    ASSERT_EQ(dict->Getevents("weakcat2").size(), 1u);
    // A null event stands for all events of the category: kept is still alive and yet leaves the
    // list. A name the dictionary has never seen gives false.
    EXPECT_TRUE(dict->remove_event("weakcat2", nullptr));
    EXPECT_TRUE(dict->Getevents("weakcat2").empty());
    EXPECT_FALSE(dict->remove_event("never-seen", nullptr));
}

TEST(LogCategory, UpdateEventAnnouncesNewCategoriesOnce) {
    Recorder r;
    auto dict = new_log_category_dictionary();
    auto e = TLogEvent::CreateOrphan(LK_INFO);
    ILogCategoryPtr cat;
    // The two names are the old and the new category. When they are equal, both empty or both A,
    // there is nothing to move and the result is false.
    EXPECT_FALSE(dict->update_event(e, "", "", cat));
    EXPECT_FALSE(dict->update_event(e, "A", "A", cat));
    EXPECT_TRUE(dict->update_event(e, "", "A", cat));
    ASSERT_NE(cat, nullptr);
    EXPECT_EQ(cat->name(), "A");
    auto e2 = TLogEvent::CreateOrphan(LK_INFO);
    EXPECT_TRUE(dict->update_event(e2, "", "A", cat));
    // Two events joined the category, but just its creation is handed to the dispatchers.
    EXPECT_EQ(r.d->categories.size(), 1u);
    EXPECT_EQ(cat->events().size(), 2u);
    EXPECT_EQ(dict->add_category("B", 77)->uid(), 77u);
}

// ------------------------------------------------------------ object with log
TEST(ObjectWithLog, ObjectsOfOneClassShareAGroup) {
    Recorder r;
    // new_group() alone hands nothing to the dispatchers, so the single group counted below is the
    // one shared by the two owners.
    auto parent = root_log_group()->new_group("owners");
    Owner a(parent), b(parent);
    ASSERT_NE(a.lg, nullptr);
    EXPECT_EQ(a.lg, b.lg);
    EXPECT_EQ(a.lg->group_id(), "TOwner");
    EXPECT_EQ(parent->group_count(), 1);
    EXPECT_EQ(r.d->groups.size(), 1u) << "only the creation commits";
    ILogGroupPtr lg;
    // False means no group was created; the output is filled all the same with the one the object
    // already has.
    EXPECT_FALSE(a.log_group_init(lg, parent)) << "a second init keeps the group";
    EXPECT_EQ(lg, a.lg);
}

TEST(ObjectWithLog, ACreatedGroupIsCommittedWithItsTitle) {
    Recorder r;
    auto parent = root_log_group()->new_group("titled owners");
    // Makes a callback that sets the title on a newly created group before the group goes to the
    // dispatchers. It stores just the pointer to the text, which holds because the arguments are
    // string literals.
    auto title = [](const char* text) { return [text](const ILogGroupPtr& g) { g->AddLogText(text); }; };
    struct Bare : TInterfacedObjectWithLog {
        std::string log_class_name() const override { return "TOwner"; }
    } a, b, c;
    ILogGroupPtr la, lb, lc;
    EXPECT_TRUE(a.log_group_init(la, "work", parent, title("The work"))) << "created";
    // The first object without an id creates the group of the class. The next one finds it, so its
    // callback has no effect on the title.
    EXPECT_TRUE(b.log_group_init(lb, parent, title("Owner's work")));
    EXPECT_FALSE(c.log_group_init(lc, parent, title("Another title")));
    EXPECT_EQ(lc, lb) << "the group of the class";
    EXPECT_EQ(lb->text(), "Owner's work") << "a group that existed keeps its own title";
    std::vector<std::string> committed;
    {
        // The filter on the parent drops groups pushed from elsewhere, and the recorded texts show
        // the title each group had at the hand-over, not the one it has now.
        std::lock_guard l(r.d->m);
        for (size_t i = 0; i < r.d->groups.size(); ++i)
            if (r.d->groups[i]->parent() == parent) committed.push_back(r.d->group_texts[i]);
    }
    EXPECT_EQ(committed, (std::vector<std::string>{"The work", "Owner's work"}))
        << "each group is handed to the writers once, with its title";
}

TEST(ObjectWithLog, DottedIdsNestAndNoGroupMeansNoLog) {
    auto parent = TLogGroup::Create("p");
    // A dot in the id creates a chain: first under the given parent, second inside it. The object
    // logs into the innermost group.
    Owner nested("first.second", parent);
    EXPECT_TRUE(nested.created);
    EXPECT_EQ(nested.lg->group_id(), "second");
    EXPECT_EQ(nested.lg->parent()->group_id(), "first");
    // Without a parent the group is placed under the root, so the object can log all the same.
    Owner bare("x", nullptr);
    EXPECT_TRUE(bare.AddLog(LK_INFO, "to the root's child"));
    // This object never gets a group. Logging then returns false instead of failing, and the event
    // passed in is reset to null, so the caller cannot go on writing to an event that belongs
    // nowhere.
    struct NoGroup : TInterfacedObjectWithLog {};
    NoGroup n;
    ILogEventPtr le = TLogEvent::CreateOrphan(LK_INFO);
    EXPECT_FALSE(n.AddLog(LK_INFO, "x"));
    EXPECT_FALSE(n.AddLog(le, LK_INFO, "x"));
    EXPECT_EQ(le, nullptr);
    EXPECT_EQ(n.log_generate_report(false), "");
    EXPECT_FALSE(n.log_group_assign(nullptr));
}

TEST(ObjectWithLog, ReportAndSealOnDestruction) {
    Recorder r;
    auto parent = TLogGroup::Create("p");
    ILogGroupPtr g;
    {
        Owner o("rep", parent);
        // This second pointer keeps the group alive after the owner is destroyed, so its sealed
        // state can be checked after the block.
        g = o.lg;
        ILogEventPtr le;
        o.AddLog(le, LK_INFO, "a");
        // Lines added after AddLog belong to the event as well, so the report lists a, b and c,
        // each followed by a break tag.
        le->AddLogText("b");
        le->AddLogText("c");
        EXPECT_EQ(o.log_generate_report(true), "<br>a<br>b<br>c<br>") << "the group's own empty line, then its event";
        r.d->groups.clear();
    }
    EXPECT_TRUE(g->is_sealed());
}

TEST(RootLog, LogToRootAndShutdown) {
    EXPECT_TRUE(log_to_root(LK_INFO, "hello %s", base::Args{"root"}));
    auto n = root_log_group()->child_count();
    EXPECT_FALSE(log_to_root(LK_DEBUG, "dropped"));
    EXPECT_EQ(root_log_group()->child_count(), n);
    // From here on there is no root and no shared category dictionary. Calls that would use them
    // must return false instead of reaching for a null pointer, since objects may still log while
    // the program ends.
    log_shutdown();
    EXPECT_EQ(root_log_group(), nullptr);
    EXPECT_FALSE(log_to_root(LK_INFO, "after shut-down"));
    ILogCategoryPtr cat;
    EXPECT_FALSE(log_category_update_event(TLogEvent::CreateOrphan(LK_INFO), "", "x", cat));
    // Brings the log back with a new, empty root; tests that run later in this process depend on
    // it.
    log_startup();
    ASSERT_NE(root_log_group(), nullptr);
    EXPECT_EQ(root_log_group()->child_count(), 0);
    EXPECT_EQ(log_tag_texts()[0], "{index}");
}

TEST(LogEvent, StartupInfoFillsTheProgramVersion) {
    auto e = TLogEvent::CreateOrphan(LK_INFO);
    e->add_startup_info();
    const auto lines = e->gettextArrayWithIndent(0);
    bool file_name = false;
    // The position of the line is not fixed, so all lines are searched and one exact match is
    // enough.
    for (const auto& l : lines) file_name |= l == "file name : " + log_module_path();
    EXPECT_TRUE(file_name) << e->text();
    EXPECT_EQ(lines.back().rfind("System language : ", 0), 0u);
    // Checked before the search below, because with an empty version the bare label alone would
    // satisfy it.
    ASSERT_FALSE(log_app_version().empty()) << "the running program's built-in version";
    EXPECT_NE(e->text().find("file version : " + log_app_version()), std::string::npos);
}
