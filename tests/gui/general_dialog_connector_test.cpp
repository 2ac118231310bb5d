// The general dialog behind the notification queue: notifications for the
// dialog id "TGeneralDialog" shown, counted down, remembered and answered.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <any>
#include <chrono>
#include <functional>

#include "base/type_info.h"
#include "gui/general_dialog_connector.h"
#include "gui/qt_notification_timer.h"
#include "log/notification_queue.h"
#include "offscreen_app.h"
#include "settings/app_settings.h"
#include "settings/settings_internal.h"
#include "support/temp_dir.h"

using namespace orvid;
using namespace orvid::gui;

namespace {

// Runs the event loop until cond holds, so that Qt timers can fire meanwhile. The condition is
// tested before the deadline, so one that already holds succeeds without handling an event. The 20
// ms are only an upper limit for each round.
bool run_until(const std::function<bool()>& cond, int seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Buttons are found by their "modalresult" property, not by caption, because a countdown changes
// the caption. Gives nullptr when no button has that result; most callers click the returned
// pointer directly, so the number must be in the notification's script.
QPushButton* find_button(TGeneralDialog* d, int mr) {
    for (QPushButton* b : d->buttons())
        if (b->property("modalresult").toInt() == mr) return b;
    return nullptr;
}

// Notes the modal result at the moment of completion, so the length of results also shows how many
// times completions ran.
struct Completion : log::INotificationCompletion {
    std::vector<int> results;
    void notification_complete(const log::INotificationInstancePtr& inst) override {
        results.push_back(inst->modal_result());
    }
};

// Each test gets a new form and a new Completion, while the notification service is shared by the
// process: create_general_dialog registers the form there without being handed svc. That is why
// the queue is cleared both before and after a test.
class Connector : public ::testing::Test {
protected:
    void SetUp() override {
        test::offscreen_app();
        install_qt_notification_platform();
        svc = log::notification_service();
        svc->clear_all();
        form = create_general_dialog();
        form->set_open_log_handler([this] { ++open_log_calls; });
        done = std::make_shared<Completion>();
    }
    void TearDown() override {
        // A test that deletes the form itself must set it to nullptr, which makes this delete do
        // nothing.
        delete form;
        svc->clear_all();
    }
    // A notification for the dialog with these buttons.
    log::INotificationInstancePtr notif(const std::string& uid, const std::string& buttons) {
        auto n = log::new_notification(uid, "TGeneralDialog");
        n->build_buttons_from_script(buttons, true);
        // All notifications of one test share done, so results grows across them in the order of
        // their answers.
        n->set_completion_interface(done);
        return n;
    }
    // Pushes and lets the queue hand it to the dialog (one timer tick).
    void push_and_tick(const log::INotificationInstancePtr& n) {
        // A failed assertion here leaves only this helper: the tick is skipped, but the calling
        // test goes on.
        ASSERT_TRUE(svc->PushNotification(n));
        svc->tick();
    }
    std::shared_ptr<log::TnotificationService> svc;
    TGeneralDialog* form = nullptr;
    std::shared_ptr<Completion> done;
    int open_log_calls = 0;
};

TEST_F(Connector, RegisteredForItsDialogIdAndGoneWithItsForm) {
    EXPECT_TRUE(svc->have_connector("TGeneralDialog"));
    auto cnx = general_dialog_connector(form);
    ASSERT_NE(cnx, nullptr);
    EXPECT_EQ(cnx->getdialog_id(), "TGeneralDialog");
    EXPECT_FALSE(cnx->show_dialog(nullptr, nullptr)) << "no notification, nothing taken";
    delete form;
    form = nullptr;
    EXPECT_FALSE(svc->have_connector("TGeneralDialog")) << "the queue forgets a destroyed form";
}

TEST_F(Connector, ModelessShowAnswersWithTheClickedButton) {
    auto n = notif("ask", R"(Yes<modalresult="6">, No<modalresult="7" StyleLookup="ButtonStyleActionNoYuq">)");
    n->dialog_parameters()["title"] = std::string("Convert <b>now</b>?");
    n->dialog_parameters()["body"] = std::string("Two files wait.");
    push_and_tick(n);
    ASSERT_TRUE(form->isVisible());
    // The title's own markup arrives unescaped inside the H1 element, so a title may carry HTML
    // such as the bold word here.
    EXPECT_TRUE(form->HtTitle()->HTMLText().contains("<H1 id=\"diagtitle\">Convert <b>now</b>?</H1>"));
    EXPECT_TRUE(form->HtContent()->HTMLText().contains("<p id=\"diagcontent\">Two files wait.</p>"));
    ASSERT_EQ(form->buttons().size(), 2);
    EXPECT_EQ(form->buttons()[1]->property("styleLookup").toString(), "ButtonStyleActionNoYuq");
    EXPECT_EQ(n->modal_result(), -1) << "no answer while a modeless dialog is open";

    // No events are handled between the click and the checks, so hiding, storing the result,
    // completing and releasing the invoker all have to happen within the click.
    find_button(form, 7)->click();
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(n->modal_result(), 7);
    EXPECT_EQ(n->state(), log::notification_state_presented);
    EXPECT_EQ(done->results, std::vector<int>{7});
    EXPECT_EQ(general_dialog_connector(form)->invoker(), nullptr);
}

TEST_F(Connector, ModalShowRunsUntilAnswered) {
    auto n = notif("modal", R"(Update<modalresult="32">, Close<modalresult="8">)");
    n->set_dialog_flags(log::dialog_flag(log::dialogflag_modal));
    bool was_modal = false;
    // Must be queued before the push, which blocks in the modal dialog's own event loop. The timer
    // fires inside that loop, when the form is already shown, and its click is what lets the push
    // return.
    QTimer::singleShot(0, form, [&] {
        was_modal = form->isModal() && form->isVisible();
        find_button(form, 32)->click();
    });
    push_and_tick(n);  // returns once the modal show has been answered
    EXPECT_TRUE(was_modal);
    EXPECT_EQ(n->modal_result(), 32);
    EXPECT_EQ(done->results, std::vector<int>{32});
    EXPECT_FALSE(form->isVisible());
}

TEST_F(Connector, CountdownThenAutomaticAnswer) {
    auto n = notif("auto", R"(Yes<modalresult="6">, No<modalresult="7">)");
    // Answer 6 after 3 seconds: the caption starts at "Yes(3)", two timer steps bring it to
    // "Yes(1)", and the third step answers.
    n->set_auto_answer(6, 3);
    push_and_tick(n);
    QPushButton* yes = find_button(form, 6);
    ASSERT_NE(yes, nullptr);
    EXPECT_TRUE(form->AutoResultTimer().isActive());
    std::vector<QString> captions{yes->text()};
    for (int i = 0; i < 2; ++i) {
        // Calling the handler directly saves the waiting. The real timer is active too, but it
        // cannot add a step because this loop handles no events.
        form->AutoResultTimerTimer();  // one second of the countdown
        captions.push_back(yes->text());
    }
    EXPECT_EQ(captions, (std::vector<QString>{"Yes(3)", "Yes(2)", "Yes(1)"}));
    EXPECT_TRUE(done->results.empty());
    form->AutoResultTimerTimer();
    EXPECT_EQ(done->results, std::vector<int>{6}) << "answered one second after (1)";
    EXPECT_EQ(n->modal_result(), 6);

    // The next notification, without an automatic answer, has no countdown.
    auto next = notif("plain", R"(Yes<modalresult="6">)");
    // Uses the same form again, so the caption and the timer show that nothing of the earlier
    // countdown is left.
    push_and_tick(next);
    EXPECT_EQ(find_button(form, 6)->text(), "Yes");
    EXPECT_FALSE(form->AutoResultTimer().isActive());
    find_button(form, 6)->click();
}

TEST_F(Connector, CountdownOnTheRealTimer) {
    auto n = notif("timer", R"(Close<modalresult="8">)");
    n->set_auto_answer(8, 1);
    push_and_tick(n);
    EXPECT_EQ(find_button(form, 8)->text(), "Close(1)");
    ASSERT_TRUE(run_until([&] { return !done->results.empty(); }, 10));
    EXPECT_EQ(done->results, std::vector<int>{8});
}

TEST_F(Connector, OpenLogKeepsTheDialogOpen) {
    auto n = notif("failed", R"(Open log<modalresult="52">, Close<modalresult="8">)");
    push_and_tick(n);
    // Result 52 goes to the handler set in SetUp and does not complete the notification; only the
    // later click on 8 does, so results holds a single entry.
    find_button(form, 52)->click();
    EXPECT_EQ(open_log_calls, 1);
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(done->results.empty());
    EXPECT_NE(n->state(), log::notification_state_presented);
    find_button(form, 8)->click();
    EXPECT_EQ(done->results, std::vector<int>{8});
}

// The factors come as std::any and may hold different types. The size follows from 444 by 188 (128
// + 60) at factor 1: factors 2 and 1.5 give 888 by 282, and "1.25" with 1 gives 555 by 188. The
// last case also shows that the height factor of the case before is not kept.
TEST_F(Connector, ParametersMissingOrScaled) {
    struct Case {
        std::any sx, sy;
        double want_sx, want_sy;
        const char* why;
    };
    const Case cases[] = {
        {std::any(), std::any(), 1, 1, "no scale given: factor 1"},
        {std::any(2.0), std::any(1.5f), 2, 1.5, "double and float factors"},
        {std::any(std::string("1.25")), std::any(int(1)), 1.25, 1, "text and integer factors"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto n = notif("scaled", R"(OK<modalresult="1">)");
        // An empty value leaves the key out altogether, so the first case tests missing parameters
        // and not empty ones.
        if (c.sx.has_value()) n->dialog_parameters()["scale_x"] = c.sx;
        if (c.sy.has_value()) n->dialog_parameters()["scale_y"] = c.sy;
        push_and_tick(n);
        EXPECT_TRUE(form->HtTitle()->HTMLText().isEmpty());
        EXPECT_TRUE(form->HtContent()->HTMLText().isEmpty());
        EXPECT_EQ(form->height(), static_cast<int>(std::lround((128 + 60) * c.want_sy)))
            << "without a body the content keeps its minimum height";
        EXPECT_EQ(form->width(), static_cast<int>(std::lround(444 * c.want_sx)));
        // Answering closes the dialog, which frees the shared form for the next case.
        find_button(form, 1)->click();
    }
}

TEST_F(Connector, ClosedByTheServiceCompletesTheShow) {
    auto n = notif("closing", R"(OK<modalresult="1">)");
    push_and_tick(n);
    ASSERT_TRUE(form->isVisible());
    // Closes through the connector without any button, and the completion must still run exactly
    // once. Which result it reports is left open here.
    EXPECT_TRUE(general_dialog_connector(form)->close_dialog(true));
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(done->results.size(), 1u);
    EXPECT_EQ(n->state(), log::notification_state_presented);
}

// The remember setting: a stored non-zero answer answers at once without a
// window; a ticked "Remember my choice" stores the answer.
TEST_F(Connector, RememberedAnswer) {
    test::TempDir dir;
    auto store = settings::new_app_settings();
    store->build_settings(dir.file("settings.json"), [](const settings::IAppSettingsPtr& s, int32_t& rev) {
        auto r = s->setting_create("remember_overwrite", base::type_info_of<int32_t>());
        // The default 0 stands for no remembered answer, so the first notification below has to
        // show the dialog.
        r->setting_preset()->preset_default(base::TValue::from(int32_t(0)), "");
        rev = 1;
    });
    // The lookup that follows needs the built settings, so the test waits for them, at most 10
    // seconds.
    ASSERT_TRUE(store->wait_built(10000));
    settings::IAppSettingPtr opt;
    ASSERT_TRUE(store->setting_find("remember_overwrite", opt));

    auto first = notif("ask1", R"(Yes<modalresult="6">, No<modalresult="7">)");
    // The notification carries the setting object itself, not its value: the dialog can read the
    // remembered answer from it and write the new one back.
    first->dialog_parameters()["ioption"] = opt;
    push_and_tick(first);
    ASSERT_TRUE(form->isVisible()) << "nothing remembered yet";
    // The box has to be ticked before the click, since the click is what stores the answer.
    form->CheckBoxAlwayz()->setChecked(true);
    find_button(form, 7)->click();
    EXPECT_EQ(opt->current_value()->as_integer(), 7) << "the ticked choice is stored";

    auto second = notif("ask2", R"(Yes<modalresult="6">, No<modalresult="7">)");
    second->dialog_parameters()["ioption"] = opt;
    // With 7 stored, the tick alone answers the notification: no button is clicked, yet results
    // gains a second 7.
    push_and_tick(second);
    EXPECT_FALSE(form->isVisible()) << "a remembered answer shows nothing";
    EXPECT_EQ(second->modal_result(), 7);
    EXPECT_EQ(done->results, (std::vector<int>{7, 7})) << "the completion still runs";
    EXPECT_EQ(second->state(), log::notification_state_presented);
}

}  // namespace
