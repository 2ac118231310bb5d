// src/gui/encoder_test_form.h
#pragma once
// The encoder test window: one row per encoder of the catalogue with its
// codec picture, its implementation glyph, its test description and speed, a
// busy or speed indicator, a "Test" button that tests that encoder again, a
// "Result" button that opens the test's output or log, and the encoder's
// limit of simultaneous uses, kept in its encoder preference list.
//
// It is the conversion repository's test client (test_client()): reports
// come on any thread and are posted to the GUI thread. A test started from a
// row runs on a worker the window waits for when it goes (a failure logged
// and told at its button) and
// holds the catalogue's test lock, so it never overlaps the repository's
// test run. GUI thread only, except the client.
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QSizeGrip>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/conversion_repository.h"
#include "gui/focus_parking.h"
#include "gui/window_worker.h"
#include "ffmpeg/encoder_dictionary.h"
#include "settings/app_settings.h"

namespace orvid::gui {

class TFrmEncoderTest : public QDialog {
    Q_OBJECT
public:
    static constexpr int kDesignWidth = 868;
    static constexpr int kDesignHeight = 576;

    explicit TFrmEncoderTest(QWidget* parent = nullptr);
    ~TFrmEncoderTest() override;

    // The client to register with the repository (register_test_client).
    std::shared_ptr<engine::Iffmpeg_codec_test_client> test_client();
    // The repository handed to the reports of single tests (may be none).
    void set_repository(const std::weak_ptr<engine::Iffmpeg_conversion_repo>& r) { repo_ = r; }
    // The store holding the encoder preference lists (the process-wide one
    // by default) and the catalogue whose cache is saved on close.
    void set_settings(settings::IAppSettingsPtr s) { settings_ = std::move(s); }
    void set_catalogue(ffmpeg::IEncoderDictionaryPtr c) { catalogue_ = std::move(c); }
    // Opens a result file (the desktop's program by default).
    std::function<void(const std::string&)> open_file;

    // One row per encoder, in list order (rows made before are dropped).
    void fill_codecs(const std::vector<ffmpeg::IffmpegEncoderPtr>& list);

    // Controls, by the names the code uses.
    QWidget* FormLayout = nullptr;
    QLabel* LbformTitle;
    QListWidget* LBTestResult;
    QLabel* LBInfo;
    QPushButton* BtOk;
    QSizeGrip* SizeGrip1;

    // The row of an encoder, or nullptr; its row widget.
    QListWidgetItem* row_of(const ffmpeg::IffmpegEncoderPtr& e) const;
    QWidget* row_widget(QListWidgetItem* row) const;
    ffmpeg::IffmpegEncoderPtr encoder_of(QListWidgetItem* row) const;
    void refresh_row(QListWidgetItem* row);

    // Row handlers.
    void BtStartTestClick(QListWidgetItem* row);
    void BtTestResultClick(QListWidgetItem* row);
    void CbMaxInstancesChange(QListWidgetItem* row);

    bool modified() const { return FModified; }
    // Single tests started and not finished yet.
    int running_tests() const { return static_cast<int>(tests_.running()); }
    // The pictures of ImgTest, by name ("avc-light", "broken-dark", ...).
    const QStringList& image_names() const { return image_names_; }
    QPixmap image(const QString& name) const;

    // What the client operations do on the GUI thread.
    void codec_list_initialized(const std::vector<ffmpeg::IffmpegEncoderPtr>& list);
    // count: the tests of the list; each begin then says which one runs.
    void tests_list_start(int count);
    void tests_list_completed();
    void test_begin(const ffmpeg::TffmpegTestRun& run);
    void test_end(const ffmpeg::TffmpegTestRun& run);

protected:
    // Follows the theme the forms registry gives ("orvidTheme").
    bool event(QEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void done(int r) override;

private:
    QListWidgetItem* add_row(const ffmpeg::IffmpegEncoderPtr& e);
    // The encoder's limit in its preference list; -1 without an entry.
    int32_t preference_limit(const ffmpeg::IffmpegEncoderPtr& e) const;
    void store_preference_limit(const ffmpeg::IffmpegEncoderPtr& e, int32_t n);
    void run_single_test(ffmpeg::IffmpegEncoderPtr e);
    void on_closed();

    bool FModified = false;
    int tests_total_ = 0;
    int tests_begun_ = 0;
    std::map<QListWidgetItem*, ffmpeg::IffmpegEncoderPtr> rows_;
    QStringList image_names_;
    std::vector<QPixmap> images_;
    std::shared_ptr<engine::Iffmpeg_codec_test_client> client_;
    std::weak_ptr<engine::Iffmpeg_conversion_repo> repo_;
    settings::IAppSettingsPtr settings_;
    ffmpeg::IEncoderDictionaryPtr catalogue_;
    // A row's "Test" goes off while its test runs, OK while a list of tests
    // runs: the focus they held waits for them.
    TFocusParking focus_;
    TWindowWorkers tests_;
};

}  // namespace orvid::gui
