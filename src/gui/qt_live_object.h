// src/gui/qt_live_object.h
#pragma once
#include <QObject>
#include <QPointer>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "l10n/live_object.h"
#include "l10n/rtti_object.h"

namespace orvid::gui {

class TQtLiveObjects;
class TQtStringList;

// The localisation's view of one QObject: its Qt properties (QMetaObject, read
// and written by name, any letter case) and the texts that Qt keeps outside
// properties, offered as string-list properties:
//   "items"     the item texts of a QComboBox;
//   "tabTexts"  the tab texts of a QTabWidget;
//   "HTMLText"  the HTML source of a CSS-styled HTML label (whose own "text",
//               rendered from it, is then read-only).
// Writing a string list replaces the texts of the existing items in order and
// never adds or removes one.
// Property kinds: QString is a Unicode string, bool a Boolean enumeration,
// enumerations and flags enumerations and sets, integers and floating point
// numbers as such, QStringList a string list, a QObject pointer an object
// (viewed through the same registry); every other type a record.
// Every Qt property is published.
// Component tree: the parent component is the QObject parent; a window's is
// the application, so that paths start at the window. The style name of an
// object is its object name.
// Once the QObject is destroyed, the view answers no property and writes
// nothing. GUI thread only.
class TQtLiveObject : public l10n::IRttiObject, public l10n::TLiveObject {
public:
    TQtLiveObject(QObject* obj, TQtLiveObjects* registry);
    ~TQtLiveObject() override;

    QObject* object() const { return obj_.data(); }
    bool alive() const { return !obj_.isNull(); }

    // Both views.
    std::string class_name() const override;
    bool is_component() const override { return true; }

    // l10n::IRttiObject
    std::string object_name() override;
    bool find_property(std::string_view name, l10n::TRttiProperty& info) override;
    bool read_property(const l10n::TRttiProperty& info, l10n::TRttiValue& value) override;
    bool write_property(const l10n::TRttiProperty& info, const l10n::TRttiValue& value) override;
    const void* identity() override { return key_; }

    // l10n::TLiveObject
    std::optional<std::string> name() const override;
    l10n::TLiveObject* parent_component() const override;
    l10n::ELiveRole role() const override;
    std::string style_name() const override;
    bool container_size(float& cx, float& cy) const override;
    l10n::EPropertyKind property_kind(const std::string& name, bool& writable) const override;
    l10n::TLiveObject* object_property(const std::string& name) override;
    bool write_string(const std::string& name, const std::string& value) override;
    std::vector<std::string> property_names() const override;
    bool write_property_text(const std::string& name, const std::string& text) override;

    // The item texts behind a string-list property; false when there is none.
    bool read_lines(const std::string& name, std::vector<std::string>& lines) const;
    // Replaces the texts of the existing items (no item added or removed).
    bool write_lines(const std::string& name, const std::vector<std::string>& lines);
    int32_t line_count(const std::string& name) const;
    bool set_line(const std::string& name, int32_t index, const std::string& value);

private:
    bool find(std::string_view name, l10n::TRttiProperty& info) const;

    QPointer<QObject> obj_;
    const void* key_;
    std::string class_name_;
    TQtLiveObjects* registry_;
    std::map<std::string, std::unique_ptr<TQtStringList>> lists_;
};

// One view per QObject, made on first use and kept while the registry lives,
// so that plain pointers to a view stay valid after its object is destroyed
// (the view then answers nothing). GUI thread only.
class TQtLiveObjects {
public:
    TQtLiveObjects();
    ~TQtLiveObjects();
    std::shared_ptr<TQtLiveObject> get(QObject* obj);
    // The view of obj when one was made; nullptr otherwise.
    std::shared_ptr<TQtLiveObject> find(const QObject* obj) const;
    // The shared view behind a plain pointer this registry handed out.
    std::shared_ptr<TQtLiveObject> shared(const l10n::TLiveObject* view) const;
    // True when the pointer is a view of this registry (live or not).
    bool owns(const l10n::TLiveObject* view) const;
    // The view of the application object (role lr_application).
    TQtLiveObject* application();

private:
    std::map<const QObject*, std::shared_ptr<TQtLiveObject>> views_;
    std::vector<std::shared_ptr<TQtLiveObject>> retired_;
};

}  // namespace orvid::gui
