// src/gui/html_label.h
#pragma once
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <memory>
#include <string>
#include <vector>

namespace orvid::gui {

class TCSSDictionary;

// A party told whenever the current CSS of a dictionary changes.
class ICSSChangeNotificationClient {
public:
    virtual ~ICSSChangeNotificationClient() = default;
    virtual void css_changed(TCSSDictionary* sender, const std::string& css_id, const std::string& css) = 0;
};

// One named set of CSS lines. An entry belongs to at most one dictionary (the
// one whose collection holds it); a change of its lines is published there.
class TCSSEntry {
public:
    TCSSEntry() = default;
    explicit TCSSEntry(TCSSDictionary* owner) : owner_(owner) {}
    TCSSEntry(const TCSSEntry&) = delete;
    TCSSEntry& operator=(const TCSSEntry&) = delete;

    const std::string& css_id() const { return css_id_; }
    // Stores the name; nobody is told.
    void set_css_id(std::string id) { css_id_ = std::move(id); }
    const std::vector<std::string>& css() const { return css_; }
    // Copies the lines (an empty list clears them) and publishes the change.
    void set_css(const std::vector<std::string>& lines);
    // The lines joined by line breaks.
    std::string text() const;
    // Copies the name and the lines of another entry.
    void assign(const TCSSEntry& other);

private:
    friend class TCSSDictionary;
    TCSSDictionary* owner_ = nullptr;
    std::string css_id_;
    std::vector<std::string> css_;
};

// The CSS style sheets shared by every HTML label of the program, by name,
// with the name of the current one (default_css). Changing the current entry,
// or the lines of an entry, sets the process-wide HTML style sheet and tells
// every registered client in registration order. The first dictionary created
// becomes the process-wide one until it is destroyed. GUI thread only.
class TCSSDictionary : public QObject {
    Q_OBJECT
public:
    explicit TCSSDictionary(QObject* parent = nullptr);
    ~TCSSDictionary() override;

    // The entries in collection order (owned).
    size_t count() const { return items_.size(); }
    TCSSEntry& items(size_t i) { return *items_.at(i); }
    // Appends an entry with that name and lines, publishing its lines.
    TCSSEntry& add(const std::string& css_id, const std::vector<std::string>& lines);
    // Replaces every entry by copies of another dictionary's entries.
    void assign_css(const TCSSDictionary& other);

    // The lines of the entry named lookup (any letter case; "default" names
    // default_css) as one text; false and css unchanged without such an entry.
    bool find_css(const std::string& lookup, std::string& css) const;

    const std::string& default_css() const { return default_css_; }
    // Publishes the new current entry (empty CSS when it has no entry); a name
    // equal to the current one publishes nothing.
    void set_default_css(const std::string& name);

    // A client registered twice stays once; it is told the current CSS at once.
    void RegisterCssClient(ICSSChangeNotificationClient* aClient);
    void UnregisterCssClient(ICSSChangeNotificationClient* aClient);
    bool is_registered(ICSSChangeNotificationClient* aClient) const;

    // The first live dictionary, or nullptr.
    static TCSSDictionary* global();

private:
    friend class TCSSEntry;
    void publish(const std::string& name, const std::string& css);
    void entry_changed(const TCSSEntry& entry);

    std::vector<std::unique_ptr<TCSSEntry>> items_;
    std::string default_css_;
    std::vector<ICSSChangeNotificationClient*> clients_;
};

// The process-wide style sheet of HTML texts: the CSS last published by any
// dictionary. GUI thread only.
const std::string& html_global_css();

// A rich-text label whose CSS comes from a dictionary and follows its current
// entry. The text is shown as an HTML document with the CSS as its <style>;
// callers escape any outside text (file names, log or server texts) they put
// into the HTML. Created without a dictionary it takes the process-wide one.
class TCSSLookupHtLabel : public QLabel, public ICSSChangeNotificationClient {
    Q_OBJECT
public:
    explicit TCSSLookupHtLabel(QWidget* parent = nullptr);
    ~TCSSLookupHtLabel() override;

    TCSSDictionary* CSSDictionary() const { return dictionary_; }
    void setCSSDictionary(TCSSDictionary* dict);

    const QString& HTMLText() const { return html_; }
    void setHTMLText(const QString& html);

    // The CSS rules in force.
    const QString& Styles() const { return styles_; }

    void css_changed(TCSSDictionary* sender, const std::string& css_id, const std::string& css) override;

    // The document the label renders: the CSS in a <style> element, then the
    // text with its colours given way to the theme's tones (rich_text_in_tones).
    QString document_html() const;

private:
    void render();

    QPointer<TCSSDictionary> dictionary_;
    QMetaObject::Connection destroyed_link_;
    QString html_;
    QString styles_;
};

// Text for HTML: &, <, >, and " escaped.
QString html_escape(const QString& text);
std::string html_escape(const std::string& text);

}  // namespace orvid::gui
