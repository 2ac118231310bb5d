/*
 * Runs a notification service against a hand-operated platform and a recording connector, so that
 * each test decides when a timer tick, a posted call or the loss of a form happens. Starting the
 * service hands its timer handler to the platform; a push queues a notification, a tick lets the
 * service give one to a connector, and closing it sends the answer back through the completion
 * event kept from that moment. The tests compare the recorded uids with the expected order. Exit
 * steps and the terminator are set through free functions and outlive a service, so tests that set
 * them clear them again. The last test needs no service and checks a notification instance alone.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/highres_time.h"
#include "log/notification_queue.h"

using namespace orvid::log;

namespace {

// A platform without a toolkit: the test drives the ticks itself.
class ManualPlatform : public INotificationPlatform {
public:
    // There is one slot for a handler, so a second timer would replace the first. The id is
    // therefore a constant, and destroy_timer can ignore the one it gets.
    uint64_t create_timer(uint32_t interval_ms, std::function<void()> handler) override {
        interval = interval_ms;
        tick = std::move(handler);
        return 1;
    }
    // Emptying the handler lets a test see that the timer was given up. Calling tick after this
    // would throw std::bad_function_call.
    void destroy_timer(uint64_t) override { tick = nullptr; }
    // The GUI thread is the one that constructed the platform, which is the thread running the
    // test.
    bool is_gui_thread() override { return std::this_thread::get_id() == gui; }
    // Calls are only collected; nothing runs until the test invokes them. The vector has no lock,
    // so a test must join its worker before reading it.
    void post_to_gui_thread(std::function<void()> call) override { posted.push_back(std::move(call)); }
    // Each call replaces the callback, so freed belongs to the connector watched last. The
    // returned token is a plain non-null object: releasing it does not clear freed.
    std::shared_ptr<void> watch_connector(const InotificationGuiConnectorPtr&, std::function<void()> f) override {
        freed = std::move(f);
        return std::make_shared<int>(0);
    }
    std::thread::id gui = std::this_thread::get_id();
    uint32_t interval = 0;
    std::function<void()> tick;
    std::function<void()> freed;
    std::vector<std::function<void()>> posted;
};

class Connector : public InotificationGuiConnector {
public:
    explicit Connector(std::string id) : id_(std::move(id)) {}
    std::string getdialog_id() override { return id_; }
    // Returns at once and keeps the completion event, so the dialog counts as open until
    // close_first runs. The uid stays in shown after the close, which makes shown a history and
    // open the current state.
    bool show_dialog(const INotificationInstancePtr& inst, TOnCompleteNotifEvent done) override {
        shown.push_back(inst->uid());
        open.push_back({inst, std::move(done)});
        return true;
    }
    bool close_dialog(bool) override { return true; }
    void update_dialog(const std::shared_ptr<void>&, std::string_view) override {}
    // Closes the oldest open dialog; open must not be empty. The pair is copied out first because
    // the erase destroys the element, and it is erased before done runs so that the list is
    // already right if the callback opens another dialog. The answer is set before done, since the
    // receiver reads it from the instance.
    void close_first(int32_t answer) {
        auto [inst, done] = open.front();
        open.erase(open.begin());
        inst->set_modal_result(answer);
        done(inst);
    }
    std::string id_;
    std::vector<std::string> shown;
    std::vector<std::pair<INotificationInstancePtr, TOnCompleteNotifEvent>> open;
};

// The platform is declared before the service because members are initialised in that order and
// the service is constructed from it.
struct Fixture {
    std::shared_ptr<ManualPlatform> platform = std::make_shared<ManualPlatform>();
    std::shared_ptr<TnotificationService> svc = std::make_shared<TnotificationService>(platform);
    std::shared_ptr<Connector> general = std::make_shared<Connector>("TGeneralDialog");
    Fixture() {
        svc->RegisterGuiConnector(general);
        svc->start();
    }
    // Expects the push to be accepted, so tests of refused pushes call PushNotification
    // themselves. The flags are set before the push because acceptance depends on them. The
    // instance is returned so that a test can still change it before the next tick.
    INotificationInstancePtr push(const std::string& uid, SDialogFlags flags = 0, const char* id = "TGeneralDialog") {
        auto n = new_notification(uid, id);
        n->set_dialog_flags(flags);
        EXPECT_TRUE(svc->PushNotification(n)) << uid;
        return n;
    }
};

}  // namespace

// Queues four notifications of which two can be shown at first: "later" has a time ahead and
// "elsewhere" names an id without a connector. Neither may block "b", which stands behind them.
TEST(NotificationQueue, TimerTicksShowOneDialogAtATimeInPushOrder) {
    Fixture f;
    ASSERT_TRUE(f.platform->tick);
    EXPECT_EQ(f.platform->interval, 1000u);
    auto a = f.push("a");
    auto later = f.push("later");
    // Set after the push and still respected by the ticks below: the show time counts when a tick
    // looks for a candidate, not when the notification is queued.
    later->set_show_time(orvid::base::local_datetime_now() + 1.0);
    auto elsewhere = f.push("elsewhere", 0, "TargetFileChoice");
    auto b = f.push("b");
    f.platform->tick();
    EXPECT_EQ(f.general->shown, (std::vector<std::string>{"a"}));
    f.platform->tick();
    EXPECT_EQ(f.general->shown.size(), 1u) << "nothing while a dialog is shown";
    // The close reaches the service through the completion event, which is what lets the next tick
    // go on to "b".
    f.general->close_first(6);
    EXPECT_EQ(a->state(), notification_state_presented);
    EXPECT_GT(a->close_time(), 0.0);
    f.platform->tick();
    EXPECT_EQ(f.general->shown, (std::vector<std::string>{"a", "b"})) << "future and connector-less ones wait";
    f.general->close_first(1);
    f.platform->tick();
    // Four were pushed, and "a" and "b" left the queue when shown, so "later" and "elsewhere"
    // remain even after a further tick.
    EXPECT_EQ(f.svc->queued_count(), 2u);
    auto choice = std::make_shared<Connector>("TargetFileChoice");
    // The connector arrives after the notification that needs it. The next tick matches them by
    // id, while "later" is still held back by its time.
    f.svc->RegisterGuiConnector(choice);
    f.platform->tick();
    EXPECT_EQ(choice->shown, (std::vector<std::string>{"elsewhere"}));
    f.svc->stop();
    EXPECT_FALSE(f.platform->tick);
}

// A refused push returns false and does not throw. The show-once flag is judged against the
// notifications still queued, so the same instance can be refused first and accepted later.
TEST(NotificationQueue, PushRefusals) {
    Fixture f;
    EXPECT_FALSE(f.svc->PushNotification(nullptr));
    f.push("once", dialog_flag(dialogflag_showonce));
    auto dup = new_notification("once", "TGeneralDialog");
    dup->set_dialog_flags(dialog_flag(dialogflag_showonce));
    EXPECT_FALSE(f.svc->PushNotification(dup)) << "same uid still queued";
    auto other_case = new_notification("ONCE", "TGeneralDialog");
    other_case->set_dialog_flags(dialog_flag(dialogflag_showonce));
    EXPECT_TRUE(f.svc->PushNotification(other_case)) << "uids compare exactly";
    // Moves "once" from the queue to the connector. Its dialog remains open, yet the uid is free
    // again.
    f.platform->tick();
    EXPECT_TRUE(f.svc->PushNotification(dup)) << "the first left the queue when shown";

    // The dialog of "once" was never closed, so this immediate notification meets an open dialog
    // and also names an id that no connector has.
    auto imm = new_notification("imm", "Nobody");
    imm->set_dialog_flags(dialog_flag(Dialogflag_immediate));
    EXPECT_FALSE(f.svc->PushNotification(imm)) << "immediate with no connector while a dialog shows";
}

// An immediate notification does not wait for the queue, but it must not touch the GUI from a
// worker. The push succeeds there and leaves the showing to a call posted to the GUI thread.
TEST(NotificationQueue, ImmediateFromAWorkerIsShownOnTheGuiThread) {
    Fixture f;
    f.push("first");
    f.platform->tick();
    auto imm = new_notification("imm", "TGeneralDialog");
    imm->set_dialog_flags(dialog_flag(Dialogflag_immediate));
    bool pushed = false;
    // The join comes before any check, because pushed and the platform's lists are written by the
    // worker without a lock.
    std::thread([&] { pushed = f.svc->PushNotification(imm); }).join();
    EXPECT_TRUE(pushed);
    EXPECT_EQ(f.general->shown.size(), 1u) << "not shown on the worker";
    ASSERT_EQ(f.platform->posted.size(), 1u);
    // Plays the GUI thread's message loop. "first" is still open, so the immediate dialog appears
    // beside it and not after it.
    f.platform->posted[0]();
    EXPECT_EQ(f.general->shown, (std::vector<std::string>{"first", "imm"}));
    f.general->close_first(1);  // the queued one closes ...
    f.general->close_first(1);  // ... and the immediate one: it never held the queue
    EXPECT_EQ(f.svc->active_connector(), nullptr);
}

// A deferred call runs at once when no dialog is active. Otherwise it waits for a tick that finds
// none, so the close alone does not run it.
TEST(NotificationQueue, DeferredCallsRunOnTheFirstTickAfterTheClose) {
    Fixture f;
    int calls = 0;
    f.svc->call_when_none_active([&] { ++calls; });
    EXPECT_EQ(calls, 1) << "nothing shown: at once";
    f.push("d");
    f.platform->tick();
    f.svc->call_when_none_active([&] { ++calls; });
    // The dialog is still open at this tick, so the count must stay at 1.
    f.platform->tick();
    EXPECT_EQ(calls, 1);
    f.general->close_first(1);
    EXPECT_EQ(calls, 1) << "not at the close itself";
    f.platform->tick();
    EXPECT_EQ(calls, 2);
}

// Follows a shutdown flag from the closed dialog to its two outcomes: a registered manager that
// accepts takes over, and without one the exit steps run and the terminator gets code 0.
TEST(NotificationQueue, ShutdownFlagsTakeTheOrderlyExitPath) {
    std::vector<std::string> order;
    std::vector<int> exits;
    set_orderly_exit_terminator([&](int code) { exits.push_back(code); });
    const int s1 = add_orderly_exit_step([&] { order.push_back("flush logs"); });
    // Placed between two working steps on purpose. In reverse order s3 runs, s2 throws and s1 must
    // still run, which gives "stop conversions" and then "flush logs".
    const int s2 = add_orderly_exit_step([&] { throw std::runtime_error("settings failed"); });
    const int s3 = add_orderly_exit_step([&] { order.push_back("stop conversions"); });

    struct Manager : IAppShutdown {
        bool answer = false;
        std::vector<bool> restarts;
        bool shutdown_app(bool restart, std::string_view) override {
            restarts.push_back(restart);
            return answer;
        }
    };
    Fixture f;
    // No manager.
    f.push("bye", dialog_flag(dialogflag_shutdownAppOnClose));
    f.platform->tick();
    f.general->close_first(1);
    EXPECT_EQ(order, (std::vector<std::string>{"stop conversions", "flush logs"})) << "reverse order, past a failure";
    EXPECT_EQ(exits, std::vector<int>{0});

    // A manager that accepts, used once; then a refusing one.
    auto m = std::make_shared<Manager>();
    m->answer = true;
    // The manager accepts, so the terminator is not called and exits stays at the one entry from
    // the first part.
    f.svc->RegisterShutdownManager(m);
    f.push("restart", dialog_flag(dialogflag_RestartAppOnClose));
    f.platform->tick();
    f.general->close_first(1);
    EXPECT_EQ(m->restarts, std::vector<bool>{true});
    EXPECT_EQ(exits.size(), 1u);
    // The registration was used up by the restart above. This close goes through the exit steps
    // again and brings exits to 2.
    f.push("again", dialog_flag(dialogflag_shutdownAppOnClose));
    f.platform->tick();
    f.general->close_first(1);
    EXPECT_EQ(m->restarts.size(), 1u) << "the manager is used once";
    EXPECT_EQ(exits.size(), 2u);

    // The steps and the terminator capture this test's local vectors by reference, so they must be
    // removed before those go out of scope.
    remove_orderly_exit_step(s1);
    remove_orderly_exit_step(s2);
    remove_orderly_exit_step(s3);
    set_orderly_exit_terminator(nullptr);
}

// Failing to show a dialog must count as an answer, or one broken form would hold up everything
// behind it. Both ways of failing, a false result and an exception, have to lead to the same
// outcome.
TEST(NotificationQueue, DialogThatCannotBeShownIsAnsweredByDefaultAndTheQueueMovesOn) {
    // A connector whose form is gone answers false; another one raises.
    struct Failing : Connector {
        explicit Failing(bool raise) : Connector("TargetFileChoice"), raise_(raise) {}
        // Records the uid before it fails, which proves that the service tried. The completion
        // event is dropped, so the notification can only be completed by the service itself.
        bool show_dialog(const INotificationInstancePtr& inst, TOnCompleteNotifEvent) override {
            shown.push_back(inst->uid());
            if (raise_) throw std::runtime_error("form destroyed");
            return false;
        }
        bool raise_;
    };
    for (bool raise : {false, true}) {
        SCOPED_TRACE(raise ? "the connector raises" : "the connector answers false");
        Fixture f;
        auto failing = std::make_shared<Failing>(raise);
        f.svc->RegisterGuiConnector(failing);
        std::vector<std::string> completed;
        // Carries the shutdown flag so that the test can tell a default answer from a real close:
        // exits must stay empty.
        auto ask = f.push("file_overwrite", dialog_flag(dialogflag_shutdownAppOnClose), "TargetFileChoice");
        ask->set_modal_result(7);
        ask->set_completion_callback([&](const INotificationInstancePtr& i) { completed.push_back(i->uid()); });
        auto timed = f.push("auto", 0, "TargetFileChoice");
        // Answer 6 with a delay of 10. No time passes in this test, so the answer is taken because
        // showing failed and not because the delay ran out.
        timed->set_auto_answer(6, 10);
        timed->set_completion_callback([&](const INotificationInstancePtr& i) { completed.push_back(i->uid()); });
        f.push("next");
        std::vector<int> exits;
        set_orderly_exit_terminator([&](int code) { exits.push_back(code); });

        f.platform->tick();
        EXPECT_EQ(failing->shown, std::vector<std::string>{"file_overwrite"});
        EXPECT_EQ(ask->state(), notification_state_presented);
        EXPECT_EQ(ask->modal_result(), 7) << "the answer it held is its default";
        EXPECT_FALSE(f.svc->active_connector()) << "nothing is being shown";
        EXPECT_TRUE(exits.empty()) << "a dialog nobody saw does not end the program";
        // Each tick handles one notification: the first fails on "file_overwrite", this one on
        // "auto", and the third reaches "next" on the working connector.
        f.platform->tick();
        EXPECT_EQ(timed->state(), notification_state_presented);
        EXPECT_EQ(timed->modal_result(), 6) << "its automatic answer";
        f.platform->tick();
        EXPECT_EQ(f.general->shown, std::vector<std::string>{"next"}) << "the queue stalled";
        EXPECT_EQ(completed, (std::vector<std::string>{"file_overwrite", "auto"}));
        set_orderly_exit_terminator(nullptr);
    }
}

// When a form vanishes with its dialog open, no answer will come from it. The service has to
// complete the notification itself and release the queue.
TEST(NotificationQueue, FormDestroyedWhileShowingFreesTheQueue) {
    Fixture f;
    auto first = f.push("first");
    first->set_auto_answer(2, 5);
    f.push("second");
    f.platform->tick();
    ASSERT_EQ(f.general->shown, std::vector<std::string>{"first"});
    ASSERT_TRUE(f.platform->freed);
    // Only one connector is registered so far, so this callback is the general one's. "first" then
    // ends with its automatic answer 2.
    f.platform->freed();  // the general dialog's form is destroyed with the dialog open
    EXPECT_FALSE(f.svc->active_connector()) << "connector_freed clears the current connector";
    EXPECT_EQ(first->state(), notification_state_presented);
    EXPECT_EQ(first->modal_result(), 2);
    // "second" names the same id and waits for a connector; a new one under that id is enough to
    // show it.
    auto again = std::make_shared<Connector>("TGeneralDialog");
    f.svc->RegisterGuiConnector(again);
    f.platform->tick();
    EXPECT_EQ(again->shown, std::vector<std::string>{"second"});
    // The old form's late close of the first dialog frees nothing.
    f.general->close_first(1);
    InotificationGuiConnectorPtr active;
    EXPECT_TRUE(f.svc->is_active("TGeneralDialog", active));
}

// One connector counts per dialog id. A later registration replaces the earlier one, and the
// earlier one does not come back when the later one is gone.
TEST(NotificationQueue, ConnectorRegistry) {
    Fixture f;
    auto second = std::make_shared<Connector>("TGeneralDialog");
    EXPECT_FALSE(f.svc->RegisterGuiConnector(nullptr));
    EXPECT_TRUE(f.svc->RegisterGuiConnector(second));
    f.push("x");
    f.platform->tick();
    EXPECT_TRUE(f.general->shown.empty()) << "the newest connector wins";
    EXPECT_EQ(second->shown.size(), 1u);
    orvid::log::InotificationGuiConnectorPtr active;
    EXPECT_TRUE(f.svc->is_active("TGeneralDialog", active));
    EXPECT_EQ(active, second);
    EXPECT_FALSE(f.svc->is_active("TargetFileChoice", active));
    ASSERT_TRUE(f.platform->freed);
    // The callback kept last is that of the second connector, so this removes the second one, and
    // unregistering it afterwards finds nothing.
    f.platform->freed();  // the form behind it is destroyed
    EXPECT_FALSE(f.svc->have_connector("TGeneralDialog"));
    EXPECT_FALSE(f.svc->UnregisterGuiConnector(second));
    f.svc->RegisterGuiConnector(f.general);
    EXPECT_TRUE(f.svc->UnregisterGuiConnector(f.general));
    EXPECT_FALSE(f.svc->have_connector("TGeneralDialog"));
}

// Covers the instance without a service: how buttons are keyed and written as script, what a
// message dialog sets up, and when the completion callbacks fire.
TEST(NotificationInstance, ButtonsStatesAndCallbacks) {
    auto n = new_notification("u", "TGeneralDialog");
    EXPECT_EQ(n->state(), notification_state_empty);
    auto b1 = n->add_standard_button(6, "", "say yes");
    // The modal result is the key. This call returns the existing button, and the script below
    // shows that neither its style nor its hint was changed.
    auto b2 = n->add_standard_button(6, "other", "");
    EXPECT_EQ(n->dialog_buttons().size(), 1u) << "one button per modal result";
    EXPECT_EQ(b2.Caption, "Yes");
    EXPECT_EQ(n->dialog_buttons().GetScript(), "Yes<modalresult=\"6\" hint=\"say yes\">");
    n->add_standard_button(52, "S", "");
    n->add_standard_button(99, "", "");
    EXPECT_EQ(n->dialog_buttons()[1].GetScript(), "Open log<modalresult=\"52\" StyleLookup=\"S\">");
    EXPECT_EQ(n->dialog_buttons()[2].Caption, "") << "outside the table: no caption";

    struct Remember : INotificationRememberOption {
        int32_t GetAsInteger() override { return 7; }
    };
    // The mask is given as Cancel, OK, No, Yes but the buttons come out as Yes, No, Ok, Cancel, so
    // the order of the flags has no effect. The three buttons added above are replaced.
    n->build_message_dialog("T", "B", mtWarning, msg_button(mbCancel) | msg_button(mbOK) | msg_button(mbNo) | msg_button(mbYes),
                            std::make_shared<Remember>());
    EXPECT_EQ(n->dialog_buttons().GetScript(),
              "Yes<modalresult=\"6\">,No<modalresult=\"7\" StyleLookup=\"ButtonStyleActionNoYuq\">,"
              "Ok<modalresult=\"1\">,Cancel<modalresult=\"2\" StyleLookup=\"ButtonStyleActionNoYuq\">");
    EXPECT_EQ(n->dialog_flags(), dialog_flag(dialogflag_modal) | dialog_flag(dialogflag_remember_enabled));
    // The 7 comes from the remember option, which becomes the answer the dialog starts with.
    EXPECT_EQ(n->modal_result(), 7);
    // any_cast needs the exact stored type, so the body must be held as std::string; a character
    // pointer would throw here.
    EXPECT_EQ(std::any_cast<std::string>(n->dialog_parameters().at("body")), "B");
    EXPECT_TRUE(n->dialog_parameters().count("ioption"));
    // The four message buttons are gone afterwards and only the scripted one is left. The script
    // may give the modal result without quotes.
    EXPECT_TRUE(n->build_buttons_from_script("A<modalresult=3>", true));
    EXPECT_EQ(n->dialog_buttons().size(), 1u);

    int32_t mr = 0;
    uint32_t delay = 0;
    EXPECT_FALSE(n->have_auto_answer(mr, delay));
    n->set_auto_answer(2, 30);
    EXPECT_TRUE(n->have_auto_answer(mr, delay));
    EXPECT_EQ(mr, 2);
    EXPECT_EQ(delay, 30u);

    struct Intf : INotificationCompletion {
        int calls = 0;
        void notification_complete(const INotificationInstancePtr&) override { ++calls; }
    };
    auto intf = std::make_shared<Intf>();
    int cb_calls = 0;
    // Adds 1 only when the instance passed in is this one, so the count also checks the argument.
    n->set_completion_callback([&](const INotificationInstancePtr& i) { cb_calls += i->uid() == "u"; });
    n->set_completion_interface(intf);
    // set_state belongs to the internal interface, which the same object implements.
    auto internal = std::dynamic_pointer_cast<INotificationInstanceInternal>(n);
    // The change from empty to showing fires the callback and the interface once each and sets the
    // presentation time. The second call finds the state unchanged.
    internal->set_state(notification_state_showing);
    internal->set_state(notification_state_showing);
    EXPECT_EQ(cb_calls, 1) << "a repeated state fires nothing";
    EXPECT_EQ(intf->calls, 1);
    EXPECT_GT(n->presentation_time(), 0.0);
}
