// src/gui/qt_live_object.cpp
#include "gui/qt_live_object.h"

#include "gui/html_label.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QWidget>
#include <QMetaProperty>
#include <QStringList>
#include <QTabWidget>
#include <QVariant>

namespace orvid::gui {

using base::TTypeKind;
using l10n::TRttiProperty;
using l10n::TRttiValue;

namespace {

// "items" and "tabTexts" are not properties Qt declares on a combo box or a tab widget. find
// answers for these names itself, and read_lines and write_lines serve them through the widgets'
// own item and tab calls, so a new name of this kind has to be added in all three places.
const char* const kItems = "items";
const char* const kTabTexts = "tabTexts";
const char* const kHTMLText = "HTMLText";

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The name comes as a view that need not end in a zero byte, so its size is passed along with its
// data.
bool same_name(std::string_view a, const char* b) {
    return QString::fromUtf8(a.data(), qsizetype(a.size())).compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// Fills info from a property Qt declares. The kind chosen here decides which member of the value
// read_property fills and whether write_property accepts a write at all.
void describe(const QMetaProperty& p, TRttiProperty& info) {
    info.name = p.name();
    info.writable = p.isWritable();
    info.visibility = l10n::TMemberVisibility::mvPublished;
    info.is_string_list = false;
    info.type_name = p.typeName() ? p.typeName() : "";
    // Enumerations and flags are settled before the switch: their type ids are not among the
    // built-in ones listed there, so they would otherwise end as tkRecord, which write_property
    // refuses. Flags count as enum types too, hence the second test.
    if (p.isEnumType()) {
        info.kind = p.isFlagType() ? TTypeKind::tkSet : TTypeKind::tkEnumeration;
        return;
    }
    const QMetaType mt = p.metaType();
    switch (mt.id()) {
    case QMetaType::QString: info.kind = TTypeKind::tkUString; break;
    case QMetaType::QChar: info.kind = TTypeKind::tkWChar; break;
    // A bool is presented as an enumeration of two values; read_property gives it the ordinal 1 or
    // 0.
    case QMetaType::Bool:
        info.kind = TTypeKind::tkEnumeration;
        info.type_name = "Boolean";
        break;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Long:
    case QMetaType::ULong: info.kind = TTypeKind::tkInteger; break;
    case QMetaType::LongLong:
    case QMetaType::ULongLong: info.kind = TTypeKind::tkInt64; break;
    case QMetaType::Double:
    case QMetaType::Float: info.kind = TTypeKind::tkFloat; break;
    case QMetaType::QStringList:
        info.kind = TTypeKind::tkClass;
        info.is_string_list = true;
        break;
    default:
        // Pointers to QObject classes can be followed to another view. Other types, such as sizes,
        // fonts and colours, become records, which carry no value in read_property.
        info.kind = (mt.flags() & QMetaType::PointerToQObject) ? TTypeKind::tkClass : TTypeKind::tkRecord;
    }
}

std::vector<std::string> to_lines(const QStringList& l) {
    std::vector<std::string> out;
    out.reserve(size_t(l.size()));
    for (const QString& s : l) out.push_back(s.toStdString());
    return out;
}

}  // namespace

// The class name is copied now, so class_name() still answers after the object is destroyed, when
// obj_ has become null. The other methods test obj_ first for the same reason.
TQtLiveObject::TQtLiveObject(QObject* obj, TQtLiveObjects* registry)
    : obj_(obj), key_(obj), class_name_(obj ? obj->metaObject()->className() : ""), registry_(registry) {}

TQtLiveObject::~TQtLiveObject() = default;

std::string TQtLiveObject::class_name() const { return class_name_; }

std::string TQtLiveObject::object_name() { return obj_ ? obj_->objectName().toStdString() : std::string(); }

bool TQtLiveObject::find_property(std::string_view name, TRttiProperty& info) { return find(name, info); }

// Looks a name up without regard to case and returns the declared spelling in info.name. Later
// steps pass that spelling to QObject::property and setProperty, which do tell case apart: "TEXT"
// is found as "text" and then read as "text".
bool TQtLiveObject::find(std::string_view name, TRttiProperty& info) const {
    if (!obj_) return false;
    auto list_property = [&](const char* n) {
        info = TRttiProperty();
        info.name = n;
        info.kind = TTypeKind::tkClass;
        info.type_name = "QStringList";
        info.writable = true;
        info.is_string_list = true;
        return true;
    };
    // The names served by this class are tried before the declared properties, so they win if a
    // subclass should declare the same name.
    if (qobject_cast<QComboBox*>(obj_.data()) && same_name(name, kItems)) return list_property(kItems);
    if (qobject_cast<QTabWidget*>(obj_.data()) && same_name(name, kTabTexts)) return list_property(kTabTexts);
    const bool html_label = qobject_cast<TCSSLookupHtLabel*>(obj_.data()) != nullptr;
    if (html_label && same_name(name, kHTMLText)) {
        info = TRttiProperty();
        info.name = kHTMLText;
        info.kind = TTypeKind::tkUString;
        info.type_name = "QString";
        info.writable = true;
        return true;
    }
    const QMetaObject* mo = obj_->metaObject();
    const QString wanted = QString::fromUtf8(name.data(), qsizetype(name.size()));
    // The index runs over inherited properties first, so of two names differing only in case the
    // one from the base class is found.
    for (int i = 0; i < mo->propertyCount(); ++i) {
        const QMetaProperty p = mo->property(i);
        if (wanted.compare(QLatin1String(p.name()), Qt::CaseInsensitive) != 0) continue;
        describe(p, info);
        // An HTML label renders its text from its HTML and the CSS dictionary.
        if (html_label && info.name == "text") info.writable = false;
        return true;
    }
    return false;
}

// Apart from the two special names, the name must have its declared spelling, as find returns it.
// The lines are cleared first, so a failed read leaves them empty. The casts give null for a
// destroyed object, which then fails at the obj_ test.
bool TQtLiveObject::read_lines(const std::string& name, std::vector<std::string>& lines) const {
    lines.clear();
    if (auto* combo = qobject_cast<QComboBox*>(obj_.data()); combo && same_name(name, kItems)) {
        for (int i = 0; i < combo->count(); ++i) lines.push_back(combo->itemText(i).toStdString());
        return true;
    }
    if (auto* tabs = qobject_cast<QTabWidget*>(obj_.data()); tabs && same_name(name, kTabTexts)) {
        for (int i = 0; i < tabs->count(); ++i) lines.push_back(tabs->tabText(i).toStdString());
        return true;
    }
    if (!obj_) return false;
    const QVariant v = obj_->property(name.c_str());
    if (v.metaType().id() != QMetaType::QStringList) return false;
    lines = to_lines(v.toStringList());
    return true;
}

// Replaces texts in place and never changes how many there are. With three items and the lines
// {"A", "B"}, the first two are renamed and the third keeps its text; a fourth or later line would
// be ignored. Since no item is removed or inserted, the current selection and the item data stay
// as they were.
bool TQtLiveObject::write_lines(const std::string& name, const std::vector<std::string>& lines) {
    if (auto* combo = qobject_cast<QComboBox*>(obj_.data()); combo && same_name(name, kItems)) {
        for (int i = 0; i < combo->count() && size_t(i) < lines.size(); ++i) combo->setItemText(i, qs(lines[size_t(i)]));
        return true;
    }
    if (auto* tabs = qobject_cast<QTabWidget*>(obj_.data()); tabs && same_name(name, kTabTexts)) {
        for (int i = 0; i < tabs->count() && size_t(i) < lines.size(); ++i) tabs->setTabText(i, qs(lines[size_t(i)]));
        return true;
    }
    if (!obj_) return false;
    const QVariant v = obj_->property(name.c_str());
    if (v.metaType().id() != QMetaType::QStringList) return false;
    // The property can only be set as a whole, so a copy of the present list is patched and
    // written back.
    QStringList l = v.toStringList();
    for (qsizetype i = 0; i < l.size() && size_t(i) < lines.size(); ++i) l[i] = qs(lines[size_t(i)]);
    return obj_->setProperty(name.c_str(), l);
}

// Reads the property described by info, which should come from find on the same object. A true
// result does not promise content: a record sets only the kind, and a null object pointer leaves
// value.object empty, so callers test that themselves.
bool TQtLiveObject::read_property(const TRttiProperty& info, TRttiValue& value) {
    if (!obj_) return false;
    value = TRttiValue();
    value.kind = info.kind;
    if (info.is_string_list) {
        value.is_string_list = true;
        return read_lines(info.name, value.lines);
    }
    if (info.name == kHTMLText) {
        if (auto* l = qobject_cast<TCSSLookupHtLabel*>(obj_.data())) {
            value.text = l->HTMLText().toStdString();
            return true;
        }
    }
    const QVariant v = obj_->property(info.name.c_str());
    if (!v.isValid()) return false;
    switch (info.kind) {
    case TTypeKind::tkUString:
    case TTypeKind::tkWChar: value.text = v.toString().toStdString(); break;
    case TTypeKind::tkEnumeration:
        if (v.metaType().id() == QMetaType::Bool) value.ordinal = v.toBool() ? 1 : 0;
        else value.ordinal = v.toLongLong();
        break;
    // A set is given both as its number and as text: keys that Qt joins as "A|B" become "[A,B]".
    // Without a valid enumerator the text is "[]".
    case TTypeKind::tkSet: {
        const QMetaObject* mo = obj_->metaObject();
        const int idx = mo->indexOfProperty(info.name.c_str());
        const QMetaEnum en = idx >= 0 ? mo->property(idx).enumerator() : QMetaEnum();
        value.ordinal = v.toLongLong();
        value.text = "[" + (en.isValid() ? en.valueToKeys(int(value.ordinal)).replace('|', ',').toStdString() : "") + "]";
        break;
    }
    case TTypeKind::tkInteger:
    case TTypeKind::tkInt64: value.ordinal = v.toLongLong(); break;
    case TTypeKind::tkFloat: value.real = v.toDouble(); break;
    case TTypeKind::tkClass: {
        QObject* o = v.value<QObject*>();
        // Asking the registry rather than making a view here means that an object reached through
        // several properties has the same view each time.
        if (o && registry_) value.object = registry_->get(o);
        break;
    }
    default: break;
    }
    return true;
}

// Objects and records are refused; string lists go line by line through write_lines, and the rest
// through setProperty.
bool TQtLiveObject::write_property(const TRttiProperty& info, const TRttiValue& value) {
    if (!obj_ || !info.writable) return false;
    if (info.is_string_list) return write_lines(info.name, value.lines);
    if (info.name == kHTMLText) {
        if (auto* l = qobject_cast<TCSSLookupHtLabel*>(obj_.data())) {
            l->setHTMLText(qs(value.text));
            return true;
        }
    }
    switch (info.kind) {
    case TTypeKind::tkUString:
    case TTypeKind::tkWChar: return obj_->setProperty(info.name.c_str(), qs(value.text));
    case TTypeKind::tkEnumeration:
    case TTypeKind::tkInteger:
    case TTypeKind::tkInt64:
    case TTypeKind::tkSet: {
        // One wide integer serves these four kinds, since setProperty converts it to the declared
        // type: for a bool, 0 gives false and any other number true.
        QVariant v = QVariant::fromValue(qlonglong(value.ordinal));
        return obj_->setProperty(info.name.c_str(), v);
    }
    case TTypeKind::tkFloat: return obj_->setProperty(info.name.c_str(), value.real);
    default: return false;
    }
}

// ---- The component side ---------------------------------------------------

// A string-list property seen as an object of its own (what the translation
// writes its lines into).
class TQtStringList : public l10n::TLiveObject {
public:
    // Holds no lines of its own; each count and write goes back to the owner by property name. The
    // owner pointer is plain because the owner keeps this object in lists_, so it must not be used
    // after the owner's view is gone.
    TQtStringList(TQtLiveObject* owner, std::string prop) : owner_(owner), prop_(std::move(prop)) {}
    std::string class_name() const override { return "TStrings"; }
    std::optional<std::string> name() const override { return std::nullopt; }
    l10n::EPropertyKind property_kind(const std::string&, bool& writable) const override {
        writable = false;
        return l10n::EPropertyKind::pk_missing;
    }
    l10n::TLiveObject* object_property(const std::string&) override { return nullptr; }
    bool write_string(const std::string&, const std::string&) override { return false; }
    std::vector<std::string> property_names() const override { return {}; }
    bool write_property_text(const std::string&, const std::string&) override { return false; }
    int32_t string_count() const override { return owner_->line_count(prop_); }
    void set_string(int32_t index, const std::string& value) override { owner_->set_line(prop_, index, value); }

private:
    TQtLiveObject* owner_;
    std::string prop_;
};

// No value means that the object is destroyed; an object without a name gives an empty string
// instead.
std::optional<std::string> TQtLiveObject::name() const {
    if (!obj_) return std::nullopt;
    return obj_->objectName().toStdString();
}

// Climbs one step: a widget to its parent, a window to the application, the application to null.
// The window test comes before parent(), so a dialog owned by the main window leads straight to
// the application and not to that main window. The plain pointer returned stays valid because the
// registry keeps the view.
l10n::TLiveObject* TQtLiveObject::parent_component() const {
    if (!obj_ || !registry_) return nullptr;
    if (obj_ == QCoreApplication::instance()) return nullptr;
    if (obj_->isWidgetType() && static_cast<QWidget*>(obj_.data())->isWindow()) return registry_->application();
    QObject* p = obj_->parent();
    return p ? registry_->get(p).get() : nullptr;
}

// Makes the same tests in the same order as parent_component, so the view whose parent is the
// application by the window rule is also the one called a form.
l10n::ELiveRole TQtLiveObject::role() const {
    if (!obj_) return l10n::ELiveRole::lr_other;
    if (obj_ == QCoreApplication::instance()) return l10n::ELiveRole::lr_application;
    if (obj_->isWidgetType() && static_cast<QWidget*>(obj_.data())->isWindow()) return l10n::ELiveRole::lr_form;
    return l10n::ELiveRole::lr_other;
}

std::string TQtLiveObject::style_name() const { return obj_ ? obj_->objectName().toStdString() : std::string(); }

// For anything but a live widget, cx and cy are left untouched.
bool TQtLiveObject::container_size(float& cx, float& cy) const {
    if (!obj_ || !obj_->isWidgetType()) return false;
    const auto* w = static_cast<QWidget*>(obj_.data());
    cx = float(w->width());
    cy = float(w->height());
    return true;
}

l10n::EPropertyKind TQtLiveObject::property_kind(const std::string& name, bool& writable) const {
    TRttiProperty info;
    writable = false;
    if (!find(name, info)) return l10n::EPropertyKind::pk_missing;
    writable = info.writable;
    // String lists also have the kind tkClass, so they must be told apart before the switch, or
    // they would be reported as plain objects.
    if (info.is_string_list) return l10n::EPropertyKind::pk_string_list;
    switch (info.kind) {
    case TTypeKind::tkUString:
    case TTypeKind::tkWChar: return l10n::EPropertyKind::pk_string;
    case TTypeKind::tkClass: return l10n::EPropertyKind::pk_object;
    default: return l10n::EPropertyKind::pk_other;
    }
}

l10n::TLiveObject* TQtLiveObject::object_property(const std::string& name) {
    TRttiProperty info;
    if (!find(name, info) || info.kind != TTypeKind::tkClass) return nullptr;
    if (info.is_string_list) {
        // The key is the spelling find returned, so "Items" and "items" share one adapter. It is
        // kept in lists_, so the pointer handed out lasts as long as this view.
        auto& slot = lists_[info.name];
        if (!slot) slot = std::make_unique<TQtStringList>(this, info.name);
        return slot.get();
    }
    TRttiValue v;
    if (!read_property(info, v) || !v.object) return nullptr;
    // The value v ends here, but the registry still holds the view, so the plain pointer outlives
    // it.
    return dynamic_cast<TQtLiveObject*>(v.object.get());
}

bool TQtLiveObject::write_string(const std::string& name, const std::string& value) {
    TRttiProperty info;
    if (!find(name, info)) return false;
    return write_property(info, TRttiValue::of_text(value));
}

// Lists what Qt declares, inherited properties included; the names "items" and "tabTexts", which
// find also accepts, are not added.
std::vector<std::string> TQtLiveObject::property_names() const {
    std::vector<std::string> out;
    if (!obj_) return out;
    const QMetaObject* mo = obj_->metaObject();
    for (int i = 0; i < mo->propertyCount(); ++i) out.emplace_back(mo->property(i).name());
    return out;
}

// Lets QVariant turn the text into the declared type: for an int property "12" is written as 12,
// while "abc" fails to convert and leaves the property as it was.
bool TQtLiveObject::write_property_text(const std::string& name, const std::string& text) {
    TRttiProperty info;
    if (!obj_ || !find(name, info) || !info.writable) return false;
    QVariant v(qs(text));
    const int idx = obj_->metaObject()->indexOfProperty(info.name.c_str());
    // Names that find serves without a declared property have no index and no target type, so they
    // end here.
    if (idx < 0) return false;
    const QMetaType target = obj_->metaObject()->property(idx).metaType();
    if (!v.convert(target)) return false;
    return obj_->setProperty(info.name.c_str(), v);
}

// Gives 0 both for an empty list and for a property that is not a string list.
int32_t TQtLiveObject::line_count(const std::string& name) const {
    std::vector<std::string> lines;
    return read_lines(name, lines) ? int32_t(lines.size()) : 0;
}

// Reads all lines, replaces one and writes them all back: index 1 of {"A", "B", "C"} set to "X"
// writes {"A", "X", "C"}. An index out of range writes nothing.
bool TQtLiveObject::set_line(const std::string& name, int32_t index, const std::string& value) {
    std::vector<std::string> lines;
    if (index < 0 || !read_lines(name, lines) || size_t(index) >= lines.size()) return false;
    lines[size_t(index)] = value;
    return write_lines(name, lines);
}

// ---- The registry ------------------------------------------------------------

TQtLiveObjects::TQtLiveObjects() = default;
TQtLiveObjects::~TQtLiveObjects() = default;

// Null until the application object exists.
TQtLiveObject* TQtLiveObjects::application() {
    QObject* app = QCoreApplication::instance();
    return app ? get(app).get() : nullptr;
}

// Finds the owning pointer for a plain one, or null if this registry does not hold the view. The
// view itself must still exist, since the cast and object() read it.
std::shared_ptr<TQtLiveObject> TQtLiveObjects::shared(const l10n::TLiveObject* view) const {
    const auto* q = dynamic_cast<const TQtLiveObject*>(view);
    if (!q) return nullptr;
    if (QObject* o = q->object()) {
        auto it = views_.find(o);
        if (it != views_.end() && it->second.get() == q) return it->second;
    }
    // A view whose object is destroyed no longer knows its key, so it is searched for by its own
    // address, first among the current views and then among the retired ones.
    for (const auto& [k, v] : views_)
        if (v.get() == q) return v;
    for (const auto& v : retired_)
        if (v.get() == q) return v;
    return nullptr;
}

bool TQtLiveObjects::owns(const l10n::TLiveObject* view) const { return shared(view) != nullptr; }

// Gives one view per object for as long as the object lives, making it on first use. A destroyed
// object's view stays in the map until its address is asked for again.
std::shared_ptr<TQtLiveObject> TQtLiveObjects::get(QObject* obj) {
    if (!obj) return nullptr;
    auto it = views_.find(obj);
    if (it != views_.end()) {
        if (it->second->object() == obj) return it->second;
        // A new object at the address of a destroyed one: the old view stays
        // valid for whoever still points to it.
        retired_.push_back(std::move(it->second));
        // The old entry has to go, because emplace does not replace an existing key and the new
        // view would not be stored.
        views_.erase(it);
    }
    // The view keeps a plain pointer to this registry and uses it to reach parents and object
    // properties, so the registry must outlive the use of any view a caller still shares.
    auto view = std::make_shared<TQtLiveObject>(obj, this);
    views_.emplace(obj, view);
    return view;
}

// Unlike get, makes no view. The pointer is only compared, never followed, so it may belong to an
// object already destroyed; the second test rejects a view left from an earlier object at the same
// address.
std::shared_ptr<TQtLiveObject> TQtLiveObjects::find(const QObject* obj) const {
    auto it = views_.find(obj);
    if (it == views_.end() || it->second->object() != obj) return nullptr;
    return it->second;
}

}  // namespace orvid::gui
