// The conversion row over a fake task: the state view for every state, the
// progress clamp, the size and quality controls, the final-name edit, the
// buttons and the removal from the list.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QComboBox>
#include <QStandardItemModel>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <tuple>

#include "fake_gui_task.h"
#include "fs/as_nobody.h"
#include "gui/conversion_list_item.h"
#include "gui/window_scale.h"
#include "offscreen_app.h"
#include "support/temp_dir.h"
#include "support/thread_end_probe.h"
#include "window_failures.h"

using namespace orvid;
using namespace orvid::gui;
using orvid::test::FakeGuiTask;
namespace eng = orvid::engine;

namespace {

ffmpeg::TFFconv_video_output video_out(ffmpeg::evideo_codec c) {
    ffmpeg::TFFconv_video_output v;
    v.enabled = true;
    v.video_codec = c;
    v.video_width = 1920;
    v.video_height = 1080;
    v.video_fps = "25/1";
    v.rate_control.preset_video_limits(c, 1920, 1080);
    return v;
}

ffmpeg::TFFconv_audio_output audio_out(ffmpeg::eaudio_codec c, int32_t channels) {
    ffmpeg::TFFconv_audio_output a;
    a.enabled = true;
    a.audio_codec = c;
    a.audio_channels = channels;
    a.audio_samplerate = 48000;
    a.rate_control.preset_audio_limits(c, channels, 48000);
    return a;
}

std::shared_ptr<FakeGuiTask> mp4_task() {
    auto t = std::make_shared<FakeGuiTask>();
    t->id = "0123456789abcdef0123456789abcdef";
    t->settings.init();
    t->settings.profile = settings::econvert_profiles::mp4_safe;
    t->settings.final_name = "holiday";
    t->settings.final_ext = ".mp4";
    t->settings.source_duration = 100;
    t->settings.out_videos = {video_out(ffmpeg::evideo_codec::avc)};
    t->settings.out_audios = {audio_out(ffmpeg::eaudio_codec::ac3, 2)};
    t->duration = 3725;  // 01:02:05
    return t;
}

struct ItemFixture : ::testing::Test {
    void SetUp() override {
        orvid::test::offscreen_app();
        list = std::make_unique<QListWidget>();
        list->resize(900, 400);
        TVexaItem::set_file_opener([this](const std::string& p) { opened.push_back(p); });
    }
    void TearDown() override { TVexaItem::set_file_opener(nullptr); }
    TVexaItem* make(const std::shared_ptr<FakeGuiTask>& t) {
        auto* item = new TVexaItem(t, nullptr);
        item->AddToListbox(list.get());
        return item;
    }
    std::unique_ptr<QListWidget> list;
    std::vector<std::string> opened;
};

constexpr int8_t _ = -1;
const char* const kParts[] = {"AniIndicatorPending", "ErrorLayer",   "SvgWaitForThumb", "SvgUnknownFormat",
                              "SvgNoVideoTrack",     "ImageThumb",   "ButtonGo",        "ButtonRemove",
                              "LayoutSettings",      "FinalNameEdit"};

// What the ready task offers.
enum class Media { video, audio, nothing };

struct StateCase {
    eng::EconversionTaskState state;
    Media media;
    int8_t visible[10];  // in kParts order; -1: the state leaves it as it was
    int progress;        // -1: unchanged
    int8_t timer;        // -1: unchanged
    const char* go_style;
    const char* go_hint;
    const char* remove_style;
    const char* remove_hint;
    const char* detail;  // every state says something of its own
};

}  // namespace

// Every state of the table, applied over two opposite starting looks so that
// a part the state leaves alone is seen to keep either look, and a detail
// line that no state may leave as it was.
TEST_F(ItemFixture, StateViewTable) {
    const char* del = "Delete this conversion task";
    const auto V = Media::video;
    const StateCase cases[] = {
        {eng::task_new, V, {1, 0, 0, 0, 0, 0, 0, 0, 0, _}, _, _, nullptr, nullptr, nullptr, nullptr,
         "ready to parse information"},
        {eng::task_probe_queued, V, {1, _, 1, 0, 0, 0, 0, 0, 0, _}, _, _, nullptr, nullptr, nullptr, nullptr,
         "Please wait ..."},
        {eng::task_probing, V, {1, _, _, _, _, _, 0, 0, 0, _}, _, _, nullptr, nullptr, nullptr, nullptr,
         "Please wait, parsing the source ..."},
        // A failed analysis can be tried again.
        {eng::task_probe_failed, V, {0, 1, 0, 1, 0, 0, 1, 1, 0, 1}, _, _, "ItemButtonStyleGo",
         "Analyse the source again", nullptr, del, "Source analysis failed"},
        {eng::task_probe_no_media, V, {0, 1, 0, 1, 0, 0, 0, 1, 0, 1}, _, _, nullptr, nullptr, nullptr, del,
         "No audio or video content found in this source"},
        {eng::task_ready, V, {0, 0, 0, 0, 0, 1, 1, 1, 1, _}, 0, _, "ItemButtonStyleGo", "Start conversion", nullptr,
         del, "01:02:05 -> mp4 Video: H.264 1920x1080, 25.00 Fps."},
        // An audio-only source: its name, its audio summary and the start button.
        {eng::task_ready, Media::audio, {0, 0, 0, 0, 1, 0, 1, 1, 1, 1}, 0, _, "ItemButtonStyleGo", "Start conversion",
         nullptr, del, "01:02:05 -> mp4 Audio: AC3, 2 Channels, 48000 Hz"},
        // Nothing the profile can take: an error look, another profile can be chosen.
        {eng::task_ready, Media::nothing, {0, 1, 0, 0, 1, 0, 0, 1, 1, 1}, 0, _, nullptr, nullptr, nullptr, del,
         "No stream of this source can be converted to the chosen profile"},
        {eng::task_convert_queued, V, {_, 0, _, _, 0, 1, 1, 0, 0, _}, 0, _, "ItemButtonStyleWait", "Stop conversion",
         nullptr, nullptr, "Please wait: maximum number of simultaneous conversion reached ..."},
        {eng::task_converting, V, {0, 0, _, _, 0, 1, 1, 1, 0, _}, _, 1, "ItemButtonStyleStop", "Stop conversion",
         "ItemSmallButtonStylePlay", "Try to play the converted file as it is being worked on", "Conversion started"},
        {eng::task_convert_paused, V, {0, 0, _, _, 0, 1, 1, 1, _, _}, _, _, nullptr, "Resume conversion", nullptr,
         "Stop this conversion and remove the task", "Conversion paused"},
        {eng::task_convert_failed, V, {0, 1, _, _, 0, 1, 1, 1, 1, _}, _, 0, "ItemButtonStyleGo",
         "Retry the conversion", "ItemSmallButtonStyleClose", del, "Conversion failed: User cancelled"},
        {eng::task_converted, V, {0, 0, _, _, 0, 1, 0, 0, 1, _}, 100, 0, nullptr, nullptr, nullptr, nullptr,
         "Conversion done, finalizing ..."},
        // Finalising has its own look: busy, nothing to start or stop, no
        // settings, the refresh timer on (for a copy of the output).
        {eng::task_finalizing, V, {1, 0, _, _, 0, 1, 0, 0, 0, _}, 100, 1, nullptr, nullptr, nullptr, nullptr,
         "Conversion done, finalizing ..."},
        {eng::task_done, V, {0, 0, _, _, 0, 1, 1, 1, 1, _}, 100, 0, "ItemButtonStylePlay", "Play the converted video",
         "ItemSmallButtonStyleClose", del, "Conversion completed"},
        // Given up (the reason of every case here): the output is gone and
        // the start button converts again.
        {eng::task_finalize_failed, V, {0, 1, _, _, 0, 1, 1, 1, 1, _}, 0, 0, "ItemButtonStyleGo",
         "Retry the conversion", "ItemSmallButtonStyleClose", del, "Finalisation failed: User gave up"},
        // A sound row keeps the no-video icon in its place after the ready
        // state, also when the row is made in a later state (a restart).
        {eng::task_converting, Media::audio, {0, 0, _, _, 1, 1, 1, 1, 0, _}, _, 1, "ItemButtonStyleStop",
         "Stop conversion", "ItemSmallButtonStylePlay", "Try to play the converted file as it is being worked on",
         "Conversion started"},
        {eng::task_done, Media::audio, {0, 0, _, _, 1, 1, 1, 1, 1, _}, 100, 0, "ItemButtonStylePlay",
         "Play the converted video", "ItemSmallButtonStyleClose", del, "Conversion completed"},
        {eng::task_invalid, V, {0, 1, _, _, _, _, 0, 1, 0, 1}, 0, 0, nullptr, nullptr, "ItemSmallButtonStyleClose", del,
         "Generic error encountered"},
    };
    for (const auto& c : cases) {
        for (bool start_on : {true, false}) {
            SCOPED_TRACE(testing::Message() << "state " << int(c.state) << " media " << int(c.media)
                                            << (start_on ? ", parts on before" : ", parts off before"));
            auto t = mp4_task();
            t->video = c.media == Media::video;
            if (c.media != Media::video) t->settings.out_videos.clear();
            if (c.media == Media::nothing) t->settings.out_audios.clear();
            t->reason = gui::ETaskStopReason::user_request;
            t->auth = std::make_shared<orvid::test::FakeAuth>();
            t->auth->state = 0;
            t->auth->message = "Please wait: maximum number of simultaneous conversion reached ...";
            TVexaItem* item = make(t);
            for (const char* p : kParts) item->SetStyleData(QString(p) + ".Visible", start_on);
            item->SetStyleData("TimerUpdate.Enabled", start_on);
            item->SetStyleData("ProgressBarDL.Value", 42);
            item->SetStyleData("ButtonGo.StyleLookup", "Marker");
            item->SetStyleData("ButtonGo.Hint", "marker");
            item->SetStyleData("ButtonRemove.StyleLookup", "Marker");
            item->SetStyleData("ButtonRemove.Hint", "marker");
            item->SetStyleData("LabelDetail.Text", "marker");

            t->state = c.state;
            item->DoTaskStateChanged();

            for (size_t i = 0; i < std::size(kParts); ++i) {
                const bool want = c.visible[i] < 0 ? start_on : c.visible[i] == 1;
                EXPECT_EQ(item->StylesData(QString(kParts[i]) + ".Visible").toBool(), want) << kParts[i];
            }
            EXPECT_EQ(item->StylesData("ProgressBarDL.Value").toInt(), c.progress < 0 ? 42 : c.progress);
            EXPECT_EQ(item->StylesData("TimerUpdate.Enabled").toBool(), c.timer < 0 ? start_on : c.timer == 1);
            EXPECT_EQ(item->StylesData("ButtonGo.StyleLookup").toString(), c.go_style ? c.go_style : "Marker");
            EXPECT_EQ(item->StylesData("ButtonGo.Hint").toString(), c.go_hint ? c.go_hint : "marker");
            EXPECT_EQ(item->StylesData("ButtonRemove.StyleLookup").toString(),
                      c.remove_style ? c.remove_style : "Marker");
            EXPECT_EQ(item->StylesData("ButtonRemove.Hint").toString(), c.remove_hint ? c.remove_hint : "marker");
            EXPECT_EQ(item->StylesData("LabelDetail.Text").toString().toStdString(), c.detail);
            item->element_as<QTimer>("TimerUpdate")->stop();
        }
    }
}

// The detail line names what happened: the stop reason of a failed
// conversion, the task's own reason for a failed probe, the folder a done
// task's file went to (with its path as the hint).
TEST_F(ItemFixture, DetailNamesReasonAndFolder) {
    const std::pair<gui::ETaskStopReason, const char*> reasons[] = {
        {gui::ETaskStopReason::user_request, "Conversion failed: User cancelled"},
        {gui::ETaskStopReason::unrecoverable_error, "Conversion failed: Unrecoverable error"},
        {gui::ETaskStopReason::not_stopped, "Conversion failed"},
        {gui::ETaskStopReason::finished, "Conversion failed"},
    };
    for (const auto& [reason, text] : reasons) {
        auto t = mp4_task();
        t->state = eng::task_convert_failed;
        t->reason = reason;
        TVexaItem* item = make(t);
        item->DoTaskStateChanged();
        EXPECT_EQ(item->StylesData("LabelDetail.Text").toString(), text);
    }

    // A failure the user did not ask for says why: ffmpeg's last error line,
    // without the working file's folder on the row and whole in the hint;
    // else the task's last error.
    struct Cause {
        gui::ETaskStopReason reason;
        const char* ffmpeg_line;
        const char* task_error;
        const char* text;
        const char* hint;
    };
    const Cause causes[] = {
        {gui::ETaskStopReason::unrecoverable_error, "/home/u/Videos/conv_0123.mp4: Is a directory", "",
         "Conversion failed: Unrecoverable error - conv_0123.mp4: Is a directory",
         "Conversion failed: Unrecoverable error\n/home/u/Videos/conv_0123.mp4: Is a directory"},
        {gui::ETaskStopReason::unrecoverable_error, "Error closing file /home/u/Videos/conv_0123.mp4: No space left on device",
         "Conversion failed due to error: ...",
         "Conversion failed: Unrecoverable error - Error closing file conv_0123.mp4: No space left on device",
         "Conversion failed: Unrecoverable error\nError closing file /home/u/Videos/conv_0123.mp4: No space left on "
         "device"},
        {gui::ETaskStopReason::unrecoverable_error, "",
         "Unable to create the folder \"/media/ro/out\": Read-only file system",
         "Conversion failed: Unrecoverable error - Unable to create the folder \"/media/ro/out\": Read-only file system",
         "Conversion failed: Unrecoverable error\nUnable to create the folder \"/media/ro/out\": Read-only file system"},
        {gui::ETaskStopReason::not_stopped, "", "Conversion stopped due to unmet condition",
         "Conversion failed - Conversion stopped due to unmet condition",
         "Conversion failed\nConversion stopped due to unmet condition"},
        {gui::ETaskStopReason::user_request, "/home/u/Videos/conv_0123.mp4: Immediate exit requested", "x",
         "Conversion failed: User cancelled", ""},
    };
    for (const auto& c : causes) {
        SCOPED_TRACE(c.text);
        auto t = mp4_task();
        t->state = eng::task_convert_failed;
        t->reason = c.reason;
        t->working = "/home/u/Videos/conv_0123.mp4";
        t->last_error = c.task_error;
        if (*c.ffmpeg_line) {
            t->fatal.level = 16;
            t->fatal.message = c.ffmpeg_line;
        }
        TVexaItem* item = make(t);
        item->DoTaskStateChanged();
        EXPECT_EQ(item->StylesData("LabelDetail.Text").toString().toStdString(), c.text);
        EXPECT_EQ(item->StylesData("LabelDetail.Hint").toString().toStdString(), c.hint);
    }

    auto failed = mp4_task();
    failed->state = eng::task_probe_failed;
    failed->last_error = "Source analysis failed: no decodable stream";
    TVexaItem* failed_row = make(failed);
    failed_row->DoTaskStateChanged();
    EXPECT_EQ(failed_row->StylesData("LabelDetail.Text").toString(), "Source analysis failed: no decodable stream");

    // A source that failed validation says what is wrong with it.
    auto invalid = mp4_task();
    invalid->state = eng::task_invalid;
    invalid->last_error = "source validation failed. Details follow:\nfile not found: /media/a.ts\nfile not found: /media/a.ts.003";
    TVexaItem* invalid_row = make(invalid);
    invalid_row->DoTaskStateChanged();
    EXPECT_EQ(invalid_row->StylesData("LabelDetail.Text").toString().toStdString(),
              "Generic error encountered - file not found: /media/a.ts; file not found: /media/a.ts.003");
    EXPECT_EQ(invalid_row->StylesData("LabelDetail.Hint").toString().toStdString(), invalid->last_error);

    // A finalisation the user gave up says so and converts again from its
    // start button (the output is gone); one that failed otherwise keeps its
    // output to play.
    orvid::test::TempDir out;
    orvid::test::write_file(out.file("conv_0123.mp4"), "converted");
    struct Fin {
        gui::ETaskStopReason reason;
        std::string working;
        const char* text;
        const char* go_hint;
    };
    const Fin fins[] = {
        {gui::ETaskStopReason::user_request, out.file("conv_4567.mp4"), "Finalisation failed: User gave up",
         "Retry the conversion"},
        {gui::ETaskStopReason::finished, out.file("conv_0123.mp4"), "Finalisation failed", "Play the converted video"},
    };
    for (const auto& f : fins) {
        SCOPED_TRACE(f.text);
        auto t = mp4_task();
        t->state = eng::task_finalize_failed;
        t->reason = f.reason;
        t->working = f.working;
        TVexaItem* item = make(t);
        item->DoTaskStateChanged();
        // The look for the output answers a moment later.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return item->StylesData("LabelDetail.Text").toString() == f.text &&
                       item->StylesData("ButtonGo.Hint").toString() == f.go_hint;
            },
            5000))
            << item->StylesData("LabelDetail.Text").toString().toStdString() << " / "
            << item->StylesData("ButtonGo.Hint").toString().toStdString();
    }

    struct Case { const char* final_file; const char* text; const char* hint; };
    const Case cases[] = {
        {"/home/someone/Videos/holiday.mp4", "Conversion completed. Check your Videos folder", "/home/someone/Videos"},
        {"/srv/exports/out/holiday.mp4", "Conversion completed. Check your out folder", "/srv/exports/out"},
        {"", "Conversion completed", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.final_file);
        auto t = mp4_task();
        t->state = eng::task_done;
        t->final_path = c.final_file;
        TVexaItem* item = make(t);
        item->DoTaskStateChanged();
        EXPECT_EQ(item->StylesData("LabelDetail.Text").toString(), c.text);
        EXPECT_EQ(item->StylesData("LabelDetail.Hint").toString(), c.hint);
        // Any later state drops the folder's hint.
        t->state = eng::task_ready;
        item->DoTaskStateChanged();
        EXPECT_EQ(item->StylesData("LabelDetail.Hint").toString(), "");
    }
}

// Rows of sources that will never convert show which source they are: a
// file by its name with its extension (two files may share a title), a disc
// title by its title, the paths as the hint; the name cannot be edited.
TEST_F(ItemFixture, FailedSourcesShowTheirNames) {
    struct Case {
        eng::EconversionTaskState state;
        eng::eMediaSourceType type;
        std::vector<std::string> medias;
        const char* title;
        const char* name;
        const char* hint;
    };
    using T = eng::eMediaSourceType;
    const Case cases[] = {
        {eng::task_probe_failed, T::media_source_file, {"/media/clip.mkv"}, "clip", "clip.mkv", "/media/clip.mkv"},
        {eng::task_probe_failed, T::media_source_file, {"/media/clip.mp4"}, "clip", "clip.mp4", "/media/clip.mp4"},
        {eng::task_probe_no_media, T::media_source_file, {"/media/notes.txt"}, "notes", "notes.txt",
         "/media/notes.txt"},
        {eng::task_probe_failed, T::media_source_dvd, {"/dvd/VIDEO_TS/VTS_01_1.VOB", "/dvd/VIDEO_TS/VTS_01_2.VOB"},
         "Holiday - DVD title #1", "Holiday - DVD title #1", "/dvd/VIDEO_TS/VTS_01_1.VOB\n/dvd/VIDEO_TS/VTS_01_2.VOB"},
        {eng::task_invalid, T::media_source_file, {"/media/gone.avi"}, "gone", "gone.avi", "/media/gone.avi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = mp4_task();
        t->media.source_type = c.type;
        t->media.medias = c.medias;
        t->media.display_title = c.title;
        t->settings.final_name = c.state == eng::task_invalid ? "" : c.title;  // a cleared task has none
        // Never analysed: no output streams yet.
        t->settings.out_videos.clear();
        t->settings.out_audios.clear();
        TVexaItem* item = make(t);
        t->state = c.state;
        item->DoTaskStateChanged();
        EXPECT_TRUE(item->StylesData("FinalNameEdit.Visible").toBool());
        EXPECT_EQ(item->StylesData("FinalNameEdit.Text").toString().toStdString(), c.name);
        EXPECT_EQ(item->StylesData("FinalNameEdit.Hint").toString().toStdString(), c.hint);
        EXPECT_FALSE(item->StylesData("FinalNameEdit.Enabled").toBool()) << "nothing to name";
        EXPECT_FALSE(item->element_as<QLineEdit>("FinalNameEdit")->isEnabled());
        EXPECT_EQ(item->element_as<QLineEdit>("FinalNameEdit")->text().toStdString(), c.name);
    }
    // A task that goes on to convert keeps an editable name.
    auto t = mp4_task();
    t->state = eng::task_ready;
    TVexaItem* item = make(t);
    item->DoTaskStateChanged();
    EXPECT_TRUE(item->StylesData("FinalNameEdit.Enabled").toBool());
    EXPECT_EQ(item->StylesData("FinalNameEdit.Text").toString(), "holiday");

    // Its source replaced, a new analysis failed: the row keeps the name it
    // converts to, and ▶ to analyse again.
    t->media.source_type = eng::eMediaSourceType::media_source_file;
    t->media.medias = {"/media/holiday.mkv"};
    t->state = eng::task_probe_failed;
    item->DoTaskStateChanged();
    EXPECT_EQ(item->StylesData("FinalNameEdit.Text").toString(), "holiday");
    EXPECT_TRUE(item->StylesData("FinalNameEdit.Enabled").toBool());
    EXPECT_TRUE(item->StylesData("ButtonGo.Visible").toBool());

    // A first analysis that failed names the source; analysed again, the
    // row takes the task's name back.
    auto first = mp4_task();
    first->media.source_type = eng::eMediaSourceType::media_source_file;
    first->media.medias = {"/media/trip.mkv"};
    first->settings.final_name = "trip";
    first->settings.out_videos.clear();
    first->settings.out_audios.clear();
    first->state = eng::task_probe_failed;
    TVexaItem* row = make(first);
    row->DoTaskStateChanged();
    EXPECT_EQ(row->StylesData("FinalNameEdit.Text").toString(), "trip.mkv");
    first->state = eng::task_probe_queued;
    row->DoTaskStateChanged();
    EXPECT_EQ(row->StylesData("FinalNameEdit.Text").toString(), "trip");
    EXPECT_EQ(row->StylesData("FinalNameEdit.Hint").toString(), "");
    EXPECT_TRUE(row->StylesData("FinalNameEdit.Enabled").toBool());
}

// Sources that share a title ("clip.flv", "clip.mpg", ...) give rows whose
// names read the same: pointing at a row, painted or with its widget, shows
// the source's full name.
TEST_F(ItemFixture, PointingAtARowNamesItsSourceInFull) {
    list->show();
    const std::vector<std::string> files = {"clip.flv", "clip.mpg", "clip.wmv", "clip.mp4"};
    std::vector<TVexaItem*> rows;
    for (const auto& f : files) {
        auto t = mp4_task();
        t->media.source_type = eng::eMediaSourceType::media_source_file;
        t->media.medias = {"/media/" + f};
        t->media.display_title = "clip";
        t->settings.final_name = "clip";
        t->state = eng::task_ready;
        rows.push_back(make(t));
        rows.back()->DoTaskStateChanged();
    }
    QApplication::processEvents();
    const auto tip_at = [&](QWidget* w, const QPoint& at) {
        QToolTip::hideText();
        QHelpEvent e(QEvent::ToolTip, at, w->mapToGlobal(at));
        QApplication::sendEvent(w, &e);
        return QToolTip::isVisible() ? QToolTip::text().toStdString() : std::string();
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(files[i]);
        EXPECT_EQ(rows[i]->StylesData("FinalNameEdit.Text").toString(), "clip") << "the names read the same";
        ASSERT_EQ(rows[i]->widget(), nullptr) << "painted";
        const QRect cell = list->visualItemRect(rows[i]->list_item());
        EXPECT_EQ(tip_at(list->viewport(), cell.center()), files[i]) << "over the painted row";
        ASSERT_TRUE(rows[i]->ensure_widget());
        QApplication::processEvents();
        auto* detail = rows[i]->element_as<QLabel>("LabelDetail");
        ASSERT_TRUE(detail->toolTip().isEmpty()) << "the detail has no hint of its own";
        EXPECT_EQ(tip_at(detail, detail->rect().center()), files[i]) << "over the row's widget";
    }
    QToolTip::hideText();
}

namespace {
class RecordingEditor : public eng::Iffmpeg_conversion_editor {
public:
    std::vector<eng::Iffmpeg_conversion_taskPtr> opened;
    void start_conversion_editor(const eng::Iffmpeg_conversion_repoPtr&, const eng::Iffmpeg_conversion_taskPtr& t,
                                 bool) override {
        opened.push_back(t);
    }
};
}  // namespace

// A double click on a row opens its task information, on the painted row as
// on the row's widget; the name's edit and the buttons keep their own.
TEST_F(ItemFixture, DoubleClickOpensTheTaskInformation) {
    auto repo = std::make_shared<orvid::test::TestRepo>(eng::TConversionRepoConfig{});
    auto editor = std::make_shared<RecordingEditor>();
    repo->register_editor(editor);
    list->show();
    auto t = mp4_task();
    t->state = eng::task_ready;
    auto* item = new TVexaItem(t, repo);
    item->AddToListbox(list.get());
    item->DoTaskStateChanged();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(list.get()));

    // The painted row.
    ASSERT_EQ(item->widget(), nullptr);
    const QRect rect = list->visualItemRect(item->list_item());
    const QPoint on_detail(rect.left() + 200, rect.bottom() - 12);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, on_detail);
    ASSERT_EQ(editor->opened.size(), 1u);
    EXPECT_EQ(editor->opened.front(), t->engine_task());

    // The row's widget (a first press on the row makes it), outside its
    // controls.
    ASSERT_NE(item->ensure_widget(), nullptr);
    auto* detail = item->element_as<QLabel>("LabelDetail");
    QTest::mouseDClick(detail, Qt::LeftButton, {}, detail->rect().center());
    EXPECT_EQ(editor->opened.size(), 2u);
    // The controls keep their double clicks.
    auto* name = item->element_as<QLineEdit>("FinalNameEdit");
    QTest::mouseDClick(name, Qt::LeftButton, {}, name->rect().center());
    auto* go = item->element_as<QPushButton>("ButtonGo");
    QTest::mouseDClick(go, Qt::LeftButton, {}, go->rect().center());
    EXPECT_EQ(editor->opened.size(), 2u);
    // A right button double click is no request.
    QTest::mouseDClick(detail, Qt::RightButton, {}, detail->rect().center());
    EXPECT_EQ(editor->opened.size(), 2u);
}

TEST_F(ItemFixture, RowMadeForADoneTaskShowsItAtOnce) {
    // A row made for a task that is done already: play button, final name, full bar.
    auto t = mp4_task();
    t->state = eng::task_done;
    TVexaItem* item = make(t);
    t->settings.final_name = "renamed by the engine";
    item->DoTaskStateChanged();
    EXPECT_EQ(item->StylesData("FinalNameEdit.Text").toString(), "renamed by the engine");
    EXPECT_EQ(item->StylesData("ButtonGo.StyleLookup").toString(), "ItemButtonStylePlay");
    EXPECT_EQ(item->StylesData("ProgressBarDL.Value").toInt(), 100);
}

TEST_F(ItemFixture, ProgressClampTextAndNewerPreviewOnly) {
    auto t = mp4_task();
    t->state = eng::task_converting;
    TVexaItem* item = make(t);
    const std::tuple<double, int, const char*> cases[] = {
        {130, 100, "100%"}, {-5, 0, "0%"}, {49.6, 50, "49%"}, {100, 100, "100%"}, {0, 0, "0%"}};
    for (const auto& [percent, shown, text] : cases) {
        ffmpeg::Tffmpeg_conversion_progress p;
        p.have_percent = true;
        p.percent = percent;
        p.have_time = true;
        p.time = "00:00:08.00";
        item->DoConversionProgress(p);
        EXPECT_EQ(item->StylesData("ProgressBarDL.Value").toInt(), shown) << percent;
        EXPECT_EQ(item->StylesData("LabelDetail.Text").toString(), text) << percent;
    }
    // What the row says of a statistics line of ffmpeg: how far, the time
    // left and the bitrate, never the line itself.
    ffmpeg::Tffmpeg_conversion_progress p;
    ASSERT_TRUE(ffmpeg::parse_ffmpeg_progress(
        "[info] frame=  240 fps= 80 q=28.0 size=     768kB time=00:00:08.00 bitrate= 786.4kbits/s speed=2.67x", p, 16));
    t->prog = p;
    item->DoRefreshWaitDescription();
    const QString shown = item->StylesData("LabelDetail.Text").toString();
    EXPECT_TRUE(shown.startsWith("50%")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(" left")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("786 kbit/s")) << shown.toStdString();
    EXPECT_FALSE(shown.contains("frame=")) << shown.toStdString();
    EXPECT_FALSE(shown.contains("kbits/s")) << shown.toStdString();
    // The preview is loaded only when the task has a newer frame.
    QImage img(16, 9, QImage::Format_RGB32);
    img.fill(Qt::red);
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    t->preview_png = bytes.toStdString();
    t->preview_index = 3;
    item->DoConversionProgress(t->progress());
    EXPECT_EQ(item->thumb_id(), 3);
    auto* thumb = item->element_as<QLabel>("ImageThumb");
    ASSERT_FALSE(thumb->pixmap().isNull());
    EXPECT_EQ(thumb->pixmap().width(), 64) << "fitted inside 64 x 64";
    item->DoConversionProgress(t->progress());
    EXPECT_EQ(item->thumb_id(), 3);
}

// A finished output copied to its folder on another file system: the row's
// timer runs while finalising and shows the copy's percent on the bar and
// the detail line; without a copy the question's text stays.
TEST_F(ItemFixture, FinalisingRowShowsTheOutputsCopy) {
    auto t = mp4_task();
    t->state = eng::task_finalizing;
    TVexaItem* item = make(t);
    item->DoTaskStateChanged();
    item->SetStyleData("LabelDetail.Text", QString("Waiting for your choice: \"clip.mp4\" already exists"));
    item->DoRefreshWaitDescription();
    EXPECT_EQ(item->StylesData("LabelDetail.Text").toString(), "Waiting for your choice: \"clip.mp4\" already exists");
    EXPECT_EQ(item->StylesData("ProgressBarDL.Value").toInt(), 100);
    t->prog.have_percent = true;
    t->prog.percent = 40;
    t->prog.have_remaining = true;
    t->prog.remaining_sec = 12;
    item->DoRefreshWaitDescription();
    EXPECT_EQ(item->StylesData("ProgressBarDL.Value").toInt(), 40);
    const QString text = item->StylesData("LabelDetail.Text").toString();
    EXPECT_TRUE(text.startsWith("Copying the converted file to its folder: 40%")) << text.toStdString();
    EXPECT_TRUE(text.contains("12s left")) << text.toStdString();
}

TEST_F(ItemFixture, SizeAndQualityControlsFollowThePreset) {
    auto t = mp4_task();
    t->state = eng::task_ready;
    t->settings.out_videos[0].rate_control.preset = ffmpeg::eratecontrol_preset::automatic;
    TVexaItem* item = make(t);
    EXPECT_EQ(item->element("SbSizeMB"), nullptr) << "made when the row first unfolds them";
    item->ButtonSettingsClick();
    EXPECT_TRUE(item->element_as<QWidget>("LayoutSpeedSettings")->isVisibleTo(item->widget()));
    auto* size = item->element_as<QDoubleSpinBox>("SbSizeMB");
    auto* quality = item->element_as<QDoubleSpinBox>("SbQuality");
    auto* preset = item->element_as<QComboBox>("CbPreset");
    // Sizes are kilobits in the settings and megabytes (8000 kbit) on screen.
    double mn = 0, mx = 0, step = 0;
    const double cur = t->settings.target_size_trackbar(mn, mx, step, true);
    EXPECT_NEAR(size->minimum(), mn / 8000, 0.01);
    EXPECT_NEAR(size->maximum(), mx / 8000, 0.01);
    EXPECT_NEAR(size->value(), cur / 8000, 0.01);
    EXPECT_FALSE(size->isEnabled()) << "automatic: neither spin box";
    EXPECT_FALSE(quality->isEnabled());
    EXPECT_TRUE(preset->isEnabled());

    const int updates = t->called("update_settings");
    size->setValue(size->value() + 5);  // ignored while disabled
    EXPECT_EQ(t->called("update_settings"), updates);

    preset->setCurrentIndex(1);  // "Size"
    EXPECT_EQ(t->settings.out_videos[0].rate_control.preset, ffmpeg::eratecontrol_preset::bitrate);
    EXPECT_TRUE(size->isEnabled());
    EXPECT_FALSE(quality->isEnabled());
    size->setValue(25.0);  // applied at once
    EXPECT_NEAR(t->settings.target_size_trackbar(mn, mx, step, true) / 8000, 25.0, 0.2);
    // and written to the task's settings file off the GUI thread.
    ASSERT_TRUE(QTest::qWaitFor([&] { return t->called("save_settings") >= 2; }, 5000));
    {
        std::lock_guard lk(t->m);
        EXPECT_NE(t->save_thread, std::this_thread::get_id());
    }

    preset->setCurrentIndex(2);  // "Quality"
    EXPECT_TRUE(quality->isEnabled());
    EXPECT_FALSE(size->isEnabled());
    const double q_before = t->settings.out_videos[0].rate_control.q_trackbar(mn, mx, step, true);
    quality->setValue(quality->maximum());
    const double q_after = t->settings.out_videos[0].rate_control.q_trackbar(mn, mx, step, true);
    EXPECT_NE(q_after, q_before);
    EXPECT_NEAR(q_after, quality->maximum(), 0.5);

    // Outputs without any rate control: all three disabled.
    auto bare = mp4_task();
    bare->settings.out_videos.clear();
    bare->settings.out_audios.clear();
    TVexaItem* bare_item = make(bare);
    ASSERT_TRUE(bare_item->ensure_speed_settings());
    for (const char* n : {"CbPreset", "SbSizeMB", "SbQuality"})
        EXPECT_FALSE(bare_item->element_as<QWidget>(n)->isEnabled()) << n;
}

// The quality box shows a quality only where one reaches the output: of the
// audio encoders LAME alone takes one, the others are driven by their bit
// rate, whatever the preset says.
TEST_F(ItemFixture, SoundRowsShowAQualityOnlyWhereTheEncoderTakesOne) {
    using ffmpeg::eaudio_codec;
    using ffmpeg::eratecontrol_preset;
    const std::pair<eaudio_codec, bool> cases[] = {
        {eaudio_codec::mp3, true}, {eaudio_codec::ac3, false}, {eaudio_codec::aac, false}, {eaudio_codec::opus, false}};
    for (const auto& [codec, real] : cases) {
        SCOPED_TRACE(static_cast<int>(codec));
        auto t = mp4_task();
        t->state = eng::task_ready;
        t->video = false;
        t->settings.out_videos.clear();
        t->settings.out_audios = {audio_out(codec, 2)};
        t->settings.out_audios[0].rate_control.preset = eratecontrol_preset::quality;
        TVexaItem* item = make(t);
        ASSERT_TRUE(item->ensure_speed_settings());
        auto* quality = item->element_as<QDoubleSpinBox>("SbQuality");
        auto* preset = item->element_as<QComboBox>("CbPreset");
        auto* model = qobject_cast<QStandardItemModel*>(preset->model());
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(quality->isEnabled(), real);
        EXPECT_EQ(model->item(static_cast<int>(eratecontrol_preset::quality))->isEnabled(), real);
        EXPECT_EQ(model->item(static_cast<int>(eratecontrol_preset::both))->isEnabled(), real);
        EXPECT_TRUE(model->item(static_cast<int>(eratecontrol_preset::bitrate))->isEnabled());
        if (real)
            EXPECT_EQ(quality->text().toStdString(), "55.6 %") << "LAME's -q:a 4";
        else
            EXPECT_EQ(quality->text().toStdString(), "\u2013") << "no number, no \"0.0 %\"";
        // Back to automatic and to the quality preset: the box follows.
        preset->setCurrentIndex(static_cast<int>(eratecontrol_preset::automatic));
        preset->setCurrentIndex(static_cast<int>(eratecontrol_preset::quality));
        EXPECT_EQ(quality->isEnabled(), real);
    }
}

TEST_F(ItemFixture, ProfileChangeRebuildsAndSameProfileDoesNothing) {
    auto t = mp4_task();
    t->state = eng::task_done;
    TVexaItem* item = make(t);
    ASSERT_TRUE(item->ensure_speed_settings());
    auto* profile = item->element_as<QComboBox>("CbProfile");
    ASSERT_EQ(profile->count(), 5);
    EXPECT_EQ(profile->currentIndex(), 0);
    profile->setCurrentIndex(0);
    EXPECT_EQ(t->called("init_streams"), 0);
    profile->setCurrentIndex(4);
    EXPECT_EQ(t->settings.profile, settings::econvert_profiles::mp3_audio);
    EXPECT_EQ(t->called("init_streams"), 1);
    EXPECT_EQ(t->called("reset_convert"), 1) << "a done task becomes ready again";
}

TEST_F(ItemFixture, NoMp3ChoiceForASourceWithoutAudio) {
    auto mp3_enabled = [](QComboBox* c) {
        auto* model = qobject_cast<QStandardItemModel*>(c->model());
        return model && model->item(static_cast<int>(settings::econvert_profiles::mp3_audio))->isEnabled();
    };
    auto with_audio = mp4_task();
    TVexaItem* a = make(with_audio);
    ASSERT_TRUE(a->ensure_speed_settings());
    EXPECT_TRUE(mp3_enabled(a->element_as<QComboBox>("CbProfile")));
    auto mute = mp4_task();
    mute->settings.out_audios.clear();
    TVexaItem* m = make(mute);
    ASSERT_TRUE(m->ensure_speed_settings());
    EXPECT_FALSE(mp3_enabled(m->element_as<QComboBox>("CbProfile")));
    // The choice says why it cannot be taken; the others say nothing.
    auto hint = [](TVexaItem* row) {
        auto* c = row->element_as<QComboBox>("CbProfile");
        return c->itemData(static_cast<int>(settings::econvert_profiles::mp3_audio), Qt::ToolTipRole).toString();
    };
    EXPECT_EQ(hint(m), "The source has no sound");
    EXPECT_EQ(hint(a), "");
}

TEST_F(ItemFixture, FinalNameEditAppliesOnFinishAndRefusesUnsafeNames) {
    orvid::test::TempDir dir;
    orvid::test::write_file(dir.file("holiday.mp4"), "final");
    orvid::test::write_file(dir.file("taken.mp4"), "someone else's");
    // The task's own file under another name.
    std::filesystem::create_hard_link(dir.file("holiday.mp4"), dir.file("twin.mp4"));
    std::filesystem::create_directory(dir.file("sub"));
    auto t = mp4_task();
    t->state = eng::task_done;
    t->final_path = dir.file("holiday.mp4");
    // The task's folder, spelled another way than its file's path.
    t->settings.final_folder = dir.file("sub/..");
    TVexaItem* item = make(t);
    auto* edit = item->element_as<QLineEdit>("FinalNameEdit");
    EXPECT_EQ(edit->text(), "holiday");

    edit->setText("sea");  // typing alone changes nothing
    EXPECT_EQ(t->called("Setfinal_name"), 0);
    // A refused name says why in the name's hint (the start of it: the
    // folder follows); an accepted one clears it.
    const char* const unsafe = "A name cannot be empty or contain \"/\" or \"..\"";
    const char* const dots = "A name cannot be made of dots and blanks only";
    const char* const taken = "A file named \"taken.mp4\" exists already in ";
    struct Case { const char* typed; const char* kept; const char* hint; const char* why; };
    const Case cases[] = {
        {"", "holiday", unsafe, "empty"},
        {"../escape", "holiday", unsafe, "parent folder"},
        {"sub/dir", "holiday", unsafe, "a folder in the name"},
        {"a..b", "holiday", unsafe, "dot-dot anywhere"},
        {".", "holiday", dots, "a lone dot: a hidden \"..mp4\""},
        {"..", "holiday", dots, "the parent folder's name is dots alone first"},
        {". .", "holiday", dots, "dots and a blank: a hidden \". ..mp4\""},
        {"\".\"", "holiday", dots, "a lone dot once the quotes no file name holds are gone"},
        {"taken", "holiday", taken, "another existing file"},
        {"\"taken\"", "holiday", taken, "a name the task's rule makes another existing file's"},
        {"twin", "twin", "", "the task's own file, reached by another name and another spelling of its folder"},
        {"sea side", "sea side", "", "a plain new name"},
    };
    // The check for a file of that name and the rename run off the GUI
    // thread; the field shows the outcome once it is back.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        item->SetStyleData("FinalNameEdit.Hint", "marker");
        edit->setText(c.typed);
        emit edit->editingFinished();
        EXPECT_TRUE(QTest::qWaitFor([&] { return edit->text() == c.kept && t->final_name() == c.kept; }, 5000))
            << edit->text().toStdString() << " / " << t->final_name();
        EXPECT_TRUE(QTest::qWaitFor([&] { return item->StylesData("FinalNameEdit.Hint").toString() != "marker"; }, 5000));
        const std::string hint = item->StylesData("FinalNameEdit.Hint").toString().toStdString();
        if (*c.hint)
            EXPECT_EQ(hint.substr(0, std::strlen(c.hint)), c.hint);
        else
            EXPECT_EQ(hint, "");
        EXPECT_EQ(edit->toolTip().toStdString(), hint) << "the name's control shows the hint";
    }
    EXPECT_EQ(item->StylesData("FinalNameEdit.Hint").toString(), "");
    EXPECT_EQ(t->called("Setfinal_name"), 2) << "only the acceptable names reached the task";
    EXPECT_NE(t->rename_thread, std::this_thread::get_id()) << "the rename ran off the GUI thread";
    // A rename the engine refuses puts the old name back.
    t->rename_ok = false;
    edit->setText("other");
    emit edit->editingFinished();
    EXPECT_TRUE(QTest::qWaitFor([&] { return t->called("Setfinal_name") == 3 && edit->text() == "sea side"; }, 5000))
        << edit->text().toStdString();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return item->StylesData("FinalNameEdit.Hint").toString() == "The name could not be changed to \"other\""; },
        5000))
        << item->StylesData("FinalNameEdit.Hint").toString().toStdString();
}

namespace {

// A row's look for a file, held on its worker thread until the gate opens.
struct Held {
    orvid::test::Gate gate;
    std::atomic<int> looks{0};
    std::thread::id thread;
    std::shared_ptr<orvid::test::ThreadEndProbe> ended = std::make_shared<orvid::test::ThreadEndProbe>();
};
void hold(Held& h) {
    TVexaItem::set_file_look_hook([&h](const std::string&) {
        orvid::test::ThreadEndProbe::watch_this_thread(h.ended);
        h.thread = std::this_thread::get_id();
        ++h.looks;
        h.gate.wait_for(std::chrono::seconds(30));
    });
}
struct RowLookHookBack {
    ~RowLookHookBack() { TVexaItem::set_file_look_hook(nullptr); }
};

}  // namespace

// Whether a failed finalisation's output is still there waits for the
// output folder (a hung mount): the row shows the state at once, looks on
// another thread, and follows the answer only while it still shows that
// state.
TEST_F(ItemFixture, AFailedFinalisationLooksForItsOutputOffTheGuiThread) {
    orvid::test::TempDir out;
    orvid::test::write_file(out.file("conv_0123.mp4"), "converted");
    const std::string left = "Finalisation failed: User gave up, the converted file could not be deleted: " +
                             out.file("conv_0123.mp4");
    RowLookHookBack hook_back;
    auto t = mp4_task();
    t->state = eng::task_finalize_failed;
    t->reason = gui::ETaskStopReason::user_request;
    t->working = out.file("conv_0123.mp4");
    TVexaItem* item = make(t);
    {
        SCOPED_TRACE("the look is held: the row answers meanwhile");
        Held held;
        hold(held);
        item->DoTaskStateChanged();
        ASSERT_TRUE(QTest::qWaitFor([&] { return held.looks.load() == 1; }, 5000));
        EXPECT_NE(held.thread, std::this_thread::get_id()) << "the look runs off the GUI thread";
        EXPECT_EQ(item->StylesData("LabelDetail.Text").toString(), "Finalisation failed: User gave up");
        EXPECT_EQ(item->StylesData("ButtonGo.Hint").toString(), "Play the converted video");
        held.gate.open();
        EXPECT_TRUE(QTest::qWaitFor([&] { return item->StylesData("LabelDetail.Text").toString().toStdString() == left; },
                                    5000));
        EXPECT_EQ(item->StylesData("LabelDetail.Hint").toString().toStdString(), out.file("conv_0123.mp4"));
        EXPECT_EQ(item->StylesData("ButtonGo.Hint").toString(), "Play the converted video") << "the file is there";
        ASSERT_TRUE(QTest::qWaitFor([&] { return held.ended->thread_gone.load(); }, 5000));
    }
    {
        SCOPED_TRACE("the row moved on before the answer: it keeps its new look");
        Held held;
        hold(held);
        item->DoTaskStateChanged();
        ASSERT_TRUE(QTest::qWaitFor([&] { return held.looks.load() == 1; }, 5000));
        t->state = eng::task_converting;
        item->DoTaskStateChanged();
        held.gate.open();
        // Once the looking thread has ended, its answer is queued.
        ASSERT_TRUE(QTest::qWaitFor([&] { return held.ended->thread_gone.load(); }, 5000));
        QCoreApplication::processEvents();
        EXPECT_EQ(item->StylesData("LabelDetail.Text").toString(), "Conversion started");
        EXPECT_EQ(item->StylesData("ButtonGo.Hint").toString(), "Stop conversion");
        item->element_as<QTimer>("TimerUpdate")->stop();
    }
}

TEST_F(ItemFixture, ButtonsByState) {
    orvid::test::TempDir dir;
    orvid::test::write_file(dir.file("conv.log"), "report");
    struct Case {
        eng::EconversionTaskState state;
        const char* go_call;      // counted call of the task, or nullptr
        const char* go_opens;     // file opened, or nullptr
        const char* remove_opens; // file opened by Remove, or nullptr (then Remove deletes)
    };
    const Case cases[] = {
        {eng::task_ready, "start_convert", nullptr, nullptr},
        {eng::task_convert_queued, "stop_convert", nullptr, nullptr},
        {eng::task_converting, "stop_convert", nullptr, "work"},
        {eng::task_convert_failed, "reset_convert", nullptr, nullptr},
        {eng::task_converted, nullptr, "work", nullptr},
        {eng::task_done, nullptr, "final", nullptr},
        {eng::task_probing, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.state));
        auto t = mp4_task();
        t->working = "work";
        t->final_path = "final";
        t->state = c.state;
        TVexaItem* item = make(t);
        opened.clear();
        item->ButtonGoClick();
        if (c.go_call) {
            EXPECT_EQ(t->called(c.go_call), 1);
        }
        if (c.state == eng::task_convert_failed) {
            EXPECT_EQ(t->called("start_convert"), 1) << "retry";
        }
        EXPECT_EQ(opened, c.go_opens ? std::vector<std::string>{c.go_opens} : std::vector<std::string>{});
        opened.clear();
        t->state = c.state;
        item->ButtonRemoveClick();
        EXPECT_EQ(opened, c.remove_opens ? std::vector<std::string>{c.remove_opens} : std::vector<std::string>{});
    }
}

// The information button of a failed task opens ffmpeg's report when it is
// there, else the task information. The report lies in the working folder
// (a hung mount): the look runs off the GUI thread while the window goes on,
// and its answer counts only while the row still shows the state the click
// was made in.
TEST_F(ItemFixture, TheInformationButtonLooksForTheReportOffTheGuiThread) {
    orvid::test::TempDir dir;
    orvid::test::write_file(dir.file("conv.log"), "report");
    auto repo = std::make_shared<orvid::test::TestRepo>(eng::TConversionRepoConfig{});
    auto editor = std::make_shared<RecordingEditor>();
    repo->register_editor(editor);
    RowLookHookBack hook_back;
    struct Case {
        const char* why;
        eng::EconversionTaskState state;
        const char* report;                // in dir, or "" for none
        eng::EconversionTaskState moved;   // the state when the answer comes
        bool opens_report, opens_information;
    };
    const Case cases[] = {
        {"a failed conversion's report is there", eng::task_convert_failed, "conv.log", eng::task_convert_failed, true,
         false},
        {"an invalid task's report is there", eng::task_invalid, "conv.log", eng::task_invalid, true, false},
        {"no report file: the task information", eng::task_convert_failed, "gone.log", eng::task_convert_failed, false,
         true},
        {"the row moved on (retried) meanwhile: nothing", eng::task_convert_failed, "conv.log", eng::task_converting,
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto t = mp4_task();
        t->state = c.state;
        t->report = dir.file(c.report);
        auto* item = new TVexaItem(t, repo);
        item->AddToListbox(list.get());
        item->DoTaskStateChanged();
        opened.clear();
        editor->opened.clear();
        Held held;
        hold(held);
        QTimer ticker;
        int ticks = 0;
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(5);
        item->ButtonInfoClick();
        ASSERT_TRUE(QTest::qWaitFor([&] { return held.looks.load() == 1; }, 5000));
        EXPECT_NE(held.thread, std::this_thread::get_id()) << "the look runs off the GUI thread";
        EXPECT_TRUE(QTest::qWaitFor([&] { return ticks >= 3; }, 5000)) << "the window goes on while the look is held";
        EXPECT_TRUE(opened.empty());
        EXPECT_TRUE(editor->opened.empty());
        t->state = c.moved;
        held.gate.open();
        ASSERT_TRUE(QTest::qWaitFor([&] { return held.ended->thread_gone.load(); }, 5000));
        QCoreApplication::processEvents();
        EXPECT_EQ(opened, c.opens_report ? std::vector<std::string>{dir.file("conv.log")} : std::vector<std::string>{});
        EXPECT_EQ(editor->opened.size(), c.opens_information ? 1u : 0u);
        TVexaItem::set_file_look_hook(nullptr);
        item->element_as<QTimer>("TimerUpdate")->stop();
    }
    // Any other state opens the task information at once.
    auto t = mp4_task();
    t->state = eng::task_done;
    t->report = dir.file("conv.log");
    auto* item = new TVexaItem(t, repo);
    item->AddToListbox(list.get());
    editor->opened.clear();
    item->ButtonInfoClick();
    EXPECT_EQ(editor->opened.size(), 1u);
    EXPECT_TRUE(opened.empty());
}

// Run as an unprivileged user (a process limit binds no root) by the test
// below: with RLIMIT_NPROC at one, which this process alone fills, no thread
// can be made for the row's file looks. The user is told so and the process
// goes on; once the limit is back the same click works. Prints what was told
// and what the clicks did.
TEST(DISABLED_RowThreadChild, NoThreadCanBeMade) {
    orvid::test::offscreen_app();
    QListWidget list;
    std::vector<std::string> opened;
    TVexaItem::set_file_opener([&](const std::string& p) { opened.push_back(p); });
    auto t = mp4_task();
    t->state = eng::task_convert_failed;
    t->report = orvid::test::probe_path();
    auto* item = new TVexaItem(t, nullptr);
    item->AddToListbox(&list);
    item->DoTaskStateChanged();
    auto* edit = item->element_as<QLineEdit>("FinalNameEdit");
    orvid::test::NoMoreThreads limit;
    ASSERT_TRUE(limit.ok());
    std::string result;
    item->ButtonInfoClick();
    result += "info: " + orvid::test::told_text() + ";";
    ASSERT_TRUE(orvid::test::forget_told());
    edit->setText("sea");
    emit edit->editingFinished();
    result += "rename: " + edit->text().toStdString() + " " + std::to_string(t->called("Setfinal_name")) + " " +
              orvid::test::told_text() + ";";
    limit.lift();
    item->ButtonInfoClick();
    const bool again = QTest::qWaitFor([&] { return !opened.empty(); }, 10000);
    result += again ? "again" : "not again";
    TVexaItem::set_file_opener(nullptr);
    orvid::test::print_result(result);
}

// Where the system makes no thread (std::system_error from the thread
// registry), the row's file looks are not done, the user is told why, and
// the program goes on: nothing ends it.
TEST(RowThreads, NoThreadForARowsLookIsToldAndSurvived) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the child as an unprivileged user with setpriv";
    orvid::test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    orvid::test::write_file(dir.file("conv.log"), "report");
    std::string result;
    if (!orvid::test::child_ran_as_nobody("DISABLED_RowThreadChild.NoThreadCanBeMade", dir.file("conv.log"), result))
        GTEST_SKIP() << "setpriv cannot run the test program as uid 65534: " << result;
    const std::string told = "The system could not start this work: ";
    EXPECT_EQ(result.rfind("info: " + told, 0), 0u) << result;
    EXPECT_NE(result.find(";rename: holiday 0 " + told), std::string::npos)
        << "the old name is back, nothing renamed: " << result;
    EXPECT_EQ(result.substr(result.size() - 5), "again") << result;
}

TEST_F(ItemFixture, RemovalFromAnyThreadIsPostedAndHappensOnce) {
    auto t = mp4_task();
    TVexaItem* item = make(t);
    QPointer<TVexaItem> p(item);
    EXPECT_EQ(t->gui_adapter(), item->adapter()) << "the row is the task's adapter";
    EXPECT_EQ(list->count(), 1);
    EXPECT_FALSE(TVexaItem(t, nullptr).AddToListbox(nullptr));
    t->Setgui_adapter(item->adapter());

    auto adapter = item->adapter();
    bool first = false, second = false;
    std::thread other([&] {
        first = adapter->RemoveFromGUI();
        second = adapter->RemoveFromGUI();
    });
    other.join();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_TRUE(item->removing()) << "marked at once";
    EXPECT_EQ(list->count(), 1) << "taken out on the GUI thread only";
    // Nothing reaches a removing row.
    t->state = eng::task_done;
    item->DoTaskStateChanged();
    EXPECT_NE(item->StylesData("ButtonGo.StyleLookup").toString(), "ItemButtonStylePlay");
    EXPECT_FALSE(item->ScrollIntoView());

    QTest::qWait(0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(QTest::qWaitFor([&] { return list->count() == 0 && p.isNull(); }, 5000));
    // The task keeps the removal's mark, so that a late event of it makes no row again.
    EXPECT_EQ(t->gui_adapter(), adapter) << "the task keeps its removed row's adapter";
    EXPECT_TRUE(adapter->removing());
    EXPECT_EQ(adapter->item(), nullptr) << "which holds no row";
}

// The detail line breaks between words only: "H.264" or "23.98" never lose
// their tail to the next line at any width (the text engine's own rules
// break after their dot), at the row's font at the window scale 1.5.
TEST(DetailText, LinesBreakBetweenWordsOnly) {
    orvid::test::offscreen_app();
    TVexaItemWidget row;
    scale_form(&row, 1.5f);
    const QFont font = qobject_cast<QWidget*>(row.part("LabelDetail"))->font();
    const QFontMetrics fm(font);
    const QString text = "00:01:30 -> mp4 Video: H.264 1920x1080, 23.98 Fps.  \xC2\xB7  /media/clips/holiday.mkv";
    const QStringList words = text.split(' ', Qt::SkipEmptyParts);
    const QString ellipsis = QString::fromUtf8("\xE2\x80\xA6");
    int wrapped = 0;
    for (int width = fm.horizontalAdvance("holiday"); width <= fm.horizontalAdvance(text) + 10; width += 3) {
        SCOPED_TRACE(width);
        const QStringList lines = detail_text_lines(text, font, width, 64);
        ASSERT_FALSE(lines.isEmpty());
        QStringList got;
        for (const QString& l : lines) {
            if (!l.endsWith(ellipsis)) {
                EXPECT_LE(fm.horizontalAdvance(l), width) << l.toStdString();
            }
            got << l.split(' ', Qt::SkipEmptyParts);
        }
        // Every piece is a whole word, in order; a word wider than the line
        // is shortened in place.
        ASSERT_EQ(got.size(), words.size()) << lines.join('|').toStdString();
        for (qsizetype i = 0; i < words.size(); ++i) {
            if (got[i] == words[i]) continue;
            EXPECT_TRUE(got[i].endsWith(ellipsis) && words[i].startsWith(got[i].chopped(1)))
                << got[i].toStdString() << " for " << words[i].toStdString();
            EXPECT_GT(fm.horizontalAdvance(words[i]), width)
                << "only a word longer than the line is cut: " << lines.join('|').toStdString();
        }
        if (lines.size() > 1) ++wrapped;
    }
    EXPECT_GT(wrapped, 10);
    // Two lines at most: the second holds the rest, shortened.
    const QStringList two = detail_text_lines(text, font, fm.horizontalAdvance("00:01:30 -> mp4 Video: H.2"), 2);
    ASSERT_EQ(two.size(), 2);
    EXPECT_EQ(two[0].toStdString(), "00:01:30 -> mp4 Video:");
    EXPECT_TRUE(two[1].startsWith("H.264 ")) << two[1].toStdString();
    EXPECT_TRUE(two[1].endsWith(ellipsis));
}
