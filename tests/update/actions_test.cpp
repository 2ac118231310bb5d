// The action framework: tokenising, the two runners, and the general actions.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"
#include "log/log_module.h"
#include "update/actions.h"
#include "support/scoped_env.h"

using namespace orvid::update;

namespace {

// Records what it sees; takes its name plus `take` parameters.
class TRecorder : public TBaseAction {
public:
    TRecorder(std::string name, int take, EActionResult result) : Fname(std::move(name)), Ftake(take), Fres(result) {}
    std::string action_class_name() const override { return "TRecorder"; }
    bool match(const std::string& id) override { return id == Fname; }
    // pos moves only when the action takes the token: past the name, then past up to Ftake
    // parameters, fewer if the tokens run out. With action_unknown it stays put and no call is
    // recorded, so the runner can offer the same token to the next action.
    EActionResult perform(const std::vector<std::string>& p, int& pos) override {
        if (!match(p[pos]) || Fres == action_unknown) return action_unknown;
        ++pos;
        std::vector<std::string> got;
        for (int i = 0; i < Ftake && static_cast<size_t>(pos) < p.size(); ++i) got.push_back(p[pos++]);
        calls.push_back(got);
        return Fres;
    }
    std::vector<std::vector<std::string>> calls;
    int log_groups_given = 0;
    // Counts the hand-over, then leaves the real work to the base class.
    bool set_log_group(const orvid::log::ILogGroupPtr& g) override {
        ++log_groups_given;
        return TBaseAction::set_log_group(g);
    }

private:
    std::string Fname;
    int Ftake;
    EActionResult Fres;
};

// Notes what formclose does to it. Setting may_close to false makes it play a form that refuses to
// close.
class TFakeForm : public IActiveForm {
public:
    void set_modal_result(int code) override { modal = code; }
    bool close() override {
        ++close_calls;
        return may_close;
    }
    int modal = 0, close_calls = 0;
    bool may_close = true;
};

// Stands in for the application. Queued calls are only stored, so a test can see that a call was
// put off and then run it itself.
class TFakeHost : public IApplicationHost {
public:
    bool is_main_thread() override { return std::this_thread::get_id() == main; }
    void queue_to_main(std::function<void()> fn) override { queued.push_back(std::move(fn)); }
    void terminate() override { ++terminated; }
    std::shared_ptr<IActiveForm> active_form() override { return form; }
    // The thread that builds the host counts as the main thread, here the test's own.
    std::thread::id main = std::this_thread::get_id();
    std::vector<std::function<void()>> queued;
    int terminated = 0;
    std::shared_ptr<TFakeForm> form;
};

}  // namespace

TEST(ActionScript, Tokenize) {
    struct Case {
        const char* script;
        std::vector<std::string> tokens;
        const char* why;
    };
    const Case cases[] = {
        {"open,x", {"open", "x"}, "a comma separates like a space"},
        {"'open ''a'' x'", {"open", "'a'", "x"}, "outer single quotes go, doubled ones become one"},
        {"a  b", {"a", "", "b"}, "two separators keep an empty token"},
        {"'", {"'"}, "a lone quote is not a wrapped script"},
        {"", {}, "an empty script has no token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(tokenize_action_script(c.script), c.tokens);
    }
    // The tokeniser splits the quoted path at its blanks into three pieces, five tokens in all;
    // joining makes them one again, keeps the quotes and leaves three.
    EXPECT_EQ(join_quoted_tokens(tokenize_action_script("install \"C:/a b/c d.exe\" /S")),
              (std::vector<std::string>{"install", "\"C:/a b/c d.exe\"", "/S"}));
    EXPECT_EQ(join_quoted_tokens({"x", "\"open", "end"}), (std::vector<std::string>{"x", "\"open end"}))
        << "an unclosed quote runs to the last token";
}

TEST(ActionScript, RunnersOfferTokensInOrder) {
    // The action list is shared by the whole process, so each test here empties it before
    // registering its own.
    clear_actions();
    auto inst = std::make_shared<TRecorder>("install", 2, action_completed);
    auto first = std::make_shared<TRecorder>("dup", 0, action_unknown);  // lets the next try
    auto second = std::make_shared<TRecorder>("dup", 1, action_started);
    register_action(inst);
    register_action(first);
    register_action(second);

    std::vector<IActionPtr> seen;
    auto lg = orvid::log::root_log_group();
    ASSERT_TRUE(run_action_script("'install \"/a b/c.bin\" /S ?? dup zz'", [&](const IActionPtr& a) { seen.push_back(a); },
                                  lg));
    ASSERT_EQ(inst->calls.size(), 1u);
    EXPECT_EQ(inst->calls[0], (std::vector<std::string>{"\"/a b/c.bin\"", "/S"})) << "quoted path kept whole";
    ASSERT_EQ(second->calls.size(), 1u);
    EXPECT_EQ(second->calls[0], (std::vector<std::string>{"zz"}));
    // Three, not two: first matches dup and is reported although it then declines.
    EXPECT_EQ(seen.size(), 3u) << "the callback sees every matching action before it runs";
    EXPECT_EQ(inst->log_groups_given, 1);

    // The general runner does not join quoted arguments and counts started
    // and completed actions.
    inst->calls.clear();
    second->calls.clear();
    // Here the path stays in two halves, which use up install's two parameters; dup then takes q.
    // One completed and one started action make 2.
    EXPECT_EQ(PerformActions("install \"/a b/c.bin\" dup q", false), 2);
    ASSERT_EQ(inst->calls.size(), 1u);
    EXPECT_EQ(inst->calls[0], (std::vector<std::string>{"\"/a", "b/c.bin\""}));
    // The result is the number of actions removed, the three registered above.
    EXPECT_EQ(clear_actions(), 3);
}

TEST(ActionScript, ErrorStopsOnlyTheScriptRunner) {
    clear_actions();
    auto bad = std::make_shared<TRecorder>("bad", 0, action_error);
    auto after = std::make_shared<TRecorder>("after", 0, action_completed);
    auto noparam = std::make_shared<TRecorder>("np", 0, action_param_invalid);
    register_action(bad);
    register_action(after);
    register_action(noparam);
    // np answers action_param_invalid, yet the script reaches after and still returns true.
    EXPECT_TRUE(run_action_script("unknown words np after", nullptr, nullptr)) << "unknown tokens are skipped";
    EXPECT_EQ(after->calls.size(), 1u) << "a missing parameter does not stop the script";
    EXPECT_FALSE(run_action_script("bad after", nullptr, nullptr));
    EXPECT_EQ(after->calls.size(), 1u) << "the script stops at the error";
    // bad runs but is not counted as done; after completes and gives the 1.
    EXPECT_EQ(PerformActions("bad after", false), 1) << "the general runner goes on";
    EXPECT_EQ(after->calls.size(), 2u);
}

TEST(ActionScript, InThreadRunsElsewhere) {
    clear_actions();
    struct TThreadProbe : TBaseAction {
        std::string action_class_name() const override { return "TThreadProbe"; }
        bool match(const std::string& id) override { return id == "probe"; }
        EActionResult perform(const std::vector<std::string>& p, int& pos) override {
            if (p[pos] != "probe") return action_unknown;
            ++pos;
            // ran_on is written under the mutex the test waits with, so the test never reads it
            // half set.
            std::lock_guard<std::mutex> g(m);
            ran_on = std::this_thread::get_id();
            cv.notify_all();
            return action_completed;
        }
        std::mutex m;
        std::condition_variable cv;
        std::thread::id ran_on;
    };
    auto p = std::make_shared<TThreadProbe>();
    register_action(p);
    // The actions run on another thread, so the caller gets 0 rather than a count of what was
    // done.
    EXPECT_EQ(PerformActions("probe", true), 0);
    std::unique_lock<std::mutex> g(p->m);
    // A default thread id means "not run yet". Checking it in the predicate also covers a probe
    // that ran before the wait began, whose notification nobody heard.
    ASSERT_TRUE(p->cv.wait_for(g, std::chrono::seconds(10), [&] { return p->ran_on != std::thread::id(); }));
    EXPECT_NE(p->ran_on, std::this_thread::get_id());
}

TEST(GeneralActions, RegisteredInOrderAndMatching) {
    clear_actions();
    register_general_actions();
    auto actions = registered_actions();
    // The cases below index up to 4, so a shorter list must end the test here instead of being
    // read past its end.
    ASSERT_GE(actions.size(), 5u);
    struct Case {
        size_t index;
        const char* token;
        bool matches;
        const char* why;
    };
    const Case cases[] = {
        {0, "Open", true, "open ignores case"},      {0, " OPEN ", true, "and surrounding blanks"},
        {1, "terminate", true, "terminate second"},  {2, "FormClose", true, "formclose third"},
        {3, "runas", true, "runas fourth"},          {3, "RUNAS", false, "runas is case-sensitive"},
        {4, "show_log", true, "show_log fifth"},     {0, "opened", false, "whole name only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(actions[c.index]->match(c.token), c.matches);
    }
}

TEST(GeneralActions, OpenStartsTheDesktopOpener) {
    clear_actions();
    register_general_actions();
    // A stand-in opener on PATH records what it was given.
    orvid::test::TempDir dir;
    const std::string out = dir.file("opened.txt");
    // The script writes under another name and then renames, so once opened.txt exists its content
    // is complete. printf '%s' adds no newline, which allows an exact comparison.
    orvid::test::write_file(dir.file("xdg-open"), "#!/bin/sh\nprintf '%s' \"$1\" > \"" + out + ".tmp\" && mv \"" + out +
                                                    ".tmp\" \"" + out + "\"\n");
    // write_file does not make the script executable, and without that it could not be started
    // from PATH.
    std::filesystem::permissions(dir.file("xdg-open"), std::filesystem::perms::owner_all);
    orvid::test::ScopedEnv env;
    env.set("PATH", dir.str() + ":" + std::getenv("PATH"));

    auto open = registered_actions()[0];
    // Calling perform directly shows pos, which the runners keep to themselves: the name is
    // consumed even though its parameter is missing.
    std::vector<std::string> tokens{"open"};
    int pos = 0;
    EXPECT_EQ(open->perform(tokens, pos), action_param_invalid) << "open alone";
    EXPECT_EQ(pos, 1);
    // The comma parts the action from its address, while the semicolon stays inside the token. A
    // shell would end the command at it, so its arrival in the file shows that none was involved.
    EXPECT_TRUE(run_action_script("open,https://example.invalid/x?a=1;b", nullptr, nullptr));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The opener is a process of its own and may finish after the script runner has returned, so
    // its file is polled for, at most 10 seconds.
    while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_TRUE(std::filesystem::exists(out));
    EXPECT_EQ(orvid::test::read_file(out), "https://example.invalid/x?a=1;b") << "one argument, no shell";
}

TEST(GeneralActions, FormCloseAndTerminateGoThroughTheHost) {
    clear_actions();
    register_general_actions();
    auto host = std::make_shared<TFakeHost>();
    // Drops any host left registered, so the first case runs with no host and the next with a host
    // that has no form.
    register_application_host(nullptr);
    EXPECT_FALSE(run_action_script("formclose 2", nullptr, nullptr)) << "no active form";
    register_application_host(host);
    EXPECT_FALSE(run_action_script("formclose 2", nullptr, nullptr)) << "still no active form";
    host->form = std::make_shared<TFakeForm>();
    // A number other than 0 becomes the form's modal result, and close() is not called.
    EXPECT_TRUE(run_action_script("formclose 2", nullptr, nullptr));
    EXPECT_EQ(host->form->modal, 2);
    EXPECT_EQ(host->form->close_calls, 0);
    EXPECT_TRUE(run_action_script("formclose x", nullptr, nullptr)) << "not a number counts as 0: close";
    EXPECT_EQ(host->form->close_calls, 1);
    host->form->may_close = false;
    EXPECT_FALSE(run_action_script("formclose 0", nullptr, nullptr)) << "a form that refuses fails the script";

    EXPECT_EQ(PerformActions("terminate", false), 1);
    EXPECT_EQ(host->terminated, 1) << "on the main thread: at once";
    // The new thread's id differs from host->main, so the call is queued instead of run. Joining
    // first makes it certain that the queue is filled before it is read, as the fake host has no
    // lock.
    std::thread([] { shutdown_application(); }).join();
    EXPECT_EQ(host->terminated, 1) << "from another thread: queued";
    ASSERT_EQ(host->queued.size(), 1u);
    // Run and dropped, as the real host does: the queued call holds the host.
    auto queued = std::move(host->queued);
    // Running the stored call by hand plays the main loop's part and brings the count from 1 to 2.
    queued[0]();
    EXPECT_EQ(host->terminated, 2);
    register_application_host(nullptr);
    host->queued.clear();  // the queued call holds the host
}

TEST(GeneralActions, RunasIsRefusedButCompletes) {
    clear_actions();
    register_general_actions();
    orvid::test::TempDir dir;
    const std::string marker = dir.file("ran");
    // Index 3 relies on the registration order that RegisteredInOrderAndMatching checks.
    auto runas = registered_actions()[3];
    std::vector<std::string> tokens{"runas", "touch " + marker};
    int pos = 0;
    EXPECT_EQ(runas->perform(tokens, pos), action_completed);
    // Both the name and its command are consumed, so a runner would not go on to offer the command
    // as an action name.
    EXPECT_EQ(pos, 2);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "elevation is not available: nothing runs";
}
