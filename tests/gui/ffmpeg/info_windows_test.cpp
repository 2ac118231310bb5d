// The task information window on a source probed by the real ffprobe, and
// the about window with the real engine.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "base/type_info.h"
#include "base/unit_words.h"
#include "engine/engine_preparation.h"
#include "engine/ffprobe_section.h"
#include "engine/task_command_line.h"
#include "engine/task_information.h"
#include "gui/about_form.h"
#include "gui/hint_bubble.h"
#include "gui/task_info_form.h"
#include "gui/window_scale.h"
#include "gui/offscreen_app.h"
#include "proc/binary.h"
#include "support/temp_dir.h"

using namespace orvid;
using namespace orvid::engine;
using namespace orvid::gui;
using test::run_capture;
using test::TempDir;

namespace {

// A task as far as the window reads it.
class FakeTask : public Iffmpeg_conversion_task, public Iffmpeg_task_information {
public:
    std::string hash() override { return "h"; }
    EconversionTaskState get_state() override { return task_ready; }
    void clear(bool) override {}
    void stop_convert() override {}
    std::shared_ptr<ITaskGuiAdapter> gui_adapter() override { return nullptr; }
    void Setgui_adapter(const std::shared_ptr<ITaskGuiAdapter>&) override {}

    std::string display_title() override { return title; }
    std::string final_name() override { return name; }
    std::string final_file() override { return target; }
    // Answers only once have_infos is set, and otherwise returns false and leaves f as it was. A
    // test thus chooses between a probed and an unprobed task with that one flag.
    bool get_ffmpeg_format_info(Tffmpeg_format_info& f) override {
        if (!info.have_infos) return false;
        f = info.format;
        return true;
    }
    bool get_ffmpeg_streams_info(std::vector<Tffmpeg_stream_info>& s) override {
        if (!info.have_infos) return false;
        s = info.streams;
        return true;
    }
    // An empty preview counts as having none, so a task whose bytes were never filled leaves the
    // window's picture null, as the unprobed test expects.
    bool load_preview_bitmap(std::vector<uint8_t>& png) override {
        png = preview;
        return !png.empty();
    }

    // Gated on the source's have_infos, not on target_info itself: a test that fills target_info
    // must set that flag too, or the window gets no target streams.
    bool get_target_info(TTaskTargetInfo& t) override {
        if (!info.have_infos) return false;
        t = target_info;
        return true;
    }

    // The title stands for the source and the name for the output. Giving them different texts
    // lets a test tell which one the window took for its caption.
    std::string title, name, target;
    tffmpeg_source_info info;
    TTaskTargetInfo target_info;
    std::vector<uint8_t> preview;
};

// Runs ffmpeg quietly with args after the common options; -y overwrites without asking. The fatal
// assertion needs a void function and leaves only this helper: the test is marked failed, but the
// caller goes on to its next line.
void make(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    ASSERT_EQ(run_capture(argv, &out), 0) << out;
}

// The probe as the task makes it: ffprobe's sections assigned onto the record.
bool probe_source(const std::string& file, const std::string& list, tffmpeg_source_info& info) {
    TMedia_source src;
    src.source_type = eMediaSourceType::media_source_file;
    src.medias = {file};
    auto argv = ffprobe_command_line("ffprobe", source_input_args(src, list), false, false);
    std::string out;
    // A failed ffprobe run returns before info is touched, so the caller's record keeps what it
    // had.
    if (run_capture(argv, &out) != 0) return false;
    auto root = new_ffprobe_section(file);
    Tffprobe_ini_reader reader(root);  // the program's probe asks for escaped output
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) reader.parse_line(l);
    // Starts from an empty record, so that nothing from an earlier probe survives in fields this
    // source doesn't report.
    info = tffmpeg_source_info{};
    info.source = src;
    // Fewer than one assigned value counts as a failed probe. The flag is set only after this
    // check, so the task's getters don't answer from a record that got nothing.
    if (root->rtti_assignto(&info, base::type_info_of<tffmpeg_source_info>()) < 1) return false;
    info.have_infos = true;
    return true;
}

std::string detail(QTreeWidget* l, const QString& text) {
    for (int i = 0; i < l->topLevelItemCount(); ++i)
        if (l->topLevelItem(i)->text(0) == text) return l->topLevelItem(i)->text(1).toStdString();
    return "<none>";
}

// The index of the first row with this label, or -1. Qt's topLevelItem returns null for -1, so the
// row must be known to exist before its item is dereferenced.
int row(QTreeWidget* l, const QString& text) {
    for (int i = 0; i < l->topLevelItemCount(); ++i)
        if (l->topLevelItem(i)->text(0) == text) return i;
    return -1;
}

}  // namespace

TEST(TaskInfos, RowsOfARealProbedSource) {
    test::offscreen_app();
    TempDir d;
    const std::string clip = d.file("clip.mkv");
    // The order of the -map options fixes the stream numbers checked below: #0 is the video, #1
    // the 44100 Hz sine tagged fra, #2 the second sine tagged qqq. The two tags give one language
    // with a flag and one without.
    make({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:d=3", "-f", "lavfi", "-i", "sine=d=3:sample_rate=44100",
          "-f", "lavfi", "-i", "sine=d=3:frequency=220", "-map", "0:v", "-map", "1:a", "-map", "2:a", "-c:v",
          "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2",
          "-metadata:s:a:0", "language=fra", "-metadata:s:a:1", "language=qqq", clip});
    auto task = std::make_shared<FakeTask>();
    ASSERT_TRUE(probe_source(clip, d.file("sources_h.txt"), task->info));
    // Outside text is never markup: a title and a name that look like HTML
    // show as they are.
    task->title = "<b>clip</b>";
    task->name = "<a href=\"https://example.com\"><img src=\"clip.png\">clip</a>";
    task->target = d.file("out/clip converted.mp4");
    task->target_info = {"mp4 safe (.mp4)", {{0, "video", "h264, libx264 (H.264), 320x180"}, {1, "audio", "ac3"}}};
    // A real PNG of a single frame: at testsrc's default 25 frames per second, 0.04 s is one
    // frame. The window has to decode these bytes for its picture to be non-null.
    make({"-f", "lavfi", "-i", "testsrc=size=128x72:d=0.04", "-frames:v", "1", d.file("thumb.png")});
    const std::string png = test::read_file(d.file("thumb.png"));
    task->preview.assign(png.begin(), png.end());

    // Files named as the values read ("0:03", "100", "Matroska / WebM") in
    // the program's current folder: values are never taken for files.
    const std::vector<std::string> values = {"Matroska / WebM", "0:03", "100", "3", "mp4 safe (.mp4)", "ac3"};
    // Declared before the guard that restores the current folder. Locals are destroyed in reverse
    // order, so the process has left this folder by the time cwd goes.
    TempDir cwd;
    for (const auto& v : values) {
        // A value may hold a slash: "Matroska / WebM" as a path is a file " WebM" inside a folder
        // "Matroska ", so that folder must exist before the file can be written.
        std::filesystem::create_directories(std::filesystem::path(cwd.file(v)).parent_path());
        test::write_file(cwd.file(v), "not the value");
    }
    const auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
    // Restores the current folder on every way out, including the early return of a failed ASSERT.
    // The folder belongs to the whole process, so later tests would otherwise inherit it.
    struct CwdBack {
        std::filesystem::path to;
        ~CwdBack() { std::filesystem::current_path(to); }
    } cwd_back{old_cwd};

    TInfosForm form;
    form.start_conversion_editor(nullptr, task, true);
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.final_title()->text().toStdString(), task->name);
    // Drawn as the whole text, not as a link around a picture.
    EXPECT_GE(form.final_title()->sizeHint().width(),
              form.final_title()->fontMetrics().horizontalAdvance(QString::fromStdString(task->name)));
    EXPECT_EQ(form.windowTitle().toStdString(), "Conversion task information - " + task->name)
        << "the title names the output as the heading does, not the source's title";
    EXPECT_FALSE(form.thumb()->pixmap().isNull());
    auto* src = form.source_list();
    const auto& f = task->info.format;
    EXPECT_EQ(detail(src, "filename"), clip);
    EXPECT_EQ(detail(src, "format"), "Matroska / WebM");
    // The text drops fractions of a second, so a container that runs slightly over 3 s still reads
    // 0:03.
    EXPECT_EQ(detail(src, "duration"), "0:03");
    // Size and bitrate depend on the installed ffmpeg, so the expected texts are built from the
    // actual file and the probed record with the formatting helpers instead of being fixed here.
    EXPECT_EQ(detail(src, "file size"), base::format_size_mb(static_cast<int64_t>(std::filesystem::file_size(clip))));
    EXPECT_EQ(detail(src, "bitrate"), base::format_bitrate(f.bit_rate));
    EXPECT_GT(f.bit_rate, 0);
    EXPECT_EQ(detail(src, "probe score"), "100");
    EXPECT_EQ(detail(src, "# streams"), "3");
    // 320x180 with square pixels reduces to 16:9, and the rate of 25 comes back as the fraction
    // 25/1.
    EXPECT_EQ(detail(src, "#0 - video"), "h264, yuv420p, 320x180, DAR: 16:9, FPS: 25/1");
    EXPECT_EQ(detail(src, "#1 - audio"), "AAC (Advanced Audio Coding) (fra), 44100 Hz, stereo, fltp");
    // rfind with position 0 tests for a prefix: what counts here is the unknown language code in
    // brackets, and the rest of the line is left open.
    EXPECT_EQ(detail(src, "#2 - audio").rfind("AAC (Advanced Audio Coding) (qqq), ", 0), 0u);
    EXPECT_FALSE(src->topLevelItem(row(src, "#1 - audio"))->data(0, TInfosForm::FlagRole).toString().isEmpty())
        << "a known language gets its flag";
    EXPECT_TRUE(src->topLevelItem(row(src, "#2 - audio"))->data(0, TInfosForm::FlagRole).toString().isEmpty())
        << "an unknown one only its suffix";
    // Which details are files is looked for off the window's thread.
    const auto laid_out = [&] {
        // Waits up to 10 s while events are processed, until both lists have their file buttons
        // settled. Without it, the checks that a row has no button could pass merely because the
        // lookup had not finished.
        return QTest::qWaitFor([&] {
            return TInfosForm::file_buttons_shown(form.source_list()) &&
                   TInfosForm::file_buttons_shown(form.target_list());
        }, 10000);
    };
    ASSERT_TRUE(laid_out());
    EXPECT_TRUE(TInfosForm::row_has_accessory(src, row(src, "filename")));
    for (int i = 0; i < src->topLevelItemCount(); ++i) {
        if (i == row(src, "filename")) continue;
        SCOPED_TRACE(src->topLevelItem(i)->text(1).toStdString());
        EXPECT_FALSE(TInfosForm::row_has_accessory(src, i)) << "a value is no file";
    }
    if (const char* shots = std::getenv("ORVID_SCREENSHOT_DIR")) {
        EXPECT_TRUE(form.grab().save(QString::fromLocal8Bit(shots) + "/task_info.png", "PNG"));
    }

    auto* tgt = form.target_list();
    // Filename, format and the two target streams. The count is asserted first because the checks
    // below go by row index.
    ASSERT_EQ(tgt->topLevelItemCount(), 4);
    EXPECT_EQ(detail(tgt, "filename"), task->target);
    EXPECT_EQ(detail(tgt, "format"), "mp4 safe (.mp4)");
    EXPECT_EQ(detail(tgt, "#0 - video"), "h264, libx264 (H.264), 320x180");
    EXPECT_EQ(detail(tgt, "#1 - audio"), "ac3");
    for (int i = 0; i < tgt->topLevelItemCount(); ++i) {
        SCOPED_TRACE(tgt->topLevelItem(i)->text(1).toStdString());
        EXPECT_FALSE(TInfosForm::row_has_accessory(tgt, i)) << (i == 0 ? "no output yet" : "a value is no file");
    }

    // The output appears, the source moves away.
    std::filesystem::create_directories(d.file("out"));
    // One byte is enough: the button depends on the file being there, not on its being a playable
    // video.
    test::write_file(task->target, "x");
    // The task still names the old path, so the filename row stays while the file behind it is
    // gone, and its button has to go.
    std::filesystem::rename(clip, d.file("moved.mkv"));
    form.update_display();
    ASSERT_TRUE(laid_out());
    EXPECT_TRUE(TInfosForm::row_has_accessory(form.target_list(), 0));
    EXPECT_FALSE(TInfosForm::row_has_accessory(form.source_list(), row(form.source_list(), "filename")));
}

TEST(TaskInfos, UnprobedTaskShowsTargetRowsOnly) {
    test::offscreen_app();
    auto task = std::make_shared<FakeTask>();
    task->name = "pending";
    task->target = "/nonexistent/pending.mp4";
    TInfosForm form;
    form.start_conversion_editor(nullptr, task, false);
    EXPECT_EQ(form.source_list()->topLevelItemCount(), 0);
    // Just the filename and the format, since get_target_info returns false for this task and
    // there are no stream rows to add.
    EXPECT_EQ(form.target_list()->topLevelItemCount(), 2);
    EXPECT_EQ(detail(form.target_list(), "format"), "") << "the streams are known once probed";
    EXPECT_TRUE(form.thumb()->pixmap().isNull());
    form.start_conversion_editor(nullptr, nullptr, false);
    EXPECT_EQ(form.task(), nullptr) << "nil lets the shown task go";
    // Through the editor the repository holds, from another thread.
    auto ed = form.editor();
    // The join proves the call returned without waiting for the window's thread, which is blocked
    // here. The task is still null right after it because the change is only posted;
    // sendPostedEvents then delivers it.
    std::thread([&] { ed->start_conversion_editor(nullptr, task, false); }).join();
    EXPECT_EQ(form.task(), nullptr);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(form.task(), task);
}

// A codec line longer than the window is shown whole, wrapped at its words
// onto more lines (its tooltip the whole line too), never cut inside a word,
// at every window scale.
TEST(TaskInfos, LongCodecLinesAreShownWhole) {
    test::offscreen_app();
    auto task = std::make_shared<FakeTask>();
    task->name = "clip";
    task->target = "/nonexistent/clip.mp4";
    // Set by hand without a probe, so that get_target_info hands over the texts below.
    task->info.have_infos = true;
    const std::string codec = "h264, libx264 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10, automatic rate, 1280x720";
    task->target_info = {"mp4 safe (.mp4)", {{0, "video", codec}, {1, "audio", "ac3, automatic rate"}}};
    for (const float scale : {1.0f, 1.5f}) {
        SCOPED_TRACE(scale);
        TInfosForm form;
        scale_form(&form, scale);
        // The window grows with the scale, 564x372 becoming 846x558 at 1.5, so the column stays
        // too narrow for the codec line at both scales.
        form.resize(static_cast<int>(564 * scale), static_cast<int>(372 * scale));
        form.start_conversion_editor(nullptr, task, true);
        // The tab is chosen and the window exposed before anything is measured, as the row heights
        // and column widths below are meaningful only once the page has been laid out.
        form.tabs()->setCurrentIndex(1);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
        auto* tgt = form.target_list();
        const int video = row(tgt, "#0 - video");
        ASSERT_GE(video, 0);
        QTreeWidgetItem* item = tgt->topLevelItem(video);
        EXPECT_EQ(item->toolTip(1).toStdString(), codec);
        const QRect cell = tgt->visualItemRect(item);
        const int width = tgt->header()->sectionSize(1);
        // A precondition of the height check: if the text fitted its column, a single line would
        // be right and the test would show nothing about wrapping.
        ASSERT_LT(width, tgt->fontMetrics().horizontalAdvance(QString::fromStdString(codec)))
            << "the line is longer than its column";
        EXPECT_GE(cell.height(), 2 * tgt->fontMetrics().height()) << "the long line wraps onto more lines";
    }
}

TEST(TaskInfos, DurationTexts) {
    struct Case {
        double secs;
        const char* text;
    };
    // Hours appear from 3600 s on, and minutes are padded only then: 3599 gives 59:59, while
    // 3723.5 is 1 h, 2 min and 3 s, with the half second dropped. The last case, 108005 s, shows
    // that hours run past 24.
    const Case cases[] = {{0, "0:00"}, {3.9, "0:03"}, {59, "0:59"}, {61, "1:01"}, {3599, "59:59"},
                          {3600, "1:00:00"}, {3723.5, "1:02:03"}, {36000 * 3 + 5, "30:00:05"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secs);
        EXPECT_EQ(task_duration_text(c.secs), c.text);
    }
}

TEST(About, RowsOfTheRealEngineAndCopy) {
    test::offscreen_app();
    // Must come before the form is shown, because the engine rows are read at the first show.
    ASSERT_TRUE(set_engine_path("/usr/bin", true));
    TAboutForm form;
    form.show();
    auto* l = form.details();
    ASSERT_EQ(l->topLevelItemCount(), 5);
    EXPECT_EQ(l->topLevelItem(0)->text(0), "Yuq Orvid");
    EXPECT_EQ(l->topLevelItem(1)->text(0), "ffpack");
    EXPECT_EQ(l->topLevelItem(1)->text(1), "present");
    std::string out;
    ASSERT_EQ(run_capture({"ffmpeg", "-version"}, &out), 0);
    const std::string v = l->topLevelItem(2)->text(1).toStdString();
    EXPECT_EQ(l->topLevelItem(2)->text(0), "FFmpeg");
    ASSERT_FALSE(v.empty());
    // Checked apart from the search below, since a lone dash would also be found in ffmpeg's own
    // output and pass as a version.
    EXPECT_NE(v, "-");
    EXPECT_NE(out.find(v), std::string::npos) << v << " in " << out.substr(0, 80);
    EXPECT_EQ(l->topLevelItem(3)->text(0), "FFprobe");
    EXPECT_NE(l->topLevelItem(3)->text(1), "-");
    EXPECT_EQ(l->topLevelItem(4)->text(0), "computer ID");
    EXPECT_EQ(l->topLevelItem(4)->text(1).toStdString(), about_computer_id());
    if (const char* shots = std::getenv("ORVID_SCREENSHOT_DIR")) {
        EXPECT_TRUE(form.grab().save(QString::fromLocal8Bit(shots) + "/about.png", "PNG"));
    }

    // A row is copied as its label, a colon and its value. An index past the last row, such as 7
    // with five rows, returns false.
    ASSERT_TRUE(form.copy_row(2, QPoint(100, 100)));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "FFmpeg: " + v);
    EXPECT_TRUE(form.bubble()->isVisible());
    EXPECT_EQ(form.bubble()->text(), "Data copied to clipboard");
    EXPECT_FALSE(form.copy_row(7, QPoint()));

    // Read on the first show only.
    release_engine_binaries();
    // With the engine released between the two shows, a second reading could give another answer;
    // the row still says present because the first one is kept.
    form.hide();
    form.show();
    EXPECT_EQ(l->topLevelItem(1)->text(1), "present");
}
