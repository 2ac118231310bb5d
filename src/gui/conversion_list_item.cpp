// src/gui/conversion_list_item.cpp
#include "gui/conversion_list_item.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QUrl>
#include <QDoubleSpinBox>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <QStandardItemModel>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>
#include <mutex>

#include "base/core_interfaces.h"
#include "base/rational.h"
#include "fs/node_info.h"
#include "fs/path_text.h"
#include "gui/theme.h"
#include "settings/app_settings.h"
#include "settings/orvid_settings.h"

namespace orvid::gui {

using engine::EconversionTaskState;
namespace eng = orvid::engine;

namespace {

std::mutex g_opener_lock;
std::function<void(const std::string&)>& opener_slot() {
    static std::function<void(const std::string&)> f;
    return f;
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

// While the row is built: the look is picked up when the part is first polished.
void lookup(QWidget* w, const char* name) { w->setProperty("styleLookup", QString::fromLatin1(name)); }
QString tr_(const char* text) { return qs(base::translate(text)); }

QPushButton* make_button(QWidget* parent, const char* name, int w, int h, const char* lookup_name, const char* hint) {
    auto* b = new QPushButton(parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setFixedSize(w, h);
    b->setFocusPolicy(Qt::NoFocus);
    if (hint) b->setToolTip(tr_(hint));
    lookup(b, lookup_name);
    return b;
}

QLabel* make_icon(QWidget* parent, const char* name, const char* glyph, const char* lookup_name) {
    auto* l = new QLabel(QString::fromUtf8(glyph), parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setAlignment(Qt::AlignCenter);
    lookup(l, lookup_name);
    l->hide();
    return l;
}

}  // namespace

std::string format_time_of_day(double seconds) {
    if (!(seconds > 0)) seconds = 0;
    auto total = static_cast<int64_t>(std::llround(seconds)) % 86400;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", int(total / 3600), int(total / 60 % 60), int(total % 60));
    return buf;
}

// ---------------------------------------------------------------------------

bool TVexaItemAdapter::RemoveFromGUI() {
    if (removing_.exchange(true)) return true;
    QPointer<TVexaItem> item = item_;
    if (item) {
        QMetaObject::invokeMethod(
            item.data(),
            [item] {
                if (item) item->RemoveFromGUI();
            },
            Qt::QueuedConnection);
    }
    return true;
}

// ---------------------------------------------------------------------------

TVexaItem::TVexaItem(ITaskViewPtr task, eng::Iffmpeg_conversion_repoPtr repo, QWidget* parent)
    : QFrame(parent), task_(std::move(task)), repo_(std::move(repo)) {
    adapter_ = std::make_shared<TVexaItemAdapter>(this);
    build();
    if (task_) {
        auto* edit = element_as<QLineEdit>("FinalNameEdit");
        edit->setText(qs(task_->final_name()));
        if (auto t = task_->engine_task()) t->Setgui_adapter(adapter_);
    }
    DoRefreshThumbnail();
}

TVexaItem::~TVexaItem() = default;

void TVexaItem::set_file_opener(std::function<void(const std::string&)> opener) {
    std::lock_guard lk(g_opener_lock);
    opener_slot() = std::move(opener);
}

void TVexaItem::open_file(const std::string& path) {
    std::function<void(const std::string&)> f;
    {
        std::lock_guard lk(g_opener_lock);
        f = opener_slot();
    }
    if (f)
        f(path);
    else if (!path.empty())
        QDesktopServices::openUrl(QUrl::fromLocalFile(qs(path)));  // the desktop's opener, never a shell
}

void TVexaItem::build() {
    setObjectName("ListItemStyleConvert");
    setFixedHeight(kItemHeight);
    setMinimumWidth(640);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);

    auto* background = new QFrame(this);
    background->setObjectName("background");
    lookup(background, "ItemBackground");

    auto* progress = new QProgressBar(this);
    progress->setObjectName("ProgressBarDL");
    progress->setRange(0, 100);
    progress->setValue(0);
    progress->setTextVisible(false);
    progress->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);  // behind the whole row
    progress->setAttribute(Qt::WA_TransparentForMouseEvents);
    lookup(progress, "ItemConvertProgressStyle");

    auto* content = new QWidget(this);
    content->setObjectName("LayoutContent");

    auto* error = new QFrame(this);
    error->setObjectName("ErrorLayer");
    error->setAttribute(Qt::WA_TransparentForMouseEvents);
    lookup(error, "ItemErrorLayer");
    error->hide();

    for (QWidget* w : {static_cast<QWidget*>(background), static_cast<QWidget*>(progress), content,
                       static_cast<QWidget*>(error)})
        grid->addWidget(w, 0, 0);
    progress->raise();
    content->raise();
    error->raise();

    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(8, 0, 8, 0);
    row->setSpacing(8);

    // Thumbnail and its placeholders, stacked.
    auto* thumb_box = new QWidget(content);
    thumb_box->setObjectName("LayoutThumb");
    thumb_box->setFixedSize(64, 64);
    auto* tg = new QGridLayout(thumb_box);
    tg->setContentsMargins(0, 0, 0, 0);
    auto* image = new QLabel(thumb_box);
    image->setObjectName("ImageThumb");
    image->setAlignment(Qt::AlignCenter);
    tg->addWidget(image, 0, 0);
    tg->addWidget(make_icon(thumb_box, "SvgWaitForThumb", "\u2026", "ItemIconWait"), 0, 0);
    tg->addWidget(make_icon(thumb_box, "SvgUnknownFormat", "?", "ItemIconUnknown"), 0, 0);
    tg->addWidget(make_icon(thumb_box, "SvgNoVideoTrack", "\u2205", "ItemIconNoVideo"), 0, 0);
    auto* pending_box = new QWidget(thumb_box);
    pending_box->setObjectName("LayoutPendingAnimation");
    auto* pl = new QVBoxLayout(pending_box);
    pl->setContentsMargins(4, 0, 4, 4);
    pl->addStretch();
    auto* pending = new QProgressBar(pending_box);
    pending->setObjectName("AniIndicatorPending");
    pending->setRange(0, 0);  // busy
    pending->setTextVisible(false);
    pending->setFixedHeight(6);
    lookup(pending, "aniProbing");
    pending->hide();
    pl->addWidget(pending);
    tg->addWidget(pending_box, 0, 0);
    row->addWidget(thumb_box);

    // Name and detail.
    auto* middle = new QVBoxLayout();
    middle->setSpacing(2);
    middle->setContentsMargins(0, 6, 0, 6);
    auto* edit = new QLineEdit(content);
    edit->setObjectName("FinalNameEdit");
    edit->setPlaceholderText(tr_("Enter final name"));
    lookup(edit, "ItemFinalNameEditStyle");
    middle->addWidget(edit);
    auto* detail_row = new QHBoxLayout();
    detail_row->setSpacing(6);
    detail_row->addWidget(
        make_button(content, "ButtonInfo", 20, 20, "ItemSmallButtonStyleInfo", "Open Conversion Details form"));
    auto* detail = new QLabel(tr_("Detail"), content);
    detail->setObjectName("LabelDetail");
    detail->setTextFormat(Qt::PlainText);
    detail->setMinimumWidth(80);
    detail->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    lookup(detail, "ItemTextLabelStyle");
    detail_row->addWidget(detail, 1);
    middle->addLayout(detail_row);
    row->addLayout(middle, 1);

    // Settings: the folding speed settings and their button.
    auto* settings_box = new QWidget(content);
    settings_box->setObjectName("LayoutSettings");
    settings_box->setFixedWidth(64);
    auto* sl = new QHBoxLayout(settings_box);
    sl->setContentsMargins(0, 0, 0, 0);
    sl->setSpacing(4);
    auto* speed = new QWidget(settings_box);
    speed->setObjectName("LayoutSpeedSettings");
    speed->setFixedWidth(548);
    auto* spl = new QHBoxLayout(speed);
    spl->setContentsMargins(0, 0, 0, 0);
    spl->setSpacing(6);
    speed->hide();
    sl->addWidget(speed);
    sl->addWidget(make_button(settings_box, "ButtonSettings", 48, 48, "ItemButtonStyleSettings", "Conversion settings"),
                  0, Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(settings_box);

    auto* right = new QWidget(content);
    right->setObjectName("LayoutRightButtons");
    auto* rl = new QHBoxLayout(right);
    rl->setContentsMargins(0, 0, 0, 0);
    rl->setSpacing(4);
    rl->addWidget(make_button(right, "ButtonRemove", 20, 20, "ItemSmallButtonStyleClose", nullptr),
                  0, Qt::AlignTop);
    rl->addWidget(make_button(right, "ButtonGo", 48, 48, "ItemButtonStyleGo", "Start conversion"), 0,
                  Qt::AlignVCenter);
    row->addWidget(right);

    auto* timer = new QTimer(this);
    timer->setObjectName("TimerUpdate");
    timer->setInterval(500);

    // Names are matched without regard to case.
    for (QObject* o : findChildren<QObject*>())
        if (!o->objectName().isEmpty()) elements_.insert(o->objectName().toLower(), o);
    elements_.insert(objectName().toLower(), this);
}

bool TVexaItem::ensure_speed_settings() {
    auto* speed = element_as<QWidget>("LayoutSpeedSettings");
    if (!speed) return false;
    if (element("CbProfile")) return true;
    auto* spl = qobject_cast<QHBoxLayout*>(speed->layout());
    auto* profile = new QComboBox(speed);
    profile->setObjectName("CbProfile");
    profile->setToolTip(tr_("Select what format are you targetting"));
    lookup(profile, "YuqTargetSelectionComboStyle");
    auto* preset = new QComboBox(speed);
    preset->setObjectName("CbPreset");
    preset->setToolTip(tr_("Select quality and/or size as the most important thing to consider for output"));
    for (const char* p : {"Automatic", "Size", "Quality", "Both"}) preset->addItem(tr_(p));
    lookup(preset, "YuqTargetSelectionComboStyle");
    auto* quality = new QDoubleSpinBox(speed);
    quality->setObjectName("SbQuality");
    quality->setSuffix(" %");
    quality->setDecimals(1);
    quality->setToolTip(tr_("Select the output quality, from 0% (worst) to 100% (best)"));
    lookup(quality, "SpinBoxfastsettingsStyle");
    auto* size = new QDoubleSpinBox(speed);
    size->setObjectName("SbSizeMB");
    size->setSuffix(" MB");
    size->setDecimals(2);
    size->setToolTip(tr_("Select the maximum output size, in MB"));
    lookup(size, "SpinBoxfastsettingsStyle");
    spl->addWidget(profile, 3);
    spl->addWidget(preset, 2);
    spl->addWidget(quality, 2);
    spl->addWidget(size, 2);
    for (QObject* o : {static_cast<QObject*>(profile), static_cast<QObject*>(preset), static_cast<QObject*>(quality),
                       static_cast<QObject*>(size)})
        elements_.insert(o->objectName().toLower(), o);
    connect(profile, &QComboBox::currentIndexChanged, this, &TVexaItem::CbProfileChange);
    connect(preset, &QComboBox::currentIndexChanged, this, &TVexaItem::CbPresetChange);
    connect(size, &QDoubleSpinBox::valueChanged, this, &TVexaItem::SbSizeMBChange);
    connect(quality, &QDoubleSpinBox::valueChanged, this, &TVexaItem::SbQualityChange);
    fill_profiles();
    sync_setting_controls();
    return true;
}

QObject* TVexaItem::element(const QString& name) const { return elements_.value(name.toLower(), nullptr); }

QLabel* TVexaItem::thumb_label() const { return element_as<QLabel>("ImageThumb"); }

bool TVexaItem::SetStyleData(const QString& name_prop, const QVariant& value) {
    const int dot = name_prop.indexOf('.');
    if (dot <= 0) return false;
    QObject* o = element(name_prop.left(dot));
    const QString prop = name_prop.mid(dot + 1).toLower();
    if (!o) return false;
    if (auto* t = qobject_cast<QTimer*>(o)) {
        if (prop != "enabled") return false;
        if (value.toBool())
            t->start();
        else
            t->stop();
        return true;
    }
    auto* w = qobject_cast<QWidget*>(o);
    if (!w) return false;
    if (prop == "visible") {
        w->setVisible(value.toBool());
    } else if (prop == "stylelookup") {
        set_style_lookup(w, value.toString());
    } else if (prop == "hint") {
        w->setToolTip(value.toString());
    } else if (prop == "enabled") {
        w->setEnabled(value.toBool());
    } else if (prop == "value") {
        const double v = value.toDouble();
        if (auto* p = qobject_cast<QProgressBar*>(w)) {
            p->setValue(static_cast<int>(std::lround(std::clamp(v, 0.0, 100.0))));
        } else if (auto* s = qobject_cast<QDoubleSpinBox*>(w)) {
            s->setValue(v);
        } else if (auto* sl = qobject_cast<QSlider*>(w)) {
            sl->setValue(static_cast<int>(std::lround(v)));
        } else {
            return false;
        }
    } else if (prop == "text") {
        if (auto* l = qobject_cast<QLabel*>(w))
            l->setText(value.toString());
        else if (auto* e = qobject_cast<QLineEdit*>(w))
            e->setText(value.toString());
        else if (auto* b = qobject_cast<QAbstractButton*>(w))
            b->setText(value.toString());
        else
            return false;
    } else {
        return false;
    }
    return true;
}

QVariant TVexaItem::StylesData(const QString& name_prop) const {
    const int dot = name_prop.indexOf('.');
    if (dot <= 0) return {};
    QObject* o = element(name_prop.left(dot));
    const QString prop = name_prop.mid(dot + 1).toLower();
    if (!o) return {};
    if (auto* t = qobject_cast<QTimer*>(o)) return prop == "enabled" ? QVariant(t->isActive()) : QVariant();
    auto* w = qobject_cast<QWidget*>(o);
    if (!w) return {};
    if (prop == "visible") return !w->isHidden();
    if (prop == "stylelookup") return w->property("styleLookup");
    if (prop == "hint") return w->toolTip();
    if (prop == "enabled") return w->isEnabled();
    if (prop == "value") {
        if (auto* p = qobject_cast<QProgressBar*>(w)) return p->value();
        if (auto* s = qobject_cast<QDoubleSpinBox*>(w)) return s->value();
        return {};
    }
    if (prop == "text") {
        if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
        if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
        if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    }
    return {};
}

bool TVexaItem::AddToListbox(QListWidget* list) {
    if (!list) return false;
    list_item_ = new QListWidgetItem();
    list_item_->setSizeHint(QSize(800, kItemHeight));
    list_item_->setFlags(Qt::ItemIsEnabled);
    list->addItem(list_item_);
    list->setItemWidget(list_item_, this);

    connect(element_as<QPushButton>("ButtonGo"), &QPushButton::clicked, this, &TVexaItem::ButtonGoClick);
    connect(element_as<QPushButton>("ButtonRemove"), &QPushButton::clicked, this, &TVexaItem::ButtonRemoveClick);
    connect(element_as<QPushButton>("ButtonInfo"), &QPushButton::clicked, this, &TVexaItem::ButtonInfoClick);
    connect(element_as<QPushButton>("ButtonSettings"), &QPushButton::clicked, this, &TVexaItem::ButtonSettingsClick);
    connect(element_as<QLineEdit>("FinalNameEdit"), &QLineEdit::editingFinished, this,
            &TVexaItem::FinalNameEditFinished);
    connect(element_as<QTimer>("TimerUpdate"), &QTimer::timeout, this, &TVexaItem::DoRefreshWaitDescription);
    return true;
}

bool TVexaItem::RemoveFromGUI() {
    // A row the repository marked already is taken out here when the posted
    // call arrives; a direct second call finds it gone.
    adapter_->removing_.store(true);
    if (removed_) return true;
    if (!list_item_ || !list_item_->listWidget()) return false;
    removed_ = true;
    if (task_)
        if (auto t = task_->engine_task())
            if (t->gui_adapter() == adapter_) t->Setgui_adapter(nullptr);
    for (const char* n : {"ButtonGo", "ButtonRemove", "ButtonInfo", "ButtonSettings"})
        if (QObject* o = element(QString::fromLatin1(n))) o->disconnect(this);
    if (auto* t = element_as<QTimer>("TimerUpdate")) {
        t->stop();
        t->disconnect(this);
    }
    QListWidget* list = list_item_->listWidget();
    QListWidgetItem* it = list_item_;
    list_item_ = nullptr;
    if (list) {
        // The view releases the row widget later (deleteLater), so a click
        // that is still being dispatched finishes first.
        list->removeItemWidget(it);
        delete list->takeItem(list->row(it));
    }
    return true;
}

bool TVexaItem::ScrollIntoView() {
    if (removing() || !list_item_ || !list_item_->listWidget()) return false;
    QListWidget* list = list_item_->listWidget();
    list->scrollToItem(list_item_, QAbstractItemView::PositionAtTop);
    return true;
}

// ---------------------------------------------------------------------------
// Thumbnail and progress

void TVexaItem::DoRefreshThumbnail() {
    if (removing() || !task_) return;
    QLabel* image = thumb_label();
    if (!image) return;
    std::string png;
    if (!task_->load_preview_png(png)) return;
    QPixmap pm;
    if (pm.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<uint>(png.size()), "PNG"))
        image->setPixmap(pm.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void TVexaItem::DoConversionProgress(const ffmpeg::Tffmpeg_conversion_progress& aProgress) {
    if (removing()) return;
    SetStyleData("ProgressBarDL.Value", std::clamp(aProgress.percent, 0.0, 100.0));
    SetStyleData("LabelDetail.Text", qs(aProgress.progress_text()));
    if (QLabel* image = thumb_label(); image && task_) {
        std::string png;
        if (task_->update_preview_png(png, thumb_id_)) {
            QPixmap pm;
            if (pm.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<uint>(png.size()), "PNG"))
                image->setPixmap(pm.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        }
    }
}

void TVexaItem::DoRefreshWaitDescription() {
    if (removing() || !task_) return;
    if (task_->get_state() == eng::task_converting) {
        DoConversionProgress(task_->progress());
        return;
    }
    std::shared_ptr<proc::IRunJobAuthorization> auth;
    if (task_->waiting_authorization(auth) && auth) {
        const auto st = auth->authorization_state();
        if (st == 0 || st == 1) SetStyleData("LabelDetail.Text", qs(auth->wait_message()));
    }
}

// ---------------------------------------------------------------------------
// Buttons

void TVexaItem::ButtonGoClick() {
    if (!task_ || removing()) return;
    switch (task_->get_state()) {
        case eng::task_ready:
            task_->start_convert();
            break;
        case eng::task_convert_queued:
        case eng::task_converting:
            task_->stop_conversion();
            break;
        case eng::task_convert_failed:
            if (task_->reset_convert()) task_->start_convert();
            break;
        case eng::task_converted:
            open_file(task_->working_file());
            break;
        case eng::task_done:
            open_file(task_->final_file());
            break;
        case eng::task_finalize_failed:
            // "Play the converted video": the output is still under its working name.
            if (fs::file_exists(task_->working_file())) open_file(task_->working_file());
            break;
        default:
            break;
    }
}

void TVexaItem::ButtonRemoveClick() {
    if (!task_ || removing()) return;
    if (task_->get_state() == eng::task_converting) {
        open_file(task_->working_file());
        return;
    }
    if (repo_) repo_->delete_task(task_->engine_task(), true);
}

void TVexaItem::ButtonInfoClick() {
    if (!task_ || removing()) return;
    const auto st = task_->get_state();
    if (st == eng::task_invalid || st == eng::task_convert_failed) {
        const std::string report = task_->report_file();
        if (!report.empty() && fs::file_exists(report)) {
            open_file(report);
            return;
        }
    }
    std::shared_ptr<eng::Iffmpeg_conversion_editor> editor;
    if (repo_ && repo_->have_editor(editor) && editor) editor->start_conversion_editor(repo_, task_->engine_task(), false);
}

void TVexaItem::ButtonSettingsClick() {
    auto* box = element_as<QWidget>("LayoutSettings");
    auto* speed = element_as<QWidget>("LayoutSpeedSettings");
    if (!box || !speed || !element("ButtonGo")) return;
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(speed->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(speed);
        speed->setGraphicsEffect(effect);
    }
    auto* width_anim = new QVariantAnimation(box);
    width_anim->setDuration(300);
    width_anim->setStartValue(box->width());
    connect(width_anim, &QVariantAnimation::valueChanged, box, [box](const QVariant& v) { box->setFixedWidth(v.toInt()); });
    auto* fade = new QPropertyAnimation(effect, "opacity", box);
    fade->setDuration(300);
    if (!speed->isHidden()) {
        width_anim->setEndValue(64);
        fade->setEndValue(0.0);
        connect(fade, &QPropertyAnimation::finished, speed, [speed] { speed->hide(); });
    } else {
        ensure_speed_settings();
        effect->setOpacity(0);
        speed->show();
        width_anim->setEndValue(speed->width() + 64);
        fade->setEndValue(1.0);
    }
    width_anim->start(QAbstractAnimation::DeleteWhenStopped);
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void TVexaItem::FinalNameEditFinished() {
    auto* edit = element_as<QLineEdit>("FinalNameEdit");
    if (!task_ || !edit || removing()) return;
    const std::string name = edit->text().trimmed().toStdString();
    const std::string current = task_->final_name();
    if (name == current) return;
    bool ok = !name.empty() && name.find('/') == std::string::npos && name.find("..") == std::string::npos &&
              name.find('\0') == std::string::npos;
    if (ok) {
        // Never rename over another existing file.
        const std::string final_file = task_->final_file();
        if (!final_file.empty()) {
            const std::string candidate =
                fs::include_trailing_delimiter(fs::extract_file_dir(final_file)) + name +
                task_->convert_settings().final_ext;
            if (candidate != final_file && fs::file_exists(candidate, false)) ok = false;
        }
    }
    if (ok) ok = task_->Setfinal_name(name);
    if (!ok) {
        edit->setText(qs(current));
        return;
    }
    edit->setText(qs(task_->final_name()));
}

// ---------------------------------------------------------------------------
// Settings controls

void TVexaItem::fill_profiles() {
    auto* combo = element_as<QComboBox>("CbProfile");
    if (!combo) return;
    QSignalBlocker block(combo);
    combo->clear();
    settings::IAppSettingPtr setting;
    settings::IOptionChoicesPtr choices;
    auto store = settings::get_app_settings();
    if (store && store->setting_find("convert_profile", setting) && setting && setting->have_choices(choices) &&
        choices) {
        for (const auto& c : choices->list()) {
            std::string caption = c->choice_caption();
            settings::IAppSettingGuiAdapterPtr ga;
            if (c->have_gui_adapter(ga) && ga && !ga->title().empty()) caption = ga->title();
            combo->addItem(qs(caption));
            if (!c->available())
                if (auto* model = qobject_cast<QStandardItemModel*>(combo->model()))
                    if (QStandardItem* it = model->item(combo->count() - 1)) it->setEnabled(false);
            c->Setchoice_inuse(true);
        }
    }
    if (combo->count() == 0)
        for (auto p : {settings::econvert_profiles::mp4_safe, settings::econvert_profiles::webm_normal,
                       settings::econvert_profiles::hevc_normal, settings::econvert_profiles::hype_av1,
                       settings::econvert_profiles::mp3_audio})
            combo->addItem(qs(settings::profile_name(p)));
}

void TVexaItem::sync_setting_controls() {
    if (!task_) return;
    syncing_ = true;
    const eng::TFFconv_settings s = task_->convert_settings();
    ffmpeg::TFFconv_ratecontrol rc;
    const bool have_rc = s.have_video_rc(rc, 0) || s.have_audio_rc(rc, 0);

    if (auto* combo = element_as<QComboBox>("CbProfile")) {
        QSignalBlocker block(combo);
        combo->setCurrentIndex(-1);
        combo->setCurrentIndex(static_cast<int>(s.profile));
        // A probed source without any audio track cannot become an MP3.
        if (!s.out_videos.empty() && s.out_audios.empty())
            if (auto* model = qobject_cast<QStandardItemModel*>(combo->model()))
                if (QStandardItem* it = model->item(static_cast<int>(settings::econvert_profiles::mp3_audio)))
                    it->setEnabled(false);
    }
    auto* preset = element_as<QComboBox>("CbPreset");
    if (preset) {
        QSignalBlocker block(preset);
        if (have_rc) preset->setCurrentIndex(static_cast<int>(rc.preset));
        preset->setEnabled(have_rc);
    }
    if (auto store = settings::get_app_settings()) use_sane_ = store->setting_boolean_value("convert_sane_values", true);

    using ffmpeg::eratecontrol_preset;
    if (auto* sb = element_as<QDoubleSpinBox>("SbSizeMB")) {
        QSignalBlocker block(sb);
        if (have_rc) {
            double mn = 0, mx = 0, step = 0;
            const double cur = s.target_size_trackbar(mn, mx, step, use_sane_);
            sb->setRange(mn / 8000.0, mx / 8000.0);
            sb->setSingleStep(step / 8000.0);
            sb->setValue(cur / 8000.0);
            sb->setEnabled(rc.preset == eratecontrol_preset::bitrate || rc.preset == eratecontrol_preset::both);
        } else {
            sb->setEnabled(false);
        }
    }
    if (auto* sb = element_as<QDoubleSpinBox>("SbQuality")) {
        QSignalBlocker block(sb);
        if (have_rc) {
            double mn = 0, mx = 0, step = 0;
            const double cur = rc.q_trackbar(mn, mx, step, use_sane_);
            sb->setRange(mn, mx);
            sb->setSingleStep(step);
            sb->setValue(cur);
            sb->setEnabled(rc.preset == eratecontrol_preset::quality || rc.preset == eratecontrol_preset::both);
        } else {
            sb->setEnabled(false);
        }
    }
    syncing_ = false;
}

void TVexaItem::CbPresetChange() {
    auto* preset = element_as<QComboBox>("CbPreset");
    auto* size = element_as<QDoubleSpinBox>("SbSizeMB");
    auto* quality = element_as<QDoubleSpinBox>("SbQuality");
    if (syncing_ || !task_ || !preset || !size || !quality || preset->currentIndex() < 0) return;
    eng::TFFconv_settings s = task_->convert_settings();
    const auto p = static_cast<ffmpeg::eratecontrol_preset>(preset->currentIndex());
    if (!s.apply_ratecontrol_preset(p)) return;
    using ffmpeg::eratecontrol_preset;
    size->setEnabled(p == eratecontrol_preset::bitrate || p == eratecontrol_preset::both);
    quality->setEnabled(p == eratecontrol_preset::quality || p == eratecontrol_preset::both);
    task_->update_settings(s, true);
    show_media_summary();
}

void TVexaItem::SbSizeMBChange() {
    auto* sb = element_as<QDoubleSpinBox>("SbSizeMB");
    if (syncing_ || !task_ || !sb || !sb->isEnabled()) return;
    eng::TFFconv_settings s = task_->convert_settings();
    if (!s.apply_size(sb->value() * 8000.0)) return;
    task_->update_settings(s, true);
    show_media_summary();
}

void TVexaItem::SbQualityChange() {
    auto* sb = element_as<QDoubleSpinBox>("SbQuality");
    if (syncing_ || !task_ || !sb || !sb->isEnabled()) return;
    eng::TFFconv_settings s = task_->convert_settings();
    if (!s.apply_quality_percent(static_cast<float>(sb->value()), use_sane_)) return;
    task_->update_settings(s, true);
    show_media_summary();
}

void TVexaItem::CbProfileChange() {
    auto* combo = element_as<QComboBox>("CbProfile");
    if (syncing_ || !task_ || !combo || combo->currentIndex() < 0) return;
    eng::TFFconv_settings s = task_->convert_settings();
    if (combo->currentIndex() == static_cast<int>(s.profile)) return;
    s.profile = static_cast<settings::econvert_profiles>(combo->currentIndex());
    task_->init_streams(s, true, false);
    task_->update_settings(s, true);
    task_->reset_convert();
    sync_setting_controls();
    show_media_summary();
}

void TVexaItem::show_media_summary() {
    if (!task_) return;
    const eng::TFFconv_settings s = task_->convert_settings();
    std::string ext = s.final_ext.empty() ? std::string() : s.final_ext.substr(1);
    std::string text =
        base::translate_fmt("%s -> %s", {format_time_of_day(task_->source_duration()), ext});
    ffmpeg::TFFconv_video_output v;
    ffmpeg::TFFconv_audio_output a;
    if (s.have_video(v, 0)) {
        std::string codec;
        switch (v.video_codec) {
            case ffmpeg::evideo_codec::copy: codec = base::translate("Copy"); break;
            case ffmpeg::evideo_codec::avc: codec = "H.264"; break;
            case ffmpeg::evideo_codec::hevc: codec = "HEVC"; break;
            case ffmpeg::evideo_codec::av1: codec = "AV1"; break;
            case ffmpeg::evideo_codec::vp9: codec = "VP9"; break;
            default: codec = "?";
        }
        const double fps = base::rational_to_float(base::parse_rational(v.video_fps));
        text = base::translate_fmt("%s Video: %s %dx%d, %.2f Fps.",
                                   {text, codec, v.video_width, v.video_height, fps});
    } else if (s.have_audio(a, 0)) {
        std::string codec;
        switch (a.audio_codec) {
            case ffmpeg::eaudio_codec::copy: codec = base::translate("Copy"); break;
            case ffmpeg::eaudio_codec::aac: codec = "AAC"; break;
            case ffmpeg::eaudio_codec::ac3: codec = "AC3"; break;
            case ffmpeg::eaudio_codec::opus: codec = "OPUS"; break;
            case ffmpeg::eaudio_codec::mp3: codec = "MP3"; break;
            default: codec = "?";
        }
        text = base::translate_fmt("%s Audio: %s, %d Channels, %d Hz",
                                   {text, codec, a.audio_channels, a.audio_samplerate});
    }
    SetStyleData("LabelDetail.Text", qs(text));
}

}  // namespace orvid::gui
