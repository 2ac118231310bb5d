// src/gui/encoder_test_form.cpp
#include "gui/encoder_test_form.h"

#include <QApplication>
#include <QDynamicPropertyChangeEvent>
#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QVBoxLayout>

#include "base/core_interfaces.h"
#include "base/format.h"
#include "fs/node_info.h"
#include "fs/process_helpers.h"
#include "gui/combo_popup.h"
#include "gui/settings_styles.h"
#include "gui/theme.h"
#include "gui/window_scale.h"
#include "gui/window_drag.h"
#include "log/log_module.h"
#include "proc/run_app.h"

namespace orvid::gui {

using ffmpeg::ecodec_test_state;
using ffmpeg::IffmpegEncoderPtr;
using ffmpeg::TffmpegTestRun;

namespace {

// Builds the window that lists encoders, a row for each, and shows their tests as they run. Test
// reports pass through a client that posts them to the GUI thread, where refresh_row derives a
// row's pictures, buttons and texts from the encoder's present state. rows_ ties a list item to
// its encoder, which is how a click finds what to act on. A test started from a row runs through
// tests_, holding the mutex shared with the repository's runs, and the destructor waits for it.
// Closing the window saves the catalogue if FModified was set.
QString qs(const std::string& s) { return QString::fromStdString(s); }

// The client the repository calls; every report is posted to the GUI thread.
class TEncoderTestClient final : public engine::Iffmpeg_codec_test_client {
public:
    explicit TEncoderTestClient(TFrmEncoderTest* form) : form_(form) {}

    void OnFFmpegCodecListInitialized(const engine::Iffmpeg_conversion_repoPtr&,
                                      const std::vector<IffmpegEncoderPtr>& list) override {
        post([list](TFrmEncoderTest* f) { f->codec_list_initialized(list); });
    }
    void OnFFmpegCodecTestsListStart(const engine::Iffmpeg_conversion_repoPtr&,
                                     const std::vector<TffmpegTestRun>& runs) override {
        // Just the number of runs crosses to the GUI thread; the window needs it for its "3 of 17"
        // text.
        const int count = static_cast<int>(runs.size());
        post([count](TFrmEncoderTest* f) { f->tests_list_start(count); });
    }
    void OnFFmpegCodecTestsListCompleted(const engine::Iffmpeg_conversion_repoPtr&,
                                         const std::vector<TffmpegTestRun>&) override {
        post([](TFrmEncoderTest* f) { f->tests_list_completed(); });
    }
    void OnFFmpegCodecTestBegin(const engine::Iffmpeg_conversion_repoPtr&, const TffmpegTestRun& run) override {
        post([run](TFrmEncoderTest* f) { f->test_begin(run); });
    }
    void OnFfmpegCodecTestEnd(const engine::Iffmpeg_conversion_repoPtr&, const TffmpegTestRun& run) override {
        post([run](TFrmEncoderTest* f) { f->test_end(run); });
    }

private:
    // The call is queued on the application object, not on the form, because the form may be
    // deleted between the posting and the delivery. The guarded pointer is tested again on
    // delivery, and a report for a form that is gone is dropped. Calls posted from one thread
    // arrive in their order, so a begin is shown before its end. Without an application object
    // there is nobody to deliver to.
    void post(std::function<void(TFrmEncoderTest*)> fn) {
        QPointer<TFrmEncoderTest> form = form_;
        if (!QCoreApplication::instance()) return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [form, fn = std::move(fn)] {
                if (form) fn(form);
            },
            Qt::QueuedConnection);
    }
    // Guarded because the client is shared by shared_ptr and can outlive the window.
    QPointer<TFrmEncoderTest> form_;
};

struct TPictureLook {
    const char* name;
    const char* text;
    const char* colour;
};

// The constructor adds "-light" or "-dark" to these names, and refresh_row builds the same names
// to look a picture up. A name changed here must change there too, or image() returns a null
// pixmap. The colour is a starting point that badge_fill may shift.
const TPictureLook kPictures[] = {
    {"software", "SW", "#2e8b57"},        {"hardware", "HW", "#1f5fbf"},      {"hybrid", "S+H", "#7b3fb5"},
    {"aac", "AAC", "#b5651d"},            {"ac3", "AC3", "#a0522d"},          {"mp3", "MP3", "#8b6914"},
    {"opus", "OPUS", "#6b8e23"},          {"avc", "AVC", "#2f6db0"},          {"hevc", "HEVC", "#1e7b7b"},
    {"vp8", "VP8", "#5f6ea0"},            {"vp9", "VP9", "#4b5fa8"},          {"av1", "AV1", "#8a2be2"},
    {"unavailable", "N/A", "#808890"},    {"test", "\xE2\x80\xA6", "#e08a1e"}, {"broken", "\xE2\x9C\x97", "#c62828"},
    {"untested", "?", "#4f8fb8"},
    {"button-test", "\xE2\x96\xB6", "#2e8b57"}, {"button-show-result", "\xE2\x9C\x93", "#1f5fbf"},
    {"encodage-max", "#", "#606060"},
};

// A colour under the red veil of a row whose encoder is absent or failed
// (the frame "ErrorLayer", laid over the whole row).
QColor under_error_veil(const QColor& c) {
    // The same colour and opacity as QFrame#ErrorLayer in kFormSheet; change both together, or the
    // contrast is measured against a veil that is not drawn. For example, the green of white goes
    // from 255 to 215 + 6 = 221.
    constexpr double a = 40.0 / 255.0;
    return QColor::fromRgbF(float(c.redF() * (1 - a) + 220 / 255.0 * a), float(c.greenF() * (1 - a) + 40 / 255.0 * a),
                            float(c.blueF() * (1 - a) + 40 / 255.0 * a));
}

// The badge's fill: its colour, made darker under a light ink or lighter
// under a dark one (same hue) until the ink reads on it at 4.5:1 and more
// (a margin for the edges of small letters), on a plain row and under the
// error veil alike.
QColor badge_fill(const QColor& wanted, const QColor& ink) {
    constexpr double kMinimum = 4.8;
    const auto reads = [&](const QColor& fill) {
        return color_contrast(fill, ink) >= kMinimum &&
               color_contrast(under_error_veil(fill), under_error_veil(ink)) >= kMinimum;
    };
    // White ink has a contrast of 1 with white and 21 with black, so the fill is darkened; a
    // near-black ink gives the opposite order and the fill is lightened.
    const bool darker = color_contrast(ink, Qt::white) < color_contrast(ink, Qt::black);
    float h = 0, s = 0, l = 0, a = 0;
    wanted.getHslF(&h, &s, &l, &a);
    // Step 0 is the wanted colour itself, so one that already reads is kept, and otherwise the
    // first hit is the closest. With a lightness of 0.4, step 25 gives 0.4 * 0.75 = 0.30 when
    // darkening and 0.4 + 0.6 * 0.25 = 0.55 when lightening.
    for (int step = 0; step <= 100; ++step) {
        const float f = static_cast<float>(step) / 100.0f;
        const QColor c = QColor::fromHslF(h, s, darker ? l * (1.0f - f) : l + (1.0f - l) * f);
        if (reads(c)) return c;
    }
    return darker ? QColor(Qt::black) : QColor(Qt::white);
}

// Drawn at twice the size a row shows it at the design scale: the row's
// labels fit it to their size, which follows the window's scale.
QPixmap paint_picture(const TPictureLook& look, bool dark) {
    const int size = 80;
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink = dark ? QColor("#101418") : QColor("#ffffff");
    const QColor c = badge_fill(dark ? QColor(look.colour).lighter(135) : QColor(look.colour), ink);
    QPainterPath path;
    path.addRoundedRect(QRectF(2, 2, size - 4, size - 4), 16, 16);
    p.fillPath(path, c);
    p.setPen(ink);
    QFont f;
    f.setBold(true);
    // strlen counts bytes of UTF-8: "AAC" has 3 and takes the larger size, "HEVC" has 4 and takes
    // the smaller one. The single signs such as the ellipsis are 3 bytes long and so stay large.
    f.setPixelSize(std::strlen(look.text) > 3 ? 20 : 26);
    p.setFont(f);
    p.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QString::fromUtf8(look.text));
    return pm;
}

// The @names stand for theme colours, so this text goes through themed_sheet before it is set: in
// the constructor for the light theme, and in event() for the theme then in force. Colours written
// out here stay the same in both.
const char* kFormSheet = R"(
QLabel#LbformTitle { font-size: 18px; font-weight: bold; color: @link; }
QListWidget { background-color: @base; color: @text; border: 1px solid @mid; border-radius: 4px; }
QListWidget::item { border-bottom: 1px solid @midlight; }
QListWidget::item:selected { background-color: transparent; }
QLabel { color: @text; }
QLabel#AniIndicatorSlow { color: #ffffff; background-color: #a4540f; border-radius: 4px; padding: 1px 6px; font-weight: bold; }
QLabel#AniIndicatorFast { color: #ffffff; background-color: #1f7a45; border-radius: 4px; padding: 1px 6px; font-weight: bold; }
QFrame#ErrorLayer { background-color: rgba(220, 40, 40, 40); border-left: 4px solid rgb(220, 40, 40); }
QComboBox { background-color: @base; color: @text; border: 1px solid @mid; border-radius: 3px; padding: 1px 4px; }
QComboBox:disabled { background-color: transparent; color: @disabled_text; border: 1px dashed @disabled_border; }
)";

}  // namespace

TFrmEncoderTest::TFrmEncoderTest(QWidget* parent) : QDialog(parent) {
    setObjectName("FrmEncoderTest");
    setWindowTitle(qs(base::translate("Test of available encoders")));
    // Without a frame the system offers no title bar or border to move and size the window by;
    // drag_window_by and the size grip below take their place.
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    resize(kDesignWidth, kDesignHeight);
    open_file = [](const std::string& path) { fs::shell_open(path); };

    // image_names_ and images_ are filled in step, so an index in one is valid in the other. The
    // 19 light pictures come first and the 19 dark ones follow: "aac-light" is at 3 and "aac-dark"
    // at 3 + 19 = 22.
    for (bool dark : {false, true})
        for (const auto& look : kPictures) {
            image_names_ << QString(look.name) + (dark ? "-dark" : "-light");
            images_.push_back(paint_picture(look, dark));
        }

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    FormLayout = new QWidget(this);
    FormLayout->setObjectName("FormLayout");
    set_window_edge(FormLayout);
    set_scaled_style_sheet(FormLayout, themed_sheet(kFormSheet, false));
    drag_window_by(FormLayout);
    outer->addWidget(FormLayout);
    auto* lay = new QVBoxLayout(FormLayout);
    lay->setContentsMargins(12, 10, 12, 8);
    LbformTitle = new QLabel(qs(base::translate("Encoder test")), FormLayout);
    LbformTitle->setObjectName("LbformTitle");
    lay->addWidget(LbformTitle);
    LBTestResult = new QListWidget(FormLayout);
    LBTestResult->setObjectName("LBTestResult");
    LBTestResult->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    LBTestResult->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    LBTestResult->setSelectionMode(QAbstractItemView::NoSelection);
    lay->addWidget(LBTestResult, 1);
    auto* bar = new QWidget(FormLayout);
    bar->setObjectName("ButtonsLayout");
    bar->setFixedHeight(26);
    auto* bl = new QHBoxLayout(bar);
    bl->setContentsMargins(0, 0, 0, 0);
    LBInfo = new QLabel(qs(base::translate("Click on \"Test\" button to start an encoder test")), bar);
    LBInfo->setObjectName("LBInfo");
    LBInfo->setTextFormat(Qt::PlainText);
    bl->addWidget(LBInfo, 1);
    BtOk = new QPushButton(qs(base::translate("Ok")), bar);
    BtOk->setObjectName("BtOk");
    // Push buttons in a QDialog are auto-default, so Enter could press one of them by accident;
    // the buttons of the rows turn this off as well.
    BtOk->setAutoDefault(false);
    bl->addWidget(BtOk);
    SizeGrip1 = new QSizeGrip(bar);
    SizeGrip1->setObjectName("SizeGrip1");
    bl->addWidget(SizeGrip1, 0, Qt::AlignBottom | Qt::AlignRight);
    lay->addWidget(bar);
    connect(BtOk, &QPushButton::clicked, this, [this] { accept(); });

    // Comes last because event() answers a change of theme by using FormLayout and LBTestResult,
    // which must exist by then. Without settings the theme is light.
    auto s = settings::get_app_settings();
    apply_theme(this, is_dark_theme(s ? s->setting_string_value("gui_theme", "light") : "light"));
}

// The running test uses this window's client_ and repo_, so these members must not go before it
// has ended.
TFrmEncoderTest::~TFrmEncoderTest() { tests_.wait(); }

std::shared_ptr<engine::Iffmpeg_codec_test_client> TFrmEncoderTest::test_client() {
    if (!client_) client_ = std::make_shared<TEncoderTestClient>(this);
    return client_;
}

// An unknown name gives a null pixmap, since indexOf then returns -1.
QPixmap TFrmEncoderTest::image(const QString& name) const {
    const int i = image_names_.indexOf(name);
    return i >= 0 ? images_[size_t(i)] : QPixmap();
}

void TFrmEncoderTest::fill_codecs(const std::vector<IffmpegEncoderPtr>& list) {
    LBTestResult->setUpdatesEnabled(false);
    // Turns the list's painting on again on each way out, also when add_row throws; otherwise the
    // list would stay frozen.
    struct Done {
        QListWidget* l;
        ~Done() { l->setUpdatesEnabled(true); }
    } done{LBTestResult};
    // Clearing the list deletes its items, whose addresses are the keys of rows_. Both are emptied
    // together, so that a new item at a reused address cannot find an old encoder.
    LBTestResult->clear();
    rows_.clear();
    for (const auto& e : list)
        if (e) add_row(e);
}

QListWidgetItem* TFrmEncoderTest::add_row(const IffmpegEncoderPtr& e) {
    auto* item = new QListWidgetItem(LBTestResult);
    // The row widget covers the item: its text is the item's tip.
    item->setToolTip(qs(base::format("%s (%s)", {e->format_name(), e->caption()})));
    item->setSizeHint(QSize(0, scaled_row_height(64, this)));
    // Must be entered before refresh_row at the end, which looks the encoder up by the item and
    // returns without it. For the same reason the row's widget is set on the item before that
    // call.
    rows_[item] = e;

    auto* root = new TStyleRoot;
    root->setProperty("styleLookup", "ListItemStyleTestCodec");
    auto* lay = new QHBoxLayout(root);
    lay->setContentsMargins(6, 4, 8, 4);
    lay->setSpacing(8);
    auto* glyph = new QLabel(root);
    glyph->setObjectName("glyphstyle");
    glyph->setFixedSize(40, 40);
    glyph->setScaledContents(true);
    lay->addWidget(glyph);
    auto* hw = new QLabel(root);
    hw->setObjectName("HWGlyphStyle");
    hw->setFixedSize(40, 40);
    hw->setScaledContents(true);
    lay->addWidget(hw);
    auto* text = new QLabel(root);
    text->setObjectName("Text");
    text->setWordWrap(true);
    text->setTextFormat(Qt::PlainText);  // test descriptions name files and encoders
    lay->addWidget(text, 1);
    auto* speed = new QWidget(root);
    speed->setObjectName("LayoutSpeedAnimation");
    // A fixed width keeps the text column still while the indicators inside come and go.
    // refresh_row shows at most one of the three.
    speed->setFixedWidth(70);
    auto* sl = new QHBoxLayout(speed);
    sl->setContentsMargins(0, 0, 0, 0);
    auto* pending = new QProgressBar(speed);
    pending->setObjectName("AniIndicatorPending");
    // A range of 0 to 0 turns the bar into a moving busy indicator without a percentage.
    pending->setRange(0, 0);
    pending->setTextVisible(false);
    pending->setFixedHeight(10);
    sl->addWidget(pending);
    auto* slow = new QLabel(qs(base::translate("slow")), speed);
    slow->setObjectName("AniIndicatorSlow");
    slow->setAlignment(Qt::AlignCenter);
    slow->setFixedHeight(20);
    sl->addWidget(slow);
    auto* fast = new QLabel(qs(base::translate("fast")), speed);
    fast->setObjectName("AniIndicatorFast");
    fast->setAlignment(Qt::AlignCenter);
    fast->setFixedHeight(20);
    sl->addWidget(fast);
    lay->addWidget(speed);
    auto* cb = new QComboBox(root);
    cb->setObjectName("CbMaxInstances");
    cb->setToolTip(qs(base::translate("Maximum number of simultaneous encoding with this encoder")));
    // The order matters: refresh_row uses a limit of 0 to 5 directly as the index, so "3" must be
    // at index 3 and the sign for no limit at 0.
    cb->addItems({QString::fromUtf8("\u221e"), "1", "2", "3", "4", "5"});
    cb->setCurrentIndex(0);
    animate_combo_popup(cb);
    lay->addWidget(cb);
    auto* test = new QPushButton(qs(base::translate("Test")), root);
    test->setObjectName("BtStartTest");
    test->setToolTip(qs(base::translate("Start test sequence")));
    test->setAutoDefault(false);
    lay->addWidget(test);
    auto* result = new QPushButton(qs(base::translate("Result")), root);
    result->setObjectName("BtTestResult");
    result->setToolTip(qs(base::translate("Show test result")));
    result->setAutoDefault(false);
    lay->addWidget(result);
    // Kept out of the row's layout because it covers the whole row and must not take up a column
    // in it.
    auto* err = new QFrame(root);
    err->setObjectName("ErrorLayer");
    root->set_error_frame(err);

    // Connected after the combo box has been filled, so that its first index does not count as the
    // user's choice. The item is captured as the key by which the handlers find the encoder in
    // rows_.
    connect(test, &QPushButton::clicked, this, [this, item] { BtStartTestClick(item); });
    connect(result, &QPushButton::clicked, this, [this, item] { BtTestResultClick(item); });
    connect(cb, &QComboBox::currentIndexChanged, this, [this, item] { CbMaxInstancesChange(item); });
    scale_new_widget(root, this);  // made at design size in a window that may be scaled
    LBTestResult->setItemWidget(item, root);
    refresh_row(item);
    return item;
}

// The map runs from item to encoder, so the way back is a search. It compares pointers: a second
// object for the same codec counts as another encoder.
QListWidgetItem* TFrmEncoderTest::row_of(const IffmpegEncoderPtr& e) const {
    for (const auto& [item, enc] : rows_)
        if (enc == e) return item;
    return nullptr;
}

QWidget* TFrmEncoderTest::row_widget(QListWidgetItem* row) const { return row ? LBTestResult->itemWidget(row) : nullptr; }

// Uses find and not operator[], which would add an empty entry for an item that is not in the map.
IffmpegEncoderPtr TFrmEncoderTest::encoder_of(QListWidgetItem* row) const {
    auto it = rows_.find(row);
    return it == rows_.end() ? nullptr : it->second;
}

// Reads the limit from the setting of the encoder's format, such as "encoders_" followed by the
// format name, in the row whose id is the codec name. It returns -1 when there are no settings, no
// such setting or no such row, which differs from a stored 0, meaning no limit.
int32_t TFrmEncoderTest::preference_limit(const IffmpegEncoderPtr& e) const {
    auto s = settings_ ? settings_ : settings::get_app_settings();
    settings::IAppSettingPtr setting;
    if (!s || !s->setting_find("encoders_" + e->format_name(), setting)) return -1;
    const base::TValue v = setting->current_value()->as_tvalue();
    for (size_t i = 0; i < v.array_length(); ++i) {
        const base::TValue el = v.element(i);
        // The element's type is checked before get<>, which asks for exactly that type.
        if (el.type_info() != &base::type_info_of<settings::TSettingIdNumber>()) continue;
        const auto& idn = el.get<settings::TSettingIdNumber>();
        if (idn.id == e->codec_name()) return idn.number;
    }
    return -1;
}

// The setting is committed as a whole list, so the rows are copied, the number is changed in the
// copy and the copy replaces the list. Other encoders keep their order and fields. If an id
// appears twice, both rows get the number, so that preference_limit, which takes the first, reads
// back what was written.
void TFrmEncoderTest::store_preference_limit(const IffmpegEncoderPtr& e, int32_t n) {
    auto s = settings_ ? settings_ : settings::get_app_settings();
    settings::IAppSettingPtr setting;
    const std::string name = "encoders_" + e->format_name();
    if (!s || !s->setting_find(name, setting)) return;
    std::vector<settings::TSettingIdNumber> rows;
    const base::TValue v = setting->current_value()->as_tvalue();
    bool found = false;
    for (size_t i = 0; i < v.array_length(); ++i) {
        const base::TValue el = v.element(i);
        if (el.type_info() != &base::type_info_of<settings::TSettingIdNumber>()) continue;
        auto idn = el.get<settings::TSettingIdNumber>();
        if (idn.id == e->codec_name()) {
            found = true;
            idn.number = n;
        }
        rows.push_back(idn);
    }
    // An encoder the list does not name yet joins it unused, with its limit.
    if (!found) rows.push_back({e->codec_name(), n, false});
    s->commit_value(name, base::TValue::from(rows));
}

void TFrmEncoderTest::refresh_row(QListWidgetItem* row) {
    IffmpegEncoderPtr e = encoder_of(row);
    QWidget* w = row_widget(row);
    // An item that is not in rows_, or has no widget yet, has nothing to refresh.
    if (!e || !w) return;
    const QString suffix = form_is_dark(this) ? "-dark" : "-light";
    auto label = [w](const char* n) { return w->findChild<QLabel*>(n); };
    auto widget = [w](const char* n) { return w->findChild<QWidget*>(n); };

    // The video codec is looked at second and so wins over an audio codec. When neither is listed,
    // pic stays empty and the left picture is left as it was.
    QString pic;
    switch (e->audio_codec()) {
        case ffmpeg::eaudio_codec::aac: pic = "aac"; break;
        case ffmpeg::eaudio_codec::ac3: pic = "ac3"; break;
        case ffmpeg::eaudio_codec::opus: pic = "opus"; break;
        case ffmpeg::eaudio_codec::mp3: pic = "mp3"; break;
        default: break;
    }
    switch (e->video_codec()) {
        case ffmpeg::evideo_codec::avc: pic = "avc"; break;
        case ffmpeg::evideo_codec::hevc: pic = "hevc"; break;
        case ffmpeg::evideo_codec::av1: pic = "av1"; break;
        case ffmpeg::evideo_codec::vp9: pic = "vp9"; break;
        default: break;
    }
    if (!pic.isEmpty()) {
        // Keeps the picture's index for the present theme: for "avc-dark" that is 7 + 19 = 26. It
        // has to be renewed when the theme changes, which the refresh in event() does.
        row->setData(Qt::UserRole + 1, image_names_.indexOf(pic + suffix));
        if (auto* g = label("glyphstyle")) {
            g->setPixmap(image(pic + suffix));
            g->setProperty("imageName", pic + suffix);
        }
    }
    const ecodec_test_state state = e->test_state();
    QWidget* err = widget("ErrorLayer");
    if (auto* hw = label("HWGlyphStyle")) {
        QString g;
        // A running test comes before what earlier tests found, so a repeated test shows as
        // running although the encoder still has flavors.
        if (state == ecodec_test_state::testing) {
            g = "test";
        } else {
            const auto fl = e->flavors();
            const bool sw = fl.contains(ffmpeg::ehw_flavor::software), hwf = fl.contains(ffmpeg::ehw_flavor::hardware),
                       hy = fl.contains(ffmpeg::ehw_flavor::hybrid);
            if (sw || hwf || hy) {
                if (err) err->hide();
                // Software and hardware together count as hybrid, as does the hybrid flavor with
                // or without others; {hardware} alone gives "hardware".
                g = hy || (sw && hwf) ? "hybrid" : hwf ? "hardware" : "software";
            } else if (state == ecodec_test_state::untested) {
                // Not failed, only not tested yet (a first start cut short,
                // an encoder new to this ffmpeg): told apart from a failure.
                g = "untested";
            } else {
                // No flavor and a state other than untested: an encoder that is available has
                // failed its test, one that is not available is missing from ffmpeg.
                g = e->is_available() ? "broken" : "unavailable";
            }
        }
        hw->setPixmap(image(g + suffix));
        hw->setProperty("imageName", g + suffix);
        // The last branch has no test of its own and stands for "software". A new picture name
        // above needs its own branch here, or its hint would claim that the encoder works in
        // software.
        const char* glyph_hint = g == "test"          ? "The test of this encoder is running."
                                 : g == "untested"    ? "Not tested yet"
                                 : g == "broken"      ? "Failed its test: not used for conversions"
                                 : g == "unavailable" ? "Unavailable: not in the installed ffmpeg"
                                 : g == "hybrid"      ? "Works, in software and in hardware"
                                 : g == "hardware"    ? "Works, in hardware"
                                                      : "Works, in software";
        hw->setToolTip(qs(base::translate(glyph_hint)));
    }
    QString text = qs(e->test_description());
    auto* start = w->findChild<QPushButton*>("BtStartTest");
    auto* result = w->findChild<QPushButton*>("BtTestResult");
    auto* cb = w->findChild<QComboBox*>("CbMaxInstances");
    QWidget* pending = widget("AniIndicatorPending");
    QWidget* slow = widget("AniIndicatorSlow");
    QWidget* fast = widget("AniIndicatorFast");
    struct Look {
        bool start, result, cb, pending, error;
    };
    // Starts with everything off, so a state without a case would leave the row's controls
    // disabled. The values below follow the order of Look's fields: a broken encoder, {true, true,
    // false, false, true}, can be tested again and its result opened, but takes no limit and shows
    // the error frame.
    Look look{};
    switch (state) {
        case ecodec_test_state::unavailable: look = {false, false, false, false, true}; break;
        case ecodec_test_state::untested: look = {true, false, false, false, false}; break;
        case ecodec_test_state::testing: look = {false, false, false, true, false}; break;
        case ecodec_test_state::tested_broken: look = {true, true, false, false, true}; break;
        case ecodec_test_state::tested_working: look = {true, true, true, false, false}; break;
    }
    focus_.set_enabled(start, look.start);
    focus_.set_enabled(result, look.result);
    focus_.set_enabled(cb, look.cb);
    // A control that cannot act says why in its hint.
    auto hint = [](const char* text) { return qs(base::translate(text)); };
    // Start is disabled in two states, testing and unavailable, so "absent" is right for whatever
    // is not testing. The result button is also disabled while untested, which therefore has a
    // text of its own.
    const char* absent = "This encoder is not in the installed ffmpeg: it cannot be tested.";
    const char* running = "The test of this encoder is running.";
    if (start)
        start->setToolTip(hint(look.start ? "Start test sequence"
                                          : state == ecodec_test_state::testing ? running : absent));
    if (result)
        result->setToolTip(hint(look.result                                   ? "Show test result"
                                : state == ecodec_test_state::testing         ? running
                                : state == ecodec_test_state::untested        ? "Not tested yet: start its test first."
                                                                              : absent));
    if (cb)
        cb->setToolTip(hint(look.cb ? "Maximum number of simultaneous encoding with this encoder"
                                    : "Only an encoder that passed its test can be limited."));
    if (pending) pending->setVisible(look.pending);
    if (err) err->setVisible(look.error);
    if (slow) slow->setVisible(false);
    if (fast) fast->setVisible(false);
    if (state == ecodec_test_state::tested_working) {
        // A speed of 0.8 shows "slow" and 3.5 shows "fast"; from 1.0 to 3.0, both included,
        // neither label appears.
        const float speed = e->speed();
        if (slow) slow->setVisible(speed < 1.0f);
        if (fast) fast->setVisible(speed > 3.0f);
        if (cb) {
            // Setting the index would otherwise emit currentIndexChanged, and CbMaxInstancesChange
            // would take this display for a choice by the user and write it to the settings.
            QSignalBlocker block(cb);
            const int32_t n = preference_limit(e);
            // A limit of 3 selects index 3, and a missing one (-1) selects the sign for no limit.
            // A larger one such as 8 is not in the list: findText returns -1 and the box stays
            // blank, which CbMaxInstancesChange ignores, so the stored 8 is kept.
            if (n >= 0 && n <= 5) cb->setCurrentIndex(n);
            else if (n < 0) cb->setCurrentIndex(0);
            else cb->setCurrentIndex(cb->findText(QString::number(n)));
        }
        text += "\n" + qs(base::translate_fmt("Encoding speed : %.2fx", {double(speed)}));
    }
    if (auto* t = label("Text")) t->setText(text);
}

void TFrmEncoderTest::BtStartTestClick(QListWidgetItem* row) {
    IffmpegEncoderPtr e = encoder_of(row);
    if (!e) return;
    // Set at the start and not at the end, so that closing the window saves the catalogue even
    // when the test is still running.
    FModified = true;
    // Called for its effect: it creates client_ here, before the work starts, because
    // run_single_test uses client_ without testing it.
    test_client();
    // The test uses the window's client: the window waits for it before it
    // goes. A failure is logged and told at the button.
    QWidget* w = row_widget(row);
    // The encoder is captured as a shared pointer, so it lives through the test even if the list
    // is refilled and its row goes.
    tests_.start([this, e] { run_single_test(e); }, w ? w->findChild<QWidget*>("BtStartTest") : nullptr);
}

void TFrmEncoderTest::run_single_test(IffmpegEncoderPtr e) {
    // Never beside the repository's run, nor beside another single test.
    std::lock_guard tests_lock(ffmpeg::encoder_tests_mutex());
    std::vector<TffmpegTestRun> runs;
    e->test_prepare(runs, true);
    // Leaves before the start is reported: BtOk is disabled by that report and would wait for a
    // completion that does not come.
    if (runs.empty()) return;
    // May be null when the repository is gone; this window's client does not use that argument.
    auto repo = repo_.lock();
    client_->OnFFmpegCodecTestsListStart(repo, runs);
    for (size_t i = 0; i < runs.size(); ++i) {
        auto& run = runs[i];
        client_->OnFFmpegCodecTestBegin(repo, run);
        try {
            if (run.runapp) {
                const uint32_t t = run.runapp->Getrun_timeout();
                // A run with a timeout of 0 or an infinite one gets the limit for tests, while
                // another finite value is kept. A program that hangs would otherwise hold the
                // tests' mutex and keep the window's destructor waiting.
                if (t == 0 || t == proc::kInfiniteTimeout) run.runapp->Setrun_timeout(ffmpeg::kEncoderTestTimeoutMs);
                run.runapp->run(false);
            }
            e->test_analyse_result(run);
        } catch (const std::exception& ex) {
            // One run that fails leaves the others to run, as in the
            // repository's test run.
            log::log_to_root(log::LK_EXCEPTION, "Encoder test failed: %s", {std::string(ex.what())});
        } catch (...) {
            log::log_to_root(log::LK_EXCEPTION, "Encoder test failed: %s", {std::string("unknown error")});
        }
        // Done after the last run, whether or not it threw, and before its end is reported, so
        // that the refresh this report leads to finds the encoder already marked. With three runs
        // this is at i = 2.
        if (i + 1 == runs.size()) e->mark_available();
        client_->OnFfmpegCodecTestEnd(repo, run);
    }
    client_->OnFFmpegCodecTestsListCompleted(repo, runs);
}

void TFrmEncoderTest::BtTestResultClick(QListWidgetItem* row) {
    IffmpegEncoderPtr e = encoder_of(row);
    ffmpeg::TFFmpegCodecTestItem test;
    if (!e || !e->have_test(test, 0)) return;
    // A passed test opens its test file and a failed one its log. The file is looked for at the
    // click, since it may have been deleted after the test.
    const std::string file = test.success ? test.test_file : test.log_file;
    if (!file.empty() && fs::file_exists(file) && open_file) open_file(file);
}

void TFrmEncoderTest::CbMaxInstancesChange(QListWidgetItem* row) {
    IffmpegEncoderPtr e = encoder_of(row);
    QWidget* w = row_widget(row);
    auto* cb = w ? w->findChild<QComboBox*>("CbMaxInstances") : nullptr;
    // An index of -1 is the blank box refresh_row leaves for a limit that is not in the list; it
    // is not a choice.
    if (!e || !cb || cb->currentIndex() < 0) return;
    bool whole = false;
    const int n = cb->currentText().toInt(&whole);
    const int32_t current = preference_limit(e);
    if (whole && current != n) FModified = true;
    // The limit is kept in the encoder's preference list ("∞" is 0, no limit).
    const int32_t chosen = whole ? n : 0;
    // Going from "3" to the sign for no limit, toInt fails, chosen is 0 and differs from 3, so 0
    // is stored. Choosing what is already stored writes nothing.
    if (current != chosen) store_preference_limit(e, chosen);
}

void TFrmEncoderTest::codec_list_initialized(const std::vector<IffmpegEncoderPtr>& list) { fill_codecs(list); }

void TFrmEncoderTest::tests_list_start(int count) {
    // Both counters start afresh with each list, whether it comes from the repository or from a
    // single test, since both report through the same client.
    tests_total_ = count;
    tests_begun_ = 0;
    if (!isVisible()) show();
    // Ok stays disabled until tests_list_completed enables it again, so the two reports must come
    // in pairs.
    focus_.set_enabled(BtOk, false);
}

void TFrmEncoderTest::tests_list_completed() {
    focus_.set_enabled(BtOk, true);
    LBInfo->setText(qs(base::translate("Test of encoder(s) finished.")));
}

void TFrmEncoderTest::test_begin(const TffmpegTestRun& run) {
    // The third of 17 runs shows "(3 of 17)". A list of one, or more begins than were announced,
    // shows the description alone, so that no "18 of 17" appears.
    ++tests_begun_;
    // Which test of the list runs, and how many there are ("3 of 17").
    if (tests_total_ > 1 && tests_begun_ <= tests_total_)
        LBInfo->setText(qs(base::translate_fmt("%s (%d of %d)",
                                               {run.test_item.description(), tests_begun_, tests_total_})));
    else
        LBInfo->setText(qs(run.test_item.description()));
    if (!run.encoder) return;
    QListWidgetItem* row = row_of(run.encoder);
    // A test can begin for an encoder the list does not hold yet; its row is added at the end.
    if (!row) row = add_row(run.encoder);
    refresh_row(row);
    LBTestResult->scrollToItem(row);
}

void TFrmEncoderTest::test_end(const TffmpegTestRun& run) {
    QListWidgetItem* row = run.encoder ? row_of(run.encoder) : nullptr;
    // Unlike test_begin this adds no row: if the list was refilled meanwhile without this encoder,
    // the report is dropped.
    if (!row) return;
    refresh_row(row);
    LBTestResult->scrollToItem(row);
}

void TFrmEncoderTest::showEvent(QShowEvent* e) {
    // Changes are counted from the moment the window shows, so closing it untouched saves nothing.
    FModified = false;
    QDialog::showEvent(e);
}

void TFrmEncoderTest::on_closed() {
    if (!FModified) return;
    // Cleared before saving because closing can come here twice: QDialog::closeEvent rejects a
    // visible dialog, which leads to done(). The second call then finds nothing to save.
    FModified = false;
    auto c = catalogue_ ? catalogue_ : ffmpeg::get_encoder_dictionary();
    if (c) c->json_save();
}

void TFrmEncoderTest::closeEvent(QCloseEvent* e) {
    on_closed();
    QDialog::closeEvent(e);
}

// Ok through accept() and Escape through reject() both end here, so the catalogue is saved on
// these ways out too.
void TFrmEncoderTest::done(int r) {
    on_closed();
    QDialog::done(r);
}

bool TFrmEncoderTest::event(QEvent* e) {
    // Events already arrive while the constructor runs, before FormLayout is made, hence the null
    // test.
    if (FormLayout && e->type() == QEvent::DynamicPropertyChange &&
        static_cast<QDynamicPropertyChangeEvent*>(e)->propertyName() == "orvidTheme") {
        set_scaled_style_sheet(FormLayout, themed_sheet(kFormSheet, form_is_dark(this)));
        // A new sheet does not change the pictures, which are pixmaps chosen by the theme's
        // suffix, so the rows are refreshed to fetch the other set.
        for (int i = 0; i < LBTestResult->count(); ++i) refresh_row(LBTestResult->item(i));
    }
    return QDialog::event(e);
}

}  // namespace orvid::gui
