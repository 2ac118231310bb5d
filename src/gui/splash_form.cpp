// src/gui/splash_form.cpp
#include "gui/splash_form.h"

#include <QCoreApplication>
#include <QCursor>
#include <QEasingCurve>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <cinttypes>
#include <cmath>
#include <ctime>
#include <cstdio>

#include "base/core_interfaces.h"
#include "fs/system_info.h"
#include "gui/app_forms.h"
#include "gui/app_startup.h"
#include "proc/program_end.h"
#include "gui/encoder_test_form.h"
#include "gui/main_window.h"
#include "gui/settings_form.h"
#include "gui/theme.h"
#include "gui/translation_engine.h"
#include "gui/window_worker.h"
#include "l10n/translation_parser.h"
#include "l10n/translation_sources.h"
#include "gui/window_scale.h"
#include "log/log_module.h"
#include "log/object_with_log.h"
#include "settings/orvid_settings.h"
#include "settings/settings_internal.h"
#include "settings/settings_util.h"
#include "base/html.h"
#include "base/target_platform.h"
#include "engine/engine_preparation.h"
#include "fs/version_info.h"
#include "update/deployment.h"
#include "update/install_actions.h"
#include "update/online_bundle.h"
#include "update/orvid_updater.h"

namespace orvid::gui {

namespace {

constexpr int kFadeInDelayMs = 800;
constexpr int kFadeInMs = 1000;
constexpr int kFadeOutMs = 2000;
// The program's product id (its update state file and requests).
constexpr int32_t kProductId = 78;

// The program's end was asked by a signal: the start-up stops where it stands.
bool ending() { return proc::program_end_signalled(); }

bool on_gui_thread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// The translations that the process-wide parser lists; none while no parser
// is registered.
class TParserTranslationLookup : public ISplashTranslationLookup {
public:
    bool is_available(const std::string& lang_id, bool& loaded) override {
        loaded = false;
        l10n::ITranslationParserPtr parser;
        l10n::TTranslationAvailable avail;
        if (!l10n::get_translation_parser(parser) || !parser->is_available(lang_id, avail, true)) return false;
        loaded = avail.loaded;
        return true;
    }
    void start_load(const std::string& lang_id) override {
        l10n::ITranslationParserPtr parser;
        l10n::TTranslationAvailable avail;
        if (l10n::get_translation_parser(parser) && parser->is_available(lang_id, avail, true))
            parser->start_load_op(avail);
    }
};

// The program's capture rules, in the property names of Qt's widgets.
void configure_translation_engine(TTranslationEngine& e) {
    using l10n::TPropertyType;
    l10n::Tcaptured_properties c;
    auto add = [&](const char* name, TPropertyType type, uint16_t flags) {
        auto& r = c.Add();
        r.property_name = name;
        r.property_type = type;
        r.content_flags = flags;
    };
    const uint16_t html = (1u << unsigned(l10n::tf_html)) | (1u << unsigned(l10n::tf_keep_links));
    const uint16_t array = 1u << unsigned(l10n::tf_array);
    add("placeholderText", TPropertyType::string_property, 0);
    add("windowTitle", TPropertyType::string_property, 0);
    add("title", TPropertyType::string_property, 0);
    add("HTMLText", TPropertyType::string_property, html);
    add("toolTip", TPropertyType::string_property, 0);
    add("items", TPropertyType::stringlist_property, array);
    add("tabTexts", TPropertyType::stringlist_property, array);
    add("text", TPropertyType::string_property, 0);
    c.ignore_numbers = true;
    c.ignore_if_default = true;
    c.ignore_tags = "### xxx XXX <<< >>>";
    c.ignore_smaller_than = 2;
    const std::vector<std::string> ignored{"##"};
    c.set_ignore_strings(&ignored);
    e.set_capture(c);
    e.set_not_localised({
        "FrmEncoderTest.StyleBookDark(Windows 10 Desktop).ListItemStyleTestCodec.LayoutListBoxItem."
        "LayoutRightButtons.CbMaxInstances.Items",
        "FrmEncoderTest.StyleBookLight(Windows 10 Desktop).ListItemStyleTestCodec.LayoutListBoxItem."
        "LayoutRightButtons.CbMaxInstances.Items",
        "user@example.com",
        "SettingsForm.FormLayout.OuterFrame.SettingsPanel.LayoutSettingsTitle.LayoutProblem.LblWarn.Text",
        "SplashForm.FormLayout.MainPanel.htSoftTitle.HTMLText",
        "SplashForm.FormLayout.MainPanel.htSoftTitle.Text",
        "SplashForm.StyleBookDark(Windows 10 Desktop).CSSStyle.CssLookup.Text",
        "SplashForm.StyleBookLight().CSSStyle.CssLookup.Text",
    });
    e.set_revision_update(ETxRevision::txrev_unixtime);
    e.set_save_timestamp(1707923494);
    e.set_folder_path(kTranslationFolder);
    e.set_soft_name("Yuq Orvid");
}

// A log group of its own under the root log (kept while the holder lives).
struct TNamedLogGroup : log::TInterfacedObjectWithLog {
    std::string log_class_name() const override { return "TSplashForm"; }
    std::weak_ptr<log::ILogGroup> root;  // the root log it was made under
};

log::ILogGroupPtr named_log_group(std::shared_ptr<TNamedLogGroup>& holder, std::string_view id,
                                  std::string_view text) {
    // A log started again since (a new root) gets a new group.
    const log::ILogGroupPtr root = log::root_log_group();
    if (!holder || holder->root.lock() != root) {
        holder = std::make_shared<TNamedLogGroup>();
        holder->root = root;
    }
    log::ILogGroupPtr lg;
    holder->log_group_init(lg, id, nullptr, [text](const log::ILogGroupPtr& g) { g->AddLogText(text); });
    return lg;
}

std::shared_ptr<TNamedLogGroup>& translation_log_holder() {
    static std::shared_ptr<TNamedLogGroup> h;
    return h;
}

class TSplashShutdown : public log::IAppShutdown {
public:
    explicit TSplashShutdown(TSplashForm* f) : form_(f) {}
    bool shutdown_app(bool restart, std::string_view) override {
        // Called on the GUI thread by the notification service.
        return form_ ? form_->shutdown_app(restart) : false;
    }

private:
    QPointer<TSplashForm> form_;
};

// Every further instance is refused: it ends with exit code 1.
class TSplashInstanceNotif : public proc::IAppInstanceNotif {
public:
    void on_new_instance(const std::shared_ptr<proc::IAppInstanceControl>&, const std::vector<std::string>&,
                         int32_t& exit_code) override {
        exit_code = 1;
    }
};

// A date-time (days since 1899-12-30) as "YYYY-MM-DD hh:mm".
std::string date_time_text(double dt) {
    const std::time_t t = static_cast<std::time_t>(std::floor((dt - 25569.0) * 86400.0 + 0.5));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return std::string(buf, n);
}

std::string setting_text(const std::string& name, bool& found) {
    settings::IAppSettingPtr s;
    found = settings::get_app_settings()->setting_find(name, s) && s;
    if (!found) return {};
    auto v = s->current_value();
    return v ? v->as_string() : std::string();
}

// Text from the log (server answers among it) shown inside HTML.
std::string html_escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\n': out += "<br/>"; break;
            case '\r': break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

// The bundle's client: called on the bundle's threads, it does there what
// must happen before the bundle goes on (holding an offered update for the
// user, looking for the new engine) and posts the rest to the GUI thread.
class TSplashBundleNotifier : public update::IOnlineBundleNotifier {
public:
    explicit TSplashBundleNotifier(TSplashForm* form) : form_(form) {}
    void detach() {
        std::lock_guard g(lock_);
        form_ = nullptr;
    }
    void OnOnlineBundleNotify(const std::shared_ptr<update::IOnlineBundle>& bundle,
                              update::EOnlineBundleStatus status) override {
        if (status == update::obs_update_available) {
            // Nothing is downloaded before the user said so.
            bundle->cancel();
        } else if (status == update::obs_updating_success && (bundle->update_flavors() & update::update_enginepack)) {
            // The engine that was just installed is the one in force.
            engine::set_engine_path(bundle->target_directory(), true);
        }
        std::lock_guard g(lock_);
        if (!form_) return;
        TSplashForm* f = form_;
        QMetaObject::invokeMethod(
            f, [f, bundle, status] { f->OnOnlineBundleNotify(bundle, status); }, Qt::QueuedConnection);
    }

private:
    std::mutex lock_;
    TSplashForm* form_;
};

TSplashForm::TSplashForm(bool animations, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint), animations_(animations) {
    setObjectName(QStringLiteral("SplashForm"));
    setAttribute(Qt::WA_TranslucentBackground);
    fill_theme_css(css_);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    form_layout_ = new QWidget(this);
    form_layout_->setObjectName(QStringLiteral("FormLayout"));
    layout_opacity_ = new QGraphicsOpacityEffect(form_layout_);
    layout_opacity_->setOpacity(0);
    form_layout_->setGraphicsEffect(layout_opacity_);
    outer->addWidget(form_layout_);

    auto* fl = new QVBoxLayout(form_layout_);
    fl->setContentsMargins(0, 0, 0, 0);
    main_panel_ = new QFrame(form_layout_);
    main_panel_->setObjectName(QStringLiteral("MainPanel"));
    set_style_lookup(main_panel_, QStringLiteral("PanelStyleSplash"));
    fl->addWidget(main_panel_);

    auto* col = new QVBoxLayout(main_panel_);
    col->setContentsMargins(24, 24, 24, 12);
    auto* logo = new QLabel(main_panel_);
    logo->setObjectName(QStringLiteral("PanelLogo"));
    col->addWidget(logo);
    ht_title_ = new TCSSLookupHtLabel(main_panel_);
    ht_title_->setObjectName(QStringLiteral("htSoftTitle"));
    ht_title_->setAlignment(Qt::AlignCenter);
    col->addStretch(2);
    col->addWidget(ht_title_);
    col->addStretch(3);
    ht_current_step_ = new TCSSLookupHtLabel(main_panel_);
    ht_current_step_->setObjectName(QStringLiteral("HtCurrentStep"));
    ht_current_step_->setAlignment(Qt::AlignCenter);
    col->addWidget(ht_current_step_);
    auto* bottom = new QHBoxLayout();
    ht_left_ = new TCSSLookupHtLabel(main_panel_);
    ht_left_->setObjectName(QStringLiteral("HtLeftLabel"));
    ht_left_->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    ht_right_ = new TCSSLookupHtLabel(main_panel_);
    ht_right_->setObjectName(QStringLiteral("HtRightLabel"));
    ht_right_->setAlignment(Qt::AlignRight | Qt::AlignBottom);
    bottom->addWidget(ht_left_, 1);
    bottom->addWidget(ht_right_, 1);
    col->addLayout(bottom);
    progress_ = new QProgressBar(main_panel_);
    progress_->setObjectName(QStringLiteral("ProgressBar1"));
    progress_->setRange(0, 100);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(6);
    progress_->hide();
    col->addWidget(progress_);
    download_timer_ = new QTimer(this);
    download_timer_->setObjectName(QStringLiteral("DownloadProgressTimer"));
    download_timer_->setInterval(100);
    connect(download_timer_, &QTimer::timeout, this, &TSplashForm::DownloadProgressTimerTimer);
    update_wait_timer_ = new QTimer(this);
    update_wait_timer_->setSingleShot(true);
    update_wait_timer_->setTimerType(Qt::PreciseTimer);  // never before its time
    connect(update_wait_timer_, &QTimer::timeout, this, &TSplashForm::startup_update_wait_over);
    bundle_notifier_ = std::make_shared<TSplashBundleNotifier>(this);
    for (auto* l : {ht_title_, ht_current_step_, ht_left_, ht_right_}) l->setCSSDictionary(&css_);

    ht_title_->setHTMLText(QStringLiteral("<div id=\"splash-title\">ORVID</div>"));
    ht_left_->setHTMLText(QStringLiteral("<div id=\"splash-mesg\">Yuq Orvid %1</div>")
                              .arg(QString::fromUtf8(ORVID_VERSION_TEXT)));
    // Empty until the first step says what is being done: the window is
    // painted before any step runs.
    ht_current_step_->setHTMLText(QStringLiteral("<div id=\"splash-version\"></div>"));

    bubble_ = new THintBubble(this);
    translation_engine_ = new TTranslationEngine(this);
    configure_translation_engine(*translation_engine_);
    translation_engine_->OnTranslationAfterApply = [this](TTranslationEngine*, const l10n::ITranslationPtr& tx,
                                                          bool) {
        current_translation_ = tx;
        on_translation_loaded();
    };
    // On the parser's worker thread: handed to the settings window on the
    // GUI thread (the forms registry belongs to it).
    translation_engine_->OnTranslationListChanged = [](TTranslationEngine*, const l10n::TTranslationAvailableList& l) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [l] {
                if (auto* sf = qobject_cast<TSettingsForm*>(app_forms().get(EAppForm::settings)))
                    sf->do_translation_list_changed(l);
            },
            Qt::QueuedConnection);
    };
    // On the parser's worker thread: the start-up's first load, the reading
    // of a language pack and a second reading wait for the parser.
    translation_engine_->OnParserOperationDone = [](TTranslationEngine*, l10n::ETranslationSource source,
                                                    bool listing_ended) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [source, listing_ended] {
                if (auto* f = qobject_cast<TSplashForm*>(app_forms().get(EAppForm::splash)))
                    f->translation_operation_done(source, listing_ended);
            },
            Qt::QueuedConnection);
    };
    translation_engine_->OnInitializeTranslationLoader = [](TTranslationEngine* e) {
        e->set_folder_path(kTranslationFolder);
        // Why the parser refuses a list, a download or a file goes to the
        // program's log beside the translations applied.
        e->set_parser_log_group(named_log_group(translation_log_holder(), "translation engine", "Translation engine"));
        // The translation server is the deployment's (its CA file included);
        // without one only the language folder is listed.
        update::apply_deployment_file(nullptr);
        e->set_update_url(update::translation_server_url());
        if (!e->update_url().empty())
            if (auto lg = named_log_group(translation_log_holder(), "translation engine", "Translation engine"))
                lg->AddLog(log::LK_INFO, "Translation server: %s", {e->update_url()});
    };
    translation_engine_->Loaded();
    translation_ = std::make_shared<TParserTranslationLookup>();
    shutdown_mgr_ = std::make_shared<TSplashShutdown>(this);
    instance_notif_ = std::make_shared<TSplashInstanceNotif>();
    restart_action_ = [] {
        try {
            return proc::AppInstanceControl()->restart();
        } catch (const std::exception&) {
            return false;
        }
    };

    // The single-instance control's client, when the program made one.
    try {
        proc::AppInstanceControl()->set_notif(instance_notif_);
    } catch (const std::exception&) {
    }

    app_forms().set(EAppForm::splash, this);
    resize(kDesignWidth, kDesignHeight);
    center_on_cursor_screen();
}

void TSplashForm::center_on_cursor_screen() {
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) {
        const QPoint c = screen->availableGeometry().center();
        move(c.x() - width() / 2, c.y() - height() / 2);
    }
}

TSplashForm::~TSplashForm() {
    bundle_notifier_->detach();
    if (updater_) {
        // The bundle goes with its client: what it runs stops, its threads
        // are joined before the program's services are released.
        updater_->RegisterNotifier(nullptr);
        updater_->cancel();
        updater_.reset();
        update::release_online_bundle();
    }
    log::notification_service()->RegisterShutdownManager(nullptr);
    try {
        proc::AppInstanceControl()->set_notif(nullptr);
    } catch (const std::exception&) {
    }
    // The translation engine's log group is this run's: a later start in the
    // same process (after the log was shut down and started again) makes its
    // own under the new root, rather than logging into the old one.
    translation_log_holder().reset();
}

std::string TSplashForm::computer_id() {
    char buf[20];
    std::snprintf(buf, sizeof buf, "%016" PRIX64, fs::get_machine_hash());
    return buf;
}

// ----------------------------------------------------------------- the chain

void TSplashForm::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    if (settings_loaded_) return;
    settings_loaded_ = true;
    // After the window is on screen: the first step waits for the settings.
    QTimer::singleShot(0, this, [this] { load_settings(); });
}

void TSplashForm::load_settings() {
    settings::TOrvidSettings snap = settings::default_orvid_settings();
    settings::get_settings_snapshot(snap);
    if (auto store = std::dynamic_pointer_cast<settings::TAppSettings>(settings::get_app_settings()))
        settings_kept_as_ = store->last_load_report().kept_as;
    if (auto root = log::root_log_group()) {
        if (auto ev = root->AddStartupInfoLog()) ev->seal();
    }
    scale_form(this, gui_scale_on_screen(snap.gui_scale, this));
    center_on_cursor_screen();  // centred at its scaled size
    update_skin(snap.gui_theme);
    // The digest key as the settings hold it, before any translation loads.
    translation_engine_->set_sensitive_key(snap.lang_sensitive_key);
    translation_engine_->capture_application();
    // The chosen translation is looked up once the language folder is
    // listed (the listing started with the engine).
    l10n::ITranslationParserPtr parser;
    if (translation_engine_->autoload_sources().contains(l10n::txsrc_local_file) &&
        l10n::get_translation_parser(parser) && parser && !parser->local_path().empty() &&
        !translation_engine_->source_loaded(l10n::txsrc_local_file))
        tx_load_waits_listing_ = true;
    else
        tx_preloaded_ = load_translation(false);

    if (!animations_) {
        layout_opacity_->setOpacity(1);
        QTimer::singleShot(0, this, [this] { FadeInAnimationFinish(); });
        return;
    }
    auto* anim = new QPropertyAnimation(layout_opacity_, "opacity", this);
    anim->setObjectName(QStringLiteral("FadeInAnimation"));
    anim->setStartValue(0.0);
    anim->setEndValue(1.0);
    anim->setDuration(kFadeInMs);
    anim->setEasingCurve(QEasingCurve::InOutExpo);
    connect(anim, &QPropertyAnimation::finished, this, &TSplashForm::FadeInAnimationFinish);
    fade_in_ = anim;
    QTimer::singleShot(kFadeInDelayMs, anim, [anim] { anim->start(QAbstractAnimation::DeleteWhenStopped); });
}

bool TSplashForm::load_translation(bool force_reload) {
    if (!translation_) return false;
    auto lg = named_log_group(translation_log_holder(), "translation engine", "Translation engine");
    std::string lang_id = "user";
    bool found = false;
    const std::string configured = setting_text("lang_langid", found);
    if (found) {
        settings::IAppSettingPtr s;
        settings::IAppSettingGuiAdapterPtr adapter;
        if (settings::get_app_settings()->setting_find("lang_langid", s) && s && s->have_gui_adapter(adapter) &&
            adapter)
            adapter->refresh_gui(false);
        lang_id = configured;
    } else if (lg) {
        lg->AddLog(log::LK_WARNING, "Unable to find lang setting. Use default language");
    }
    bool loaded = false;
    if (!translation_->is_available(lang_id, loaded)) {
        if (lg) lg->AddLog(log::LK_WARNING, "Translation \"%s\" is not available.", {lang_id});
        return false;
    }
    if (force_reload || !loaded) {
        if (lg) lg->AddLog(log::LK_INFO, "Loading translation \"%s\"", {lang_id});
        translation_->start_load(lang_id);
        return true;
    }
    if (lg) lg->AddLog(log::LK_VERBOSE, "translation \"%s\" already loaded. Skipping", {lang_id});
    return false;
}

bool TSplashForm::user_translation_update(const std::string& lang_id, const std::string&, bool) {
    bool loaded = false;
    if (!translation_ || !translation_->is_available(lang_id, loaded)) return false;
    translation_->start_load(lang_id);
    return true;
}

bool TSplashForm::reload_custom_translation() {
    bool found = false;
    const std::string translator = settings::trim_text(setting_text("lang_translator_id", found));
    l10n::ITranslationParserPtr parser;
    auto own = l10n::get_translation_parser(parser) ? std::dynamic_pointer_cast<l10n::TTranslationParser>(parser)
                                                    : nullptr;
    if (translator.empty() || !own || own->update_url().empty()) return load_translation(true);
    // The language in force, else the chosen one.
    base::ILocalePtr loc;
    if (auto tx = own->current()) loc = tx->Getlocale();
    if (!loc) {
        std::string lang_id = setting_text("lang_langid", found);
        if (!found || lang_id.empty()) lang_id = "user";
        l10n::TTranslationAvailable avail;
        if (own->is_available(lang_id, avail, false)) loc = avail.lang;
    }
    auto lg = named_log_group(translation_log_holder(), "translation engine", "Translation engine");
    if (!loc) {
        if (lg) lg->AddLog(log::LK_WARNING, "No language to ask the translator's work in");
        return false;
    }
    if (lg)
        lg->AddLog(log::LK_INFO, "Loading the work of translator \"%s\" in %s", {translator, loc->Getlanguage_code()});
    return own->start_preview_op(loc, translator);
}

void TSplashForm::translation_operation_done(l10n::ETranslationSource source, bool listing_ended) {
    l10n::ITranslationParserPtr parser;
    if (!l10n::get_translation_parser(parser) || !parser) {
        tx_load_waits_listing_ = relist_pending_ = relist_started_ = reload_wanted_ = false;
        return;
    }
    if (tx_load_waits_listing_ && translation_engine_->source_loaded(l10n::txsrc_local_file)) {
        tx_load_waits_listing_ = false;
        tx_preloaded_ = load_translation(false);
    }
    if (relist_pending_) {
        if (!relist_started_) {
            // Refused while another listing ran: that one has ended.
            relist_local_translations();
        } else if (source == l10n::txsrc_local_file && listing_ended) {
            // (A load that ends while the folder is listed reports the same
            // source, with the listing still running.)
            relist_pending_ = relist_started_ = false;
            reload_wanted_ = true;
        }
    }
    reload_chosen_translation();
}

void TSplashForm::reload_chosen_translation() {
    if (!reload_wanted_) return;
    l10n::ITranslationParserPtr parser;
    auto own = l10n::get_translation_parser(parser) ? std::dynamic_pointer_cast<l10n::TTranslationParser>(parser)
                                                    : nullptr;
    if (!own) {
        reload_wanted_ = false;
        return;
    }
    // One load at a time: the end of the running one calls again.
    if (own->load_state() == l10n::tps_working) return;
    reload_wanted_ = false;
    bool found = false;
    std::string lang_id = setting_text("lang_langid", found);
    if (!found || lang_id.empty()) lang_id = "user";
    // The program's own texts need no second reading.
    l10n::TTranslationAvailable avail;
    if (!own->is_available(lang_id, avail, false) || l10n::is_software_language(avail)) return;
    load_translation(true);
}

void TSplashForm::relist_local_translations() {
    l10n::ITranslationParserPtr parser;
    if (!l10n::get_translation_parser(parser) || !parser) return;
    relist_pending_ = true;
    relist_started_ = parser->start_list_op(l10n::txsrc_local_file, "");
}

void TSplashForm::on_translation_loaded() {
    l10n::ITranslationParserPtr parser;
    l10n::ITranslationPtr tx = current_translation_;
    if (l10n::get_translation_parser(parser) && parser && tx) {
        if (auto lg = named_log_group(translation_log_holder(), "translation engine", "Translation engine")) {
            log::ILogEventPtr le;
            if (lg->AddLog(le, log::LK_INFO, "Translation applied", nullptr, {}) && le) {
                auto loc = tx->Getlocale();
                le->AddLogText("Language: %s", {loc ? loc->Getlang_eng() : std::string()});
                le->AddLogText("Source: %s", {l10n::translation_source_name(tx->Getsource())});
                if (tx->Getsource() == l10n::txsrc_online) le->AddLogText("Channel: %s", {tx->Getchannel()});
                le->AddLogText("Date: %s", {date_time_text(tx->Gettranslation_date())});
                const auto stats = tx->Getstats();
                le->AddLogText("# Available: %d", {stats.available_count});
                le->AddLogText("# Original: %d", {stats.original_count});
                // No originals, no percentage.
                if (stats.original_count > 0)
                    le->AddLogText("Completion: %.2f%%",
                                   {double(stats.available_count) * 100.0 / double(stats.original_count)});
                else
                    le->AddLogText("Completion: -");
                le->commit();
            }
        }
    }
    if (auto* sf = qobject_cast<TSettingsForm*>(app_forms().get(EAppForm::settings))) sf->handle_translation_changed();
    if (auto* mw = qobject_cast<Tvexa_mainform*>(app_forms().get(EAppForm::main_window)))
        mw->handle_translation_changed();
}

void TSplashForm::FadeInAnimationFinish() { popup_services(); }

void TSplashForm::popup_services() {
    if (ending()) return;
    auto& forms = app_forms();
    if (!forms.get(EAppForm::general_dialog)) {
        update_current_step(base::translate("loading generic popup form ..."), true);
        forms.ensure(EAppForm::general_dialog);
        update_current_step(base::translate("loading target file choice form ..."), true);
        forms.ensure(EAppForm::target_file_choice);
        bool found = false;
        const std::string theme = setting_text("gui_theme", found);
        if (found) update_skin(theme);
        update_current_step(base::translate("starting popup service ..."), true);
        auto service = log::notification_service();
        service->RegisterShutdownManager(shutdown_mgr_);
        try {
            service->start();
        } catch (const std::exception& e) {
            log::log_to_root(log::LK_ERROR, "Notification service not started: %s", {std::string(e.what())});
        }
        notify_settings_set_aside();
        notify_log_fault();
    }
    if (!tx_preloaded_ && !tx_load_waits_listing_) tx_preloaded_ = load_translation(false);
    launch_autoupdate();
}

void TSplashForm::notify_settings_set_aside() {
    if (settings_kept_as_.empty() || settings_notice_sent_) return;
    settings_notice_sent_ = true;
    auto n = log::new_notification(kSettingsSetAsideUid, "TGeneralDialog");
    auto& p = n->dialog_parameters();
    p["title"] = base::translate("Settings reset");
    p["body"] = base::translate_fmt(
        "<div>Your settings file could not be read: the default settings are used.</div>"
        "<div>The file was kept as %s</div>",
        {html_escape(settings_kept_as_)});
    n->add_standard_button(1, "ButtonStyleAction1Yuq", "");
    log::log_to_root(log::LK_WARNING, "The user is told that the settings file was set aside as %s",
                     {settings_kept_as_});
    log::notification_service()->PushNotification(n);
}

void TSplashForm::notify_log_fault() {
    const std::string fault = startup_log_fault();
    if (fault.empty() || log_notice_sent_) return;
    log_notice_sent_ = true;
    auto n = log::new_notification(kLogFaultUid, "TGeneralDialog");
    auto& p = n->dialog_parameters();
    p["title"] = base::translate("No log file");
    p["body"] = base::translate_fmt(
        "<div>The log file could not be written: the log goes to the standard error output.</div>"
        "<div>%s</div>",
        {html_escape(fault)});
    n->add_standard_button(1, "ButtonStyleAction1Yuq", "");
    log::log_to_root(log::LK_WARNING, "The user is told that the log file cannot be written: %s", {fault});
    log::notification_service()->PushNotification(n);
}

void TSplashForm::report_handed_over_update() {
    // An update the last run handed to the relaunch helper: its installer
    // has run since, and only now is it known how it ended.
    std::string reason;
    switch (update::report_relaunch_outcome(update_log_, &reason)) {
        case update::relaunch_succeeded:
            update_status_caption(base::translate("Update operations success"), true);
            break;
        case update::relaunch_failed:
            update_status_caption(base::translate("Update operations failed"), true);
            show_update_failure(false);
            log::log_to_root(log::LK_WARNING, "The user is told that the update failed: %s", {reason});
            break;
        case update::relaunch_none:
            break;
    }
}

void TSplashForm::configure_updater() {
    if (!updater_) return;
    // The deployment's servers and keys as they are now.
    update::apply_deployment_file(updater_->log_group());
    settings::TOrvidSettings snap = settings::default_orvid_settings();
    settings::get_settings_snapshot(snap);
    updater_->SetRules(static_cast<update::TAutoUpdateRules>(snap.update_rule));
    updater_->Setversion_map(snap.search_beta ? update::TVersionSet(update::version_beta | update::version_release)
                                              : update::TVersionSet(0));
}

void TSplashForm::launch_autoupdate() {
    if (ending()) return;
    // The update check follows the engine-folder check's answer.
    if (engine_folder_checking_) return;
    if (!updater_) {
        exe_ = fs::get_exe_version_info(kProductId, "", base::ETargetPlatform::targetplatform_unknown);
        exe_version_ = exe_ ? exe_->Version() : std::string(ORVID_VERSION_TEXT);
        update::GetOrvidBundle(updater_, exe_);
        log::ILogGroupPtr lg;
        updater_->log_group_init(lg, log::root_log_group(),
                                 [](const log::ILogGroupPtr& g) { g->AddLogText("automatic updates"); });
        update_log_ = updater_->log_group();
        report_handed_over_update();
        check_engine_folder_off_window();
        return;
    }
    start_update_check();
}

void TSplashForm::check_engine_folder_off_window() {
    // The check looks at the engine folder and runs its programs: a slow
    // start of them, or a drive that does not answer, holds a worker, never
    // the window's thread (nor the program's end, which leaves the worker).
    engine_folder_checking_ = true;
    auto store = settings::get_app_settings();
    // Without a check (no thread to be had, the user told; or the check
    // failed, logged) the start-up goes on with the folder the settings
    // name: the engine's preparation looks at it again on its own thread.
    auto unchecked = [store] {
        TEngineFolderCheck r;
        r.folder = settings::get_engine_folder(store, r.is_default);
        return r;
    };
    const bool started = ask_off_window(
        this,
        [store, lg = update_log_, unchecked] {
            try {
                return check_engine_folder(store, lg);
            } catch (const std::exception& e) {
                log::log_to_root(log::LK_ERROR, "The engine folder could not be checked: %s", {std::string(e.what())});
                return unchecked();
            }
        },
        [this](TEngineFolderCheck r) { engine_folder_checked(std::move(r)); }, this);
    if (!started) engine_folder_checked(unchecked());
}

void TSplashForm::engine_folder_checked(TEngineFolderCheck check) {
    engine_folder_checking_ = false;
    engine_check_ = std::move(check);
    if (ending() || !updater_) return;
    updater_->Settarget_directory(engine_check_.folder);
    updater_->RegisterNotifier(bundle_notifier_);
    start_update_check();
}

void TSplashForm::start_update_check() {
    configure_updater();
    // The bundle decides by its rules; its statuses lead the start-up on.
    if (!updater_->start_check_update_avail(update::updatecheck_automatic)) {
        const auto st = updater_->Status();
        if (st != update::obs_updatecheck_ignored && st != update::obs_no_server) update_part_done();
        return;
    }
    // However slow the server, the start-up waits for it only so long.
    if (!init_completed_ && !engine_check_started_) update_wait_timer_->start(startup_update_wait_ms_);
}

void TSplashForm::startup_update_wait_over() {
    if (init_completed_ || engine_check_started_ || ending() || !updater_) return;
    // Answered meanwhile: the statuses on their way lead on (an offer waits
    // for the user, not for the network).
    if (updater_->Status() != update::obs_checking_update) return;
    if (update_log_)
        update_log_->AddLog(log::LK_WARNING,
                            "The update server did not answer within %d s: the check is given up and the "
                            "start-up goes on",
                            {(startup_update_wait_ms_ + 999) / 1000});
    // Its failure is told as a network failure (the usual dialog) once the
    // request has ended; the start-up does not wait for that either.
    updater_->abort_check();
    update_part_done();
}

bool TSplashForm::user_check_update() {
    // The engine folder is being checked: the start-up's update check is on
    // its way and follows the answer.
    if (engine_folder_checking_) return true;
    if (!updater_) {
        launch_autoupdate();
        return engine_folder_checking_ || (updater_ && updater_->Status() == update::obs_checking_update);
    }
    configure_updater();
    return updater_->start_check_update_avail(update::updatecheck_automatic);
}

bool TSplashForm::user_software_check(QWidget* anchor) {
    check_anchor_ = anchor;
    if (engine_folder_checking_) return true;
    if (!updater_) {
        launch_autoupdate();
        return engine_folder_checking_ || (updater_ && updater_->Status() == update::obs_checking_update);
    }
    configure_updater();
    updater_->reset();
    const bool sent = updater_->start_check_update_avail(update::updatecheck_software);
    // Refused by the bundle (a check too recent or one still running); the
    // missing configuration has its own message.
    if (!sent && updater_->Status() != update::obs_no_server)
        show_check_feedback(QString::fromStdString(base::translate("Update searched not a long time ago. Please wait 1 hour.")));
    return sent;
}

void TSplashForm::show_check_feedback(const QString& text) {
    if (!check_anchor_ || !init_completed_) return;
    ShowBubble(text, check_anchor_, 60, -80);
}

void TSplashForm::update_part_done() {
    if (!init_completed_ && !ending()) launch_engine_check();
}

void TSplashForm::OnOnlineBundleNotify(const std::shared_ptr<update::IOnlineBundle>& sender, int status) {
    using namespace update;
    if (!updater_ || sender != updater_) return;
    auto caption = [this](const char* text) { update_status_caption(base::translate(text), true); };
    auto step = [this](const char* text) { update_current_step(base::translate(text), true); };
    switch (static_cast<EOnlineBundleStatus>(status)) {
        case obs_checking_update:
            step("Contacting update server ...");
            show_check_feedback(QString::fromStdString(base::translate("Checking for updates ...")));
            break;
        case obs_net_error:
            download_timer_->stop();
            caption("Update operations failed");
            show_update_failure(true);
            update_part_done();
            break;
        case obs_update_available:
            step("Update available ...");
            show_update_available();
            break;
        case obs_preupdating:
            step("Preparing updates ...");
            break;
        case obs_downloading:
            step("Downloading updates ...");
            break;
        case obs_postupdating:
            step("Performing post-update operations...");
            break;
        case obs_updating_failed:
            download_timer_->stop();
            caption("Update operations failed");
            show_update_failure(false);
            update_part_done();
            break;
        case obs_updating_success:
            download_timer_->stop();
            progress_->setValue(100);
            caption("Update operations success");
            show_check_feedback(QString::fromStdString(base::translate("Update operations success")));
            if (updater_->update_flavors() & update_langpack) {
                // A language pack: the windows are refreshed, and the chosen
                // translation is read again from the language folder.
                QPointer<TSplashForm> self(this);
                QMetaObject::invokeMethod(
                    this,
                    [self] {
                        if (!self) return;
                        self->on_translation_loaded();
                        self->relist_local_translations();
                    },
                    Qt::QueuedConnection);
            }
            update_part_done();
            break;
        case obs_updating_shutdown:
            download_timer_->stop();
            caption("Closing app to continue update ...");
            break;
        case obs_uptodate:
            download_timer_->stop();
            caption("You are up to date");
            show_check_feedback(QString::fromStdString(base::translate("You are up to date")));
            update_part_done();
            break;
        case obs_updatecheck_ignored:
            download_timer_->stop();
            step("update check skipped ...");
            caption("check for update skipped due to settings");
            update_part_done();
            break;
        case obs_no_server:
            download_timer_->stop();
            step("no update server configured ...");
            caption("No update server configured");
            show_check_feedback(QString::fromStdString(base::translate("No update server configured")));
            update_part_done();
            break;
        default:
            break;
    }
}

double TSplashForm::form_scale() const {
    const QVariant v = property("orvid_scale");
    return v.isValid() ? v.toDouble() : 1.0;
}

void TSplashForm::show_update_failure(bool network) {
    std::string report;
    if (auto lg = updater_ ? updater_->log_group() : nullptr) report = lg->print(nullptr, 0, "", true, true);
    const std::string body = base::translate_fmt(
        network ? "<div>We were unable to reach the update server due to a network error. See error report "
                  "below.</div><div>%s</div>"
                : "<div>There was an error during the update operation. See error report below.</div><div>%s</div>",
        {html_escaped(report)});
    update_current_step(body, false);
    auto n = log::new_notification("update_failed", "TGeneralDialog");
    auto& p = n->dialog_parameters();
    p["scale_x"] = form_scale();
    p["scale_y"] = form_scale();
    p["title"] = base::translate("Update failed");
    p["body"] = body;
    n->set_dialog_flags(log::dialog_flag(log::dialogflag_modal));
    n->add_standard_button(52, "ButtonStyleAction1Yuq", "");
    n->add_standard_button(8, "ButtonStyleAction1Yuq", "");
    log::notification_service()->PushNotification(n);
}

void TSplashForm::show_update_available() {
    using namespace update;
    const EUpdateFlavors flavors = updater_->update_flavors();
    const char* what = (flavors & update_new_version)  ? "<strong>New version available</strong>"
                       : (flavors & update_enginepack) ? "<strong>Download engine update available</strong>"
                       : (flavors & update_langpack)   ? "<strong>langage pack available</strong>"
                                                       : nullptr;
    std::string body;
    if (what) body += base::html_div(base::translate(what), "");
    if (auto lg = updater_->log_group())
        body += base::html_div(html_escaped(lg->print_category("update_response", 0, "", true, true)), "");
    body += base::html_div(base::translate("Would you like to download this update now?"), "");
    auto n = log::new_notification("update_available", "TGeneralDialog");
    auto& p = n->dialog_parameters();
    p["scale_x"] = form_scale();
    p["scale_y"] = form_scale();
    p["title"] = base::translate("Software updates are available!") + "</h1>";
    p["body"] = body;
    n->set_dialog_flags(log::dialog_flag(log::dialogflag_modal));
    n->add_standard_button(32, "ButtonStyleAction1Yuq", "");
    n->add_standard_button(8, "ButtonStyleAction1Yuq", "");
    // The rule that updates without asking still shows what comes, then
    // answers by itself.
    if (updater_->Rules() == UpdateRule_FullAuto) n->set_auto_answer(32, kFullAutoAnswerSeconds);
    QPointer<TSplashForm> self(this);
    n->set_completion_callback([self](const log::INotificationInstancePtr& done) {
        if (!self) return;
        QMetaObject::invokeMethod(
            self.data(), [self, done] { if (self) self->OnNotificationInstanceCompleted(done); },
            Qt::QueuedConnection);
    });
    log::notification_service()->PushNotification(n);
}

void TSplashForm::OnNotificationInstanceCompleted(const log::INotificationInstancePtr& instance) {
    if (!instance || instance->uid() != "update_available" || !updater_) return;
    const int32_t r = instance->modal_result();
    if (r == 1 || r == 6 || r == 32) {
        progress_->setRange(0, 100);
        progress_->setValue(static_cast<int>(updater_->total_percent()));
        progress_->show();
        download_timer_->start();
        updater_->resume();
        return;
    }
    update_current_step(base::translate("Available update skipped ..."), true);
    update_part_done();
}

void TSplashForm::DownloadProgressTimerTimer() {
    if (updater_) progress_->setValue(std::clamp(static_cast<int>(updater_->total_percent()), 0, 100));
}

void TSplashForm::launch_engine_check() {
    if (engine_check_started_) return;
    engine_check_started_ = true;
    update_current_step(base::translate("Checking conversion engine ..."), true);
    load_all_forms();
}

void TSplashForm::load_all_forms() {
    if (!on_gui_thread()) {
        QPointer<TSplashForm> self(this);
        QMetaObject::invokeMethod(
            this, [self] { if (self) self->load_all_forms(); }, Qt::QueuedConnection);
        return;
    }
    auto& forms = app_forms();
    if (!forms.get(EAppForm::general_dialog)) {
        update_current_step(base::translate("loading generic popup form ..."), true);
        forms.ensure(EAppForm::general_dialog);
        update_current_step(base::translate("starting popup service ..."), true);
        try {
            log::notification_service()->start();
        } catch (const std::exception&) {
        }
        notify_settings_set_aside();
        notify_log_fault();
    }
    const std::pair<const char*, EAppForm> steps[] = {
        {"loading settings form ...", EAppForm::settings},
        {"loading conversion information form ...", EAppForm::task_infos},
        {"loading encoder test form ...", EAppForm::encoder_test},
        {"loading log viewer form ...", EAppForm::log_viewer},
        {"loading about form ...", EAppForm::about},
        {"loading main form ...", EAppForm::main_window},
    };
    for (const auto& [text, which] : steps) {
        if (ending()) return;
        update_current_step(base::translate(text), true);
        forms.ensure(which);
    }
    // The encoder test window follows the repository's tests from the first
    // preparation on (it shows itself when tests run).
    auto* main_form = qobject_cast<Tvexa_mainform*>(forms.get(EAppForm::main_window));
    auto* test_form = qobject_cast<TFrmEncoderTest*>(forms.get(EAppForm::encoder_test));
    if (main_form && test_form && main_form->repo()) {
        test_form->set_repository(main_form->repo());
        main_form->repo()->register_test_client(test_form->test_client());
    }
    update_current_step(base::translate("Retrieving computer ID ..."), true);
    update_current_step(base::translate_fmt("Orvid %s - Id %s", {exe_version_, computer_id()}), true);
    if (QWidget* mw = forms.get(EAppForm::main_window))
        mw->setWindowTitle(QStringLiteral("Yuq Orvid ") + QString::fromStdString(exe_version_));
    // The new windows join the translation; the one in force reaches them.
    translation_engine_->capture_application();
    if (current_translation_ && current_translation_->Getvalid()) current_translation_->Apply();
    // Read before these windows existed, the chosen translation could not
    // match their texts: it is read again now that they are captured.
    reload_wanted_ = true;
    reload_chosen_translation();
    switch_to_mainform();
}

void TSplashForm::switch_to_mainform() {
    // A signal ends the start-up where it stands: no main window.
    if (init_completed_ || ending()) return;
    init_completed_ = true;
    subscribe_settings();
    QWidget* mw = app_forms().get(EAppForm::main_window);
    if (mw) {
        mw->installEventFilter(this);
        // The main window fades in while the splash fades out. Its window's
        // opacity, not an effect on its contents: its rows paint effects of
        // their own, which cannot be nested in another one.
        mw->setWindowOpacity(animations_ ? 0.0 : 1.0);
        if (animations_) {
            auto* fade = new QPropertyAnimation(mw, "windowOpacity", mw);
            fade->setObjectName(QStringLiteral("MainFormFadeIn"));
            fade->setStartValue(0.0);
            fade->setEndValue(1.0);
            fade->setDuration(kFadeOutMs);
            fade->setEasingCurve(QEasingCurve::OutExpo);
            fade->start(QAbstractAnimation::DeleteWhenStopped);
        }
        mw->show();
        mw->raise();
        mw->activateWindow();
        // The main window starts its own work once it is on screen.
        if (mw->metaObject()->indexOfMethod("do_start()") >= 0)
            QMetaObject::invokeMethod(mw, "do_start", Qt::DirectConnection);
        // The splash steps back: faded out, then hidden, so its transparent
        // window never catches a click.
        if (animations_) {
            auto* anim = new QPropertyAnimation(layout_opacity_, "opacity", this);
            anim->setStartValue(layout_opacity_->opacity());
            anim->setEndValue(0.0);
            anim->setDuration(kFadeOutMs);
            anim->setEasingCurve(QEasingCurve::OutExpo);
            connect(anim, &QPropertyAnimation::finished, this, &QWidget::hide);
            anim->start(QAbstractAnimation::DeleteWhenStopped);
        } else {
            layout_opacity_->setOpacity(0);
            hide();
        }
    }
    log::log_to_root(log::LK_INFO, "Start-up completed");
    emit handed_over();
}

void TSplashForm::subscribe_settings() {
    auto store = settings::get_app_settings();
    QPointer<TSplashForm> self(this);
    auto on_gui = [self](std::function<void(TSplashForm*)> f) {
        if (!self) return;
        if (on_gui_thread()) {
            f(self.data());
            return;
        }
        QMetaObject::invokeMethod(
            self.data(), [self, f] { if (self) f(self.data()); }, Qt::QueuedConnection);
    };
    settings::IAppSettingPtr s;
    if (store->setting_find("gui_scale", s) && s) {
        s->Seton_value_changed([on_gui](const settings::IAppSettingPtr& st, const base::TValue&, bool&) {
            auto v = st ? st->current_value() : nullptr;
            const float scale = v ? static_cast<float>(v->as_float()) : 1.0f;
            on_gui([scale](TSplashForm* f) { f->update_scale(scale); });
        });
        if (auto v = s->current_value()) update_scale(static_cast<float>(v->as_float()));
    }
    if (store->setting_find("gui_theme", s) && s) {
        s->Seton_value_changed([on_gui](const settings::IAppSettingPtr& st, const base::TValue&, bool&) {
            auto v = st ? st->current_value() : nullptr;
            const std::string theme = v ? v->as_string() : std::string();
            on_gui([theme](TSplashForm* f) { f->update_skin(theme); });
        });
        if (auto v = s->current_value()) update_skin(v->as_string());
    }
    if (store->setting_find("lang_langid", s) && s) {
        s->Seton_value_changed([on_gui](const settings::IAppSettingPtr& st, const base::TValue&, bool&) {
            auto v = st ? st->current_value() : nullptr;
            const std::string lang = v ? v->as_string() : std::string();
            bool found = false;
            const std::string translator = setting_text("lang_translator_id", found);
            on_gui([lang, translator](TSplashForm* f) { f->user_translation_update(lang, translator, false); });
        });
    }
    for (const char* name : {"allow_gpl", "bin_folder"}) {
        if (store->setting_find(name, s) && s)
            s->Seton_value_changed([](const settings::IAppSettingPtr&, const base::TValue&, bool& need_restart) {
                need_restart = true;
            });
    }
}

// ----------------------------------------------------------- scale and theme

void TSplashForm::update_skin(const std::string& new_skin) { app_forms().update_skin(new_skin, &css_); }

void TSplashForm::update_scale(float new_scale) {
    // A factor the screen cannot hold would push the windows' controls off
    // it: the windows take the largest it holds (the settings say so).
    app_forms().update_scale(gui_scale_on_screen(new_scale, app_forms().get(EAppForm::main_window)));
}

void TSplashForm::ShowBubble(const QString& txt, QWidget* source, double h_offset, double v_offset) {
    bubble_->ShowBubble(txt, source, h_offset, v_offset);
}

// ------------------------------------------------- step line, status caption

void TSplashForm::update_current_step(const std::string& text, bool as_version_div) {
    if (text.empty()) return;
    QString html = QString::fromStdString(text);
    if (as_version_div) html = QStringLiteral("<div id=\"splash-version\">") + html + QStringLiteral("</div>");
    if (!on_gui_thread()) {
        QPointer<TSplashForm> self(this);
        QMetaObject::invokeMethod(
            this, [self, html, text] {
                if (!self) return;
                self->step_history_.append(QString::fromStdString(text));
                self->set_step_text(html);
            },
            Qt::QueuedConnection);
        return;
    }
    step_history_.append(QString::fromStdString(text));
    set_step_text(html);
}

void TSplashForm::update_status_caption(const std::string& text, bool as_message_div) {
    if (text.empty()) return;
    QString html = QString::fromStdString(text);
    if (as_message_div) html = QStringLiteral("<div id=\"splash-mesg\">") + html + QStringLiteral("</div>");
    if (!on_gui_thread()) {
        QPointer<TSplashForm> self(this);
        QMetaObject::invokeMethod(
            this, [self, html] { if (self) self->set_caption_text(html); }, Qt::QueuedConnection);
        return;
    }
    set_caption_text(html);
}

void TSplashForm::set_step_text(const QString& html) {
    ht_current_step_->setHTMLText(html);
    pump_messages();
}

void TSplashForm::set_caption_text(const QString& html) {
    ht_right_->setHTMLText(html);
    pump_messages();
}

void TSplashForm::pump_messages() {
    // The new text is painted at once, even while a long step keeps the GUI
    // thread busy; other events are not run here, so no step is re-entered.
    if (isVisible()) repaint();
}

// ---------------------------------------------------------- shutdown manager

bool TSplashForm::shutdown_app(bool restart) {
    QWidget* main_form = init_completed_ ? app_forms().get(EAppForm::main_window) : nullptr;
    if (!main_form) main_form = this;
    // A refused close (conversions still running) leaves the program as it
    // was, lazy save included: later changes must still reach the file.
    const bool closed = main_form->close();
    if (!closed) return false;
    settings::get_app_settings()->stop_lazy_save();
    if (restart && restart_action_) restart_action_();
    // Closing the main form ends the GUI loop, whatever other window is open.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    return true;
}

bool TSplashForm::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::Close && watched == app_forms().get(EAppForm::main_window)) {
        // Looked at once the close has been handled: a refused close (a
        // conversion still running) leaves the window up and the loop running.
        QPointer<QWidget> mw(static_cast<QWidget*>(watched));
        QMetaObject::invokeMethod(
            this, [mw] { if (mw && !mw->isVisible()) QCoreApplication::exit(0); }, Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, e);
}

// ------------------------------------------------------------------- moving

void TSplashForm::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) {
        dragging_ = true;
        drag_from_ = e->globalPosition().toPoint() - frameGeometry().topLeft();
    }
    QWidget::mousePressEvent(e);
}

void TSplashForm::mouseMoveEvent(QMouseEvent* e) {
    if (dragging_ && (e->buttons() & Qt::LeftButton))
        move(e->globalPosition().toPoint() - drag_from_);
    else
        dragging_ = false;
    QWidget::mouseMoveEvent(e);
}

}  // namespace orvid::gui
