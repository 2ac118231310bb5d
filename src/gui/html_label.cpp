// src/gui/html_label.cpp
#include "gui/html_label.h"

#include <QRegularExpression>
#include <algorithm>
#include <atomic>
#include <cctype>

#include "gui/theme.h"

namespace orvid::gui {

namespace {

// Keeps named style sheets and passes the published one to HTML labels, which put it into the
// document they show. A change of an entry's lines or of the default name ends in publish, which
// stores the CSS process-wide and tells the registered clients; a label answers by rendering
// again. The first dictionary made claims the pointer below, and labels created later attach to
// it. Dictionaries hold their clients as plain pointers, so a client has to unregister before it
// dies, as the label's destructor does.
std::atomic<TCSSDictionary*> g_dictionary{nullptr};

std::string& global_css_text() {
    static std::string css;
    return css;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

const std::string& html_global_css() { return global_css_text(); }

void TCSSEntry::set_css(const std::vector<std::string>& lines) {
    css_ = lines;
    // An entry made without an owner just stores its lines.
    if (owner_) owner_->entry_changed(*this);
}

std::string TCSSEntry::text() const {
    std::string out;
    for (size_t i = 0; i < css_.size(); ++i) {
        if (i) out += '\n';
        out += css_[i];
    }
    return out;
}

void TCSSEntry::assign(const TCSSEntry& other) {
    if (&other == this) return;
    // The name first: set_css publishes the entry under the name it has by then.
    css_id_ = other.css_id_;
    set_css(other.css_);
}

TCSSDictionary::TCSSDictionary(QObject* parent) : QObject(parent) {
    TCSSDictionary* expected = nullptr;
    g_dictionary.compare_exchange_strong(expected, this);
}

TCSSDictionary::~TCSSDictionary() {
    // Gives the global place up only when this dictionary holds it; another one's claim stays.
    TCSSDictionary* expected = this;
    g_dictionary.compare_exchange_strong(expected, nullptr);
    // Labels drop their link through the destroyed() signal they watch.
}

TCSSDictionary* TCSSDictionary::global() { return g_dictionary.load(); }

TCSSEntry& TCSSDictionary::add(const std::string& css_id, const std::vector<std::string>& lines) {
    items_.push_back(std::make_unique<TCSSEntry>(this));
    TCSSEntry& e = *items_.back();
    // Named before it gets its lines, since set_css publishes them under this name at once.
    e.set_css_id(css_id);
    e.set_css(lines);
    return e;
}

void TCSSDictionary::assign_css(const TCSSDictionary& other) {
    if (&other == this) return;
    // Clearing tells nobody; the clients hear of each copy as add publishes it.
    items_.clear();
    for (const auto& e : other.items_) add(e->css_id(), e->css());
}

bool TCSSDictionary::find_css(const std::string& lookup, std::string& css) const {
    std::string key = lower(lookup);
    // With default_css_ "Dark", a lookup of "DEFAULT" becomes "default" and then "dark", which
    // matches an entry named "DARK"; of two equal names the first added wins.
    if (key == "default") key = lower(default_css_);
    for (const auto& e : items_) {
        if (lower(e->css_id()) == key) {
            css = e->text();
            return true;
        }
    }
    return false;
}

void TCSSDictionary::set_default_css(const std::string& name) {
    if (name == default_css_) return;
    default_css_ = name;
    std::string css;
    if (!find_css(name, css)) css.clear();
    publish(name, css);
}

void TCSSDictionary::RegisterCssClient(ICSSChangeNotificationClient* aClient) {
    if (!aClient || is_registered(aClient)) return;
    clients_.push_back(aClient);
    std::string css;
    // A late client is brought up to date here, with empty CSS when the default name has no entry.
    if (!find_css("default", css)) css.clear();
    aClient->css_changed(this, default_css_, css);
}

void TCSSDictionary::UnregisterCssClient(ICSSChangeNotificationClient* aClient) {
    clients_.erase(std::remove(clients_.begin(), clients_.end(), aClient), clients_.end());
}

bool TCSSDictionary::is_registered(ICSSChangeNotificationClient* aClient) const {
    return std::find(clients_.begin(), clients_.end(), aClient) != clients_.end();
}

void TCSSDictionary::publish(const std::string& name, const std::string& css) {
    global_css_text() = css;
    // A client may unregister itself while told: walk a copy, skipping the gone.
    const auto snapshot = clients_;
    for (auto* c : snapshot)
        if (is_registered(c)) c->css_changed(this, name, css);
}

void TCSSDictionary::entry_changed(const TCSSEntry& entry) { publish(entry.css_id(), entry.text()); }

TCSSLookupHtLabel::TCSSLookupHtLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::RichText);
    setWordWrap(true);
    if (auto* d = TCSSDictionary::global()) setCSSDictionary(d);
}

TCSSLookupHtLabel::~TCSSLookupHtLabel() { setCSSDictionary(nullptr); }

void TCSSLookupHtLabel::setCSSDictionary(TCSSDictionary* dict) {
    if (dict == dictionary_.data()) return;
    if (dictionary_) {
        dictionary_->UnregisterCssClient(this);
        // Without this the old dictionary's end would clear dictionary_ while it points to the new
        // one.
        QObject::disconnect(destroyed_link_);
    }
    dictionary_ = dict;
    if (dict) {
        destroyed_link_ = QObject::connect(dict, &QObject::destroyed, this, [this] {
            // The dictionary is going: its client list dies with it.
            dictionary_ = nullptr;
        });
        // Registering calls css_changed before it returns, so the label already renders with the
        // new CSS here.
        dict->RegisterCssClient(this);
    }
}

void TCSSLookupHtLabel::setHTMLText(const QString& html) {
    html_ = html;
    render();
}

void TCSSLookupHtLabel::css_changed(TCSSDictionary*, const std::string&, const std::string& css) {
    styles_ = QString::fromStdString(css);
    render();
}

QString TCSSLookupHtLabel::document_html() const {
    // The colours the texts are written with read on one background only:
    // the theme's CSS gives their tones instead.
    const QString body = rich_text_in_tones(html_);
    if (styles_.isEmpty()) return "<html><body>" + body + "</body></html>";
    return "<html><head><style>" + styles_ + "</style></head><body>" + body + "</body></html>";
}

void TCSSLookupHtLabel::render() {
    setText(document_html());
    // A label whose links the keyboard reaches is a Tab stop while it shows
    // a link, not a paragraph the focus stops on for nothing (a setting's
    // description; one that goes out of sight as the focus leaves its
    // setting would leave the focus nowhere).
    const Qt::TextInteractionFlags flags = textInteractionFlags();
    // Labels without keyboard links keep the focus policy they were given.
    if (!(flags & Qt::LinksAccessibleByKeyboard)) return;
    // Finds an anchor tag whose href may follow other attributes, such as a class; an anchor with
    // only a name does not count as a link.
    static const QRegularExpression link(QStringLiteral(R"(<a\s[^>]*href)"), QRegularExpression::CaseInsensitiveOption);
    if (html_.contains(link))
        setFocusPolicy(Qt::StrongFocus);
    else
        setFocusPolicy(flags & (Qt::TextSelectableByKeyboard | Qt::TextEditable) ? Qt::ClickFocus : Qt::NoFocus);
}

QString html_escape(const QString& text) { return text.toHtmlEscaped(); }

std::string html_escape(const std::string& text) {
    return QString::fromStdString(text).toHtmlEscaped().toStdString();
}

}  // namespace orvid::gui
